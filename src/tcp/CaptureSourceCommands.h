#pragma once
// The capture-source family: the displays and windows a scene can capture, their pictures for
// the source picker, and the screen-recording permission.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "device/CaptureSource.h"

namespace pexon::device {
class DeviceQueries;
}

namespace pexon::tcp {

nlohmann::json MonitorJson(const MonitorInfo& monitor);
nlohmann::json WindowJson(const WindowInfo& window);
// `kind` is "monitor" or "window".
nlohmann::json ThumbnailJson(const std::string& kind,
                             const pexon::capture_platform::SourceThumbnail& thumbnail);
// The reply of CAPTURE_SOURCE_THUMBNAILS for a request, with the pictures the devices take.
std::string CaptureSourceThumbnails(pexon::device::DeviceQueries& devices, const nlohmann::json& request);

}  // namespace pexon::tcp
