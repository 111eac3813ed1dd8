/*
 * Registers the CompositeEngine's video controls as commands behind CommandGate::Token. Handlers
 * for one layer take it from layer_id and find the compositor through the scope's context,
 * answering kNoCompositor when there is none. They reply with compact JSON built from the video
 * state read back after the action, while the hold and release commands reply with the affected
 * layer ids. VIDEO_SEEK validates position_ms through SeekPositionMs first. VIDEO_SET_LOOP, given
 * pid and sid, also stores the flag through PresentationRepository and refreshes that scene.
 */
#include "tcp/VideoCommands.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/TCPServerContext.h"
#include "composite/CompositeEngine.h"
#include "logging/Log.h"
#include "presentation/PresentationRepository.h"

namespace pexon::tcp {

namespace {

using nlohmann::json;

constexpr const char* kNoCompositor = R"({"success":false,"error":"Composite engine not initialized"})";
constexpr const char* kBadSeekPosition =
    R"({"success":false,"error":"position_ms must be an integer in the supported range"})";
// Bounds position_ms in both directions; times the 1000 that VideoSeek applies, the largest value
// is 9223372036854775000, still inside int64_t.
constexpr int64_t kMaxPositionMs = 9223372036854775;

std::string Compact(const json& reply) { return reply.dump(-1, ' ', false, json::error_handler_t::replace); }
// Used only in log lines, so an empty id shows as (empty).
std::string Shown(const std::string& layerId) { return layerId.empty() ? std::string("(empty)") : layerId; }

CompositeEngine* Compositor(const ServerScope& scope) {
  return scope.context != nullptr ? scope.context->compositor : nullptr;
}

// An absent layer_id gives "", which is passed to the compositor as it stands.
std::string LayerId(const Command& command) { return command.request.value("layer_id", std::string()); }

std::string PlaybackReply(CompositeEngine& compositor, const std::string& layerId, bool result) {
  const CompositeEngine::VideoState state = compositor.getVideoState(layerId);
  // is_playing is read after the call, so it shows the state the action left.
  return Compact(json{{"success", result}, {"is_playing", state.playing}});
}

std::string HeldVideosReply(const std::vector<std::string>& layerIds) {
  return Compact(json{{"success", true}, {"layer_ids", layerIds}});
}

std::optional<std::string> VideoSeek(const ServerScope& scope, const Command& command) {
  const std::string layerId = LayerId(command);
  // Checked before the compositor, so a bad position is refused with kBadSeekPosition even on an
  // engine without one.
  const std::optional<int64_t> positionMs = SeekPositionMs(command.request);
  if (!positionMs) {
    PEXON_WARN("tcp", "operation=VIDEO_SEEK rejected layer={} reason=invalid_position_ms", Shown(layerId));
    return std::string(kBadSeekPosition);
  }
  CompositeEngine* compositor = Compositor(scope);
  if (compositor == nullptr) return std::string(kNoCompositor);
  // The position is scaled by 1000 for seekVideo; the reply's position_ms comes from the state
  // read afterwards, not from the request.
  const bool sought = compositor->seekVideo(layerId, *positionMs * 1000);
  const CompositeEngine::VideoState state = compositor->getVideoState(layerId);
  return Compact(json{{"success", sought}, {"is_playing", state.playing}, {"position_ms", state.positionMs}});
}

std::optional<std::string> VideoSetLoop(const ServerScope& scope, const Command& command) {
  const std::string layerId = LayerId(command);
  const bool enabled = command.request.value("enabled", true);
  const std::string pid = command.request.value("pid", std::string());
  const std::string sid = command.request.value("sid", std::string());
  CompositeEngine* compositor = Compositor(scope);
  if (compositor == nullptr) return std::string(kNoCompositor);
  // The loop is always set on the running video first; storing it below only adds to that.
  const bool live = compositor->setVideoLoop(layerId, enabled);
  if (pid.empty() || sid.empty()) {
    PEXON_WARN("tcp", "VIDEO_SET_LOOP: missing pid/sid, loop applied live but NOT persisted (layer={})",
               Shown(layerId));
    // Without both ids nothing is stored, and the reply reports the loop flag the video now has.
    return Compact(json{{"success", live}, {"loop_enabled", compositor->getVideoState(layerId).loopEnabled}});
  }
  // When stored, the reply reports success and the requested flag, whatever setVideoLoop returned;
  // the scene is refreshed only when a preload is present.
  if (PresentationRepository().UpdateLayerLoop(pid, sid, layerId, enabled)) {
    if (scope.context != nullptr && scope.context->preload != nullptr) {
      RefreshScene(scope.context->preload, scope.context->sceneSync, sid);
    }
    return Compact(json{{"success", true}, {"loop_enabled", enabled}});
  }
  PEXON_WARN("tcp", "VIDEO_SET_LOOP: failed to persist loop pid={} sid={} layer={}", pid, sid, Shown(layerId));
  // A failed store reports false with the loop flag the running video has.
  return Compact(json{{"success", false}, {"loop_enabled", compositor->getVideoState(layerId).loopEnabled}});
}

}  // namespace

std::optional<int64_t> SeekPositionMs(const json& request) {
  auto it = request.find("position_ms");
  if (it == request.end()) return std::nullopt;
  // Non-negative JSON integers are held as unsigned and negative ones as signed, so both are
  // checked; floats, strings and booleans give nullopt. Examples: 1500 gives 1500, -5 gives -5,
  // and 1.5 and "100" give nullopt.
  if (it->is_number_unsigned()) {
    const uint64_t value = it->get<uint64_t>();
    if (value > uint64_t(kMaxPositionMs)) return std::nullopt;
    return int64_t(value);
  }
  if (it->is_number_integer()) {
    const int64_t value = it->get<int64_t>();
    if (value < -kMaxPositionMs || value > kMaxPositionMs) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

void AddVideoCommands(CommandTable& table, const ServerScope& scope) {
  // Each handler captures the scope by value, so the table keeps no reference to the caller's
  // scope object.
  Register(table, "VIDEO_PLAY_PAUSE", CommandGate::Token, [scope](const Command& c) -> std::optional<std::string> {
    const std::string layerId = LayerId(c);
    const bool active = c.request.value("active", true);
    CompositeEngine* compositor = Compositor(scope);
    if (compositor == nullptr) return std::string(kNoCompositor);
    return PlaybackReply(*compositor, layerId, compositor->setVideoPlayback(layerId, active));
  });
  Register(table, "VIDEO_RESTART", CommandGate::Token, [scope](const Command& c) -> std::optional<std::string> {
    const std::string layerId = LayerId(c);
    CompositeEngine* compositor = Compositor(scope);
    if (compositor == nullptr) return std::string(kNoCompositor);
    return PlaybackReply(*compositor, layerId, compositor->restartVideo(layerId));
  });
  Register(table, "VIDEO_SEEK", CommandGate::Token, [scope](const Command& c) { return VideoSeek(scope, c); });
  Register(table, "VIDEO_SET_LOOP", CommandGate::Token, [scope](const Command& c) { return VideoSetLoop(scope, c); });
  Register(table, "VIDEO_GET_STATE", CommandGate::Token, [scope](const Command& c) -> std::optional<std::string> {
    const std::string layerId = LayerId(c);
    CompositeEngine* compositor = Compositor(scope);
    if (compositor == nullptr) return std::string(kNoCompositor);
    const CompositeEngine::VideoState state = compositor->getVideoState(layerId);
    return Compact(json{{"success", true},
                        {"exists", state.exists},
                        {"is_playing", state.playing},
                        {"loop_enabled", state.loopEnabled},
                        {"duration_ms", state.durationMs},
                        {"position_ms", state.positionMs}});
  });
  Register(table, "VIDEO_HOLD_PLAYING", CommandGate::Token, [scope](const Command&) -> std::optional<std::string> {
    CompositeEngine* compositor = Compositor(scope);
    if (compositor == nullptr) return std::string(kNoCompositor);
    // Replies with the ids of the layers the call held; VIDEO_RELEASE_HELD likewise lists those it
    // released.
    return HeldVideosReply(compositor->holdPlayingVideos());
  });
  Register(table, "VIDEO_RELEASE_HELD", CommandGate::Token, [scope](const Command&) -> std::optional<std::string> {
    CompositeEngine* compositor = Compositor(scope);
    if (compositor == nullptr) return std::string(kNoCompositor);
    return HeldVideosReply(compositor->releaseHeldVideos());
  });
}

}  // namespace pexon::tcp
