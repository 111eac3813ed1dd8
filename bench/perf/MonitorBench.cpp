// Per-frame cost of measurement with the frame performance monitor installed as the sink: a
// frame mark around 40 spans, the record handed to the monitor (per-second slot, window record,
// worst frames). "allocs" counts heap allocations per frame; it must stay 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "perf/FrameMonitor.h"
#include "CountingNew.h"
#include "spans/Spans.h"


namespace {

using namespace pexon::perf;

class IdleReporter : public WindowReporter {
 public:
  void Begin(std::uint64_t) override {}
  void Closed(const WindowRecord&) override {}
};

// range(0): captures running (0 or 4), each of which also takes every frame.
void BM_MonitorFrameWith40Spans(benchmark::State& state) {
  Monitor monitor(std::make_unique<IdleReporter>(), "/nowhere", [] { return NowNs(); });
  for (int i = 0; i < state.range(0); ++i) monitor.StartCapture();
  InstallSink(&monitor);
  ThreadTag();
  const long before = bench_alloc::AllocationCount();
  std::uint64_t frame = 0;
  for (auto _ : state) {
    BeginFrame(++frame, NowNs());
    for (int i = 0; i < 20; ++i) {
      Span outer(SpanId::Composite);
      Span inner(static_cast<SpanId>(i % 20));
    }
    EndFrame(FrameKind::New, 30.0, NowNs());
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(bench_alloc::AllocationCount() - before),
                                                benchmark::Counter::kAvgIterations);
  InstallSink(nullptr);
}
BENCHMARK(BM_MonitorFrameWith40Spans)->Arg(0)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
