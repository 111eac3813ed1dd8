// Output family: the preview commands (PREVIEW_ATTACH, PREVIEW_MIRROR, PREVIEW_VISIBLE,
// PREVIEW_DETACH), the capture commands CAPTURE_COMPOSITE_JPEG and CAPTURE_SLIDE_PREVIEW, and
// the virtual camera's status (VCAM_STATUS).
#include "tcp/OutputCommands.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/TCPServerContext.h"
#include "composite/CompositeEngine.h"
#include "logging/Log.h"
#include "capture/CaptureStats.h"
#include "output/IPreviewSurface.h"
#include "output/IVirtualCamWriter.h"
#include "presentation/ManifestStorage.h"
#include "util/Base64.h"
#include "tcp/CommandTable.h"
#include "util/JsonNumbers.h"

namespace pexon::tcp {

namespace {

using nlohmann::json;

// kPlainSuccess is the reply of each preview command that has nothing to report.
constexpr const char* kPlainSuccess = R"({"success":true})";
constexpr const char* kNoPreview = R"({"success":false,"error":"native preview unavailable"})";
constexpr const char* kAttachFailed = R"({"success":false,"error":"attach failed"})";
constexpr const char* kMissingIds = R"({"success":false,"error":"missing pid or sid"})";
constexpr const char* kSceneNotActive = R"({"success":false,"error":"scene not active"})";
constexpr const char* kSaveFailed = R"({"success":false,"error":"save failed"})";

// Example: quality 0 becomes 1, and 150 becomes 100.
int ClampQuality(int quality) { return std::clamp(quality, 1, 100); }
// Any max_dim below 1, such as 0 or -5, becomes 0, while 640 stays 640.
int NoLimitBelowOne(int maxDim) { return maxDim < 1 ? 0 : maxDim; }

// The error text goes through json, so quotes and control characters in it are escaped.
std::string FailureReply(const std::string& error) { return json{{"error", error}, {"success", false}}.dump(); }

// Every preview handler asks here first, so a null context and a context without a preview surface
// look alike.
IPreviewSurface* PreviewOf(const TCPServerContext* context) {
  return context != nullptr ? context->previewSurface : nullptr;
}

// "mirror": a number taken as an integer (a boolean counts as 0 or 1); other types throw.
bool MirrorOf(const json& request) { return pexon::util::ClampedMember<int>(request, "mirror", 0) != 0; }

// Attaches the native preview with the requested mirroring and, on success, answers with this
// process's id from getpid.
std::optional<std::string> PreviewAttach(const TCPServerContext* context, const Command& command) {
  IPreviewSurface* preview = PreviewOf(context);
  if (preview == nullptr) {
    PEXON_INFO("tcp", "PREVIEW_ATTACH: no preview surface on this build/GPU");
    return std::string(kNoPreview);
  }
  // MirrorOf throws for a mirror of another type, and the dispatcher turns that into a reply.
  const bool mirror = MirrorOf(command.request);
  const bool attached = preview->attach(mirror);
  PEXON_INFO("tcp", "PREVIEW_ATTACH: mirror={} -> {}", mirror, attached);
  if (!attached) return std::string(kAttachFailed);
  return json{{"pid", static_cast<std::int64_t>(::getpid())}, {"success", true}}.dump();
}

std::optional<std::string> PreviewMirror(const TCPServerContext* context, const Command& command) {
  IPreviewSurface* preview = PreviewOf(context);
  if (preview == nullptr) return std::string(kNoPreview);
  preview->setMirror(MirrorOf(command.request));
  return std::string(kPlainSuccess);
}

// visible defaults to true. A boolean is taken as it is, a number is true unless it is 0, and any
// other type, or a request that is not an object, leaves it true. Example: 0 hides the preview and
// "no" shows it.
std::optional<std::string> PreviewVisible(const TCPServerContext* context, const Command& command) {
  IPreviewSurface* preview = PreviewOf(context);
  if (preview == nullptr) return std::string(kNoPreview);
  bool visible = true;
  const json& request = command.request;
  if (request.is_object()) {
    const auto it = request.find("visible");
    if (it != request.end()) {
      if (it->is_boolean()) {
        visible = it->get<bool>();
      } else if (it->is_number()) {
        visible = pexon::util::ClampedInt<int>(*it, 0) != 0;
      }
    }
  }
  preview->setVisible(visible);
  return std::string(kPlainSuccess);
}

// Succeeds whether or not a preview exists, so detaching twice, or without a preview, is not an
// error.
std::optional<std::string> PreviewDetach(const TCPServerContext* context, const Command&) {
  if (IPreviewSurface* preview = PreviewOf(context)) preview->detach();
  PEXON_INFO("tcp", "PREVIEW_DETACH");
  return std::string(kPlainSuccess);
}

// Only the ids and revision the request gives are checked: an empty id or a revision of 0 skips
// its part, so a request naming none of them is never stale.
std::optional<std::string> CaptureComposite(const TCPServerContext* context, const Command& command) {
  const json& request = command.request;
  const int quality = ClampQuality(pexon::util::ClampedMember<int>(request, "quality", 90));
  const int maxDim = NoLimitBelowOne(pexon::util::ClampedMember<int>(request, "max_dim", 0));
  const std::string presentationId = request.value("presentation_id", std::string());
  const std::string sceneId = request.value("scene_id", std::string());
  const std::uint64_t renderRevision = request.value("render_revision", std::uint64_t{0});

  CompositeJpegCapture capture =
      CaptureCompositeJpeg(context != nullptr ? context->snapshotBridge : nullptr, quality, maxDim);
  // What is shown now, after the capture was answered. Without a compositor nothing is checked.
  CompositeEngine* compositor = context != nullptr ? context->compositor : nullptr;
  if (compositor != nullptr) {
    // The active state is read once, so all three comparisons see the same moment.
    const CompositeEngine::ActiveSceneState state = compositor->getActiveSceneState();
    const bool changed = (!presentationId.empty() && presentationId != state.presentationId) ||
                         (!sceneId.empty() && sceneId != state.sceneId) ||
                         (renderRevision != 0 && renderRevision != state.renderRevision);
    // A capture error already set wins over the stale check. Example: the request names scene_id
    // "b" while "c" is active, so the JPEG is dropped and the reply reports the changed render
    // state.
    if (capture.error.empty() && changed) {
      capture.error = "render state changed during capture";
      capture.jpeg.clear();
    }
  }
  if (!capture.error.empty()) {
    PEXON_WARN("tcp", "CAPTURE_COMPOSITE_JPEG: {}", capture.error);
    return FailureReply(capture.error);
  }
  // byte_length is the size of the JPEG itself, before base64 grows it by about a third.
  return json{{"byte_length", static_cast<std::uint64_t>(capture.jpeg.size())},
              {"encoding", "base64"},
              {"height", capture.height},
              {"image_data", pexon::Base64Encode(capture.jpeg)},
              {"mime_type", "image/jpeg"},
              {"success", true},
              {"width", capture.width}}
      .dump();
}

// Stores a preview of the slide on screen. pid and sid are required first, then the compositor
// must report that scene as settled. Only then is a JPEG taken, with defaults of quality 85 and
// max_dim 640, unlike the 90 and 0 of CAPTURE_COMPOSITE_JPEG.
std::optional<std::string> CaptureSlidePreview(const TCPServerContext* context, const Command& command) {
  const json& request = command.request;
  const std::string pid = request.value("pid", std::string());
  const std::string sid = request.value("sid", std::string());
  std::int64_t timestamp = pexon::util::ClampedMember<std::int64_t>(request, "timestamp", 0);
  if (pid.empty() || sid.empty()) return std::string(kMissingIds);

  CompositeEngine* compositor = context != nullptr ? context->compositor : nullptr;
  if (compositor == nullptr || !compositor->isActiveSceneSettled(pid, sid)) {
    PEXON_WARN("tcp", "CAPTURE_SLIDE_PREVIEW: scene not active pid={} sid={}", pid, sid);
    return std::string(kSceneNotActive);
  }
  const int quality = ClampQuality(pexon::util::ClampedMember<int>(request, "quality", 85));
  const int maxDim = NoLimitBelowOne(pexon::util::ClampedMember<int>(request, "max_dim", 640));
  // context is not null here, since the compositor came from it.
  CompositeJpegCapture capture = CaptureCompositeJpeg(context->snapshotBridge, quality, maxDim);
  if (!capture.error.empty()) {
    PEXON_WARN("tcp", "CAPTURE_SLIDE_PREVIEW: {}", capture.error);
    return FailureReply(capture.error);
  }
  // A timestamp of 0, whether given or defaulted, becomes the current wall-clock time in
  // milliseconds since the epoch, and the reply returns the timestamp that was saved.
  if (timestamp == 0) {
    timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  }
  ManifestStorage storage;
  if (!storage.SavePreview(pid, sid, capture.jpeg, timestamp)) {
    PEXON_WARN("tcp", "CAPTURE_SLIDE_PREVIEW: save failed {}/{}", pid, sid);
    return std::string(kSaveFailed);
  }
  return json{{"height", capture.height}, {"success", true}, {"timestamp", timestamp}, {"width", capture.width}}
      .dump();
}

}  // namespace

// Clamps again, so every caller gets the same ranges as the commands, then maps the bridge's
// outcome to an error text. An answer with an empty JPEG, or an outcome not listed, counts as
// "snapshot failed". Width and height are set only together with a JPEG.
CompositeJpegCapture CaptureCompositeJpeg(pexon::frame::SnapshotBridge* bridge, int quality, int maxDim) {
  CompositeJpegCapture capture;
  if (bridge == nullptr) {
    capture.error = "snapshot unavailable";
    return capture;
  }
  pexon::frame::SnapshotSpec spec;
  spec.quality = ClampQuality(quality);
  spec.maxSide = NoLimitBelowOne(maxDim);
  auto answer = bridge->Capture(spec, kCaptureTimeoutMs);
  switch (answer.outcome) {
    case pexon::frame::SnapshotBridge::kAnswered:
      if (!answer.result.jpeg.empty()) {
        capture.jpeg = std::move(answer.result.jpeg);
        capture.width = answer.result.width;
        capture.height = answer.result.height;
      } else {
        capture.error = "snapshot failed";
      }
      break;
    case pexon::frame::SnapshotBridge::kTimedOut:
      capture.error = "snapshot timeout";
      break;
    case pexon::frame::SnapshotBridge::kShutDown:
      capture.error = "server shutting down";
      break;
    default:
      capture.error = "snapshot failed";
      break;
  }
  return capture;
}

// The virtual camera as the shell shows it; every part may be missing.
std::string VCamStatus(const TCPServerContext* context) {
  // A missing flag reads false. A missing writer gives an empty consumer list, false for in-use
  // and a null error. service_running is always true.
  const std::atomic<bool>* active = context != nullptr ? context->vcamActive : nullptr;
  const std::atomic<bool>* flip = context != nullptr ? context->mirrorOff : nullptr;
  IVirtualCamWriter* writer = context != nullptr ? context->vcamWriter : nullptr;
  // frames_processed comes from the frame code's function, not from the context.
  json reply = {{"service_running", true},
                {"virtual_camera_active", active != nullptr && active->load()},
                {"flip_enabled", flip != nullptr && flip->load()},
                {"frames_processed", pexon::frame::GetLastFrameProcessed()},
                {"consumers", writer != nullptr ? writer->Consumers() : json::array()},
                {"vcam_in_use", writer != nullptr && writer->VCamInUse()},
                {"vcam_error", writer != nullptr ? writer->VCamError() : json()}};
  return reply.dump();
}

// Each output command needs the token and answers with one reply. Every handler captures only the
// context pointer and checks it for null itself.
void AddOutputCommands(CommandTable& table, const ServerScope& scope) {
  const TCPServerContext* context = scope.context;
  Register(table, "PREVIEW_ATTACH", CommandGate::Token,
           [context](const Command& command) { return PreviewAttach(context, command); });
  Register(table, "PREVIEW_MIRROR", CommandGate::Token,
           [context](const Command& command) { return PreviewMirror(context, command); });
  Register(table, "PREVIEW_VISIBLE", CommandGate::Token,
           [context](const Command& command) { return PreviewVisible(context, command); });
  Register(table, "PREVIEW_DETACH", CommandGate::Token,
           [context](const Command& command) { return PreviewDetach(context, command); });
  Register(table, "CAPTURE_COMPOSITE_JPEG", CommandGate::Token,
           [context](const Command& command) { return CaptureComposite(context, command); });
  Register(table, "CAPTURE_SLIDE_PREVIEW", CommandGate::Token,
           [context](const Command& command) { return CaptureSlidePreview(context, command); });
  Register(table, "VCAM_STATUS", CommandGate::Token, [context](const Command&) { return VCamStatus(context); });
}

}  // namespace pexon::tcp
