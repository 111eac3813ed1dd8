// The encoder for 30 s of audio (3000 mel frames, 375 encoder frames) on a mid-size F16 model
// (d 512, 8 heads, 6 layers) written by the generator at build time, beside the floor of
// cblas_sgemm running the same matrix products on F32 operands in the same run ("x_sgemm" is the
// encoder's time divided by the floor's). The reserved encode compute buffer is reported in bytes
// for 2 and 6 layers. A second benchmark times one decoder step (joint and prediction) beside one
// matrix-vector product of the joint output's size.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "parakeet/parakeet_internal.h"

namespace {

constexpr int kMelFrames = 3000;
constexpr int kThreads = 4;

parakeet_context* LoadModel(const char* file) {
  parakeet_log_set([](tensor::LogLevel, const char*, void*) {}, nullptr);
  parakeet_context_params p = parakeet_context_default_params();
  p.use_gpu = false;
  return parakeet_init_from_file_with_params((std::string(PARAKEET_BENCH_MODELS) + "/" + file).c_str(), p);
}

std::vector<float> RandomMel(int frames, int bands) {
  std::mt19937 rng(9);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> mel(static_cast<size_t>(frames) * static_cast<size_t>(bands));
  for (float& v : mel) v = dist(rng);
  return mel;
}

struct Gemm {
  int m, n, k;  // (m x k) by (k x n)
  int count;
};

// The encoder's matrix products at T frames.
std::vector<Gemm> EncoderProducts(const parakeet_hparams& hp, int T) {
  const int d = hp.n_audio_state, h = hp.n_audio_head, x = d / hp.n_audio_head, L = 2 * T - 1;
  const int feat = hp.n_subsampling_channels * (hp.n_mels / 8);
  std::vector<Gemm> g = {{T, d, feat, 1}};
  const int layers = hp.n_audio_layer;
  g.push_back({T, 4 * d, d, 2 * layers});  // feed-forward in
  g.push_back({T, d, 4 * d, 2 * layers});  // feed-forward out
  g.push_back({T, d, d, 4 * layers});      // q, k, v, out
  g.push_back({L, d, d, layers});          // positions
  g.push_back({T, 2 * d, d, layers});      // pointwise 1
  g.push_back({T, d, d, layers});          // pointwise 2
  g.push_back({T, T, x, h * layers});      // content scores
  g.push_back({T, L, x, h * layers});      // position scores
  g.push_back({T, x, T, h * layers});      // weighting
  return g;
}

double FloorSeconds(const std::vector<Gemm>& products) {
  openblas_set_num_threads(kThreads);
  size_t biggest = 0;
  for (const Gemm& g : products) {
    biggest = std::max({biggest, static_cast<size_t>(g.m) * g.k, static_cast<size_t>(g.k) * g.n,
                        static_cast<size_t>(g.m) * g.n});
  }
  std::vector<float> a(biggest, 0.5f), b(biggest, 0.25f), c(biggest);
  double best = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    const auto start = std::chrono::steady_clock::now();
    for (const Gemm& g : products) {
      for (int i = 0; i < g.count; ++i) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, g.m, g.n, g.k, 1.0f, a.data(), g.k, b.data(), g.k, 0.0f,
                    c.data(), g.n);
      }
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void BM_Encode30s(benchmark::State& st) {
  parakeet_context* ctx = LoadModel("encoder_6.bin");
  if (ctx == nullptr) {
    st.SkipWithError("model missing");
    return;
  }
  const parakeet_hparams& hp = ctx->model.hparams;
  const std::vector<float> mel = RandomMel(kMelFrames, hp.n_mels);
  parakeet_set_mel(ctx, mel.data(), kMelFrames, hp.n_mels);
  parakeet_ensure_encode_sched(*ctx, *ctx->state, kMelFrames);
  double total = 0;
  int64_t runs = 0;
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    if (parakeet_encode(ctx, 0, kThreads) != 0) st.SkipWithError("encode failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  const double floor = FloorSeconds(EncoderProducts(hp, ctx->state->n_enc_frames));
  st.counters["x_sgemm"] = (total / static_cast<double>(runs)) / floor;
  st.counters["sgemm_floor_ms"] = floor * 1e3;
  st.counters["ms_per_audio_s"] = total / static_cast<double>(runs) * 1e3 / 30.0;
  parakeet_free(ctx);
}
BENCHMARK(BM_Encode30s)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_EncodeBufferBytes(benchmark::State& st) {
  const int layers = static_cast<int>(st.range(0));
  parakeet_context* ctx = LoadModel(layers == 2 ? "encoder_2.bin" : "encoder_6.bin");
  if (ctx == nullptr) {
    st.SkipWithError("model missing");
    return;
  }
  bool ok = true;
  for (auto _ : st) {
    ok = parakeet_ensure_encode_sched(*ctx, *ctx->state, kMelFrames);
  }
  if (!ok) st.SkipWithError("reserve failed");
  const tensor::Scheduler* s = ctx->state->sched_encode.sched.get();
  st.counters["encode_buffer_bytes"] = static_cast<double>(s ? s->BufferSize(s->GetBackend(0)) : 0);
  parakeet_free(ctx);
}
BENCHMARK(BM_EncodeBufferBytes)->Arg(2)->Arg(6)->Iterations(1);

void BM_DecoderStep(benchmark::State& st) {
  parakeet_context* ctx = LoadModel("encoder_2.bin");
  if (ctx == nullptr) {
    st.SkipWithError("model missing");
    return;
  }
  const parakeet_hparams& hp = ctx->model.hparams;
  const std::vector<float> mel = RandomMel(800, hp.n_mels);
  parakeet_set_mel(ctx, mel.data(), 800, hp.n_mels);
  parakeet_ensure_encode_sched(*ctx, *ctx->state, 800);
  parakeet_encode(ctx, 0, kThreads);
  // One greedy pass over 100 encoder frames; the time is divided by its joint steps (each emitted
  // token adds a prediction to its step).
  parakeet_full_params p = parakeet_full_default_params(0);
  double total = 0;
  int64_t steps = 0;
  for (auto _ : st) {
    const int before = ctx->state->n_decode;
    const auto start = std::chrono::steady_clock::now();
    parakeet_decode(*ctx, *ctx->state, ctx->state->batch, p);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    steps += ctx->state->n_decode - before + 1;
  }
  // Floor: one matrix-vector product of the joint output's size.
  const int rows = static_cast<int>(ctx->model.joint_net_w->ne[1]), cols = static_cast<int>(ctx->model.joint_net_w->ne[0]);
  std::vector<float> a(static_cast<size_t>(rows) * cols, 0.5f), xv(static_cast<size_t>(cols), 0.25f), y(static_cast<size_t>(rows));
  openblas_set_num_threads(1);
  const auto start = std::chrono::steady_clock::now();
  constexpr int kReps = 10000;
  for (int i = 0; i < kReps; ++i) cblas_sgemv(CblasRowMajor, CblasNoTrans, rows, cols, 1.0f, a.data(), cols, xv.data(), 1, 0.0f, y.data(), 1);
  const double gemv = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kReps;
  const double step = total / static_cast<double>(steps);
  st.counters["step_us"] = step * 1e6;
  st.counters["x_gemv"] = step / gemv;
  parakeet_free(ctx);
}
BENCHMARK(BM_DecoderStep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
