#pragma once
// A clock for pacer tests whose time never moves: a pacer on it delivers its first tick at
// Start and then waits until it is stopped.
#include <chrono>
#include <thread>

#include "platform/clock/Clock.h"

class FrozenClock : public pexon::platform::Clock {
 public:
  std::int64_t NowUs() const override { return 1'000'000; }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(1));
  }
  void SleepUs(std::int64_t) override {}
  bool WaitForEvent(std::int64_t timeoutUs,
                    const std::function<bool(std::int64_t)>& waitFor) override {
    return waitFor(timeoutUs);
  }
  // Waits (in real time) for the predicate alone: frozen time never reaches the limit.
  bool PollFor(std::chrono::milliseconds, const std::function<bool()>& predicate) override {
    while (!predicate()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }
};
