#pragma once
// Knowing when the GPU is done with a command buffer: waitable completions, the one bounded GPU
// wait, the first failure of watched buffers, a ring of completions guarding reused resources,
// and completed-handler helpers. Every handler must be registered before the buffer is committed.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/InstrumentedBuild.h"
#include "platform/gpu/GpuTypes.h"
#include "platform/gpu/MetalDevice.h"

namespace pexon::platform {
class Clock;
}
namespace pexon::perf {
enum class SpanId : std::uint8_t;
}

namespace pexon::gpu {

// 250 ms; a sanitizer build, whose soft GPU and completion thread run many times slower, waits
// as many times longer (and its message names that bound).
inline constexpr int64_t kGpuWaitBoundUs = 250000 * pexon::platform::kSlowBuildFactor;
// The longest a wait goes on past its bound while the GPU is busy running commands.
inline constexpr int64_t kGpuBusyWaitLimitUs = 10000000 * pexon::platform::kSlowBuildFactor;

// Runs the predicate through the clock with the bound; throws GpuStalled
// ("the GPU did not finish <description> within 250 ms") when it yields false. The GPU runs on
// the processor, so on a loaded machine its work may outlast the bound while it keeps running:
// the wait then goes on a bound at a time, up to kGpuBusyWaitLimitUs, and a GPU that is not
// running commands when a bound passes is stuck.
void WaitForGpu(pexon::platform::Clock& clock, const std::string& description,
                const std::function<bool(int64_t)>& waitFor);

}  // namespace pexon::gpu

// A waitable record of one command buffer's completion (completed or failed).
class MetalCompletion {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
  };

  MetalCompletion() = default;
  explicit MetalCompletion(mtl::CommandBuffer* buffer);

  // Waits up to timeoutUs for the buffer to end; true when it has. An empty completion is done.
  bool waitFor(int64_t timeoutUs) const;
  // Waits with the GPU bound; throws GpuStalled naming `description` when the bound passes.
  void wait(const std::string& description) const;
  bool empty() const { return !state_; }

 private:
  std::shared_ptr<State> state_;
};

// Keeps the first failure text of the command buffers it watches.
class MetalCommandErrors {
 public:
  struct State {
    std::mutex mutex;
    std::string first;
  };

  MetalCommandErrors() : state_(std::make_shared<State>()) {}
  void watch(mtl::CommandBuffer* buffer);
  // Copies the first failure text and returns true; false (argument untouched) while none failed.
  bool failed(std::string& text) const;

 private:
  std::shared_ptr<State> state_;
};

// N completions guarding N reused resources; used by one thread.
template <int N>
class MetalCompletionRing {
 public:
  // Waits until the GPU work that last used the slot at the cursor has finished, empties it and
  // returns its index; throws GpuStalled when the wait fails.
  int acquire(const std::string& description) {
    const int slot = cursor_;
    slots_[size_t(slot)].wait(description);
    slots_[size_t(slot)] = MetalCompletion();
    cursor_ = (cursor_ + 1) % N;
    return slot;
  }
  void recordUse(int slot, mtl::CommandBuffer* buffer) { slots_[size_t(slot)] = MetalCompletion(buffer); }
  void forgetUsers() {
    for (auto& s : slots_) s = MetalCompletion();
    cursor_ = 0;
  }

 private:
  std::array<MetalCompletion, N> slots_;
  int cursor_ = 0;
};

// Records the buffer's GPU time for the span once it has completed (the frame is the one being
// produced when this is called).
void RecordGpuTimeWhenCompleted(mtl::CommandBuffer* buffer, pexon::perf::SpanId span);
// Keeps `object` alive until the buffer has ended.
void RetainUntilCompleted(mtl::CommandBuffer* buffer, std::shared_ptr<const void> object);
// Releases one reference of `object` (handed over by the caller) once the buffer has ended.
void ReleaseWhenCompleted(mtl::CommandBuffer* buffer, const void* object);
