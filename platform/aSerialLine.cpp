#include "aSerialLine.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// A read's wait looks at the line settings this often (they may change
// while it waits), and for bytes this often while poll cannot see them. A
// write that cannot go on looks again this often should poll not wake it.
constexpr int kSettingsLookMs = 100;
constexpr int kBlindLookMs = 1;
constexpr int kWriteLookMs = 10;
constexpr useconds_t kSentLookUs = 1000;
constexpr useconds_t kSentLookMaxUs = 50000;

// A deadline, and a stall bound that progress restarts: whichever comes
// first ends the wait.
class Bound {
 public:
  Bound(const aDeadline& until, uint64_t stallMs) : until_(until), stallMs_(stallMs), stall_(stallMs) {}
  void progressed() { stall_ = aDeadline(stallMs_); }
  bool over() const { return until_.expired() || stall_.expired(); }
  int pollMs(int cap) const { return std::min(until_.pollMs(cap), stall_.pollMs(cap)); }

 private:
  aDeadline until_;
  uint64_t stallMs_;
  aDeadline stall_;
};

// Bytes the line discipline would hand to a read now.
bool sWaiting(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

// Without VTIME, poll reports input only once VMIN bytes have come, which a
// short reply never makes.
bool sPollBlind(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) == 0 && t.c_cc[VTIME] == 0 && t.c_cc[VMIN] > 1;
}

// Bits a second the port sends at, from its settings; 0 when unknown.
uint32_t sLineRate(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0 ? aSerialLine_Rate(::cfgetospeed(&t)) : 0;
}

// How long the bytes still queued take to leave: the next look comes then,
// not before, so a long send costs a few wake-ups rather than one a
// millisecond.
useconds_t sSendingUs(int queued, uint32_t rate) {
  if (queued <= 0 || rate == 0)
    return kSentLookUs;
  const uint64_t us = static_cast<uint64_t>(queued) * 10 * 1000000 / rate;
  return static_cast<useconds_t>(std::clamp<uint64_t>(us, kSentLookUs, kSentLookMaxUs));
}

bool sAwaitSent(int fd, Bound& bound) {
  const uint32_t rate = sLineRate(fd);
  int queued = -1;
  for (;;) {
    int now = 0;
    if (::ioctl(fd, TIOCOUTQ, &now) != 0)
      return true;
    if (now <= 0) {
      // The driver's queue is empty; a UART's own FIFO may still hold the
      // last bytes, and a close or a new setting now would cut them.
      unsigned status = 0;
      if (::ioctl(fd, TIOCSERGETLSR, &status) != 0 || (status & TIOCSER_TEMT) != 0)
        return true;
      now = 0;
    }
    if (queued < 0 || now < queued) {
      queued = now;
      bound.progressed();
    } else if (bound.over()) {
      return false;
    }
    ::usleep(sSendingUs(now, rate));
  }
}

}  // namespace

uint32_t aSerialLine_Rate(speed_t code) {
  static const struct {
    speed_t code;
    uint32_t bits;
  } kRates[] = {{B2400, 2400},   {B4800, 4800},   {B9600, 9600},     {B19200, 19200},
                {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
  for (const auto& rate : kRates) {
    if (rate.code == code)
      return rate.bits;
  }
  return 0;
}

uint64_t aSerialLine_SendMs(uint64_t bytes, uint32_t baud) {
  const uint64_t rate = baud > 0 ? baud : 1;
  const uint64_t lineMs = (bytes * 12 * 1000 + rate - 1) / rate;
  return 2 * lineMs + 1000;
}

aErr aSerialLine_WaitReadable(int fd, uint64_t ms) {
  if (fd < 0)
    return aErrParam;
  const aDeadline until(ms);
  for (;;) {
    if (sWaiting(fd))
      return aErrNone;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, until.pollMs(sPollBlind(fd) ? kBlindLookMs : kSettingsLookMs));
    // A signal's wake-up ends the wait early, which the wait contract allows.
    if (r > 0 || (r < 0 && errno == EINTR))
      return aErrNone;
    if (r < 0)
      return aErrIO;
    if (until.expired())
      return sWaiting(fd) ? aErrNone : aErrTimeout;
  }
}

aErr aSerialLine_Write(int fd, const uint8_t* data, size_t n, const aDeadline& until, uint64_t stallMs) {
  if (fd < 0 || (!data && n > 0))
    return aErrParam;
  Bound bound(until, stallMs);
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put > 0) {
      data += put;
      n -= static_cast<size_t>(put);
      bound.progressed();
      continue;
    }
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return aErrIO;
    if (bound.over())
      return aErrTimeout;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, bound.pollMs(kWriteLookMs));
  }
  return sAwaitSent(fd, bound) ? aErrNone : aErrTimeout;
}

bool aSerialLine_AwaitSent(int fd, const aDeadline& until, uint64_t stallMs) {
  Bound bound(until, stallMs);
  return sAwaitSent(fd, bound);
}
