// Window reports: the "frame_spans" operation, the slow-frame file with its rotation and failure
// handling, the unaccounted-time warning and the JSON shapes of the statistics.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/JournalTestSupport.h"
#include "perf/WindowReports.h"
#include "support/EngineProcess.h"
#include "telemetry/PerformanceJournal.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;
using namespace pexon::perf;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// All times are nanoseconds.
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;

// Records every start and finish call the reporter submits, in order.
struct Submitted {
  std::vector<json> starts;
  struct Finish {
    std::string operation;
    double duration_ms;
    json metrics;
    json dimensions;
  };
  std::vector<Finish> finishes;
};

// The lambdas hold out by reference, so the Submitted object must outlive the reporter that
// carries them.
FrameSpansSubmission Into(Submitted& out) {
  FrameSpansSubmission s;
  s.start = [&out](const json& start) { out.starts.push_back(start); };
  s.finish = [&out](const std::string& op, double ms, const json& metrics, const json& dimensions) {
    out.finishes.push_back({op, ms, metrics, dimensions});
  };
  return s;
}

// A negative accounted value stands for "all of the work", which makes the frame's unaccounted
// time zero unless a test gives one.
FrameSample Frame(std::uint64_t id, std::int64_t begin, std::int64_t work, std::int64_t interval,
                  std::int64_t accounted = -1) {
  FrameSample f;
  f.frame_id = id;
  f.begin_ns = begin;
  f.end_ns = begin + work;
  f.interval_ns = interval;
  f.target_fps = 30.0;
  f.accounted_ns = accounted < 0 ? work : accounted;
  return f;
}

// A 60-second window of healthy frames, plus whatever the test adds.
std::unique_ptr<WindowRecord> Window(std::uint64_t id, std::int64_t start = 100 * kSecond) {
  // Ten frames 33 ms apart with 5 ms of work: neither late nor slow at 30 fps, so stats fill while
  // the worst list stays empty.
  auto r = std::make_unique<WindowRecord>();
  r->window_id = id;
  r->start_ns = start;
  r->end_ns = start + 60 * kSecond;
  for (int i = 0; i < 10; ++i) {
    const FrameSample f = Frame(i + 1, start + i * 33 * kMs, 5 * kMs, 33 * kMs);
    r->stats.AddFrame(f);
    r->worst.Offer(f);
  }
  return r;
}

// Feeds the statistics and the worst list together, as one frame would reach both.
void Add(WindowRecord& r, const FrameSample& f) {
  r.stats.AddFrame(f);
  r.worst.Offer(f);
}

// Parses each line as JSON; a missing file gives an empty list, because the failed stream ends the
// loop at once.
std::vector<json> Lines(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

}  // namespace

// Begin submits a start carrying a 32-character operation id, and Closed submits the finish under
// that id with the window's 60 000 ms span.
TEST(WindowReports, AHealthyWindowIsReportedWithoutAFileLine) {
  pexon::test::TempDir dir;
  Submitted sent;
  JournalWindowReporter reporter(dir.path() / "perf", Into(sent));
  reporter.Begin(1);
  auto record = Window(1);
  reporter.Closed(*record);

  ASSERT_EQ(sent.starts.size(), 1u);
  EXPECT_EQ(sent.starts[0].at("measurement"), "frame_spans");
  const std::string operation = sent.starts[0].at("operation_id");
  EXPECT_EQ(operation.size(), 32u);
  ASSERT_EQ(sent.finishes.size(), 1u);
  EXPECT_EQ(sent.finishes[0].operation, operation);
  EXPECT_DOUBLE_EQ(sent.finishes[0].duration_ms, 60000.0);
  EXPECT_EQ(sent.finishes[0].metrics.at("frames_count"), 10);
  EXPECT_EQ(sent.finishes[0].dimensions,
            json({{"gpu_timing", false}, {"recording", false}, {"unaccounted_high", false}}));
  // No late or slow frame means no file line, and the folder is not even created.
  EXPECT_FALSE(fs::exists(dir.path() / "perf"));

  // Closing it again, or a window whose start was replaced, is a logic error and submits nothing.
  EXPECT_THROW(reporter.Closed(*record), std::logic_error);
  // A later Begin replaces the pending start, so closing window 7 finds no start and throws.
  reporter.Begin(8);
  try {
    reporter.Closed(*Window(7));
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "frame window 7 closed without its start");
  }
  // Neither failed close submitted a finish.
  EXPECT_EQ(sent.finishes.size(), 1u);
}

// Four slow frames compete for three places in the worst list, and the window's one late frame
// makes the reporter write a file line.
TEST(WindowReports, ALateWindowWritesItsWorstFrames) {
  pexon::test::TempDir dir;
  Submitted sent;
  JournalWindowReporter reporter(dir.path() / "perf", Into(sent));
  reporter.Begin(3);
  auto record = Window(3);
  record->recording = true;
  Add(*record, Frame(20, 101 * kSecond, 50 * kMs, 33 * kMs));  // slow by its work
  Add(*record, Frame(21, 102 * kSecond, 5 * kMs, 90 * kMs));   // late
  Add(*record, Frame(22, 103 * kSecond, 40 * kMs, 33 * kMs));
  Add(*record, Frame(23, 104 * kSecond, 35 * kMs, 33 * kMs));  // the least severe: not kept
  reporter.Closed(*record);

  const auto lines = Lines(dir.path() / "perf" / "slow-frames.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  const json& line = lines[0];
  EXPECT_TRUE(line.at("recording").get<bool>());
  EXPECT_EQ(line.at("ended_at").get<std::string>().size(), 24u);
  EXPECT_EQ(line.at("summary").at("late_frames"), 1);
  // The late frame has no pacing cause set, so it counts as "other".
  EXPECT_EQ(line.at("summary").at("late_by").at("other"), 1);
  ASSERT_EQ(line.at("worst").size(), 3u);
  std::vector<std::uint64_t> ids;
  for (const auto& frame : line.at("worst")) ids.push_back(frame.at("frame_id"));
  // Ordered by severity: frame 21's 90 ms interval, then 50 ms and 40 ms of work; frame 23's 35 ms
  // is dropped.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{21, 20, 22}));
  // Frame 21 ends at 102.005 s and the window at 160 s: 160 000 - 102 005 = 57 995 ms.
  EXPECT_EQ(line.at("worst")[0].at("age_ms"), 58000 - 5);  // measured from the window's end
  EXPECT_EQ(sent.finishes[0].metrics.at("late_frames_count"), 1);
}

TEST(WindowReports, SlowFrameFileRotatesAtItsLimit) {
  pexon::test::TempDir dir;
  SlowFrameFile file(dir.path() / "perf", kSlowFrameFileLimit);
  const std::string line(199, 'x');  // 200 bytes with its newline

  // An empty file takes a line of any length.
  const std::string huge(3 * 1024 * 1024, 'h');
  // An empty file takes the line whatever its size, so no single line can fail to be written.
  file.Append(huge);
  EXPECT_EQ(fs::file_size(file.Path()), huge.size() + 1);
  EXPECT_FALSE(fs::exists(file.RotatedPath()));

  // 2 097 000 bytes plus 200 do not fit: the file moves to the rotated name, replacing the older.
  {
    std::ofstream out(file.Path(), std::ios::binary | std::ios::trunc);
    out << std::string(2'097'000, 'a');
  }
  {
    std::ofstream out(file.RotatedPath(), std::ios::binary | std::ios::trunc);
    out << "older generation\n";
  }
  // 2 097 000 + 200 bytes exceed the limit, so the old file is renamed over the older generation
  // and the new file holds only this line.
  file.Append(line);
  EXPECT_EQ(fs::file_size(file.RotatedPath()), 2'097'000u);
  EXPECT_EQ(fs::file_size(file.Path()), 200u);

  // Up to the limit exactly, lines are appended.
  {
    std::ofstream out(file.Path(), std::ios::binary | std::ios::trunc);
    out << std::string(kSlowFrameFileLimit - 200, 'b');
  }
  // A file that would end exactly at the limit is appended to without rotating.
  file.Append(line);
  EXPECT_EQ(fs::file_size(file.Path()), kSlowFrameFileLimit);
  EXPECT_EQ(fs::file_size(file.RotatedPath()), 2'097'000u);
}

TEST(WindowReports, FileFailuresAreLoggedOncePerRun) {
  pexon::test::TempDir dir;
  const fs::path blocked = dir.path() / "perf";
  { std::ofstream(blocked) << "a file where the folder should be"; }
  LogCapture log("perf");
  Submitted sent;
  JournalWindowReporter reporter(blocked / "deeper", Into(sent));
  // Each window has a late frame, so each tries to write the file and fails.
  for (std::uint64_t id = 1; id <= 2; ++id) {
    reporter.Begin(id);
    auto record = Window(id);
    Add(*record, Frame(50, 101 * kSecond, 5 * kMs, 90 * kMs));
    reporter.Closed(*record);
  }
  // Only the first failure is logged; later ones stay quiet until a write succeeds.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].rfind("warning|could not write the slow-frame file; later windows retry: could not create ", 0),
            0u)
      << log.Lines()[0];
  EXPECT_EQ(sent.finishes.size(), 2u);  // the telemetry goes on regardless

  // With the blocker gone, the next write succeeds and logs its recovery once.
  fs::remove(blocked);
  reporter.Begin(3);
  auto record = Window(3);
  Add(*record, Frame(50, 101 * kSecond, 5 * kMs, 90 * kMs));
  reporter.Closed(*record);
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[1], "info|the slow-frame file is written again");
  EXPECT_EQ(Lines(blocked / "deeper" / "slow-frames.jsonl").size(), 1u);
}

// The unaccounted-time warning is throttled by the windows' end times, not by wall time.
TEST(WindowReports, UnaccountedWarningAtMostOncePerMinute) {
  pexon::test::TempDir dir;
  LogCapture log("perf");
  Submitted sent;
  JournalWindowReporter reporter(dir.path() / "perf", Into(sent));
  // Windows ending at 60 s, 119 s (59 s later) and 180 s (61 s after the first warning).
  const std::int64_t ends[] = {60 * kSecond, 119 * kSecond, 180 * kSecond};
  std::uint64_t id = 0;
  for (const std::int64_t end : ends) {
    reporter.Begin(++id);
    auto record = std::make_unique<WindowRecord>();
    record->window_id = id;
    record->start_ns = end - 10 * kSecond;
    record->end_ns = end;
    // 10 ms of work with 5 ms accounted leaves half the frame in no span; the zero interval keeps
    // it from being late.
    Add(*record, Frame(1, record->start_ns, 10 * kMs, 0, 5 * kMs));  // half the frame in no span
    reporter.Closed(*record);
  }
  const std::vector<std::string> expected(2, "warning|most frame time is in no span: unaccounted p50 5.0 ms of work p50 10.0 ms");
  // The window ending at 119 s comes 59 s after the first warning and is not warned about; the one
  // at 180 s is.
  EXPECT_EQ(log.Lines(), expected);
  // Each high-unaccounted window still gets a file line, though none of its frames is slow.
  EXPECT_EQ(Lines(dir.path() / "perf" / "slow-frames.jsonl").size(), 3u);
  EXPECT_EQ(sent.finishes[0].dimensions.at("unaccounted_high"), true);
}

TEST(WindowReports, MetricsHoldFourPerSpanSeen) {
  auto stats = std::make_unique<WindowStats>();
  FrameSample f = Frame(1, 0, 10 * kMs, 33 * kMs);
  f.span_count[SpanIndex(SpanId::MessagePump)] = 1;
  f.span_total_ns[SpanIndex(SpanId::MessagePump)] = 1'234'567;
  f.span_count[SpanIndex(SpanId::Composite)] = 2;
  f.span_total_ns[SpanIndex(SpanId::Composite)] = 4 * kMs;
  stats->AddFrame(f);
  // Twelve fixed metrics plus four per span id seen: two spans give 20.
  const json metrics = FrameSpansMetrics(*stats, 10 * kSecond);
  EXPECT_EQ(metrics.size(), 20u);
  for (const char* key : {"message_pump_p50_ms", "message_pump_p95_ms", "message_pump_max_ms", "message_pump_count",
                          "composite_p50_ms", "composite_p95_ms", "composite_max_ms", "composite_count"}) {
    EXPECT_TRUE(metrics.contains(key)) << key;
  }
  // 1 234 567 ns rounds to 1.235 ms.
  EXPECT_EQ(metrics.at("message_pump_max_ms"), 1.235);
  // The two Composite occurrences give one per-frame sample.
  EXPECT_EQ(metrics.at("composite_count"), 1);
  // One frame over a 10 s period is 0.1 frames per second.
  EXPECT_EQ(metrics.at("loop_fps"), 0.1);
  EXPECT_EQ(metrics.at("period_ms"), 10000.0);
}

TEST(WindowReports, SummaryAndSlowFrameShapes) {
  // Rounding is to the microsecond, halves away from zero, so -1 500 ns becomes -0.002 ms.
  EXPECT_EQ(RoundedMs(1'234'500), 1.235);  // halves away from zero
  EXPECT_EQ(RoundedMs(1'234'499), 1.234);
  EXPECT_EQ(RoundedMs(-1'500), -0.002);

  auto stats = std::make_unique<WindowStats>();
  FrameSample f = Frame(9, 10 * kMs, 20 * kMs, 50 * kMs, 15 * kMs);
  f.kind = FrameKind::Skipped;
  f.pacing.late_by = LateBy::Wake;
  stats->AddFrame(f);
  SpanEvent worker;
  worker.id = SpanId::Encode;
  worker.duration_ns = 3 * kMs;
  stats->AddSpan(worker);

  const json summary = SummaryJson(*stats, 3 * kSecond);
  EXPECT_EQ(summary.size(), 15u);
  EXPECT_EQ(summary.at("skipped_frames"), 1);
  // One frame over 3 s rounds to 0.333.
  EXPECT_EQ(summary.at("fps"), 0.333);
  EXPECT_EQ(summary.at("late_by").at("wake"), 1);
  EXPECT_EQ(summary.at("work").at("p50_ms"), 20.0);
  ASSERT_EQ(summary.at("spans").size(), 1u);
  EXPECT_EQ(summary.at("spans")[0].at("name"), "encode");
  EXPECT_EQ(summary.at("spans")[0].at("track"), "worker");
  // A negative duration is reported as 0 and gives an fps of 0 rather than a negative rate.
  EXPECT_EQ(SummaryJson(WindowStats{}, -5).at("duration_ms"), 0.0);
  EXPECT_EQ(SummaryJson(WindowStats{}, -5).at("fps"), 0.0);

  SlowFrame slow(f);
  slow.events[0] = SpanEvent{SpanId::CameraTake, 1, 1, 9, 5 * kMs, 2 * kMs};  // began before the frame
  slow.events[1] = SpanEvent{SpanId::Composite, 1, 1, 9, 14 * kMs, 4 * kMs};
  slow.event_count = 2;
  slow.dropped_events = 3;
  SpanEvent gpu;
  gpu.id = SpanId::GpuComposite;
  gpu.frame_id = 9;
  gpu.duration_ns = 7 * kMs;
  slow.AttachGpu(gpu);
  // The frame runs from 10 to 30 ms, so a now of 25 ms lies before its end.
  const json frame = SlowFrameJson(slow, 25 * kMs);
  EXPECT_EQ(frame.size(), 10u);
  EXPECT_EQ(frame.at("kind"), "skipped");
  // An age that would be negative is reported as 0.
  EXPECT_EQ(frame.at("age_ms"), 0.0);  // now lies before the end
  // Unaccounted is 20 ms of work minus 15 ms accounted.
  EXPECT_EQ(frame.at("unaccounted_ms"), 5.0);
  EXPECT_EQ(frame.at("budget_ms"), 33.333);
  // Span starts are measured from the frame's begin and held at 0, so the camera take at 5 ms,
  // before the 10 ms begin, starts at 0.
  EXPECT_EQ(frame.at("spans")[0], json({{"name", "camera_take"}, {"depth", 1}, {"start_ms", 0.0}, {"duration_ms", 2.0}}));
  EXPECT_EQ(frame.at("spans")[1].at("start_ms"), 4.0);
  EXPECT_EQ(frame.at("gpu"), json::array({{{"name", "gpu_composite"}, {"duration_ms", 7.0}}}));
  EXPECT_EQ(frame.at("dropped_events"), 3);
}

// The terminal record passes the telemetry contract of the process journal.
TEST(WindowReports, TheJournalAcceptsTheWindowRecord) {
  // The journal is a process-wide instance, so the environment is set before it is initialised and
  // reset at the end.
  pexon::test::TempDir dir;
  journal_test::SetPerformanceEnv(std::nullopt, std::string(journal_test::kSource));
  auto& journal = pexon::telemetry::PerformanceJournal::Instance();
  journal.Initialize(dir.path() / "telemetry" / "native-performance.jsonl");
  // Any line on the general log would mean the journal refused part of the record.
  LogCapture general("general");

  JournalWindowReporter reporter(dir.path() / "perf");
  reporter.Begin(1);
  auto record = Window(1);
  SpanEvent gpu;
  gpu.id = SpanId::GpuComposite;
  gpu.duration_ns = 2 * kMs;
  record->stats.AddSpan(gpu);
  FrameSample f = Frame(30, 101 * kSecond, 5 * kMs, 33 * kMs);
  // Every span id gets a sample, so the metrics reach their full count.
  for (std::size_t id = 0; id < kSpanCount; ++id) {
    f.span_count[id] = 1;
    f.span_total_ns[id] = 1 * kMs;
  }
  Add(*record, f);
  reporter.Closed(*record);

  EXPECT_TRUE(general.Lines().empty()) << general.Lines()[0];
  const json page = journal.Peek();
  ASSERT_EQ(page.at("records").size(), 1u);
  const json& r = page.at("records")[0];
  EXPECT_EQ(r.at("measurement"), "frame_spans");
  EXPECT_EQ(r.at("outcome"), "success");
  // Twelve fixed metrics plus four for each span id.
  EXPECT_EQ(r.at("metrics").size(), 12u + 4u * kSpanCount);
  // The GPU span added to the stats sets gpu_timing.
  EXPECT_EQ(r.at("dimensions").at("gpu_timing"), true);
  journal_test::SetPerformanceEnv(std::nullopt, std::nullopt);
}
