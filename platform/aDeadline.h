#pragma once
// A point in time a wait must not pass, on the steady clock: setting the
// system time (by hand or by a time daemon) neither ends a wait early nor
// stretches it. Waits that poll, sleep or block ask it how long is left.
// A value type without shared state; any thread may use its own.

#include <chrono>
#include <cstdint>

class aDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Ends `ms` milliseconds from now (0: already over).
  explicit aDeadline(uint64_t ms) : aDeadline(std::chrono::milliseconds(ms)) {}
  explicit aDeadline(Clock::duration span) : end_(Clock::now() + span) {}

  bool expired() const { return Clock::now() >= end_; }

  // Whole milliseconds left, rounded up so a wait on them does not wake just
  // before the end and spin; 0 once over.
  uint64_t msLeft() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return left > 0 ? static_cast<uint64_t>(left) : 0;
  }

  // The same as an int for poll(2), capped at `cap` ms: long sleeps are cut
  // into slices a caller can check a stop flag between.
  int pollMs(int cap = 1 << 30) const {
    const uint64_t left = msLeft();
    return left < static_cast<uint64_t>(cap) ? static_cast<int>(left) : cap;
  }

  Clock::time_point end() const { return end_; }

 private:
  Clock::time_point end_;
};
