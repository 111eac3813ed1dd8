/*
 * Turns capture-device phases and backend camera events into one published CameraStateView.
 * CameraStateTracker keeps a devices phase, a camera phase and the live, opening and from ids
 * under one mutex. Each event updates them and calls PublishLocked, which derives a view and
 * passes it to the listener only when it differs from the last one published. The free functions
 * turn states and reasons into words and JSON, and pick a no-camera reason from a single attempt
 * or from a whole selection report.
 */
#include "camera/CameraState.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace pexon::camera {

namespace {
// Private phases, distinct from the public kState values; ViewLocked maps them onto those values.
constexpr int kDevicesClosed = 0;
constexpr int kDevicesOpening = 1;
constexpr int kDevicesOpen = 2;
constexpr int kDevicesClosing = 3;

constexpr int kCameraNone = 0;
constexpr int kCameraLive = 1;
constexpr int kCameraSwitching = 2;
constexpr int kCameraNoPicture = 3;

// Empty ids become JSON null rather than an empty string.
nlohmann::json IdOrNull(const std::string& id) {
  return id.empty() ? nlohmann::json(nullptr) : nlohmann::json(id);
}
}  // namespace

std::string_view CameraStateWord(std::int32_t state) {
  switch (state) {
    case kStateOff: return camera_state::kOff;
    case kStateStarting: return camera_state::kStarting;
    case kStateLive: return camera_state::kLive;
    case kStateSwitching: return camera_state::kSwitching;
    case kStateNoCamera: return camera_state::kNoCamera;
    case kStateStopping: return camera_state::kStopping;
    // A state outside 0 to 5 throws rather than getting a word, so CameraStateJson throws for it
    // too.
    default: throw std::logic_error("unknown camera state");
  }
}

std::string_view NoCameraReasonWord(NoCameraReason reason) {
  switch (reason) {
    case NoCameraReason::None: return camera_state::kReasonNone;
    case NoCameraReason::Unplugged: return camera_state::kReasonUnplugged;
    case NoCameraReason::Busy: return camera_state::kReasonBusy;
    case NoCameraReason::Blocked: return camera_state::kReasonBlocked;
    case NoCameraReason::Frozen: return camera_state::kReasonFrozen;
    case NoCameraReason::Unavailable: return camera_state::kReasonUnavailable;
  }
  throw std::logic_error("unknown no-camera reason");
}

nlohmann::json CameraStateJson(const CameraStateView& view) {
  nlohmann::json out = nlohmann::json::object();
  out["state"] = CameraStateWord(view.state);
  out["reason"] = view.reason ? nlohmann::json(NoCameraReasonWord(*view.reason)) : nlohmann::json(nullptr);
  out["camera_id"] = IdOrNull(view.camera_id);
  out["from_id"] = IdOrNull(view.from_id);
  out["to_id"] = IdOrNull(view.to_id);
  out["engine_time_us"] = view.engine_time_us;
  return out;
}

NoCameraReason NoCameraReasonFor(CameraAttemptResult result) {
  switch (result) {
    // A delivered attempt reads as frozen, like a missing first frame or a failed open.
    case CameraAttemptResult::Delivered: return NoCameraReason::Frozen;
    case CameraAttemptResult::InUse: return NoCameraReason::Busy;
    case CameraAttemptResult::NoFrameWithinWait: return NoCameraReason::Frozen;
    case CameraAttemptResult::AccessDenied: return NoCameraReason::Blocked;
    case CameraAttemptResult::Missing: return NoCameraReason::Unplugged;
    case CameraAttemptResult::OpenFailed: return NoCameraReason::Frozen;
  }
  // Reached only for a value outside the enum, because every case returns.
  throw std::logic_error("unknown camera attempt result");
}

NoCameraReason NoCameraReasonFor(const CameraSelectionReport& report,
                                 const std::string& savedCameraId) {
  // Checks run in order of precedence: a denied permission, then any denied attempt, then any busy
  // attempt, then a saved camera absent from the list, then no attempts at all, then any missing
  // attempt, and otherwise frozen. Example: attempts InUse and Missing give Busy even when the
  // saved id is not listed.
  if (report.access_denied) return NoCameraReason::Blocked;
  bool denied = false;
  bool inUse = false;
  bool missing = false;
  for (const auto& attempt : report.attempts) {
    const auto value = static_cast<std::int32_t>(attempt.result);
    // All attempts are validated while scanning, so one bad value throws even when an earlier
    // attempt was denied.
    if (value < 0 || value > 5) throw std::logic_error("unknown camera attempt result");
    denied = denied || attempt.result == CameraAttemptResult::AccessDenied;
    inUse = inUse || attempt.result == CameraAttemptResult::InUse;
    missing = missing || attempt.result == CameraAttemptResult::Missing;
  }
  if (denied) return NoCameraReason::Blocked;
  if (inUse) return NoCameraReason::Busy;
  // An empty saved id skips the listing check.
  if (!savedCameraId.empty()) {
    bool listed = false;
    for (const auto& camera : report.cameras) listed = listed || camera.unique_id == savedCameraId;
    if (!listed) return NoCameraReason::Unplugged;
  }
  // Reached with the saved camera listed or none saved; no attempts means there is no reason to
  // show.
  if (report.attempts.empty()) return NoCameraReason::None;
  if (missing) return NoCameraReason::Unplugged;
  return NoCameraReason::Frozen;
}

CameraErrorCode DecideCameraInit(CameraPermission permission, bool camerasFound) {
  switch (permission) {
    case CameraPermission::Denied:
    case CameraPermission::TimedOut:
      return kCameraErrorAccessDenied;
    case CameraPermission::Granted:
      return camerasFound ? kCameraErrorNone : kCameraErrorNoCamera;
  }
  // Reached only for a permission value outside the enum; it reports no error.
  return kCameraErrorNone;
}

CameraStateTracker::CameraStateTracker(Clock clock, Listener listener)
    : clock_(std::move(clock)), listener_(std::move(listener)) {
  if (!clock_ || !listener_) {
    throw std::invalid_argument("CameraStateTracker needs a clock and a listener");
  }
}

void CameraStateTracker::DevicesChanged(pexon::device::CaptureDevicesState state) {
  using pexon::device::CaptureDevicesState;
  std::lock_guard<std::mutex> lock(mutex_);
  switch (state) {
    case CaptureDevicesState::Opening:
      devicesPhase_ = kDevicesOpening;
      break;
    case CaptureDevicesState::On:
      devicesPhase_ = kDevicesOpen;
      break;
    case CaptureDevicesState::Closing:
    // A recording that holds the devices reads as stopping.
    case CaptureDevicesState::HeldByRecording:
      devicesPhase_ = kDevicesClosing;
      break;
    // Off and Failed also reset the camera phase and every id, so the next open reads starting
    // instead of a stale live camera.
    case CaptureDevicesState::Off:
    case CaptureDevicesState::Failed:
      devicesPhase_ = kDevicesClosed;
      cameraPhase_ = kCameraNone;
      liveId_.clear();
      openingId_.clear();
      fromId_.clear();
      break;
    // Other values change nothing; PublishLocked then finds the view unchanged and sends nothing.
    default:
      break;
  }
  PublishLocked();
}

void CameraStateTracker::Opening(const std::string& cameraId, bool userPick) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ignored while devices are closed, so a late backend event cannot move the state away from off.
  if (devicesPhase_ == kDevicesClosed) return;
  openingId_ = cameraId;
  // Reopening the live camera stays live; only a different id becomes a switch away from it.
  if (cameraPhase_ == kCameraLive) {
    if (cameraId != liveId_) {
      cameraPhase_ = kCameraSwitching;
      fromId_ = liveId_;
    }
  } else if (cameraPhase_ == kCameraNoPicture && userPick) {
    cameraPhase_ = kCameraSwitching;
    fromId_.clear();
  }
  PublishLocked();
}

void CameraStateTracker::FirstPicture() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Needs an earlier Opening; `openingId_` stays set afterwards, so a later FirstPicture goes live
  // with the same id.
  if (devicesPhase_ == kDevicesClosed || openingId_.empty()) return;
  cameraPhase_ = kCameraLive;
  liveId_ = openingId_;
  fromId_.clear();
  PublishLocked();
}

void CameraStateTracker::NoPicture(NoCameraReason reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (devicesPhase_ == kDevicesClosed) return;
  if (cameraPhase_ != kCameraNoPicture) {
    cameraPhase_ = kCameraNoPicture;
    reason_ = reason;
  } else if (!(reason == NoCameraReason::None && reason_ == NoCameraReason::Unplugged)) {
    reason_ = reason;
  }
  // `openingId_` is kept, so a picture arriving later can still go live through FirstPicture.
  liveId_.clear();
  fromId_.clear();
  PublishLocked();
}

void CameraStateTracker::CameraClosing() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Not gated on the devices phase; with devices open or opening, the view falls back to starting.
  cameraPhase_ = kCameraNone;
  liveId_.clear();
  openingId_.clear();
  fromId_.clear();
  PublishLocked();
}

CameraStateView CameraStateTracker::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return published_;
}

CameraStateView CameraStateTracker::ViewLocked() const {
  // The devices phase outranks the camera phase: closed reads off and closing reads stopping
  // whatever the camera did. Opening and open defer to the camera phase, where kCameraNone reads
  // starting.
  CameraStateView view;
  if (devicesPhase_ == kDevicesClosed) {
    view.state = kStateOff;
  } else if (devicesPhase_ == kDevicesClosing) {
    view.state = kStateStopping;
  } else {
    switch (cameraPhase_) {
      case kCameraLive:
        view.state = kStateLive;
        view.camera_id = liveId_;
        break;
      case kCameraSwitching:
        view.state = kStateSwitching;
        view.from_id = fromId_;
        view.to_id = openingId_;
        break;
      case kCameraNoPicture:
        view.state = kStateNoCamera;
        view.reason = reason_;
        break;
      default:
        view.state = kStateStarting;
        break;
    }
  }
  return view;
}

void CameraStateTracker::PublishLocked() {
  CameraStateView view = ViewLocked();
  // The time is left out of the comparison, so an unchanged view is neither restamped nor sent
  // again.
  if (view == published_) return;
  view.engine_time_us = clock_();
  published_ = view;
  // The listener runs while `mutex_` is held, so it must not call back into this tracker.
  listener_(published_);
}

}  // namespace pexon::camera
