// The capture-source family: the displays and windows a scene can capture, their pictures for
// the source picker, and the screen-recording permission.
#include "tcp/CaptureSourceCommands.h"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "app/TCPServerContext.h"
#include "pixels/ImageFile.h"
#include "composite/CompositeEngine.h"
#include "logging/Log.h"
#include "device/DeviceQueries.h"
#include "tcp/CommandTable.h"
#include "util/Base64.h"

using nlohmann::json;

namespace pexon::tcp {

namespace {

// Limit on monitors plus windows in one thumbnail request; the refusal text below states the same
// 64.
constexpr std::size_t kMostSources = 64;
// Largest allowed max_width and max_height; the refusal text below states the same 1920.
constexpr std::int64_t kLargestSide = 1920;

// Names and titles come from other programs: invalid UTF-8 is replaced, never thrown on.
std::string Dump(const json& reply) { return reply.dump(-1, ' ', false, json::error_handler_t::replace); }

// Logs under the CAPTURE_SOURCE_THUMBNAILS tag, since that command is its only caller.
std::string Refuse(const std::string& text) {
  PEXON_WARN("tcp", "CAPTURE_SOURCE_THUMBNAILS: {}", text);
  return json{{"error", text}, {"success", false}}.dump();
}

// A missing or non-integer value gives 0, which the 1 to 1920 check then refuses; a float such as
// 640.0 is not an integer here. Unsigned values above INT64_MAX are clamped to INT64_MAX, which is
// refused as well.
std::int64_t IntegerKey(const json& request, const char* key) {
  const auto found = request.find(key);
  if (found == request.end() || !found->is_number_integer()) return 0;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
  }
  return found->get<std::int64_t>();
}

std::string ListMonitors(pexon::device::DeviceQueries& devices) {
  json monitors = json::array();
  for (const auto& monitor : devices.EnumerateMonitors()) {
    monitors.push_back(MonitorJson(monitor));
  }
  PEXON_INFO("tcp", "LIST_MONITORS: found {} monitors", monitors.size());
  return Dump(json{{"monitors", std::move(monitors)}});
}

std::string ListWindows(pexon::device::DeviceQueries& devices, const json& request) {
  std::string exclude;
  // exclude_hwnd is preferred over exclude_handle; a non-string value counts as absent, and with
  // neither key an empty string is passed.
  if (auto hwnd = request.find("exclude_hwnd"); hwnd != request.end() && hwnd->is_string()) {
    exclude = hwnd->get<std::string>();
  } else if (auto handle = request.find("exclude_handle");
             handle != request.end() && handle->is_string()) {
    exclude = handle->get<std::string>();
  }
  json windows = json::array();
  for (const auto& window : devices.EnumerateWindows(exclude)) {
    windows.push_back(WindowJson(window));
  }
  PEXON_INFO("tcp", "LIST_WINDOWS: found {} windows", windows.size());
  return Dump(json{{"windows", std::move(windows)}});
}

}  // namespace

json MonitorJson(const MonitorInfo& monitor) {
  // The optional fields below are added only when present, so clients must treat them as possibly
  // absent.
  json out{{"index", monitor.index},
           {"device_id", monitor.deviceId},
           {"friendly_name", monitor.friendlyName},
           {"width", monitor.width},
           {"height", monitor.height},
           {"primary", monitor.primary}};
  if (monitor.gdiName) out["gdi_name"] = *monitor.gdiName;
  if (monitor.displayId) out["display_id"] = *monitor.displayId;
  return out;
}

json WindowJson(const WindowInfo& window) {
  json out{{"handle_id", window.handleId},
           {"title", window.title},
           {"process_name", window.processName},
           {"width", window.width},
           {"height", window.height},
           {"is_minimized", window.isMinimized},
           {"placement", WindowPlacementName(window.placement)},
           {"desktop", window.desktop},
           {"app_path", window.appPath}};
  if (window.processId) out["process_id"] = *window.processId;
  if (window.windowId) out["window_id"] = *window.windowId;
  if (window.bundleId) out["bundle_id"] = *window.bundleId;
  return out;
}

json ThumbnailJson(const std::string& kind, const pexon::capture_platform::SourceThumbnail& thumbnail) {
  json out{{"kind", kind}, {"id", thumbnail.id}};
  // A source with no picture carries only kind, id and its own error text, with no mime type, size
  // or data.
  if (thumbnail.picture.empty()) {
    out["error"] = thumbnail.error;
    return out;
  }
  std::vector<std::uint8_t> bytes;
  bool encoded = false;
  try {
    // The thumbnail's png flag chooses the encoder; JPEG uses quality 80 and drops the alpha
    // channel.
    if (thumbnail.png) {
      out["mime_type"] = "image/png";
      encoded = pexon::image::EncodePng(thumbnail.picture, bytes);
    } else {
      out["mime_type"] = "image/jpeg";
      encoded = pexon::image::EncodeJpeg(thumbnail.picture, 80, bytes);  // BGRA, alpha ignored
    }
  } catch (const cv::Exception&) {
    encoded = false;
  }
  if (!encoded || bytes.empty()) {
    // The mime type was set before encoding, so it is removed to leave a failed entry with just
    // kind, id and error.
    out.erase("mime_type");
    out["error"] = "could not encode the picture";
    return out;
  }
  // Width and height come from the picture itself, which may be smaller than the requested bound.
  out["width"] = thumbnail.picture.cols;
  out["height"] = thumbnail.picture.rows;
  out["image_data"] = pexon::Base64Encode(bytes);
  return out;
}

std::string CaptureSourceThumbnails(pexon::device::DeviceQueries& devices, const json& request) {
  // Both keys must be present as arrays, though either may be empty; a request that is not an
  // object has neither and is refused.
  const auto monitors = request.find("monitors");
  const auto windows = request.find("windows");
  if (monitors == request.end() || windows == request.end() || !monitors->is_array() ||
      !windows->is_array()) {
    return Refuse("monitors and windows must be arrays");
  }
  // For example, 40 monitors plus 30 windows makes 70 and is refused before any picture is taken.
  if (monitors->size() + windows->size() > kMostSources) {
    return Refuse("at most 64 sources at once");
  }
  const std::int64_t maxWidth = IntegerKey(request, "max_width");
  const std::int64_t maxHeight = IntegerKey(request, "max_height");
  if (maxWidth < 1 || maxWidth > kLargestSide || maxHeight < 1 || maxHeight > kLargestSide) {
    return Refuse("max_width and max_height must be 1 to 1920");
  }
  std::vector<int> indexes;
  for (const auto& element : *monitors) {
    // One bad element refuses the whole request before any picture is taken.
    if (!element.is_number_integer()) return Refuse("monitors must be indexes");
    // Taken as a signed 32-bit index; anything outside is no monitor at all.
    const std::int64_t value =
        element.is_number_unsigned()
            ? static_cast<std::int64_t>(std::min<std::uint64_t>(element.get<std::uint64_t>(), INT32_MAX))
            : element.get<std::int64_t>();
    // A signed value such as -3000000000 lies outside the 32-bit range and becomes -1.
    indexes.push_back(value < INT32_MIN || value > INT32_MAX ? -1 : static_cast<int>(value));
  }
  std::vector<std::string> handles;
  for (const auto& element : *windows) {
    if (!element.is_string()) return Refuse("windows must be handle ids");
    handles.push_back(element.get<std::string>());
  }
  // Both values already lie within 1 to 1920, so the int casts keep them unchanged.
  const cv::Size bound(static_cast<int>(maxWidth), static_cast<int>(maxHeight));
  json thumbnails = json::array();
  // Monitor entries come first, then windows, each in the order the device queries return them.
  for (const auto& thumbnail : devices.PictureMonitors(indexes, bound)) {
    thumbnails.push_back(ThumbnailJson("monitor", thumbnail));
  }
  for (const auto& thumbnail : devices.PictureWindows(handles, bound)) {
    thumbnails.push_back(ThumbnailJson("window", thumbnail));
  }
  return Dump(json{{"success", true}, {"thumbnails", std::move(thumbnails)}});
}

// Which capture layers of the shown scene work: "working" while capturing, "paused", or
// "unavailable".
static std::string CaptureStatus(const ServerScope& scope) {
  const CompositeEngine* compositor = scope.context != nullptr ? scope.context->compositor : nullptr;
  // Without a compositor the reply keeps the usual keys, with empty ids, no captures and success
  // false.
  if (compositor == nullptr) {
    return Dump(json{{"captures", json::array()}, {"presentation_id", ""}, {"scene_id", ""}, {"success", false}});
  }
  const CompositeEngine::CaptureRuntimeSnapshot snapshot = compositor->captureRuntimeSnapshot();
  json captures = json::array();
  for (const CompositeEngine::CaptureRuntimeStatus& status : snapshot.captures) {
    // State 2 reads as working and 1 as paused; any other value reads as unavailable.
    const char* state = status.state == 2 ? "working" : status.state == 1 ? "paused" : "unavailable";
    captures.push_back(json{{"layer_id", status.layerId}, {"state", state}});
  }
  return Dump(json{{"captures", std::move(captures)},
                   {"presentation_id", snapshot.presentationId},
                   {"scene_id", snapshot.sceneId},
                   {"success", true}});
}

void AddCaptureSourceCommands(CommandTable& table, const ServerScope& scope) {
  using pexon::device::DeviceQueries;
  // Every command here goes through WithDeviceQueries except CAPTURE_STATUS, which reads the
  // compositor through its captured scope.
  Register(table, "LIST_MONITORS", CommandGate::Token, WithDeviceQueries(scope, [](DeviceQueries& d, const Command&) {
    return std::optional<std::string>(ListMonitors(d));
  }));
  Register(table, "LIST_WINDOWS", CommandGate::Token, WithDeviceQueries(scope, [](DeviceQueries& d, const Command& command) {
    return std::optional<std::string>(ListWindows(d, command.request));
  }));
  Register(table, "CAPTURE_SOURCE_THUMBNAILS", CommandGate::Token,
           WithDeviceQueries(scope, [](DeviceQueries& d, const Command& command) {
             return std::optional<std::string>(CaptureSourceThumbnails(d, command.request));
           }));
  Register(table, "CHECK_SCREEN_PERMISSION", CommandGate::Token, WithDeviceQueries(scope, [](DeviceQueries& d, const Command&) {
    const auto permission = d.CheckScreenRecordingPermission();
    PEXON_INFO("tcp", "CHECK_SCREEN_PERMISSION: permitted={} unavailable='{}'", permission.granted,
               permission.unavailable);
    return std::optional<std::string>(PermissionReply("permitted", permission));
  }));
  Register(table, "REQUEST_SCREEN_PERMISSION", CommandGate::Token, WithDeviceQueries(scope, [](DeviceQueries& d, const Command&) {
    const auto permission = d.RequestScreenRecordingPermission();
    PEXON_INFO("tcp", "REQUEST_SCREEN_PERMISSION: granted={} unavailable='{}'", permission.granted,
               permission.unavailable);
    return std::optional<std::string>(PermissionReply("granted", permission));
  }));
  Register(table, "CAPTURE_STATUS", CommandGate::Token,
           [scope](const Command&) { return std::optional<std::string>(CaptureStatus(scope)); });
}

}  // namespace pexon::tcp
