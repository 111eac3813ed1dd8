// Chroma family: CHROMA_UPDATE, SUBSCRIBE_PERSON_MATTE, MEASURE_PERSON_MATTE, SET_UP_KEY, CHROMA_PEEK,
// GET_FLIP, TOGGLE_FLIP, GET_CAMERA_ZOOM, SET_CAMERA_ZOOM.
#include "tcp/ChromaCommands.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/TCPServerContext.h"
#include "chroma/ChromaKeyParams.h"
#include "chroma/ChromaKeyProcessor.h"
#include "chroma/FitKey.h"
#include "chroma/PersonMatteReport.h"
#include "logging/Log.h"
#include "pipeline/FrameBridges.h"
#include "platform/Paths.h"
#include "tcp/SocketIO.h"

namespace pexon::tcp {

namespace {

using nlohmann::json;

constexpr const char* kPlainSuccess = R"({"success":true})";
constexpr const char* kNoViewReply = R"({"success":false,"error":"unavailable"})";
constexpr const char* kNonFiniteReply = R"({"success":false,"error":"non-finite value"})";
constexpr const char* kFlipOn = R"({"enabled":true})";
constexpr const char* kFlipOff = R"({"enabled":false})";
constexpr const char* kNoChromaProcessor = "the engine has no chroma processor";
constexpr const char* kEngineVersion = "2.1.0";
constexpr long kMatteStreamSendTimeoutMs = 500;
constexpr long kMatteWaitMs = 500;
// Number of camera pictures SET_UP_KEY collects before fitting a key.
constexpr int kKeySamples = 6;
constexpr long kKeySampleTimeoutMs = 500;
// Pause before each sample after the first; with 6 samples that makes 5 pauses, on top of up to
// 500 ms of waiting for each sample.
constexpr std::chrono::milliseconds kKeySamplePause{150};

std::optional<std::string> ChromaUpdate(const ServerScope& scope, const Command& command) {
  const TCPServerContext* context = scope.context;
  // All three are needed: the settings, the lock that guards them and the context holding both.
  if (context == nullptr || context->chromaSettings == nullptr || context->chromaLock == nullptr) {
    return ErrorReply("the engine has no chroma key settings");
  }
  const json& request = command.request;
  if (!request.is_object() || !request.contains("chroma_key") || !request["chroma_key"].is_object()) {
    return ErrorReply("CHROMA_UPDATE needs a chroma_key object");
  }
  const json& update = request["chroma_key"];
  try {
    // Throws invalid_argument for a malformed person_matte_start, which the catch below answers;
    // an absent key gives 0 by 0.
    const auto [width, height] = ParsePersonMatteStart(request);
    PersonMatteStart start;
    start.width = width;
    start.height = height;
    start.report = context->personMatteReport;

    // The update is first tried on a copy taken under the lock, so an update that throws leaves
    // the live settings untouched.
    ChromaKeyParams trial;
    {
      std::lock_guard lock(*context->chromaLock);
      trial = *context->chromaSettings;
    }
    ApplyChromaKeyUpdate(update, trial);

    // Virtual mode is accepted only after the keyer prepares the person matte; reason starts as
    // the missing-processor text and the keyer may replace it on failure.
    if (trial.greenScreen == GreenScreenMode::Virtual) {
      std::string reason = kNoChromaProcessor;
      if (context->chromaKeyer == nullptr || !context->chromaKeyer->preparePersonMatte(start, reason)) {
        PEXON_ERROR("chroma", "CHROMA_UPDATE: Virtual Green Screen unavailable: {}", reason);
        return ErrorReply("Virtual Green Screen is unavailable: " + reason);
      }
    }
    {
      // The same update is applied again to the live settings rather than assigning trial, so the
      // live object is not overwritten by the earlier copy.
      std::lock_guard lock(*context->chromaLock);
      ApplyChromaKeyUpdate(update, *context->chromaSettings);
    }
  } catch (const std::exception& e) {
    PEXON_ERROR("chroma", "CHROMA_UPDATE rejected: {}", e.what());
    return ErrorReply(e.what());
  }
  return std::string(kPlainSuccess);
}

std::optional<std::string> SubscribePersonMatte(const ServerScope& scope, const Command& command) {
  const std::shared_ptr<PersonMatteReport> report =
      scope.context != nullptr ? scope.context->personMatteReport : nullptr;
  if (!report) return ErrorReply("the person matte report is not initialized");

  const int fd = command.socket;
  SetSendTimeout(fd, kMatteStreamSendTimeoutMs);
  // The model's .xml path and the matching .bin path beside the executable are reported in every
  // state line; u8string is converted through char pointers to fit the std::string vector.
  std::filesystem::path model = pexon::getExecutableDir() / "PersonMatte.xml";
  std::vector<std::string> models;
  models.push_back(std::string(reinterpret_cast<const char*>(model.u8string().c_str())));
  model.replace_extension(".bin");
  models.push_back(std::string(reinterpret_cast<const char*>(model.u8string().c_str())));

  auto line = [&](const PersonMatteReport::State& state) {
    return BuildPersonMatteStateJson(state.dropped, state.width, state.height, kEngineVersion, models);
  };
  PersonMatteReport::State state = report->state();
  // The current state is sent at once, then only states with a newer revision.
  if (!SendNdjsonLine(fd, line(state))) return std::nullopt;
  std::uint64_t sent = state.revision;
  // With no running flag the loop ends only on report shutdown, a failed write or the client
  // hanging up.
  while (scope.running == nullptr || scope.running->load()) {
    if (report->isShutdown()) break;
    PersonMatteReport::State newer;
    // A false return means no newer state arrived within the wait; the loop still checks for a
    // closed peer before waiting again.
    if (report->waitNewerThan(sent, kMatteWaitMs, newer)) {
      if (!SendNdjsonLine(fd, line(newer))) break;
      sent = newer.revision;
    }
    if (PeerClosed(fd)) break;
  }
  return std::nullopt;
}

std::optional<std::string> MeasurePersonMatte(const ServerScope& scope) {
  std::string reason = kNoChromaProcessor;
  ChromaKeyProcessor* keyer = scope.context != nullptr ? scope.context->chromaKeyer : nullptr;
  // reason is passed by reference so the keyer can replace the default text with its own cause.
  if (keyer == nullptr) return ErrorReply(reason);
  const std::optional<PersonMatteMeasurement> measurement = keyer->measurePersonMatte(reason);
  if (!measurement) return ErrorReply(reason);
  return BuildPersonMatteMeasurementJson(*measurement).dump();
}

std::optional<std::string> SetUpKeyCommand(const ServerScope& scope) {
  // A missing context passes a null bridge, which SetUpKeyReply turns into an error reply.
  return SetUpKeyReply(scope.context != nullptr ? scope.context->sampleBridge : nullptr, kKeySamplePause);
}

std::optional<std::string> ChromaPeek(const ServerScope& scope, const Command& command) {
  std::atomic<bool>* peek = scope.context != nullptr ? scope.context->chromaPeek : nullptr;
  if (peek == nullptr) return ErrorReply("the engine has no preview to peek in");
  const json& request = command.request;
  // "on" must be a JSON boolean; numbers or strings are refused rather than converted.
  if (!request.is_object() || !request.contains("on") || !request["on"].is_boolean()) {
    return ErrorReply("CHROMA_PEEK needs a boolean on");
  }
  peek->store(request["on"].get<bool>());
  return std::string(kPlainSuccess);
}

const char* BoolText(bool value) { return value ? "true" : "false"; }

std::optional<std::string> GetFlip(const ServerScope& scope) {
  std::atomic<bool>* flip = scope.context != nullptr ? scope.context->mirrorOff : nullptr;
  // A missing pointer reads as disabled.
  return std::string(flip != nullptr && flip->load() ? kFlipOn : kFlipOff);
}

std::optional<std::string> ToggleFlip(const ServerScope& scope, const CameraSettingsStore& store) {
  std::atomic<bool>* flip = scope.context != nullptr ? scope.context->mirrorOff : nullptr;
  if (flip == nullptr) {
    PEXON_WARN("tcp", "TOGGLE_FLIP: camera orientation pointer is null");
    return std::string(kFlipOff);
  }
  // One static mutex serialises toggles from all connections, so two concurrent toggles cannot
  // both read the same old value; the atomic alone does not make the load and store one step.
  static std::mutex toggles;
  std::lock_guard lock(toggles);
  const bool old = flip->load();
  const bool now = !old;
  flip->store(now);
  // Without a saveFlip function the toggle counts as unsaved and takes the error reply below,
  // though the live value has already changed.
  const bool saved = store.saveFlip ? store.saveFlip(now) : false;
  if (saved) {
    PEXON_INFO("tcp", "TOGGLE_FLIP: {} -> {}", BoolText(old), BoolText(now));
  } else {
    PEXON_ERROR("tcp", "TOGGLE_FLIP: {} -> {} applied but not saved; the next start uses the old one", BoolText(old),
                BoolText(now));
    // The live value changed, but the caller must learn that the next start will not keep it.
    return json{{"enabled", now}, {"error", "the flip is applied but could not be saved"}, {"success", false}}.dump();
  }
  return std::string(now ? kFlipOn : kFlipOff);
}

json ViewJson(const pexon::frame::CameraView& view) {
  return json{{"pan_x", double(view.panX)}, {"pan_y", double(view.panY)}, {"zoom", double(view.zoom)}};
}

// A number, or a boolean taken as 0 or 1; another type is the JSON library's type error.
std::optional<float> ViewValue(const json& request, const char* name) {
  // A non-object request reports every field as absent, so the view stays as it is.
  if (!request.is_object()) return std::nullopt;
  const auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>() ? 1.0f : 0.0f;
  return static_cast<float>(it->get<double>());
}

std::optional<std::string> SetCameraZoom(CameraViewSettings& settings, const Command& command) {
  if (!settings.HasView()) {
    PEXON_WARN("tcp", "SET_CAMERA_ZOOM: zoom pointers are null");
    return std::string(kNoViewReply);
  }
  CameraViewChange change;
  change.zoom = ViewValue(command.request, "zoom");
  change.pan_x = ViewValue(command.request, "pan_x");
  change.pan_y = ViewValue(command.request, "pan_y");
  // nullopt comes back when no view is published or the merged values are not finite.
  const std::optional<AppliedCameraView> applied = settings.Apply(change);
  if (!applied) {
    PEXON_WARN("tcp", "SET_CAMERA_ZOOM: rejected non-finite input");
    return std::string(kNonFiniteReply);
  }
  const auto& v = applied->view;
  if (applied->persisted) {
    PEXON_INFO("tcp", "SET_CAMERA_ZOOM: zoom={:.2f} pan=({:.2f},{:.2f})", v.zoom, v.panX, v.panY);
  } else {
    PEXON_ERROR("tcp", "SET_CAMERA_ZOOM: applied but failed to persist zoom={:.2f} pan=({:.2f},{:.2f})", v.zoom, v.panX,
                v.panY);
  }
  json reply = ViewJson(v);
  // success reports whether the view was saved; the new view is already live even when it is
  // false.
  reply["success"] = applied->persisted;
  return reply.dump();
}

}  // namespace

CameraViewSettings::CameraViewSettings(pexon::frame::PublishedCameraView* view, Persist persist)
    : view_(view), persist_(std::move(persist)) {}

pexon::frame::CameraView CameraViewSettings::Read() const {
  // Takes mutex_ before the view's own mutex, the same order as Apply.
  std::lock_guard lock(mutex_);
  if (view_ == nullptr) return pexon::frame::CameraView{};
  std::lock_guard viewLock(view_->mutex);
  return view_->view;
}

// Fields left out of the change keep their published values. For example, zoom 5 with pan_x -2 is
// applied as zoom 3 and pan_x -1, with pan_y unchanged.
std::optional<AppliedCameraView> CameraViewSettings::Apply(const CameraViewChange& change) {
  std::lock_guard lock(mutex_);
  if (view_ == nullptr) return std::nullopt;
  // The published view is copied under its mutex, which is released while the change is merged in.
  pexon::frame::CameraView merged;
  {
    std::lock_guard viewLock(view_->mutex);
    merged = view_->view;
  }
  if (change.zoom) merged.zoom = *change.zoom;
  if (change.pan_x) merged.panX = *change.pan_x;
  if (change.pan_y) merged.panY = *change.pan_y;
  // Checked after merging, so a non-finite value already in the published view is refused as well.
  if (!std::isfinite(merged.zoom) || !std::isfinite(merged.panX) || !std::isfinite(merged.panY)) return std::nullopt;
  // Zoom is kept within 1 to 3 and each pan within -1 to 1.
  merged.zoom = std::clamp(merged.zoom, 1.0f, 3.0f);
  merged.panX = std::clamp(merged.panX, -1.0f, 1.0f);
  merged.panY = std::clamp(merged.panY, -1.0f, 1.0f);
  {
    std::lock_guard viewLock(view_->mutex);
    view_->view = merged;
  }
  AppliedCameraView applied;
  applied.view = merged;
  // persist_ runs while mutex_ is still held, so concurrent Apply calls are serialised including
  // the save; a missing persist_ counts as not saved.
  applied.persisted = persist_ ? persist_(merged) : false;
  return applied;
}

// An absent key gives {0, 0}; otherwise the value must be two positive integers within int32
// range. For example, [1280, 720] gives {1280, 720}, while [0, 720] or [1280.0, 720] throws.
std::pair<int, int> ParsePersonMatteStart(const json& request) {
  if (!request.is_object()) return {0, 0};
  const auto it = request.find("person_matte_start");
  if (it == request.end()) return {0, 0};
  const json& value = *it;
  auto positive = [](const json& v, int& out) {
    if (!v.is_number_integer()) return false;
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u == 0 || u > std::uint64_t(std::numeric_limits<std::int32_t>::max())) return false;
      out = int(u);
      return true;
    }
    const auto s = v.get<std::int64_t>();
    if (s <= 0 || s > std::numeric_limits<std::int32_t>::max()) return false;
    out = int(s);
    return true;
  };
  int width = 0, height = 0;
  if (!value.is_array() || value.size() != 2 || !positive(value[0], width) || !positive(value[1], height)) {
    throw std::invalid_argument("person_matte_start must be [width, height] in pixels, got " +
                                DescribeClientValue(value));
  }
  return {width, height};
}

json BuildPersonMatteStateJson(bool dropped, int width, int height, const std::string& engine,
                               const std::vector<std::string>& models) {
  json line;
  line["dropped"] = dropped;
  line["engine"] = engine;
  line["model"] = models;
  // A width of 0, the value for an absent person_matte_start, sends size as null.
  line["size"] = width > 0 ? json::array({width, height}) : json(nullptr);
  return line;
}

json BuildPersonMatteMeasurementJson(const PersonMatteMeasurement& m) {
  json reply;
  reply["full"] = m.full;
  reply["measured"] = json::array({m.measured[0], m.measured[1]});
  reply["most_ms"] = m.most_ms;
  reply["runs_ms"] = m.runs_ms;
  reply["start"] = json::array({m.start[0], m.start[1]});
  reply["success"] = true;
  return reply;
}

std::string SetUpKeyReply(pexon::frame::CameraSampleBridge* bridge, std::chrono::milliseconds pause) {
  using Bridge = pexon::frame::CameraSampleBridge;
  if (bridge == nullptr) return ErrorReply("the engine takes no camera samples");
  std::vector<cv::Mat> pictures;
  for (int i = 0; i < kKeySamples; ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    Bridge::Captured sample = bridge->Capture(pexon::frame::CameraSampleSpec{}, kKeySampleTimeoutMs);
    // Any outcome other than an answer stops the whole set-up with no key fitted; the default case
    // covers every remaining outcome.
    switch (sample.outcome) {
      case Bridge::kAnswered:
        pictures.push_back(std::move(sample.result));
        break;
      case Bridge::kFailed:
        return ErrorReply("the camera has no picture to set the key up from");
      case Bridge::kTimedOut:
        return ErrorReply("the camera sent no picture in time");
      default:
        return ErrorReply("the engine is shutting down");
    }
  }

  const pexon::chroma::SetUpKey key = pexon::chroma::FitKey(pictures);
  json reply;
  reply["success"] = true;
  // success is true for all three results; only "fit" carries the key colour, similarity,
  // smoothness and range.
  switch (key.outcome) {
    case pexon::chroma::KeyFitOutcome::Fit:
      reply["result"] = "fit";
      reply["key_color"] = json::array({key.keyColor.r, key.keyColor.g, key.keyColor.b});
      reply["similarity"] = key.similarity;
      reply["smoothness"] = key.smoothness;
      reply["range"] = {{"max", key.max}, {"min", key.min}};
      break;
    case pexon::chroma::KeyFitOutcome::NoScreen:
      reply["result"] = "no_screen";
      break;
    // Any outcome besides Fit and NoScreen is reported as inseparable.
    default:
      reply["result"] = "inseparable";
      break;
  }
  std::string text = reply.dump();
  PEXON_INFO("chroma", "SET_UP_KEY: {}", text);
  return text;
}

void AddChromaCommands(CommandTable& table, const ServerScope& scope) {
  // Uses DevicesFileStore for saving the flip and view; the other overload lets a different store
  // be passed in.
  AddChromaCommands(table, scope, DevicesFileStore());
}

void AddChromaCommands(CommandTable& table, const ServerScope& scope, CameraSettingsStore store) {
  pexon::frame::PublishedCameraView* view = scope.context != nullptr ? scope.context->cameraView : nullptr;
  // Shared so both zoom handlers use one CameraViewSettings and its mutex.
  auto settings = std::make_shared<CameraViewSettings>(view, store.saveView);

  Register(table, "CHROMA_UPDATE", CommandGate::Token,
           [scope](const Command& command) { return ChromaUpdate(scope, command); });
  Register(table, "SUBSCRIBE_PERSON_MATTE", CommandGate::Token,
           [scope](const Command& command) { return SubscribePersonMatte(scope, command); },
           CommandKind::Stream);
  Register(table, "MEASURE_PERSON_MATTE", CommandGate::Token,
           [scope](const Command&) { return MeasurePersonMatte(scope); });
  Register(table, "SET_UP_KEY", CommandGate::Token, [scope](const Command&) { return SetUpKeyCommand(scope); });
  Register(table, "CHROMA_PEEK", CommandGate::Token,
           [scope](const Command& command) { return ChromaPeek(scope, command); });
  Register(table, "GET_FLIP", CommandGate::Token, [scope](const Command&) { return GetFlip(scope); });
  Register(table, "TOGGLE_FLIP", CommandGate::Token,
           [scope, store](const Command&) { return ToggleFlip(scope, store); });
  Register(table, "GET_CAMERA_ZOOM", CommandGate::Token,
           [settings](const Command&) -> std::optional<std::string> { return ViewJson(settings->Read()).dump(); });
  Register(table, "SET_CAMERA_ZOOM", CommandGate::Token,
           [settings](const Command& command) { return SetCameraZoom(*settings, command); });
}

}  // namespace pexon::tcp
