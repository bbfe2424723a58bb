#pragma once
// Waits on a serial port's descriptor that keep their bounds whatever
// another program does to the port's line settings meanwhile. Terminal
// programs and modem probers open ports and set them: a raised VMIN makes a
// blocking read, and poll, wait for more bytes than a reply holds; a flow
// control switch or an XOFF stops the output, and a blocking write or
// tcdrain then waits for good. The descriptor is kept non-blocking and
// every wait here ends by its deadline. Not installed: the serial streams
// of the library and the recovery transports use it.

#include <termios.h>

#include <cstddef>
#include <cstdint>

#include "aDeadline.h"
#include "aError.h"

// Bits a second of a terminal speed code (B115200: 115200); 0 for a code
// the serial streams never set.
uint32_t aSerialLine_Rate(speed_t code);

// Milliseconds the port needs to send `bytes` at `baud` (up to 12 bits a
// character: start, 8 data, parity, 2 stop), doubled, plus a second for a
// USB adapter's latency and a busy host: the bound of a write that waits
// until its bytes have left the port.
uint64_t aSerialLine_SendMs(uint64_t bytes, uint32_t baud);

// Waits until the port has bytes to read, or for at most `ms`. Bytes that
// poll does not report (the line asks for more than have come) end the wait
// as well, within a few milliseconds. aErrNone, aErrTimeout, aErrParam for a
// negative descriptor, aErrIO when poll fails.
aErr aSerialLine_WaitReadable(int fd, uint64_t ms);

// Hands `n` bytes to the port and waits until it has sent them. Gives up
// with aErrTimeout when `until` passes first, or when the port takes or
// sends nothing for `stallMs` (UINT64_MAX: no such bound); aErrIO when the
// port fails. What the port does not take by then stays unsent.
aErr aSerialLine_Write(int fd, const uint8_t* data, size_t n, const aDeadline& until, uint64_t stallMs);

// Waits until the port's output queue, and the transmitter where the
// driver tells, is empty: true then, or when the port cannot tell; false
// when `until` passes first or the queue does not shrink for `stallMs`.
bool aSerialLine_AwaitSent(int fd, const aDeadline& until, uint64_t stallMs);
