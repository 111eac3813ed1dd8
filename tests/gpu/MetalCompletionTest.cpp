/*
 * Exercises the GPU-wait helpers (MetalCompletion, WaitForGpu, MetalCommandErrors,
 * MetalCompletionRing, GPU-time recording and the retain/release helpers) against the soft GPU
 * device. Each test steers that device through soft::hooks: it can pause queues, add a delay per
 * command buffer or make the next buffers fail. The fixture resets the hooks on both SetUp and
 * TearDown, so a pause, delay or pending failure never carries from one test into the next. The
 * helpers are checked only through what callers can see: whether a wait returns or throws
 * GpuStalled, the error text they keep, the slot a ring hands out and the spans and retain counts
 * left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "spans/Spans.h"
#include "platform/clock/Clock.h"
#include "platform/gpu/MetalCompletion.h"

namespace soft = pexon::soft;
using pexon::gpu::GpuStalled;

namespace {

class Completion : public ::testing::Test {
 protected:
  // Hooks are cleared before the device is created so that a setting left by another test cannot
  // change how the device or queue is set up.
  void SetUp() override {
    soft::hooks::Reset();
    device = soft::CreateSystemDefaultDevice();
    queue = device->NewCommandQueue();
  }
  // Hooks are cleared before the queue is dropped; releasing a queue still runs its committed
  // buffers, so a leftover pause or delay would only slow teardown.
  void TearDown() override {
    soft::hooks::Reset();
    queue.reset();
  }
  soft::Ref<soft::CommandBuffer> Buffer() { return queue->NewCommandBuffer(); }

  soft::Ref<soft::Device> device;
  soft::Ref<soft::CommandQueue> queue;
};

TEST_F(Completion, EmptyCompletionIsDone) {
  MetalCompletion empty;
  EXPECT_TRUE(empty.empty());
  // With no command buffer there is nothing to wait for, so even a zero timeout reports done.
  EXPECT_TRUE(empty.waitFor(0));
  EXPECT_NO_THROW(empty.wait("nothing"));
}

TEST_F(Completion, WaitForReportsProgressWithoutBlockingAtZero) {
  soft::hooks::SetQueuesPaused(true);
  auto cb = Buffer();
  MetalCompletion completion(cb.get());
  cb->Commit();
  // While the queue is paused, waitFor reports false at both timeouts instead of throwing; only
  // wait() turns a missed bound into GpuStalled.
  EXPECT_FALSE(completion.waitFor(0));
  EXPECT_FALSE(completion.waitFor(1000));
  soft::hooks::SetQueuesPaused(false);
  // After resuming, the same completion object can still be waited on, and afterwards waitFor(0)
  // reports it finished.
  EXPECT_NO_THROW(completion.wait("the test buffer"));
  EXPECT_TRUE(completion.waitFor(0));
}

TEST_F(Completion, AFailedBufferReleasesWaitsLikeACompletedOne) {
  soft::hooks::FailNextCommandBuffers(1);
  auto cb = Buffer();
  MetalCompletion completion(cb.get());
  cb->Commit();
  // A buffer that ends in Error still reaches a final status, so wait() returns normally; the
  // failure is reported through the buffer's status, not the wait.
  EXPECT_NO_THROW(completion.wait("a failing buffer"));
  EXPECT_EQ(cb->Status(), soft::CommandBufferStatus::Error);
}

TEST_F(Completion, WorkPastTheBoundStallsWithTheText) {
  // The bound is 250 ms, stretched in sanitizer builds as the delay is.
  soft::hooks::SetDelayPerCommandBufferMs(400 * pexon::platform::kSlowBuildFactor);
  auto cb = Buffer();
  MetalCompletion completion(cb.get());
  cb->Commit();
  try {
    completion.wait("the camera canvas");
    FAIL() << "no stall";
  } catch (const GpuStalled& e) {
    // The message gives the bound in milliseconds: kGpuWaitBoundUs / 1000, for example 250000 /
    // 1000 = 250.
    EXPECT_EQ(std::string(e.what()), "the GPU did not finish the camera canvas within " +
                                         std::to_string(pexon::gpu::kGpuWaitBoundUs / 1000) + " ms");
  }
  // The state stays valid and completes when the GPU does.
  cb->WaitUntilCompleted();
  EXPECT_TRUE(completion.waitFor(0));
}

// A GPU that keeps running commands past the bound, as on a loaded machine, is slow, not stuck:
// the wait goes on until the buffer completes.
TEST_F(Completion, WorkThatKeepsRunningPastTheBoundIsWaitedFor) {
  // Thirty-two fills over a 64 MiB buffer write 2 GiB, which is meant to keep the device working
  // past the bound; soft::Busy going false afterwards shows the work ran to its end rather than
  // being cut short.
  auto memory = device->NewBuffer(64u << 20);
  auto cb = Buffer();
  auto blit = cb->BlitEncoder();
  for (int i = 0; i < 32; ++i) blit->FillBuffer(memory.get(), 0, 64u << 20, std::uint8_t(i));
  blit->EndEncoding();
  MetalCompletion completion(cb.get());
  cb->Commit();
  EXPECT_NO_THROW(completion.wait("a long fill"));
  EXPECT_TRUE(completion.waitFor(0));
  EXPECT_FALSE(soft::Busy()) << "not running once done";
}

// A clock whose waits never see the event: WaitForGpu throws on a false predicate.
TEST(WaitForGpu, BoundIsHandedToThePredicate) {
  // -1 marks that the predicate was never called, since a real bound is positive.
  int64_t seen = -1;
  EXPECT_NO_THROW(pexon::gpu::WaitForGpu(pexon::platform::AppClock(), "x", [&](int64_t us) {
    seen = us;
    return true;
  }));
  // The predicate receives the bound in microseconds, 250000 scaled by kSlowBuildFactor, which is
  // the same 250 ms stated in the stall message.
  EXPECT_EQ(seen, 250000 * pexon::platform::kSlowBuildFactor);
  EXPECT_THROW(pexon::gpu::WaitForGpu(pexon::platform::AppClock(), "x", [](int64_t) { return false; }), GpuStalled);
}

TEST_F(Completion, CommandErrorsKeepTheFirstFailure) {
  MetalCommandErrors errors;
  std::string text = "untouched";
  auto ok = Buffer();
  errors.watch(ok.get());
  ok->Commit();
  ok->WaitUntilCompleted();
  // When no watched buffer failed, failed() returns false and leaves the caller's string
  // untouched.
  EXPECT_FALSE(errors.failed(text));
  EXPECT_EQ(text, "untouched");

  // Both buffers fail. Buffers on one queue run in commit order, so waiting on the second means
  // the first has also finished, and the kept text must be the first failure's.
  soft::hooks::FailNextCommandBuffers(2);
  auto first = Buffer();
  auto second = Buffer();
  errors.watch(first.get());
  errors.watch(second.get());
  first->Commit();
  second->Commit();
  second->WaitUntilCompleted();
  ASSERT_TRUE(errors.failed(text));
  // The kept text is the error's description followed by its code in parentheses.
  EXPECT_EQ(text, first->GetError()->LocalizedDescription() + " (code 1)");
  // Copies share the state.
  MetalCommandErrors copy = errors;
  std::string again;
  EXPECT_TRUE(copy.failed(again));
  EXPECT_EQ(again, text);
}

TEST_F(Completion, RingHandsOutSlotsInTurnAndWaitsForTheirUsers) {
  // With no users recorded, acquire does not wait; three slots are handed out round-robin: 0, 1,
  // 2, 0, 1.
  MetalCompletionRing<3> ring;
  for (int expected : {0, 1, 2, 0, 1}) EXPECT_EQ(ring.acquire("upload texture"), expected);
  // Slot 2 is next; give it a user the GPU holds back.
  soft::hooks::SetQueuesPaused(true);
  auto cb = Buffer();
  ring.recordUse(2, cb.get());
  cb->Commit();
  // Slot 2's user is held by the paused queue, so acquire gives up after the bound with
  // GpuStalled.
  EXPECT_THROW(ring.acquire("upload texture"), GpuStalled);
  soft::hooks::SetQueuesPaused(false);
  cb->WaitUntilCompleted();
  // The failed acquire did not move the ring on: once the user has completed, the same slot 2
  // comes back.
  EXPECT_EQ(ring.acquire("upload texture"), 2);
  // The temporary buffer is never committed and is dropped at the end of the statement;
  // forgetUsers clears it so that slot 0 is handed out next without waiting on it.
  ring.recordUse(0, Buffer().get());  // a user that never commits is forgotten
  ring.forgetUsers();
  EXPECT_EQ(ring.acquire("upload texture"), 0);
}

// Collects only GPU spans. The lock lets completion handlers append from whichever thread they run
// on while the test thread later reads the vector.
class GpuSink : public pexon::perf::Sink {
 public:
  void OnFrame(const pexon::perf::FrameSample&) override {}
  void OnWorkerSpan(const pexon::perf::SpanEvent&) override {}
  void OnGpuSpan(const pexon::perf::SpanEvent& e) override {
    std::lock_guard lock(mutex);
    events.push_back(e);
  }
  std::mutex mutex;
  std::vector<pexon::perf::SpanEvent> events;
};

TEST_F(Completion, GpuTimeIsRecordedForCompletedBuffersOfTheFrame) {
  GpuSink sink;
  pexon::perf::InstallSink(&sink);
  // The frame is opened before the buffers are made, so the recorded span carries frame id 77.
  pexon::perf::BeginFrame(77, pexon::perf::NowNs());
  const int64_t before = pexon::perf::NowNs();
  // Each buffer takes at least 5 ms, so the span's duration must be at least 5,000,000 ns.
  soft::hooks::SetDelayPerCommandBufferMs(5);
  auto ok = Buffer();
  RecordGpuTimeWhenCompleted(ok.get(), pexon::perf::SpanId::GpuComposite);
  // This buffer fails. Exactly one event is expected, so a failed buffer's GPU time is not
  // recorded.
  soft::hooks::FailNextCommandBuffers(1);
  auto failed = Buffer();
  RecordGpuTimeWhenCompleted(failed.get(), pexon::perf::SpanId::GpuComposite);
  failed->Commit();
  ok->Commit();
  ok->WaitUntilCompleted();
  const int64_t after = pexon::perf::NowNs();
  pexon::perf::EndFrame(pexon::perf::FrameKind::New, 30.0, after);
  // The sink is removed before its events are read, so no later span can be added during the
  // checks.
  pexon::perf::InstallSink(nullptr);
  ASSERT_EQ(sink.events.size(), 1u);
  const auto& e = sink.events[0];
  EXPECT_EQ(e.id, pexon::perf::SpanId::GpuComposite);
  EXPECT_EQ(e.frame_id, 77u);
  EXPECT_GE(e.duration_ns, 5000000);
  EXPECT_GE(e.start_ns, before - 1000000);  // the two clocks are read a moment apart
  EXPECT_LE(e.start_ns + e.duration_ns, after + 1000000);
}

TEST_F(Completion, RetainAndReleaseLastUntilTheBufferEnds) {
  // The paused queue keeps the buffer pending, so the retained objects must still be alive at the
  // checks before it resumes.
  soft::hooks::SetQueuesPaused(true);
  auto cb = Buffer();
  auto held = std::make_shared<int>(5);
  std::weak_ptr<int> watch = held;
  RetainUntilCompleted(cb.get(), std::move(held));
  auto texture = device->NewTexture(soft::TextureDescriptor::Texture2D(soft::PixelFormat::BGRA8Unorm, 2, 2));
  soft::Texture* raw = texture.get();
  // The count rises to 2 (the texture Ref plus this reference); after completion it drops back to
  // 1, showing ReleaseWhenCompleted took over this one reference.
  raw->Retain();  // the reference handed over
  ReleaseWhenCompleted(cb.get(), raw);
  cb->Commit();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(raw->RetainCount(), 2);
  soft::hooks::SetQueuesPaused(false);
  cb->WaitUntilCompleted();
  // After the move, the buffer held the only owner, so expiry shows the shared_ptr was dropped
  // when the buffer completed.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(raw->RetainCount(), 1);
}

}  // namespace
