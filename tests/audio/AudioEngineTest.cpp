// The process-wide audio engine on the Null backend. Each test runs in a process of its own
// (the engine is one per process), as CTest runs them.
#include <gtest/gtest.h>

#include "audio/AudioEngine.h"
#include "audio/AudioTestSupport.h"
#include "platform/clock/HostTime.h"
#include "support/LogCapture.h"

using pexon::test::CountLinesContaining;
using pexon::test::LogCapture;
using namespace pexon::audio;
using pexon::platform::audio::Backend;
using pexon::platform::audio::NullDeviceGeometry;
using pexon::platform::audio::SetNullDeviceGeometryForTesting;

namespace {

// Points the process-wide engine at a platform that offers only the Null backend, then returns
// that engine.
AudioEngine& NullEngine() {
  AudioPlatform platform;
  platform.backends = [] { return std::vector<Backend>{Backend::Null}; };
  AudioEngine::instance().setPlatform(platform);
  return AudioEngine::instance();
}

TEST(AudioEngine, InitializesStartsAndShutsDownOnce) {
  AudioEngine& engine = NullEngine();
  // Starting before initialising fails, and the sample rate reads 0 until initialise succeeds.
  EXPECT_FALSE(engine.start());  // not initialised yet
  EXPECT_EQ(engine.sampleRate(), 0);
  // Capture begins here so that every line from initialise through shutdown is collected.
  LogCapture log("audio");
  ASSERT_TRUE(engine.initialize());
  EXPECT_EQ(engine.sampleRate(), 48000);
  EXPECT_EQ(engine.channels(), 2);
  // The full output latency of 94 ms is the 30 ms ring plus the 64 ms FIFO fill; the FIFO preroll
  // of 3072 frames at 48 kHz is that same 64 ms.
  EXPECT_EQ(engine.audioOutputLatencyFullUs(), 94000);
  // A second initialise still returns true but logs the "Already initialized" warning.
  EXPECT_TRUE(engine.initialize());
  ASSERT_TRUE(engine.start());
  // A second start returns true as a logged no-op.
  EXPECT_TRUE(engine.start());
  const OutputFifoProbeSnapshot probe = engine.outputFifoProbeSnapshot();
  EXPECT_FALSE(probe.enabled);  // the A/V-sync probe is off
  EXPECT_EQ(probe.minFifoFrames, 0);
  engine.logLatencySnapshot("start");
  engine.shutdown();
  // After shutdown the sample rate is back to 0.
  EXPECT_EQ(engine.sampleRate(), 0);

  const std::vector<std::string> lines = log.Lines();
  const std::vector<std::string> expected = {
      "info|[AudioEngine] Audio backend: Null",
      "info|[AudioEngine] Output FIFO initialized: 15360 frames (2 ch), preroll 3072 frames",
      "warning|[AudioEngine] Already initialized",
      "info|[AudioEngine] Mixer thread started",
      "info|[AudioEngine] Playback started",
      "warning|[AudioEngine] start() called while already running; ignoring (no-op)",
      "info|[SYNC:RECTOGGLE] phase=start out_full_ms=94.0 out_ring_ms=30.0 fifo_fill_ms=64.0 (present-time reconcile "
      "latency the compositor subtracts from the video target)",
      "info|[AudioEngine] Playback stopped",
      "info|[AudioEngine] Mixer thread stopped",
      "info|[AudioEngine] Shutdown"};
  // Each search starts from the previous match, so the expected lines must appear in this order,
  // with other lines allowed in between.
  auto at = lines.begin();
  for (const std::string& line : expected) {
    at = std::find(at, lines.end(), line);
    ASSERT_NE(at, lines.end()) << "missing or out of order: " << line;
  }
  EXPECT_EQ(CountLinesContaining(lines, "[AudioEngine] Output FIFO prerolled: "), 1);
}

TEST(AudioEngine, AnotherDeviceGeometryLeavesTheEngineSilent) {
  NullDeviceGeometry g;
  // One client channel instead of the engine's two is a geometry initialise refuses.
  g.clientChannels = 1;
  SetNullDeviceGeometryForTesting(g);
  AudioEngine& engine = NullEngine();
  EXPECT_FALSE(engine.initialize());
  EXPECT_EQ(engine.sampleRate(), 0);
  EXPECT_EQ(engine.channels(), 0);
  EXPECT_FALSE(engine.start());
  // The microphone still opens on the initialised context.
  EXPECT_TRUE(engine.startMicMonitoring("stand-in-microphone"));
  engine.shutdown();
  // Restores the default Null geometry.
  SetNullDeviceGeometryForTesting(std::nullopt);
}

TEST(AudioEngine, CaptureReachesTheRecordCallbackThroughTheMixer) {
  AudioPlatform platform;
  platform.backends = [] { return std::vector<Backend>{Backend::Null}; };
  // The capture signal fills every sample with 0.25, so the record callback must see values above
  // 0.2.
  platform.captureSignal = [](float* out, std::uint32_t frames, std::uint32_t channels) {
    for (std::uint32_t i = 0; i < frames * channels; ++i) out[i] = 0.25f;
  };
  AudioEngine& engine = AudioEngine::instance();
  engine.setPlatform(platform);
  ASSERT_TRUE(engine.initialize());
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.startMicMonitoring("stand-in-microphone"));
  std::atomic<float> loudest{0.0f};
  std::atomic<long long> frames{0};
  ASSERT_TRUE(engine.startCapture(
      "stand-in-microphone",
      [&](const float* samples, int n, long long) {
        // Each frame has two interleaved samples, so n frames span n*2 values.
        for (int i = 0; i < n * 2; ++i) loudest.store(std::max(loudest.load(), samples[i]));
        frames += n;
      },
      pexon::TimeUs<pexon::HostClockTag>{pexon::audio::HostTimeNowUs()}));
  EXPECT_TRUE(engine.isCapturing());
  // 48000 frames is one second of capture at 48 kHz.
  EXPECT_TRUE(audio_test::WaitUntil([&] { return frames.load() >= 48000 && loudest.load() > 0.2f; }));
  engine.stopCapture();
  EXPECT_FALSE(engine.isCapturing());
  EXPECT_EQ(engine.recordingAudioFramesDropped(), 0u);
  engine.shutdown();
}

}  // namespace
