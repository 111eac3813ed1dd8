// Cost of the instrumentation the frame loop and every subsystem pay: a span open/close and a
// frame mark, with no sink and with a sink installed. "allocs" counts heap allocations per
// iteration; it must stay 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "CountingNew.h"
#include "spans/Spans.h"
#include "platform/clock/Clock.h"
#include "platform/clock/HostTime.h"

namespace {

using namespace pexon::perf;

class CountingSink : public Sink {
 public:
  void OnFrame(const FrameSample& frame) override {
    frames.fetch_add(frame.event_count, std::memory_order_relaxed);
  }
  void OnWorkerSpan(const SpanEvent& e) override {
    events.fetch_add(e.depth, std::memory_order_relaxed);
  }
  void OnGpuSpan(const SpanEvent& e) override {
    events.fetch_add(e.depth, std::memory_order_relaxed);
  }
  std::atomic<long> frames{0};
  std::atomic<long> events{0};
};

CountingSink g_sink;

// range(0): 0 without a sink, 1 with the counting sink installed.
void SetSink(benchmark::State& state) { InstallSink(state.range(0) != 0 ? &g_sink : nullptr); }

void Finish(benchmark::State& state, long allocationsBefore) {
  InstallSink(nullptr);
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(bench_alloc::AllocationCount() - allocationsBefore),
                         benchmark::Counter::kAvgIterations);
}

// A span outside any frame: delivered to the sink on its own.
void BM_SpanOutsideFrame(benchmark::State& state) {
  SetSink(state);
  ThreadTag();
  const long before = bench_alloc::AllocationCount();
  for (auto _ : state) {
    Span span(SpanId::Encode);
  }
  Finish(state, before);
}
BENCHMARK(BM_SpanOutsideFrame)->Arg(0)->Arg(1);

// Spans folded into an open frame (restarted every 40 spans so the record never overflows).
void BM_SpanInsideFrame(benchmark::State& state) {
  SetSink(state);
  ThreadTag();
  const long before = bench_alloc::AllocationCount();
  std::uint64_t frame = 0;
  int spans = 0;
  BeginFrame(++frame, NowNs());
  for (auto _ : state) {
    { Span span(SpanId::Composite); }
    if (++spans == 40) {
      spans = 0;
      BeginFrame(++frame, NowNs());
    }
  }
  EndFrame(FrameKind::New, 30.0, NowNs());
  Finish(state, before);
}
BENCHMARK(BM_SpanInsideFrame)->Arg(0)->Arg(1);

// A frame mark: BeginFrame and EndFrame, handing the record to the sink.
void BM_FrameMark(benchmark::State& state) {
  SetSink(state);
  const long before = bench_alloc::AllocationCount();
  std::uint64_t frame = 0;
  for (auto _ : state) {
    BeginFrame(++frame, NowNs());
    EndFrame(FrameKind::New, 30.0, NowNs());
  }
  Finish(state, before);
}
BENCHMARK(BM_FrameMark)->Arg(0)->Arg(1);

// A typical frame: a mark around five nested spans.
void BM_FrameWithSpans(benchmark::State& state) {
  SetSink(state);
  const long before = bench_alloc::AllocationCount();
  std::uint64_t frame = 0;
  for (auto _ : state) {
    BeginFrame(++frame, NowNs());
    { Span s(SpanId::CameraTake); }
    {
      Span composite(SpanId::Composite);
      { Span s(SpanId::CompositeLayers); }
      { Span s(SpanId::CompositeDraw); }
    }
    { Span s(SpanId::PreviewPresent); }
    EndFrame(FrameKind::New, 30.0, NowNs());
  }
  Finish(state, before);
}
BENCHMARK(BM_FrameWithSpans)->Arg(0)->Arg(1);

void BM_HostTimeNowUs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pexon::audio::HostTimeNowUs());
}
BENCHMARK(BM_HostTimeNowUs);

void BM_AppClockSteadyNow(benchmark::State& state) {
  auto& clock = pexon::platform::AppClock();
  for (auto _ : state) benchmark::DoNotOptimize(clock.SteadyNow());
}
BENCHMARK(BM_AppClockSteadyNow);

}  // namespace

BENCHMARK_MAIN();
