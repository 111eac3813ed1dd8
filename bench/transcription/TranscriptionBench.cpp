// Transcription's two costs beside their floors, measured in the same run:
// - the voice-activity detector over a 30 s chunk, beside its own matrix products (the basis, the
//   four convolutions as products and the LSTM's input transform, at the same shapes) run alone
//   through the tensor layer: "x_matmuls";
// - a 30 s chunk (480000 samples) sent to a speech worker and answered, beside one memcpy of its
//   bytes: "x_memcpy". The worker is the tests' fake worker, so only the message round trip counts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "parakeet/tensor/tensor.h"
#include "transcription/SileroVad.h"
#include "transcription/SpeechProcess.h"
#include "transcription/vad/WhisperVad.h"

namespace t = pexon::tensor;
using namespace pexon::transcription;

namespace {

constexpr std::size_t kChunk = 480000;
constexpr std::int64_t kWindows = (kChunk + 511) / 512;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::vector<float> Sound() {
  std::vector<float> s(kChunk);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = 0.3f * static_cast<float>(std::sin(0.07 * static_cast<double>(i))) + noise(rng);
  }
  return s;
}

// The detector's matrix products alone, at its shapes for one 30 s chunk.
double MatMulFloorSeconds() {
  static double floor = 0.0;
  if (floor > 0.0) return floor;
  const std::int64_t shapes[][3] = {
      {256, 258, 4 * kWindows}, {387, 128, 4 * kWindows}, {384, 64, 2 * kWindows},
      {192, 64, kWindows},      {192, 128, kWindows},     {128, 512, kWindows},
  };
  t::Context ctx(64 * t::TensorOverhead() + t::GraphOverhead(64));
  std::vector<t::Tensor*> outs;
  for (const auto& s : shapes) {
    t::Tensor* a = ctx.NewTensor2d(t::Type::F32, s[0], s[1]);
    t::Tensor* b = ctx.NewTensor2d(t::Type::F32, s[0], s[2]);
    outs.push_back(t::MulMat(ctx, a, b));
  }
  t::Graph* g = t::NewGraph(ctx, 64);
  for (t::Tensor* out : outs) t::BuildForwardExpand(g, out);
  auto buffer = t::AllocContextTensors(ctx, t::CpuBufferType());
  buffer->Clear(0);
  auto cpu = t::CpuBackendInit();
  cpu->SetThreads(1);
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    cpu->Compute(g);
    times.push_back(Seconds(start));
  }
  std::sort(times.begin(), times.end());
  return floor = times[times.size() / 2];
}

void BM_DetectorOver30s(benchmark::State& state) {
  whisper_vad_context* vad = OpenSileroVadContext(1);
  if (vad == nullptr) {
    state.SkipWithError("the detector did not load");
    return;
  }
  const std::vector<float> sound = Sound();
  const double floor = MatMulFloorSeconds();
  double total = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(vad::SpeechProbabilities(vad, sound));
    total += Seconds(start);
  }
  whisper_vad_free(vad);
  state.counters["x_matmuls"] = total / static_cast<double>(state.iterations()) / floor;
}

double MemcpyFloorSeconds(const std::vector<float>& sound) {
  std::vector<float> copy(sound.size());
  std::vector<double> times;
  for (int i = 0; i < 9; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(copy.data(), sound.data(), sound.size() * sizeof(float));
    benchmark::ClobberMemory();
    times.push_back(Seconds(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void BM_ChunkThroughAWorker(benchmark::State& state) {
  auto worker = SpeechProcess::Load("bench.bin", SpeechGpus::CpuOnly, {FAKE_SPEECH_WORKER, {}});
  if (!worker) {
    state.SkipWithError("the fake worker did not start");
    return;
  }
  const std::vector<float> sound = Sound();
  const double floor = MemcpyFloorSeconds(sound);
  const std::function<bool()> never = [] { return false; };
  double total = 0.0;
  for (auto _ : state) {
    std::vector<TimedPiece> pieces;
    const auto start = std::chrono::steady_clock::now();
    if (worker->Transcribe(sound, 0, 1, never, pieces) != 0) state.SkipWithError("the worker failed");
    total += Seconds(start);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sound.size() * sizeof(float)));
  state.counters["x_memcpy"] = total / static_cast<double>(state.iterations()) / floor;
}

}  // namespace

BENCHMARK(BM_DetectorOver30s)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChunkThroughAWorker)->Unit(benchmark::kMillisecond)->UseRealTime();
