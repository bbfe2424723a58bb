#include "UpdaterStorePath.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "PrintableText.h"

namespace {

std::string joined(const std::string& dirPath, const std::string& name) {
  if (dirPath.empty() || dirPath == ".")
    return name;
  return dirPath.back() == '/' ? dirPath + name : dirPath + "/" + name;
}

// A path in a refusal as it may be shown: its names are whatever was found
// in the store, line ends and controls included.
std::string shown(const std::string& path) {
  return PrintableText(path);
}

// Why name in dirFd could not be opened as wanted: a refusal when it is there
// but is a link or of the wrong kind, else the system's reason.
UpdaterStoreOpen explain(int dirFd, const std::string& path, const std::string& name, bool directory, int openErr) {
  UpdaterStoreOpen out;
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    out.err = openErr;
    return out;
  }
  if (S_ISLNK(st.st_mode))
    out.refusal = shown(path) + " is a symbolic link";
  else if (directory && !S_ISDIR(st.st_mode))
    out.refusal = shown(path) + " is not a directory";
  else if (!directory && !S_ISREG(st.st_mode))
    out.refusal = shown(path) + " is not a regular file";
  else
    out.err = openErr;
  return out;
}

std::string userName(uid_t uid) {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return shown(found->pw_name);
  return std::to_string(uid);
}

// Closes fd and refuses what it opened when that belongs to someone else.
UpdaterStoreOpen keptIfOwn(int fd, const std::string& path) {
  UpdaterStoreOpen out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.err = errno;
    ::close(fd);
    return out;
  }
  out.refusal = UpdaterStorePath_Stranger(path, st);
  if (out.Refused())
    ::close(fd);
  else
    out.fd = fd;
  return out;
}

bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::string UpdaterStoreOpen::Why(const std::string& path) const {
  if (Refused())
    return refusal;
  return shown(path) + ": " + std::strerror(err);
}

std::string UpdaterStorePath_Stranger(const std::string& path, const struct stat& st) {
  // Root's are trusted as the system's own are; anyone else's could be
  // changed under the run, or chosen for it, by their owner.
  const bool othersOwn = st.st_uid != ::geteuid() && st.st_uid != 0;
  if (!othersOwn && (st.st_mode & S_IWOTH) == 0)
    return {};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
  const std::string how = " (owner " + userName(st.st_uid) + ", mode " + mode + ")";
  return shown(path) + (othersOwn ? " belongs to another user" : " can be written by every user") + how;
}

std::string UpdaterStorePath_FolderRefusal(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0)
    return shown(path) + ": " + std::strerror(errno);
  std::string target = path;
  if (S_ISLNK(link.st_mode)) {
    // A link's own mode means nothing; its owner chose where it leads.
    if (link.st_uid != ::geteuid() && link.st_uid != 0)
      return shown(path) + " is a symbolic link of another user (owner " + userName(link.st_uid) + ")";
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
      return shown(path) + ": " + std::strerror(errno);
    target = real;
    std::free(real);
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0)
    return shown(path) + ": " + std::strerror(errno);
  std::string refusal;
  if (!S_ISDIR(st.st_mode)) {
    refusal = shown(target) + " is not a directory";
  } else {
    struct stat judged = st;
    if (st.st_mode & S_ISVTX)
      judged.st_mode &= ~mode_t(S_IWOTH);
    refusal = UpdaterStorePath_Stranger(target, judged);
    if (!refusal.empty() && (st.st_mode & S_ISVTX))
      refusal = UpdaterStorePath_Stranger(target, st);  // its real mode in the message
  }
  if (refusal.empty() || target == path)
    return refusal;
  return shown(path) + " leads to " + shown(target) + ": " + refusal;
}

std::string UpdaterStorePath_Directory(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string UpdaterStorePath_Leaf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

UpdaterStoreOpen UpdaterStorePath_OpenDirectory(const std::string& path, bool create, mode_t mode) {
  UpdaterStoreOpen out;
  const std::string name = UpdaterStorePath_Leaf(path);
  if (!plainName(name)) {
    // "." or a path ending in "/": nothing of the store's own to check.
    out.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    out.err = out.fd < 0 ? errno : 0;
    return out;
  }
  const int parent = ::open(UpdaterStorePath_Directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    out.err = errno;
    return out;
  }
  if (create && ::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) {
    out.err = errno;
    ::close(parent);
    return out;
  }
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  out = fd < 0 ? explain(parent, path, name, true, errno) : keptIfOwn(fd, path);
  ::close(parent);
  return out;
}

UpdaterStoreOpen UpdaterStorePath_OpenFileAt(int dirFd, const std::string& dirPath, const std::string& name, int flags,
                                             mode_t mode) {
  const std::string path = joined(dirPath, name);
  if (!plainName(name)) {
    UpdaterStoreOpen out;
    out.err = EINVAL;
    return out;
  }
  // O_NONBLOCK: the open of a FIFO or a terminal would otherwise wait for
  // its other end; a regular file does not heed it.
  UpdaterStoreOpen out;
  out.fd = ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (out.fd < 0)
    return explain(dirFd, path, name, false, errno);
  struct stat st {};
  const bool statted = ::fstat(out.fd, &st) == 0;
  if (!statted || !S_ISREG(st.st_mode)) {
    const int err = errno;
    ::close(out.fd);
    out.fd = -1;
    if (statted)
      out.refusal = shown(path) + " is not a regular file";
    else
      out.err = err;
    return out;
  }
  out.refusal = UpdaterStorePath_Stranger(path, st);
  if (out.Refused()) {
    ::close(out.fd);
    out.fd = -1;
    return out;
  }
  if ((flags & O_NONBLOCK) == 0)
    ::fcntl(out.fd, F_SETFL, ::fcntl(out.fd, F_GETFL) & ~O_NONBLOCK);
  return out;
}

UpdaterStoreOpen UpdaterStorePath_OpenFile(const std::string& path, int flags, mode_t mode) {
  const std::string dirPath = UpdaterStorePath_Directory(path);
  UpdaterStoreOpen dir = UpdaterStorePath_OpenDirectory(dirPath);
  if (dir.fd < 0)
    return dir;
  UpdaterStoreOpen out = UpdaterStorePath_OpenFileAt(dir.fd, dirPath, UpdaterStorePath_Leaf(path), flags, mode);
  ::close(dir.fd);
  return out;
}
