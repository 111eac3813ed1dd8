// The playback output on the Null backend: what it logs when it opens, the latency it derives
// from the device's geometry, the geometries it refuses, the preroll wait and underruns.
#include <gtest/gtest.h>

#include <vector>

#include "audio/AudioTestSupport.h"
#include "audio/PlaybackOutput.h"
#include "platform/audio/AudioDevice.h"
#include "support/ManualClock.h"
#include "support/LogCapture.h"

using pexon::test::HasExactLine;
using pexon::test::LogCapture;
using namespace pexon::audio;
using pexon::platform::audio::AudioContext;
using pexon::platform::audio::Backend;
using pexon::platform::audio::NullDeviceGeometry;
using pexon::platform::audio::SetNullDeviceGeometryForTesting;

namespace {

// Each test opens on the Null backend alone. TearDown removes any device geometry a test forced,
// so an override such as the 44100 Hz rate cannot reach the next test. The output is built over
// the manual clock, and the preroll test measures its wait on that clock.
class PlaybackOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(context.init({Backend::Null}), 0); }
  void TearDown() override { SetNullDeviceGeometryForTesting(std::nullopt); }
  AudioContext context;
  pexon::testing::ManualClock clock;
};

TEST_F(PlaybackOutputTest, OpensWithTheExpectedLinesAndLatency) {
  LogCapture log("audio");
  PlaybackOutput output(clock);
  ASSERT_TRUE(output.open(context));
  // With the default geometry the ring holds 480 frames x 3 periods = 1440 frames, which at 48000
  // Hz is 30000 us. The 3072-frame preroll at 48000 Hz is 64000 us, and the two add up to the
  // 94000 us timeline latency.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "info|[AudioEngine] Output FIFO initialized: 15360 frames (2 ch), preroll 3072 frames",
                "info|[AudioEngine] Playback device: 48000 Hz, 2 ch (internal: 48000 Hz, 2 ch, period=480, periods=3)",
                "info|[AudioEngine] Output ring latency (latency B) = 30000 us; +FIFO preroll 64000 us -> timeline "
                "output latency = 94000 us"}));
  EXPECT_EQ(output.latency().first, 30000);
  EXPECT_EQ(output.latency().second, 64000);
  // Nothing has been written yet, so the whole FIFO counts as writable.
  EXPECT_EQ(output.writableFrames(), kOutputFifoFrames);
}

TEST_F(PlaybackOutputTest, LatencyFallsBackWithoutAPeriod) {
  NullDeviceGeometry g;
  g.internalPeriodFrames = 0;
  SetNullDeviceGeometryForTesting(g);
  LogCapture log("audio");
  PlaybackOutput output(clock);
  ASSERT_TRUE(output.open(context));
  // A period of 0 gives no ring geometry, so the ring part falls back to 10000 us; with the 64000
  // us preroll that makes 74000 us.
  EXPECT_EQ(output.latency().first + output.latency().second, 74000);
  EXPECT_TRUE(HasExactLine(log.Lines(),
                                  "info|[AudioEngine] Output ring latency (latency B) = 10000 us; +FIFO preroll "
                                  "64000 us -> timeline output latency = 74000 us"));
}

TEST_F(PlaybackOutputTest, HardwareRateOtherThan48kOpensWithAWarning) {
  NullDeviceGeometry g;
  g.internalRate = 44100;
  SetNullDeviceGeometryForTesting(g);
  LogCapture log("audio");
  PlaybackOutput output(clock);
  ASSERT_TRUE(output.open(context));
  EXPECT_TRUE(HasExactLine(
      log.Lines(),
      "warning|[AUDIO:RATE_MISMATCH] Requested 48000 Hz but device runs at 44100 Hz -- resampling with 8th-order LPF"));
}

TEST_F(PlaybackOutputTest, ClientGeometryOtherThan48kStereoIsRefused) {
  struct Case {
    std::uint32_t rate, channels;
  };
  for (const Case c : {Case{44100, 2}, Case{48000, 1}}) {
    NullDeviceGeometry g;
    g.clientRate = c.rate;
    g.clientChannels = c.channels;
    SetNullDeviceGeometryForTesting(g);
    LogCapture log("audio");
    PlaybackOutput output(clock);
    // Each case changes only the client rate or channel count, and each must fail to open, leave
    // the output closed and log exactly one line.
    EXPECT_FALSE(output.open(context));
    EXPECT_FALSE(output.isOpen());
    const std::string line = "error|[AudioEngine] Unsupported device geometry: got " + std::to_string(c.rate) + " Hz, " +
                             std::to_string(c.channels) + " ch but require 48000 Hz, 2 ch";
    ASSERT_EQ(log.Lines().size(), 1u);
    // rfind at position 0 checks that the line begins with the expected text, so anything logged
    // after that text on the same line is allowed.
    EXPECT_EQ(log.Lines()[0].rfind(line, 0), 0u) << log.Lines()[0];
  }
}

TEST_F(PlaybackOutputTest, PrerollWaitTimesOutOnAnEmptyFifo) {
  PlaybackOutput output(clock);
  ASSERT_TRUE(output.open(context));
  // The capture starts after open, so only the preroll lines are compared.
  LogCapture log("audio");
  const auto before = clock.SteadyNow();
  output.awaitPreroll(300);
  EXPECT_GE(clock.SteadyNow() - before, std::chrono::milliseconds(300));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"warning|[AudioEngine] Output FIFO preroll timed out at 0 of 3072 "
                                                   "frames; starting device anyway"}));
  // Exactly one preroll's worth of interleaved stereo samples (3072 frames x 2 channels), so the
  // second wait finds enough queued.
  std::vector<float> block(kOutputPrerollFrames * 2, 0.1f);
  output.write(block.data(), kOutputPrerollFrames);
  output.awaitPreroll(300);
  EXPECT_TRUE(HasExactLine(log.Lines(), "info|[AudioEngine] Output FIFO prerolled: 3072 frames"));
}

TEST_F(PlaybackOutputTest, UnderrunPlaysTheQueueThenZerosAndCountsTheWholeRequest) {
  PlaybackOutput output(clock);
  ASSERT_TRUE(output.open(context));
  std::vector<float> queued(100 * 2);
  // Distinct nonzero samples let the comparison catch any reordered or lost frame.
  for (std::size_t i = 0; i < queued.size(); ++i) queued[i] = 0.001f * static_cast<float>(i + 1);
  ASSERT_EQ(output.write(queued.data(), 100), 100u);
  // The buffer is prefilled with 7.0 so any sample render leaves unwritten stands out. The 100
  // queued frames must fill the first 200 samples, and the other 380 frames must come out as
  // zeros.
  std::vector<float> out(480 * 2, 7.0f);
  output.render(out.data(), 480);
  for (std::size_t i = 0; i < queued.size(); ++i) ASSERT_EQ(out[i], queued[i]) << i;
  for (std::size_t i = queued.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
  // The counter advances by the full 480 frames requested, not by the 100 that held queued audio.
  EXPECT_EQ(output.renderedFrames(), 480);
  EXPECT_EQ(output.queuedFrames(), 0u);
}

TEST(PlaybackOutputLatency, RingLatencyTable) {
  struct Case {
    std::uint32_t period, periods, rate;
    std::int64_t us;
  };
  // A zero period, period count or rate falls back to 10000 us. Otherwise the latency is period x
  // periods / rate; for example, 441 x 4 = 1764 frames at 44100 Hz is 40000 us.
  for (const Case c : {Case{480, 3, 48000, 30000}, Case{480, 0, 48000, 10000}, Case{0, 3, 48000, 10000},
                       Case{480, 3, 0, 10000}, Case{441, 4, 44100, 40000}}) {
    EXPECT_EQ(PlaybackOutput::RingLatencyUs(c.period, c.periods, c.rate), c.us)
        << c.period << " x " << c.periods << " @ " << c.rate;
  }
}

}  // namespace
