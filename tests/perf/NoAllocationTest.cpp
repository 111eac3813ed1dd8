// Measurement must never allocate on the frame thread. This binary counts every heap allocation
// per thread through a replacement of the global allocation functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "perf/FrameMonitor.h"
#include "spans/Spans.h"

namespace {
thread_local long t_allocations = 0;
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace pexon::perf;

class NullSink : public Sink {
 public:
  void OnFrame(const FrameSample&) override {}
  void OnWorkerSpan(const SpanEvent&) override {}
  void OnGpuSpan(const SpanEvent&) override {}
};

void MeasureALot() {
  for (std::uint64_t frame = 1; frame <= 20; ++frame) {
    { Span before(SpanId::IdleHandoff); }
    BeginFrame(frame, NowNs());
    for (int i = 0; i < 60; ++i) {
      Span outer(SpanId::Composite);
      Span inner(SpanId::CompositeDraw);
    }
    RecordGpu(SpanId::GpuComposite, frame, NowNs(), 10);
    RecordLatency(SpanId::VcamFrameAge, NowNs(), 5);
    EndFrame(FrameKind::New, 30.0, NowNs());
  }
}

TEST(SpansAllocation, FramesAndSpansNeverAllocate) {
  {  // the counter itself sees allocations; a direct call, since a new-expression whose result
     // is unused may be removed by the optimiser
    const long before = t_allocations;
    ::operator delete(::operator new(sizeof(int)));
    ASSERT_EQ(t_allocations - before, 1);
  }
  NullSink sink;
  for (Sink* installed : {static_cast<Sink*>(nullptr), static_cast<Sink*>(&sink)}) {
    InstallSink(installed);
    const long before = t_allocations;
    MeasureALot();
    EXPECT_EQ(t_allocations - before, 0) << (installed ? "with sink" : "without sink");
  }
  InstallSink(nullptr);
}

}  // namespace

namespace {

class IdleReporter : public WindowReporter {
 public:
  void Begin(std::uint64_t) override {}
  void Closed(const WindowRecord&) override {}
};

}  // namespace

// The monitor's frame path: frames, worker, GPU and early GPU spans, across second boundaries,
// window begins and closes and a recording change, without one allocation on the frame thread.
TEST(SpansAllocation, TheMonitorTakesFramesWithoutAllocating) {
  std::int64_t now = 5'000'000'000;
  Monitor monitor(std::make_unique<IdleReporter>(), "/nowhere", [&now] { return now; });
  monitor.StartCapture();
  InstallSink(&monitor);
  const long before = t_allocations;
  for (std::uint64_t frame = 1; frame <= 2000; ++frame) {
    const std::int64_t begin = now;
    RecordGpu(SpanId::GpuComposite, frame + 1, begin, 100);  // before its frame
    BeginFrame(frame, begin);
    { Span s(SpanId::Composite); }
    RecordLatency(SpanId::VcamFrameAge, begin, 5);
    EndFrame(FrameKind::New, 30.0, begin + (frame % 50 == 0 ? 40'000'000 : 1'000'000));
    RecordGpu(SpanId::GpuPreview, frame, begin, 100);
    { Span worker(SpanId::Encode); }
    now += 33'333'333;
    if (frame == 1000) monitor.SetRecording(true);
  }
  EXPECT_EQ(t_allocations - before, 0);
  InstallSink(nullptr);
}
