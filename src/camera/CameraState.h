#pragma once
// The engine's one camera state (off, starting, live, switching, no camera, stopping), derived
// from the capture-devices state and what the camera backend reports, and handed to a listener
// on every change.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "camera/CameraRecords.h"
#include "camera/CaptureDevicesState.h"

namespace pexon::camera_state {

// The engine event that carries a camera state.
inline constexpr std::string_view kEvent = "camera.state";

inline constexpr std::string_view kOff = "off";
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kLive = "live";
inline constexpr std::string_view kSwitching = "switching";
inline constexpr std::string_view kNoCamera = "no_camera";
inline constexpr std::string_view kStopping = "stopping";

inline constexpr std::string_view kReasonNone = "none";
inline constexpr std::string_view kReasonUnplugged = "unplugged";
inline constexpr std::string_view kReasonBusy = "busy";
inline constexpr std::string_view kReasonBlocked = "blocked";
inline constexpr std::string_view kReasonFrozen = "frozen";
inline constexpr std::string_view kReasonUnavailable = "unavailable";

}  // namespace pexon::camera_state

namespace pexon::camera {

// Values of CameraStateView::state.
inline constexpr std::int32_t kStateOff = 0;
inline constexpr std::int32_t kStateStarting = 1;
inline constexpr std::int32_t kStateLive = 2;
inline constexpr std::int32_t kStateSwitching = 3;
inline constexpr std::int32_t kStateNoCamera = 4;
inline constexpr std::int32_t kStateStopping = 5;

struct CameraStateView {
  std::int32_t state = kStateOff;
  std::optional<NoCameraReason> reason;  // only in state "no_camera"
  std::string camera_id;                 // the live camera
  std::string from_id;                   // the camera being left (may be empty)
  std::string to_id;                     // the camera being opened
  std::int64_t engine_time_us = 0;

  // Equal when state, reason and the three ids are; the time is not compared.
  friend bool operator==(const CameraStateView& a, const CameraStateView& b) {
    return a.state == b.state && a.reason == b.reason && a.camera_id == b.camera_id &&
           a.from_id == b.from_id && a.to_id == b.to_id;
  }
};

// The view as JSON: "state", "reason" (or null), "camera_id", "from_id", "to_id" (each null when
// empty) and "engine_time_us". Throws std::logic_error for a state or reason outside 0 to 5.
nlohmann::json CameraStateJson(const CameraStateView& view);

// The state and reason words; throw std::logic_error outside 0 to 5.
std::string_view CameraStateWord(std::int32_t state);
std::string_view NoCameraReasonWord(NoCameraReason reason);

// The reason to show for one failed camera attempt. Throws std::logic_error for an unknown result.
NoCameraReason NoCameraReasonFor(CameraAttemptResult result);

// The reason to show after a selection found no working camera.
NoCameraReason NoCameraReasonFor(const CameraSelectionReport& report,
                                 const std::string& savedCameraId);

// The start-up error code: 8 when permission was denied or timed out; with permission, 0 when
// cameras were found and 1 when none were.
CameraErrorCode DecideCameraInit(CameraPermission permission, bool camerasFound);

class CameraStateTracker {
 public:
  using Clock = std::function<std::int64_t()>;  // engine time, microseconds
  using Listener = std::function<void(const CameraStateView&)>;

  // Throws std::invalid_argument when either is empty.
  CameraStateTracker(Clock clock, Listener listener);

  CameraStateTracker(const CameraStateTracker&) = delete;
  CameraStateTracker& operator=(const CameraStateTracker&) = delete;

  void DevicesChanged(pexon::device::CaptureDevicesState state);
  // The backend starts opening a camera; userPick marks a camera the user picked.
  void Opening(const std::string& cameraId, bool userPick);
  void FirstPicture();
  void NoPicture(NoCameraReason reason);
  void CameraClosing();

  CameraStateView Current() const;

 private:
  CameraStateView ViewLocked() const;
  void PublishLocked();

  Clock clock_;
  Listener listener_;
  mutable std::mutex mutex_;
  int devicesPhase_ = 0;  // 0 closed, 1 opening, 2 open, 3 closing
  int cameraPhase_ = 0;   // 0 none, 1 live, 2 switching, 3 no picture
  NoCameraReason reason_ = NoCameraReason::None;
  std::string liveId_;
  std::string openingId_;
  std::string fromId_;
  CameraStateView published_;
};

}  // namespace pexon::camera
