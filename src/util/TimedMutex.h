#pragma once
// A mutex that can be waited for with a time limit, built from a plain mutex and a condition
// variable. std::timed_mutex waits through pthread_mutex_clocklock, which the thread sanitizer
// of our compiler does not see, so every timed lock looked like an unlock of an unlocked mutex
// there and hid the ordering the mutex gives; this one orders through the inner mutex alone.
// Meets Lockable and TimedLockable, so std::lock_guard and std::unique_lock take it.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pexon::util {

class TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock() {
    std::unique_lock<std::mutex> inner(mutex_);
    freed_.wait(inner, [this] { return !held_; });
    held_ = true;
  }

  bool try_lock() {
    std::lock_guard<std::mutex> inner(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    return try_lock_until(std::chrono::steady_clock::now() + wait);
  }

  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> inner(mutex_);
    if (!freed_.wait_until(inner, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }

  void unlock() {
    {
      std::lock_guard<std::mutex> inner(mutex_);
      held_ = false;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;
};

}  // namespace pexon::util
