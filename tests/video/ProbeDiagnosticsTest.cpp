// The media source's diagnostic lines. This file runs twice: in video_tests with the A/V-sync
// probe off (no line at all) and in video_probe_tests with it on.
#include <gtest/gtest.h>

#include "VideoTestSupport.h"
#include "platform/Environment.h"

using namespace pexon::video;
using namespace pexon::video::test;

TEST(MediaDiagnostics, ABlockOfZerosIsReportedAsOneLongRun) {
  MediaLog log;
  // The probe flag decides which set of expectations below applies.
  const bool on = pexon::audio::AvSyncProbeEnabled();
  MediaSourceProducerTelemetry telemetry;
  // A block of 2048 zeros, recorded with 1024 converted, becomes frame 1.
  const std::vector<float> zeros(2048, 0.0f);
  telemetry.recordDecodedSamples("clip", zeros.data(), zeros.size(), 1024, 0);
  // Zero runs of 5, 5, 6 and 5, with 1.0 as the largest jump.
  std::vector<float> runs = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
  telemetry.recordDecodedSamples("clip", runs.data(), runs.size(), 12, 3);
  std::vector<float> plain = {0.5f, -0.5f, 0.25f};
  // A block with no zeros logs no line, yet it is still counted: three blocks, two lines.
  telemetry.recordDecodedSamples("clip", plain.data(), plain.size(), 1, 0);
  if (!on) {
    EXPECT_TRUE(log.Lines().empty());
    // With the probe off, blocks are not even counted.
    EXPECT_EQ(telemetry.decodedBlockCount(), 0);
    return;
  }
  EXPECT_TRUE(log.Has("info|[SCRATCH:DECODE] [clip] frame=1 converted=1024 max_jump=0.0000 max_zero_run=2048 "
                      "zero_runs=1 nan=false swr_delay=0"));
  // Four runs of five or more zeros, the last still open at the end.
  EXPECT_TRUE(log.Has("[SCRATCH:DECODE] [clip] frame=2 converted=12 max_jump=1.0000 max_zero_run=6 zero_runs=4"));
  EXPECT_EQ(log.Count("[SCRATCH:DECODE]"), 2u);
  // Prints the frame 1 line to the test output.
  std::cout << log.Find("[SCRATCH:DECODE] [clip] frame=1") << "\n";
  EXPECT_EQ(telemetry.decodedBlockCount(), 3);
}

TEST(MediaDiagnostics, SlowAudioFramesAreReportedWithoutTheCallbackTime) {
  MediaLog log;
  const bool on = pexon::audio::AvSyncProbeEnabled();
  MediaSourceProducerTelemetry telemetry;
  AudioFrameTiming t;
  using std::chrono::microseconds;
  t.start = std::chrono::steady_clock::time_point{};
  t.afterAlloc = t.start + microseconds(100);
  t.afterResample = t.afterAlloc + microseconds(400);
  t.beforeLock = t.afterResample;
  t.afterLock = t.beforeLock + microseconds(500);
  t.afterCallback = t.afterLock + microseconds(9000);  // a slow callback alone does not count
  // The total comes to 100 + 400 + 500 + 9000 = 10000 us, which is not reported.
  telemetry.recordAudioFrameTiming("clip", t, 7, 1024, 1024);
  EXPECT_FALSE(log.Has("SCRATCH:SLOW"));
  // One more microsecond of lock wait makes 10001 us, which is reported.
  t.afterLock += microseconds(1);
  t.afterCallback += microseconds(1);
  telemetry.recordAudioFrameTiming("clip", t, 7, 1024, 1024);
  // Comparing with `on` covers both modes: the line is present only while the probe is on.
  EXPECT_EQ(log.Has("warning|[SCRATCH:SLOW] [clip] audio frame took 10001us (alloc=100us resample=400us "
                    "lock_wait=501us push=9000us swr_delay=7 in=1024 out=1024)"),
            on);
}

TEST(MediaDiagnostics, PrepareLinesTellAColdStartFromASeek) {
  MediaLog log;
  const bool on = pexon::audio::AvSyncProbeEnabled();
  // With no audio link bound, the latch lines below show audio=false.
  BindAudioLink(nullptr);
  MediaSource source(Media("silent.mp4"));
  std::atomic<int> frames{0};
  source.setVideoFrameCallback([&](TimedVideoFrame) { frames++; });
  ASSERT_TRUE(source.open(0, 0));
  ASSERT_TRUE(WaitFor([&] { return frames.load() > 0; }));
  // Seeking to 3 s starts generation 1.
  source.seek(3'000'000);
  ASSERT_TRUE(log.WaitFor("Seeked to 3.000s (gen=1)"));
  // Waits for a frame delivered after the seek, so the lines about the seek have been logged.
  const int before = frames.load();
  ASSERT_TRUE(WaitFor([&] { return frames.load() > before; }));
  if (!on) {
    EXPECT_FALSE(log.Has("[PREPARE"));
    EXPECT_FALSE(log.Has("avsync-producer"));
    return;
  }
  EXPECT_TRUE(log.Has("] [PREPARE-TS] t_first_video t="));
  EXPECT_TRUE(log.Has("pts=0us (generation=0)"));
  EXPECT_TRUE(log.Has("info|[media] [PREPARE] [PREPARE-TS] anchor latched post-decode (generation=0 cold-start): "
                      "start_ts=0.000s play_sys="));
  EXPECT_TRUE(log.Has("[PREPARE-TS] seek_requested t="));
  EXPECT_TRUE(log.Has("target=3000000us"));
  // The re-arm line can come later than the first frame, so it is waited for rather than just
  // checked.
  EXPECT_TRUE(log.WaitFor("anchor latched post-decode (generation=1 seek/resume re-arm): start_ts=3.000s"));
  EXPECT_TRUE(log.Has("(video=true audio=false)"));
  // A second of host time later the producer rate appears.
  EXPECT_TRUE(log.WaitFor("[avsync-producer-video] [media] delivered "));
  EXPECT_TRUE(log.Has("fps nominal), media "));
}
