#pragma once
// Capture-device discovery on this system: the machine's V4L2 capture nodes, by the unique ids
// the engine's camera list gives them, and the devices published on the camera host (the
// virtual camera while PexonMacVCam runs).
#include <string>

namespace pexon::mac_camera {

// Whether a capture device with this unique id is there now.
bool DeviceWithUniqueIdExists(const std::string& uniqueId);

}  // namespace pexon::mac_camera
