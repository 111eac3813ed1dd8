#pragma once
// What every speech model offers the transcription subsystem: 16 kHz mono samples in, timed pieces
// of text out.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pexon::transcription {

// One decoded piece of text with its time, in the order the model produced it.
struct TimedPiece {
  std::int64_t t0 = 0;  // start, milliseconds from the start of the whole input
  std::int64_t t1 = 0;  // end, same origin
  std::string text;     // without the word marker
  bool word_start = false;

  bool operator==(const TimedPiece&) const = default;
};

// Which GPUs a speech model may run on. Values of 3 or more are invalid.
enum class SpeechGpus : std::uint8_t { CpuOnly = 0, DiscreteOnly = 1, Any = 2 };

// A GPU-class device of the tensor layer's registry: its position among the GPU-class devices,
// in registry order, and its description.
struct SpeechGpu {
  std::int32_t index = 0;
  std::string description;
};

class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  // Transcribes 16 kHz mono `samples`, adding `offset_ms` to every piece's times and appending the
  // pieces (never clearing them). 0 on success, else a failure code. `cancelled` may be polled.
  virtual int Transcribe(std::span<const float> samples, std::int64_t offset_ms, std::int32_t threads,
                         const std::function<bool()>& cancelled, std::vector<TimedPiece>& pieces) = 0;
};

}  // namespace pexon::transcription
