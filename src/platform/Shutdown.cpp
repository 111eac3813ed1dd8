/*
 * Defines the process-wide stop flag, and refuses to build unless the atomic is lock-free, which
 * signal handlers need.
 */
#include "platform/Shutdown.h"

namespace pexon::platform::detail {
std::atomic<bool> shutdown_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set inside signal handlers");
}  // namespace pexon::platform::detail
