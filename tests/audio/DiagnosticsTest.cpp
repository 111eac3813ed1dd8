/*
 * Checks the A/V sync probes and the audio timeline diagnostics. Drift comes from dropped and
 * filled ring frames, converted to milliseconds at the sample rate. A bounded series turns into a
 * ring at capacity, and a PTS probe follows the difference between two clock readings. Log lines
 * are either rate-limited or cumulative, and each test captures the "audio" log channel to compare
 * exact lines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "audio/AvSyncProbes.h"
#include "audio/TimelineDiagnostics.h"
#include "support/LogCapture.h"

using pexon::test::CountLinesContaining;
using pexon::test::LogCapture;
using namespace pexon::audio;
using namespace pexon::avsync;

// Drift is frames over rate in milliseconds: drops add and fills subtract. For example, 480/48000
// gives +10 ms and 441/44100 also gives 10 ms, while equal drops and fills cancel to 0.
TEST(AvSyncDriftProbe, DropsMoveTheDriftUpAndFillsDown) {
  struct Case {
    std::int64_t dropped;
    std::int64_t filled;
    int rate;
    double drift;
  } cases[] = {
      {480, 0, 48000, 10.0},
      {0, 480, 48000, -10.0},
      {480, 480, 48000, 0.0},
      {441, 0, 44100, 10.0},
  };
  for (const auto& c : cases) {
    LivePlaybackDriftProbe probe;
    probe.RecordRingEvent(1.0, c.dropped, c.filled, c.rate);
    EXPECT_DOUBLE_EQ(probe.CurrentDriftMs(), c.drift);
  }
  LivePlaybackDriftProbe probe;
  // A zero rate cannot be converted to time, so the event is not counted and the summary stays
  // invalid.
  probe.RecordRingEvent(1.0, 480, 0, 0);  // no rate: ignored
  EXPECT_FALSE(probe.GetSummary().valid);
  // Drift accumulates across events: +960/48000 = +20 ms, then -1440/48000 = -30 ms, leaving -10
  // ms. maxAbsDriftMs keeps the 20 ms peak from the first event, and each series point holds the
  // drift after its event.
  probe.RecordRingEvent(1.0, 960, 0, 48000);
  probe.RecordRingEvent(2.0, 0, 1440, 48000);
  const DriftSummary s = probe.GetSummary();
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.events, 2);
  EXPECT_DOUBLE_EQ(s.driftMs, -10.0);
  EXPECT_DOUBLE_EQ(s.maxAbsDriftMs, 20.0);
  EXPECT_EQ(s.droppedFrames, 960);
  EXPECT_EQ(s.filledFrames, 1440);
  const auto series = probe.Series();
  ASSERT_EQ(series.size(), 2u);
  EXPECT_DOUBLE_EQ(series[1].second, -10.0);
}

TEST(AvSyncBoundedSeries, BecomesARingAtItsCapacity) {
  BoundedSeries series;
  // 50001 appends into a 50000-point capacity push out only the first point, so the oldest kept
  // time is 2.
  for (int i = 1; i <= 50001; ++i) series.Append(i, -i);
  const auto points = series.ToVector();
  ASSERT_EQ(points.size(), 50000u);
  EXPECT_DOUBLE_EQ(points.front().first, 2.0);
  EXPECT_DOUBLE_EQ(points.back().first, 50001.0);
  // After wrapping, ToVector still returns the points oldest first with no gap.
  for (std::size_t i = 1; i < points.size(); ++i) ASSERT_EQ(points[i].first, points[i - 1].first + 1);
  // Clear empties the ring, and appending afterwards starts a fresh series.
  series.Clear();
  EXPECT_TRUE(series.ToVector().empty());
  series.Append(7, 8);
  EXPECT_EQ(series.ToVector().size(), 1u);
}

TEST(AvSyncPtsProbe, FollowsAudioMinusVideoAndIgnoresNonFiniteTicks) {
  LivePlaybackPtsProbe probe;
  EXPECT_FALSE(probe.GetSummary().valid);
  EXPECT_DOUBLE_EQ(probe.GetSummary().meanMs, 0.0);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN or infinite value in any argument discards the tick, so the count stays 0.
  probe.RecordPresentTick(nan, 1.0, 1.0);
  probe.RecordPresentTick(1.0, inf, 1.0);
  probe.RecordPresentTick(1.0, 1.0, -inf);
  EXPECT_EQ(probe.GetSummary().count, 0);

  // The offset is the third argument minus the second, times 1000. Mean (10 - 30 + 5) / 3 = -5,
  // maxAbs 30, and changeMs is latest minus first: 5 - 10 = -5.
  probe.RecordPresentTick(1.0, 1.000, 1.010);  // +10 ms
  probe.RecordPresentTick(2.0, 2.000, 1.970);  // -30 ms
  probe.RecordPresentTick(3.0, 3.000, 3.005);  // +5 ms
  const PtsSummary s = probe.GetSummary();
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.count, 3);
  EXPECT_NEAR(s.latestMs, 5.0, 1e-9);
  EXPECT_NEAR(s.meanMs, -5.0, 1e-9);
  EXPECT_NEAR(s.maxAbsMs, 30.0, 1e-9);
  EXPECT_NEAR(s.changeMs, -5.0, 1e-9);
  EXPECT_EQ(probe.Series().Size(), 3u);
}

// countRtFill only accumulates pending frames; foldRtFills turns the 480 pending frames into one
// event of -10 ms at 48000 Hz.
TEST(AudioTimelineDiagnostics, FoldsMixerFillsIntoTheDrift) {
  LogCapture log("audio");
  TimelineDiagnostics d;
  d.countRtFill(240);
  d.countRtFill(240);
  d.foldRtFills(48000);
  LiveDriftSnapshot s = d.liveDrift();
  EXPECT_TRUE(s.valid);
  EXPECT_DOUBLE_EQ(s.driftMs, -10.0);
  EXPECT_EQ(s.filledFrames, 480);
  // A 960-frame drop adds +20 ms, so the net drift is +10. The largest absolute value seen is
  // still 10, because the earlier -10 also has magnitude 10.
  d.recordDrop(960, 48000);
  s = d.liveDrift();
  EXPECT_DOUBLE_EQ(s.driftMs, 10.0);
  EXPECT_DOUBLE_EQ(s.maxAbsDriftMs, 10.0);
  EXPECT_EQ(s.droppedFrames, 960);
  // With no fills pending, folding records no event and leaves the drift unchanged.
  d.foldRtFills(48000);  // nothing pending: no event
  EXPECT_DOUBLE_EQ(d.liveDrift().driftMs, 10.0);
}

TEST(AudioTimelineDiagnostics, LogsTheDriftAtMostOncePerSecond) {
  LogCapture log("audio");
  TimelineDiagnostics d;
  const auto started = std::chrono::steady_clock::now();
  // Each 48-frame drop is 1 ms, but only the first of the 500 calls logs; that line shows the
  // drift after it, 1.000 ms.
  for (int i = 0; i < 500; ++i) d.recordDrop(48, 48000);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "[avsync-probe] playback drift = "), 1);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "[avsync-probe] playback drift = 1.000 ms"), 1);
  // Keep dropping until a second line comes: not before a second has passed.
  const auto deadline = started + std::chrono::seconds(30);
  // Keeps adding small drops every 5 ms until a second line appears, giving up after 30 s so a
  // broken limiter cannot hang the test.
  while (CountLinesContaining(log.Lines(), "playback drift") < 2 && std::chrono::steady_clock::now() < deadline) {
    d.recordDrop(1, 48000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(CountLinesContaining(log.Lines(), "playback drift"), 2);
  // The second line must come no sooner than about one second (990 ms allows for timer slack)
  // after the first.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(990));
}

TEST(AudioTimelineDiagnostics, ReportsResyncSkipsCumulatively) {
  LogCapture log("audio");
  TimelineDiagnostics d;
  // Reporting with nothing counted writes no line.
  d.reportRtSkips(48000);
  EXPECT_TRUE(log.Lines().empty());
  // 4800 + 2400 = 7200 frames at 48000 Hz gives 150.0 ms, and each countRtSkip call counts as one
  // resync.
  d.countRtSkip(4800);
  d.countRtSkip(2400);
  d.reportRtSkips(48000);
  d.countRtSkip(480);
  // A zero rate still logs the running totals (7680 frames, 3 resyncs), but shows 0.0 ms.
  d.reportRtSkips(0);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "warning|[avsync] [DROP] stage=source-resync stream=audio cumulative_ms=150.0 (skipped "
            "stale backlog to resync lagging playhead; total_frames=7200 resyncs=2)");
  EXPECT_NE(lines[1].find("cumulative_ms=0.0 (skipped stale backlog to resync lagging playhead; "
                          "total_frames=7680 resyncs=3)"),
            std::string::npos);
  // Resync skips feed only their own log, never the drift snapshot.
  EXPECT_FALSE(d.liveDrift().valid);  // skips are not drift
}

TEST(AudioTimelineDiagnostics, StartupGapWithAndWithoutBreakdown) {
  LogCapture log("audio");
  TimelineDiagnostics d;
  // The gap is 9600/48000 = 200 ms. Decode/open is the difference of the two microsecond times,
  // 150 ms, and ring-fill is the remaining 50 ms.
  d.reportStartupGap(9600, 1000000, 1150000, 48000);  // 200 ms: 150 decode/open + 50 ring-fill
  EXPECT_EQ(d.liveDrift().startupGapUs, 200000);
  // A zero first time leaves no breakdown, so only the total is logged.
  d.reportStartupGap(4800, 0, 1150000, 48000);
  // A 300 ms decode/open span exceeds the 100 ms gap, so it is capped at 100 and ring-fill becomes
  // 0.
  d.reportStartupGap(4800, 1000000, 1300000, 48000);  // decode/open capped at the gap
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "info|[avsync-probe] startup audio gap = 200.0 ms total = 150.0 ms decode/open + 50.0 ms "
            "ring-fill (silence before first audio reached speakers)");
  EXPECT_EQ(lines[1],
            "info|[avsync-probe] startup audio gap = 100.0 ms (silence before first audio reached "
            "speakers; breakdown unavailable)");
  EXPECT_NE(lines[2].find("= 100.0 ms total = 100.0 ms decode/open + 0.0 ms ring-fill"),
            std::string::npos);
}
