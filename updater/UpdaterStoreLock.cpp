#include "UpdaterStoreLock.h"

#include "HostHold.h"
#include "PrintableText.h"
#include "RunTempFiles.h"
#include "UpdaterStorePath.h"
#include "aDeadline.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

const char* const UpdaterStoreHold::LOCK_FILENAME = ".update.lock";

namespace {

struct flock wholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

// Opens (or makes) the lock file name of the open directory dirFd. Only its
// owner may open it, so no other user can lock it; one an earlier run left
// with a wider mode is narrowed.
UpdaterStoreOpen openLockFile(int dirFd, const std::string& dirPath, const std::string& name) {
  UpdaterStoreOpen opened = UpdaterStorePath_OpenFileAt(dirFd, dirPath, name, O_RDWR | O_CREAT, 0600);
  // Only when the umask took bits it needs: a change of mode is a change of
  // the file's ctime, by which a waiter tells a new holder from the old.
  struct stat st {};
  if (opened.fd >= 0 && (::fstat(opened.fd, &st) != 0 || (st.st_mode & 07777) != 0600))
    ::fchmod(opened.fd, 0600);
  return opened;
}

// A holder removes its lock file before it lets go, so whoever locks one
// must check that the name still leads to the file locked, else start over.
bool stillNamed(int fd, int dirFd, const std::string& name) {
  struct stat locked {
  }, named{};
  return ::fstat(fd, &locked) == 0 && ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
}

// Who holds the flock on fd's file: "process N", or "another process" when
// it cannot be told (another process namespace).
std::string flockHolder(int fd) {
  const pid_t pid = HostHolderOfFlock(fd).pid;
  return pid > 0 ? "process " + std::to_string(pid) : "another process";
}

}  // namespace

UpdaterStoreFileLock::UpdaterStoreFileLock(const std::string& filePath, int waitMS) {
  const std::string dirPath = UpdaterStorePath_Directory(filePath);
  // Hidden, as the store's other files of its own are: ".settings.lock".
  const std::string leaf = UpdaterStorePath_Leaf(filePath);
  const std::string name = (leaf.compare(0, 1, ".") == 0 ? "" : ".") + leaf + ".lock";
  const std::string path = dirPath == "." ? name : dirPath + "/" + name;
  // Without the lock nothing is written: a save that went on without it
  // could lose another run's record, and a lock file the run cannot use
  // may be another user's doing.
  const UpdaterStoreOpen dir = UpdaterStorePath_OpenDirectory(dirPath);
  if (dir.fd < 0) {
    m_busy = "cannot lock " + PrintableText(path) + ": " + dir.Why(dirPath);
    m_noFolder = !dir.Refused() && dir.err == ENOENT;
    return;
  }
  // flock has no timed wait. The lock is held for a save's milliseconds, so
  // short naps, growing, bound the wait without a thread or a signal. The
  // bound is on one holder: each lets go by removing the file, so a lock file
  // not seen before means the lock changed hands, and runs saving one after
  // another are waited for (refused, this save would lose its keys).
  aDeadline deadline(static_cast<uint64_t>(waitMS));
  struct stat seen {};
  std::chrono::milliseconds nap(1);
  for (;;) {
    const UpdaterStoreOpen opened = openLockFile(dir.fd, dirPath, name);
    if (opened.fd < 0) {
      m_busy = opened.Refused() ? opened.refusal : "cannot open " + opened.Why(path);
      break;
    }
    if (::flock(opened.fd, LOCK_EX | LOCK_NB) == 0) {
      if (stillNamed(opened.fd, dir.fd, name)) {
        m_fd = opened.fd;
        m_path = path;
        RunTempFiles::Expect(path);
        break;
      }
      ::close(opened.fd);
      continue;
    }
    const int err = errno;
    struct stat now {};
    if (err == EWOULDBLOCK && ::fstat(opened.fd, &now) == 0 &&
        (now.st_ino != seen.st_ino || now.st_ctim.tv_sec != seen.st_ctim.tv_sec ||
         now.st_ctim.tv_nsec != seen.st_ctim.tv_nsec)) {
      seen = now;
      deadline = aDeadline(static_cast<uint64_t>(waitMS));
    }
    if (err != EWOULDBLOCK || deadline.expired()) {
      if (err == EWOULDBLOCK)
        m_busy = PrintableText(path) + " is still held by " + flockHolder(opened.fd) + " after " +
                 std::to_string(waitMS / 1000) + " s";
      else
        m_busy = "cannot lock " + PrintableText(path) + ": " + std::strerror(err);
      ::close(opened.fd);
      break;
    }
    ::close(opened.fd);
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::milliseconds(50));
  }
  ::close(dir.fd);
}

UpdaterStoreFileLock::~UpdaterStoreFileLock() {
  if (m_fd < 0)
    return;
  // Removed while still locked, as the entry hold is (see release()).
  RunTempFiles::Remove(m_path);
  ::close(m_fd);
}

UpdaterStoreHold::UpdaterStoreHold(UpdaterStoreHold&& other) noexcept
    : m_fd(other.m_fd),
      m_holder(other.m_holder),
      m_path(std::move(other.m_path)),
      m_problem(std::move(other.m_problem)),
      m_refusal(std::move(other.m_refusal)) {
  other.m_fd = -1;
}

UpdaterStoreHold& UpdaterStoreHold::operator=(UpdaterStoreHold&& other) noexcept {
  if (this != &other) {
    release();
    m_fd = other.m_fd;
    m_holder = other.m_holder;
    m_path = std::move(other.m_path);
    m_problem = std::move(other.m_problem);
    m_refusal = std::move(other.m_refusal);
    other.m_fd = -1;
  }
  return *this;
}

UpdaterStoreHold::~UpdaterStoreHold() {
  release();
}

void UpdaterStoreHold::release() {
  if (m_fd < 0)
    return;
  // Removed while still locked, so the store looks after an update as it
  // did before; an interrupted run removes it on its way out the same way
  // (it is registered as one of the run's temporaries), and only a killed
  // holder leaves the file, which the next one reuses.
  RunTempFiles::Remove(m_path);
  ::close(m_fd);
  m_fd = -1;
}

UpdaterStoreHold UpdaterStoreHold::Take(const std::string& entryPath) {
  UpdaterStoreHold hold;
  const std::string path = entryPath + "/" + LOCK_FILENAME;
  // A holder that lets go between the refused lock and the question who
  // holds it starts the attempt over.
  const UpdaterStoreOpen entry = UpdaterStorePath_OpenDirectory(entryPath);
  if (entry.fd < 0) {
    hold.m_refusal = entry.refusal;
    hold.m_problem = "cannot open " + entry.Why(entryPath);
    return hold;
  }
  const auto done = [&entry, &hold]() -> UpdaterStoreHold {
    ::close(entry.fd);
    return std::move(hold);
  };
  for (int attempt = 0; attempt < 8; ++attempt) {
    const UpdaterStoreOpen opened = openLockFile(entry.fd, entryPath, LOCK_FILENAME);
    const int fd = opened.fd;
    if (fd < 0) {
      hold.m_refusal = opened.refusal;
      hold.m_problem = "cannot open " + opened.Why(path);
      return done();
    }
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_SETLK, &lock) == 0) {
      if (stillNamed(fd, entry.fd, LOCK_FILENAME)) {
        hold.m_fd = fd;
        hold.m_path = path;
        RunTempFiles::Expect(path);
        return done();
      }
      ::close(fd);
      continue;
    }
    if (errno != EACCES && errno != EAGAIN) {
      hold.m_problem = "cannot lock " + path + ": " + std::strerror(errno);
      ::close(fd);
      return done();
    }
    struct flock probe = wholeFile(F_WRLCK);
    const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    if (held) {
      // A holder in another process namespace has no id here; any id but
      // ours still means the entry is taken.
      hold.m_holder = probe.l_pid > 0 ? probe.l_pid : -1;
      return done();
    }
  }
  hold.m_problem = "the lock on " + path + " keeps changing hands";
  return done();
}
