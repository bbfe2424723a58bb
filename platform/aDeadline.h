#pragma once
// A point in time a wait must not pass, on the steady clock: setting the
// system time (by hand or by a time daemon) neither ends a wait early nor
// stretches it. Waits that poll, sleep or block ask it how long is left.
// A value type without shared state; any thread may use its own.
//
// Any span is taken: one the clock cannot hold (UINT64_MAX ms, the "for
// ever" of the library's waits, or merely centuries) is a deadline that
// never comes, never one that wrapped into the past.

#include <chrono>
#include <cstdint>

class aDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Ends `ms` milliseconds from now (0: already over).
  explicit aDeadline(uint64_t ms)
      : end_(ms > static_cast<uint64_t>(INT64_MAX) ? Clock::time_point::max()
                                                   : endAfter(std::chrono::milliseconds(static_cast<int64_t>(ms)))) {}
  // Ends `span` from now, in whatever unit it comes (none or less: over).
  template <class Rep, class Period>
  explicit aDeadline(std::chrono::duration<Rep, Period> span) : end_(endAfter(span)) {}

  // A deadline that never comes.
  static aDeadline never() { return aDeadline(Clock::duration::max()); }

  bool endless() const { return end_ == Clock::time_point::max(); }

  bool expired() const { return !endless() && Clock::now() >= end_; }

  // Whole milliseconds left, rounded up so a wait on them does not wake just
  // before the end and spin; 0 once over, UINT64_MAX when endless.
  uint64_t msLeft() const {
    if (endless())
      return UINT64_MAX;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return left > 0 ? static_cast<uint64_t>(left) : 0;
  }

  // The same as an int for poll(2), capped at `cap` ms: long sleeps are cut
  // into slices a caller can check a stop flag between.
  int pollMs(int cap = 1 << 30) const {
    const uint64_t left = msLeft();
    return left < static_cast<uint64_t>(cap) ? static_cast<int>(left) : cap;
  }

  // Clock::time_point::max() when endless.
  Clock::time_point end() const { return end_; }

 private:
  // now + span, or the clock's end when the sum would not fit. The room
  // left is taken in the span's own unit, so that no conversion overflows.
  template <class Rep, class Period>
  static Clock::time_point endAfter(std::chrono::duration<Rep, Period> span) {
    using Span = std::chrono::duration<Rep, Period>;
    const Clock::time_point now = Clock::now();
    if (span <= Span::zero())
      return now;
    if (span >= std::chrono::floor<Span>(Clock::time_point::max() - now))
      return Clock::time_point::max();
    return now + std::chrono::ceil<Clock::duration>(span);
  }

  Clock::time_point end_;
};
