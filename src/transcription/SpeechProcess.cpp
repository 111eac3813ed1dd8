#include "transcription/SpeechProcess.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "logging/Log.h"
#include "platform/Paths.h"
#include "platform/process/ChildProcess.h"
#include "transcription/SpeechWire.h"
#include "util/ClientText.h"

namespace pexon::transcription {

namespace {

using Frame = std::vector<std::uint8_t>;

enum class Asked { Answered = 0, Gone = 1, Cancelled = 2 };

struct Started {
  std::unique_ptr<platform::ChildProcess> child;
  bool endedWhileLoading = false;
};

Asked Ask(platform::ChildProcess& child, const Frame& request, const std::function<bool()>& cancelled,
          wire::Reply& reply) {
  if (!child.Write(request.data(), request.size())) return Asked::Gone;
  while (!child.Readable(50)) {
    if (cancelled()) return Asked::Cancelled;
  }
  std::uint32_t length = 0;
  if (!child.Read(&length, sizeof(length))) return Asked::Gone;
  if (length > wire::kMaxBody) {
    PEXON_ERROR("transcription", "The speech process answered with {} bytes", length);
    return Asked::Gone;
  }
  Frame body(length);
  if (!child.Read(body.data(), body.size())) return Asked::Gone;
  try {
    reply = wire::DecodeReply(body);
  } catch (const std::exception& e) {
    PEXON_ERROR("transcription", "The speech process's answer is not one: {}", e.what());
    return Asked::Gone;
  }
  return Asked::Answered;
}

// How the child ended, giving it 2 s to finish ending; one still running is killed.
std::string HowItEnded(platform::ChildProcess& child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!child.Ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child.Kill();
  return child.Ended().value_or("an unknown end");
}

Started Start(const SpeechProcess::Command& command, const std::string& modelPath, SpeechGpus gpus,
              const std::function<bool()>& cancelled) {
  Started started;
  std::unique_ptr<platform::ChildProcess> child;
  try {
    child = std::make_unique<platform::ChildProcess>(command.executable, command.args, SpeechWorkerEnvironment());
  } catch (const std::exception& e) {
    PEXON_ERROR("transcription", "The speech process did not start: {}", e.what());
    return started;
  }
  wire::Reply reply;
  const Asked asked = Ask(*child, wire::EncodeLoad(modelPath, gpus), cancelled, reply);
  if (asked == Asked::Gone) {
    started.endedWhileLoading = true;
    PEXON_ERROR("transcription", "The speech process ended while it loaded the model ({})", HowItEnded(*child));
    return started;
  }
  if (asked == Asked::Cancelled || reply.code != 0) return started;
  started.child = std::move(child);
  return started;
}

}  // namespace

bool RefuseNonRegularModel(const std::string& modelPath) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(modelPath, error);
  if (!std::filesystem::exists(status) || std::filesystem::is_regular_file(status)) return false;
  PEXON_ERROR("transcription", "The speech model is not a regular file: {}", pexon::util::SanitizedText(modelPath, 4096));
  return true;
}

std::vector<std::string> SpeechWorkerEnvironment() {
  std::vector<std::string> environment;
  for (std::string& entry : platform::process::CurrentEnvironment()) {
    if (entry.starts_with("PEXON_TCP_AUTH_TOKEN=") || entry.starts_with("PEXON_SENTRY_DSN_")) continue;
    environment.push_back(std::move(entry));
  }
  return environment;
}

SpeechProcess::SpeechProcess(Command command, std::string modelPath, SpeechGpus gpus,
                             std::unique_ptr<platform::ChildProcess> child)
    : command_(std::move(command)), modelPath_(std::move(modelPath)), gpus_(gpus), child_(std::move(child)) {}

SpeechProcess::~SpeechProcess() = default;

SpeechProcess::Command SpeechProcess::OwnExecutable() {
  return Command{pexon::getExecutablePath().string(), {"--speech-worker"}};
}

std::unique_ptr<SpeechProcess> SpeechProcess::Load(const std::string& modelPath, SpeechGpus gpus,
                                                   const Command& command, const std::function<bool()>& cancelled) {
  if (RefuseNonRegularModel(modelPath)) return nullptr;
  Started started = Start(command, modelPath, gpus, cancelled);
  if (gpus != SpeechGpus::CpuOnly && !started.child && started.endedWhileLoading && !cancelled()) {
    PEXON_WARN("transcription", "Loading the speech model on the CPU instead");
    started = Start(command, modelPath, SpeechGpus::CpuOnly, cancelled);
    gpus = SpeechGpus::CpuOnly;
  }
  if (!started.child) return nullptr;
  return std::unique_ptr<SpeechProcess>(new SpeechProcess(command, modelPath, gpus, std::move(started.child)));
}

int SpeechProcess::Transcribe(std::span<const float> samples, std::int64_t offset_ms, std::int32_t threads,
                              const std::function<bool()>& cancelled, std::vector<TimedPiece>& pieces) {
  if (!child_) return -1;
  const Frame request = wire::EncodeTranscribe(samples, offset_ms, threads);
  wire::Reply reply;
  Asked asked = Ask(*child_, request, cancelled, reply);
  if (asked == Asked::Gone && gpus_ != SpeechGpus::CpuOnly && !cancelled()) {
    PEXON_WARN("transcription", "The speech process ended on a chunk ({}): transcribing it, and the rest, on the CPU",
               HowItEnded(*child_));
    gpus_ = SpeechGpus::CpuOnly;
    Started fresh = Start(command_, modelPath_, SpeechGpus::CpuOnly, cancelled);
    child_ = std::move(fresh.child);
    if (!child_) return -1;
    asked = Ask(*child_, request, cancelled, reply);
  }
  if (asked == Asked::Gone) {
    PEXON_ERROR("transcription", "The speech process ended on a chunk ({})", HowItEnded(*child_));
    child_.reset();
    return -1;
  }
  if (asked == Asked::Cancelled) {
    child_.reset();
    return -1;
  }
  if (reply.code == 0) {
    pieces.insert(pieces.end(), std::make_move_iterator(reply.pieces.begin()),
                  std::make_move_iterator(reply.pieces.end()));
  }
  return reply.code;
}

}  // namespace pexon::transcription
