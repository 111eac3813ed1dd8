/*
 * Ranks and looks up cameras in a CameraInfo list. Name tests mark the engine's own camera and the
 * preferred brand, and ResolveCameraByHints maps switch hints to at most one camera.
 * BuildPriorityList drops the engine's own camera first, then reads the devices file to order
 * indexes as starred default, last used, preferred brand, then every other usable camera.
 * RememberPick writes the identity that a later BuildPriorityList reads as the last used camera.
 */
#include "device/CameraSelector.h"

#include <algorithm>
#include <cctype>

#include "logging/Log.h"
#include "session/SessionConfig.h"

namespace {

// Goes through unsigned char so bytes above 127 are never passed to std::tolower as negative
// values.
std::string LowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Compared against CameraInfo::transport; cameras with either value are left out of automatic
// choice below.
constexpr std::int32_t kTransportContinuity = 3;
constexpr std::int32_t kTransportVirtual = 4;

bool Contains(const std::vector<int>& order, int index) {
  return std::find(order.begin(), order.end(), index) != order.end();
}

}  // namespace

namespace pexon::device {

bool IsPexonCamera(const std::string& name) {
  return LowerAscii(name).find("pexon") != std::string::npos;
}

bool IsOfficialCamera(const std::string& name) {
  const std::string lower = LowerAscii(name);
  return lower.find("zentaqcam") != std::string::npos ||
         lower.find("zentaq cam") != std::string::npos;
}

}  // namespace pexon::device

namespace pexon::camera {

CameraResolutionResult ResolveCameraByHints(const std::vector<CameraInfo>& cameras,
                                            const CameraSelectionHints& hints) {
  CameraResolutionResult result;
  auto take = [&result](const CameraInfo& camera, bool byName) {
    result.found = true;
    result.index = camera.index;
    result.name = camera.name;
    result.unique_id = camera.unique_id;
    result.recovered_by_name = byName;
  };
  // An id match wins at once; an empty hint id skips this step rather than matching cameras that
  // have an empty id.
  if (!hints.unique_id.empty()) {
    for (const auto& camera : cameras) {
      if (camera.unique_id == hints.unique_id) {
        take(camera, false);
        return result;
      }
    }
  }
  // A name hint counts only when it names exactly one non-virtual camera: two cameras called "USB
  // Camera", or none, leave the result not found.
  if (!hints.camera_name.empty()) {
    const CameraInfo* match = nullptr;
    int matches = 0;
    for (const auto& camera : cameras) {
      if (camera.transport != kTransportVirtual && camera.name == hints.camera_name) {
        ++matches;
        match = &camera;
      }
    }
    if (matches == 1) take(*match, true);
  }
  return result;
}

}  // namespace pexon::camera

std::vector<CameraInfo> CameraSelector::FilterOutPexonCam(const std::vector<CameraInfo>& cameras) {
  std::vector<CameraInfo> kept;
  for (const auto& camera : cameras) {
    if (!pexon::device::IsPexonCamera(camera.name)) kept.push_back(camera);
  }
  return kept;
}

std::optional<CameraInfo> CameraSelector::FindCameraById(const std::vector<CameraInfo>& cameras,
                                                         const std::string& uniqueId) {
  if (uniqueId.empty()) return std::nullopt;
  for (const auto& camera : cameras) {
    if (camera.unique_id == uniqueId) return camera;
  }
  return std::nullopt;
}

std::optional<CameraInfo> CameraSelector::FindCameraByName(const std::vector<CameraInfo>& cameras,
                                                           const std::string& name) {
  const std::string wanted = LowerAscii(name);
  for (const auto& camera : cameras) {
    if (LowerAscii(camera.name) == wanted) return camera;
  }
  return std::nullopt;
}

std::optional<CameraInfo> CameraSelector::FindOfficialCamera(
    const std::vector<CameraInfo>& cameras) {
  for (const auto& camera : cameras) {
    if (pexon::device::IsOfficialCamera(camera.name) && camera.transport != kTransportContinuity &&
        camera.transport != kTransportVirtual) {
      return camera;
    }
  }
  return std::nullopt;
}

CameraPriorityResult CameraSelector::BuildPriorityList(const std::wstring& devicesPath,
                                                       const std::vector<CameraInfo>& cameras) {
  using pexon::camera::SavedCameraLookup;
  const std::vector<CameraInfo> candidates = FilterOutPexonCam(cameras);
  CameraPriorityResult result;
  auto append = [&result](int index, const char* reason) {
    // The first reason stays, because it describes the front of result.order, which later appends
    // never change.
    if (!Contains(result.order, index)) result.order.push_back(index);
    if (result.reason.empty()) result.reason = reason;
  };

  // Without a loaded devices file, only the preferred brand and the fallback pass fill the list.
  if (const auto saved = SessionConfigLoader::Load(devicesPath)) {
    // The starred default enters even when it is suspended.
    std::optional<CameraInfo> starred = FindCameraById(candidates, saved->default_camera_id);
    SavedCameraLookup starredHow = SavedCameraLookup::FoundById;
    // An id that finds nothing falls back to the saved name, ignoring case; starredHow records
    // which lookup hit.
    if (!starred && saved->default_camera) {
      starred = FindCameraByName(candidates, *saved->default_camera);
      starredHow = SavedCameraLookup::FoundByName;
    }
    const bool starredConfigured =
        !saved->default_camera_id.empty() || saved->default_camera.has_value();
    if (starred) {
      result.saved_camera = starredHow;
      append(starred->index, "starred default");
    } else if (starredConfigured) {
      result.saved_camera = SavedCameraLookup::Missing;
    }

    if (!saved->camera_id.empty() || !saved->camera_name.empty()) {
      std::optional<CameraInfo> last = FindCameraById(candidates, saved->camera_id);
      SavedCameraLookup lastHow = SavedCameraLookup::FoundById;
      if (!last && !saved->camera_name.empty()) {
        last = FindCameraByName(candidates, saved->camera_name);
        lastHow = SavedCameraLookup::FoundByName;
      }
      // saved_camera reports the starred default whenever one is configured, even if it was not
      // found: a starred id that is gone and a last-used camera found by id still report Missing.
      if (!starredConfigured) result.saved_camera = last ? lastHow : SavedCameraLookup::Missing;
      // A suspended last-used camera is skipped, unlike the starred default.
      if (last && !last->suspended) append(last->index, "last used");
    }
  }

  if (const auto official = FindOfficialCamera(candidates); official && !official->suspended) {
    append(official->index, "official camera");
  }
  // Adds every remaining camera that is not suspended, continuity or virtual, in list order,
  // without touching the reason.
  for (const auto& camera : candidates) {
    if (!camera.suspended && camera.transport != kTransportContinuity &&
        camera.transport != kTransportVirtual && !Contains(result.order, camera.index)) {
      result.order.push_back(camera.index);
    }
  }
  // Set only when no named step appended, including when the list ends up empty.
  if (result.reason.empty()) result.reason = "fallback (first available)";
  return result;
}

void CameraSelector::RememberPick(const std::string& name, const std::string& uniqueId) {
  SessionConfigLoader::UpdateCameraIdentity(name, uniqueId);
  PEXON_INFO("camera", "Camera picked by hand, kept for the next start: '{}' ({})", name, uniqueId);
}
