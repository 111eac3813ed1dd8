/*
 * Tells whether a capture device with a unique id exists now. The V4L2 capture nodes are checked
 * first, then the camera host, and each source is opened afresh for every query.
 */
#include "linux_layer/CaptureDevices.h"

#include "platform/v4l2/V4L2.h"
#include "platform/vcam_host/VCamHost.h"

namespace pexon::mac_camera {

namespace {

bool V4L2DeviceExists(const std::string& uniqueId) {
  auto system = pexon::v4l2::OpenSystem();
  bool found = false;
  pexon::v4l2::ForEachCaptureNode(*system, [&](const std::string& node, const pexon::v4l2::Capabilities& caps) {
    found = found || pexon::v4l2::UniqueIdOf(*system, node, caps) == uniqueId;
  });
  return found;
}

bool HostDeviceExists(const std::string& uniqueId) {
  auto client = pexon::vcam_host::Client::Connect();
  return client && client->FindDevice(uniqueId) != 0;
}

}  // namespace

bool DeviceWithUniqueIdExists(const std::string& uniqueId) {
  // An empty id never matches, and neither source is opened for it.
  if (uniqueId.empty()) return false;
  return V4L2DeviceExists(uniqueId) || HostDeviceExists(uniqueId);
}

}  // namespace pexon::mac_camera
