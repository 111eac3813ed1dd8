// Transcription family: the file transcriber's job and the live transcriptions of recorded parts.
#include "tcp/TranscriptionCommands.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/TCPServerContext.h"
#include "logging/Log.h"
#include "tcp/CommandTable.h"
#include "telemetry/TelemetryContract.h"
#include "telemetry/UniqueId.h"
#include "transcription/LiveTranscription.h"
#include "transcription/ParakeetTranscriber.h"
#include "transcription/SpeechProcess.h"
#include "transcription/Transcript.h"

namespace pexon::tcp {
namespace {

using nlohmann::json;
namespace tx = pexon::transcription;

// Fixed replies kept as ready JSON text; kIdle and kUnknownLive answer status queries that have
// nothing to report on.
constexpr const char* kNoTranscriber = R"({"success":false,"error":"Transcriber not initialized"})";
constexpr const char* kBusy = R"({"success":false,"error":"Transcription already in progress"})";
constexpr const char* kIdle = R"({"status":"idle"})";
constexpr const char* kUnknownLive = R"({"state":"unknown"})";
constexpr const char* kSuccess = R"({"success":true})";

std::int32_t ThreadsHere() { return TranscriptionThreads(std::thread::hardware_concurrency()); }

// The request's string member, "" when absent; another type is refused.
std::string StringOf(const json& request, const char* name) {
  // A present member that is not a string, null included, throws std::invalid_argument naming the
  // member.
  const auto it = request.find(name);
  if (it == request.end()) return {};
  if (!it->is_string()) throw std::invalid_argument(std::string(name) + " must be a string");
  return it->get<std::string>();
}

// The `transcript` member as a path.
std::filesystem::path LiveTranscriptOf(const json& request) {
  const auto it = request.find("transcript");
  // Unlike StringOf, absence is refused as well, since a live transcription is found only by this
  // path.
  if (it == request.end() || !it->is_string()) {
    throw std::invalid_argument("transcript must be the path of a live transcript");
  }
  return std::filesystem::path(it->get<std::string>());
}

// Compact, with no indent; invalid UTF-8 in strings is replaced rather than making dump throw.
std::string Reply(const json& reply) { return reply.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<std::string> StartTranscription(const TCPServerContext& context, const json& request) {
  if (context.transcriber == nullptr) return kNoTranscriber;
  // Members are read before the start, so a wrongly typed one throws before any job begins.
  const std::string file = StringOf(request, "file");
  tx::TranscriptionConfig config;
  config.model_path = StringOf(request, "model");
  config.threads = ThreadsHere();
  config.use_gpu = true;
  const auto id = request.find("operation_id");
  // A caller's operation_id is kept as given; without one a fresh unique id is made. Either one is
  // echoed in the reply, and TranscriptionStatus reports it for the run.
  config.operation_id = pexon::telemetry::contract::Identifier(id != request.end() ? *id : json(benchmark::UniqueId()));
  if (!context.transcriber->transcribeFile(file, config)) return kBusy;
  return Reply({{"operation_id", config.operation_id}, {"success", true}});
}

std::optional<std::string> TranscriptionStatus(const TCPServerContext& context) {
  if (context.transcriber == nullptr) return kIdle;
  // One value of the run, so every member of the reply describes the same moment; only progress is
  // read live.
  const tx::TranscriptionRun run = context.transcriber->run();
  json reply;
  reply["operation_id"] = run.operation_id;
  reply["status"] = tx::TranscriptionStatusName(run.status);
  // Duration is reported only once the run has ended; any other status has none.
  const bool ended = run.status == tx::TranscriptionStatus::Complete || run.status == tx::TranscriptionStatus::Failed ||
                     run.status == tx::TranscriptionStatus::Cancelled;
  if (ended) reply["duration_ms"] = run.elapsed_ms;
  if (run.audio_duration_ms > 0) reply["audio_duration_ms"] = run.audio_duration_ms;
  if (run.status == tx::TranscriptionStatus::Processing) reply["progress"] = context.transcriber->progress();
  // A complete run reports progress 1.0 and the full text with its segments; a failed one reports
  // its error instead.
  if (run.status == tx::TranscriptionStatus::Complete) {
    reply["progress"] = 1.0;
    reply["result"] = {{"full_text", run.result.full_text}, {"segments", tx::segmentsToJson(run.result.segments)}};
  }
  if (run.status == tx::TranscriptionStatus::Failed) reply["error"] = run.result.error;
  return Reply(reply);
}

std::optional<std::string> LiveTranscriptionStatus(const TCPServerContext& context, const json& request) {
  // The path is checked first, so a malformed request is refused even on an engine with no
  // registry.
  const std::filesystem::path path = LiveTranscriptOf(request);
  if (context.liveTranscriptions == nullptr) return kUnknownLive;
  const std::optional<tx::LiveStatus> status = context.liveTranscriptions->Status(path);
  if (!status) return kUnknownLive;
  json reply;
  reply["state"] = tx::LiveStateName(status->state);
  reply["heard_ms"] = status->heard_ms;
  reply["transcribed_ms"] = status->transcribed_ms;
  if (!status->error.empty()) reply["error"] = status->error;
  return Reply(reply);
}

}  // namespace

// Examples: 0 or 1 hardware threads give 1, 6 give 3, 8 give 4, and 16 give 4 as well. 0 is what
// std::thread::hardware_concurrency returns when it cannot tell.
std::int32_t TranscriptionThreads(unsigned hardwareThreads) {
  if (hardwareThreads < 2) return 1;
  return static_cast<std::int32_t>(std::min(hardwareThreads / 2, 4u));
}

std::shared_ptr<tx::LiveTranscription> StartLiveTranscription(const TCPServerContext& context, const std::string& model,
                                                              const std::string& output) {
  if (context.liveTranscriptions == nullptr) {
    PEXON_WARN("transcription", "This engine cannot transcribe a part while it is recorded");
    return nullptr;
  }
  tx::LiveTranscription::Options options;
  options.output = output;
  options.model = tx::ModelNameOf(model);
  options.threads = ThreadsHere();
  // Captures model by value, so the loader stays valid after this call returns.
  options.load = [model]() -> std::unique_ptr<tx::SpeechModel> {
    return tx::SpeechProcess::Load(model, tx::SpeechGpus::DiscreteOnly, tx::SpeechProcess::OwnExecutable());
  };
  options.chunk = tx::ChunkLimits{15.0, 30.0};
  // A start that throws is logged and turned into null, so recording goes on without a transcript.
  try {
    return context.liveTranscriptions->Start(std::move(options));
  } catch (const std::exception& e) {
    PEXON_ERROR("transcription", "The part is recorded without a live transcript: {}", e.what());
    return nullptr;
  }
}

void AddTranscriptionCommands(CommandTable& table, const ServerScope& scope) {
  const TCPServerContext* context = scope.context;
  // Wraps each handler so it receives the server context, or a shared empty one when the scope has
  // none, together with the command's JSON request.
  auto serve = [context](auto body) {
    return [context, body](const Command& command) -> std::optional<std::string> {
      // One empty context for every handler, used when the scope has none; the handlers test its
      // members for null before use.
      static const TCPServerContext kNone;
      return body(context != nullptr ? *context : kNone, command.request);
    };
  };
  Register(table, "START_TRANSCRIPTION", CommandGate::Token, serve(StartTranscription));
  Register(table, "TRANSCRIPTION_STATUS", CommandGate::Token,
           serve([](const TCPServerContext& c, const json&) { return TranscriptionStatus(c); }));
  Register(table, "CANCEL_TRANSCRIPTION", CommandGate::Token,
           serve([](const TCPServerContext& c, const json&) -> std::optional<std::string> {
             // Cancelling reports success even without a transcriber or a running job.
             if (c.transcriber != nullptr) c.transcriber->cancel();
             return kSuccess;
           }));
  Register(table, "LIVE_TRANSCRIPTION_STATUS", CommandGate::Token, serve(LiveTranscriptionStatus));
  Register(table, "CANCEL_LIVE_TRANSCRIPTION", CommandGate::Token,
           serve([](const TCPServerContext& c, const json& request) -> std::optional<std::string> {
             const std::filesystem::path path = LiveTranscriptOf(request);
             // cancelled tells whether a live transcription for that path was stopped; success is
             // true whenever the path was valid.
             const bool cancelled = c.liveTranscriptions != nullptr && c.liveTranscriptions->Cancel(path);
             return Reply({{"cancelled", cancelled}, {"success", true}});
           }));
}

}  // namespace pexon::tcp
