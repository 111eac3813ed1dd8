/*
 * Keeps a note of the part being recorded and acts on a note left behind at the next start. Begin
 * writes {"file": path} to a temporary file and swaps it over the note, and End deletes the note.
 * RecoverAtStart reads a left-over note, checks that it names an absolute recording.mp4, removes
 * an interrupted conversion file, repairs the part, and warns only when the part's integrity
 * record still holds null. One mutex serializes all three methods.
 */
#include "recording/UnfinishedPartJournal.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "logging/Log.h"
#include "recording/Mp4PartFile.h"
#include "util/DurableFile.h"

namespace pexon::recording {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "recording";
// A note holds one short path, so a file over 64 KiB is treated as unreadable.
constexpr std::size_t kLongestNote = 64 * 1024;
constexpr const char* kPartFileName = "recording.mp4";
constexpr const char* kIntegrityFileName = "recording-integrity.json";
constexpr const char* kUnsealedIntegrity = R"({"audio_frames_dropped":null})";

// The whole of a small file; none when it is missing, unreadable or longer than `limit`.
std::optional<std::string> ReadSmallFile(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // Reads one byte more than the limit, which is how an over-long file is found: a 65537-byte note
  // against a 65536 limit is refused.
  text.resize(limit + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad() || static_cast<std::size_t>(in.gcount()) > limit) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The log's wording for a repair result; Regular and Whole share one sentence.
const char* Outcome(PartRepair repair) {
  switch (repair) {
    case PartRepair::Regular:
    case PartRepair::Whole:
      return "it plays as it is";
    case PartRepair::Cut:
      return "its torn end was cut off: it plays up to its last whole fragment";
    case PartRepair::NoMedia:
      return "it holds no recorded media";
    case PartRepair::NotPlayable:
      break;
  }
  return "it could not be made playable";
}

}  // namespace

UnfinishedPartJournal::UnfinishedPartJournal(fs::path note) : note_(std::move(note)) {}

void UnfinishedPartJournal::Begin(const fs::path& part) {
  std::lock_guard lock(mutex_);
  // Written beside the note and swapped in by Replace, so the note is either absent or whole.
  const fs::path temporary = note_.parent_path() / (note_.filename().string() + ".tmp");
  bool ok = pexon::telemetry::durable::EnsureDirectory(note_.parent_path());
  if (ok) {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << nlohmann::json{{"file", part.string()}}.dump();
    out.close();
    ok = !out.fail() && pexon::telemetry::durable::Replace(temporary, note_);
  }
  if (!ok) {
    PEXON_WARN(kLog, "The note of the part being recorded could not be written: after a crash, the next start will not look at {}",
               part.string());
  }
}

void UnfinishedPartJournal::End() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  // Every error is ignored, including a note that does not exist.
  fs::remove(note_, ec);
}

void UnfinishedPartJournal::RecoverAtStart() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (!fs::exists(note_, ec)) return;
  const std::optional<std::string> text = ReadSmallFile(note_, kLongestNote);
  // Parsed without exceptions: bad JSON gives a discarded value, which fails the object check
  // below.
  nlohmann::json note = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  const bool readable = note.is_object() && note.contains("file") && note["file"].is_string();
  const fs::path part = readable ? fs::path(note["file"].get<std::string>()) : fs::path();
  // Only an absolute path to a file named recording.mp4 is acted on, so repair never opens a file
  // under any other name.
  if (!readable || !part.is_absolute() || part.filename() != kPartFileName) {
    PEXON_WARN(kLog, "The note of an unfinished recording part does not read: it is set aside");
    // If the rename fails the note is deleted instead, so a bad note is not read again at every
    // start.
    fs::rename(note_, note_.parent_path() / (note_.filename().string() + ".bad"), ec);
    if (ec) fs::remove(note_, ec);
    return;
  }
  // A conversion the crash interrupted leaves its hidden file; the part file itself is untouched.
  fs::remove(Mp4PartFile::ConversionPath(part), ec);
  const std::optional<std::string> integrity = ReadSmallFile(part.parent_path() / kIntegrityFileName, 256);
  // Repair runs whether or not the record is sealed; only the warning depends on it. The test is
  // exact text, the same text WriteIntegrity writes for null.
  const PartRepair repair = RepairUnfinishedPart(part);
  if (integrity && *integrity == kUnsealedIntegrity) {
    PEXON_WARN(kLog, "A recording part was left unfinished by the last run: {} -- {}", part.string(), Outcome(repair));
  }
  fs::remove(note_, ec);
}

}  // namespace pexon::recording
