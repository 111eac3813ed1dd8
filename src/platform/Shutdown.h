#pragma once
#include <atomic>

namespace pexon::platform::detail {
// The process-wide stop flag: set by SIGINT/SIGTERM, the lifeline watchdog, failed start-up
// steps and the frame loop; polled by start-up and the frame loop. Never cleared.
extern std::atomic<bool> shutdown_requested;
}  // namespace pexon::platform::detail
