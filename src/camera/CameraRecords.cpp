/*
 * Maps numeric camera values to the fixed snake_case words used in reports. Each switch sends
 * every value it does not name to a default word, so none of these functions throws.
 */
#include "camera/CameraRecords.h"

std::string_view CameraTransportName(std::int32_t transport) {
  switch (transport) {
    case 1: return "built_in";
    case 2: return "usb";
    case 3: return "continuity";
    case 4: return "virtual";
    default: return "unknown";
  }
}

namespace pexon::camera {

std::string_view CameraSelectionTriggerName(CameraSelectionTrigger trigger) {
  switch (trigger) {
    case CameraSelectionTrigger::AutoRetry: return "auto_retry";
    case CameraSelectionTrigger::Hotplug: return "hotplug";
    case CameraSelectionTrigger::UserSelect: return "user_select";
    // Launch falls to this default along with any value outside the enum.
    default: return "launch";
  }
}

std::string_view CameraAttemptResultName(CameraAttemptResult result) {
  switch (result) {
    case CameraAttemptResult::Delivered: return "delivered";
    case CameraAttemptResult::InUse: return "in_use";
    case CameraAttemptResult::NoFrameWithinWait: return "no_frame_within_wait";
    case CameraAttemptResult::AccessDenied: return "access_denied";
    case CameraAttemptResult::Missing: return "missing";
    // OpenFailed shares this default with every undeclared value.
    default: return "open_failed";
  }
}

std::string_view SavedCameraLookupName(SavedCameraLookup lookup) {
  switch (lookup) {
    case SavedCameraLookup::FoundById: return "found_by_id";
    case SavedCameraLookup::FoundByName: return "found_by_name";
    case SavedCameraLookup::Missing: return "missing";
    // None and any undeclared value both read "none".
    default: return "none";
  }
}

}  // namespace pexon::camera
