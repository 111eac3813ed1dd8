#pragma once
// The messages between the engine and its speech-worker child: length-prefixed frames over the
// child's standard input (requests) and a private copy of its standard output (replies). All
// integers little-endian, samples binary32, texts raw bytes.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "transcription/SpeechModel.h"

namespace pexon::transcription::wire {

inline constexpr std::uint32_t kMaxBody = 0x10000000;      // bytes of one frame's body
inline constexpr std::uint32_t kMaxText = 4096;            // bytes of one path or piece text
inline constexpr std::uint64_t kMaxSamples = 0x4000000;    // samples of one transcribe request
inline constexpr std::uint64_t kSmallestPiece = 21;        // bytes of a piece with an empty text

struct LoadRequest {
  std::string path;
  SpeechGpus gpus = SpeechGpus::CpuOnly;
};

struct TranscribeRequest {
  std::int64_t offset_ms = 0;
  std::int32_t threads = 1;
  std::vector<float> samples;
};

using Request = std::variant<LoadRequest, TranscribeRequest>;

struct Reply {
  std::int32_t code = 0;
  std::vector<TimedPiece> pieces;
};

// Whole frames, length prefix included. std::length_error "a speech message is too long" when the
// body would exceed kMaxBody.
std::vector<std::uint8_t> EncodeLoad(const std::string& path, SpeechGpus gpus);
std::vector<std::uint8_t> EncodeTranscribe(std::span<const float> samples, std::int64_t offset_ms,
                                           std::int32_t threads);
std::vector<std::uint8_t> EncodeReply(const Reply& reply);

// Bodies without the length prefix. std::runtime_error with the refusal's text.
Request DecodeRequest(std::span<const std::uint8_t> body);
Reply DecodeReply(std::span<const std::uint8_t> body);

}  // namespace pexon::transcription::wire
