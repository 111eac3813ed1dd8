#pragma once
// The records that cross the camera backend interface: listed cameras, selection hints and
// results, selection reports, no-camera reasons and the backend's last error.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// One camera as a backend lists it.
struct CameraInfo {
  std::int32_t index = 0;
  std::string name;
  std::string unique_id;
  // 0 unknown, 1 built-in, 2 USB, 3 continuity (a phone used as camera), 4 virtual.
  std::int32_t transport = 0;
  // Present but suspended (for example a closed lid).
  bool suspended = false;
};

// "unknown", "built_in", "usb", "continuity", "virtual"; any other value is "unknown".
std::string_view CameraTransportName(std::int32_t transport);

struct CameraSelectionHints {
  std::string unique_id;
  std::string camera_name;
};

// The outcome of resolving hints against a camera list, and of a switch by hints.
struct CameraResolutionResult {
  bool found = false;
  std::int32_t index = -1;
  std::string name;
  std::string unique_id;
  bool recovered_by_name = false;
};

// The last error of a camera backend: a signed 32-bit code. Values 3, 4, 5 and 7 have no
// meaning; any value may be carried.
enum CameraErrorCode : std::int32_t {
  kCameraErrorNone = 0,
  kCameraErrorNoCamera = 1,          // none found at start-up, or no camera backend
  kCameraErrorInUse = 2,             // in use elsewhere
  kCameraErrorInUseOther = 6,        // in use elsewhere
  kCameraErrorAccessDenied = 8,      // access denied, or the permission request timed out
  kCameraErrorSessionConfig = 9,     // the capture session could not be configured
  kCameraErrorNotFound = 10,         // camera not found, or a switch named no camera
  kCameraErrorNotConnected = 11,     // no camera connected (the fallback picture shows)
  kCameraErrorOpenUnanswered = 12,   // the camera has not answered its last open
};

struct LastCameraError {
  bool set = false;
  CameraErrorCode code = kCameraErrorNone;
  std::string message;
};

// The last camera error of a backend, read and written from any thread.
class CameraErrorSlot {
 public:
  LastCameraError get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }
  void set(CameraErrorCode code, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = LastCameraError{true, code, message};
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = LastCameraError{};
  }

 private:
  mutable std::mutex mutex_;
  LastCameraError error_;
};

namespace pexon::camera {

// Why a camera selection runs.
enum class CameraSelectionTrigger : std::int32_t {
  Launch = 0,
  AutoRetry = 1,
  Hotplug = 2,
  UserSelect = 3,
};

// "launch", "auto_retry", "hotplug", "user_select"; a value outside 1 to 3 is "launch".
std::string_view CameraSelectionTriggerName(CameraSelectionTrigger trigger);

// The outcome of trying one camera.
enum class CameraAttemptResult : std::int32_t {
  Delivered = 0,
  InUse = 1,
  NoFrameWithinWait = 2,
  AccessDenied = 3,
  Missing = 4,
  OpenFailed = 5,
};

// "delivered", "in_use", "no_frame_within_wait", "access_denied", "missing"; any value above 4
// (and any other) is "open_failed".
std::string_view CameraAttemptResultName(CameraAttemptResult result);

struct CameraAttempt {
  CameraInfo camera;
  CameraAttemptResult result = CameraAttemptResult::Delivered;
};

// How the saved camera was found among the listed cameras.
enum class SavedCameraLookup : std::int32_t {
  None = 0,
  FoundById = 1,
  FoundByName = 2,
  Missing = 3,
};

// "none", "found_by_id", "found_by_name", "missing"; any other value is "none".
std::string_view SavedCameraLookupName(SavedCameraLookup lookup);

// The record of the last camera selection.
struct CameraSelectionReport {
  CameraSelectionTrigger trigger = CameraSelectionTrigger::Launch;
  std::vector<CameraInfo> cameras;
  SavedCameraLookup saved_camera = SavedCameraLookup::None;
  bool access_denied = false;
  // The engine has no camera at all (only the off camera sets it).
  bool no_camera_backend = false;
  std::vector<CameraAttempt> attempts;
  std::int64_t selection_ms = 0;
  std::int32_t first_frame_wait_ms = 0;
};

// Why no picture is shown; its words are the camera-state reasons.
enum class NoCameraReason : std::int32_t {
  None = 0,
  Unplugged = 1,
  Busy = 2,
  Blocked = 3,
  Frozen = 4,
  Unavailable = 5,
};

// The answer of the platform's camera permission query.
enum class CameraPermission : std::int32_t {
  Granted = 0,
  Denied = 1,
  TimedOut = 2,
};

// The system video effects of one camera, in the order the camera commands report them.
struct VideoEffects {
  bool center_stage = false;
  bool portrait = false;
  bool background_replacement = false;
  bool supported = false;
};

}  // namespace pexon::camera
