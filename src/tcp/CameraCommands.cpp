// The camera family: list, switch, reload and inspect cameras, store the default camera, and
// reach the camera permission and the video effects.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/TCPServerContext.h"
#include "camera/ICameraBackend.h"
#include "capture/CaptureStats.h"
#include "device/DeviceQueries.h"
#include "device/DeviceStateStore.h"
#include "logging/Log.h"
#include "session/SessionConfig.h"
#include "tcp/CommandTable.h"

using nlohmann::json;

namespace pexon::tcp {

namespace {

// Used both as the error_message of a failed switch and as the "error" of NoCameraBackendReply.
constexpr const char* kNoBackend = "Camera manager not initialized";

// The failure the handler itself decided on; SnapshotAfterSwitch may still replace it with the
// backend's last error.
struct CameraSwitchFailure {
  CameraErrorCode code = kCameraErrorNone;
  std::string message;
};

// The merged outcome of a switch that CameraSwitchReply turns into JSON; an empty active_index
// becomes null in the reply.
struct CameraSwitchSnapshot {
  bool success = false;
  std::optional<std::int32_t> active_index;
  CameraErrorCode error_code = kCameraErrorNone;
  std::string error_message;
};

std::string NoCameraBackendReply() {
  return json{{"error", kNoBackend}, {"success", false}}.dump();
}

// Each entry is built by CameraEntryJson from one camera and the current unique id; an empty
// camera vector gives an empty array.
json BuildCameraListJson(const std::vector<CameraInfo>& cameras, const std::string& currentId) {
  json list = json::array();
  for (const auto& camera : cameras) list.push_back(pexon::device::CameraEntryJson(camera, currentId));
  return list;
}

// `keepOwnFailure`: the refusal is about the request itself (a missing parameter), so a stale
// error of the backend must not replace it.
CameraSwitchSnapshot SnapshotAfterSwitch(const TCPServerContext& context, bool success,
                                         std::optional<std::int32_t> activeIndex,
                                         const CameraSwitchFailure& failure,
                                         bool keepOwnFailure = false) {
  CameraSwitchSnapshot snapshot{success, activeIndex, failure.code, failure.message};
  // Without a backend nothing more can be learned, so the given index and failure stand unchanged.
  if (context.camera == nullptr) return snapshot;
  // When the caller gave no index (every switch by id and every failure), the backend's current
  // index is read after the attempt, so the reply shows which camera is active now, even after a
  // failed switch.
  if (!snapshot.active_index) snapshot.active_index = context.camera->getCurrentCameraIndex();
  // On failure the backend's last error replaces the handler's own code and message only when its
  // code is not kCameraErrorNone; SwitchById's exception path, for example, keeps
  // kCameraErrorNotFound and e.what() unless the backend recorded an error.
  if (!success && !keepOwnFailure) {
    const LastCameraError error = context.camera->GetLastCameraError();
    if (error.code != kCameraErrorNone) {
      snapshot.error_code = error.code;
      snapshot.error_message = error.message;
    }
  }
  return snapshot;
}

std::string CameraSwitchReply(const TCPServerContext& context, const CameraSwitchSnapshot& snapshot,
                              json details) {
  // The common keys are added to the handler's details object, so fields such as unique_id or
  // recovered_by_name share one reply with them.
  details["success"] = snapshot.success;
  // The revision is read when the reply is built, after the switch attempt.
  details["revision"] = CurrentDeviceRevision(context);
  details["active_index"] = snapshot.active_index ? json(*snapshot.active_index) : json(nullptr);
  // error_code and error_message appear only on failure; a successful reply has neither.
  if (!snapshot.success) {
    details["error_code"] = static_cast<std::int32_t>(snapshot.error_code);
    details["error_message"] = snapshot.error_message;
  }
  return details.dump();
}

std::string FailedSwitchReply(const TCPServerContext& context, CameraErrorCode code,
                              const std::string& message, json details,
                              bool keepOwnFailure = false) {
  return CameraSwitchReply(
      context, SnapshotAfterSwitch(context, false, std::nullopt, {code, message}, keepOwnFailure),
      std::move(details));
}

// A missing backend, a missing id, a refused switch and a thrown exception all end in
// CameraSwitchReply, so every outcome has the same reply shape.
std::string SwitchById(const TCPServerContext& context, const json& request) {
  if (context.camera == nullptr) {
    return FailedSwitchReply(context, kCameraErrorNoCamera, kNoBackend, json::object());
  }
  try {
    // A missing unique_id gives an empty string; a present non-string value, or a request that is
    // not an object, makes value throw, and the catch below answers it.
    const std::string uniqueId = request.value("unique_id", std::string());
    // keepOwnFailure is true here, so the "Missing required parameter" text is not hidden behind
    // an older backend error.
    if (uniqueId.empty()) {
      return FailedSwitchReply(context, kCameraErrorNotFound,
                               "Missing required parameter: unique_id", {{"unique_id", ""}}, true);
    }
    const bool ok = context.camera->switchCameraByUniqueId(uniqueId);
    // The failure passed is empty, so a refused switch reports kCameraErrorNone unless the backend
    // recorded an error of its own.
    return CameraSwitchReply(context, SnapshotAfterSwitch(context, ok, std::nullopt, {}),
                             {{"unique_id", uniqueId}});
  } catch (const std::exception& e) {
    PEXON_ERROR("tcp", "Error in ProcessCameraSwitchByIdRequest: {}", e.what());
    return FailedSwitchReply(context, kCameraErrorNotFound, e.what(), json::object());
  }
}

std::string SwitchByHints(const TCPServerContext& context, const json& request) {
  if (context.camera == nullptr) {
    return FailedSwitchReply(context, kCameraErrorNoCamera, kNoBackend, json::object());
  }
  try {
    CameraSelectionHints hints;
    hints.unique_id = request.value("unique_id", std::string());
    hints.camera_name = request.value("camera_name", std::string());
    // Either hint alone is enough for the backend; only a request with both empty is refused here.
    if (hints.unique_id.empty() && hints.camera_name.empty()) {
      return FailedSwitchReply(context, kCameraErrorNotFound,
                               "Missing both unique_id and camera_name", json::object(), true);
    }
    // result.index is used only when result.found; recovered_by_name and resolved_unique_id are
    // reported whether or not a camera was found.
    const CameraResolutionResult result = context.camera->switchCameraByHints(hints);
    return CameraSwitchReply(
        context,
        SnapshotAfterSwitch(context, result.found,
                            result.found ? std::optional<std::int32_t>(result.index) : std::nullopt,
                            {}),
        {{"recovered_by_name", result.recovered_by_name},
         {"resolved_unique_id", result.unique_id}});
  } catch (const std::exception& e) {
    PEXON_ERROR("tcp", "Error in ProcessCameraSwitchByHintsRequest: {}", e.what());
    return FailedSwitchReply(context, kCameraErrorNotFound, e.what(), json::object());
  }
}

std::string CameraList(const TCPServerContext& context) {
  if (context.camera == nullptr) return NoCameraBackendReply();
  try {
    const auto cameras = context.camera->getAvailableCameras();
    // The current id lets each list entry be built against the active camera.
    const std::string current = context.camera->getCurrentCameraUniqueId();
    return json{{"cameras", BuildCameraListJson(cameras, current)}, {"success", true}}.dump();
  } catch (const std::exception& e) {
    PEXON_ERROR("tcp", "Error in ProcessCameraListRequest: {}", e.what());
    return json{{"error", e.what()}, {"success", false}}.dump();
  }
}

std::string CameraReload(const TCPServerContext& context) {
  if (context.camera == nullptr) return NoCameraBackendReply();
  try {
    // The reload result only sets "success"; the list, count and revision are still returned after
    // a failed reload and show whatever the backend now holds.
    const bool ok = context.camera->reloadCameras();
    const auto cameras = context.camera->getAvailableCameras();
    const std::string current = context.camera->getCurrentCameraUniqueId();
    const std::uint64_t revision = CurrentDeviceRevision(context);
    return json{{"cameras", BuildCameraListJson(cameras, current)},
                {"count", cameras.size()},
                {"revision", revision},
                {"success", ok}}
        .dump();
  } catch (const std::exception& e) {
    PEXON_ERROR("tcp", "Error in ProcessCameraReloadRequest: {}", e.what());
    return json{{"error", e.what()}, {"success", false}}.dump();
  }
}

std::string CameraStatus(const TCPServerContext& context) {
  if (context.camera == nullptr) return NoCameraBackendReply();
  const LastCameraError error = context.camera->GetLastCameraError();
  std::string cameraName;
  // Stays -1 when there is no store, no selected camera, or the selected id is not among the
  // snapshot's cameras.
  std::int32_t cameraIndex = -1;
  // Stays null when there is no device store.
  json cameraState = nullptr;
  if (const auto* store = DeviceStore(context)) {
    const pexon::device::DeviceSnapshot snapshot = store->GetSnapshot();
    if (snapshot.selected_camera) {
      cameraName = snapshot.selected_camera->name;
      // The loop does not break, so if several cameras share the selected id the last one's index
      // wins.
      for (const auto& camera : snapshot.cameras) {
        if (camera.unique_id == snapshot.selected_camera->unique_id) cameraIndex = camera.index;
      }
    }
    cameraState = snapshot.camera_state;
  }
  const pexon::capture::CameraRoute route = pexon::capture::CurrentCameraRoute();
  json reply;
  reply["success"] = true;
  reply["capturing"] = context.camera->isCapturing();
  reply["camera_name"] = cameraName;
  reply["camera_index"] = cameraIndex;
  reply["camera_count"] = context.camera->getCameraCount();
  // had_error follows error.set, and the error code and message are added below only when it is
  // set.
  reply["had_error"] = error.set;
  reply["frame_count"] = pexon::frame::GetLastFrameProcessed();
  reply["last_present_us"] = pexon::frame::GetLastPresentPtsUs();
  reply["camera_frame_count"] = pexon::frame::GetCameraFrameCount();
  reply["camera_dropped"] = pexon::frame::GetCameraDropCount();
  reply["camera_format"] = context.camera->getCurrentCameraFormat();
  reply["camera_decode"] = route.decodePath;
  reply["camera_canvas"] = route.canvas;
  // An empty keyingFailure string is sent as null rather than "".
  reply["keying_failed"] = route.keyingFailure.empty() ? json(nullptr) : json(route.keyingFailure);
  reply["camera_pictures"] = context.camera->pictureCounts().ToJson();
  reply["camera_state"] = cameraState;
  if (error.set) {
    reply["error_code"] = static_cast<std::int32_t>(error.code);
    reply["error_message"] = error.message;
  }
  return reply.dump();
}

std::string SetDefaultCamera(const TCPServerContext& context, const json& request) {
  // Clearing is asked for either by "clear": true or by an explicit null unique_id; a missing
  // unique_id does not clear.
  const bool clear = request.value("clear", false) ||
                     (request.contains("unique_id") && request["unique_id"].is_null());
  // Non-string values are treated as absent here, unlike request.value, which throws on a wrong
  // type.
  auto stringMember = [&request](const char* key) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string uniqueId = stringMember("unique_id");
  const std::string cameraName = stringMember("camera_name");

  bool found = false;
  // Starts from the request's own values, so a name-only request can still be saved when there is
  // no store or no camera matches.
  pexon::device::CameraIdentity identity{uniqueId, cameraName};
  pexon::device::DeviceStateStore* store = DeviceStore(context);
  if (store != nullptr) {
    for (const auto& camera : store->GetSnapshot().cameras) {
      // A non-empty unique_id decides alone and the name is ignored; only with an empty id is the
      // name compared. The first match wins.
      const bool match = !uniqueId.empty() ? camera.unique_id == uniqueId
                                           : (!cameraName.empty() && camera.name == cameraName);
      if (match) {
        // A match takes both fields from the store, so a request that named only the camera also
        // saves its unique id.
        identity = {camera.unique_id, camera.name};
        found = true;
        break;
      }
    }
  }

  bool ok = false;
  if (clear) {
    ok = SessionConfigLoader::ClearDefaultCamera();
  } else if ((!uniqueId.empty() && !found) || identity.name.empty()) {
    ok = false;
  } else {
    ok = SessionConfigLoader::SetDefaultCamera(identity.name, identity.unique_id);
  }
  // The store is told only after the session config was written, so store and config agree;
  // clearing commits nullopt.
  if (ok && store != nullptr) {
    store->CommitDefaultCamera(clear ? std::nullopt
                                     : std::optional<pexon::device::CameraIdentity>(identity));
  }
  json reply{{"revision", CurrentDeviceRevision(context)}, {"success", ok}};
  if (!ok) {
    // The error checks follow the same order as the decision above; the last branch covers a
    // request with neither id nor name nor clear.
    if (clear) {
      reply["error"] = "Could not clear the default camera";
    } else if (!uniqueId.empty() && !found) {
      reply["error"] = "Camera not found";
    } else if (!identity.name.empty()) {
      reply["error"] = "Could not save the default camera";
    } else {
      reply["error"] = "Missing required parameter: 'unique_id', 'camera_name', or 'clear'";
    }
  }
  return reply.dump();
}

std::string VideoEffects(ICameraBackend* camera, pexon::device::DeviceQueries& devices) {
  // With no backend an empty id is passed, and what that yields is up to ReadActiveVideoEffects.
  const std::string uniqueId = camera != nullptr ? camera->getCurrentCameraUniqueId() : std::string();
  const auto effects = devices.ReadActiveVideoEffects(uniqueId);
  // A nullopt from the device queries means effects cannot be read, reported as supported false
  // with no effect flags.
  if (!effects) return R"({"supported":false})";
  return json{{"backgroundReplacement", effects->background_replacement},
              {"centerStage", effects->center_stage},
              {"portrait", effects->portrait},
              {"supported", true}}
      .dump();
}

}  // namespace

void AddCameraCommands(CommandTable& table, const ServerScope& scope) {
  const TCPServerContext* context = scope.context;
  // Adapts (context, request) bodies to Command handlers; with no context in the scope, every
  // handler passes one static default-constructed TCPServerContext instead.
  auto withContext = [context](auto body) {
    return [context, body](const Command& command) -> std::optional<std::string> {
      static const TCPServerContext kEmpty;
      return body(context != nullptr ? *context : kEmpty, command.request);
    };
  };
  Register(table, "CAMERA_LIST", CommandGate::Token,
           withContext([](const TCPServerContext& c, const json&) { return CameraList(c); }));
  // The switch and reload commands register with the DevicesWanted gate; the other commands in
  // this family use Token.
  Register(table, "CAMERA_SWITCH_BY_ID", CommandGate::DevicesWanted, withContext(SwitchById));
  Register(table, "CAMERA_SWITCH_BY_HINTS", CommandGate::DevicesWanted, withContext(SwitchByHints));
  Register(table, "CAMERA_RELOAD", CommandGate::DevicesWanted,
           withContext([](const TCPServerContext& c, const json&) { return CameraReload(c); }));
  Register(table, "CAMERA_STATUS", CommandGate::Token,
           withContext([](const TCPServerContext& c, const json&) { return CameraStatus(c); }));
  Register(table, "SET_DEFAULT_CAMERA", CommandGate::Token, withContext(SetDefaultCamera));
  // Captures scope by reference, which holds because withDevices is only called inside this
  // function; WithDeviceQueries builds the handler that outlives it.
  auto withDevices = [&scope](DeviceQueriesHandler body) { return WithDeviceQueries(scope, std::move(body)); };
  Register(table, "CHECK_CAMERA_PERMISSION", CommandGate::Token, withDevices([](pexon::device::DeviceQueries& d, const Command&) {
    const auto permission = d.CheckCameraPermission();
    PEXON_INFO("tcp", "CHECK_CAMERA_PERMISSION: permitted={} unavailable='{}'", permission.granted,
               permission.unavailable);
    return std::optional<std::string>(PermissionReply("permitted", permission));
  }));
  Register(table, "REQUEST_CAMERA_PERMISSION", CommandGate::Token, withDevices([](pexon::device::DeviceQueries& d, const Command&) {
    const auto permission = d.RequestCameraPermission();
    PEXON_INFO("tcp", "REQUEST_CAMERA_PERMISSION: granted={} unavailable='{}'", permission.granted,
               permission.unavailable);
    return std::optional<std::string>(PermissionReply("granted", permission));
  }));
  Register(table, "GET_VIDEO_EFFECTS", CommandGate::Token,
           withDevices([context](pexon::device::DeviceQueries& d, const Command&) {
             // The camera pointer is read from the context when the command runs, not at
             // registration.
             return std::optional<std::string>(VideoEffects(context != nullptr ? context->camera : nullptr, d));
           }));
  Register(table, "SHOW_VIDEO_EFFECTS", CommandGate::Token, withDevices([](pexon::device::DeviceQueries& d, const Command&) {
    d.ShowVideoEffectsPanel();
    PEXON_INFO("tcp", "SHOW_VIDEO_EFFECTS: queued");
    // The reply is success true whatever the device queries did with the panel request.
    return std::optional<std::string>(R"({"success":true})");
  }));
}

}  // namespace pexon::tcp
