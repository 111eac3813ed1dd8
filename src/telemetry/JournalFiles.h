#pragma once
// The file operations of the performance store, each durable on its own: a bounded read, a line
// append (file and folder synced) and a whole-file replace through a temporary file. The store
// holds them through this class so that tests can hand it another implementation.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pexon::telemetry::detail {

enum class TailState : int {
  Clean = 0,         // missing, empty, or ending in a line feed
  Unterminated = 1,  // the last byte is not a line feed (a torn last line)
  Unreadable = 2,    // the size or the last byte could not be read
};

class JournalFiles {
 public:
  virtual ~JournalFiles() = default;

  // The whole file, or the empty optional when it does not exist. Throws std::runtime_error when
  // the file is over `bound` bytes, cannot be inspected, opened or read completely.
  virtual std::optional<std::string> Read(const std::filesystem::path& file, std::uint64_t bound) const;

  // Appends `line` and one line feed; a torn last line is terminated first. True once the data
  // and the folder entry are synced.
  virtual bool Append(const std::filesystem::path& file, std::string_view line) const;

  // Writes `content` exactly (no line feed added) to "<file>.tmp" and moves it over the file.
  virtual bool Replace(const std::filesystem::path& file, std::string_view content) const;

  static TailState InspectLastLine(const std::filesystem::path& file);
};

}  // namespace pexon::telemetry::detail
