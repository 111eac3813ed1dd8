// The recording manager's microphone choice over a scripted device list, with the audio engine
// on the Null backend and a private storage folder for the devices file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "audio/AudioEngine.h"
#include "device/DeviceStateStore.h"
#include "recording/RecordingManager.h"
#include "session/SessionConfig.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;

namespace fs = std::filesystem;
using pexon::AudioDeviceInfo;

namespace {

const AudioDeviceInfo kUsb{"usb-mic", "USB Mic", "null", false};
const AudioDeviceInfo kStandIn{"stand-in-microphone", "Stand-in microphone", "null", true};

class RecordingManagerMic : public ::testing::Test {
 protected:
  void SetUp() override {
    // A per-process folder set as PEXON_STORAGE_ROOT, so the devices file the tests read back is
    // kept out of real storage.
    storage_ = fs::temp_directory_path() / ("pexon-recmic-" + std::to_string(::getpid()));
    fs::create_directories(storage_);
    setenv("PEXON_STORAGE_ROOT", storage_.c_str(), 1);
    pexon::audio::AudioPlatform platform;
    // Only the Null backend is offered, so no real audio hardware is touched.
    platform.backends = [] { return std::vector<pexon::platform::audio::Backend>{pexon::platform::audio::Backend::Null}; };
    pexon::audio::AudioEngine::instance().setPlatform(platform);
    // The engine is a shared instance, initialized for each test and shut down in TearDown.
    ASSERT_TRUE(pexon::audio::AudioEngine::instance().initialize());
  }
  void TearDown() override {
    pexon::audio::AudioEngine::instance().shutdown();
    std::error_code ec;
    fs::remove_all(storage_, ec);
  }
  // Frame rate 30 and the shared store. The device list is read under the same mutex SetDevices
  // takes, so a swap of the list cannot be seen half done; the second function always answers with
  // no id.
  std::unique_ptr<RecordingManager> Make() {
    return std::make_unique<RecordingManager>(
        30, &store, RecordingManager::MicrophoneSource{[this] {
                                                         std::lock_guard<std::mutex> lock(mutex);
                                                         return devices;
                                                       },
                                                       [] { return std::optional<std::string>(); }});
  }
  void SetDevices(std::vector<AudioDeviceInfo> list) {
    std::lock_guard<std::mutex> lock(mutex);
    devices = std::move(list);
  }

  fs::path storage_;
  pexon::device::DeviceStateStore store;
  std::mutex mutex;
  // Each test starts with both devices present unless it calls SetDevices.
  std::vector<AudioDeviceInfo> devices{kUsb, kStandIn};
};

TEST_F(RecordingManagerMic, APresentDefaultWinsAndIsPinnedAfterTheWarmStart) {
  auto manager = Make();
  // Preferences alone select nothing; the selection stays empty until openMic.
  manager->setMicPreferences("stand-in-microphone", "usb-mic");
  EXPECT_EQ(manager->getSelectedAudioDevice(), "");
  LogCapture log("recording");
  ASSERT_TRUE(manager->openMic());
  EXPECT_EQ(manager->getSelectedAudioDevice(), "stand-in-microphone");
  // After the warm start both preference slots hold the device that was opened.
  EXPECT_EQ(manager->getMicPreferences(), std::make_pair(std::string("stand-in-microphone"), std::string("stand-in-microphone")));
  bool logged = false;
  for (const auto& line : log.Lines()) logged |= line == "info|Mic monitoring warm-started (device='stand-in-microphone')";
  EXPECT_TRUE(logged);

  // The devices file records the last used microphone's id and its display name.
  const auto saved = SessionConfigLoader::Load(SessionConfigLoader::GetDevicesPath());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->last_used_mic_id, "stand-in-microphone");
  EXPECT_EQ(saved->last_used_mic_name, "Stand-in microphone");

  const pexon::device::DeviceSnapshot snapshot = store.GetSnapshot();
  ASSERT_TRUE(snapshot.selected_mic.has_value());
  EXPECT_EQ(snapshot.selected_mic->name, "Stand-in microphone");
  ASSERT_TRUE(snapshot.default_mic.has_value());
  EXPECT_EQ(snapshot.default_mic->id, "stand-in-microphone");
  // Both scripted microphones are published in the snapshot.
  EXPECT_EQ(snapshot.microphones.size(), 2u);

  manager->closeMic();
}

TEST_F(RecordingManagerMic, AnUnpluggedSelectionIsReplaced) {
  auto manager = Make();
  manager->setMicPreferences("", "");
  manager->selectAudioDevice("usb-mic");  // not wanted open: only published
  EXPECT_EQ(manager->getSelectedAudioDevice(), "usb-mic");
  // Unplugging the selected USB mic makes the refresh move the selection to the device still
  // present, and publish it.
  SetDevices({kStandIn});
  manager->refreshAudioDevices();
  EXPECT_EQ(manager->getSelectedAudioDevice(), "stand-in-microphone");
  EXPECT_EQ(store.GetSnapshot().selected_mic->id, "stand-in-microphone");

  // With no device left, the selection is cleared and the snapshot has no selected microphone.
  SetDevices({});
  manager->refreshAudioDevices();
  EXPECT_EQ(manager->getSelectedAudioDevice(), "");
  EXPECT_FALSE(store.GetSnapshot().selected_mic.has_value());
}

TEST_F(RecordingManagerMic, AnAbsentSelectionIsPublishedWithItsRememberedName) {
  // The remembered name is saved before the manager exists, so it can only come from the devices
  // file.
  ASSERT_TRUE(SessionConfigLoader::UpdateMicSelection("old-usb", "Old USB Mic"));
  auto manager = Make();
  manager->selectAudioDevice("old-usb");
  const pexon::device::DeviceSnapshot snapshot = store.GetSnapshot();
  ASSERT_TRUE(snapshot.selected_mic.has_value());
  EXPECT_EQ(snapshot.selected_mic->id, "old-usb");
  EXPECT_EQ(snapshot.selected_mic->name, "Old USB Mic");
}

TEST_F(RecordingManagerMic, ClearingTheSelectionOnlyPublishes) {
  auto manager = Make();
  ASSERT_TRUE(manager->openMic());
  LogCapture audio("audio");
  const std::uint64_t before = store.GetSnapshot().revision;
  manager->selectAudioDevice("");
  // Clearing the selection publishes exactly one new snapshot revision.
  EXPECT_EQ(store.GetSnapshot().revision, before + 1);
  EXPECT_TRUE(audio.Lines().empty());  // the microphone was neither reopened nor released
  manager->closeMic();
}

TEST_F(RecordingManagerMic, TheNoAudioTestDeviceIsNeverOpened) {
  auto manager = Make();
  RecordingManager::Config config;
  // The no-audio test device: openMic fails without publishing a snapshot or logging any audio
  // line.
  config.audioDeviceId = RecordingManager::kNoAudioTestDevice;
  manager->setConfig(config);
  LogCapture audio("audio");
  const std::uint64_t before = store.GetSnapshot().revision;
  EXPECT_FALSE(manager->openMic());
  EXPECT_EQ(store.GetSnapshot().revision, before);
  EXPECT_TRUE(audio.Lines().empty());
}

TEST_F(RecordingManagerMic, NoMicrophoneWarnsAndPublishesTheEmptyList) {
  // The empty list is set before the manager is made, so openMic finds nothing at all.
  SetDevices({});
  auto manager = Make();
  LogCapture log("recording");
  EXPECT_FALSE(manager->openMic());
  // Exactly one line is logged: the warning that recording is unavailable.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "warning|No microphone found: recording is unavailable until one is connected"}));
  EXPECT_TRUE(store.GetSnapshot().microphones.empty());
}

TEST_F(RecordingManagerMic, AnUnlistedIdIsNotOpenedOnAWarmStart) {
  auto manager = Make();
  ASSERT_TRUE(manager->openMic());
  LogCapture audio("audio");
  manager->selectAudioDevice("hw:0");  // wanted open: tried, refused by the backend
  bool refused = false;
  for (const auto& line : audio.Lines()) {
    // The Null backend refuses the id and says so in the audio log; the selection is still
    // recorded as hw:0.
    refused |= line == "error|[AudioEngine] Capture device 'hw:0' cannot be addressed through the Null backend";
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(manager->getSelectedAudioDevice(), "hw:0");
  manager->closeMic();
}

TEST(RecordingManager, RefusesAFrameRateBelowOne) {
  // Zero and a negative rate must both throw invalid_argument from the constructor, and the
  // message carries the refused value; a constructor that returns fails the test.
  for (int fps : {0, -5}) {
    try {
      RecordingManager manager(fps, nullptr, {});
      FAIL() << fps;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "RecordingManager: fps must be positive, got " + std::to_string(fps));
    }
  }
}

}  // namespace
