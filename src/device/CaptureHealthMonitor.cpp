/*
 * Runs one polling thread that asks the provider for the current capture sources and calls
 * refreshState on each, then sleeps one interval on the injected clock before the next pass. start
 * and stop take control_ first, so they never interleave with each other. running_ and the sleep
 * share state_, which lets stop clear the flag, wake the sleep through wake_ and join the thread.
 */
#include "device/CaptureHealthMonitor.h"

#include <stdexcept>

#include "device/CaptureSource.h"
#include "platform/SignalStack.h"

CaptureHealthMonitor::CaptureHealthMonitor(SourceProvider provider,
                                           std::chrono::milliseconds pollInterval,
                                           pexon::device::WaitClock& clock)
    : provider_(std::move(provider)), interval_(pollInterval), clock_(clock) {
  if (!provider_) throw std::invalid_argument("CaptureHealthMonitor requires a source provider");
  if (interval_.count() <= 0) {
    throw std::invalid_argument("CaptureHealthMonitor poll interval must be positive");
  }
}

CaptureHealthMonitor::~CaptureHealthMonitor() { stop(); }

void CaptureHealthMonitor::start() {
  std::lock_guard<std::mutex> control(control_);
  std::lock_guard<std::mutex> state(state_);
  // A second start while the thread runs does nothing; after stop has joined, start launches a new
  // thread.
  if (running_) return;
  running_ = true;
  try {
    thread_ = std::thread([this] {
      pexon::platform::EnsureSignalStack();
      Run();
    });
  } catch (...) {
    running_ = false;
    throw;
  }
}

void CaptureHealthMonitor::stop() {
  std::lock_guard<std::mutex> control(control_);
  {
    std::lock_guard<std::mutex> state(state_);
    // Returns early only when there is neither a flag nor a thread, so a second stop, or the
    // destructor after stop, does nothing.
    if (!running_ && !thread_.joinable()) return;
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CaptureHealthMonitor::Run() {
  std::unique_lock<std::mutex> lock(state_);
  while (running_) {
    // The provider and refreshState run without state_, so stop can clear running_ during a scan
    // instead of waiting for it; null entries are skipped.
    lock.unlock();
    {
      auto sources = provider_();
      for (const auto& source : sources) {
        if (source) source->refreshState();
      }
    }
    lock.lock();
    // The deadline is fixed once per pass, so a wake-up before it goes back to waiting for the
    // same deadline; the loop ends when the wait returns false or running_ is cleared.
    const auto deadline = clock_.Now() + interval_;
    while (running_ && clock_.WaitUntil(wake_, lock, deadline)) {
    }
  }
}
