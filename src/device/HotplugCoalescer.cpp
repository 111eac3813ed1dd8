/*
 * Turns bursts of camera and audio change notices into one callback per burst, run on a single
 * worker thread. Each notify call records the burst's first and latest notice time under mutex_
 * and wakes the worker. The worker sleeps on the injected clock until the earlier pending
 * deadline, clears whichever bursts are due, and runs their callbacks with the mutex released.
 * Notices are dropped until Start. Stop drops pending bursts, wakes the worker and joins it, and
 * the destructor calls Stop.
 */
#include "device/HotplugCoalescer.h"

#include "platform/Threads.h"

namespace pexon::device {

HotplugCoalescer::HotplugCoalescer(Callback camera, Callback audio, WaitClock& clock)
    : camera_(std::move(camera)), audio_(std::move(audio)), clock_(clock) {}

HotplugCoalescer::~HotplugCoalescer() { Stop(); }

void HotplugCoalescer::Start() {
  // lifecycle_ is held through the join in Stop, so a concurrent Start waits until the old worker
  // has exited before it can spawn a new one. mutex_ guards only the flag, so notices are not
  // blocked meanwhile.
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
    running_ = true;
  }
  worker_ = std::thread([this] { Run(); });
}

void HotplugCoalescer::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    running_ = false;
    // Pending flags are cleared under the same lock as running_, so a burst still pending when
    // Stop runs is dropped rather than fired.
    cameraBurst_.pending = false;
    audioBurst_.pending = false;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void HotplugCoalescer::Notice(Burst& burst) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    const auto now = clock_.Now();
    // Only the first notice of a burst sets first, so the 2 s cap counts from it, while every
    // notice moves last. Example: notices at 0, 300 and 700 ms give a deadline of min(0+2000,
    // 700+500) = 1200 ms.
    if (!burst.pending) {
      burst.pending = true;
      burst.first = now;
    }
    burst.last = now;
  }
  wake_.notify_one();
}

void HotplugCoalescer::NotifyCameraChange() { Notice(cameraBurst_); }

void HotplugCoalescer::NotifyAudioChange() { Notice(audioBurst_); }

void HotplugCoalescer::Run() {
  platform::NameCurrentThread("hotplug-coalescer", true);
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
    if (!cameraBurst_.pending && !audioBurst_.pending) {
      // Idle until a notice or Stop; the far deadline keeps every wait on the one clock.
      clock_.WaitUntil(wake_, lock, clock_.Now() + std::chrono::hours(24));
      continue;
    }
    WaitClock::TimePoint deadline = WaitClock::TimePoint::max();
    if (cameraBurst_.pending) deadline = cameraBurst_.Deadline();
    // The worker sleeps until the earlier of the two deadlines. A notice arriving meanwhile wakes
    // it, and the loop recomputes from the moved times.
    if (audioBurst_.pending) deadline = std::min(deadline, audioBurst_.Deadline());
    if (clock_.Now() < deadline) clock_.WaitUntil(wake_, lock, deadline);
    if (!running_) break;

    const auto now = clock_.Now();
    // Wakeups can come before any deadline, for example from a fresh notice. Only bursts whose
    // deadline has passed fire; the others loop back to wait.
    const bool cameraDue = cameraBurst_.pending && cameraBurst_.Deadline() <= now;
    const bool audioDue = audioBurst_.pending && audioBurst_.Deadline() <= now;
    if (cameraDue) cameraBurst_.pending = false;
    if (audioDue) audioBurst_.pending = false;
    if (!cameraDue && !audioDue) continue;

    // Callbacks run without mutex_, so a callback may call a notify method without deadlocking. A
    // notice arriving during a callback starts a new burst.
    lock.unlock();
    if (cameraDue && camera_) camera_();
    if (audioDue && audio_) audio_();
    lock.lock();
  }
}

}  // namespace pexon::device
