// The microphone on the Null backend: warm and cold attach, monitoring while recording, the level
// tap, the drift line, a full timeline, and which UIDs each backend can address.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "audio/AudioTestSupport.h"
#include "audio/MicCapture.h"
#include "platform/audio/AudioDevice.h"
#include "platform/clock/HostTime.h"
#include "support/LogCapture.h"

using pexon::test::HasExactLine;
using pexon::test::LogCapture;
using namespace pexon::audio;
using pexon::platform::audio::AudioContext;
using pexon::platform::audio::Backend;
using pexon::test::CountLinesContaining;
using audio_test::WaitUntil;

namespace {

// The one named UID the Null backend accepts; CaptureDeviceIdForUid maps it to the default device
// id.
constexpr const char* kStandIn = "stand-in-microphone";

// Runs each test on a Null-backend context whose capture signal sets every sample to 0.5. That
// makes each level block's peak 0.5 and its mean square 0.25.
class MicCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(context.init({Backend::Null}), 0);
    context.setCaptureSignal([](float* out, std::uint32_t frames, std::uint32_t channels) {
      for (std::uint32_t i = 0; i < frames * channels; ++i) out[i] = 0.5f;
    });
  }
  // Starts a recording whose callback only counts delivered frames, with the host clock's current
  // time as the start.
  bool Record(const std::string& uid) {
    return mic.startRecording(&context, uid, [this](const float*, int frames, long long) { delivered += frames; },
                              pexon::TimeUs<pexon::HostClockTag>{HostTimeNowUs()});
  }

  AudioContext context;
  AudioTimeline timeline{false};
  RecordingBridge bridge;
  PlaybackOutput output;
  // MicCapture takes references to the timeline, bridge and output, so those members must stay
  // declared above it to be built first.
  MicCapture mic{timeline, bridge, output};
  std::atomic<long long> delivered{0};
};

// Monitoring opens the device first, so recording the same UID reuses it: no cold-start warning
// and no second device init.
TEST_F(MicCaptureTest, WarmMicrophoneAttachesWithoutRestarting) {
  ASSERT_TRUE(mic.startMonitoring(&context, kStandIn));
  LogCapture log("audio");
  ASSERT_TRUE(Record(kStandIn));
  const std::vector<std::string> lines = log.Lines();
  EXPECT_TRUE(HasExactLine(lines, "info|[AudioEngine] Capture started (separate device)"));
  EXPECT_EQ(CountLinesContaining(lines, "cold-started"), 0);
  EXPECT_EQ(CountLinesContaining(lines, "Capture device initialized"), 0);  // no restart
  EXPECT_TRUE(mic.isRecording());
  // A nonzero admitted source means the recording got a slot on the timeline.
  EXPECT_NE(mic.admittedSource(), 0);
  EXPECT_TRUE(WaitUntil([&] { return mic.capturedFrames() >= 4800; }));
  mic.stopRecording();
  EXPECT_FALSE(mic.isRecording());
  // Stopping the recording leaves the monitoring device open.
  EXPECT_TRUE(mic.isDeviceOpen());  // still warm
}

// Monitoring "" and then recording a named microphone counts as a different device, so the
// recording cold-starts it and warns once.
TEST_F(MicCaptureTest, RecordingAnotherMicrophoneColdStartsIt) {
  ASSERT_TRUE(mic.startMonitoring(&context, ""));
  LogCapture log("audio");
  ASSERT_TRUE(Record(kStandIn));
  EXPECT_EQ(CountLinesContaining(log.Lines(),
                            "warning|[AudioEngine] startCapture cold-started the mic device 'stand-in-microphone' (not "
                            "warm"),
            1);
}

TEST_F(MicCaptureTest, MonitoringDuringARecording) {
  ASSERT_TRUE(Record(kStandIn));
  LogCapture log("audio");
  // While a recording holds the device, monitoring another UID is deferred and returns false, but
  // monitoring the recorded UID succeeds.
  EXPECT_FALSE(mic.startMonitoring(&context, ""));
  EXPECT_TRUE(HasExactLine(
      log.Lines(), "warning|[AudioEngine] startMicMonitoring('') deferred: a recording is using the capture device"));
  EXPECT_TRUE(mic.startMonitoring(&context, kStandIn));

  // The device is released only once both monitoring and recording have stopped, in either order.
  mic.stopMonitoring();  // a recording keeps the device
  EXPECT_TRUE(mic.isDeviceOpen());
  mic.stopRecording();
  EXPECT_TRUE(mic.isDeviceOpen());
  mic.stopMonitoring();
  EXPECT_FALSE(mic.isDeviceOpen());
  EXPECT_TRUE(HasExactLine(log.Lines(), "info|[AudioEngine] Mic monitoring stopped (capture device released)"));
}

// The level tap fills from monitoring alone, so blocks carry 480 frames at peak 0.5 and mean
// square 0.25 while capturedFrames stays 0.
TEST_F(MicCaptureTest, LevelTapAdvancesWithNothingAttached) {
  ASSERT_TRUE(mic.startMonitoring(&context, kStandIn));
  ASSERT_TRUE(WaitUntil([&] { return mic.levelTap().written.load() >= 3; }));
  const LevelBlock block = mic.levelTap().blocks[1].Load();
  EXPECT_EQ(block.frames, 480u);
  EXPECT_FLOAT_EQ(block.peak, 0.5f);
  EXPECT_FLOAT_EQ(block.meanSquare, 0.25f);
  EXPECT_EQ(mic.capturedFrames(), 0);
}

// The first sync line comes after 240000 frames, 5 s at 48000 Hz. With no playback, the drift
// equals the captured count; the wait allows 30 s.
TEST_F(MicCaptureTest, FirstDriftLineAfterFiveSecondsOfCapture) {
  LogCapture log("audio");
  ASSERT_TRUE(Record(kStandIn));
  ASSERT_TRUE(WaitUntil([&] { return CountLinesContaining(log.Lines(), "[SYNC:CAPTURE]") > 0; }, std::chrono::seconds(30)));
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(CountLinesContaining(lines, "info|[SYNC:CAPTURE] captured=240000 playback=0 drift=240000 (5000.0ms) peak=0.500"),
            1);
}

// Filling the timeline to kMaxSources leaves no slot. Recording still starts and the level tap
// advances, but no frames are captured into the timeline.
TEST_F(MicCaptureTest, FullTimelineStillRecordsButAdmitsNothing) {
  for (int i = 0; i < AudioTimeline::kMaxSources; ++i) ASSERT_NE(timeline.addSource(kAudioRouteBoth), 0u);
  ASSERT_TRUE(Record(kStandIn));
  EXPECT_EQ(mic.admittedSource(), 0);
  EXPECT_TRUE(WaitUntil([&] { return mic.levelTap().written.load() >= 2; }));
  EXPECT_EQ(mic.capturedFrames(), 0);
  mic.stopRecording();
  // The timeline is still full after stopping, so stopping removed no other source.
  EXPECT_EQ(timeline.addSource(kAudioRouteBoth), 0u);  // nothing was removed
}

// A null context makes both starts fail and log errors.
TEST_F(MicCaptureTest, WithoutAContextNothingOpens) {
  LogCapture log("audio");
  EXPECT_FALSE(mic.startMonitoring(nullptr, kStandIn));
  EXPECT_FALSE(mic.startRecording(nullptr, kStandIn, {}, pexon::TimeUs<pexon::HostClockTag>{1}));
  const std::vector<std::string> lines = log.Lines();
  EXPECT_TRUE(HasExactLine(
      lines, "error|[AudioEngine] startMicMonitoring: capture init failed for 'stand-in-microphone'"));
  EXPECT_TRUE(HasExactLine(lines, "error|[AudioEngine] Failed to init capture device"));
  // The failed recording start undoes its timeline source and leaves the bridge stopped.
  EXPECT_EQ(CountLinesContaining(lines, "[AudioTimeline] Removed source 1"), 1);  // the start was undone
  EXPECT_FALSE(bridge.isRunning());
}

TEST_F(MicCaptureTest, NullBackendAddressesOnlyTheStandInMicrophone) {
  LogCapture log("audio");
  // Only the accepted UID or "" can be monitored on Null; any other id is refused with an error.
  EXPECT_FALSE(mic.startMonitoring(&context, "hw:0"));
  EXPECT_TRUE(HasExactLine(log.Lines(),
                                  "error|[AudioEngine] Capture device 'hw:0' cannot be addressed through the Null backend"));
  EXPECT_TRUE(mic.startMonitoring(&context, ""));
  EXPECT_TRUE(mic.startMonitoring(&context, kStandIn));
}

TEST(CaptureDeviceIdForUid, BackendRules) {
  const std::vector<std::string> listed = {"default", "hw:CARD=USB,DEV=0", std::string(255, 'a'), std::string(256, 'b')};
  // Stands in for device enumeration, telling CaptureDeviceIdForUid which ids exist.
  auto isListed = [&](const std::string& id) {
    return std::find(listed.begin(), listed.end(), id) != listed.end();
  };
  struct Case {
    Backend backend;
    std::string uid;
    bool addressable;
    bool isDefault;
  };
  // On Null only the named UID resolves, and it resolves to the default id. On Alsa an id must be
  // listed, non-empty and at most 255 characters, and a resolved non-default id keeps the UID as
  // its name.
  const std::vector<Case> cases = {
      {Backend::Null, "stand-in-microphone", true, true},
      {Backend::Null, "default", false, false},
      {Backend::Null, "", false, false},
      {Backend::Alsa, "default", true, false},
      {Backend::Alsa, "hw:CARD=USB,DEV=0", true, false},
      {Backend::Alsa, "file:'/tmp/x',raw", false, false},  // not listed
      {Backend::Alsa, std::string(255, 'a'), true, false},
      {Backend::Alsa, std::string(256, 'b'), false, false},  // listed but too long
      {Backend::Alsa, "", false, false},
  };
  for (const Case& c : cases) {
    const auto id = CaptureDeviceIdForUid(c.backend, c.uid, isListed);
    ASSERT_EQ(id.has_value(), c.addressable) << c.uid.substr(0, 40);
    if (!id) continue;
    EXPECT_EQ(id->isDefault(), c.isDefault);
    if (!c.isDefault) EXPECT_EQ(std::string(id->name), c.uid);
  }
  // With an empty predicate nothing counts as listed, so even "default" does not resolve.
  EXPECT_FALSE(CaptureDeviceIdForUid(Backend::Alsa, "default", {}).has_value());
}

// Control bytes become \x plus two lowercase hex digits, and ids over 256 characters are cut to
// 256 and followed by "...".
TEST(PrintableDeviceId, EscapesControlCharactersAndCutsLongIds) {
  EXPECT_EQ(PrintableDeviceId("hw:0"), "hw:0");
  EXPECT_EQ(PrintableDeviceId("a\nb\x01"), "a\\x0ab\\x01");
  EXPECT_EQ(PrintableDeviceId(std::string(300, 'x')), std::string(256, 'x') + "...");
}

}  // namespace
