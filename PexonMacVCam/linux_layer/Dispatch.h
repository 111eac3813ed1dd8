#pragma once
// Serial dispatch queues and repeating timers for the camera extension. A queue is one executor
// thread named after the queue's label (Linux keeps 15 bytes of it) that runs jobs in order. A
// timer fires on absolute CLOCK_MONOTONIC deadlines, one interval apart and never early; a tick
// that finds the previous one still waiting on the queue is dropped instead of piling up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace pexon::vcam_ext {

class DispatchQueue {
 public:
  explicit DispatchQueue(std::string label);
  // Drops the jobs not yet started, lets the running one finish and joins the thread.
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  void Async(std::function<void()> job);
  // Runs `job` on the queue and waits for it; on the queue's own thread it runs at once.
  void Sync(const std::function<void()>& job);
  bool IsCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
  const std::string& Label() const { return label_; }

 private:
  void Run();

  const std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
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
