/*
 * Turns a model's timed text pieces into words, the words into caption-sized segments, and the
 * segments into one full text. It then writes those segments as a JSON transcript file. Data goes
 * through wordsFromPieces, then segmentsFromWords with fixed limits, both called by
 * transcriptFromPieces. segmentsToJson and writeTranscriptFile only read the result.
 */
#include "transcription/Transcript.h"

#include <ctime>
#include <fstream>

#include "logging/Log.h"

namespace pexon::transcription {

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is the code-point count
// of valid UTF-8. For example, "é" stored as two bytes counts 1, so caption width is measured in
// characters rather than bytes.
std::uint64_t CodePoints(const std::string& text) {
  std::uint64_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// True when the word ends in '.', '!' or '?', or in the three-byte sequence compared below. An
// empty word never ends a sentence.
bool EndsSentence(const std::string& word) {
  if (word.empty()) return false;
  const char last = word.back();
  if (last == '.' || last == '!' || last == '?') return true;
  return word.size() >= 3 && word.compare(word.size() - 3, 3, "\xE2\x80\xA6") == 0;
}

// The current time in UTC as "YYYY-MM-DDTHH:MM:SSZ". gmtime_r is the POSIX re-entrant form, so
// concurrent callers do not share a static tm.
std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

// A piece opens a new word when it is flagged as a word start, when it is the first non-empty
// piece, or when an empty flagged piece came just before it. Otherwise its text is glued to the
// last word, whose start stays that of its first piece while its end grows to the latest t1. Empty
// pieces never produce words.
std::vector<WordToken> wordsFromPieces(const std::vector<TimedPiece>& pieces) {
  std::vector<WordToken> words;
  bool pendingStart = true;
  for (const TimedPiece& piece : pieces) {
    if (piece.text.empty()) {
      if (piece.word_start) pendingStart = true;
      continue;
    }
    if (piece.word_start || pendingStart || words.empty()) {
      words.push_back(WordToken{piece.t0, piece.t1, piece.text});
    } else {
      WordToken& last = words.back();
      last.text += piece.text;
      last.end = std::max(last.end, piece.t1);
    }
    pendingStart = false;
  }
  return words;
}

// Greedy: each word either joins the last segment after one space or opens a new segment. count
// holds the open segment's width in code points, separating spaces included.
std::vector<TranscriptionSegment> segmentsFromWords(const std::vector<WordToken>& words, const SegmentLimits& limits) {
  std::vector<TranscriptionSegment> segments;
  std::uint64_t count = 0;
  for (const WordToken& word : words) {
    const std::uint64_t n = CodePoints(word.text);
    bool open = segments.empty();
    if (!open) {
      const WordToken& last = segments.back().words.back();
      // A new segment starts after a sentence-ending word, after a gap of at least max_gap_ms, or
      // when one space plus the word would pass max_chars. With 84, a segment at 80 code points
      // and a 4-code-point word give 85, so the word opens the next segment. A single word longer
      // than the limit still gets a segment of its own.
      open = EndsSentence(last.text) || word.start - last.end >= limits.max_gap_ms ||
             count + 1 + n > limits.max_chars;
    }
    if (open) {
      segments.push_back(TranscriptionSegment{word.start, word.end, word.text, {word}});
      count = n;
    } else {
      TranscriptionSegment& s = segments.back();
      s.text += " " + word.text;
      s.end_ms = std::max(s.end_ms, word.end);
      s.words.push_back(word);
      count += 1 + n;
    }
  }
  return segments;
}

TranscriptionResult transcriptFromPieces(const std::vector<TimedPiece>& pieces) {
  TranscriptionResult result;
  // Fixed limits of 84 code points and a 1500 gap. The segments are joined with single spaces, and
  // the address comparison skips the separator before the first one. The result is marked ok
  // whatever the pieces held.
  result.segments = segmentsFromWords(wordsFromPieces(pieces), SegmentLimits{84, 1500});
  for (const TranscriptionSegment& s : result.segments) {
    if (&s != &result.segments.front()) result.full_text += " ";
    result.full_text += s.text;
  }
  result.ok = true;
  return result;
}

nlohmann::json segmentsToJson(const std::vector<TranscriptionSegment>& segments) {
  nlohmann::json array = nlohmann::json::array();
  for (const TranscriptionSegment& s : segments) {
    nlohmann::json words = nlohmann::json::array();
    for (const WordToken& w : s.words) words.push_back({{"start_ms", w.start}, {"end_ms", w.end}, {"text", w.text}});
    array.push_back({{"start_ms", s.start_ms}, {"end_ms", s.end_ms}, {"text", s.text}, {"words", std::move(words)}});
  }
  return array;
}

bool writeTranscriptFile(const std::filesystem::path& path, const TranscriptionResult& result,
                         const std::string& model) {
  nlohmann::json object;
  object["version"] = 1;
  object["model"] = model;
  object["created_at"] = UtcNow();
  // The duration is the last segment's end, or 0 for an empty transcript.
  object["duration_ms"] = result.segments.empty() ? std::int64_t{0} : result.segments.back().end_ms;
  object["segments"] = segmentsToJson(result.segments);
  // Serialised before the file is opened, so text that cannot be written leaves a file untouched.
  const std::string text = object.dump(2);
  // Opening with truncation empties any existing file, which is why the text is serialised before
  // this point.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    PEXON_WARN("transcription", "Failed to write sidecar: {}", path.string());
    return false;
  }
  out << text;
  out.close();
  PEXON_INFO("transcription", "Sidecar written: {}", path.string());
  return true;
}

// The path's stem: "/models/small.bin" gives "small".
std::string ModelNameOf(const std::string& modelPath) { return std::filesystem::path(modelPath).stem().string(); }

}  // namespace pexon::transcription
