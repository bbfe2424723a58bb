#pragma once
// The USB driver's two back ends, which jvusb_open_jorvanite_device and
// jvusb_close_jorvanite_device pick by the record's mode, and the bounds of
// their transfers, and the USB stream's check word. For the driver, the
// stream and their tests; programs use aUSB.h and aUSBStream.h.

#include <cstdint>

#include "aUSB.h"

// Bytes asked for by one IN transfer, and how long it waits for them.
inline constexpr int kJvusbReadChunk = 1024;
inline constexpr unsigned kJvusbReadTimeoutMS = 1000;
// Time-out of one OUT transfer (one packet), and failed transfers allowed per write.
inline constexpr unsigned kJvusbWriteTimeoutMS = 50;
inline constexpr int kJvusbWriteMaxFailures = 10;
// Consecutive input/output errors that are absorbed; the next one fails the device.
inline constexpr uint8_t kJvusbToleratedErrors = 4;

// The check word of the USB stream's record (aUSBStream.cpp).
#define aUSBSTREAMCHECK 0xDEAD

// libusb: aErrNotFound (no family device with that serial-number string),
// aErrConfiguration (no interface with both endpoints; the handle is closed
// again), aErrBusy, aErrPermission or aErrUnknown (claiming the interface).
aErr jvusb_open_jorvanite_USBlib_device(jvusb_device* device, const char* serialText);
// Kernel node: aErrBusy when the node is busy, aErrIO for any other failure.
aErr jvusb_open_jorvanite_kernel_device(jvusb_device* device, const char* serialText);

// aErrMode also without a handle; releases the interface, closes, state closed.
aErr jvusb_close_jorvanite_USBlib_device(jvusb_device* device);
// aErrNone without a descriptor; aErrCancel when the close fails.
aErr jvusb_close_jorvanite_kernel_device(jvusb_device* device);
