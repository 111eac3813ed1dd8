#pragma once
// Keeps the states of the live screen and window capture sources fresh: a thread asks the
// provider for the current sources and calls refreshState on each, once per poll interval.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "camera/WaitClock.h"

class ICaptureSource;

class CaptureHealthMonitor {
 public:
  using SourceProvider = std::function<std::vector<std::shared_ptr<ICaptureSource>>()>;

  // Throws std::invalid_argument for an empty provider or an interval of 0 or less.
  CaptureHealthMonitor(SourceProvider provider, std::chrono::milliseconds pollInterval,
                       pexon::device::WaitClock& clock = pexon::device::SteadyClock());
  ~CaptureHealthMonitor();

  CaptureHealthMonitor(const CaptureHealthMonitor&) = delete;
  CaptureHealthMonitor& operator=(const CaptureHealthMonitor&) = delete;

  void start();
  void stop();

 private:
  void Run();

  SourceProvider provider_;
  const std::chrono::milliseconds interval_;
  pexon::device::WaitClock& clock_;
  std::mutex control_;
  std::mutex state_;
  std::condition_variable wake_;
  bool running_ = false;
  std::thread thread_;
};
