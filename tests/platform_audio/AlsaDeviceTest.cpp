// The ALSA backend on a machine without a sound card: a private ALSA configuration made of
// alsa-lib's built-in "null" and "file" PCMs stands in for the system's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/AudioDevice.h"
#include "platform_audio/WaitFor.h"

using namespace pexon::platform::audio;
namespace fs = std::filesystem;

namespace {

// The input file holds 4800 stereo frames, 0.1 s at the 48 kHz rate the capture test expects.
constexpr std::uint32_t kInputFrames = 4800;

// Values cycle every 1000 samples through [-0.5, 0.499]; for example, i = 250 gives -0.25. The
// same expression produces both the file and the expected values, so exact float comparison holds.
float InputSample(std::uint32_t i) { return static_cast<float>(i % 1000) / 1000.0f - 0.5f; }

class AlsaDevices : public ::testing::Test {
 protected:
  // Runs once before the suite. It writes the raw input file and an ALSA configuration into a
  // directory named after the process id, then points ALSA_CONFIG_PATH at that configuration. The
  // variable must be set before any AudioContext initialises, so alsa-lib reads this file instead
  // of the system's.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("pexon-alsa-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    {
      std::ofstream in(dir_ / "in.raw", std::ios::binary);
      // Writes interleaved stereo floats as raw native bytes, which is what the "raw" file PCM
      // reads back.
      for (std::uint32_t i = 0; i < kInputFrames * 2; ++i) {
        const float v = InputSample(i);
        in.write(reinterpret_cast<const char*>(&v), sizeof(v));
      }
    }
    std::ofstream conf(dir_ / "asound.conf");
    // testmic reads its samples from in.raw; testspeaker discards to /dev/null; the default PCM
    // records everything played into out.raw; each PCM carries the description hint the listing
    // test looks for.
    conf << "pcm.null {\n  type null\n  hint { show on description \"Discard all samples\" }\n}\n"
         << "pcm.testmic {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
         << "  infile \"" << (dir_ / "in.raw").string() << "\"\n  format \"raw\"\n"
         << "  hint { show on description \"Test Microphone\" }\n}\n"
         << "pcm.testspeaker {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
         << "  format \"raw\"\n  hint { show on description \"Test Speaker\" description \"Test Speaker\" }\n}\n"
         << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n"
         << "  file \"" << (dir_ / "out.raw").string() << "\"\n  format \"raw\"\n"
         << "  hint { show on description \"Default Device\" }\n}\n";
    conf.close();
    // The final 1 overwrites any value already in the environment.
    setenv("ALSA_CONFIG_PATH", (dir_ / "asound.conf").c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // Uses the error_code overload, so a failed cleanup does not throw from the suite teardown.
    fs::remove_all(dir_, ec);
  }
  static fs::path dir_;
};
fs::path AlsaDevices::dir_;

// Shared between the audio callback thread and the test. samples is guarded by mutex, while frames
// and next are atomics, so the test can poll them without the lock.
struct Collected {
  std::mutex mutex;
  std::vector<float> samples;
  std::atomic<std::uint32_t> frames{0};
  std::atomic<std::uint32_t> next{0};  // playback: the next frame number to produce
};

// The capture callback ignores its output pointer and appends frames*2 floats, relying on the
// stereo layout the test asserts.
void CollectInput(AudioDevice* device, float*, const float* input, std::uint32_t frames) {
  auto* c = static_cast<Collected*>(device->userData());
  std::lock_guard<std::mutex> lock(c->mutex);
  c->samples.insert(c->samples.end(), input, input + frames * 2);
  c->frames.fetch_add(frames);
}

// A named capture id selects one PCM from the private configuration by its name.
DeviceConfig CaptureConfig(Collected& sink, const char* name) {
  DeviceConfig config;
  config.type = DeviceType::Capture;
  config.callback = &CollectInput;
  config.userData = &sink;
  config.captureId = DeviceId::Named(name);
  return config;
}

// Values repeat every 4096 samples, ranging over [0, 0.5).
float OutputSample(std::uint32_t i) { return static_cast<float>(i % 4096) / 8192.0f; }

// next holds frames already produced, so sample indices continue across callbacks. For example, if
// the first call produced 100 frames, the second starts at sample 200. Plain load and store
// suffice because a single callback thread writes it.
void ProduceOutput(AudioDevice* device, float* output, const float*, std::uint32_t frames) {
  auto* c = static_cast<Collected*>(device->userData());
  const std::uint32_t first = c->next.load();
  for (std::uint32_t i = 0; i < frames * 2; ++i) output[i] = OutputSample(first * 2 + i);
  c->next.store(first + frames);
}

}  // namespace

TEST_F(AlsaDevices, ListsCaptureDevicesFromTheNameHints) {
  AudioContext context;
  // An empty backend list still selects ALSA here, as backendName shows.
  ASSERT_EQ(context.init({}), 0);
  EXPECT_STREQ(context.backendName(), "ALSA");
  std::vector<CaptureDeviceInfo> devices;
  ASSERT_EQ(context.listCaptureDevices(devices), 0);
  bool sawMic = false;
  bool sawDefault = false;
  for (const auto& d : devices) {
    // The "null" PCM must not be listed, although it has a description hint.
    EXPECT_NE(d.id, "null");
    if (d.id == "testmic") {
      sawMic = true;
      EXPECT_EQ(d.description, "Test Microphone");
      EXPECT_FALSE(d.isDefault);
    }
    if (d.id == "default") {
      sawDefault = true;
      EXPECT_TRUE(d.isDefault);
    }
  }
  EXPECT_TRUE(sawMic);
  EXPECT_TRUE(sawDefault);
}

TEST_F(AlsaDevices, CaptureDeliversTheSamplesOfTheDevice) {
  AudioContext context;
  // Names the ALSA backend explicitly rather than relying on the default choice.
  ASSERT_EQ(context.init({Backend::Alsa}), 0);
  Collected got;
  AudioDevice mic;
  ASSERT_EQ(mic.init(context, CaptureConfig(got, "testmic")), 0);
  EXPECT_EQ(mic.sampleRate(), 48000u);
  EXPECT_EQ(mic.channels(), 2u);
  EXPECT_EQ(mic.internalSampleRate(), 48000u);
  EXPECT_GT(mic.internalPeriodFrames(), 0u);
  ASSERT_EQ(mic.start(), 0);
  // Waits up to 20 s until at least one pass over in.raw has arrived.
  ASSERT_TRUE(WaitFor([&] { return got.frames.load() >= kInputFrames; }, std::chrono::seconds(20)));
  ASSERT_EQ(mic.stop(), 0);
  std::lock_guard<std::mutex> lock(got.mutex);
  ASSERT_GE(got.samples.size(), kInputFrames * 2);
  // Compares only the first 4800 frames; anything captured beyond them is not checked.
  for (std::uint32_t i = 0; i < kInputFrames * 2; ++i) {
    ASSERT_EQ(got.samples[i], InputSample(i)) << "sample " << i;
  }
}

// No playback id is set, so the device opens the default PCM, which writes into out.raw.
TEST_F(AlsaDevices, PlaybackWritesTheCallbacksSamples) {
  AudioContext context;
  ASSERT_EQ(context.init({Backend::Alsa}), 0);
  Collected produced;
  DeviceConfig config;
  config.type = DeviceType::Playback;
  config.callback = &ProduceOutput;
  config.userData = &produced;
  AudioDevice speaker;
  ASSERT_EQ(speaker.init(context, config), 0);
  ASSERT_EQ(speaker.start(), 0);
  const fs::path out = dir_ / "out.raw";
  // 9600 stereo frames of 4-byte floats, 76800 bytes.
  constexpr std::uintmax_t kWantBytes = 9600 * 2 * sizeof(float);
  ASSERT_TRUE(WaitFor(
      [&] {
        std::error_code ec;
        // On error file_size returns the largest uintmax_t, which would pass the size test; the
        // !ec check rejects that case.
        return fs::file_size(out, ec) >= kWantBytes && !ec;
      },
      std::chrono::seconds(20)));
  ASSERT_EQ(speaker.stop(), 0);
  speaker.uninit();
  std::ifstream in(out, std::ios::binary);
  std::vector<float> written(9600 * 2);
  in.read(reinterpret_cast<char*>(written.data()), static_cast<std::streamsize>(kWantBytes));
  ASSERT_TRUE(in.good());
  // Comparing against OutputSample(i) from index 0 checks that the file begins with the first
  // callback's output and continues without gaps.
  for (std::uint32_t i = 0; i < written.size(); ++i) {
    ASSERT_EQ(written[i], OutputSample(i)) << "sample " << i;
  }
}

TEST_F(AlsaDevices, UnknownDeviceGivesANegativeCode) {
  AudioContext context;
  ASSERT_EQ(context.init({Backend::Alsa}), 0);
  Collected got;
  AudioDevice mic;
  // An unknown PCM name makes init fail with a negative code and leaves the device unstarted.
  EXPECT_LT(mic.init(context, CaptureConfig(got, "no-such-microphone")), 0);
  EXPECT_FALSE(mic.isStarted());
}
