// The frame performance monitor on a fake clock: report windows (begin at 5 s, close at 60 s, on
// a recording change and at shutdown), per-second summaries, captures, slow frames with their GPU
// spans, and a failing reporter.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "perf/FrameMonitor.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;
using namespace pexon::perf;

namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kPeriod = 33'333'333;  // 30 frames per second

struct ClosedWindow {
  std::uint64_t window_id;
  bool recording;
  std::int64_t start_ns;
  std::int64_t end_ns;
  std::uint64_t frames;
};

// Remembers every call; may be told to throw.
class RecordingReporter : public WindowReporter {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<std::uint64_t> begun;
    std::vector<ClosedWindow> closed;
    std::atomic<bool> failClosed{false};
    std::atomic<int> closedCalls{0};
  };
  explicit RecordingReporter(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void Begin(std::uint64_t windowId) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->begun.push_back(windowId);
  }
  void Closed(const WindowRecord& r) override {
    ++log_->closedCalls;
    if (log_->failClosed) throw std::runtime_error("disk on fire");
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->closed.push_back({r.window_id, r.recording, r.start_ns, r.end_ns, r.stats.frames});
  }

 private:
  std::shared_ptr<Log> log_;
};

struct Fixture {
  Fixture() : log(std::make_shared<RecordingReporter::Log>()) {
    monitor = std::make_unique<Monitor>(std::make_unique<RecordingReporter>(log), "/nowhere",
                                        [this] { return now.load(); });
  }

  // One frame of `work` beginning at `begin`; the clock moves to its end.
  void Frame(std::int64_t begin, std::int64_t work = 5 * kMs, std::int64_t interval = kPeriod) {
    FrameSample f;
    f.frame_id = ++frameId;
    f.begin_ns = begin;
    f.end_ns = begin + work;
    f.interval_ns = interval;
    f.target_fps = 30.0;
    now = f.end_ns;
    monitor->OnFrame(f);
  }
  // Frames at 30 fps from `from` for `seconds` seconds; returns the next begin time.
  std::int64_t Run(std::int64_t from, double seconds) {
    const auto count = static_cast<std::int64_t>(seconds * 30.0);
    for (std::int64_t i = 0; i < count; ++i) Frame(from + i * kPeriod);
    return from + count * kPeriod;
  }
  std::vector<std::uint64_t> Begun() {
    monitor->Flush();
    std::lock_guard<std::mutex> lock(log->mutex);
    return log->begun;
  }
  std::vector<ClosedWindow> ClosedWindows() {
    monitor->Flush();
    std::lock_guard<std::mutex> lock(log->mutex);
    return log->closed;
  }

  std::atomic<std::int64_t> now{1000 * kSecond};
  std::uint64_t frameId = 0;
  std::shared_ptr<RecordingReporter::Log> log;
  std::unique_ptr<Monitor> monitor;
};

}  // namespace

TEST(FrameMonitor, RefusesAMissingReporterOrClock) {
  try {
    Monitor m(nullptr, "/x", [] { return std::int64_t{0}; });
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "perf monitor needs a window reporter");
  }
  auto log = std::make_shared<RecordingReporter::Log>();
  try {
    Monitor m(std::make_unique<RecordingReporter>(log), "/x", Monitor::Clock());
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "perf monitor needs a clock");
  }
}

TEST(FrameMonitor, AWindowBeginsAtFiveSecondsAndClosesAtSixty) {
  Fixture f;
  const std::int64_t start = 1000 * kSecond;
  // Frame 150 ends 4.97 s after the first began: not yet.
  f.Run(start, 5.0);
  EXPECT_TRUE(f.Begun().empty());
  f.Frame(start + 150 * kPeriod);  // ends 5.0047 s after the start
  EXPECT_EQ(f.Begun(), (std::vector<std::uint64_t>{1}));

  // Up to the frame that ends 60 s after the start.
  std::int64_t begin = start + 151 * kPeriod;
  while (begin + 5 * kMs < start + 60 * kSecond) {
    f.Frame(begin);
    begin += kPeriod;
  }
  EXPECT_TRUE(f.ClosedWindows().empty());
  f.Frame(begin);
  const auto closed = f.ClosedWindows();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].window_id, 1u);
  EXPECT_EQ(closed[0].start_ns, start);
  EXPECT_EQ(closed[0].end_ns, begin + 5 * kMs);
  EXPECT_GE(closed[0].end_ns - closed[0].start_ns, 60 * kSecond);
  EXPECT_EQ(closed[0].frames, f.frameId);

  // The next frame opens window 2 at its own begin.
  const std::int64_t next = begin + kPeriod;
  f.Run(next, 5.1);
  EXPECT_EQ(f.Begun(), (std::vector<std::uint64_t>{1, 2}));
  f.monitor->Shutdown();
  const auto all = f.ClosedWindows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].start_ns, next);
}

TEST(FrameMonitor, RecordingChangesCloseTheWindow) {
  Fixture f;
  std::int64_t t = f.Run(1000 * kSecond, 4.9);
  f.monitor->SetRecording(false);  // the current value: nothing
  f.monitor->SetRecording(true);   // window 1 is dropped: it never reached 5 s
  EXPECT_TRUE(f.Begun().empty());
  EXPECT_TRUE(f.ClosedWindows().empty());

  t = f.Run(t, 6.0);  // window 2, marked as recording
  EXPECT_EQ(f.Begun(), (std::vector<std::uint64_t>{2}));
  f.now = t + 2 * kSecond;
  f.monitor->SetRecording(false);
  const auto closed = f.ClosedWindows();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].window_id, 2u);
  EXPECT_TRUE(closed[0].recording);
  EXPECT_EQ(closed[0].end_ns, t + 2 * kSecond);  // extended to the change

  f.Run(t + 3 * kSecond, 5.5);
  f.monitor.reset();  // destroying the monitor reports the begun window first
  ASSERT_EQ(f.log->closed.size(), 2u);
  EXPECT_EQ(f.log->closed[1].window_id, 3u);
  EXPECT_FALSE(f.log->closed[1].recording);
}

TEST(FrameMonitor, RecentMergesWholeSeconds) {
  Fixture f;
  for (double ms : {0.0, 120001.0, -5.0}) {
    try {
      f.monitor->Recent(static_cast<std::int64_t>(ms));
      FAIL() << ms;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "perf summary window is out of range");
    }
  }
  // One frame in second 1000, one in 1001, one in 1002.
  f.Frame(1000 * kSecond + 100 * kMs);
  f.Frame(1001 * kSecond + 500 * kMs);
  f.Frame(1002 * kSecond);
  f.now = 1002 * kSecond + 500 * kMs;

  const StatsReport one = f.monitor->Recent(1);  // the current second only
  EXPECT_EQ(one.stats->frames, 1u);
  EXPECT_EQ(one.duration_ns, 500 * kMs);  // from that frame's begin

  f.now = 1002 * kSecond + 500'000;
  const StatsReport crossing = f.monitor->Recent(1);  // 1 ms back crosses into second 1001
  EXPECT_EQ(crossing.stats->frames, 2u);
  EXPECT_EQ(crossing.duration_ns, 500'000 + 500 * kMs);  // from the first frame's begin

  const StatsReport all = f.monitor->Recent(120000);
  EXPECT_EQ(all.stats->frames, 3u);
  EXPECT_EQ(all.duration_ns, f.now - (1000 * kSecond + 100 * kMs));

  f.now = 1300 * kSecond;  // long after: the slots hold old seconds
  const StatsReport later = f.monitor->Recent(2000);
  EXPECT_EQ(later.stats->frames, 0u);
  EXPECT_EQ(later.duration_ns, 2 * kSecond);
}

TEST(FrameMonitor, CapturesCollectUntilStoppedAndTheOldestMakesRoom) {
  Fixture f;
  EXPECT_EQ(f.monitor->StartCapture(), "cap-1");
  f.Frame(1000 * kSecond);
  EXPECT_EQ(f.monitor->StartCapture(), "cap-2");
  f.Frame(1001 * kSecond);
  const auto second = f.monitor->StopCapture("cap-2");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->stats->frames, 1u);
  EXPECT_FALSE(f.monitor->StopCapture("cap-2").has_value());

  for (const char* id : {"cap-3", "cap-4", "cap-5"}) EXPECT_EQ(f.monitor->StartCapture(), id);
  EXPECT_EQ(f.monitor->StartCapture(), "cap-6");  // four active: cap-1 gives way
  EXPECT_FALSE(f.monitor->StopCapture("cap-1").has_value());
  f.now = f.now + 2 * kSecond;
  const auto fifth = f.monitor->StopCapture("cap-5");
  ASSERT_TRUE(fifth.has_value());
  EXPECT_EQ(fifth->stats->frames, 0u);
  EXPECT_EQ(fifth->duration_ns, 2 * kSecond);
  EXPECT_FALSE(f.monitor->StopCapture("").has_value());
}

TEST(FrameMonitor, GpuSpansReachTheirSlowFrames) {
  Fixture f;
  // GPU times of frame 1 arrive before the frame itself; only eight are buffered.
  for (int i = 0; i < 9; ++i) {
    SpanEvent e;
    e.id = SpanId::GpuComposite;
    e.frame_id = 1;
    e.start_ns = 1000 * kSecond;
    e.duration_ns = (i + 1) * kMs;
    f.monitor->OnGpuSpan(e);
  }
  f.Frame(1000 * kSecond, 50 * kMs);  // slow: over its budget
  SpanEvent late;
  late.id = SpanId::GpuPreview;
  late.frame_id = 1;
  late.duration_ns = 1;
  f.monitor->OnGpuSpan(late);  // its frame is known now, but it already holds eight

  const SlowFramesReport report = f.monitor->SlowFrames(64);
  EXPECT_EQ(report.now_ns, f.now.load());
  ASSERT_EQ(report.frames.size(), 1u);
  EXPECT_EQ(report.frames[0].gpu_count, 8);
  EXPECT_EQ(report.frames[0].gpu[7].duration_ns, 8 * kMs);

  // The spans count in the statistics all the same.
  f.now = 1000 * kSecond + 60 * kMs;
  EXPECT_EQ(f.monitor->Recent(1000).stats->spans[SpanIndex(SpanId::GpuComposite)].count, 9u);
}

TEST(FrameMonitor, AFailingReporterCostsOnlyItsWindows) {
  Fixture f;
  LogCapture perfLog("perf");
  f.log->failClosed = true;
  std::int64_t t = 1000 * kSecond;
  bool recording = false;
  const auto closeWindow = [&] {
    recording = !recording;
    f.monitor->SetRecording(recording);
    f.monitor->Flush();
  };
  for (int window = 0; window < 5; ++window) {
    t = f.Run(t, 6.0);
    closeWindow();
  }
  EXPECT_EQ(f.log->closedCalls.load(), 5);  // the records keep cycling through the pool
  std::vector<std::string> expected = {"error|a frame window report failed: disk on fire"};
  EXPECT_EQ(perfLog.Lines(), expected);

  f.log->failClosed = false;
  t = f.Run(t, 6.0);
  closeWindow();
  f.log->failClosed = true;
  t = f.Run(t, 6.0);
  closeWindow();
  EXPECT_EQ(f.ClosedWindows().size(), 1u);
  expected.push_back("error|a frame window report failed: disk on fire");
  EXPECT_EQ(perfLog.Lines(), expected);
}

TEST(FrameMonitor, AfterShutdownFramesStillCountButOpenNoWindow) {
  Fixture f;
  f.monitor->Shutdown();
  f.monitor->Shutdown();
  f.Run(1000 * kSecond, 7.0);
  EXPECT_TRUE(f.Begun().empty());
  EXPECT_EQ(f.monitor->Recent(10000).stats->frames, 210u);
}
