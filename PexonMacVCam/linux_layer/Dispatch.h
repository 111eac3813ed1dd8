#pragma once
// Serial dispatch queues and repeating timers for the camera extension. A queue is one executor
// thread (a SerialWorker) named after the queue's label (Linux keeps 15 bytes of it). A
// timer fires on absolute CLOCK_MONOTONIC deadlines, one interval apart and never early; a tick
// that finds the previous one still waiting on the queue is dropped instead of piling up.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/SerialWorker.h"

namespace pexon::vcam_ext {

class DispatchQueue {
 public:
  explicit DispatchQueue(std::string label);
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  void Async(std::function<void()> job) { worker_.post(std::move(job)); }
  // Runs `job` on the queue and waits for it; on the queue's own thread it runs at once.
  void Sync(const std::function<void()>& job);
  bool IsCurrent() const { return std::this_thread::get_id() == threadId_; }
  const std::string& Label() const { return worker_.name(); }

 private:
  SerialWorker worker_;
  std::thread::id threadId_;
};

class DispatchTimer {
 public:
  // A timer whose handler runs on `queue` every `interval`, the first time at once after Resume.
  DispatchTimer(DispatchQueue& queue, std::chrono::nanoseconds interval, std::function<void()> handler);
  // Cancels.
  ~DispatchTimer();
  DispatchTimer(const DispatchTimer&) = delete;
  DispatchTimer& operator=(const DispatchTimer&) = delete;

  void Resume();
  // No handler starts after this returns (a handler already running on the queue finishes).
  // May be called from the timer's own queue.
  void Cancel();
  std::uint64_t Fired() const { return state_->fired.load(); }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> pending{false};
    std::atomic<std::uint64_t> fired{0};
    std::function<void()> handler;
  };
  void Run();

  DispatchQueue& queue_;
  const std::chrono::nanoseconds interval_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace pexon::vcam_ext
