/*
 * Checks the platform clock helpers. Clock steps are classified against an expected period and
 * tolerance, tick counts are converted to microseconds without overflow, and host time is rounded
 * from a timespec. AppClock reads the monotonic host clock as a single shared instance. Zero or
 * negative waits return at once, and empty std::function predicates throw. PollFor runs on a
 * ManualClock whose time moves only when it sleeps or is advanced, so each poll time is exact.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/clock/HostTime.h"
#include "support/ManualClock.h"

using pexon::audio::ClassifyClockJump;
using pexon::audio::ClockJumpKind;
using namespace std::chrono_literals;

namespace {

struct JumpCase {
  std::int64_t previous, now, expected, tolerance;
  ClockJumpKind kind;
  std::int64_t delta;
};

// From the table: delta = now - previous. Any negative delta is Backward, and a delta above
// expected + tolerance is a Gap. For example, 2'033'334 exceeds 33'333 + 2'000'000 and is a Gap,
// while exactly 2'033'333 is Normal.
TEST(ClockJump, ClassifiesStepsAgainstPeriodAndTolerance) {
  const JumpCase cases[] = {
      {1000, 900, 33'333, 2'000'000, ClockJumpKind::Backward, -100},
      {0, 2'033'333, 33'333, 2'000'000, ClockJumpKind::Normal, 2'033'333},  // exactly 2 s beyond
      {0, 2'033'334, 33'333, 2'000'000, ClockJumpKind::Gap, 2'033'334},
      {5000, 5000, 33'333, 2'000'000, ClockJumpKind::Normal, 0},
      {0, 33'333, 33'333, 2'000'000, ClockJumpKind::Normal, 33'333},
      {100, 99, 0, 0, ClockJumpKind::Backward, -1},
      {0, 1, 0, 0, ClockJumpKind::Gap, 1},
      // A step shorter than expected is never a gap, even with a zero tolerance.
      {0, 10, 33'333, 0, ClockJumpKind::Normal, 10},
  };
  for (const auto& c : cases) {
    const auto [kind, delta] = ClassifyClockJump(c.previous, c.now, c.expected, c.tolerance);
    EXPECT_EQ(kind, c.kind) << c.previous << " -> " << c.now;
    EXPECT_EQ(delta, c.delta) << c.previous << " -> " << c.now;
  }
}

// Negative ticks or a non-positive frequency give 0. 1 tick at 3 Hz truncates 333'333.3 to
// 333'333. Near the int64 maximum, the expected value is computed in 128 bits, so the function
// must avoid overflowing a 64-bit ticks*1e6.
TEST(ClockJump, TickConversionNeverOverflows) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t ticks, frequency, us;
  };
  const Case cases[] = {
      {-5, 10, 0},
      {3, 0, 0},
      {3, -7, 0},
      {15, 10, 1'500'000},
      {1, 3, 333'333},
      {0, 10'000'000, 0},
      {kMax - 7, 10'000'000,
       static_cast<std::int64_t>(static_cast<__int128>(kMax - 7) * 1'000'000 / 10'000'000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pexon::audio::QpcTicksToMicroseconds(c.ticks, c.frequency), c.us)
        << c.ticks << " @ " << c.frequency;
  }
}

TEST(HostTime, RoundsHalfAwayFromZeroAndReadsZeroOnFailure) {
  using pexon::audio::detail::HostMicrosFrom;
  // A -1 status reads as 0. Nanoseconds round half away from zero: 499 ns rounds down and 500
  // rounds up, and 999'999'500 ns carries into a whole second.
  EXPECT_EQ(HostMicrosFrom(-1, timespec{5, 0}), 0);
  EXPECT_EQ(HostMicrosFrom(0, timespec{1, 499}), 1'000'000);
  EXPECT_EQ(HostMicrosFrom(0, timespec{1, 500}), 1'000'001);
  EXPECT_EQ(HostMicrosFrom(0, timespec{0, 999'999'500}), 1'000'000);
  EXPECT_EQ(HostMicrosFrom(0, timespec{0, 0}), 0);
}

TEST(HostTime, AppClockReadsTheHostClock) {
  auto& clock = pexon::platform::AppClock();
  // Every call returns the same clock object.
  EXPECT_EQ(&clock, &pexon::platform::AppClock());
  const std::int64_t before = pexon::audio::HostTimeNowUs();
  const std::int64_t now = clock.NowUs();
  const std::int64_t after = pexon::audio::HostTimeNowUs();
  EXPECT_GT(before, 0);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);

  timespec ts{};
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &ts), 0);
  // NowUs was read before clock_gettime, so it cannot exceed the rounded monotonic time.
  EXPECT_LE(now, pexon::audio::detail::HostMicrosFrom(0, ts));

  const auto s0 = std::chrono::steady_clock::now();
  const auto s1 = clock.SteadyNow();
  EXPECT_LE(s0, s1);
}

TEST(MachineClock, ZeroWaitsReturnAndEmptyPredicatesThrow) {
  auto& clock = pexon::platform::AppClock();
  clock.SleepUs(0);
  clock.SleepUs(-1);
  // Zero, negative and the most negative duration must all return without sleeping.
  clock.SleepUs(std::numeric_limits<std::int64_t>::min());

  int calls = 0;
  // A zero limit calls the predicate exactly once, whatever it answers.
  EXPECT_TRUE(clock.PollFor(0ms, [&] { return ++calls > 0; }));
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_FALSE(clock.PollFor(0ms, [&] {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);

  std::int64_t seen = 0;
  // WaitForEvent hands the timeout to the predicate and returns its answer.
  EXPECT_TRUE(clock.WaitForEvent(1234, [&](std::int64_t t) {
    seen = t;
    return true;
  }));
  EXPECT_EQ(seen, 1234);
  EXPECT_FALSE(clock.WaitForEvent(7, [](std::int64_t) { return false; }));

  // Both waits invoke an empty std::function, which throws bad_function_call.
  EXPECT_THROW(clock.PollFor(10ms, std::function<bool()>{}), std::bad_function_call);
  EXPECT_THROW(clock.WaitForEvent(10, std::function<bool(std::int64_t)>{}), std::bad_function_call);
}

// The poll loop on a clock that only moves when it sleeps (or when the predicate takes time).
class PollLoop : public ::testing::Test {
 protected:
  pexon::testing::ManualClock clock;
  std::vector<std::chrono::milliseconds> callTimes;
  // clock is declared before origin, so origin is read from a constructed clock.
  std::chrono::steady_clock::time_point origin = clock.SteadyNow();

  std::chrono::milliseconds Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.SteadyNow() - origin);
  }
  void Note() { callTimes.push_back(Elapsed()); }
};

TEST_F(PollLoop, PollsEvery50msAndOnceMoreAtTheDeadline) {
  EXPECT_FALSE(clock.PollFor(120ms, [&] {
    Note();
    return false;
  }));
  // Polls at 0, 50 and 100 ms, then shortens the last sleep to 20 ms for a final call exactly at
  // the 120 ms limit.
  EXPECT_EQ(callTimes, (std::vector<std::chrono::milliseconds>{0ms, 50ms, 100ms, 120ms}));
  EXPECT_EQ(Elapsed(), 120ms);
}

TEST_F(PollLoop, StopsAtTheFirstTrueAnswer) {
  EXPECT_TRUE(clock.PollFor(1000ms, [&] {
    Note();
    return callTimes.size() == 4;
  }));
  EXPECT_EQ(callTimes, (std::vector<std::chrono::milliseconds>{0ms, 50ms, 100ms, 150ms}));
  // Three sleeps precede the fourth call; the true answer ends the loop without another sleep.
  EXPECT_EQ(clock.SleepCalls(), 3);
}

TEST_F(PollLoop, SlowPredicateShortensTheSleepsButNotTheLimit) {
  // Each call takes 30 ms: the next call is still due 50 ms after the previous one started.
  EXPECT_FALSE(clock.PollFor(100ms, [&] {
    Note();
    clock.Advance(30ms);
    return false;
  }));
  // After the call at 100 ms, the predicate's 30 ms pushes time past the limit, so no further call
  // is made and elapsed time is 130 ms.
  EXPECT_EQ(callTimes, (std::vector<std::chrono::milliseconds>{0ms, 50ms, 100ms}));
  EXPECT_EQ(Elapsed(), 130ms);
}

TEST_F(PollLoop, ZeroLimitCallsOnceWithoutSleeping) {
  EXPECT_FALSE(clock.PollFor(0ms, [&] {
    Note();
    return false;
  }));
  EXPECT_EQ(callTimes.size(), 1u);
  // No sleep is taken at all.
  EXPECT_EQ(clock.SleepCalls(), 0);
}

TEST(ManualClockWaits, TimeoutPassesOnlyWhenNoEventCame) {
  // The manual clock starts at 5'000 µs.
  pexon::testing::ManualClock clock(5'000);
  // An event arrived, so the clock does not move.
  EXPECT_TRUE(clock.WaitForEvent(8'000, [](std::int64_t timeout) { return timeout == 8'000; }));
  EXPECT_EQ(clock.NowUs(), 5'000);
  // With no event, the whole 8'000 µs timeout passes, reaching 13'000.
  EXPECT_FALSE(clock.WaitForEvent(8'000, [](std::int64_t) { return false; }));
  EXPECT_EQ(clock.NowUs(), 13'000);
  // A negative sleep is ignored; the 2'000 µs sleep reaches 15'000, and the last wait's timeout
  // stays recorded.
  clock.SleepUs(-3);
  clock.SleepUs(2'000);
  EXPECT_EQ(clock.NowUs(), 15'000);
  EXPECT_EQ(clock.LastWaitTimeoutUs(), 8'000);
}

}  // namespace
