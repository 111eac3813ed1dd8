#include "transcription/SpeechWorker.h"

#include <cstdlib>
#include <vector>

#include "logging/Log.h"
#include "logging/Logging.h"
#include "platform/Threads.h"
#include "platform/process/ChildProcess.h"
#include "transcription/SpeechWire.h"

namespace pexon::transcription {

namespace {

int Fail(const char* what) {
  PEXON_ERROR("transcription", "{}", what);
  return 1;
}

wire::Reply Serve(wire::LoadRequest& load, std::unique_ptr<SpeechModel>& model, const SpeechModelLoader& loader) {
  model.reset();
  try {
    model = loader(load.path, load.gpus);
  } catch (const std::exception& e) {
    PEXON_ERROR("transcription", "Loading the speech model threw: {}", e.what());
    model.reset();
  }
  return wire::Reply{model ? 0 : -1, {}};
}

wire::Reply Serve(wire::TranscribeRequest& request, std::unique_ptr<SpeechModel>& model, const SpeechModelLoader&) {
  wire::Reply reply;
  if (!model) {
    PEXON_ERROR("transcription", "Asked to transcribe a chunk with no model loaded");
    reply.code = -1;
    return reply;
  }
  static const std::function<bool()> kNeverCancelled = [] { return false; };
  try {
    reply.code = model->Transcribe(request.samples, request.offset_ms, request.threads, kNeverCancelled, reply.pieces);
  } catch (const std::exception& e) {
    PEXON_ERROR("transcription", "Transcribing a chunk threw: {}", e.what());
    reply.code = -1;
  }
  if (reply.code != 0) reply.pieces.clear();
  return reply;
}

}  // namespace

int ServeSpeechRequests(std::FILE* requests, std::FILE* answers, const SpeechModelLoader& load) {
  std::unique_ptr<SpeechModel> model;
  std::vector<std::uint8_t> body;
  for (;;) {
    std::uint32_t length = 0;
    const std::size_t got = std::fread(&length, 1, sizeof(length), requests);
    if (got != sizeof(length)) {
      if (got == 0 && std::feof(requests)) return 0;
      return Fail("Reading the engine's request failed");
    }
    if (length > wire::kMaxBody) {
      PEXON_ERROR("transcription", "The engine's request is too long: {} bytes", length);
      return 1;
    }
    if (body.size() < length) body.resize(length);
    if (std::fread(body.data(), 1, length, requests) != length) return Fail("The engine's request ended early");
    wire::Request request;
    try {
      request = wire::DecodeRequest(std::span<const std::uint8_t>(body.data(), length));
    } catch (const std::exception& e) {
      PEXON_ERROR("transcription", "The engine's request is not one: {}", e.what());
      return 1;
    }
    const wire::Reply reply = std::visit([&](auto& r) { return Serve(r, model, load); }, request);
    bool answered = false;
    try {
      const std::vector<std::uint8_t> frame = wire::EncodeReply(reply);
      answered = std::fwrite(frame.data(), 1, frame.size(), answers) == frame.size() && std::fflush(answers) == 0;
    } catch (const std::exception&) {
      answered = false;
    }
    if (!answered) return Fail("Answering the engine failed");
  }
}

void RunSpeechWorker(const SpeechModelLoader& load) {
  static char errorBuffer[65536];
  std::setvbuf(stderr, errorBuffer, _IOFBF, sizeof(errorBuffer));
  logging::InitializeLogging(logging::LogTo::Stderr);
  platform::LowerToBackgroundPriority();
  int status = 1;
  if (std::FILE* answers = platform::TakeStdoutForAnswers()) {
    status = ServeSpeechRequests(stdin, answers, load);
    std::fclose(answers);
  } else {
    PEXON_ERROR("transcription", "The speech process cannot answer: its stdout cannot be set apart");
  }
  logging::ShutdownLogging();
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace pexon::transcription
