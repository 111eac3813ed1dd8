/*
 * Opens and closes the camera and microphone on a worker thread of its own, driven by a wanted
 * flag that Start and Stop set under one mutex. The worker compares wanted_ with open_ and runs
 * the open or close hook with the lock released. A close waits while any Lease is held or the
 * recording hook reports a recording, re-checking every holdRecheck_. Each change of the state
 * computed by StateLocked reaches the state_changed hook once, and a hook that throws leaves the
 * object Failed.
 */
#include "device/CaptureDevices.h"



#include <exception>
#include <stdexcept>

#include "logging/Log.h"
#include "platform/Threads.h"

namespace pexon::device {

namespace {
constexpr const char* kLog = "general";

}  // namespace

// Moving into a live lease first returns the lease it held, so the count drops once for the
// replaced lease; a self-move does nothing.
CaptureDevices::Lease& CaptureDevices::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->ReleaseLease();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

CaptureDevices::Lease::~Lease() {
  if (owner_) owner_->ReleaseLease();
}

CaptureDevices::CaptureDevices(Hooks hooks, std::chrono::milliseconds holdRecheck,
                               WaitClock& clock)
    : hooks_(std::move(hooks)), holdRecheck_(holdRecheck), clock_(clock) {
  // Checked before the thread starts, so a throwing constructor leaves no worker running.
  if (!hooks_.open || !hooks_.close || !hooks_.recording) {
    throw std::invalid_argument("CaptureDevices needs open, close and recording hooks");
  }
  thread_ = std::thread([this] { Run(); });
}

CaptureDevices::~CaptureDevices() { Shutdown(); }

// Wanted but not fully open reads Opening, even during an unfinished close; unwanted and not yet
// closed reads HeldByRecording only while the worker holds the close, otherwise Closing.
CaptureDevicesState CaptureDevices::StateLocked() const {
  if (failed_) return CaptureDevicesState::Failed;
  if (wanted_) {
    return (!opening_ && !closing_ && open_) ? CaptureDevicesState::On
                                             : CaptureDevicesState::Opening;
  }
  if (!opening_ && !closing_ && !open_) return CaptureDevicesState::Off;
  return held_ ? CaptureDevicesState::HeldByRecording : CaptureDevicesState::Closing;
}

void CaptureDevices::NotifyLocked() {
  const CaptureDevicesState state = StateLocked();
  // A repeated state is not published again; the hook runs with mutex_ held.
  if (state == published_) return;
  published_ = state;
  if (hooks_.state_changed) hooks_.state_changed(state);
}

CaptureDevicesState CaptureDevices::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!shutdown_ && !wanted_) {
    wanted_ = true;
    // A new start clears a pending hold, so the state moves straight to Opening.
    held_ = false;
    PEXON_INFO(kLog, "[Devices] Start requested");
    NotifyLocked();
    wake_.notify_all();
  }
  return StateLocked();
}

CaptureDevicesState CaptureDevices::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!shutdown_ && wanted_) {
    wanted_ = false;
    PEXON_INFO(kLog, "[Devices] Stop requested");
    NotifyLocked();
    wake_.notify_all();
  }
  return StateLocked();
}

CaptureDevicesState CaptureDevices::State() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return StateLocked();
}

bool CaptureDevices::Wanted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wanted_;
}

std::optional<CaptureDevices::Lease> CaptureDevices::LeaseIfWanted() {
  std::lock_guard<std::mutex> lock(mutex_);
  // No lease once the devices are unwanted, failed or shutting down; a granted lease keeps the
  // worker from closing the devices until it is released.
  if (!wanted_ || failed_ || shutdown_) return std::nullopt;
  ++leases_;
  return Lease(this);
}

void CaptureDevices::ReleaseLease() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Wakes the worker so a held close can go ahead without waiting for the recheck.
  --leases_;
  wake_.notify_all();
}

void CaptureDevices::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
    wake_.notify_all();
  }
  // joinMutex_ lets only one concurrent Shutdown join at a time; a call from the worker thread
  // itself skips the join.
  std::lock_guard<std::mutex> join(joinMutex_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CaptureDevices::Run() {
  pexon::platform::NameCurrentThread("capture-devices", true);
  std::unique_lock<std::mutex> lock(mutex_);
  while (!shutdown_) {
    // Idle when failed or already as wanted; the wait ends on shutdown or on a new mismatch.
    if (failed_ || wanted_ == open_) {
      held_ = false;
      NotifyLocked();
      wake_.wait(lock, [this] { return shutdown_ || (!failed_ && wanted_ != open_); });
      continue;
    }
    if (wanted_) {
      held_ = false;
      opening_ = true;
      cameraOff_.store(false);
      PEXON_INFO(kLog, "[Devices] Opening camera, then mic");
      Transition(lock, true);
      continue;
    }
    // Closing needs no outstanding lease and no recording; the recording hook is called with
    // mutex_ held.
    if (leases_ <= 0 && !hooks_.recording()) {
      closing_ = true;
      held_ = false;
      cameraOff_.store(true);
      PEXON_INFO(kLog, "[Devices] Closing mic, then camera");
      Transition(lock, false);
      continue;
    }
    if (!held_) {
      PEXON_INFO(kLog, "[Devices] Stop held until the recording ends");
      held_ = true;
      NotifyLocked();
    }
    // The recording hook is polled, so the hold is re-checked every holdRecheck_, or sooner when a
    // release or request wakes the worker.
    clock_.WaitUntil(wake_, lock, clock_.Now() + holdRecheck_);
  }
}

void CaptureDevices::Transition(std::unique_lock<std::mutex>& lock, bool target) {
  NotifyLocked();
  const char* verb = target ? "Opening" : "Closing";
  std::string description;
  bool threw = false;
  // The hooks run unlocked so Start, Stop, State and lease calls are not blocked during a slow
  // open or close; a change to wanted_ in the meantime is seen on the next loop turn.
  lock.unlock();
  try {
    if (target) {
      description = hooks_.open();
    } else {
      hooks_.close();
    }
  } catch (const std::exception& e) {
    threw = true;
    PEXON_ERROR(kLog, "[Devices] {} failed: {}", verb, e.what());
  } catch (...) {
    threw = true;
    PEXON_ERROR(kLog, "[Devices] {} failed (non-standard exception)", verb);
  }
  // The failed hook runs before the lock is taken back.
  if (threw && hooks_.failed) hooks_.failed();
  lock.lock();
  opening_ = false;
  closing_ = false;
  if (threw) {
    // Nothing here clears failed_, so Run stays idle until shutdown; open_ keeps its previous
    // value.
    failed_ = true;
    NotifyLocked();
    return;
  }
  open_ = target;
  NotifyLocked();
  if (target) {
    PEXON_INFO(kLog, "[Devices] On: {}", description);
  } else {
    PEXON_INFO(kLog, "[Devices] Off");
  }
}

}  // namespace pexon::device
