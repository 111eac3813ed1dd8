#pragma once
// A wait clock that only moves when the test advances it, so timed waits end exactly when the
// test says and no test sleeps. Waits still wake on their own condition variable's notify.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "camera/WaitClock.h"

class FakeWaitClock : public pexon::device::WaitClock {
 public:
  TimePoint Now() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return now_;
  }

  bool WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override {
    Waiter self{&wake, lock.mutex()};
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (now_ >= deadline) return false;
      waiters_.push_back(self);
      requested_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_));
      ++waitsBegun_;
    }
    parked_.notify_all();
    wake.wait(lock);
    std::lock_guard<std::mutex> guard(mutex_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), self));
    return now_ < deadline;
  }

  // Moves the time on and wakes every parked wait so it can look at the new time.
  void Advance(std::chrono::milliseconds step) {
    std::vector<Waiter> parked;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      now_ += step;
      parked = waiters_;
    }
    for (const auto& waiter : parked) {
      std::lock_guard<std::mutex> guard(*waiter.mutex);
      waiter.wake->notify_all();
    }
  }

  // Blocks until `count` timed waits have begun in total (a generous real-time bound keeps a
  // broken test from hanging). Returns whether they did.
  bool AwaitWaits(std::size_t count) {
    std::unique_lock<std::mutex> guard(mutex_);
    return parked_.wait_for(guard, std::chrono::seconds(20), [&] { return waitsBegun_ >= count; });
  }

  std::size_t WaitsBegun() {
    std::lock_guard<std::mutex> guard(mutex_);
    return waitsBegun_;
  }

  // The length of every timed wait begun so far, in order.
  std::vector<std::chrono::milliseconds> Requested() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requested_;
  }

 private:
  struct Waiter {
    std::condition_variable* wake;
    std::mutex* mutex;
    bool operator==(const Waiter&) const = default;
  };

  std::mutex mutex_;
  std::condition_variable parked_;
  TimePoint now_{std::chrono::hours(1)};
  std::vector<Waiter> waiters_;
  std::vector<std::chrono::milliseconds> requested_;
  std::size_t waitsBegun_ = 0;
};
