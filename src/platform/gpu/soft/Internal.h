#pragma once
// Runtime-internal pieces shared by the soft GPU's sources.
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace pexon::soft::hooks::internal {
int DelayMs();
// True when the buffer about to run must fail (uses up one injected failure).
bool TakeInjectedFailure();
// Blocks while the queues are paused, unless `stop` turns true.
void WaitWhilePaused(const std::atomic<bool>& stop);
}  // namespace pexon::soft::hooks::internal

namespace pexon::soft::detail {
// Where a CPU write to a texture waits for the command buffers that use it: each buffer lowers
// its textures' counts under `mutex` once it has run and then wakes `done`.
struct TextureUses {
  static std::mutex mutex;
  static std::condition_variable done;
  static int waiting;  // writers waiting now, under `mutex`
};
}  // namespace pexon::soft::detail
