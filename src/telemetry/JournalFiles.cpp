/*
 * Implements the performance store's file access with std::filesystem and file streams. Read loads
 * a whole file up to a bound and throws on any failure other than the file being absent. Append
 * first terminates a torn last line found by InspectLastLine, then writes the line and syncs the
 * file and its folder. Replace writes a temporary file beside the target and hands it to the
 * durable replace helper. Append and Replace log a failure and return false instead of throwing.
 */
#include "telemetry/JournalFiles.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "logging/Log.h"
#include "util/DurableFile.h"

namespace pexon::telemetry::detail {

namespace fs = std::filesystem;
using benchmark::Utf8String;

namespace {

// A bare name such as "journal.jsonl" has an empty parent, so "." stands for the current folder
// when creating or syncing it.
fs::path ParentOf(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

bool IsMissing(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

}  // namespace

std::optional<std::string> JournalFiles::Read(const fs::path& file, std::uint64_t bound) const {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  // A missing file is the only error that yields the empty optional.
  if (error && IsMissing(error)) return std::nullopt;
  // An oversized file is refused before the buffer of its size is allocated.
  if (error || size > bound) {
    PEXON_ERROR("general", "Native performance recovery inspection failed for {}: {}", Utf8String(file),
                error ? error.message() : std::string("file exceeds recovery bound"));
    throw std::runtime_error("native performance recovery file could not be inspected");
  }

  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) {
    PEXON_ERROR("general", "Native performance recovery file could not be opened: {}", Utf8String(file));
    throw std::runtime_error("native performance recovery file could not be opened");
  }
  std::string content(static_cast<std::size_t>(size), '\0');
  if (size > 0) in.read(content.data(), static_cast<std::streamsize>(size));
  bool complete = !in.fail() && !in.bad();
  if (complete) {
    // After reading `size` bytes the next peek must hit end of file, so a file that grew after
    // file_size was taken counts as incomplete.
    complete = in.peek() == std::ifstream::traits_type::eof() && !in.bad();
  }
  if (!complete) {
    PEXON_ERROR("general", "Native performance recovery file could not be read completely: {}", Utf8String(file));
    throw std::runtime_error("native performance recovery file could not be read completely");
  }
  return content;
}

TailState JournalFiles::InspectLastLine(const fs::path& file) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  // A missing file is clean, because the append below creates it.
  if (error && IsMissing(error)) return TailState::Clean;
  if (error) {
    PEXON_ERROR("general", "Native performance append file inspection failed: {}", error.message());
    return TailState::Unreadable;
  }
  if (size == 0) return TailState::Clean;

  std::ifstream in(file, std::ios::binary);
  char last = '\0';
  // Only the last byte is read, however large the file is.
  in.seekg(static_cast<std::streamoff>(size - 1), std::ios::beg);
  in.get(last);
  if (in.fail() || in.bad()) {
    PEXON_ERROR("general", "Native performance append tail could not be read: {}", Utf8String(file));
    return TailState::Unreadable;
  }
  return last == '\n' ? TailState::Clean : TailState::Unterminated;
}

bool JournalFiles::Append(const fs::path& file, std::string_view line) const {
  if (!durable::EnsureDirectory(ParentOf(file))) return false;
  const TailState tail = InspectLastLine(file);
  if (tail == TailState::Unreadable) return false;

  std::ofstream out(file, std::ios::binary | std::ios::app);
  // For example, a file ending in `{"a":1` gets a line feed first, so the new line starts on a
  // line of its own.
  if (tail == TailState::Unterminated) out.put('\n');
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.put('\n');
  out.flush();
  const bool failed = out.fail() || out.bad();
  out.close();
  if (failed) {
    PEXON_ERROR("general", "Native performance append failed: {}", Utf8String(file));
    return false;
  }
  // The file is synced first, then its folder; the first failure returns false.
  if (!durable::SyncFile(file)) return false;
  return durable::SyncDirectory(ParentOf(file));
}

bool JournalFiles::Replace(const fs::path& file, std::string_view content) const {
  if (!durable::EnsureDirectory(ParentOf(file))) return false;
  // ".tmp" is appended to the full name, for example "obs.json" becomes "obs.json.tmp".
  const fs::path temporary = fs::path(file.native() + ".tmp");

  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.flush();
  const bool failed = out.fail() || out.bad();
  out.close();
  if (failed) {
    PEXON_ERROR("general", "Native performance snapshot write failed: {}", Utf8String(file));
    return false;
  }
  // The target is replaced only after the temporary was written without a stream error.
  return durable::Replace(temporary, file);
}

}  // namespace pexon::telemetry::detail
