/*
 * Turns closed windows into telemetry and, for troubled windows, a line in a rotating JSON Lines
 * file. JournalWindowReporter pairs each Begin with the Closed of the same window through an
 * operation id. Begin starts a measurement; Closed finishes it with metrics and dimensions from
 * the window's stats, writes the worst frames when frames were late or most time lay in no span,
 * and warns about the latter at most once per minute. Nanoseconds become milliseconds through
 * RoundedMs, so reported values carry microsecond precision. SlowFrameFile appends one line per
 * call and moves the file aside when the next line would pass its limit.
 */
#include "perf/WindowReports.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "logging/Log.h"
#include "telemetry/OccurredAt.h"
#include "telemetry/Submit.h"
#include "telemetry/UniqueId.h"

namespace pexon::perf {
namespace {

using nlohmann::json;

// Milliseconds from a value already in milliseconds, rounded the same way as RoundedMs.
double RoundMsValue(double ms) { return RoundedMs(static_cast<std::int64_t>(std::llround(ms * 1e6))); }

// Differences that cannot be negative in a meaningful way, such as an age or a span starting
// before its frame, report 0.
double NonNegativeMs(std::int64_t ns) { return RoundedMs(std::max<std::int64_t>(ns, 0)); }

// Frames per second over a duration, rounded to three decimals; 0 without a positive duration.
double RateOf(std::uint64_t frames, std::int64_t durationNs) {
  if (durationNs <= 0) return 0.0;
  const double fps = static_cast<double>(frames) / (static_cast<double>(durationNs) / 1e9);
  // 3000 frames over 60.5 s give 49.586776…, rounded to 49.587.
  return std::round(fps * 1000.0) / 1000.0;
}

// Message of the form "<what> <path>: <system message>".
std::runtime_error FileError(const char* what, const std::filesystem::path& path, const std::error_code& error) {
  return std::runtime_error(std::string(what) + " " + PathText(path) + ": " + error.message());
}

}  // namespace

double RoundedMs(std::int64_t ns) {
  // Rounds half away from zero to whole microseconds: 1 234 500 ns gives 1235 µs, 1.235 ms; -1500
  // ns gives -2 µs, -0.002 ms.
  const std::int64_t us = ns >= 0 ? (ns + 500) / 1000 : -((-ns + 500) / 1000);
  return static_cast<double>(us) / 1000.0;
}

// Values already in ms are re-rounded to microseconds, e.g. a mean of 16.66666 ms becomes 16.667.
json StatJson(const Stat& stat) {
  return {{"count", stat.count},
          {"mean_ms", RoundMsValue(stat.mean_ms)},
          {"p50_ms", RoundMsValue(stat.p50_ms)},
          {"p95_ms", RoundMsValue(stat.p95_ms)},
          {"p99_ms", RoundMsValue(stat.p99_ms)},
          {"max_ms", RoundMsValue(stat.max_ms)}};
}

json SummaryJson(const WindowStats& stats, std::int64_t durationNs) {
  json spans = json::array();
  // Only spans with samples appear, each named and tracked from the span table.
  for (std::size_t id = 0; id < kSpanCount; ++id) {
    if (stats.spans[id].count == 0) continue;
    json span = StatJson(StatOf(stats.spans[id]));
    span["name"] = std::string(kSpans[id].name);
    span["track"] = std::string(TrackName(kSpans[id].track));
    spans.push_back(std::move(span));
  }
  return {{"duration_ms", NonNegativeMs(durationNs)},
          {"frames", stats.frames},
          {"new_frames", stats.frames_by_kind[0]},
          {"held_frames", stats.frames_by_kind[1]},
          {"skipped_frames", stats.frames_by_kind[2]},
          {"target_fps", stats.target_fps},
          {"fps", RateOf(stats.frames, durationNs)},
          {"late_frames", stats.late_frames},
          {"late_by",
           {{"other", stats.late_by[0]}, {"work", stats.late_by[1]}, {"camera", stats.late_by[2]},
            {"wake", stats.late_by[3]}}},
          {"wake_late", StatJson(StatOf(stats.wake_late))},
          {"work", StatJson(StatOf(stats.work))},
          {"interval", StatJson(StatOf(stats.interval))},
          {"unaccounted", StatJson(StatOf(stats.unaccounted))},
          {"unaccounted_high", UnaccountedHigh(stats)},
          {"spans", std::move(spans)}};
}

json SlowFrameJson(const SlowFrame& frame, std::int64_t nowNs) {
  const std::int64_t work = frame.end_ns - frame.begin_ns;
  json spans = json::array();
  // Spans recorded inside the frame, their starts relative to the frame's begin and floored at 0.
  for (std::size_t i = 0; i < frame.event_count; ++i) {
    const SpanEvent& event = frame.events[i];
    spans.push_back({{"name", std::string(SpanName(event.id))},
                     {"depth", event.depth},
                     {"start_ms", NonNegativeMs(event.start_ns - frame.begin_ns)},
                     {"duration_ms", NonNegativeMs(event.duration_ns)}});
  }
  json gpu = json::array();
  for (std::size_t i = 0; i < frame.gpu_count; ++i) {
    gpu.push_back({{"name", std::string(SpanName(frame.gpu[i].id))},
                   {"duration_ms", NonNegativeMs(frame.gpu[i].duration_ns)}});
  }
  return {{"frame_id", frame.frame_id},
          {"kind", std::string(FrameKindName(frame.kind))},
          {"age_ms", NonNegativeMs(nowNs - frame.end_ns)},
          {"work_ms", NonNegativeMs(work)},
          {"interval_ms", NonNegativeMs(frame.interval_ns)},
          {"unaccounted_ms", NonNegativeMs(work - frame.accounted_ns)},
          {"budget_ms", RoundedMs(BudgetNs(frame.target_fps))},
          {"spans", std::move(spans)},
          {"gpu", std::move(gpu)},
          {"dropped_events", frame.dropped_events}};
}

json FrameSpansMetrics(const WindowStats& stats, std::int64_t periodNs) {
  // Percentiles of an empty histogram are 0, so the base keys are present for every window.
  const auto p = [](const DurationHistogram& h, double q) { return RoundedMs(h.PercentileNs(q)); };
  json metrics = {{"period_ms", RoundedMs(periodNs)},
                  {"frames_count", stats.frames},
                  {"late_frames_count", stats.late_frames},
                  {"target_fps", stats.target_fps},
                  {"loop_fps", RateOf(stats.frames, periodNs)},
                  {"work_p50_ms", p(stats.work, 0.5)},
                  {"work_p95_ms", p(stats.work, 0.95)},
                  {"work_max_ms", RoundedMs(stats.work.max_ns)},
                  {"interval_p95_ms", p(stats.interval, 0.95)},
                  {"interval_max_ms", RoundedMs(stats.interval.max_ns)},
                  {"unaccounted_p50_ms", p(stats.unaccounted, 0.5)},
                  {"unaccounted_p95_ms", p(stats.unaccounted, 0.95)}};
  // Each span with samples adds four keys named after it, e.g. <name>_p95_ms; a span without
  // samples adds none.
  for (std::size_t id = 0; id < kSpanCount; ++id) {
    const DurationHistogram& h = stats.spans[id];
    if (h.count == 0) continue;
    const std::string name(kSpans[id].name);
    metrics[name + "_p50_ms"] = p(h, 0.5);
    metrics[name + "_p95_ms"] = p(h, 0.95);
    metrics[name + "_max_ms"] = RoundedMs(h.max_ns);
    metrics[name + "_count"] = h.count;
  }
  return metrics;
}

json FrameSpansDimensions(const WindowStats& stats, bool recording) {
  return {{"recording", recording}, {"unaccounted_high", UnaccountedHigh(stats)}, {"gpu_timing", stats.AnyGpuSpan()}};
}

std::string PathText(const std::filesystem::path& path) { return std::string(path.native()); }

// Both files sit in the folder; slow-frames.1.jsonl holds the previous generation.
SlowFrameFile::SlowFrameFile(std::filesystem::path folder, std::uint64_t maxBytes)
    : folder_(std::move(folder)),
      path_(folder_ / "slow-frames.jsonl"),
      rotated_path_(folder_ / "slow-frames.1.jsonl"),
      max_bytes_(maxBytes) {}

void SlowFrameFile::Append(const std::string& line) {
  namespace fs = std::filesystem;
  std::error_code error;
  // Created on every append, so a folder removed between calls is made again.
  fs::create_directories(folder_, error);
  if (error) throw FileError("could not create", folder_, error);

  std::uint64_t size = 0;
  // A missing file counts as size 0; an error from either query throws.
  const bool present = fs::exists(path_, error);
  if (!error && present) size = fs::file_size(path_, error);
  if (error) throw FileError("could not read the size of", path_, error);
  // With a 1000-byte limit, a 900-byte file and a 100-byte line give 1001 and rotate; an empty
  // file takes any line, however long. rename replaces an existing rotated file, so one older
  // generation is kept.
  if (size > 0 && size + line.size() + 1 > max_bytes_) {
    fs::rename(path_, rotated_path_, error);
    if (error) throw FileError("could not rotate", path_, error);
  }

  // Opened per call in append mode; binary mode keeps the newline untranslated.
  std::ofstream out(path_, std::ios::binary | std::ios::app);
  if (!out) throw std::runtime_error("could not open " + PathText(path_));
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.put('\n');
  out.flush();
  // Checked after flush, so a failed write shows in the stream state.
  if (!out) throw std::runtime_error("could not write " + PathText(path_));
}

// The start goes to telemetry::Submit, and the finish is recorded as a successful frame-spans
// measurement.
FrameSpansSubmission JournalSubmission() {
  FrameSpansSubmission submission;
  submission.start = [](const json& start) { telemetry::Submit(start); };
  submission.finish = [](const std::string& operationId, double durationMs, const json& metrics,
                         const json& dimensions) {
    telemetry::Record(kFrameSpansMeasurement, operationId, "success", durationMs, metrics, dimensions);
  };
  return submission;
}

JournalWindowReporter::JournalWindowReporter(const std::filesystem::path& folder)
    : JournalWindowReporter(folder, JournalSubmission()) {}

JournalWindowReporter::JournalWindowReporter(const std::filesystem::path& folder, FrameSpansSubmission submission)
    : file_(folder, kSlowFrameFileLimit), submission_(std::move(submission)) {}

void JournalWindowReporter::Begin(std::uint64_t windowId) {
  // A fresh operation id ties this start to the Closed that finishes it.
  pending_window_id_ = windowId;
  operation_id_ = benchmark::UniqueId();
  submission_.start({{"measurement", kFrameSpansMeasurement}, {"operation_id", operation_id_}});
}

void JournalWindowReporter::Closed(const WindowRecord& record) {
  // A Closed whose id differs from the last Begin, or a second Closed for one window once the id
  // has been cleared, throws; the monitor logs it.
  if (record.window_id != pending_window_id_ || operation_id_.empty()) {
    throw std::logic_error("frame window " + std::to_string(record.window_id) + " closed without its start");
  }
  // From the first frame's begin to the window's end, which may be the closing time; 60.2 s gives
  // a duration of 60200 ms.
  const std::int64_t period = record.end_ns - record.start_ns;
  submission_.finish(operation_id_, static_cast<double>(period) / 1e6, FrameSpansMetrics(record.stats, period),
                     FrameSpansDimensions(record.stats, record.recording));
  operation_id_.clear();

  const bool high = UnaccountedHigh(record.stats);
  if (record.stats.late_frames > 0 || high) WriteSlowFrameLine(record);
  // After the first warning, the next needs this window to end at least 60 000 000 000 ns after
  // the last warned window's end.
  if (high && (!unaccounted_warned_ || record.end_ns - last_unaccounted_warning_ns_ > 59'999'999'999)) {
    PEXON_WARN("perf", "most frame time is in no span: unaccounted p50 {:.1f} ms of work p50 {:.1f} ms",
               static_cast<double>(record.stats.unaccounted.PercentileNs(0.5)) / 1e6,
               static_cast<double>(record.stats.work.PercentileNs(0.5)) / 1e6);
    unaccounted_warned_ = true;
    last_unaccounted_warning_ns_ = record.end_ns;
  }
}

void JournalWindowReporter::WriteSlowFrameLine(const WindowRecord& record) {
  json worst = json::array();
  // Most severe first, with ages measured from the window's end.
  for (const SlowFrame& frame : record.worst.Sorted()) worst.push_back(SlowFrameJson(frame, record.end_ns));
  const json line = {{"ended_at", telemetry::OccurredAt()},
                     {"recording", record.recording},
                     {"summary", SummaryJson(record.stats, record.end_ns - record.start_ns)},
                     {"worst", std::move(worst)}};
  try {
    // A compact single-line dump; invalid UTF-8 is replaced rather than thrown on, so the line is
    // still written.
    file_.Append(line.dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (const std::runtime_error& e) {
    // Only runtime_error is absorbed here; repeated failures stay silent until a write succeeds.
    if (!file_failing_) PEXON_WARN("perf", "could not write the slow-frame file; later windows retry: {}", e.what());
    file_failing_ = true;
    return;
  }
  // A success after failures logs once and re-arms the warning.
  if (file_failing_) {
    PEXON_INFO("perf", "the slow-frame file is written again");
    file_failing_ = false;
  }
}

}  // namespace pexon::perf
