#pragma once
// The time source behind the timed waits of the device and camera state (store waits, the
// capture-devices hold re-check, the mailbox wait, the capture-health poll). Production code
// uses the steady clock; tests hand in a clock they advance by hand so no test sleeps.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pexon::device {

class WaitClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~WaitClock() = default;

  virtual TimePoint Now() = 0;

  // Waits once on `wake` (whose mutex `lock` holds) until it is notified, wakes spuriously or
  // the deadline passes. Returns false when the deadline has passed. Callers re-check their
  // own condition after every return.
  virtual bool WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) = 0;
};

class SteadyWaitClock final : public WaitClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override {
    return wake.wait_until(lock, deadline) == std::cv_status::no_timeout;
  }
};

// The process's steady clock (one shared, stateless instance).
inline WaitClock& SteadyClock() {
  static SteadyWaitClock clock;
  return clock;
}

}  // namespace pexon::device
