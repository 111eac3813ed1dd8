/*
 * A small revisioned store for the person matte's size and dropped flag: every publish bumps the
 * revision under the mutex and wakes all waiters, and waitNewerThan blocks on the same condition
 * variable until the revision passes the caller's. shutdown sets a flag that makes every current
 * and later wait return false.
 */
#include "chroma/PersonMatteReport.h"

#include <chrono>

// The revision grows by one on every call, even when nothing changed, so each call wakes waiters.
// The dropped flag is only ever ORed in, so a later false never clears it. Waiters are notified
// after the lock is released.
void PersonMatteReport::publish(std::int32_t width, std::int32_t height, bool dropped) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.revision += 1;
    state_.width = width;
    state_.height = height;
    state_.dropped = state_.dropped || dropped;
  }
  changed_.notify_all();
}

void PersonMatteReport::started(std::int32_t width, std::int32_t height) {
  publish(width, height, false);
}

void PersonMatteReport::set(std::int32_t width, std::int32_t height, bool dropped) {
  publish(width, height, dropped);
}

void PersonMatteReport::moved(std::int32_t width, std::int32_t height, bool dropped) {
  publish(width, height, dropped);
}

PersonMatteReport::State PersonMatteReport::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

// The loop rechecks both conditions after each wake-up, so spurious wake-ups and notifications
// that bring no newer revision just wait again against the same deadline. On time-out, one last
// check still returns a state that arrived just then.
bool PersonMatteReport::waitNewerThan(std::uint64_t revision, std::int64_t timeoutMs,
                                      State& out) const {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (shuttingDown_) return false;
    if (state_.revision > revision) {
      out = state_;
      return true;
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (shuttingDown_) return false;
      if (state_.revision > revision) {
        out = state_;
        return true;
      }
      return false;
    }
  }
}

// The flag is set under the mutex before notifying, so a waiter cannot miss it between its check
// and its wait.
void PersonMatteReport::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shuttingDown_ = true;
  }
  changed_.notify_all();
}

bool PersonMatteReport::isShutdown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shuttingDown_;
}
