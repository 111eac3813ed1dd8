#pragma once
// Runtime-internal pieces shared by the soft GPU's sources.
#include <atomic>

namespace pexon::soft::hooks::internal {
int DelayMs();
// True when the buffer about to run must fail (uses up one injected failure).
bool TakeInjectedFailure();
// Blocks while the queues are paused, unless `stop` turns true.
void WaitWhilePaused(const std::atomic<bool>& stop);
}  // namespace pexon::soft::hooks::internal
