#pragma once
// From timed pieces to words, caption-sized segments and the full text; the transcript file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "transcription/SpeechModel.h"

namespace pexon::transcription {

struct WordToken {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string text;
};

struct TranscriptionSegment {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  std::vector<WordToken> words;
};

struct SegmentLimits {
  std::uint64_t max_chars = 84;
  std::int64_t max_gap_ms = 1500;
};

struct TranscriptionResult {
  std::vector<TranscriptionSegment> segments;
  std::string full_text;
  bool ok = false;
  std::string error;
};

std::vector<WordToken> wordsFromPieces(const std::vector<TimedPiece>& pieces);
std::vector<TranscriptionSegment> segmentsFromWords(const std::vector<WordToken>& words, const SegmentLimits& limits);
TranscriptionResult transcriptFromPieces(const std::vector<TimedPiece>& pieces);
nlohmann::json segmentsToJson(const std::vector<TranscriptionSegment>& segments);

// Writes `transcript.json` content to `path` in place. False (after a warning) when the file
// cannot be opened. Text that is not UTF-8 throws before the file is touched.
bool writeTranscriptFile(const std::filesystem::path& path, const TranscriptionResult& result,
                         const std::string& model);

// The model name a transcript carries: the model file's name without folder and extension.
std::string ModelNameOf(const std::string& modelPath);

}  // namespace pexon::transcription
