#pragma once
// The Silero voice-activity model, carried in the engine's own constant data, and the decorator
// that hands only the speech of each input to the speech model it wraps.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "transcription/Chunking.h"
#include "transcription/SpeechModel.h"

struct whisper_vad_context;

namespace pexon::transcription {

// The detector's weights, built into the engine (converted from the published network at build
// time and assembled into read-only data under these symbol names).
extern const unsigned char kSileroVadModel[] asm("pexon_silero_vad_model");
extern const std::size_t kSileroVadModelSize asm("pexon_silero_vad_model_size");

// A detector context over the built-in weights, read from memory, on `threads` CPU threads; null
// (after a log line) when it does not load. Released with whisper_vad_free.
whisper_vad_context* OpenSileroVadContext(int threads);

class SileroVad {
 public:
  ~SileroVad();
  SileroVad(const SileroVad&) = delete;
  SileroVad& operator=(const SileroVad&) = delete;

  // Null when the detector does not load (after an error line).
  static std::unique_ptr<SileroVad> Load();
  // Sample ranges (16 kHz) that hold speech. Throws std::runtime_error when the detector fails.
  std::vector<SampleRange> Speech(std::span<const float> samples);

 private:
  explicit SileroVad(whisper_vad_context* context) : context_(context) {}
  whisper_vad_context* context_;
};

class SkipSilence : public SpeechModel {
 public:
  using SpeechFinder = std::function<std::vector<SampleRange>(std::span<const float>)>;

  SkipSilence(std::unique_ptr<SpeechModel> model, SpeechFinder finder)
      : model_(std::move(model)), finder_(std::move(finder)) {}

  // The decorator around `model`; `model` itself when the detector does not load; null for null.
  static std::unique_ptr<SpeechModel> Around(std::unique_ptr<SpeechModel> model);

  int Transcribe(std::span<const float> samples, std::int64_t offset_ms, std::int32_t threads,
                 const std::function<bool()>& cancelled, std::vector<TimedPiece>& pieces) override;

 private:
  std::unique_ptr<SpeechModel> model_;
  SpeechFinder finder_;
};

// The speech worker's model factory: a Parakeet model behind silence skipping.
std::unique_ptr<SpeechModel> LoadAppSpeechModel(const std::string& path, SpeechGpus gpus);

}  // namespace pexon::transcription
