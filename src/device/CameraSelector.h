#pragma once
// Which camera to open: the starred default first, then the camera last picked by hand, then
// the preferred camera brand, then whatever is first. Pure functions over a camera list, except
// BuildPriorityList (reads the devices file) and RememberPick (writes it).
#include <optional>
#include <string>
#include <vector>

#include "camera/CameraRecords.h"

namespace pexon::device {

// The engine's own virtual camera: the lower-cased name contains "pexon".
bool IsPexonCamera(const std::string& name);
// The preferred camera brand: the lower-cased name contains "zentaqcam" or "zentaq cam".
bool IsOfficialCamera(const std::string& name);

}  // namespace pexon::device

namespace pexon::camera {

// Resolves switch hints: an exact unique id first; otherwise exactly one non-virtual camera
// whose name equals the hint (case-sensitive), marked recovered_by_name.
CameraResolutionResult ResolveCameraByHints(const std::vector<CameraInfo>& cameras,
                                            const CameraSelectionHints& hints);

}  // namespace pexon::camera

struct CameraPriorityResult {
  std::vector<int> order;  // camera indexes, best first, no index twice
  std::string reason;      // why the first entry was chosen
  pexon::camera::SavedCameraLookup saved_camera = pexon::camera::SavedCameraLookup::None;
};

class CameraSelector {
 public:
  CameraSelector() = delete;

  static std::vector<CameraInfo> FilterOutPexonCam(const std::vector<CameraInfo>& cameras);
  // Exact unique id; none for an empty id.
  static std::optional<CameraInfo> FindCameraById(const std::vector<CameraInfo>& cameras,
                                                  const std::string& uniqueId);
  // Name equal ignoring ASCII case.
  static std::optional<CameraInfo> FindCameraByName(const std::vector<CameraInfo>& cameras,
                                                    const std::string& name);
  // The first camera of the preferred brand that is neither continuity nor virtual.
  static std::optional<CameraInfo> FindOfficialCamera(const std::vector<CameraInfo>& cameras);

  static CameraPriorityResult BuildPriorityList(const std::wstring& devicesPath,
                                                const std::vector<CameraInfo>& cameras);

  // Keeps a camera the user picked as the one used last.
  static void RememberPick(const std::string& name, const std::string& uniqueId);
};
