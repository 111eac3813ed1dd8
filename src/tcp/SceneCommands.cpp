// Scene family: SLIDE, CLEAR_CACHE, CLEAR_SCENE, RELEASE_SLIDE_RESOURCES, CLEAR_ALL_CACHES,
// AUTOMATION_STATE and BRANDING_UPDATE, then the VIDEO_* commands (VideoCommands.cpp). Each handler translates request keys into calls on the
// compositor, scene sync and the presentation store and their results into a reply; none keeps
// state of its own.
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/TCPServerContext.h"
#include "capture/CaptureStats.h"
#include "composite/CompositeEngine.h"
#include "logging/Log.h"
#include "platform/InstrumentedBuild.h"
#include "presentation/PresentationRepository.h"
#include "scene/PreloadManager.h"
#include "scene/SceneSync.h"
#include "scene/SlideProcessor.h"
#include "tcp/CommandTable.h"
#include "tcp/VideoCommands.h"

namespace pexon::tcp {

namespace {

using nlohmann::json;

// Fixed reply texts, returned as they stand; each is already a complete JSON object, so a handler
// needs no json value for these outcomes.
constexpr const char* kPlainSuccess = R"({"success":true})";
constexpr const char* kNoCompositor = R"({"success":false,"error":"Composite engine not initialized"})";
constexpr const char* kNoSceneSync = R"({"success":false,"error":"SceneSync not initialized"})";
constexpr const char* kUnparsableSlide = R"({"success":false,"error":"Failed to parse notification"})";
constexpr const char* kSlideNotInManifest = R"({"success":false,"error":"Failed to read scene from manifest"})";
constexpr const char* kCacheClearFailure = R"({"success":false,"error":"Failed to reset scene after cache clear"})";
constexpr const char* kSceneClearFailure = R"({"success":false,"error":"Failed to create empty scene"})";
// Also the reply of RELEASE_SLIDE_RESOURCES when the preload manager or scene sync is missing, not
// only when the slide is in use.
constexpr const char* kSlideInUse = R"({"success":false,"error":"Slide is currently active"})";
// A sanitizer build applies scenes many times slower and waits as many times longer.
constexpr std::chrono::milliseconds kSlideOutcomeWait{8000 * pexon::platform::kSlowBuildFactor};

// A missing key takes its default; a key of another JSON type throws.
std::string StringKey(const json& request, const char* key) { return request.value(key, std::string()); }
// Unlike the other handlers, QueueSlide has no try block, so a type error thrown from here or
// StringKey leaves the handler uncaught by this file.
bool BoolKey(const json& request, const char* key, bool fallback) { return request.value(key, fallback); }

// Indent -1 gives one line with no newlines. ensure_ascii false keeps non-ASCII bytes as they are.
// The replace handler puts U+FFFD in place of invalid UTF-8, such as text echoed from a scene's
// error, instead of throwing.
std::string Compact(const json& reply) { return reply.dump(-1, ' ', false, json::error_handler_t::replace); }

// Takes the presentation and slide ids from the raw line, looks the scene up in the presentation
// store, then queues it either only when a given scene is current or unconditionally. The reply's
// "skipped" is true only when a conditional queue was refused.
std::optional<std::string> QueueSlide(const ServerScope& scope, const Command& command) {
  pexon::sync::SceneSync* sceneSync = scope.context != nullptr ? scope.context->sceneSync : nullptr;
  if (sceneSync == nullptr) return std::string(kNoSceneSync);

  // The notification is parsed from the raw request line, not from command.request.
  SceneData notification;
  if (!ParseSceneNotification(command.line, notification)) {
    PEXON_ERROR("tcp", "Failed to parse notification");
    return std::string(kUnparsableSlide);
  }
  const std::string& pid = notification.presentationId;
  const std::string& sid = notification.id;
  // The scene that is queued is the store's copy; the notification supplies only the two ids used
  // to find it.
  const std::optional<SceneData> scene = PresentationRepository().GetScene(pid, sid);
  if (!scene) {
    PEXON_ERROR("tcp", "Failed to read scene from manifest: presentation={}, slide={}", pid, sid);
    return std::string(kSlideNotInManifest);
  }

  // With if_current_scene_id set, await_outcome is ignored and the reply carries no outcome.
  const std::string ifCurrent = StringKey(command.request, "if_current_scene_id");
  if (!ifCurrent.empty()) {
    const bool queued = sceneSync->QueueSceneIfCurrent(pid, ifCurrent, *scene);
    PEXON_INFO("tcp", "SLIDE queued={}: presentation={}, slide={}", queued, pid, sid);
    return Compact(json{{"skipped", !queued}, {"success", true}});
  }

  // The ticket names this queued scene, so AwaitOutcome can wait for its result rather than for
  // whatever scene is applied next.
  const std::uint64_t ticket = sceneSync->QueueScene(*scene);
  PEXON_INFO("tcp", "SLIDE queued: presentation={}, slide={}", pid, sid);
  json reply{{"skipped", false}, {"success", true}};
  // With await_outcome true the reply waits up to kSlideOutcomeWait, 8000 ms times the slow-build
  // factor (8 s when that factor is 1). It adds the outcome's name, and "error" only for a Failed
  // outcome.
  if (BoolKey(command.request, "await_outcome", false)) {
    const pexon::sync::SceneOutcome outcome = sceneSync->AwaitOutcome(ticket, kSlideOutcomeWait);
    reply["outcome"] = pexon::sync::SceneOutcomeName(outcome.code);
    if (outcome.code == pexon::sync::SceneOutcomeCode::Failed) reply["error"] = outcome.error;
  }
  return Compact(reply);
}

// Needs both the compositor and scene sync; the preload manager is optional and is reset only when
// present.
std::optional<std::string> ClearCache(const ServerScope& scope) {
  const TCPServerContext* context = scope.context;
  if (context == nullptr || context->compositor == nullptr || context->sceneSync == nullptr) {
    return std::string(kNoCompositor);
  }
  // The steps run in order: clear the compositor cache, release video files, show a camera-only
  // scene, reset preloading. An exception stops the remaining steps, steps already done stay done,
  // and any exception gives the same failure reply.
  try {
    // Whatever is shown, of any presentation and revision.
    context->compositor->clearCache(std::string(), std::string(), std::nullopt);
    context->compositor->releaseVideoFiles(nullptr);
    context->sceneSync->QueueCameraOnlyScene();
    if (context->preload != nullptr) context->preload->reset();
  } catch (const std::exception& e) {
    PEXON_ERROR("tcp", "CLEAR_CACHE failed: {}", e.what());
    return std::string(kCacheClearFailure);
  } catch (...) {
    PEXON_ERROR("tcp", "CLEAR_CACHE failed: {}", "unknown error");
    return std::string(kCacheClearFailure);
  }
  return std::string(kPlainSuccess);
}

// Chooses among three clears. With if_current_scene_id, pid is required and the clear happens only
// if that scene of that presentation is current. With pid alone, it happens only while that
// presentation is shown. With neither, it always happens. Example: pid "p1" and no scene id clears
// only while p1 is shown.
std::optional<std::string> ClearScene(const ServerScope& scope, const Command& command) {
  try {
    const std::string pid = StringKey(command.request, "pid");
    const std::string ifCurrent = StringKey(command.request, "if_current_scene_id");
    pexon::sync::SceneSync* sceneSync = scope.context != nullptr ? scope.context->sceneSync : nullptr;
    // A missing scene sync is thrown, so it gets the same "Failed to create empty scene" reply as
    // a non-string key or a scoped clear without pid.
    if (sceneSync == nullptr) throw std::runtime_error("SceneSync not initialized");

    bool queued = false;
    if (!ifCurrent.empty()) {
      if (pid.empty()) throw std::runtime_error("Scoped scene clear requires pid");
      queued = sceneSync->QueueCameraOnlySceneIfCurrent(pid, ifCurrent);
    } else if (pid.empty()) {
      sceneSync->QueueCameraOnlyScene();
      queued = true;
    } else {
      queued = sceneSync->QueueCameraOnlySceneIfPresentation(pid);
    }
    // scope.context is non-null here, since sceneSync came from it. Preloading is reset only when
    // a clear was actually queued.
    if (queued && scope.context->preload != nullptr) scope.context->preload->reset();
    return Compact(json{{"skipped", !queued}, {"success", true}});
  } catch (const std::exception& e) {
    PEXON_ERROR("tcp", "CLEAR_SCENE failed: {}", e.what());
  } catch (...) {
    PEXON_ERROR("tcp", "CLEAR_SCENE failed: {}", "unknown error");
  }
  return std::string(kSceneClearFailure);
}

// Releases a slide's prepared pictures and video files; the slide scene sync is asked to show stays.
std::optional<std::string> ReleaseSlideResources(const ServerScope& scope, const Command& command) {
  try {
    const std::string pid = StringKey(command.request, "pid");
    const std::string sid = StringKey(command.request, "sid");
    PreloadManager* preload = scope.context != nullptr ? scope.context->preload : nullptr;
    pexon::sync::SceneSync* sceneSync = scope.context != nullptr ? scope.context->sceneSync : nullptr;
    // Without the preload manager or scene sync nothing is released, and the reply is the same as
    // for a slide in use.
    if (preload == nullptr || sceneSync == nullptr) return std::string(kSlideInUse);
    // The ids reach the disk only through the presentation store, which refuses path-like ids.
    const bool released = preload->releaseSceneResources(pid, sid, sceneSync);
    // The ids come from the client, so the log shows each sanitized and cut to 128 bytes.
    PEXON_INFO("tcp", "RELEASE_SLIDE_RESOURCES: pid={}, sid={}, released={}", SanitizedClientText(pid, 128),
               SanitizedClientText(sid, 128), released);
    return std::string(released ? kPlainSuccess : kSlideInUse);
  } catch (const std::exception& e) {
    PEXON_ERROR("tcp", "RELEASE_SLIDE_RESOURCES failed: {}", e.what());
    // A non-string pid or sid also lands here, and its exception text is sent back in the reply;
    // exceptions not derived from std::exception are not caught.
    return ErrorReply(e.what());
  }
}

// Without a context or preload manager nothing is cleared, yet the reply is still success and the
// same log line is written.
std::optional<std::string> ClearAllCaches(const ServerScope& scope) {
  try {
    if (scope.context != nullptr && scope.context->preload != nullptr) scope.context->preload->clearAllCaches();
  } catch (const std::exception& e) {
    PEXON_ERROR("tcp", "CLEAR_ALL_CACHES failed: {}", e.what());
    return ErrorReply(e.what());
  }
  PEXON_INFO("tcp", "CLEAR_ALL_CACHES: all caches cleared");
  return std::string(kPlainSuccess);
}

// "success" only tells whether a compositor exists. The frame counters are read either way, and
// frame_sequence and current_frame_sequence carry the same value.
std::optional<std::string> AutomationState(const ServerScope& scope) {
  const CompositeEngine* compositor = scope.context != nullptr ? scope.context->compositor : nullptr;
  const std::uint64_t frame = pexon::frame::GetLastFrameProcessed();
  json reply{{"success", compositor != nullptr},
             {"frame_sequence", frame},
             {"current_frame_sequence", frame},
             {"present_pts_us", pexon::frame::GetLastPresentPtsUs()}};
  // The active-scene keys appear only with a compositor; without one the reply has "error" in
  // their place.
  if (compositor != nullptr) {
    const CompositeEngine::ActiveSceneState state = compositor->getActiveSceneState();
    reply["presentation_id"] = state.presentationId;
    reply["scene_id"] = state.sceneId;
    reply["render_revision"] = state.renderRevision;
    reply["applied_frame_sequence"] = state.appliedFrameSequence;
    reply["settled"] = state.settled;
  } else {
    reply["error"] = "Compositor unavailable";
  }
  return Compact(reply);
}

// Reloads the lower-third bar pictures. The command has no reply, with or without a compositor.
std::optional<std::string> ReloadBranding(const ServerScope& scope) {
  CompositeEngine* compositor = scope.context != nullptr ? scope.context->compositor : nullptr;
  if (compositor == nullptr) return std::nullopt;
  compositor->reloadOverlays();
  PEXON_INFO("tcp", "BRANDING_UPDATE: bar overlays reloaded");
  return std::nullopt;
}

}  // namespace

// Every command here passes the token gate. Each lambda holds its own copy of scope. The VIDEO_*
// commands are added to the same table after these.
void AddSceneCommands(CommandTable& table, const ServerScope& scope) {
  Register(table, "SLIDE", CommandGate::Token, [scope](const Command& c) { return QueueSlide(scope, c); });
  Register(table, "CLEAR_CACHE", CommandGate::Token, [scope](const Command&) { return ClearCache(scope); });
  Register(table, "CLEAR_SCENE", CommandGate::Token, [scope](const Command& c) { return ClearScene(scope, c); });
  Register(table, "RELEASE_SLIDE_RESOURCES", CommandGate::Token,
           [scope](const Command& c) { return ReleaseSlideResources(scope, c); });
  Register(table, "CLEAR_ALL_CACHES", CommandGate::Token, [scope](const Command&) { return ClearAllCaches(scope); });
  Register(table, "AUTOMATION_STATE", CommandGate::Token,
           [scope](const Command&) { return AutomationState(scope); });
  Register(table, "BRANDING_UPDATE", CommandGate::Token, [scope](const Command&) { return ReloadBranding(scope); });
  AddVideoCommands(table, scope);
}

}  // namespace pexon::tcp
