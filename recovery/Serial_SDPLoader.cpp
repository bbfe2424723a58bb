#include "Serial_SDPLoader.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Log.h"
#include "aByteOrder.h"
#include "aDeadline.h"
#include "aSerialLine.h"

struct PrivateSerial_SDPLoader {
  PrivateSerial_SDPLoader(const char* device_path, uint64_t stray) : path(device_path), strayBytes(stray) {
    memset(&settings, 0, sizeof settings);
  }

  // -1 while none: 0 is a valid descriptor when standard input is closed.
  int descriptor = -1;
  const char* path;
  uint64_t strayBytes;
  struct termios settings;
};

namespace {
constexpr uint32_t kLastIndex = 15;
// A whole reply on the line: the HAB word, then the status or data word.
constexpr int64_t kReplyBytes = 8;
constexpr uint8_t kCommandReport = 1;
// The ROM reads its input as commands of this many bytes.
constexpr uint64_t kCommandBytes = 16;
// How long the ROM's answer to a completed stray command is waited for, as
// long as the engine waits for any answer.
constexpr uint32_t kStrayAnswerWaitMs = 1000;
constexpr unsigned kSettleSeconds = 1;

// What the port still holds is waited for until it stops going out for the
// stall bound: another program may have stopped the port's output (a flow
// control switch, an XOFF), and a close, a new setting or a drain would
// then wait for good.
bool sAwaitSent(int fd) {
  return aSerialLine_AwaitSent(fd, aDeadline::never(), Serial_SDPLoader::WRITE_STALL_MS);
}
}  // namespace

Serial_SDPLoader::Serial_SDPLoader(const char* path, uint64_t strayBytes)
    : impl_(std::make_unique<PrivateSerial_SDPLoader>(path, strayBytes)) {}

Serial_SDPLoader::~Serial_SDPLoader() {
  if (impl_->descriptor >= 0) {
    // The last report (the jump) may still be on its way: let it go out
    // before closing, and discard only what the device sent unasked.
    // Flushing output here could drop the jump, and the loader never starts;
    // output that stopped going is dropped, or the close would wait for it.
    const bool sent = sAwaitSent(impl_->descriptor);
    if (!sent)
      Log::log(DEBUG_iMXSerial, "Serial output stopped going out: dropped before closing\n");
    tcflush(impl_->descriptor, sent ? TCIFLUSH : TCIOFLUSH);
    close(impl_->descriptor);
    impl_->descriptor = -1;
  }
}

bool Serial_SDPLoader::init() {
  if (impl_->descriptor >= 0)
    return true;
  if (!impl_->path)
    return false;
  int fd = open(impl_->path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    Log::log(DEBUG_iMXSerial, "Cannot open %s: %s\n", impl_->path, strerror(errno));
    return false;
  }
  if (!isatty(fd)) {
    Log::log(DEBUG_iMXSerial, "%s is not a terminal\n", impl_->path);
    close(fd);
    return false;
  }
  struct termios& tty = impl_->settings;
  memset(&tty, 0, sizeof tty);
  tty.c_cflag = CS8 | CREAD | CLOCAL;
  cfsetospeed(&tty, B115200);
  cfsetispeed(&tty, B115200);
  // What an earlier user of the port wrote goes out at its own settings
  // first (the new ones stop a flow control that held it).
  sAwaitSent(fd);
  if (tcsetattr(fd, TCSANOW, &tty) != 0) {
    Log::log(DEBUG_iMXSerial, "Cannot configure %s: %s\n", impl_->path, strerror(errno));
    close(fd);
    return false;
  }
  // Let the line settle, then drop whatever arrived meanwhile. Output is
  // left alone: what an earlier user of the port wrote may still be on its
  // way to the ROM, and dropping part of it would leave the ROM holding a
  // number of stray bytes nobody knows.
  sleep(kSettleSeconds);
  tcflush(fd, TCIFLUSH);
  impl_->descriptor = fd;
  completeStrayCommand();
  return true;
}

void Serial_SDPLoader::completeStrayCommand() {
  const uint64_t partial = impl_->strayBytes % kCommandBytes;
  if (partial == 0)
    return;
  // Zeros finish the ROM's partial command; it answers that as an unknown
  // command or says nothing, and the next command starts on a boundary.
  const std::vector<uint8_t> pad(1 + kCommandBytes - partial, 0);
  Log::log(DEBUG_iMXSerial, "Completing a command of %u stray bytes with %zu zeros\n", unsigned(partial),
           pad.size() - 1);
  if (writeData(pad) < 0)
    return;
  std::vector<uint8_t> answer;
  readData(answer, kStrayAnswerWaitMs);
  Log::log(DEBUG_iMXSerial, "Answer to the completed command: %zu bytes\n", answer.size());
  tcflush(impl_->descriptor, TCIFLUSH);
}

int64_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& report) {
  if (impl_->descriptor < 0 || report.empty())
    return -1;
  // A reply that came after its reader gave up must not be taken for the
  // answer to this command. Data reports keep what waits: the engine looks
  // for a ROM that spoke during a transfer.
  if (report[0] == kCommandReport)
    tcflush(impl_->descriptor, TCIFLUSH);
  // A write hands bytes to the driver, not to the ROM: a UART's output
  // buffer (4 KiB at 115200 baud is about 350 ms of line time) can still
  // hold the end of the image when the caller starts waiting for the ROM's
  // reply. The write returns once the port has sent it all, however slowly,
  // or gives up when the port takes or sends nothing for the stall bound.
  const aErr e =
      aSerialLine_Write(impl_->descriptor, report.data() + 1, report.size() - 1, aDeadline::never(), WRITE_STALL_MS);
  if (e != aErrNone) {
    Log::log(DEBUG_iMXSerial, "Serial write of %zu bytes %s\n", report.size() - 1,
             e == aErrTimeout ? "stalled" : strerror(errno));
    return -1;
  }
  return int64_t(report.size() - 1);
}

int64_t Serial_SDPLoader::readData(std::vector<uint8_t>& out, uint32_t timeout_ms) {
  if (impl_->descriptor < 0)
    return 0;
  // The reply may come late and in pieces (an adapter's latency timer, a
  // busy host): it is read until whole or until the deadline passes, and
  // nothing after it is taken, which belongs to what comes next. A timeout
  // of 0 takes only what is waiting.
  const aDeadline until(timeout_ms);
  int64_t count = 0;
  uint8_t byte;
  for (;;) {
    if (timeout_ms > 0 && count >= kReplyBytes)
      break;
    if (read(impl_->descriptor, &byte, 1) == 1) {
      out.push_back(byte);
      ++count;
      continue;
    }
    if (timeout_ms == 0 || until.expired())
      break;
    aSerialLine_WaitReadable(impl_->descriptor, until.msLeft());
  }
  return count;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t index, uint32_t& value) {
  if (index > kLastIndex || reply.size() < (size_t(index) + 2) * 4)
    return false;
  const uint8_t* word = reply.data() + index + 4;
  value |= aByteOrder::le32(word);
  return true;
}
