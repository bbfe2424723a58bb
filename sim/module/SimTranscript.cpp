/*
 * Keeps a timestamped record of module traffic under one mutex. Each line can be echoed to a FILE
 * as it is added, and only the newest keep_ lines are retained for the queries. add stamps the
 * line, then echoes and stores it under the lock, and afterwards wakes the condition variable so
 * that waitFor and waitForEvent recount. The *Locked helpers expect the caller to hold mutex_
 * already. With keepLast(0) nothing is stored, so the echo is the only record.
 */
#include "SimTranscript.h"

#include <cstdio>

namespace jvsim {

Transcript::Transcript() : start_(std::chrono::steady_clock::now()) {}

void Transcript::add(Dir dir, Bytes bytes, std::string text) {
  TranscriptLine line;
  // The stamp is taken before locking, so under contention stored lines can be slightly out of
  // stamp order.
  line.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  line.dir = dir;
  line.bytes = std::move(bytes);
  line.text = std::move(text);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (echo_) {
      std::fprintf(echo_, "%s\n", format(line).c_str());
      std::fflush(echo_);
    }
    // With keep_ at 3 and three lines held, the oldest is popped before the push, so the size
    // stays 3.
    if (keep_ > 0) {
      if (lines_.size() >= keep_) lines_.pop_front();
      lines_.push_back(std::move(line));
    }
  }
  // Notified after unlocking; each waiter rechecks its count under the lock.
  changed_.notify_all();
}

void Transcript::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

std::vector<TranscriptLine> Transcript::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

// Caller must hold mutex_.
size_t Transcript::countLocked(Dir dir, const Bytes& bytes) const {
  size_t n = 0;
  for (const auto& line : lines_) {
    if (line.dir == dir && line.bytes == bytes) ++n;
  }
  return n;
}

size_t Transcript::countEventsLocked(const std::string& prefix) const {
  size_t n = 0;
  for (const auto& line : lines_) {
    // An empty prefix matches every event; text shorter than the prefix never matches.
    if (line.dir == Dir::Event && line.text.compare(0, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

size_t Transcript::count(Dir dir, const Bytes& bytes) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return countLocked(dir, bytes);
}

size_t Transcript::countEvents(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return countEventsLocked(prefix);
}

size_t Transcript::countDir(Dir dir) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& line : lines_) {
    if (line.dir == dir) ++n;
  }
  return n;
}

bool Transcript::waitFor(Dir dir, const Bytes& bytes, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked before the first wait, so lines already held satisfy it at once. It
  // returns false if the count is still short at timeout.
  return changed_.wait_for(lock, timeout, [&] { return countLocked(dir, bytes) >= n; });
}

bool Transcript::waitForEvent(const std::string& prefix, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return countEventsLocked(prefix) >= n; });
}

std::string Transcript::hex(const Bytes& bytes) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Four bytes fit " XX" plus its terminator; only the first byte lacks the leading space, so
    // {0xAD, 0x00} gives "AD 00".
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    s += buf;
  }
  return s;
}

std::string Transcript::format(const TranscriptLine& line) {
  // Indexed in Dir's declared order: In, Out, Junk, Event.
  static const char* const kTags[] = {"in ", "out", "jnk", "ev "};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%10.3f %s ", line.ms, kTags[static_cast<int>(line.dir)]);
  std::string s = stamp;
  s += line.dir == Dir::Event ? line.text : hex(line.bytes);
  return s;
}

std::string Transcript::text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string s;
  for (const auto& line : lines_) {
    s += format(line);
    s += '\n';
  }
  return s;
}

void Transcript::setEcho(FILE* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  echo_ = out;
}

void Transcript::keepLast(size_t lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Lowering the limit trims the oldest lines now, not at the next add.
  keep_ = lines;
  while (lines_.size() > keep_) lines_.pop_front();
}

}  // namespace jvsim
