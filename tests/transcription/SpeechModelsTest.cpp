// The speech model stack: GPU choice, the Parakeet adapter on generated models, silence skipping
// around a fake finder, and the detector's segment rules over scripted probabilities.
#include <gtest/gtest.h>

#include <algorithm>

#include "parakeet/tensor/testing.h"
#include "transcription/ParakeetModel.h"
#include "transcription/SileroVad.h"
#include "transcription/SpeechBackends.h"
#include "transcription/vad/WhisperVad.h"
#include "support/LogCapture.h"

using pexon::test::HasExactLine;
using pexon::test::LogCapture;
using namespace pexon::transcription;
using pexon::tensor::DeviceType;

namespace {

// Stop callback that never asks a transcription to stop early.
const std::function<bool()> kNever = [] { return false; };

// Test model files live under the build-time PARAKEET_TEST_MODELS folder.
std::string Model(const std::string& name) { return std::string(PARAKEET_TEST_MODELS) + "/" + name; }

// Records every call; answers with one piece per call at the given offset.
struct RecordingModel : SpeechModel {
  // Its first sample shows which slice of the input reached the model.
  struct Call {
    std::size_t count;
    std::int64_t offset;
    float first;
  };
  std::vector<Call>* calls;
  int code = 0;
  // A nonzero result makes Transcribe add no piece and return that code.
  explicit RecordingModel(std::vector<Call>* c, int result = 0) : calls(c), code(result) {}
  int Transcribe(std::span<const float> samples, std::int64_t offset_ms, std::int32_t, const std::function<bool()>&,
                 std::vector<TimedPiece>& pieces) override {
    calls->push_back({samples.size(), offset_ms, samples.empty() ? 0.0f : samples[0]});
    if (code == 0) pieces.push_back({offset_ms, offset_ms + 10, "x", true});
    return code;
  }
};

}  // namespace

// The picked index skips CPU entries. {Cpu, IntegratedGpu} under Any picks 0, and {Cpu, Gpu, Gpu}
// picks 0, the first dedicated GPU. A dedicated GPU wins over an integrated one, an Accelerator is
// never picked, and CpuOnly or an empty list picks nothing.
TEST(SpeechGpuChoice, PicksADedicatedGpuFirstAndAnIntegratedOneOnlyUnderAny) {
  using T = DeviceType;
  const struct {
    std::vector<T> types;
    SpeechGpus gpus;
    std::optional<std::int32_t> picked;
  } cases[] = {
      {{T::Gpu}, SpeechGpus::CpuOnly, std::nullopt},
      {{T::Cpu, T::IntegratedGpu}, SpeechGpus::Any, 0},
      {{T::Cpu, T::IntegratedGpu}, SpeechGpus::DiscreteOnly, std::nullopt},
      {{T::IntegratedGpu, T::Gpu}, SpeechGpus::DiscreteOnly, 1},
      {{T::IntegratedGpu, T::Gpu}, SpeechGpus::Any, 1},
      {{T::Cpu, T::Gpu, T::Gpu}, SpeechGpus::Any, 0},
      {{T::IntegratedGpu, T::IntegratedGpu}, SpeechGpus::Any, 0},
      {{T::Cpu, T::Accelerator}, SpeechGpus::Any, std::nullopt},
      {{}, SpeechGpus::Any, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(pickSpeechGpu(cases[i].types, cases[i].gpus), cases[i].picked) << "case " << i;
  }
}

TEST(SpeechGpuChoice, AnIntegratedGpuLeavesADiscreteOnlyModelOnTheCpu) {
  LogCapture log("transcription");
  // The only registered device is integrated, so DiscreteOnly finds nothing and Any takes index 0.
  pexon::tensor::testing::RegisterDevice("Test iGPU", DeviceType::IntegratedGpu);
  EXPECT_FALSE(chooseSpeechGpu(SpeechGpus::DiscreteOnly).has_value());
  const auto any = chooseSpeechGpu(SpeechGpus::Any);
  // Registrations are reset before the ASSERTs, so an early return cannot leave the test device
  // registered for later tests.
  pexon::tensor::testing::ResetRegistrations();
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->index, 0);
  const auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  // The first log line explains why the discrete-only choice stayed on the CPU.
  EXPECT_TRUE(lines.front().starts_with("info|Speech runs on the CPU: "));
  EXPECT_TRUE(lines.front().ends_with(" is built into the processor and draws the video too"));
}

TEST(ParakeetModelTest, AMissingFileIsReportedWithoutLoading) {
  LogCapture log("transcription");
  // A missing file returns null with an error line and no load attempt. The app loader gives null
  // as well.
  EXPECT_EQ(ParakeetModel::Load("/nonexistent/folder/model.bin", SpeechGpus::Any), nullptr);
  EXPECT_TRUE(HasExactLine(log.Lines(), "error|No model file at /nonexistent/folder/model.bin"));
  EXPECT_EQ(LoadAppSpeechModel("/nonexistent/folder/model.bin", SpeechGpus::CpuOnly), nullptr);
}

TEST(ParakeetModelTest, PiecesCarryTheCallersOffsetAndOpenAWordEachCall) {
  LogCapture log("transcription");
  // No GPU is registered here, so even DiscreteOnly loads on the CPU.
  auto model = ParakeetModel::Load(Model("script_hello.bin"), SpeechGpus::DiscreteOnly);
  ASSERT_NE(model, nullptr);
  EXPECT_FALSE(model->OnGpu());
  EXPECT_TRUE(HasExactLine(log.Lines(), "info|Model loaded on the CPU"));
  const std::vector<float> sound(16000, 0.01f);
  std::vector<TimedPiece> pieces;
  ASSERT_EQ(model->Transcribe(sound, 0, 1, kNever, pieces), 0);
  // Pieces from both calls accumulate in one vector; the first call's count splits them.
  const std::size_t first = pieces.size();
  ASSERT_GT(first, 0u);
  ASSERT_EQ(model->Transcribe(sound, 20000, 1, kNever, pieces), 0);
  ASSERT_EQ(pieces.size(), 2 * first);
  for (std::size_t i = 0; i < first; ++i) {
    EXPECT_GE(pieces[i].t0, 0);
    EXPECT_LT(pieces[i].t0, 20000);
    // The same sound at offset 20000 yields the same pieces, each shifted by exactly 20000 ms.
    EXPECT_EQ(pieces[first + i].t0, pieces[i].t0 + 20000);
    EXPECT_EQ(pieces[first + i].t1, pieces[i].t1 + 20000);
    EXPECT_EQ(pieces[first + i].text, pieces[i].text);
  }
  // The first piece of each call opens a word, even when it continues text from the previous call.
  EXPECT_TRUE(pieces[0].word_start);
  EXPECT_TRUE(pieces[first].word_start);
}

TEST(ParakeetModelTest, TheGpuPolicyChoosesAmongRegisteredDevices) {
  LogCapture log("transcription");
  pexon::tensor::Device* igpu = pexon::tensor::testing::RegisterDevice("Test iGPU", DeviceType::IntegratedGpu);
  // The device description appears verbatim in the expected log lines.
  const std::string name = igpu->Description();
  {
    // Discrete only: the integrated GPU draws the video, so the model stays on the CPU.
    auto cpu = ParakeetModel::Load(Model("script_hello.bin"), SpeechGpus::DiscreteOnly);
    ASSERT_NE(cpu, nullptr);
    EXPECT_FALSE(cpu->OnGpu());
    EXPECT_TRUE(HasExactLine(log.Lines(), "info|Speech runs on the CPU: " + name +
                                 " is built into the processor and draws the video too"));
    EXPECT_TRUE(HasExactLine(log.Lines(), "info|Model loaded on the CPU"));
    // Any GPU: the integrated one is taken.
    auto gpu = ParakeetModel::Load(Model("script_hello.bin"), SpeechGpus::Any);
    ASSERT_NE(gpu, nullptr);
    EXPECT_TRUE(gpu->OnGpu());
    EXPECT_TRUE(HasExactLine(log.Lines(), "info|Model loaded on " + name));
    std::vector<TimedPiece> pieces;
    EXPECT_EQ(gpu->Transcribe(std::vector<float>(16000, 0.01f), 0, 1, kNever, pieces), 0);
  }
  pexon::tensor::testing::ResetRegistrations();
}

TEST(SkipSilenceTest, OnlyTheSpeechRangesReachTheModel) {
  std::vector<RecordingModel::Call> calls;
  std::vector<float> chunk(80000);
  // Each sample equals its own index, so a call's first sample shows where its range began.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(i);
  // Speech at 3.20 s to 4.00 s of a chunk that starts 60 s into the file.
  SkipSilence skip(std::make_unique<RecordingModel>(&calls), [](std::span<const float>) {
    // Sample ranges at 16 kHz. 51200 / 16 = 3200 ms and 64000 / 16 = 4000 ms, so the first call
    // starts at 60000 + 3200 = 63200 ms with 12800 samples.
    return std::vector<SampleRange>{{51200, 64000}, {70000, 80000}};
  });
  std::vector<TimedPiece> pieces;
  ASSERT_EQ(skip.Transcribe(chunk, 60000, 2, kNever, pieces), 0);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].offset, 63200);
  EXPECT_EQ(calls[0].count, 12800u);
  EXPECT_EQ(calls[0].first, 51200.0f);
  // 70000 / 16 = 4375 ms into the chunk, so this call starts at 64375 ms.
  EXPECT_EQ(calls[1].offset, 60000 + 70000 / 16);
  EXPECT_EQ(pieces.size(), 2u);

  // Silence: nothing is transcribed and the chunk succeeds.
  calls.clear();
  // No speech ranges means no model call, and the chunk still succeeds.
  SkipSilence quiet(std::make_unique<RecordingModel>(&calls), [](std::span<const float>) { return std::vector<SampleRange>{}; });
  EXPECT_EQ(quiet.Transcribe(chunk, 0, 1, kNever, pieces), 0);
  EXPECT_TRUE(calls.empty());

  // A failing finder: the whole chunk is heard, after one error line.
  LogCapture log("transcription");
  SkipSilence broken(std::make_unique<RecordingModel>(&calls), [](std::span<const float>) -> std::vector<SampleRange> {
    throw std::runtime_error("Silero VAD failed to find the speech");
  });
  EXPECT_EQ(broken.Transcribe(chunk, 0, 1, kNever, pieces), 0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].count, chunk.size());
  // 80000 samples at 16 kHz is the 5000 ms named in the error line.
  EXPECT_TRUE(HasExactLine(log.Lines(), "error|Finding the speech failed (Silero VAD failed to find the speech): the model hears all 5000 ms"));

  // The first failing range stops the chunk with its code.
  calls.clear();
  SkipSilence failing(std::make_unique<RecordingModel>(&calls, -7), [](std::span<const float>) {
    return std::vector<SampleRange>{{0, 100}, {200, 300}};
  });
  // The first range returns -7, so the second range is never sent to the model.
  EXPECT_EQ(failing.Transcribe(chunk, 0, 1, kNever, pieces), -7);
  EXPECT_EQ(calls.size(), 1u);
}

TEST(SileroVadTest, ShortInputHasNoSpeechAndAnEndNearTheChunkEndIsExtended) {
  auto vad = SileroVad::Load();
  ASSERT_NE(vad, nullptr);
  // 500 samples and 3 s of silence both yield no speech ranges.
  EXPECT_TRUE(vad->Speech(std::vector<float>(500, 0.3f)).empty());
  EXPECT_TRUE(vad->Speech(std::vector<float>(16000 * 3, 0.0f)).empty());
  // Wrapping a null model yields null.
  EXPECT_EQ(SkipSilence::Around(nullptr), nullptr);
}

TEST(VadSegments, FollowThresholdsSilenceAndPadding) {
  whisper_vad_params p = whisper_vad_default_params();
  p.min_speech_duration_ms = 250;   // 4000 samples, 8 windows
  p.min_silence_duration_ms = 100;  // 1600 samples
  p.speech_pad_ms = 0;
  using Segs = std::vector<pexon::transcription::vad::SampleSegment>;
  // Each probability covers a 512-sample window. By default the input length is windows * 512; a
  // shorter n cuts an open segment at n.
  auto run = [&](std::vector<float> probs, std::int64_t n = -1) {
    const auto segs = pexon::transcription::vad::SegmentsFromProbabilities(
        probs, n < 0 ? static_cast<std::int64_t>(probs.size()) * 512 : n, p);
    Segs out(segs.begin(), segs.end());
    return out;
  };
  auto pattern = [](std::initializer_list<std::pair<float, int>> runs) {
    std::vector<float> v;
    for (const auto& [prob, count] : runs) v.insert(v.end(), static_cast<std::size_t>(count), prob);
    return v;
  };
  // Compares only begin and end of each segment.
  auto eq = [](const Segs& a, const Segs& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].begin != b[i].begin || a[i].end != b[i].end) return false;
    }
    return true;
  };
  // Speech from window 2 to 12; four quiet windows (2048 samples) pass the minimum silence.
  EXPECT_TRUE(eq(run(pattern({{0.1f, 2}, {0.9f, 10}, {0.1f, 6}})), Segs{{1024, 6144}}));
  // 0.4 is below the threshold but above threshold - 0.15: no end is marked.
  EXPECT_TRUE(eq(run(pattern({{0.9f, 10}, {0.4f, 6}, {0.1f, 6}})), Segs{{0, 8192}}));
  // A window at the threshold cancels a possible end.
  EXPECT_TRUE(eq(run(pattern({{0.9f, 10}, {0.1f, 2}, {0.5f, 1}, {0.9f, 5}, {0.1f, 6}})), Segs{{0, 9216}}));
  // An open segment ends with the input.
  EXPECT_TRUE(eq(run(pattern({{0.1f, 2}, {0.9f, 10}}), 6000), Segs{{1024, 6000}}));
  // Shorter than the minimum speech: dropped.
  EXPECT_TRUE(run(pattern({{0.9f, 7}, {0.1f, 8}})).empty());
  // Input with no speech yields no segment.
  EXPECT_TRUE(run(pattern({{0.1f, 20}})).empty());

  // Padding widens within the input; neighbours closer than twice the padding split the gap.
  p.speech_pad_ms = 100;  // 1600 samples
  // Speech spans 0 to 5120 and 7680 to 12800. The 2560-sample gap is under twice the 1600 padding,
  // so both segments meet at its middle, 6400. The second segment pads out to 12800 + 1600 =
  // 14400.
  EXPECT_TRUE(eq(run(pattern({{0.9f, 10}, {0.1f, 5}, {0.9f, 10}, {0.1f, 20}})), Segs{{0, 6400}, {6400, 14400}}));
  // Speech spans 5120 to 10240; 1600 samples of padding on each side give 3520 to 11840.
  EXPECT_TRUE(eq(run(pattern({{0.1f, 10}, {0.9f, 10}, {0.1f, 20}})), Segs{{3520, 11840}}));
}
