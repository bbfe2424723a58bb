#include "Serial_SDPLoader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "Log.h"
#include "aByteOrder.h"
#include "aDeadline.h"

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
constexpr useconds_t kRetryPauseUs = 1000;

// A write hands bytes to the driver, not to the ROM: a UART's output buffer
// (4 KiB at 115200 baud is about 350 ms of line time) can still hold the end
// of the image when the caller starts waiting for the ROM's reply. Waits
// until the driver's queue is empty; false when it stops shrinking for the
// stall bound. A device that cannot tell its queue is taken as sent.
bool sAwaitOutputSent(int fd, std::chrono::milliseconds stall) {
  int queued = -1;
  aDeadline stalled(stall);
  for (;;) {
    int now = 0;
    if (ioctl(fd, TIOCOUTQ, &now) != 0 || now <= 0)
      return true;
    if (queued < 0 || now < queued) {
      queued = now;
      stalled = aDeadline(stall);
    } else if (stalled.expired()) {
      Log::log(DEBUG_iMXSerial, "Serial output stalled with %d bytes queued\n", now);
      return false;
    }
    usleep(kRetryPauseUs);
  }
}
}  // namespace

Serial_SDPLoader::Serial_SDPLoader(const char* path, uint64_t strayBytes)
    : impl_(std::make_unique<PrivateSerial_SDPLoader>(path, strayBytes)) {}

Serial_SDPLoader::~Serial_SDPLoader() {
  if (impl_->descriptor >= 0) {
    // The last report (the jump) may still be on its way: let it go out
    // before closing, and discard only what the device sent unasked.
    // Flushing output here could drop the jump, and the loader never starts.
    tcdrain(impl_->descriptor);
    tcflush(impl_->descriptor, TCIFLUSH);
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
  if (tcsetattr(fd, TCSAFLUSH, &tty) != 0) {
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
  const uint8_t* data = report.data() + 1;
  size_t left = report.size() - 1;
  aDeadline stalled(uint64_t{WRITE_STALL_MS});
  while (left > 0) {
    ssize_t n = write(impl_->descriptor, data, left);
    if (n > 0) {
      data += n;
      left -= size_t(n);
      stalled = aDeadline(uint64_t{WRITE_STALL_MS});
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Log::log(DEBUG_iMXSerial, "Serial write failed: %s\n", strerror(errno));
      return -1;
    }
    if (stalled.expired()) {
      Log::log(DEBUG_iMXSerial, "Serial write stalled with %zu bytes left\n", left);
      return -1;
    }
    usleep(kRetryPauseUs);
  }
  if (!sAwaitOutputSent(impl_->descriptor, std::chrono::milliseconds(WRITE_STALL_MS)))
    return -1;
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
    pollfd readable{impl_->descriptor, POLLIN, 0};
    poll(&readable, 1, until.pollMs());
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
