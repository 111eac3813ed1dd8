// Recording family: START_RECORDING opens a part on the recorded-part timelines and starts the
// recorder while it holds the capture devices on; STOP_RECORDING stops it (the file is finished
// on the recorder's own thread); RECORDING_STATUS reports progress, encoder choice and capture
// health.
#include "tcp/RecordingCommands.h"

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/TCPServerContext.h"
#include "composite/ScenePartTimelines.h"
#include "device/CaptureDevices.h"
#include "error/SentryInit.h"
#include "logging/Log.h"
#include "recording/PartAudioListener.h"
#include "tcp/CommandTable.h"
#include "tcp/TranscriptionCommands.h"
#include "telemetry/TelemetryContract.h"
#include "transcription/LiveTranscription.h"

namespace pexon::tcp {

namespace {

using nlohmann::json;
using pexon::recording::PartEdge;
using pexon::recording::PartOpening;

// Prebuilt replies; with no recorder, RECORDING_STATUS answers kIdleRecorder, reading as idle
// rather than an error.
constexpr const char* kNoRecorder = R"({"success":false,"error":"Recording manager not initialized"})";
constexpr const char* kNotRecording = R"({"success":false,"error":"Not recording"})";
constexpr const char* kIdleRecorder = R"({"is_recording":false})";

// The replace handler substitutes invalid UTF-8 in file names or error texts instead of throwing
// during the dump.
std::string Dump(const json& reply) { return reply.dump(-1, ' ', false, json::error_handler_t::replace); }

// A string member, `fallback` when absent; another JSON type throws.
std::string StringOf(const json& request, const char* key, const std::string& fallback = {}) {
  const auto found = request.find(key);
  if (found == request.end()) return fallback;
  // get<std::string> throws for a number, null or other type, so a wrongly typed member fails the
  // command rather than taking the fallback.
  return found->get<std::string>();
}

// A non-empty value must be an identifier.
std::string OptionalIdentifier(const json& request, const char* key) {
  // An absent or empty value skips the identifier check and stays empty; the string returned is
  // the request's own value, not the contract call's result.
  std::string value = StringOf(request, key);
  if (!value.empty()) pexon::telemetry::contract::Identifier(json(value));
  return value;
}

std::optional<PartEdge> ContinueFromOf(const json& request) {
  // Absent continue_from means the part continues nothing; when present it needs both string
  // members, and at accepts only "start" or "end".
  const auto found = request.find("continue_from");
  if (found == request.end()) return std::nullopt;
  const json& edge = *found;
  if (!edge.is_object() || !edge.contains("part_id") || !edge["part_id"].is_string() || !edge.contains("at") ||
      !edge["at"].is_string()) {
    throw std::invalid_argument(R"(continue_from must be {"part_id": string, "at": "start"|"end"})");
  }
  const std::string& at = edge["at"].get_ref<const std::string&>();
  if (at != "start" && at != "end") throw std::invalid_argument(R"(continue_from.at must be "start" or "end")");
  PartEdge result;
  // part_id is taken from the identifier contract's result rather than copied from the request.
  result.partId = pexon::telemetry::contract::Identifier(edge["part_id"]);
  result.at = at == "end" ? PartEdge::At::End : PartEdge::At::Start;
  return result;
}

// The pointer aims into the request, so it is valid only while the request lives; any malformed
// shape throws before transcription starts or the recorder's config is changed.
const json* LiveTranscriptOptionsOf(const json& request) {
  const auto found = request.find("live_transcript");
  if (found == request.end()) return nullptr;
  const json& options = *found;
  if (!options.is_object() || !options.contains("model") || !options["model"].is_string() ||
      !options.contains("output") || !options["output"].is_string()) {
    throw std::invalid_argument(R"(live_transcript must be {"model": string, "output": string})");
  }
  return &options;
}

std::string FailureReply(const std::string& error) { return Dump(json{{"error", error}, {"success", false}}); }

std::optional<std::string> StopRecordingCommand(const TCPServerContext* context) {
  RecordingManager* recorder = context != nullptr ? context->recorder : nullptr;
  // Both a missing recorder and an idle one answer "Not recording", except for the write failure
  // handled below.
  if (recorder == nullptr) return std::string(kNotRecording);
  if (!recorder->isRecording()) {
    // A part that ended because its file could not be written says so rather than "not recording".
    const RecordingManager::Status last = recorder->getStatus();
    if (last.stopReason == "write_failed" && !last.error.empty()) return FailureReply(last.error);
    return std::string(kNotRecording);
  }
  // Read before stopping so the reply names the file that was being written.
  const std::string file = recorder->getStatus().file;
  recorder->stopRecording(IFrameRecorder::StopReason::Requested);
  // The part on the timelines is closed only after the recorder has stopped.
  if (context->partTimelines != nullptr) context->partTimelines->EndPart();
  const RecordingManager::Status status = recorder->getStatus();
  // A part whose file failed is never answered as a success.
  json reply = {{"success", status.error.empty()}, {"recording", false}, {"finalizing", true}, {"file", file}};
  AddEncoderJson(reply, status);
  if (!status.error.empty()) reply["error"] = status.error;
  AddCaptureHealthJson(reply, status);
  ::ReportRecordingCaptureContext(status.cameraFps, status.loopFps, status.measuredFps,
                                              status.cameraDropped, status.cameraFormat);
  PEXON_INFO("recording",
             "[SYNC:CAMERA] recording stopped: measured_fps={:.1f} camera_fps={:.1f} loop_fps={:.1f} "
             "camera_dropped={} format={} (target output_fps={})",
             status.measuredFps, status.cameraFps, status.loopFps, status.cameraDropped,
             status.cameraFormat.empty() ? std::string("unknown") : status.cameraFormat, status.outputFps);
  return Dump(reply);
}

std::optional<std::string> RecordingStatusCommand(const TCPServerContext* context) {
  RecordingManager* recorder = context != nullptr ? context->recorder : nullptr;
  if (recorder == nullptr) return std::string(kIdleRecorder);
  const RecordingManager::Status status = recorder->getStatus();
  // file and current_file carry the same value.
  json reply = {{"is_recording", status.isRecording},
                {"duration_ms", status.durationMs},
                {"frames_written", status.framesWritten}};
  AddEncoderJson(reply, status);
  if (!status.error.empty()) reply["error"] = status.error;
  reply["file"] = status.file;
  reply["current_file"] = status.file;
  reply["is_finalizing"] = status.isFinalizing;
  reply["finalize_total_frames"] = status.finalizeTotalFrames;
  reply["finalize_drained_frames"] = status.finalizeDrainedFrames;
  reply["stop_reason"] = status.stopReason;
  AddCaptureHealthJson(reply, status);
  return Dump(reply);
}

}  // namespace

// Writes into the reply in place, overwriting any same-named keys; each encoder fallback becomes
// an object with code, encoder and reason.
void AddEncoderJson(json& reply, const RecordingManager::Status& status) {
  json fallbacks = json::array();
  for (const auto& attempt : status.encoderFallbacks) {
    fallbacks.push_back({{"code", attempt.code}, {"encoder", attempt.encoder}, {"reason", attempt.reason}});
  }
  reply["encoder"] = status.encoder;
  reply["encoder_fallbacks"] = std::move(fallbacks);
  reply["output_fps"] = status.outputFps;
  reply["video_queue_depth"] = status.videoQueueDepth;
  reply["peak_video_queue_depth"] = status.peakVideoQueueDepth;
  reply["video_frames_dropped"] = status.videoFramesDropped;
  reply["audio_frames_dropped"] = status.audioFramesDropped;
}

void AddCaptureHealthJson(json& reply, const RecordingManager::Status& status) {
  reply["measured_fps"] = status.measuredFps;
  reply["camera_fps"] = status.cameraFps;
  reply["loop_fps"] = status.loopFps;
  reply["camera_dropped"] = status.cameraDropped;
  reply["camera_format"] = status.cameraFormat;
  reply["recording_id"] = status.recordingId;
  reply["part_id"] = status.partId;
  reply["part_duration_ms"] = status.partDurationMs;
  // Cast so both counts are written as unsigned JSON integers whatever their field types.
  reply["camera_frames_count"] = static_cast<std::uint64_t>(status.cameraFramesCount);
  reply["loop_frames_count"] = static_cast<std::uint64_t>(status.loopFramesCount);
}

// Both members were already checked as strings by LiveTranscriptOptionsOf, so these get calls do
// not throw for type.
std::shared_ptr<pexon::recording::PartAudioListener> StartLiveTranscript(const TCPServerContext& context,
                                                                        const json& liveTranscript) {
  return StartLiveTranscription(context, liveTranscript["model"].get<std::string>(),
                                liveTranscript["output"].get<std::string>());
}

// Request parsing that can throw runs before the recorder's config is set; only the live
// transcription is started first, and every failure path below cancels it.
std::string StartRecording(const TCPServerContext& context, const json& request) {
  RecordingManager* recorder = context.recorder;
  if (recorder == nullptr) return kNoRecorder;

  RecordingManager::Config config;
  config.outputDir = StringOf(request, "output_dir");
  config.recordingId = OptionalIdentifier(request, "recording_id");
  config.partId = OptionalIdentifier(request, "part_id");
  // Without audio_device_id the recorder's currently selected device is used.
  config.audioDeviceId = StringOf(request, "audio_device_id", recorder->getSelectedAudioDevice());
  std::tie(config.defaultMicrophone, config.lastMicrophone) = recorder->getMicPreferences();
  config.forceEncoder = StringOf(request, "force_encoder");
  PartOpening opening;
  opening.partId = config.partId;
  opening.continueFrom = ContinueFromOf(request);
  const json* liveTranscript = LiveTranscriptOptionsOf(request);

  std::shared_ptr<pexon::recording::PartAudioListener> listener;
  if (liveTranscript != nullptr) listener = StartLiveTranscript(context, *liveTranscript);
  // A part that does not start takes its live transcription with it.
  const auto cancelLiveTranscript = [&listener] {
    // Only a listener that is a LiveTranscription is cancelled; a null listener is left alone.
    if (auto live = std::dynamic_pointer_cast<pexon::transcription::LiveTranscription>(listener)) live->Cancel();
  };
  config.partListener = listener;
  recorder->setConfig(config);

  bool devicesOff = false;
  std::string error;
  // Passed to StartPart or called directly. When the devices are not leased, devicesOff is set and
  // the recorder is not started; otherwise error keeps startRecording's text, and empty means
  // started.
  const auto start = [&](const std::function<void()>& onStarting) {
    std::optional<pexon::device::CaptureDevices::Lease> lease;
    if (context.captureDevices != nullptr) {
      lease = context.captureDevices->LeaseIfWanted();
      if (!lease) {
        devicesOff = true;
        return false;
      }
    }
    try {
      error = recorder->startRecording(onStarting);
    } catch (const std::filesystem::filesystem_error& e) {
      // The library's text quotes the folder the request named: the reply and the log keep only
      // the reason.
      throw std::runtime_error("the output folder could not be created: " + e.code().message());
    }
    return error.empty();
  };
  bool started = false;
  try {
    if (context.partTimelines != nullptr) {
      // StartPart returns a code: NotStarted means failure, while ContinuesUnknown still counts as
      // started but is logged because the earlier part was not recorded here.
      const int opened = context.partTimelines->StartPart(opening, start);
      started = opened != ScenePartTimelines::NotStarted;
      if (opened == ScenePartTimelines::ContinuesUnknown) {
        PEXON_WARN("recording", "Part {} continues part {}, which this engine did not record: its scene opens as on entering it",
                   opening.partId, opening.continueFrom->partId);
      }
    } else {
      // Without part timelines the recorder starts directly with an empty onStarting callback.
      started = start(std::function<void()>());
    }
  } catch (...) {
    // Any exception, including the rewritten folder error, cancels live transcription before it
    // propagates.
    cancelLiveTranscript();
    throw;
  }

  if (!started) {
    cancelLiveTranscript();
    // The devices-off reply takes precedence because error is empty in that case.
    if (devicesOff) return std::string(kDevicesOffReply);
    return FailureReply(error);
  }
  const RecordingManager::Status status = recorder->getStatus();
  json reply = {{"success", true}, {"file", status.file}};
  AddEncoderJson(reply, status);
  AddCaptureHealthJson(reply, status);
  std::vector<std::pair<std::string, std::string>> rejected;
  // Each rejected encoder is paired with its failure code for the telemetry context.
  for (const auto& attempt : status.encoderFallbacks) rejected.emplace_back(attempt.encoder, attempt.code);
  ::ReportRecordingEncoderContext(status.encoder, rejected);
  return Dump(reply);
}

void AddRecordingCommands(CommandTable& table, const ServerScope& scope) {
  const TCPServerContext* context = scope.context;
  // Only START_RECORDING checks the context here; the stop and status commands handle a null
  // context themselves.
  Register(table, "START_RECORDING", CommandGate::Token, [context](const Command& command) -> std::optional<std::string> {
    if (context == nullptr) return std::string(kNoRecorder);
    return StartRecording(*context, command.request);
  });
  Register(table, "STOP_RECORDING", CommandGate::Token,
           [context](const Command&) { return StopRecordingCommand(context); });
  Register(table, "RECORDING_STATUS", CommandGate::Token,
           [context](const Command&) { return RecordingStatusCommand(context); });
  // The transcription commands belong to the same family: a part may be transcribed while it is
  // recorded, a finished one afterwards.
  AddTranscriptionCommands(table, scope);
}

}  // namespace pexon::tcp
