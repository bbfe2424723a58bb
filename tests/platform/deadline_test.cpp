#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "aDeadline.h"

namespace {

using Clock = std::chrono::steady_clock;

// Spans at the edges: none, the least, and two the clock cannot hold from
// now (2^62 ms is past the clock's ~292 years of nanoseconds; UINT64_MAX is
// the "for ever" of every wait that takes milliseconds). Neither of the
// last two may wrap into a time already past.
struct Span {
  const char* name;
  uint64_t ms;
  bool endless;
};

class DeadlineSpan : public ::testing::TestWithParam<Span> {};

TEST_P(DeadlineSpan, EndsWhereTheSpanSays) {
  const Span& span = GetParam();
  const Clock::time_point before = Clock::now();
  const aDeadline deadline(span.ms);
  EXPECT_EQ(span.endless, deadline.endless());
  if (span.endless) {
    EXPECT_FALSE(deadline.expired());
    EXPECT_EQ(UINT64_MAX, deadline.msLeft());
    EXPECT_EQ(1 << 30, deadline.pollMs());
    EXPECT_EQ(250, deadline.pollMs(250));
    EXPECT_EQ(Clock::time_point::max(), deadline.end());
    return;
  }
  EXPECT_GE(deadline.end(), before + std::chrono::milliseconds(span.ms));
  EXPECT_LE(deadline.msLeft(), span.ms);
  if (span.ms == 0) {
    EXPECT_TRUE(deadline.expired());
    EXPECT_EQ(0, deadline.pollMs());
  }
}

INSTANTIATE_TEST_SUITE_P(Ms, DeadlineSpan,
                         ::testing::Values(Span{"Zero", 0, false}, Span{"One", 1, false},
                                           Span{"TwoToThe62", uint64_t{1} << 62, true},
                                           Span{"Max", UINT64_MAX, true}),
                         [](const ::testing::TestParamInfo<Span>& info) { return std::string(info.param.name); });

TEST(Deadline, OneMillisecondPasses) {
  const aDeadline deadline(uint64_t{1});
  while (!deadline.expired())
    std::this_thread::sleep_for(std::chrono::milliseconds(deadline.pollMs()));
  EXPECT_EQ(0u, deadline.msLeft());
  EXPECT_GE(Clock::now(), deadline.end());
}

TEST(Deadline, DurationsAtTheEdges) {
  EXPECT_TRUE(aDeadline(Clock::duration::max()).endless());
  EXPECT_TRUE(aDeadline::never().endless());
  EXPECT_TRUE(aDeadline(std::chrono::hours(24 * 365 * 300)).endless());
  EXPECT_TRUE(aDeadline(Clock::duration::min()).expired()) << "a span before now is over, not endless";
  EXPECT_TRUE(aDeadline(Clock::duration::zero()).expired());
  const aDeadline hour(std::chrono::hours(1));
  EXPECT_FALSE(hour.endless());
  EXPECT_GT(hour.msLeft(), 3590000u);
}

}  // namespace
