/*
 * Turns command-buffer completed handlers into waitable and queryable state. Each handler captures
 * a `shared_ptr` to its state, so the state outlives the object that registered it and can be set
 * after that object is gone. Waits go through `WaitForGpu`, which keeps waiting one bound at a
 * time while the GPU is busy. The remaining helpers keep the first error text, record GPU time for
 * a span, and hold or release objects until the buffer ends.
 */
#include "platform/gpu/MetalCompletion.h"

#include <chrono>

#include "spans/Spans.h"
#include "platform/clock/Clock.h"

namespace pexon::gpu {

// With the 250 ms bound and the 10 s limit there are at most 40 rounds. If the GPU is not busy
// when a round times out, the wait throws after that single round.
void WaitForGpu(pexon::platform::Clock& clock, const std::string& description,
                const std::function<bool(int64_t)>& waitFor) {
  for (int64_t waited = 0;;) {
    if (clock.WaitForEvent(kGpuWaitBoundUs, waitFor)) return;
    waited += kGpuWaitBoundUs;
    if (!mtl::Busy() || waited >= kGpuBusyWaitLimitUs) break;
  }
  throw GpuStalled("the GPU did not finish " + description + " within " + std::to_string(kGpuWaitBoundUs / 1000) +
                   " ms");
}

}  // namespace pexon::gpu

// `done` is set under the mutex before the notify, so a waiter that checks it under the same mutex
// cannot miss the completion.
MetalCompletion::MetalCompletion(mtl::CommandBuffer* buffer) : state_(std::make_shared<State>()) {
  buffer->AddCompletedHandler([state = state_](mtl::CommandBuffer*) {
    {
      std::lock_guard lock(state->mutex);
      state->done = true;
    }
    state->condition.notify_all();
  });
}

bool MetalCompletion::waitFor(int64_t timeoutUs) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  // A zero or negative timeout only polls the current state.
  if (timeoutUs <= 0) return state_->done;
  state_->condition.wait_for(lock, std::chrono::microseconds(timeoutUs), [&] { return state_->done; });
  return state_->done;
}

// Returns at once when the buffer has already ended, without going through the clock.
void MetalCompletion::wait(const std::string& description) const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->done) return;
  }
  pexon::gpu::WaitForGpu(pexon::platform::AppClock(), description,
                         [this](int64_t timeoutUs) { return waitFor(timeoutUs); });
}

// Only buffers ending in error are recorded; the first text is kept and later failures are
// ignored.
void MetalCommandErrors::watch(mtl::CommandBuffer* buffer) {
  buffer->AddCompletedHandler([state = state_](mtl::CommandBuffer* cb) {
    if (cb->Status() != mtl::CommandBufferStatus::Error) return;
    const mtl::Ref<mtl::Error> error = cb->GetError();
    const std::string text = error ? error->LocalizedDescription() + " (code " + std::to_string(error->Code()) + ")"
                                   : std::string("no error given");
    std::lock_guard lock(state->mutex);
    if (state->first.empty()) state->first = text;
  });
}

bool MetalCommandErrors::failed(std::string& text) const {
  std::lock_guard lock(state_->mutex);
  if (state_->first.empty()) return false;
  text = state_->first;
  return true;
}

// The frame id is read when the handler is registered, because the handler runs later, once the
// buffer completes.
void RecordGpuTimeWhenCompleted(mtl::CommandBuffer* buffer, pexon::perf::SpanId span) {
  const uint64_t frameId = pexon::perf::CurrentFrameId();
  buffer->AddCompletedHandler([span, frameId](mtl::CommandBuffer* cb) {
    if (cb->Status() != mtl::CommandBufferStatus::Completed) return;
    const double start = cb->GPUStartTime();
    const double end = cb->GPUEndTime();
    // `!(start > 0.0)` also rejects NaN; an inverted interval is skipped as well.
    if (!(start > 0.0) || start > end) return;
    // Moves the GPU start from the uptime clock onto the perf clock. For start 100.0 s,
    // UptimeRawNs 100.5e9 and NowNs 2e9, startNs is 2e9 + 100e9 - 100.5e9 = 1.5e9.
    const int64_t startNs = pexon::perf::NowNs() + static_cast<int64_t>(start * 1e9) - mtl::UptimeRawNs();
    const int64_t durationNs = static_cast<int64_t>((end - start) * 1e9);
    pexon::perf::RecordGpu(span, frameId, startNs, durationNs);
  });
}

void RetainUntilCompleted(mtl::CommandBuffer* buffer, std::shared_ptr<const void> object) {
  // The handler body is empty; only its captured `shared_ptr` matters, and it holds the object as
  // long as the handler exists.
  buffer->AddCompletedHandler([object = std::move(object)](mtl::CommandBuffer*) {});
}

// Releases exactly one reference per call, so each call must match one reference handed over by
// the caller.
void ReleaseWhenCompleted(mtl::CommandBuffer* buffer, const void* object) {
  buffer->AddCompletedHandler([object](mtl::CommandBuffer*) { mtl::Release(object); });
}
