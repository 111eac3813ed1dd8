#include "platform/clock/Clock.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "platform/clock/HostTime.h"

namespace pexon::platform {

namespace detail {

bool PollUntil(std::chrono::milliseconds limit, const std::function<bool()>& predicate,
               const std::function<std::chrono::steady_clock::time_point()>& now,
               const std::function<void(std::chrono::nanoseconds)>& sleepFor) {
  const auto deadline = now() + limit;
  for (;;) {
    const auto t = now();
    if (predicate()) return true;
    if (t >= deadline) return false;
    const auto wakeAt = std::min(t + kPollInterval, deadline);
    const auto pause = wakeAt - now();
    if (pause > std::chrono::nanoseconds::zero()) sleepFor(pause);
  }
}

}  // namespace detail

namespace {

// Largest microsecond count whose nanosecond value still fits a signed 64-bit duration.
constexpr std::int64_t kMaxSleepUs = 9'223'372'036'000'000;

class MachineClock final : public Clock {
 public:
  std::int64_t NowUs() const override { return pexon::audio::HostTimeNowUs(); }

  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::now();
  }

  void SleepUs(std::int64_t us) override {
    if (us <= 0) return;
    if (us < kMaxSleepUs) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(us * 1000));
    } else {
      std::this_thread::sleep_for(std::chrono::nanoseconds::max());
    }
  }

  bool WaitForEvent(std::int64_t timeoutUs,
                    const std::function<bool(std::int64_t)>& waitFor) override {
    return waitFor(timeoutUs);
  }

  bool PollFor(std::chrono::milliseconds limit, const std::function<bool()>& predicate) override {
    return detail::PollUntil(
        limit, predicate, [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); });
  }
};

}  // namespace

Clock& AppClock() {
  // Never destroyed: threads that outlive static destruction may still read it.
  static MachineClock* const clock = new MachineClock();
  return *clock;
}

}  // namespace pexon::platform
