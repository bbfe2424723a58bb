#include "UpdaterStoreFile.h"

#include "RunTempFiles.h"
#include "UpdaterStorePath.h"
#include "UpdaterStoreSeam.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "Log.h"
#include "PrintableText.h"

namespace {

const char* const kStagingPrefix = ".download-";
const char* const kTempSuffix = ".tmp";
// Whatever was there before (set-id bits, a mode a planted file brought
// along) is never carried over: what the store writes is its user's alone
// to change.
constexpr mode_t kFileMode = 0644;
// A temporary is its writer's alone until it has its name: no other user
// can open it, so none can lock it, read it half-written or keep it.
constexpr mode_t kTemporaryMode = 0600;
// Random hex digits in a temporary's name: a process id would be another
// run's too in another process namespace, and could be foreseen.
constexpr size_t kTokenDigits = 16;

UpdaterStoreReplaceHook sHook = nullptr;
void* sHookRef = nullptr;

// Names no other process can foresee or share.
std::string randomToken() {
  unsigned char bytes[kTokenDigits / 2];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0)
      got += size_t(n);
    else if (errno != EINTR)
      break;
  }
  if (got < sizeof bytes) {
    // No random source (a kernel without getrandom): the clock and the
    // address space layout still differ between runs; O_EXCL keeps it safe.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    uint64_t mixed = uint64_t(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^ uint64_t(now.tv_sec) ^
                     uint64_t(reinterpret_cast<uintptr_t>(&now)) ^ (uint64_t(::getpid()) << 32);
    for (size_t i = 0; i < sizeof bytes; ++i, mixed >>= 8)
      bytes[i] = static_cast<unsigned char>(mixed);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// The mode the store's files have always had: kFileMode under the umask. Read
// without changing it, which umask() alone cannot do safely beside threads.
mode_t storeFileMode() {
  static const mode_t mode = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.compare(0, 6, "Umask:") == 0)
        return mode_t(kFileMode & ~mode_t(std::strtoul(line.c_str() + 6, nullptr, 8)));
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mode_t(kFileMode & ~mask);
  }();
  return mode;
}

aErr fail(std::string* why, aErr code, const std::string& step, int err) {
  if (why)
    *why = step + ": " + std::strerror(err);
  errno = err;
  return code;
}

bool allDigits(const std::string& text, size_t begin, size_t end) {
  if (begin >= end)
    return false;
  for (size_t i = begin; i < end; ++i)
    if (text[i] < '0' || text[i] > '9')
      return false;
  return true;
}

bool isToken(const std::string& text, size_t begin, size_t end) {
  if (end - begin != kTokenDigits)
    return false;
  for (size_t i = begin; i < end; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) || std::isupper(static_cast<unsigned char>(text[i])))
      return false;
  return true;
}

// What sets one run's temporary apart: a random token, or the process id
// that runs before this one used (their leftovers are swept too).
bool tokenIn(const std::string& text, size_t begin, size_t end) {
  return isToken(text, begin, end) || (allDigits(text, begin, end) && end - begin <= 9);
}

// Whether name is one of the store's temporaries: a staged download, or a
// replacement being written.
bool isTemporary(const std::string& name) {
  const size_t prefix = std::strlen(kStagingPrefix);
  if (name.compare(0, prefix, kStagingPrefix) == 0) {
    const size_t dash = name.find('-', prefix);
    return dash != std::string::npos && dash + 1 < name.size() && tokenIn(name, prefix, dash);
  }
  // "." <name> "." <token> ".tmp", or "." <name> "." <pid> "." <counter>
  // ".tmp" as runs before used; <name> not empty
  const size_t suffix = std::strlen(kTempSuffix);
  if (name.size() <= suffix || name[0] != '.' || name.compare(name.size() - suffix, suffix, kTempSuffix) != 0)
    return false;
  const size_t counterEnd = name.size() - suffix;
  const size_t counterDot = name.rfind('.', counterEnd - 1);
  if (counterDot != std::string::npos && counterDot >= 2 && isToken(name, counterDot + 1, counterEnd))
    return true;
  if (counterDot == std::string::npos || counterDot < 3 || !allDigits(name, counterDot + 1, counterEnd))
    return false;
  const size_t pidDot = name.rfind('.', counterDot - 1);
  return pidDot != std::string::npos && pidDot >= 2 && allDigits(name, pidDot + 1, counterDot) &&
         counterDot - pidDot - 1 <= 9;
}

// Marks a temporary as being written for as long as fd stays open: the
// sweep passes over it (a process id in its name says nothing to a run in
// another process namespace). False when the sweep took it between its
// creation and now, or another process has it locked.
bool holdTemporary(int fd) {
  struct stat st {};
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// Removes the temporary name of dirFd when no run holds it. Only the
// user's own regular files are touched, and only the one that was locked.
bool removeUnheld(int dirFd, const std::string& name) {
  struct stat named {};
  if (::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
      !UpdaterStorePath_Stranger(name, named).empty())
    return false;
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat locked {};
  const bool removed = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &locked) == 0 &&
                       ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                       locked.st_dev == named.st_dev && locked.st_ino == named.st_ino &&
                       ::unlinkat(dirFd, name.c_str(), 0) == 0;
  ::close(fd);
  return removed;
}

}  // namespace

std::string UpdaterStore_StagingName(const std::string& fileName) {
  return kStagingPrefix + randomToken() + "-" + fileName;
}

int UpdaterStore_RemoveStaleTemporaries(const std::string& directory) {
  const UpdaterStoreOpen opened = UpdaterStorePath_OpenDirectory(directory);
  DIR* dir = opened.fd < 0 ? nullptr : ::fdopendir(opened.fd);
  if (!dir) {
    if (opened.fd >= 0)
      ::close(opened.fd);
    return 0;
  }
  const int dirFd = ::dirfd(dir);
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!isTemporary(name) || !removeUnheld(dirFd, name))
      continue;
    ++removed;
    Log::log(DEBUG_Updater, "UpdaterStore: removed [%s/%s], which no run holds\n", PrintableText(directory).c_str(),
             PrintableText(name).c_str());
  }
  ::closedir(dir);
  return removed;
}

void UpdaterStore_SetReplaceHook(UpdaterStoreReplaceHook hook, void* ref) {
  sHook = hook;
  sHookRef = ref;
}

aErr UpdaterStore_ReplaceFile(const std::string& path, const void* data, size_t size, std::string* why, bool* refused,
                              int* held) {
  if (refused)
    *refused = false;
  if (path.empty() || (!data && size > 0))
    return fail(why, aErrParam, "no path or no data for " + PrintableText(path), EINVAL);

  const std::string dir = UpdaterStorePath_Directory(path);
  const std::string base = UpdaterStorePath_Leaf(path);
  const UpdaterStoreOpen opened = UpdaterStorePath_OpenDirectory(dir);
  // What is there already must be the store's own file: a link, a FIFO or
  // another user's file in its place is refused, not replaced. (A directory
  // there fails the rename by itself.)
  struct stat old {};
  const bool exists = opened.fd >= 0 && ::fstatat(opened.fd, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  std::string refusal = opened.refusal;
  if (refusal.empty() && exists) {
    if (S_ISLNK(old.st_mode))
      refusal = PrintableText(path) + " is a symbolic link";
    else if (!S_ISREG(old.st_mode) && !S_ISDIR(old.st_mode))
      refusal = PrintableText(path) + " is not a regular file";
    else
      refusal = UpdaterStorePath_Stranger(path, old);
  }
  if (!refusal.empty()) {
    if (refused)
      *refused = true;
    if (why)
      *why = refusal;
    if (opened.fd >= 0)
      ::close(opened.fd);
    errno = EPERM;
    return aErrNotFound;
  }
  if (opened.fd < 0)
    return fail(why, aErrNotFound, "cannot open " + PrintableText(dir), opened.err);
  const int dirFd = opened.fd;

  std::string temp;
  int fd = -1;
  int createErr = 0;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = "." + base + "." + randomToken() + kTempSuffix;
    fd = RunTempFiles::CreateIn(dirFd, dir, temp, O_WRONLY, kTemporaryMode);
    createErr = errno;
    if (fd < 0 && createErr != EEXIST)
      break;
    if (fd >= 0 && !holdTemporary(fd)) {
      ::close(fd);
      RunTempFiles::RemoveIn(dirFd, dir, temp);
      fd = -1;
      createErr = EEXIST;
    }
  }
  const std::string tempPath = dir == "." ? temp : dir + "/" + temp;
  const auto failed = [&](aErr code, const std::string& step, int err) {
    ::close(dirFd);
    return fail(why, code, step, err);
  };
  if (fd < 0)
    return failed(aErrNotFound, "cannot create a temporary file for " + PrintableText(path), createErr);

  // The temporary stays open, and so held, until it has its real name.
  const auto abandoned = [&](const std::string& step, int err) {
    ::close(fd);
    RunTempFiles::RemoveIn(dirFd, dir, temp);
    return failed(aErrIO, step, err);
  };
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return abandoned("cannot write " + PrintableText(path), n < 0 ? errno : EIO);
    p += n;
    left -= size_t(n);
  }
  // A staged copy stays a temporary under its new name, its writer's alone.
  if (!held && ::fchmod(fd, storeFileMode()) != 0)
    return abandoned("cannot set the mode of " + PrintableText(path), errno);
  if (::fsync(fd) != 0)
    return abandoned("cannot sync " + PrintableText(path), errno);
  const std::string renaming = "cannot rename " + PrintableText(tempPath) + " to " + PrintableText(path);
  if (sHook && !sHook(tempPath.c_str(), sHookRef))
    return abandoned(renaming, ECANCELED);
  if (RunTempFiles::RenameIn(dirFd, dir, temp, base) != 0)
    return abandoned(renaming, errno);
  if (held)
    *held = fd;
  else
    ::close(fd);
  // Makes the rename itself durable; a directory that cannot be synced costs
  // only durability, not the file.
  ::fsync(dirFd);
  ::close(dirFd);
  return aErrNone;
}
