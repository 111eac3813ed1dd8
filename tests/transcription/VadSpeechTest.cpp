// The voice-activity detector on real sound: speech spoken by espeak-ng, a tone, noise, silence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <algorithm>

#include "support/EngineProcess.h"
#include "transcription/SileroVad.h"
#include "transcription/vad/WhisperVad.h"

using namespace pexon::transcription;

namespace {

// One sentence spoken by espeak-ng, as 16 kHz mono float through the ffmpeg command.
std::vector<float> Spoken(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  // Both files are written to the suite's temporary directory under the given name, so the two
  // sentences do not overwrite each other.
  const auto wav = dir / (name + ".wav");
  const auto raw = dir / (name + ".raw");
  // espeak-ng writes a WAV file, and ffmpeg runs only if that succeeds; it resamples the WAV to 16
  // kHz mono 32-bit little-endian floats with no header, overwriting any earlier raw file.
  const std::string command = "espeak-ng -w '" + wav.string() + "' '" + text + "' && ffmpeg -nostdin -loglevel error -y -i '" +
                              wav.string() + "' -ar 16000 -ac 1 -f f32le '" + raw.string() + "'";
  // A non-zero exit from either tool gives an empty vector, and SetUp's check on the first
  // sentence then fails with a note about the tools.
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Bytes past the last whole float are dropped, and a missing raw file reads as zero bytes, so it
  // gives no samples.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

std::vector<float> Joined(const std::vector<float>& a, double pauseSeconds, const std::vector<float>& b) {
  std::vector<float> out(16000, 0.0f);  // a second of silence first
  out.insert(out.end(), a.begin(), a.end());
  // The pause length is truncated to whole samples: 3.0 s gives 48000 zeros and 1.0 s gives 16000.
  out.insert(out.end(), static_cast<std::size_t>(pauseSeconds * 16000), 0.0f);
  out.insert(out.end(), b.begin(), b.end());
  out.insert(out.end(), 16000, 0.0f);
  return out;
}

class VadOnSound : public ::testing::Test {
 protected:
  // Synthesis runs once for the whole suite, and the samples are kept in static members for every
  // test.
  static void SetUpTestSuite() {
    dir_ = new pexon::test::TempDir();
    first_ = Spoken(dir_->path(), "first", "The quick brown fox jumps over the lazy dog.");
    second_ = Spoken(dir_->path(), "second", "Please call me back when you have a moment today.");
  }
  static void TearDownTestSuite() { delete dir_; }
  // A failed assertion here skips the test body, so no test runs without the first sentence or a
  // loaded detector.
  void SetUp() override {
    ASSERT_FALSE(first_.empty()) << "espeak-ng and ffmpeg are needed (scripts/setup.sh)";
    vad_ = SileroVad::Load();
    ASSERT_NE(vad_, nullptr);
  }
  static inline pexon::test::TempDir* dir_ = nullptr;
  static inline std::vector<float> first_;
  static inline std::vector<float> second_;
  std::unique_ptr<SileroVad> vad_;
};

}  // namespace

TEST_F(VadOnSound, SentencesApartAreTwoRangesAndCloseTogetherOne) {
  const auto apart = vad_->Speech(Joined(first_, 3.0, second_));
  ASSERT_EQ(apart.size(), 2u);
  // The first range covers the first sentence (1 s to 1 s + its length), padding aside.
  EXPECT_LE(apart[0].begin, 16000u);
  // The range may end up to 3200 samples (0.2 s) before the sentence's last sample.
  EXPECT_GE(apart[0].end, 16000u + first_.size() - 3200);
  // The second sentence starts 3 s after the first one ends, so its range may begin up to 2 s
  // early but not within the first second of the pause.
  EXPECT_GE(apart[1].begin, 16000u + first_.size() + 16000);
  const auto close = vad_->Speech(Joined(first_, 1.0, second_));
  // A 1 s pause must be bridged into one range, while a 3 s pause must not be.
  EXPECT_EQ(close.size(), 1u);
}

TEST_F(VadOnSound, ToneNoiseAndSilenceHoldNoSpeech) {
  std::vector<float> tone(16000 * 5);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
  }
  std::vector<float> noise(16000 * 5);
  // The fixed seed gives the detector the same noise samples on every run.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
  for (float& s : noise) s = uniform(random);
  const std::vector<float> silence(16000 * 5, 0.0f);
  const std::vector<const std::vector<float>*> sounds{&tone, &noise, &silence};
  for (const auto* sound : sounds) EXPECT_TRUE(vad_->Speech(*sound).empty());
}

TEST_F(VadOnSound, SpeechScoresNearOneAndAToneNearZero) {
  // A raw context gives one probability per window rather than merged ranges; it is freed before
  // the assertions, so a failed ASSERT cannot skip the free.
  whisper_vad_context* ctx = OpenSileroVadContext(1);
  ASSERT_NE(ctx, nullptr);
  std::vector<float> tone(16000 * 3);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
  }
  const auto speech = vad::SpeechProbabilities(ctx, first_);
  const auto steady = vad::SpeechProbabilities(ctx, tone);
  whisper_vad_free(ctx);
  // There is one score per started 512-sample window: 1000 samples would give (1000 + 511) / 512 =
  // 2.
  ASSERT_EQ(speech.size(), (first_.size() + 511) / 512);
  EXPECT_GT(*std::max_element(speech.begin(), speech.end()), 0.9f);
  // The tone's first window starts from the zero context, a click; from then on it is no speech.
  EXPECT_LT(steady[0], 0.5f);
  EXPECT_LT(*std::max_element(steady.begin() + 1, steady.end()), 0.1f);

  // A blob that is not the detector's is refused.
  struct Junk {
    unsigned char bytes[16] = {'l', 'm', 'g', 'g'};
    std::size_t at = 0;
  } junk;
  whisper_vad_model_loader loader{
      &junk,
      [](void* c, void* out, std::size_t n) {
        auto* j = static_cast<Junk*>(c);
        // Each read copies at most what is left, so a 20-byte request at the start takes 16 bytes
        // and any later request takes 0.
        const std::size_t take = std::min(n, sizeof(j->bytes) - j->at);
        std::memcpy(out, j->bytes + j->at, take);
        j->at += take;
        return take;
      },
      [](void* c) { return static_cast<Junk*>(c)->at == sizeof(Junk::bytes); }, [](void*) {}};
  EXPECT_EQ(whisper_vad_init_with_params(&loader, whisper_vad_default_context_params()), nullptr);
}
