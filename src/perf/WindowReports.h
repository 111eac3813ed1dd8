#pragma once
// What becomes of a report window: one "frame_spans" telemetry operation (its start once the
// window has run 5 seconds, its terminal record with the window's metrics when it closes), and,
// for windows with late frames or mostly unlabelled frame time, one line in the local slow-frame
// file "perf/slow-frames.jsonl" (kept near 2 MiB with one rotated generation).
//
// Also the JSON shapes of the statistics that the perf commands reply with.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "perf/FrameMonitor.h"

namespace pexon::perf {

inline constexpr const char* kFrameSpansMeasurement = "frame_spans";
inline constexpr std::uint64_t kSlowFrameFileLimit = 2'097'152;

// Milliseconds of a nanosecond duration, rounded to whole microseconds (halves away from zero).
double RoundedMs(std::int64_t ns);

// {"count", "mean_ms", "p50_ms", "p95_ms", "p99_ms", "max_ms"}.
nlohmann::json StatJson(const Stat& stat);
// The window summary of the replies and the slow-frame file (15 members).
nlohmann::json SummaryJson(const WindowStats& stats, std::int64_t durationNs);
// One slow frame, its ages measured against `nowNs`.
nlohmann::json SlowFrameJson(const SlowFrame& frame, std::int64_t nowNs);
// The "frame_spans" metrics: 12 fixed ones plus four per span id with samples.
nlohmann::json FrameSpansMetrics(const WindowStats& stats, std::int64_t periodNs);
// {"gpu_timing", "recording", "unaccounted_high"}.
nlohmann::json FrameSpansDimensions(const WindowStats& stats, bool recording);

std::string PathText(const std::filesystem::path& path);

// JSON Lines file with one rotated generation.
class SlowFrameFile {
 public:
  SlowFrameFile(std::filesystem::path folder, std::uint64_t maxBytes);

  // Appends the line and a newline, first moving a file that would grow past the limit to the
  // rotated name. Throws std::runtime_error on failure.
  void Append(const std::string& line);

  const std::filesystem::path& Path() const { return path_; }
  const std::filesystem::path& RotatedPath() const { return rotated_path_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::filesystem::path rotated_path_;
  std::uint64_t max_bytes_;
};

// Where the reporter's observations go; by default the process journal.
struct FrameSpansSubmission {
  std::function<void(const nlohmann::json& start)> start;
  std::function<void(const std::string& operationId, double durationMs, const nlohmann::json& metrics,
                     const nlohmann::json& dimensions)>
      finish;
};
FrameSpansSubmission JournalSubmission();

// The engine's window reporter. Runs only on the monitor's report thread.
class JournalWindowReporter final : public WindowReporter {
 public:
  explicit JournalWindowReporter(const std::filesystem::path& folder);
  JournalWindowReporter(const std::filesystem::path& folder, FrameSpansSubmission submission);

  void Begin(std::uint64_t windowId) override;
  // Throws std::logic_error "frame window <id> closed without its start" for a window whose start
  // it did not report.
  void Closed(const WindowRecord& record) override;

 private:
  void WriteSlowFrameLine(const WindowRecord& record);

  SlowFrameFile file_;
  FrameSpansSubmission submission_;
  std::uint64_t pending_window_id_ = 0;
  std::string operation_id_;
  bool file_failing_ = false;
  bool unaccounted_warned_ = false;
  std::int64_t last_unaccounted_warning_ns_ = 0;
};

}  // namespace pexon::perf
