#pragma once
// The engine's side of the speech worker: a SpeechModel whose work happens in a child process
// started from the engine's own executable. A child that dies while loading or on a chunk under a
// GPU policy is replaced by one on the CPU.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transcription/SpeechModel.h"

namespace pexon::platform {
class ChildProcess;
}

namespace pexon::transcription {

class SpeechProcess : public SpeechModel {
 public:
  struct Command {
    std::string executable;
    std::vector<std::string> args;
  };

  ~SpeechProcess() override;
  SpeechProcess(const SpeechProcess&) = delete;
  SpeechProcess& operator=(const SpeechProcess&) = delete;

  // The running executable with "--speech-worker".
  static Command OwnExecutable();
  // A child that has loaded the model, or null when none could, when the path names something
  // other than a regular file, or when `cancelled` turned true while the child loaded (the child
  // is stopped then).
  static std::unique_ptr<SpeechProcess> Load(const std::string& modelPath, SpeechGpus gpus, const Command& command,
                                             const std::function<bool()>& cancelled = [] { return false; });

  int Transcribe(std::span<const float> samples, std::int64_t offset_ms, std::int32_t threads,
                 const std::function<bool()>& cancelled, std::vector<TimedPiece>& pieces) override;

  SpeechGpus Gpus() const { return gpus_; }

 private:
  SpeechProcess(Command command, std::string modelPath, SpeechGpus gpus,
                std::unique_ptr<platform::ChildProcess> child);

  Command command_;
  std::string modelPath_;
  SpeechGpus gpus_;
  std::unique_ptr<platform::ChildProcess> child_;
};

// True, after an error line, when the path names something that is there but is no regular file
// (a FIFO, a device, a folder ...), which is never opened as a model: its open or its reads could
// wait for good.
bool RefuseNonRegularModel(const std::string& modelPath);

// The engine's environment as the speech worker gets it: without the command token and the
// crash-report addresses.
std::vector<std::string> SpeechWorkerEnvironment();

}  // namespace pexon::transcription
