// Measurement must never allocate on the frame thread. This binary counts every heap allocation
// per thread through a replacement of the global allocation functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "perf/Spans.h"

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
  {  // the counter itself sees allocations
    const long before = t_allocations;
    delete new int(1);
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
