#include "RecoveryPort.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "IMX1050.h"
#include "PrintableText.h"

namespace {

const UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;

bool g_refused = false;

// What a path that is no character device is, as its user would say it.
const char* _kind(mode_t mode) {
  if (S_ISREG(mode))
    return "a regular file";
  if (S_ISDIR(mode))
    return "a directory";
  if (S_ISBLK(mode))
    return "a block device";
  if (S_ISFIFO(mode))
    return "a named pipe";
  if (S_ISSOCK(mode))
    return "a socket";
  return "no device";
}

// The cause of a refusal, once; the run talks to no chip after it.
__attribute__((format(printf, 2, 3))) bool _refuse(UpdaterDisplayInterface& display, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  display.message(kError, "%s", text);
  g_refused = true;
  return false;
}

// "Serial port /dev/ttyUSB0 is in use by process 1234 (user alice),
// another run of the updater; nothing was sent to it".
bool _refuse_kept(UpdaterDisplayInterface& display, const std::string& what, const HostHolder& holder) {
  return _refuse(display, "%s is in use by %s%s; nothing was sent to it", what.c_str(), HostHolderText(holder).c_str(),
                 HostHolderIsUpdater(holder.pid) ? ", another run of the updater" : "");
}

bool _refuse_unkept(UpdaterDisplayInterface& display, const std::string& what, const std::string& problem) {
  return _refuse(display, "Cannot take %s for this run (%s); nothing was sent to it", what.c_str(), problem.c_str());
}

// The serial ports this process keeps locked. A lock belongs to one open of
// the port, not to the process: another open by this run would find it
// kept, so the run's later checks ask here instead.
std::mutex g_lockedMutex;
std::vector<dev_t> g_locked;

bool _locked_here(dev_t device) {
  const std::lock_guard<std::mutex> hold(g_lockedMutex);
  return std::find(g_locked.begin(), g_locked.end(), device) != g_locked.end();
}

}  // namespace

RecoveryPortTurn::RecoveryPortTurn(RecoveryPortTurn&& other) noexcept
    : m_fd(other.m_fd), m_device(other.m_device), m_hid(std::move(other.m_hid)) {
  other.m_fd = -1;
}

RecoveryPortTurn& RecoveryPortTurn::operator=(RecoveryPortTurn&& other) noexcept {
  if (this != &other) {
    release();
    m_fd = other.m_fd;
    m_device = other.m_device;
    m_hid = std::move(other.m_hid);
    other.m_fd = -1;
  }
  return *this;
}

RecoveryPortTurn::~RecoveryPortTurn() {
  release();
}

void RecoveryPortTurn::release() {
  if (m_fd < 0)
    return;
  {
    const std::lock_guard<std::mutex> hold(g_lockedMutex);
    const auto at = std::find(g_locked.begin(), g_locked.end(), m_device);
    if (at != g_locked.end())
      g_locked.erase(at);
  }
  // The lock goes with the last descriptor of its open.
  ::close(m_fd);
  m_fd = -1;
}

bool TakeRecoveryPort(UpdaterDisplayInterface& display, const std::string& port, RecoveryPortTurn* turn) {
  const std::string shown = PrintableText(port);
  if (port == RECOVERY_HID_PORT) {
    turn->m_hid = HostHold::TakeHidDevice(IMX1050::VID, IMX1050::PID);
    const HostHold& hid = turn->m_hid;
    if (hid.Held() || hid.Ours())
      return true;
    char what[96];
    std::snprintf(what, sizeof what, "The i.MX RT boot ROM's USB device %04X:%04X", IMX1050::VID, IMX1050::PID);
    return hid.WaitedOut() ? _refuse_kept(display, what, hid.Holder()) : _refuse_unkept(display, what, hid.Problem());
  }

  struct stat seen {};
  if (::stat(port.c_str(), &seen) != 0)
    return _refuse(display, "Serial port %s: %s", shown.c_str(), std::strerror(errno));
  if (!S_ISCHR(seen.st_mode))
    return _refuse(display, "%s is not a serial port (%s)", shown.c_str(), _kind(seen.st_mode));
  // This run checked and locked the port already (a recovery's fingerprint
  // step comes here again): every open of a serial port may pulse its modem
  // lines, which some boards wire to the chip's reset.
  if (_locked_here(seen.st_rdev))
    return true;
  // Opening a port another run holds open changes none of its lines, and
  // sends nothing: the lock is looked at only through an open.
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return _refuse(display, "Serial port %s: %s", shown.c_str(), std::strerror(errno));
  if (::isatty(fd) != 1) {
    ::close(fd);
    return _refuse(display, "%s is not a serial port (a device that is no terminal)", shown.c_str());
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int cause = errno;
    const HostHolder holder = cause == EWOULDBLOCK ? HostHolderOfFlock(fd) : HostHolder();
    ::close(fd);
    if (cause == EWOULDBLOCK)
      return _refuse_kept(display, "Serial port " + shown, holder);
    return _refuse_unkept(display, "Serial port " + shown, std::string("cannot lock it: ") + std::strerror(cause));
  }
  *turn = RecoveryPortTurn();
  turn->m_fd = fd;
  turn->m_device = seen.st_rdev;
  const std::lock_guard<std::mutex> hold(g_lockedMutex);
  g_locked.push_back(seen.st_rdev);
  return true;
}

bool RecoveryPort_Refused() {
  return g_refused;
}
