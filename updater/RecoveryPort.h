#pragma once
// The port a fingerprint or recovery talks to a boot ROM through, made
// sure of before the first byte goes to it: that it is a serial port at
// all, and that no other run is talking through it. Two runs on one chip's
// line at once garble each other's dialogue: the earlier one stops mid-write
// and leaves the chip erased, the later one finds no chip.

#include <sys/types.h>

#include <string>

#include "HostHold.h"
#include "UpdaterDisplayInterface.h"

// The port name that stands for the i.MX RT boot ROM's HID device instead
// of a device path.
inline constexpr const char* RECOVERY_HID_PORT = "USB";

// A run's turn on its port, kept until the object goes.
//
// On a serial port the turn is an exclusive lock on the port itself, the
// flock that serial terminal programs take, held on one descriptor of the
// port for the whole run. Every process that opens the port meets it,
// whatever network namespace it runs in, and only a process that can open
// the port can keep it. The lock refuses no open, so the run's own steps
// open the port as any user allowed to may (an exclusive terminal would
// refuse them to all but the administrator). The descriptor also keeps the
// port open between the steps. Only processes that open the same device
// node meet: a container given its own node of the device does not.
//
// The HID boot ROM has no node that every run opens (it is found by its USB
// IDs): its turn is a host-wide claim on those IDs (HostHold).
class RecoveryPortTurn {
 public:
  RecoveryPortTurn() = default;
  RecoveryPortTurn(RecoveryPortTurn&& other) noexcept;
  RecoveryPortTurn& operator=(RecoveryPortTurn&& other) noexcept;
  RecoveryPortTurn(const RecoveryPortTurn&) = delete;
  RecoveryPortTurn& operator=(const RecoveryPortTurn&) = delete;
  ~RecoveryPortTurn();

 private:
  friend bool TakeRecoveryPort(UpdaterDisplayInterface&, const std::string&, RecoveryPortTurn*);
  void release();

  int m_fd = -1;  // the serial port, locked
  dev_t m_device = 0;
  HostHold m_hid;
};

// Checks `port` and takes this run's turn on it into *turn. A process keeps
// its own turn: a recovery's fingerprint step finds the port its own and
// does not open it again (every open may pulse modem lines, which some
// boards wire to the chip's reset). A device path must lead to a character
// device that is a terminal; RECOVERY_HID_PORT is the boot ROM's HID device,
// taken by its USB IDs. False, the cause said in one error line and nothing
// sent, when the path is no serial port, cannot be opened, or another
// process keeps the turn (it is named where it can be known; there is no
// waiting for it).
bool TakeRecoveryPort(UpdaterDisplayInterface& display, const std::string& port, RecoveryPortTurn* turn);

// Whether a TakeRecoveryPort of this run refused its port: no chip was
// asked, so there is no chip's silence to report.
bool RecoveryPort_Refused();
