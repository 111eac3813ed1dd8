#pragma once
// A clock for tests: time moves only when a test advances it or code sleeps on it. Sleeping
// advances both the host and the steady time at once, so waits finish instantly and every
// duration a component measures is exactly what it asked for.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/clock/Clock.h"

namespace pexon::testing {

class ManualClock : public pexon::platform::Clock {
 public:
  explicit ManualClock(std::int64_t startUs = 1'000'000)
      : nowUs_(startUs), steadyNs_(startUs * 1000) {}

  std::int64_t NowUs() const override { return nowUs_.load(); }

  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steadyNs_.load()));
  }

  void SleepUs(std::int64_t us) override {
    sleepCalls_.fetch_add(1);
    if (us > 0) Advance(std::chrono::microseconds(us));
  }

  // Hands the timeout to the waiting predicate, as the machine clock does. When the predicate
  // reports no event, the whole timeout is taken to have passed.
  bool WaitForEvent(std::int64_t timeoutUs,
                    const std::function<bool(std::int64_t)>& waitFor) override {
    waitCalls_.fetch_add(1);
    lastWaitTimeoutUs_.store(timeoutUs);
    const bool happened = waitFor(timeoutUs);
    if (!happened && timeoutUs > 0) Advance(std::chrono::microseconds(timeoutUs));
    return happened;
  }

  bool PollFor(std::chrono::milliseconds limit, const std::function<bool()>& predicate) override {
    return pexon::platform::detail::PollUntil(
        limit, predicate, [this] { return SteadyNow(); },
        [this](std::chrono::nanoseconds d) {
          sleepCalls_.fetch_add(1);
          Advance(d);
        });
  }

  // Moves host and steady time forward together (negative durations are ignored).
  void Advance(std::chrono::nanoseconds d) {
    if (d <= std::chrono::nanoseconds::zero()) return;
    steadyNs_.fetch_add(d.count());
    nowUs_.fetch_add(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  }

  // Moves only the host time, e.g. to make it jump backwards or leap ahead.
  void SetNowUs(std::int64_t us) { nowUs_.store(us); }

  int SleepCalls() const { return sleepCalls_.load(); }
  int WaitCalls() const { return waitCalls_.load(); }
  std::int64_t LastWaitTimeoutUs() const { return lastWaitTimeoutUs_.load(); }

 private:
  std::atomic<std::int64_t> nowUs_;
  std::atomic<std::int64_t> steadyNs_;
  std::atomic<int> sleepCalls_{0};
  std::atomic<int> waitCalls_{0};
  std::atomic<std::int64_t> lastWaitTimeoutUs_{0};
};

}  // namespace pexon::testing
