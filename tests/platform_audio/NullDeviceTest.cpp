/*
 * Tests the Null audio backend. NullPace's catch-up arithmetic is checked case by case without
 * threads. Devices deliver paced callbacks, with an output buffer for playback and an input buffer
 * for capture filled by the context's capture signal. The device shape can be set programmatically
 * or through environment variables, and init refuses an uninitialised context or a missing
 * callback. Counting collects what the callbacks see in atomics, because the device thread writes
 * them while the test thread reads them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/audio/AudioDevice.h"
#include "platform_audio/WaitFor.h"

using namespace pexon::platform::audio;

namespace {

struct Counting {
  std::atomic<int> calls{0};
  std::atomic<std::uint32_t> frames{0};
  std::atomic<bool> sawOutput{false};
  std::atomic<bool> sawInput{false};
  std::atomic<float> firstInput{0.0f};
};

// Playback callbacks are expected to get only an output buffer, capture callbacks only an input
// buffer; the flags record which one arrived.
void CountingCallback(AudioDevice* device, float* output, const float* input, std::uint32_t frames) {
  auto* c = static_cast<Counting*>(device->userData());
  c->frames.store(frames);
  if (output != nullptr) c->sawOutput.store(true);
  if (input != nullptr) {
    c->sawInput.store(true);
    // Keeps only the first sample, which the installed capture signal sets to 0.25.
    c->firstInput.store(input[0]);
  }
  c->calls.fetch_add(1);
}

}  // namespace

// From the table: a wake-up less than three periods late runs one callback plus one per whole
// period of lateness and keeps the grid. For example, 25 ms late with 10 ms periods runs 3 and
// moves the deadline 30 ms on. From three periods late, it runs one and re-anchors at now plus one
// period. An early wake runs none and keeps the deadline.
TEST(NullAudioPacing, CatchesUpAtMostThreePeriodsThenReanchors) {
  // Times are in nanoseconds: a 10 ms period and a deadline at 1 s.
  constexpr std::int64_t kPeriod = 10'000'000;
  constexpr std::int64_t kDeadline = 1'000'000'000;
  struct Case {
    const char* name;
    std::int64_t lateNs;
    int callbacks;
    std::int64_t next;
    bool reanchored;
  } cases[] = {
      {"on time", 0, 1, kDeadline + kPeriod, false},
      {"a little late", 3'000'000, 1, kDeadline + kPeriod, false},
      {"25 ms late", 25'000'000, 3, kDeadline + 3 * kPeriod, false},
      {"just under 3 periods", 29'999'999, 3, kDeadline + 3 * kPeriod, false},
      {"3 periods late", 30'000'000, 1, kDeadline + 30'000'000 + kPeriod, true},
      {"200 ms late", 200'000'000, 1, kDeadline + 200'000'000 + kPeriod, true},
      {"woken early", -1'000'000, 0, kDeadline, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The current time passed in is the deadline shifted by the case's lateness.
    const NullPaceStep step = NullPace(kDeadline, kDeadline + c.lateNs, kPeriod);
    EXPECT_EQ(step.callbacks, c.callbacks);
    EXPECT_EQ(step.nextDeadlineNs, c.next);
    EXPECT_EQ(step.reanchored, c.reanchored);
  }
}

TEST(NullAudioDevice, PlaybackAndCaptureCallbacksFlowUntilStop) {
  AudioContext context;
  ASSERT_EQ(context.init({Backend::Null}), 0);
  EXPECT_STREQ(context.backendName(), "Null");
  // Every sample of each capture buffer becomes 0.25.
  context.setCaptureSignal([](float* out, std::uint32_t frames, std::uint32_t channels) {
    for (std::uint32_t i = 0; i < frames * channels; ++i) out[i] = 0.25f;
  });
  std::vector<CaptureDeviceInfo> listed;
  EXPECT_EQ(context.listCaptureDevices(listed), 0);
  // The Null backend lists no capture devices.
  EXPECT_TRUE(listed.empty());

  Counting playback;
  Counting capture;
  AudioDevice speaker;
  AudioDevice microphone;
  DeviceConfig config;
  config.callback = &CountingCallback;
  config.userData = &playback;
  // config.type is left at its default here, and the checks below show that default gives
  // playback.
  ASSERT_EQ(speaker.init(context, config), 0);
  config.type = DeviceType::Capture;
  config.userData = &capture;
  ASSERT_EQ(microphone.init(context, config), 0);

  EXPECT_EQ(speaker.sampleRate(), 48000u);
  EXPECT_EQ(speaker.channels(), 2u);
  EXPECT_EQ(speaker.internalSampleRate(), 48000u);
  EXPECT_EQ(speaker.internalChannels(), 2u);
  // 480 frames is 10 ms at 48 kHz, which is why 20 callbacks take about 200 ms.
  EXPECT_EQ(speaker.internalPeriodFrames(), 480u);
  EXPECT_EQ(speaker.internalPeriods(), 3u);
  EXPECT_FALSE(speaker.isStarted());

  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(speaker.start(), 0);
  ASSERT_EQ(microphone.start(), 0);
  EXPECT_TRUE(speaker.isStarted());
  ASSERT_TRUE(WaitFor([&] { return playback.calls >= 20 && capture.calls >= 20; },
                      std::chrono::seconds(10)));
  // Paced, not free-running: 20 periods take at least about 200 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
  // Each callback receives exactly one internal period of frames.
  EXPECT_EQ(playback.frames.load(), 480u);
  EXPECT_TRUE(playback.sawOutput);
  EXPECT_FALSE(playback.sawInput);
  EXPECT_TRUE(capture.sawInput);
  EXPECT_FLOAT_EQ(capture.firstInput.load(), 0.25f);

  ASSERT_EQ(speaker.stop(), 0);
  ASSERT_EQ(microphone.stop(), 0);
  EXPECT_FALSE(speaker.isStarted());
  const int afterStop = playback.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // No callback arrives in the 50 ms after stop returns.
  EXPECT_EQ(playback.calls.load(), afterStop);
}

TEST(NullAudioDevice, ReportsTheGeometryTestsAskFor) {
  AudioContext context;
  ASSERT_EQ(context.init({Backend::Null}), 0);
  Counting calls;
  DeviceConfig config;
  config.callback = &CountingCallback;
  config.userData = &calls;

  NullDeviceGeometry g;
  g.internalRate = 44100;
  g.internalChannels = 1;
  g.internalPeriodFrames = 441;
  g.internalPeriods = 4;
  g.clientRate = 44100;
  g.clientChannels = 1;
  // The override is read at init; clearing it right afterwards leaves this device's shape intact
  // but gives later devices the defaults.
  SetNullDeviceGeometryForTesting(g);
  AudioDevice device;
  ASSERT_EQ(device.init(context, config), 0);
  SetNullDeviceGeometryForTesting(std::nullopt);
  EXPECT_EQ(device.sampleRate(), 44100u);
  EXPECT_EQ(device.channels(), 1u);
  EXPECT_EQ(device.internalSampleRate(), 44100u);
  EXPECT_EQ(device.internalPeriodFrames(), 441u);
  EXPECT_EQ(device.internalPeriods(), 4u);
  ASSERT_EQ(device.start(), 0);
  ASSERT_TRUE(WaitFor([&] { return calls.calls >= 2; }, std::chrono::seconds(10)));
  // 441 frames is 10 ms at 44.1 kHz, matching the configured period.
  EXPECT_EQ(calls.frames.load(), 441u);
  device.uninit();

  // The environment's values, for tests of a whole engine; nonsense is ignored.
  setenv("PEXON_NULL_AUDIO_INTERNAL_RATE", "96000", 1);
  setenv("PEXON_NULL_AUDIO_CLIENT_CHANNELS", "6", 1);
  // "lots" is not a number, so the periods value falls back to its default of 3.
  setenv("PEXON_NULL_AUDIO_PERIODS", "lots", 1);
  // The environment is read when this is called, so unsetting the variables afterwards does not
  // change fromEnv.
  const NullDeviceGeometry fromEnv = NullDeviceGeometryInEffect();
  unsetenv("PEXON_NULL_AUDIO_INTERNAL_RATE");
  unsetenv("PEXON_NULL_AUDIO_CLIENT_CHANNELS");
  unsetenv("PEXON_NULL_AUDIO_PERIODS");
  EXPECT_EQ(fromEnv.internalRate, 96000u);
  EXPECT_EQ(fromEnv.clientChannels, 6u);
  EXPECT_EQ(fromEnv.internalPeriods, 3u);
  // With the variables removed, the default 48 kHz applies again.
  EXPECT_EQ(NullDeviceGeometryInEffect().internalRate, 48000u);
}

TEST(NullAudioDevice, RefusesAConfigurationWithoutCallback) {
  AudioContext context;
  AudioDevice device;
  DeviceConfig config;
  config.callback = &CountingCallback;
  EXPECT_LT(device.init(context, config), 0);  // context not initialised
  ASSERT_EQ(context.init({Backend::Null}), 0);
  config.callback = nullptr;
  // A null callback is refused even on a ready context, and start on the uninitialised device also
  // fails.
  EXPECT_LT(device.init(context, config), 0);
  EXPECT_LT(device.start(), 0);
}
