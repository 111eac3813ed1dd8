#pragma once
// Owns the decision whether the camera and the microphone are open. Callers state a wish
// (Start, Stop); the "capture-devices" thread carries it out one transition at a time by calling
// the open or close hook outside its lock, and publishes every change of its state. A stop is
// held back while a recording runs or a recording start holds a lease, and re-checked on a
// fixed period. A failed open or close leaves the worker in "failed" for good.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "camera/CaptureDevicesState.h"
#include "camera/WaitClock.h"

namespace pexon::device {

class CaptureDevices {
 public:
  struct Hooks {
    std::function<std::string()> open;  // required: opens the devices, describes what opened
    std::function<void()> close;        // required
    std::function<bool()> recording;    // required: a recording runs (asked under the lock)
    std::function<void()> failed;       // optional: an open or close threw
    // Optional: each new state, once and in order, called with the worker's lock held; it must
    // not call back into the worker.
    std::function<void(CaptureDevicesState)> state_changed;
  };

  // Keeps the worker from closing the devices while it lives.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

   private:
    friend class CaptureDevices;
    explicit Lease(CaptureDevices* owner) : owner_(owner) {}
    CaptureDevices* owner_;
  };

  // Throws std::invalid_argument when open, close or recording is empty; otherwise starts the
  // worker thread at once.
  CaptureDevices(Hooks hooks, std::chrono::milliseconds holdRecheck,
                 WaitClock& clock = SteadyClock());
  ~CaptureDevices();

  CaptureDevices(const CaptureDevices&) = delete;
  CaptureDevices& operator=(const CaptureDevices&) = delete;

  CaptureDevicesState Start();
  CaptureDevicesState Stop();
  CaptureDevicesState State() const;
  bool Wanted() const;

  // A lease when the devices are wanted, not failed and not shut down.
  std::optional<Lease> LeaseIfWanted();
  void ReleaseLease();

  // Stops and joins the worker; closes nothing.
  void Shutdown();

  // True while the capture devices keep the camera off: from construction, and from the start
  // of each close; false from the start of each open. The frame loop reads it.
  const std::atomic<bool>& CameraOffFlag() const { return cameraOff_; }

 private:
  CaptureDevicesState StateLocked() const;
  void NotifyLocked();
  void Run();
  void Transition(std::unique_lock<std::mutex>& lock, bool target);

  Hooks hooks_;
  const std::chrono::milliseconds holdRecheck_;
  WaitClock& clock_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool shutdown_ = false;
  bool wanted_ = false;
  bool open_ = false;
  bool opening_ = false;
  bool closing_ = false;
  bool held_ = false;
  bool failed_ = false;
  std::int64_t leases_ = 0;
  CaptureDevicesState published_ = CaptureDevicesState::Off;
  std::atomic<bool> cameraOff_{true};

  std::mutex joinMutex_;
  std::thread thread_;
};

}  // namespace pexon::device
