// The mixer on a manual clock: its pacing from the FIFO fill, late ticks, a full FIFO, the
// record-start phase check and the stall recovery.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "audio/AudioTestSupport.h"
#include "audio/Mixer.h"
#include "platform/audio/AudioDevice.h"
#include "support/ManualClock.h"
#include "support/LogCapture.h"

using pexon::test::HasExactLine;
using pexon::test::LogCapture;
using namespace pexon::audio;
using pexon::platform::audio::AudioContext;
using pexon::platform::audio::Backend;
using pexon::test::CountLinesContaining;
using audio_test::WaitUntil;

namespace {

TEST(MixerPeriod, FollowsTheFifoFill) {
  struct Case {
    std::int64_t fill, periodUs;
  };
  for (const Case c : {Case{0, 8000}, Case{2975, 8000}, Case{2976, 8000}, Case{3024, 9000}, Case{3072, 10000},
                       Case{3120, 11000}, Case{3168, 12000}, Case{4000, 12000}, Case{15360, 12000}}) {
    EXPECT_EQ(Mixer::NextPeriodUs(c.fill), c.periodUs) << "fill " << c.fill;
  }
}

class MixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(context.init({Backend::Null}), 0);
    ASSERT_TRUE(output.open(context));  // the device stays stopped: nothing drains the FIFO
  }
  void TearDown() override {
    mixer.endTicks();
    mic.stopRecording();
  }
  void FillFifoTo(std::uint32_t frames) {
    output.discardQueued();
    std::vector<float> zeros(static_cast<std::size_t>(frames) * 2, 0.0f);
    ASSERT_EQ(output.write(zeros.data(), frames), frames);
  }
  bool StartRecording() {
    return mic.startRecording(&context, "stand-in-microphone",
                              [this](const float*, int frames, long long) { recorded += frames; },
                              pexon::TimeUs<pexon::HostClockTag>{clock.NowUs()});
  }

  pexon::testing::ManualClock clock{5'000'000};
  AudioContext context;
  AudioTimeline timeline{false};
  RecordingBridge bridge;
  PlaybackOutput output{clock};
  MicCapture mic{timeline, bridge, output};
  Mixer mixer{timeline, bridge, output, mic, clock};
  std::atomic<long long> recorded{0};
};

TEST_F(MixerTest, ALateTickSkipsItsPlaybackBlockOnlyPastTenMilliseconds) {
  struct Case {
    std::int64_t lateUs;
    std::uint32_t queuedAfter;
  };
  ASSERT_TRUE(StartRecording());
  for (const Case c : {Case{10000, 3072 + 480}, Case{10001, 3072}}) {
    FillFifoTo(3072);
    const long long recordedBefore = recorded.load();
    mixer.beginTicks();
    clock.Advance(std::chrono::microseconds(10000 + c.lateUs));  // the first deadline is 10 ms ahead
    mixer.tick();
    EXPECT_EQ(output.queuedFrames(), c.queuedAfter) << "late " << c.lateUs;
    // The record block is written either way.
    EXPECT_TRUE(WaitUntil([&] { return recorded.load() >= recordedBefore + 480; })) << "late " << c.lateUs;
    mixer.endTicks();
  }
}

TEST_F(MixerTest, AFullFifoWaitsFourTimesThenDropsTheBlock) {
  FillFifoTo(kOutputFifoFrames);
  mixer.beginTicks();
  const int waitsBefore = clock.WaitCalls();
  mixer.queueForDevice(false);
  EXPECT_EQ(clock.WaitCalls() - waitsBefore, 4);
  EXPECT_EQ(output.queuedFrames(), kOutputFifoFrames);

  // Stopped: no wait at all.
  mixer.endTicks();
  mixer.queueForDevice(false);
  EXPECT_EQ(clock.WaitCalls() - waitsBefore, 4);
}

TEST_F(MixerTest, PhaseLagIsCheckedOnceEightyTicksAfterEachAttach) {
  LogCapture log("audio");
  const std::string healthy = "info|[avsync] record-start mixer phase lag = 0 ms (healthy; mic warm-attach OK)";
  auto runTicks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      FillFifoTo(3072 - 480);  // 3072 after queueing: the 10 ms period
      mixer.tick();
    }
  };
  mixer.beginTicks();
  runTicks(2);
  ASSERT_TRUE(StartRecording());
  runTicks(80);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "phase lag"), 0);
  runTicks(1);
  EXPECT_EQ(CountLinesContaining(log.Lines(), healthy), 1);
  runTicks(100);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "phase lag"), 1);

  mic.stopRecording();
  runTicks(1);
  ASSERT_TRUE(StartRecording());
  runTicks(81);
  EXPECT_EQ(CountLinesContaining(log.Lines(), healthy), 2);
}

TEST_F(MixerTest, AStallOfOverTwoSecondsResumesFromNow) {
  LogCapture log("audio");
  mixer.beginTicks();
  FillFifoTo(0);
  mixer.tick();
  EXPECT_EQ(CountLinesContaining(log.Lines(), "stalled"), 0);
  clock.Advance(std::chrono::milliseconds(2100));
  mixer.tick();
  EXPECT_EQ(CountLinesContaining(log.Lines(), "warning|[AudioEngine] Mixer stalled past 2000 ms; resuming from now"), 1);
  // The schedule restarted: the next tick is on time and waits again instead of catching up.
  const int waitsBefore = clock.WaitCalls();
  FillFifoTo(3072 - 480);
  mixer.tick();
  EXPECT_EQ(CountLinesContaining(log.Lines(), "stalled"), 1);
  EXPECT_EQ(clock.WaitCalls() - waitsBefore, 1);
}

TEST_F(MixerTest, ThreadMixesIntoTheFifoUntilStopped) {
  LogCapture log("audio");
  Mixer threaded{timeline, bridge, output, mic};  // the process clock
  threaded.start();
  EXPECT_TRUE(WaitUntil([&] { return output.queuedFrames() >= kOutputPrerollFrames; }));
  threaded.stop();
  EXPECT_FALSE(threaded.isRunning());
  const std::vector<std::string> lines = log.Lines();
  EXPECT_TRUE(HasExactLine(lines, "info|[AudioEngine] Mixer thread started"));
  EXPECT_TRUE(HasExactLine(lines, "info|[AudioEngine] Mixer thread stopped"));
}

}  // namespace

// With a device that discards its sound, the mixer sleeps once nothing has played for its idle
// run: the device pauses, the FIFO empties and no tick runs until a source is added. Then the
// FIFO fills to its preroll before the device restarts, as at start-up, and the new source's
// sound is mixed; a recording keeps the mixer awake; stopping wakes and ends a sleeping thread.
TEST_F(MixerTest, SleepsWhileIdleAndPrerollsBeforeASourcePlays) {
  LogCapture log("audio");
  Mixer threaded{timeline, bridge, output, mic};  // the process clock
  threaded.setIdleSleepAfter(20);
  timeline.setSourceAddedHook([&] { threaded.wake(); });
  threaded.start();
  output.awaitPreroll(300);
  ASSERT_TRUE(output.startDevice());

  ASSERT_TRUE(WaitUntil([&] { return threaded.isAsleep(); }));
  EXPECT_FALSE(output.deviceStarted());
  EXPECT_EQ(output.queuedFrames(), 0u);
  const std::int64_t renderedAsleep = output.renderedFrames();

  const std::uint32_t id = timeline.addSource(kAudioRoutePlayback);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WaitUntil([&] { return !threaded.isAsleep() && output.deviceStarted(); }));
  EXPECT_EQ(CountLinesContaining(log.Lines(), "[AudioEngine] Output FIFO prerolled"), 1)
      << "the device restarts only on a full preroll";
  const std::vector<float> tone(static_cast<std::size_t>(kMixBlockFrames) * 2, 0.25f);
  for (int block = 0; block < 20; ++block) {
    timeline.pushAudio(id, pexon::TimeUs<pexon::MediaClockTag>(block * kMixTickUs), tone.data(), kMixBlockFrames, 2,
                       std::nullopt, 0);
  }
  EXPECT_TRUE(WaitUntil([&] { return timeline.sourcePlayhead(id).has_value(); })) << "the source is mixed";
  EXPECT_TRUE(WaitUntil([&] { return output.renderedFrames() > renderedAsleep; })) << "and played";

  // Recording with no other source keeps it awake; once both end it sleeps again.
  timeline.removeSource(id);
  ASSERT_TRUE(StartRecording());
  EXPECT_FALSE(WaitUntil([&] { return threaded.isAsleep(); }, std::chrono::milliseconds(400)));
  mic.stopRecording();
  EXPECT_TRUE(WaitUntil([&] { return threaded.isAsleep(); }));
  EXPECT_FALSE(output.deviceStarted());

  timeline.setSourceAddedHook({});
  threaded.stop();
  EXPECT_FALSE(threaded.isRunning());
  EXPECT_TRUE(HasExactLine(log.Lines(), "info|[AudioEngine] Mixer thread stopped"));
}
