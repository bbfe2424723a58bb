#pragma once
// The port a fingerprint or recovery talks to a boot ROM through, made
// sure of before the first byte goes to it: that it is a serial port at
// all, and that no other run is talking through it. Two runs on one chip's
// line at once garble each other's dialogue: the earlier one stops mid-write
// and leaves the chip erased, the later one finds no chip.

#include <string>

#include "HostHold.h"
#include "UpdaterDisplayInterface.h"

// The port name that stands for the i.MX RT boot ROM's HID device instead
// of a device path.
inline constexpr const char* RECOVERY_HID_PORT = "USB";

// Checks `port` and takes this run's turn on it into *turn, kept until the
// object goes (a process keeps its own turn: a recovery's fingerprint step
// finds it ours). A device path must lead to a character device that is a
// terminal; RECOVERY_HID_PORT is the boot ROM's HID device, taken by its USB
// IDs. False, the cause said in one error line and nothing sent, when the
// path is no serial port, cannot be opened, or another process keeps the
// turn (it is named; there is no waiting for it).
bool TakeRecoveryPort(UpdaterDisplayInterface& display, const std::string& port, HostHold* turn);

// Whether a TakeRecoveryPort of this run refused its port: no chip was
// asked, so there is no chip's silence to report.
bool RecoveryPort_Refused();
