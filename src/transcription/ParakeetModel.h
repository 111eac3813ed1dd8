#pragma once
// A Parakeet model run through the speech runtime on a GPU or on the CPU.
#include <memory>
#include <string>

#include "transcription/SpeechModel.h"

struct parakeet_context;

namespace pexon::transcription {

class ParakeetModel : public SpeechModel {
 public:
  ~ParakeetModel() override;
  ParakeetModel(const ParakeetModel&) = delete;
  ParakeetModel& operator=(const ParakeetModel&) = delete;

  // Loads the model file, on a GPU the policy allows when one loads it, else on the CPU. Null
  // when nothing is at the path or the model does not load.
  static std::unique_ptr<ParakeetModel> Load(const std::string& path, SpeechGpus gpus);

  int Transcribe(std::span<const float> samples, std::int64_t offset_ms, std::int32_t threads,
                 const std::function<bool()>& cancelled, std::vector<TimedPiece>& pieces) override;

  bool OnGpu() const { return onGpu_; }

 private:
  ParakeetModel(std::string path, parakeet_context* context, bool onGpu)
      : path_(std::move(path)), context_(context), onGpu_(onGpu) {}

  std::string path_;
  parakeet_context* context_;
  bool onGpu_;
};

}  // namespace pexon::transcription
