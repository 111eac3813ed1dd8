/*
 * Closes the gate by swapping the admitted value to 0, then waits until every writer that entered
 * has left.
 */
#include "audio/AdmissionGate.h"

#include <chrono>
#include <thread>

#include "logging/Log.h"

namespace pexon::audio {

std::int64_t AdmissionGate::close(const char* name) {
  // Exchange hands back the value writers could have seen. With seq_cst on both sides, a writer's
  // enter is either counted before this, so the loop waits for it, or reads 0.
  const std::int64_t taken = admitted_.exchange(0, std::memory_order_seq_cst);
  const auto started = std::chrono::steady_clock::now();
  bool reported = false;
  // The loop yields for the first 64 rounds and then sleeps 100 µs per round. Only the first
  // overrun past 100 ms is logged, followed by the total once the writer leaves.
  for (int round = 0; inside_.load(std::memory_order_seq_cst) > 0; ++round) {
    if (round < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (!reported && std::chrono::steady_clock::now() - started > std::chrono::milliseconds(100)) {
      reported = true;
      PEXON_ERROR("audio", "[{}] Stop waits for an admitted callback for over 100 ms", name);
    }
  }
  if (reported) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    PEXON_WARN("audio", "[{}] The admitted callback ended after {} ms", name, ms);
  }
  return taken;
}

}  // namespace pexon::audio
