/*
 * Simulates a chip's serial boot ROM on a pseudo-terminal. The constructor opens the pty pair and
 * starts a thread whose run() loop reads the master end and feeds each byte to a state machine.
 * That machine moves from autobaud to the sync line, the crystal line and then commands, with
 * write-data and read-acknowledge states for transfers. Every answer goes through reply(), which
 * logs it in the Transcript and can drop, delay or replace it as config_.faults says. Flash, RAM,
 * echo, unlock state and received bytes are shared with other threads under memMutex_, and
 * Transcript has its own mutex and condition variable so tests can wait for lines. stop() wakes
 * the thread through an eventfd, joins it, then closes the descriptors.
 */
#include "LpcRom.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <future>
#include <sstream>
#include <stdexcept>

namespace lpcsim {

// ---------------------------------------------------------------------------
// Transcript

void Transcript::add(std::string line) {
  // Echoing and appending happen under one lock, so echoed lines appear in the same order as in
  // lines_.
  std::lock_guard<std::mutex> lock(mutex_);
  if (echo_) {
    std::fprintf(echo_, "%s\n", line.c_str());
    std::fflush(echo_);
  }
  lines_.push_back(std::move(line));
  // Wakes every waitFor caller so each can recount its prefix.
  changed_.notify_all();
}

std::vector<std::string> Transcript::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// The caller must hold mutex_. A line counts when it starts with prefix, so an empty prefix counts
// every line.
size_t Transcript::countLocked(const std::string& prefix) const {
  size_t n = 0;
  for (const auto& l : lines_)
    if (l.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

size_t Transcript::count(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return countLocked(prefix);
}

bool Transcript::waitFor(const std::string& prefix, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked before waiting and after every wakeup, so a count already reached
  // returns true at once. False means the timeout ran out first.
  return changed_.wait_for(lock, timeout, [&] { return countLocked(prefix) >= n; });
}

std::string Transcript::text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

void Transcript::setEcho(FILE* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  echo_ = out;
}

// ---------------------------------------------------------------------------
// Uuencoding

namespace {

// Zero becomes a backquote and every other value v becomes v + 0x20, so 1 is '!' and 63 is '_'.
char uuChar(unsigned v) {
  v &= 0x3F;
  return v == 0 ? '`' : static_cast<char>(v + 0x20);
}

// Inverse of uuChar: the mask maps both a backquote (0x60) and a space (0x20) to 0.
unsigned uuValue(char c) { return (static_cast<unsigned char>(c) - 0x20u) & 0x3F; }

std::string stripEnd(const std::string& s) {
  std::string t = s;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

// Whole decimal numbers only, as the ROM reads its arguments.
bool parseArgs(const std::string& text, std::vector<long long>* out) {
  // Each whitespace-separated word must be a complete base-10 number, so "12 0x10" fails at the x.
  // An empty text gives true with no values. Values before a bad word stay appended to out.
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(word.c_str(), &end, 10);
    if (errno || end == word.c_str() || *end) return false;
    out->push_back(v);
  }
  return true;
}

unsigned sectorOf(uint32_t address) {
  // Sectors 0..15 are 0x1000 bytes each from address 0, and later ones are 0x8000 bytes from
  // 0x10000, so 0x18000 is sector 17.
  return address < 0x10000 ? address / 0x1000 : 16 + (address - 0x10000) / 0x8000;
}

constexpr unsigned kLastSector = 29;
// A full line carries 45 bytes in 1 + 60 characters.
constexpr size_t kBytesPerLine = 45;
// A checksum line follows every 20 data lines, so a block holds at most 900 bytes.
constexpr unsigned kLinesPerChecksum = 20;

}  // namespace

// The length character comes first, then four characters per group of three bytes. A short last
// group is zero-padded, so 4 bytes give 1 + 8 characters.
std::string uuencodeLine(const uint8_t* data, size_t n) {
  std::string out(1, uuChar(static_cast<unsigned>(n)));
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t g = (uint32_t(data[i]) << 16) | (uint32_t(i + 1 < n ? data[i + 1] : 0) << 8) |
                       uint32_t(i + 2 < n ? data[i + 2] : 0);
    out += uuChar(g >> 18);
    out += uuChar(g >> 12);
    out += uuChar(g >> 6);
    out += uuChar(g);
  }
  return out;
}

bool uudecodeLine(const std::string& line, std::vector<uint8_t>* out) {
  if (line.empty()) return false;
  const unsigned n = uuValue(line[0]);
  const size_t groups = (n + 2) / 3;
  // The line length must match the announced count exactly: a line announcing 5 bytes needs 1 + 8
  // characters, or nothing is decoded.
  if (line.size() != 1 + 4 * groups) return false;
  for (size_t g = 0; g < groups; ++g) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = (v << 6) | uuValue(line[1 + 4 * g + k]);
    // Padding bytes of the last group beyond n are not emitted.
    for (unsigned k = 0; k < 3; ++k)
      if (g * 3 + k < n) out->push_back(static_cast<uint8_t>(v >> (16 - 8 * k)));
  }
  return true;
}

// ---------------------------------------------------------------------------
// The ROM

LpcRom::LpcRom(Config config)
    : config_(std::move(config)), flash_(kFlashSize, 0xFF), ram_(kRamSize, 0x00),
      prepared_(kLastSector + 1, false) {
  // The simulator keeps the master end; O_NOCTTY keeps either end from becoming this process's
  // controlling terminal.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
    throw std::runtime_error(std::string("lpcrom: cannot make a pty: ") + std::strerror(errno));
  char name[256];
  if (::ptsname_r(master_, name, sizeof name) != 0)
    throw std::runtime_error("lpcrom: no slave name for the pty");
  path_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) throw std::runtime_error("lpcrom: cannot open " + path_ + ": " + std::strerror(errno));
  // Raw mode on the slave passes every byte, CR and LF included, through the pty unchanged.
  termios t{};
  if (::tcgetattr(slave_, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
  }
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  // This eventfd is the stop signal that every poll on the simulator thread also watches.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) throw std::runtime_error("lpcrom: no eventfd");
  std::promise<void> running;
  auto started = running.get_future();
  // The promise makes the constructor block until the thread has started, so running, a local
  // captured by reference, stays valid until set_value. The setpriority result is ignored, and the
  // thread runs at normal priority if the call fails.
  thread_ = std::thread([this, &running] {
    // A chip answers in its own time, whatever the host machine is doing,
    // and the host waits a second for an ordinary reply. A scheduling edge
    // (where the process may take one) keeps a busy machine from starving
    // the simulated chip past that.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10);
    running.set_value();
    run();
  });
  started.wait();
}

LpcRom::~LpcRom() { stop(); }

void LpcRom::stop() {
  // exchange makes stop run only once, so the destructor after an explicit stop does nothing more.
  if (stopped_.exchange(true)) return;
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // The eventfd write makes run(), busy() and writeNow() return, so join cannot hang on a
    // blocked poll.
    thread_.join();
  }
  // Descriptors are closed only after the thread has ended, since it reads and writes them.
  for (int* fd : {&master_, &slave_, &wake_})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
}

std::vector<uint8_t> LpcRom::flash() const {
  std::lock_guard<std::mutex> lock(memMutex_);
  return flash_;
}

std::vector<uint8_t> LpcRom::ram() const {
  std::lock_guard<std::mutex> lock(memMutex_);
  return ram_;
}

void LpcRom::setFlash(uint32_t offset, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(memMutex_);
  // Bytes that would land past the end of flash are skipped.
  for (size_t i = 0; i < bytes.size() && offset + i < flash_.size(); ++i) flash_[offset + i] = bytes[i];
}

bool LpcRom::echo() const {
  std::lock_guard<std::mutex> lock(memMutex_);
  return echo_;
}

bool LpcRom::unlocked() const {
  std::lock_guard<std::mutex> lock(memMutex_);
  return unlocked_;
}

// Each pass first sends the delayed replies that are due and uses the time to the next one as the
// poll timeout; -1 means waiting without limit.
void LpcRom::run() {
  uint8_t buf[4096];
  while (true) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int wait = flushDue();
    if (::poll(fds, 2, wait) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the eventfd ends the loop.
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        // The rest of a read is skipped once stop has been requested.
        for (ssize_t i = 0; i < n && !stopped_; ++i) feed(buf[i]);
        continue;
      }
    }
    // Nobody holds the slave open right now (cannot happen while we hold it,
    // but a hang-up must not spin the thread): wait for the stop.
    if (fds[0].revents & (POLLHUP | POLLERR)) {
      pollfd w{wake_, POLLIN, 0};
      ::poll(&w, 1, 50);
      if (w.revents) return;
    }
  }
}

void LpcRom::sendRaw(const std::string& bytes) {
  // Every queued reply gets the same delay, latencyMs, so the queue stays in due order and
  // flushDue only has to look at its front.
  if (config_.faults.latencyMs == 0 && delayed_.empty()) return writeNow(bytes);
  delayed_.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.faults.latencyMs), bytes);
}

// Sends every due reply and returns the milliseconds until the next one. The value is rounded up
// so poll does not wake just before it is due, and -1 means nothing is queued.
int LpcRom::flushDue() {
  const auto now = std::chrono::steady_clock::now();
  while (!delayed_.empty() && delayed_.front().first <= now) {
    writeNow(delayed_.front().second);
    delayed_.pop_front();
  }
  if (delayed_.empty()) return -1;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(delayed_.front().first - now).count());
}

// Holds the thread for ms milliseconds while still sending due delayed replies. Returns false when
// stop is signalled, and callers then abandon the command without answering.
bool LpcRom::busy(unsigned ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    int wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    const int due = flushDue();
    if (due >= 0 && due < wait) wait = due;
    pollfd w{wake_, POLLIN, 0};
    if (::poll(&w, 1, wait) > 0) return false;
  }
}

// Loops until every byte is written. On a full pty it waits up to 100 ms at a time for room, and
// gives up on stop or on a write error other than EAGAIN or EINTR.
void LpcRom::writeNow(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + at, bytes.size() - at);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    // The host is not reading: wait for room, or for the stop.
    pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_, POLLIN, 0}};
    ::poll(fds, 2, 100);
    if (fds[1].revents) return;
  }
}

bool LpcRom::rangeIn(uint32_t address, uint32_t count, uint32_t start, uint32_t size) const {
  // Widened to 64 bits so address + count cannot wrap: 0xFFFFFFFC with count 8 is out of range
  // rather than wrapping to 4.
  return address >= start && uint64_t(address) + count <= uint64_t(start) + size;
}

void LpcRom::reply(const std::string& line) {
  // Replies sent before the crystal line is accepted count as not synced.
  const bool synced = state_ != State::Autobaud && state_ != State::SyncLine && state_ != State::Crystal;
  const std::string shown = stripEnd(line);
  // Dropped replies are still logged with a "drop" prefix, so tests see what would have been said.
  if ((config_.faults.silentAfterSync && synced) || stoppedAnswering_) {
    transcript_.add("drop " + shown);
    return;
  }
  ++replies_;
  // replies_ is incremented first, so dropReply N drops the Nth reply that gets this far.
  if (replies_ == config_.faults.dropReply || loseThisReply_) {
    loseThisReply_ = false;
    transcript_.add("drop " + shown);
    return;
  }
  transcript_.add("out " + shown);
  sendRaw(line);
}

// The command letter is unused; each result code goes out as one decimal line.
void LpcRom::replyCode(char, int code) { reply(std::to_string(code) + "\r\n"); }

size_t LpcRom::bytesReceived() const {
  std::lock_guard<std::mutex> lock(memMutex_);
  return receivedBytes_.size();
}

std::string LpcRom::receivedFrom(size_t offset) const {
  std::lock_guard<std::mutex> lock(memMutex_);
  // An offset at or past the end gives an empty string.
  return offset < receivedBytes_.size() ? receivedBytes_.substr(offset) : std::string();
}

// Records every byte, even while not answering, then drives the state machine. Autobaud waits for
// '?', and later states collect lines that end in CR LF.
void LpcRom::feed(uint8_t b) {
  {
    std::lock_guard<std::mutex> lock(memMutex_);
    receivedBytes_ += static_cast<char>(b);
  }
  // After G has run, the ROM ignores all input.
  if (config_.faults.silent || stoppedAnswering_ || state_ == State::Running) return;
  if (state_ == State::Autobaud) {
    // The first missAutobaud '?' characters are logged and ignored before one is answered. Other
    // bytes in autobaud are dropped without a log line.
    if (b == '?' && autobaudMissed_ < config_.faults.missAutobaud) {
      ++autobaudMissed_;
      transcript_.add("autobaud missed");
      return;
    }
    if (b == '?') {
      if (config_.onReceive) config_.onReceive("?", slave_);
      transcript_.add("autobaud");
      state_ = State::SyncLine;
      line_.clear();
      reply(config_.faults.syncReply.empty() ? "Synchronized\r\n" : config_.faults.syncReply);
    }
    return;
  }
  const bool synced = state_ != State::SyncLine && state_ != State::Crystal;
  // echo() takes memMutex_ because command A sets the flag. Each byte is echoed as it arrives,
  // before its line is complete.
  if (echo() && !(config_.faults.silentAfterSync && synced)) sendRaw(std::string(1, static_cast<char>(b)));
  line_ += static_cast<char>(b);
  // A line that grows past 4096 bytes without CR LF is discarded.
  if (line_.size() > 4096) line_.clear();
  // Only the CR LF pair ends a line; a lone LF stays part of it.
  if (line_.size() >= 2 && line_.compare(line_.size() - 2, 2, "\r\n") == 0) {
    const std::string line = line_.substr(0, line_.size() - 2);
    line_.clear();
    onLine(line);
  }
}

void LpcRom::onLine(const std::string& line) {
  switch (state_) {
    case State::SyncLine:
      transcript_.add("in " + line);
      if (line == "Synchronized") {
        state_ = State::Crystal;
        reply(config_.faults.syncAck.empty() ? "OK\r\n" : config_.faults.syncAck);
      } else {
        // Any line other than "Synchronized" starts again at autobaud.
        state_ = State::Autobaud;
      }
      return;
    case State::Crystal: {
      transcript_.add("in " + line);
      std::vector<long long> args;
      // Exactly one whole number is needed; its value is not checked.
      if (!parseArgs(line, &args) || args.size() != 1) {
        state_ = State::Autobaud;
        return;
      }
      reply(config_.faults.crystalAck.empty() ? "OK\r\n" : config_.faults.crystalAck);
      state_ = State::Command;
      transcript_.add("synced");
      return;
    }
    case State::Command:
      onCommand(line);
      return;
    case State::WriteData:
      onWriteLine(line);
      return;
    case State::ReadAck:
      onReadAck(line);
      return;
    default:
      return;
  }
}

void LpcRom::onCommand(const std::string& line) {
  if (config_.onReceive) config_.onReceive(line, slave_);
  transcript_.add("in " + line);
  if (line.empty()) return;
  const char letter = line[0];
  const Faults& f = config_.faults;
  // use is the count before this command, taken before any check, so failAfter 2 lets two uses of
  // the letter through and fails the third.
  const unsigned use = commandUses_[static_cast<unsigned char>(letter) & 0x7F]++;
  // lostReply_ limits this to the first matching line. loseThisReply_ makes reply() drop the next
  // answer, which is this command's first.
  if (!lostReply_ && !f.loseReplyTo.empty() && line == f.loseReplyTo)
    lostReply_ = loseThisReply_ = true;
  // From this line on reply() drops every answer, including this command's.
  if (!stoppedAnswering_ && !f.silentFrom.empty() && line == f.silentFrom) {
    transcript_.add("silent from " + line);
    stoppedAnswering_ = true;
  }
  if (f.stopAt == letter) {
    transcript_.add("stop " + std::string(1, letter));
    stoppedAnswering_ = true;
    return;
  }
  // The chip works before it answers, whatever the answer.
  if (letter == 'E' && f.eraseMs > 0 && !busy(f.eraseMs)) return;
  if (letter == 'C' && f.programMs > 0 && !busy(f.programMs)) return;
  if (f.failCommand == letter && use >= f.failAfter) {
    transcript_.add("fail " + std::string(1, letter) + " " + std::to_string(f.failCode));
    replyCode(letter, f.failCode);
    return;
  }
  if (f.garbleCommand == letter) {
    reply(f.garbleReply);
    return;
  }
  std::vector<long long> a;
  std::string rest = line.substr(1);
  // G carries a mode letter after its address.
  std::string mode;
  if (letter == 'G') {
    // For "G 0 T", rest becomes " 0" and mode becomes "T", so the mode letter is never parsed as a
    // number.
    const size_t sp = rest.find_last_of(' ');
    if (sp != std::string::npos) {
      mode = rest.substr(sp + 1);
      rest = rest.substr(0, sp);
    }
  }
  if (!parseArgs(rest, &a)) {
    replyCode(letter, kParamError);
    return;
  }
  auto args = [&](size_t n) { return a.size() == n; };
  // A value outside 0..0xFFFFFFFF becomes 0xFFFFFFFF, which fails the alignment checks of W, R and
  // C.
  auto u32 = [&](size_t i) { return a[i] < 0 || a[i] > 0xFFFFFFFFLL ? 0xFFFFFFFFu : uint32_t(a[i]); };

  switch (letter) {
    case 'U':
      if (!args(1)) return replyCode(letter, kParamError);
      // Only this one value unlocks; any other number gets kInvalidCode.
      if (a[0] != 23130) return replyCode(letter, kInvalidCode);
      {
        std::lock_guard<std::mutex> lock(memMutex_);
        unlocked_ = true;
      }
      transcript_.add("unlock");
      return replyCode(letter, kSuccess);
    case 'B': {
      if (!args(2)) return replyCode(letter, kParamError);
      static const long long rates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
      bool known = false;
      for (long long r : rates) known = known || r == a[0];
      if (!known) return replyCode(letter, kInvalidBaudRate);
      if (a[1] != 1 && a[1] != 2) return replyCode(letter, kInvalidStopBit);
      return replyCode(letter, kSuccess);
    }
    case 'A':
      if (!args(1) || (a[0] != 0 && a[0] != 1)) return replyCode(letter, kParamError);
      // Every effect is in place before the answer, so a host that has the
      // answer sees it (the answer itself is no echo).
      {
        std::lock_guard<std::mutex> lock(memMutex_);
        echo_ = a[0] == 1;
      }
      transcript_.add("echo " + std::to_string(a[0]));
      return replyCode(letter, kSuccess);
    case 'W':
    case 'R': {
      if (!args(2)) return replyCode(letter, kParamError);
      const uint32_t addr = u32(0), count = u32(1);
      if (count % 4 != 0) return replyCode(letter, kCountError);
      if (addr % 4 != 0) return replyCode(letter, kAddrError);
      // W may target only RAM from kRamIspLimit to the end of RAM, while R may read anywhere in
      // RAM or flash.
      const bool mapped = letter == 'W' ? rangeIn(addr, count, kRamIspLimit, kRamStart + kRamSize - kRamIspLimit)
                                        : rangeIn(addr, count, kRamStart, kRamSize) || rangeIn(addr, count, 0, kFlashSize);
      if (!mapped) return replyCode(letter, kAddrNotMapped);
      xferAddress_ = addr;
      xferCount_ = count;
      xferDone_ = 0;
      block_.clear();
      blockLines_ = 0;
      transcript_.add(std::string(letter == 'W' ? "write " : "read ") + std::to_string(addr) + " " + std::to_string(count));
      replyCode(letter, kSuccess);
      // A zero count answers success and stays in command state.
      if (count == 0) return;
      if (letter == 'W') {
        state_ = State::WriteData;
      } else {
        state_ = State::ReadAck;
        // A read sends its first block straight after the success code, without waiting for the
        // host.
        sendReadBlock();
      }
      return;
    }
    case 'P':
    case 'E': {
      if (!args(2)) return replyCode(letter, kParamError);
      // The range must be ascending and within sectors 0..29.
      if (a[0] < 0 || a[1] < a[0] || a[1] > kLastSector) return replyCode(letter, kInvalidSector);
      if (letter == 'P') {
        // Prepare needs no unlock and adds to sectors already prepared.
        for (long long s = a[0]; s <= a[1]; ++s) prepared_[s] = true;
        transcript_.add("prepare " + std::to_string(a[0]) + " " + std::to_string(a[1]));
        return replyCode(letter, kSuccess);
      }
      if (!unlocked()) return replyCode(letter, kCmdLocked);
      for (long long s = a[0]; s <= a[1]; ++s)
        if (!prepared_[s]) return replyCode(letter, kSectorNotPrepared);
      {
        std::lock_guard<std::mutex> lock(memMutex_);
        // Sector 17 starts at 0x10000 + 1 * 0x8000 = 0x18000. The end uses a[1] - 15 to reach the
        // end of the last sector, so erasing 16 to 16 clears 0x10000..0x17FFF.
        const uint32_t from = a[0] < 16 ? uint32_t(a[0]) * 0x1000 : 0x10000 + uint32_t(a[0] - 16) * 0x8000;
        const uint32_t to = a[1] < 16 ? uint32_t(a[1] + 1) * 0x1000 : 0x10000 + uint32_t(a[1] - 15) * 0x8000;
        std::fill(flash_.begin() + from, flash_.begin() + to, 0xFF);
      }
      // Each successful erase or copy clears every prepared mark, so the next one needs its own
      // prepare.
      prepared_.assign(prepared_.size(), false);
      transcript_.add("erase " + std::to_string(a[0]) + " " + std::to_string(a[1]));
      return replyCode(letter, kSuccess);
    }
    case 'C': {
      if (!args(3)) return replyCode(letter, kParamError);
      if (!unlocked()) return replyCode(letter, kCmdLocked);
      const uint32_t dst = u32(0), src = u32(1), count = u32(2);
      if (dst % 256 != 0) return replyCode(letter, kDstAddrError);
      if (src % 4 != 0) return replyCode(letter, kSrcAddrError);
      if (count != 256 && count != 512 && count != 1024 && count != 4096) return replyCode(letter, kCountError);
      if (!rangeIn(dst, count, 0, kFlashSize)) return replyCode(letter, kDstAddrNotMapped);
      if (!rangeIn(src, count, kRamStart, kRamSize)) return replyCode(letter, kSrcAddrNotMapped);
      // Every sector the destination touches must be prepared: 4096 bytes to 0xF000 stays in
      // sector 15.
      for (unsigned s = sectorOf(dst); s <= sectorOf(dst + count - 1); ++s)
        if (!prepared_[s]) return replyCode(letter, kSectorNotPrepared);
      {
        // Programming only clears bits: a sector not erased first keeps them.
        std::lock_guard<std::mutex> lock(memMutex_);
        // An AND, so flash 0xF0 programmed with 0x0F becomes 0x00.
        for (uint32_t i = 0; i < count; ++i) flash_[dst + i] &= ram_[src - kRamStart + i];
      }
      prepared_.assign(prepared_.size(), false);
      transcript_.add("copy " + std::to_string(dst) + " " + std::to_string(src) + " " + std::to_string(count));
      return replyCode(letter, kSuccess);
    }
    case 'G':
      if (!args(1) || (mode != "T" && mode != "A")) return replyCode(letter, kParamError);
      if (!unlocked()) return replyCode(letter, kCmdLocked);
      // The handler answers before it jumps; the code it runs has the line.
      replyCode(letter, kSuccess);
      transcript_.add("go " + std::to_string(u32(0)));
      // Running makes feed() ignore every later byte. onGo, when set, is called after the state
      // has changed.
      state_ = State::Running;
      if (config_.onGo) config_.onGo();
      return;
    case 'J':
      replyCode(letter, kSuccess);
      // J, K and N ignore any arguments and answer success, then their values one per line.
      return reply(std::to_string(config_.partId) + "\r\n");
    case 'K':
      replyCode(letter, kSuccess);
      reply(std::to_string(config_.bootMajor) + "\r\n");
      return reply(std::to_string(config_.bootMinor) + "\r\n");
    case 'N':
      replyCode(letter, kSuccess);
      for (uint32_t w : config_.deviceId) reply(std::to_string(w) + "\r\n");
      return;
    default:
      return replyCode(letter, kInvalidCommand);
  }
}

void LpcRom::onWriteLine(const std::string& line) {
  const Faults& f = config_.faults;
  // A checksum line is due after 20 data lines, or once the collected data reaches the count.
  // Count 100 takes three data lines (45, 45, then 10 of the third line's 45) before the checksum.
  const bool checksumDue = blockLines_ == kLinesPerChecksum || xferDone_ + block_.size() >= xferCount_;
  if (!checksumDue) {
    std::vector<uint8_t> bytes;
    // A line that fails to decode adds no bytes but still counts as a data line.
    uudecodeLine(line, &bytes);
    ++writeLines_;
    // writeLines_ counts data lines across all transfers; the chosen line has the low bit of its
    // first byte flipped.
    if (writeLines_ == f.corruptWriteLine && !bytes.empty()) bytes[0] ^= 0x01;
    const size_t room = xferCount_ - xferDone_ - block_.size();
    // Bytes beyond the announced count are dropped.
    if (bytes.size() > room) bytes.resize(room);
    block_.insert(block_.end(), bytes.begin(), bytes.end());
    ++blockLines_;
    transcript_.add("data " + std::to_string(bytes.size()));
    return;
  }
  blockLines_ = 0;
  ++writeChecksums_;
  if (f.checksumMs > 0) {
    transcript_.add("checking " + line);
    if (!busy(f.checksumMs)) return;
  }
  long long sum = 0;
  for (uint8_t b : block_) sum += b;
  std::vector<long long> v;
  // ok also needs more checksum lines than resendCount: with resendCount 2, the first two blocks
  // get RESEND however correct they are.
  const bool ok = parseArgs(line, &v) && v.size() == 1 && v[0] == sum && writeChecksums_ > f.resendCount;
  // A fixed checksumReply ends the transfer at once without storing the block.
  if (!f.checksumReply.empty()) {
    transcript_.add("checksum " + line + " " + stripEnd(f.checksumReply));
    state_ = State::Command;
    return reply(f.checksumReply);
  }
  if (!ok) {
    transcript_.add("checksum " + line + " RESEND");
    // The block is discarded and xferDone_ is unchanged, so the host's repeated lines fill the
    // same place.
    block_.clear();
    return reply("RESEND\r\n");
  }
  {
    std::lock_guard<std::mutex> lock(memMutex_);
    // The block goes to RAM at the transfer address plus the bytes already accepted.
    std::copy(block_.begin(), block_.end(), ram_.begin() + (xferAddress_ - kRamStart + xferDone_));
  }
  xferDone_ += static_cast<uint32_t>(block_.size());
  block_.clear();
  transcript_.add("checksum " + line + " OK");
  // The state returns to commands before the final OK is sent.
  if (xferDone_ >= xferCount_) state_ = State::Command;
  reply("OK\r\n");
}

void LpcRom::sendReadBlock() {
  // A block holds at most 900 bytes, the same 20 lines of 45 that writing uses.
  const uint32_t n = std::min<uint32_t>(xferCount_ - xferDone_, kBytesPerLine * kLinesPerChecksum);
  std::vector<uint8_t> bytes(n);
  {
    std::lock_guard<std::mutex> lock(memMutex_);
    // Addresses at or above kRamStart read RAM and others read flash; the range check in R keeps
    // the whole transfer inside one of them.
    const uint32_t at = xferAddress_ + xferDone_;
    for (uint32_t i = 0; i < n; ++i)
      bytes[i] = at >= kRamStart ? ram_[at - kRamStart + i] : flash_[at + i];
  }
  long long sum = 0;
  for (size_t i = 0; i < n; i += kBytesPerLine) {
    const size_t len = std::min(kBytesPerLine, n - i);
    reply(uuencodeLine(bytes.data() + i, len) + "\r\n");
  }
  for (uint8_t b : bytes) sum += b;
  // The first badReadChecksums sums sent are one too high.
  if (++readChecksums_ <= config_.faults.badReadChecksums) ++sum;
  // Remembered so that OK advances by this block's size and RESEND sends the same block again.
  readBlockBytes_ = n;
  reply(std::to_string(sum) + "\r\n");
}

void LpcRom::onReadAck(const std::string& line) {
  transcript_.add("in " + line);
  if (line == "OK") {
    xferDone_ += readBlockBytes_;
    if (xferDone_ >= xferCount_) {
      state_ = State::Command;
      return;
    }
    return sendReadBlock();
  }
  if (line == "RESEND") return sendReadBlock();
  // Any other answer ends the read and returns to commands without a reply.
  state_ = State::Command;
}

}  // namespace lpcsim
