/*
 * Tests a per-thread recorder of frames and spans through a Sink installed with InstallSink. Spans
 * opened and closed inside one frame fold into the FrameSample passed to OnFrame at EndFrame.
 * Spans outside a frame, or crossing a frame border, go one by one to OnWorkerSpan. GPU spans go
 * to OnGpuSpan. Per-thread recorder state outlives a test, so each scenario runs on a new thread.
 * The assertions run only after that thread is joined. Removing the sink waits for any sink call
 * already running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "spans/Spans.h"

using namespace pexon::perf;

namespace {

// Keeps every delivery in public vectors. The mutex guards the pushes, since deliveries come from
// the scenario thread. The tests read the vectors without the lock, but only after joining that
// thread.
class RecordingSink : public Sink {
 public:
  void OnFrame(const FrameSample& frame) override {
    std::lock_guard lock(mutex_);
    frames.push_back(frame);
  }
  void OnWorkerSpan(const SpanEvent& event) override {
    std::lock_guard lock(mutex_);
    worker.push_back(event);
  }
  void OnGpuSpan(const SpanEvent& event) override {
    std::lock_guard lock(mutex_);
    gpu.push_back(event);
  }

  std::vector<FrameSample> frames;
  std::vector<SpanEvent> worker;
  std::vector<SpanEvent> gpu;

 private:
  std::mutex mutex_;
};

// Per-thread state outlives a test, so every scenario runs on a thread of its own.
template <typename Fn>
void OnFreshThread(Fn&& fn) {
  // Joining before returning means the assertions that follow see every delivery the scenario
  // made.
  std::thread t(std::forward<Fn>(fn));
  t.join();
}

// The sink is removed in TearDown so that no later call delivers into a RecordingSink that has
// been destroyed.
class Spans : public ::testing::Test {
 protected:
  void SetUp() override { InstallSink(&sink); }
  void TearDown() override { InstallSink(nullptr); }
  RecordingSink sink;
};

TEST_F(Spans, NestedSpansFoldIntoTheOpenFrame) {
  std::uint32_t tag = 0;
  OnFreshThread([&] {
    tag = ThreadTag();
    EXPECT_EQ(CurrentFrameId(), 0u);
    // Frame 7 carries pacing LateBy::Camera and 1234. Both come back unchanged in the delivered
    // sample.
    BeginFrame(7, NowNs(), FramePacing{LateBy::Camera, 1234});
    EXPECT_EQ(CurrentFrameId(), 7u);
    {
      // outer is the frame's outermost span, depth 1. Each inner opens inside it at depth 2. A
      // span's event is stored when it closes, which gives the closing order checked below.
      Span outer(SpanId::Composite);
      { Span inner(SpanId::CompositeDraw); }
      { Span inner(SpanId::CompositeDraw); }
    }
    { Span second(SpanId::PreviewPresent); }
    EndFrame(FrameKind::Held, 30.0, NowNs());
    EXPECT_EQ(CurrentFrameId(), 0u);
    // CurrentFrameId is 0 again after EndFrame.
    EndFrame(FrameKind::New, 60.0, NowNs());  // no open frame: delivers nothing
  });

  // worker stays empty because every span both opened and closed inside frame 7.
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_TRUE(sink.worker.empty());
  const FrameSample& f = sink.frames[0];
  EXPECT_EQ(f.frame_id, 7u);
  EXPECT_EQ(f.kind, FrameKind::Held);
  EXPECT_EQ(f.target_fps, 30.0);
  EXPECT_EQ(f.pacing.late_by, LateBy::Camera);
  EXPECT_EQ(f.pacing.wake_late_ns, 1234);
  EXPECT_GE(f.end_ns, f.begin_ns);
  ASSERT_EQ(f.event_count, 4u);
  EXPECT_EQ(f.dropped_events, 0u);

  // Events in closing order: inner, inner, outer, second.
  const SpanId order[] = {SpanId::CompositeDraw, SpanId::CompositeDraw, SpanId::Composite,
                          SpanId::PreviewPresent};
  const std::uint8_t depths[] = {2, 2, 1, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(f.events[i].id, order[i]) << i;
    EXPECT_EQ(f.events[i].depth, depths[i]) << i;
    EXPECT_EQ(f.events[i].frame_id, 7u) << i;
    EXPECT_EQ(f.events[i].thread, tag) << i;
    EXPECT_GE(f.events[i].duration_ns, 0) << i;
  }
  const auto& e = f.events;
  EXPECT_EQ(f.accounted_ns, e[2].duration_ns + e[3].duration_ns);  // outermost spans only
  // outer encloses both inner spans, so its duration is at least the sum of theirs.
  EXPECT_GE(e[2].duration_ns, e[0].duration_ns + e[1].duration_ns);
  EXPECT_EQ(f.span_count[SpanIndex(SpanId::CompositeDraw)], 2u);
  EXPECT_EQ(f.span_total_ns[SpanIndex(SpanId::CompositeDraw)], e[0].duration_ns + e[1].duration_ns);
  EXPECT_EQ(f.span_count[SpanIndex(SpanId::Composite)], 1u);
  EXPECT_EQ(f.span_total_ns[SpanIndex(SpanId::Composite)], e[2].duration_ns);
  EXPECT_EQ(f.span_count[SpanIndex(SpanId::Snapshot)], 0u);
}

// Each span here misses one whole frame, so all four land on the worker track with frame_id 0.
// Both frames arrive empty.
TEST_F(Spans, SpansThatCrossAFrameBorderGoToTheWorkerTrack) {
  OnFreshThread([&] {
    {
      Span outside(SpanId::Encode);  // no frame at all
    }
    // Allocated on the heap so the span can close at a chosen point, after BeginFrame.
    auto* before = new Span(SpanId::IdleHandoff);
    BeginFrame(1, NowNs());
    delete before;  // opened before BeginFrame, closed inside the frame
    // outlives is still open when nextFrame opens and still open when EndFrame runs.
    auto* outlives = new Span(SpanId::Snapshot);
    auto* nextFrame = new Span(SpanId::Chroma);
    EndFrame(FrameKind::New, 30.0, NowNs());
    delete outlives;  // closed after EndFrame
    BeginFrame(2, NowNs());
    delete nextFrame;  // opened in frame 1, closed in frame 2
    EndFrame(FrameKind::New, 30.0, NowNs());
  });

  ASSERT_EQ(sink.frames.size(), 2u);
  for (const auto& f : sink.frames) {
    EXPECT_EQ(f.event_count, 0u) << f.frame_id;
    EXPECT_EQ(f.accounted_ns, 0) << f.frame_id;
    for (auto count : f.span_count) EXPECT_EQ(count, 0u) << f.frame_id;
  }
  ASSERT_EQ(sink.worker.size(), 4u);
  const SpanId ids[] = {SpanId::Encode, SpanId::IdleHandoff, SpanId::Snapshot, SpanId::Chroma};
  // The depths match how many spans are open when each one closes. Snapshot closes while Chroma is
  // still open, so it reports 2. Chroma closes alone, so it reports 1.
  const std::uint8_t depths[] = {1, 1, 2, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(sink.worker[i].id, ids[i]) << i;
    EXPECT_EQ(sink.worker[i].frame_id, 0u) << i;
    EXPECT_EQ(sink.worker[i].depth, depths[i]) << i;
  }
}

// 50 spans close inside one frame. Only the first 48 events are stored and 2 are counted as
// dropped. span_count and span_total_ns still include all 50.
TEST_F(Spans, FrameKeepsFortyEightEventsAndCountsTheRest) {
  OnFreshThread([&] {
    BeginFrame(3, NowNs());
    for (int i = 0; i < 50; ++i) Span s(SpanId::Letterbox);
    EndFrame(FrameKind::New, 30.0, NowNs());
  });
  ASSERT_EQ(sink.frames.size(), 1u);
  const FrameSample& f = sink.frames[0];
  EXPECT_EQ(f.event_count, 48u);
  EXPECT_EQ(f.dropped_events, 2u);
  EXPECT_EQ(f.span_count[SpanIndex(SpanId::Letterbox)], 50u);
  std::int64_t stored = 0;
  for (int i = 0; i < 48; ++i) stored += f.events[i].duration_ns;
  // GE rather than EQ, because the total also holds the durations of the 2 dropped events.
  EXPECT_GE(f.span_total_ns[SpanIndex(SpanId::Letterbox)], stored);
  // Every Letterbox span is outermost, so accounted_ns equals their total.
  EXPECT_EQ(f.accounted_ns, f.span_total_ns[SpanIndex(SpanId::Letterbox)]);
  EXPECT_TRUE(sink.worker.empty());
}

// Times are passed in explicitly here, so the values in the samples are exact.
TEST_F(Spans, IntervalsAndRestartedFrames) {
  OnFreshThread([&] {
    BeginFrame(1, 1000);
    EndFrame(FrameKind::New, 30.0, 1100);
    BeginFrame(2, 1500);
    { Span s(SpanId::Zoom); }
    // Started over before it ended: frame 2 is never delivered and its span is forgotten.
    BeginFrame(3, 2600);
    EndFrame(FrameKind::Skipped, 25.0, 2700);
  });
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames[0].frame_id, 1u);
  // Frame 1 is the first frame delivered on the thread, so it reports interval 0. With no
  // FramePacing passed, wake_late_ns is -1.
  EXPECT_EQ(sink.frames[0].interval_ns, 0);
  EXPECT_EQ(sink.frames[0].end_ns, 1100);
  EXPECT_EQ(sink.frames[0].pacing.wake_late_ns, -1);
  EXPECT_EQ(sink.frames[1].frame_id, 3u);
  EXPECT_EQ(sink.frames[1].interval_ns, 1100);
  EXPECT_EQ(sink.frames[1].kind, FrameKind::Skipped);
  EXPECT_EQ(sink.frames[1].event_count, 0u);
  EXPECT_EQ(sink.frames[1].span_count[SpanIndex(SpanId::Zoom)], 0u);
}

// GPU and latency records bypass the open frame 9, and frame 9 still closes with no events.
TEST_F(Spans, GpuAndLatencyEventsGoStraightToTheSink) {
  std::uint32_t tag = 0;
  OnFreshThread([&] {
    tag = ThreadTag();
    BeginFrame(9, NowNs());
    // The gpu event keeps the frame id 8 passed here, not the open frame's 9. Its start is 100,
    // its duration 250 and its depth 0.
    RecordGpu(SpanId::GpuComposite, 8, 100, 250);
    // The latency record reaches OnWorkerSpan with frame_id 0, depth 0 and duration 2.
    RecordLatency(SpanId::VcamLost, 300, 2);
    EndFrame(FrameKind::New, 30.0, NowNs());
  });
  ASSERT_EQ(sink.gpu.size(), 1u);
  EXPECT_EQ(sink.gpu[0].id, SpanId::GpuComposite);
  EXPECT_EQ(sink.gpu[0].frame_id, 8u);
  EXPECT_EQ(sink.gpu[0].depth, 0u);
  EXPECT_EQ(sink.gpu[0].start_ns, 100);
  EXPECT_EQ(sink.gpu[0].duration_ns, 250);
  EXPECT_EQ(sink.gpu[0].thread, tag);
  ASSERT_EQ(sink.worker.size(), 1u);
  EXPECT_EQ(sink.worker[0].id, SpanId::VcamLost);
  EXPECT_EQ(sink.worker[0].frame_id, 0u);
  EXPECT_EQ(sink.worker[0].depth, 0u);
  EXPECT_EQ(sink.worker[0].duration_ns, 2);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].event_count, 0u);
}

// A tag is nonzero and the same for each call on one thread. A second thread gets a different tag.
TEST_F(Spans, ThreadTagsAreDistinctAndStable) {
  std::uint32_t a1 = 0, a2 = 0, b = 0;
  OnFreshThread([&] {
    a1 = ThreadTag();
    a2 = ThreadTag();
  });
  OnFreshThread([&] { b = ThreadTag(); });
  EXPECT_NE(a1, 0u);
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, b);
}

// Runs without the fixture, so the first thread works with no sink installed.
TEST(SpansWithoutSink, CallsAreDroppedAndALaterSinkSeesOnlyNewWork) {
  OnFreshThread([] {
    BeginFrame(1, NowNs());
    { Span s(SpanId::Composite); }
    // Frame tracking goes on with no sink; only the deliveries are discarded.
    EXPECT_EQ(CurrentFrameId(), 1u);
    EndFrame(FrameKind::New, 30.0, NowNs());
    RecordGpu(SpanId::GpuChroma, 1, 0, 1);
    RecordLatency(SpanId::RecordLost, 0, 1);
    { Span s(SpanId::Encode); }
  });
  RecordingSink sink;
  InstallSink(&sink);
  OnFreshThread([] {
    BeginFrame(2, NowNs());
    EndFrame(FrameKind::New, 30.0, NowNs());
  });
  InstallSink(nullptr);
  // Nothing from the first thread's frame 1, its GPU record, latency record or spans reaches the
  // sink installed later.
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].frame_id, 2u);
  EXPECT_TRUE(sink.worker.empty());
  EXPECT_TRUE(sink.gpu.empty());
}

// A sink whose worker call blocks until released.
class BlockingSink : public Sink {
 public:
  void OnFrame(const FrameSample&) override {}
  void OnGpuSpan(const SpanEvent&) override {}
  // entered, release and finished are atomics because the worker, the remover and the test thread
  // all touch them.
  void OnWorkerSpan(const SpanEvent&) override {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  }
  std::atomic<bool> entered{false}, release{false}, finished{false};
};

TEST(SpansSinkSwap, RemovingTheSinkWaitsForCallsInProgress) {
  BlockingSink sink;
  InstallSink(&sink);
  // This span closes with no frame open, so it goes through OnWorkerSpan and blocks there.
  std::thread worker([] { Span s(SpanId::Encode); });
  while (!sink.entered) std::this_thread::yield();

  std::atomic<bool> removed{false};
  bool finishedWhenRemoved = false;
  std::thread remover([&] {
    InstallSink(nullptr);
    finishedWhenRemoved = sink.finished;
    removed = true;
  });
  // The remover gets 20 ms to return. If InstallSink(nullptr) did not wait for the blocked call,
  // removed would already be true.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(removed);
  sink.release = true;
  remover.join();
  worker.join();
  // finishedWhenRemoved was read right after InstallSink returned. True means the worker call had
  // fully ended by then.
  EXPECT_TRUE(finishedWhenRemoved);
}

TEST(SpanTable, NamesAreUniqueAndTracksFollowTheIds) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kSpanCount; ++i) {
    const auto& info = kSpans[i];
    EXPECT_TRUE(names.insert(info.name).second) << info.name;
    // Indices 0 to 20 belong to the frame track, 21 to 27 to the worker track, 28 to 34 to the GPU
    // track, and any index above that to the latency track.
    const SpanTrack expected = i <= 20   ? SpanTrack::Frame
                               : i <= 27 ? SpanTrack::Worker
                               : i <= 34 ? SpanTrack::Gpu
                                         : SpanTrack::Latency;
    EXPECT_EQ(info.track, expected) << info.name;
  }
  EXPECT_EQ(SpanName(SpanId::MessagePump), "message_pump");
  EXPECT_EQ(SpanName(SpanId::IdleHandoff), "idle_handoff");
  EXPECT_EQ(SpanName(SpanId::GpuNv12), "gpu_nv12");
  EXPECT_EQ(SpanName(SpanId::VcamLost), "vcam_lost");
  EXPECT_EQ(TrackName(SpanTrackOf(SpanId::CameraPresentAge)), "latency");
  EXPECT_EQ(FrameKindName(FrameKind::Skipped), "skipped");
  // An out-of-range kind such as 7 is named "new".
  EXPECT_EQ(FrameKindName(static_cast<FrameKind>(7)), "new");
}

}  // namespace
