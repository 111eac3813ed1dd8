// The tensor layer's matrix product at the encoder's standard shape (375 frames x 1024 features by
// 1024 x 4096 weights) with F32, F16 and Q8_0 weights, beside cblas_sgemm on the same F32
// operands with the same thread count. Each layer benchmark reports "x_sgemm": its time per product
// divided by the floor's, both measured in this run.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <vector>

#include "parakeet/tensor/tensor.h"

namespace t = pexon::tensor;

namespace {

// Per product, 375 x 1024 input times 1024 x 4096 weights gives 375 x 4096 outputs; counted as 2 *
// 375 * 1024 * 4096 = 3,145,728,000 floating-point operations.
constexpr int64_t kFrames = 375, kIn = 1024, kOut = 4096;

// Fixed seed 3, so every run multiplies the same values; weights are stored row-major as kOut rows
// of kIn, which is why sgemm transposes its second operand.
struct Operands {
  std::vector<float> weights;  // kOut rows of kIn
  std::vector<float> input;    // kFrames rows of kIn
  std::vector<float> output;
  Operands() : weights(kOut * kIn), input(kFrames * kIn), output(kFrames * kOut) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& v : weights) v = dist(rng);
    for (float& v : input) v = dist(rng);
  }
};

// A function-local static, built once on first use (about 24 MB of floats) and shared, so the
// floor and every layer type multiply identical operands.
Operands& Shared() {
  static Operands ops;
  return ops;
}

double Seconds(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Computes output = input * weights^T with beta 0, so output is overwritten, not accumulated; the
// OpenBLAS thread count is set before every call because it is process-wide.
void Sgemm(int threads) {
  Operands& o = Shared();
  openblas_set_num_threads(threads);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, kFrames, kOut, kIn, 1.0f, o.input.data(), kIn, o.weights.data(),
              kIn, 0.0f, o.output.data(), kOut);
}

// Median of a few timed sgemm calls, measured once per thread count.
double FloorSeconds(int threads) {
  // Keyed by thread count, so the floor is measured once per count and reused by all three weight
  // types; the first Sgemm call is an untimed warm-up.
  static std::map<int, double> cache;
  auto it = cache.find(threads);
  if (it != cache.end()) return it->second;
  Sgemm(threads);
  std::vector<double> times;
  for (int i = 0; i < 7; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Sgemm(threads);
    times.push_back(Seconds(start));
  }
  std::sort(times.begin(), times.end());
  // Seven sorted samples; index 7 / 2 = 3 is the median.
  return cache[threads] = times[times.size() / 2];
}

void BM_SgemmFloor(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Sgemm(threads);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 2 * kFrames * kIn * kOut);
}

void LayerMatMul(benchmark::State& state, t::Type type) {
  const int threads = static_cast<int>(state.range(0));
  Operands& o = Shared();
  // Sized only for tensor headers and a 16-node graph; the tensor data goes into the CPU buffers
  // allocated below.
  t::Context ctx(16 * t::TensorOverhead() + t::GraphOverhead(16));
  t::Tensor* w = ctx.NewTensor2d(type, kIn, kOut);
  t::Tensor* x = ctx.NewTensor2d(t::Type::F32, kIn, kFrames);
  auto wbuf = t::CpuBufferType()->Allocate(t::NumBytes(w));
  auto xbuf = t::CpuBufferType()->Allocate(t::NumBytes(x));
  t::TensorAlloc(wbuf.get(), w, 0);
  t::TensorAlloc(xbuf.get(), x, 0);
  // Rows are addressed through nb[1] because an F16 or Q8_0 row is a different number of bytes
  // than kIn floats; exactly one conversion matches the type.
  for (int64_t r = 0; r < kOut; ++r) {
    const float* src = o.weights.data() + r * kIn;
    char* dst = static_cast<char*>(w->data) + r * w->nb[1];
    if (type == t::Type::F32) std::copy(src, src + kIn, reinterpret_cast<float*>(dst));
    if (type == t::Type::F16) t::Fp32ToFp16Row(src, reinterpret_cast<uint16_t*>(dst), kIn);
    if (type == t::Type::Q8_0) t::Fp32ToQ8_0Row(src, dst, kIn);
  }
  t::TensorSet(x, o.input.data(), 0, t::NumBytes(x));
  t::Tensor* y = t::MulMat(ctx, w, x);
  t::Graph* g = t::NewGraph(ctx, 16);
  t::BuildForwardExpand(g, y);
  auto cpu = t::CpuBackendInit();
  cpu->SetThreads(threads);
  auto sched = t::Scheduler::Create({cpu.get()}, 16);
  // If either step fails, the benchmark stops before the floor is measured and reports no x_sgemm.
  if (!sched->Reserve(g) || !sched->AllocGraph(g)) {
    state.SkipWithError("allocation failed");
    return;
  }
  // Fetched before the timed loop so any first-time floor measurement never lands inside it.
  const double floor = FloorSeconds(threads);
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!cpu->Compute(g)) state.SkipWithError("compute failed");
    total += Seconds(start);
  }
  state.SetItemsProcessed(state.iterations() * 2 * kFrames * kIn * kOut);
  // Mean layer time per product over the floor median, e.g. 12 ms against 8 ms gives 1.5.
  state.counters["x_sgemm"] = (total / static_cast<double>(state.iterations())) / floor;
}

void BM_LayerMatMulF32(benchmark::State& state) { LayerMatMul(state, t::Type::F32); }
void BM_LayerMatMulF16(benchmark::State& state) { LayerMatMul(state, t::Type::F16); }
void BM_LayerMatMulQ8_0(benchmark::State& state) { LayerMatMul(state, t::Type::Q8_0); }

}  // namespace

// Each benchmark runs at 1 and 4 threads on wall-clock time, since the work spans several threads.
BENCHMARK(BM_SgemmFloor)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayerMatMulF32)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayerMatMulF16)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayerMatMulQ8_0)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
