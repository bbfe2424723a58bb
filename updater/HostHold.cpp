#include "HostHold.h"

#include <dirent.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "HostHoldSeam.h"
#include "Log.h"
#include "UpdaterDisplayInterface.h"
#include "aDeadline.h"
#include "aDiscovery.h"

namespace {

std::string& _scope() {
  static std::string scope;
  return scope;
}

}  // namespace

// The claim's abstract socket address: a NUL, then the name (no terminator).
struct ClaimName {
  sockaddr_un address{};
  socklen_t length = 0;

  explicit ClaimName(uint32_t serialNumber) {
    char key[16];
    std::snprintf(key, sizeof key, "%08X", serialNumber);
    scoped(key);
  }
  // A claim of another family than the modules' (a key that is no serial
  // number), under the process's scope.
  static ClaimName Keyed(const std::string& key) {
    ClaimName name;
    name.scoped(key.c_str());
    return name;
  }
  explicit ClaimName(const char* fixed) { set(fixed, std::strlen(fixed)); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
  // As /proc/net/unix shows it: '@' for the leading NUL.
  std::string shown() const {
    return "@" + std::string(address.sun_path + 1, length - offsetof(sockaddr_un, sun_path) - 1);
  }

 private:
  ClaimName() = default;
  void scoped(const char* key) {
    char name[sizeof address.sun_path - 1];
    const std::string& scope = _scope();
    const int n =
        std::snprintf(name, sizeof name, "jorvanite-update/%s%s%s", scope.c_str(), scope.empty() ? "" : "/", key);
    // A scope too long for the address is cut, like any other name would be.
    set(name, std::min(static_cast<size_t>(n > 0 ? n : 0), sizeof name - 1));
  }
  void set(const char* name, size_t used) {
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name, used);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + used);
  }
};

namespace {

// Between two looks at a claim whose holder cannot be watched (one that
// takes no connections): such a holder's end is not announced.
const int kLookAgainMS = 250;

using Clock = std::chrono::steady_clock;

// What one run may wait, in all, and what it has waited.
struct RunWaits {
  uint32_t boundMS = HostHold::kWaitMS;
  bool started = false;
  aDeadline deadline{uint64_t{0}};
  uint64_t waitedMS = 0;
  bool refused = false;
  bool replyPortWaitSaid = false;
};

RunWaits& _runWaits() {
  static RunWaits waits;
  return waits;
}

// "10 minutes", "2 seconds", "1500 ms".
std::string _durationText(uint64_t ms) {
  if (ms >= 60000 && ms % 60000 == 0)
    return std::to_string(ms / 60000) + (ms == 60000 ? " minute" : " minutes");
  if (ms >= 1000 && ms % 1000 == 0)
    return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " ms";
}

// The socket inodes bound to the name, from /proc/net/unix.
std::vector<unsigned long> _inodesOf(const ClaimName& name) {
  std::vector<unsigned long> inodes;
  std::ifstream table("/proc/net/unix");
  const std::string wanted = name.shown();
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, path;
    unsigned long inode = 0;
    if ((fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path) && path == wanted)
      inodes.push_back(inode);
  }
  return inodes;
}

// The process `pid` as a holder: its user is that of its /proc entry.
HostHolder _processHolder(pid_t pid) {
  HostHolder holder;
  holder.pid = pid;
  struct stat owner {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &owner) == 0) {
    holder.uid = owner.st_uid;
    holder.uidKnown = true;
  }
  return holder;
}

// A holder that takes no questions (its socket does not listen, or its
// queue is full) is found as `ss -xlp` finds it: the process with a
// descriptor on a socket bound to the name. Unknown (pid 0) when no such
// descriptor can be seen, as for another user's process to one not root.
HostHolder _ownerOf(const ClaimName& name) {
  HostHolder holder;
  const std::vector<unsigned long> inodes = _inodesOf(name);
  if (inodes.empty())
    return holder;
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr)
    return holder;
  while (holder.pid == 0) {
    const dirent* entry = ::readdir(processes);
    if (entry == nullptr)
      break;
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == ::getpid())
      continue;
    const std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr)
      continue;
    while (const dirent* fd = ::readdir(fds)) {
      char target[64];
      const ssize_t n = ::readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0)
        continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) != 1 ||
          std::find(inodes.begin(), inodes.end(), inode) == inodes.end())
        continue;
      holder = _processHolder(static_cast<pid_t>(pid));
      break;
    }
    ::closedir(fds);
  }
  ::closedir(processes);
  return holder;
}

// Binds the name and listens on it; the socket, or -1 with errno set.
int _claim(const ClaimName& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  // Nobody is ever accepted: a waiter's connection only waits for the
  // claim's end, which resets it.
  if (::bind(fd, name.get(), name.length) == 0 && ::listen(fd, SOMAXCONN) == 0)
    return fd;
  const int e = errno;
  ::close(fd);
  errno = e;
  return -1;
}

enum class Asked {
  Holder,  // connected: *connection ends when the claim does; the holder is known
  Free,    // nothing listens on the name (freed meanwhile, or bound by a socket that does not listen)
  Busy,    // it listens but takes no more connections: kept, by an unknown holder
  Failed,
};

Asked _ask(const ClaimName& name, int* connection, HostHolder* holder) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return Asked::Failed;
  if (::connect(fd, name.get(), name.length) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == ECONNREFUSED || e == ENOENT)
      return Asked::Free;
    if (e == EAGAIN)
      return Asked::Busy;
    errno = e;
    return Asked::Failed;
  }
  // The listener's credentials as they were when it began to listen.
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) {
    holder->pid = cred.pid;
    holder->uid = cred.uid;
    holder->uidKnown = true;
  }
  *connection = fd;
  return Asked::Holder;
}

}  // namespace

void HostHold_SetScope(const std::string& scope) {
  _scope() = scope;
}

std::string HostHolderText(const HostHolder& holder) {
  if (holder.pid <= 0 && !holder.uidKnown)
    return "another process (which one cannot be known)";
  std::string text = holder.pid > 0 ? "process " + std::to_string(holder.pid) : "a process";
  if (!holder.uidKnown)
    return text;
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(holder.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return text + " (user " + found->pw_name + ")";
  }
  return text + " (user " + std::to_string(holder.uid) + ")";
}

HostHold::HostHold(HostHold&& other) noexcept
    : m_fd(other.m_fd),
      m_ours(other.m_ours),
      m_waitedOut(other.m_waitedOut),
      m_waited(other.m_waited),
      m_holder(other.m_holder),
      m_problem(std::move(other.m_problem)) {
  other.m_fd = -1;
}

HostHold& HostHold::operator=(HostHold&& other) noexcept {
  if (this != &other) {
    release();
    m_fd = other.m_fd;
    m_ours = other.m_ours;
    m_waitedOut = other.m_waitedOut;
    m_waited = other.m_waited;
    m_holder = other.m_holder;
    m_problem = std::move(other.m_problem);
    other.m_fd = -1;
  }
  return *this;
}

HostHold::~HostHold() {
  release();
}

void HostHold::release() {
  // Closing the listener frees the name and resets every waiter's
  // connection, which wakes them.
  if (m_fd >= 0)
    ::close(m_fd);
  m_fd = -1;
}

namespace {

// The run's deadline for a wait that begins now: the first wait of the run
// starts the run's bound, and no later wait outlasts it.
aDeadline _deadlineFor(uint32_t waitMS) {
  RunWaits& run = _runWaits();
  if (!run.started) {
    run.started = true;
    run.deadline = aDeadline(uint64_t{run.boundMS});
  }
  const aDeadline own(uint64_t{waitMS});
  return own.end() < run.deadline.end() ? own : run.deadline;
}

// What is left of the run's bound, as a wait that begins now is told it:
// in whole seconds when the bound is, so a later wait is not promised more
// than the run has left, nor shown in odd milliseconds.
uint64_t _runLeftMS() {
  const RunWaits& run = _runWaits();
  uint64_t left = run.started ? run.deadline.msLeft() : run.boundMS;
  if (run.boundMS % 1000 == 0 && left % 1000 != 0)
    left += 1000 - left % 1000;
  return left;
}

}  // namespace

HostHold HostHold::Take(uint32_t serialNumber, uint32_t waitMS, const std::function<void(const HostHolder&)>& waiting) {
  return take(ClaimName(serialNumber), waitMS, waiting);
}

HostHold HostHold::TakeHidDevice(uint16_t vendor, uint16_t product) {
  char key[32];
  std::snprintf(key, sizeof key, "hid/%04X:%04X", vendor, product);
  return take(ClaimName::Keyed(key), 0, {});
}

HostHold HostHold::TakeReplyPortTurn(uint32_t waitMS, const std::function<void(const HostHolder&)>& waiting) {
  // The device library's search takes its turn under this name, in no
  // scope: every search on the host meets it.
  return take(ClaimName(kDiscoveryReplyPortTurnName), waitMS, waiting);
}

HostHold HostHold::take(const ClaimName& name, uint32_t waitMS, const std::function<void(const HostHolder&)>& waiting) {
  HostHold hold;
  aDeadline deadline{uint64_t{0}};
  Clock::time_point began{};
  bool told = false;
  bool refusedBefore = false;
  for (;;) {
    const int fd = _claim(name);
    if (fd >= 0) {
      hold.m_fd = fd;
      hold.counted(began);
      return hold;
    }
    if (errno != EADDRINUSE) {
      hold.m_problem = std::string("cannot bind the host-wide claim: ") + std::strerror(errno);
      return hold;
    }
    int connection = -1;
    HostHolder holder;
    const Asked asked = _ask(name, &connection, &holder);
    if (asked == Asked::Failed) {
      hold.m_problem = std::string("cannot ask who keeps the host-wide claim: ") + std::strerror(errno);
      return hold;
    }
    // Let go between the bind and the question: claim it again, once; a
    // name that stays bound and refuses is kept by a socket that does not
    // listen, and is waited for like one whose holder is unknown.
    if (asked == Asked::Free && !refusedBefore) {
      refusedBefore = true;
      continue;
    }
    refusedBefore = false;
    if (asked == Asked::Holder && holder.pid == ::getpid()) {
      ::close(connection);
      hold.m_ours = true;
      hold.counted(began);
      return hold;
    }
    if (asked != Asked::Holder)
      holder = _ownerOf(name);
    hold.m_holder = holder;
    if (!told) {
      told = true;
      hold.m_waited = true;
      began = Clock::now();
      deadline = _deadlineFor(waitMS);
      if (waiting)
        waiting(holder);
    }
    if (deadline.expired()) {
      if (connection >= 0)
        ::close(connection);
      hold.m_waitedOut = true;
      hold.counted(began);
      return hold;
    }
    if (connection >= 0) {
      // The holder's end resets the connection; a signal or the deadline
      // only makes the loop look again.
      pollfd watch{connection, POLLIN, 0};
      ::poll(&watch, 1, deadline.pollMs());
      ::close(connection);
    } else {
      ::poll(nullptr, 0, deadline.pollMs(kLookAgainMS));
    }
  }
}

void HostHold::counted(Clock::time_point began) const {
  if (m_waited)
    _runWaits().waitedMS +=
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
}

bool HostHold::KeptBy(uint32_t serialNumber, HostHolder* holder) {
  HostHolder found;
  int connection = -1;
  const ClaimName name(serialNumber);
  const Asked asked = _ask(name, &connection, &found);
  if (connection >= 0)
    ::close(connection);
  if (asked == Asked::Holder && found.pid == ::getpid())
    return false;
  if (asked != Asked::Holder && asked != Asked::Busy)
    return false;
  if (asked == Asked::Busy)
    found = _ownerOf(name);
  if (holder)
    *holder = found;
  return true;
}

HostHolder HostHolderOfFlock(int fd) {
  struct stat st {};
  std::ifstream locks("/proc/locks");
  if (::fstat(fd, &st) != 0 || !locks)
    return HostHolder();
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters' lines have a
  // "->" before the kind, and a holder of another process namespace shows 0.
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    if (fields >> number >> kind >> mode >> access >> pid >> where && kind == "FLOCK" && where == id && pid > 0)
      return _processHolder(static_cast<pid_t>(pid));
  }
  return HostHolder();
}

bool HostHolderIsUpdater(pid_t pid) {
  if (pid <= 0)
    return false;
  const std::string process = "/proc/" + std::to_string(pid);
  struct stat theirs {};
  struct stat ours {};
  if (::stat((process + "/exe").c_str(), &theirs) != 0) {
    // Another user's program cannot be looked at: a run of the updater as
    // far as can be told, and left alone. A process that has gone is none.
    return (errno == EACCES || errno == EPERM) && ::access(process.c_str(), F_OK) == 0;
  }
  return ::stat("/proc/self/exe", &ours) == 0 && theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

void HostHold_SetWaitBound(uint32_t waitMS) {
  _runWaits().boundMS = waitMS;
}

uint64_t HostHold_WaitedMS() {
  return _runWaits().waitedMS;
}

bool HostHold_Refused() {
  return _runWaits().refused;
}

namespace {

// Says why the run does not go on without the claim; marks the run refused.
void _refused(UpdaterDisplayInterface& display, const std::string& what, const HostHold& hold) {
  _runWaits().refused = true;
  if (hold.WaitedOut()) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s is still in use by %s after %s; not going on without it.",
                    what.c_str(), HostHolderText(hold.Holder()).c_str(), _durationText(_runWaits().boundMS).c_str());
  } else {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Cannot take %s for this run (%s); not going on without it.",
                    what.c_str(), hold.Problem().c_str());
  }
}

}  // namespace

HostHold TakeHostHold(UpdaterDisplayInterface& display, const char* what, uint32_t serialNumber) {
  char name[64];
  std::snprintf(name, sizeof name, "%s [%08X]", what, serialNumber);
  HostHold hold = HostHold::Take(serialNumber, HostHold::kWaitMS, [&](const HostHolder& holder) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s is in use by %s; waiting for it to finish (at most %s).",
                    name, HostHolderText(holder).c_str(), _durationText(_runLeftMS()).c_str());
  });
  if (!hold.Held() && !hold.Ours())
    _refused(display, name, hold);
  return hold;
}

HostHold TakeReplyPortTurn(UpdaterDisplayInterface& display) {
  const char* what = "The network discovery reply port";
  HostHold hold = HostHold::TakeReplyPortTurn(HostHold::kWaitMS, [&](const HostHolder& holder) {
    if (_runWaits().replyPortWaitSaid)
      return;
    _runWaits().replyPortWaitSaid = true;
    display.message(UpdaterDisplayInterface::LEVEL_INFO,
                    "%s is in use by %s; waiting for its search to end (at most %s).", what,
                    HostHolderText(holder).c_str(), _durationText(_runLeftMS()).c_str());
  });
  if (!hold.Held() && !hold.Ours())
    _refused(display, what, hold);
  return hold;
}
