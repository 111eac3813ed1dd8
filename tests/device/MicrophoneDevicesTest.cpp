// The machine's microphones on Linux (ALSA's listing on a private configuration, the
// loopback filter, the hot-plug watch on temporary folders) and the stand-in microphone's sound.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "device/AudioDeviceFilter.h"
#include "device/linux/AlsaHotplugMonitor.h"
#include "device/linux/AlsaCaptureDevices.h"
#include "device/standin/StandInMicrophone.h"

namespace fs = std::filesystem;

namespace {

// Polls every 5 ms until the condition holds or the limit passes, then checks once more so a
// condition that turns true right at the deadline still counts.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// A folder unique per process and per instance under the system temp directory, removed with its
// contents on destruction; removal errors are swallowed so the destructor cannot throw.
struct TempFolder {
  TempFolder() {
    path = fs::temp_directory_path() / ("pexon-mic-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
  static inline int counter = 0;
};

TEST(ShouldExcludeAudioDevice, LoopbackStyleNamesAreLeftOut) {
  struct Case {
    const char* name;
    bool excluded;
  };
  // Matching ignores case ("STEREO MIX") but not spacing: "Loop back" is kept, as is an empty
  // name.
  for (const Case c : {Case{"Studio Loopback 2ch", true}, Case{"Virtual Cable Input", true}, Case{"Stereo Mix out", true},
                       Case{"STEREO MIX", true}, Case{"What U Hear", true}, Case{"VB-Audio Point", true},
                       Case{"VoiceMeeter Output", true}, Case{"USB Microphone", false}, Case{"", false},
                       Case{"Loop back", false}}) {
    EXPECT_EQ(pexon::device::ShouldExcludeAudioDevice(c.name), c.excluded) << c.name;
  }
}

TEST(CoreAudioCapture, ListsAlsaCaptureDevicesWithoutLoopbacks) {
  TempFolder dir;
  // The file PCMs read their capture input from this one-byte raw file.
  std::ofstream(dir.path / "in.raw").put('\0');
  // A private ALSA configuration, loaded through ALSA_CONFIG_PATH, so the listing sees only the
  // PCMs written here.
  std::ofstream conf(dir.path / "asound.conf");
  auto filePcm = [&](const char* name, const char* description) {
    conf << "pcm." << name << " {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \""
         << (dir.path / "in.raw").string() << "\"\n  format \"raw\"\n  hint { show on description \"" << description
         << "\" }\n}\n";
  };
  conf << "pcm.null {\n  type null\n  hint { show on description \"Discard all samples\" }\n}\n";
  // Only the description's first line becomes the device name; the part after the newline is
  // dropped, as the name check below shows.
  filePcm("usbmic", "USB Microphone\nAnalog input");
  filePcm("loop", "Studio Loopback 2ch");
  // "!default" overrides the default PCM; it lists under the id "default" with is_default set.
  filePcm("!default", "Default Device");
  conf.close();
  setenv("ALSA_CONFIG_PATH", (dir.path / "asound.conf").c_str(), 1);

  const std::vector<pexon::AudioDeviceInfo> devices = CoreAudioCapture::enumerateInputDevices();
  // Unset right after listing so later tests read the normal configuration.
  unsetenv("ALSA_CONFIG_PATH");
  auto find = [&](const std::string& id) -> const pexon::AudioDeviceInfo* {
    for (const auto& d : devices) {
      if (d.id == id) return &d;
    }
    return nullptr;
  };
  const pexon::AudioDeviceInfo* usb = find("usbmic");
  ASSERT_NE(usb, nullptr);
  EXPECT_EQ(usb->name, "USB Microphone");
  EXPECT_EQ(usb->driver, "alsa");
  EXPECT_FALSE(usb->is_default);
  const pexon::AudioDeviceInfo* def = find("default");
  ASSERT_NE(def, nullptr);
  EXPECT_TRUE(def->is_default);
  // The loopback PCM is filtered out by name, and the null PCM is left out as well.
  EXPECT_EQ(find("loop"), nullptr);
  EXPECT_EQ(find("null"), nullptr);
}

TEST(AudioHotplugMonitorMac, ReportsDeviceAndDefaultInputChangesUntilStopped) {
  TempFolder snd;
  TempFolder home;
  std::atomic<int> calls{0};
  // Both watched paths are temporary, so the test makes the device-node and default-input changes
  // itself.
  AudioHotplugMonitorMac monitor([&] { calls.fetch_add(1); }, snd.path, home.path / ".asoundrc");
  monitor.Stop();  // before Start: nothing happens
  ASSERT_TRUE(monitor.Start());
  // A second Start returns true again without installing watches twice.
  ASSERT_TRUE(monitor.Start());  // installs nothing twice
  EXPECT_TRUE(monitor.deviceListListening());
  EXPECT_TRUE(monitor.defaultInputListening());

  std::ofstream(snd.path / "pcmC1D0c").put('x');
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 1; }));
  const int afterDevice = calls.load();
  std::ofstream(home.path / "unrelated.txt").put('x');
  std::ofstream(home.path / ".asoundrc") << "defaults.pcm.card 1\n";
  ASSERT_TRUE(WaitUntil([&] { return calls.load() > afterDevice; }));

  monitor.Stop();
  const int afterStop = calls.load();
  std::ofstream(snd.path / "pcmC2D0c").put('x');
  std::ofstream(home.path / ".asoundrc") << "defaults.pcm.card 2\n";
  // After Stop both kinds of change are made and the test waits 200 ms; the count must not move.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls.load(), afterStop);
}

// Start succeeds when at least one of the two watches can be set up and fails only when neither
// path exists.
TEST(AudioHotplugMonitorMac, StartsWithOneWatchAndFailsWithNone) {
  TempFolder snd;
  std::atomic<int> calls{0};
  AudioHotplugMonitorMac one([&] { calls.fetch_add(1); }, snd.path, "/nonexistent-pexon-folder/.asoundrc");
  ASSERT_TRUE(one.Start());
  EXPECT_TRUE(one.deviceListListening());
  EXPECT_FALSE(one.defaultInputListening());
  std::ofstream(snd.path / "controlC0").put('x');
  EXPECT_TRUE(WaitUntil([&] { return calls.load() >= 1; }));
  one.Stop();

  AudioHotplugMonitorMac none([] {}, "/nonexistent-pexon-folder/snd", "/nonexistent-pexon-folder/.asoundrc");
  EXPECT_FALSE(none.Start());
  none.Stop();
}

TEST(StandInMicrophone, SpeechLikeCycleIsSampleExactAcrossCalls) {
  using pexon::device::StandInMicrophone;
  // The same frames in one call and in uneven pieces.
  const std::uint32_t total = 3 * 48000 + 1000;
  std::vector<float> whole(total * 2);
  StandInMicrophone a;
  a(whole.data(), total, 2);
  std::vector<float> pieces(total * 2);
  StandInMicrophone b;
  std::uint32_t done = 0;
  // Uneven pieces, including a single frame, must give the same samples as one call, so each
  // instance carries its frame position across calls.
  for (std::uint32_t n : {1u, 479u, 480u, 7000u}) {
    b(pieces.data() + done * 2, n, 2);
    done += n;
  }
  b(pieces.data() + done * 2, total - done, 2);
  ASSERT_EQ(whole, pieces);

  float peak = 0.0f;
  for (std::uint32_t i = 0; i < total; ++i) {
    ASSERT_EQ(whole[2 * i], whole[2 * i + 1]) << i;  // both channels equal
    // A cycle is 3 × 48000 frames; frames 96000 to 143999 are the silent last second.
    const std::uint64_t inCycle = i % (3 * 48000);
    if (inCycle >= 2 * 48000) ASSERT_EQ(whole[2 * i], 0.0f) << i;  // the silent second
    peak = std::max(peak, std::fabs(whole[2 * i]));
  }
  // A peak near 0.25 gives 20·log10(0.25) ≈ -12.04 dB, inside the 0.05 tolerance.
  EXPECT_NEAR(20.0 * std::log10(peak), -12.0, 0.05);
  // A known sample: t = 0.0625 s, envelope 0.5, sin(2 pi 220 t) = sin(27.5 pi) = -1.
  EXPECT_NEAR(StandInMicrophone::SampleAt(3000), 0.25 * 0.5 * -1.0, 1e-6);
  // The next cycle starts over.
  EXPECT_EQ(StandInMicrophone::SampleAt(3 * 48000 + 3000), StandInMicrophone::SampleAt(3000));
}

}  // namespace
