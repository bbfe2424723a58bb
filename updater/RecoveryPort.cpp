#include "RecoveryPort.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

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
bool _refuse_kept(UpdaterDisplayInterface& display, const std::string& what, const HostHold& turn) {
  if (!turn.WaitedOut()) {
    return _refuse(display, "Cannot take %s for this run (%s); nothing was sent to it", what.c_str(),
                   turn.Problem().c_str());
  }
  const HostHolder& holder = turn.Holder();
  return _refuse(display, "%s is in use by %s%s; nothing was sent to it", what.c_str(), HostHolderText(holder).c_str(),
                 HostHolderIsUpdater(holder.pid) ? ", another run of the updater" : "");
}

}  // namespace

bool TakeRecoveryPort(UpdaterDisplayInterface& display, const std::string& port, HostHold* turn) {
  const std::string shown = PrintableText(port);
  if (port == RECOVERY_HID_PORT) {
    *turn = HostHold::TakeHidDevice(IMX1050::VID, IMX1050::PID);
    if (turn->Held() || turn->Ours())
      return true;
    char what[96];
    std::snprintf(what, sizeof what, "The i.MX RT boot ROM's USB device %04X:%04X", IMX1050::VID, IMX1050::PID);
    return _refuse_kept(display, what, *turn);
  }

  struct stat seen {};
  if (::stat(port.c_str(), &seen) != 0)
    return _refuse(display, "Serial port %s: %s", shown.c_str(), std::strerror(errno));
  if (!S_ISCHR(seen.st_mode))
    return _refuse(display, "%s is not a serial port (%s)", shown.c_str(), _kind(seen.st_mode));
  // The turn comes before the port is opened even to look at it: the run
  // that keeps it is in the middle of a dialogue.
  *turn = HostHold::TakeSerialDevice(seen.st_rdev);
  if (!turn->Held() && !turn->Ours())
    return _refuse_kept(display, "Serial port " + shown, *turn);
  // This run checked the port when it took the turn (a recovery's
  // fingerprint step comes here again): every open of a serial port may
  // pulse its modem lines, which some boards wire to the chip's reset.
  if (turn->Ours())
    return true;
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int cause = errno;
    *turn = HostHold();
    return _refuse(display, "Serial port %s: %s", shown.c_str(), std::strerror(cause));
  }
  const bool terminal = ::isatty(fd) == 1;
  ::close(fd);
  if (!terminal) {
    *turn = HostHold();
    return _refuse(display, "%s is not a serial port (a device that is no terminal)", shown.c_str());
  }
  return true;
}

bool RecoveryPort_Refused() {
  return g_refused;
}
