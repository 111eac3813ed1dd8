#pragma once
// Waiting in tests for the condition they check, never for a fixed time: a loaded machine may
// run any thread late.
#include <chrono>
#include <thread>

#include "support/Sanitizers.h"

namespace pexon::test {

// Polls `condition` every few milliseconds until it holds or `limit` passes (longer in an
// instrumented build); the last answer.
template <typename Condition>
bool Eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit * kSlowBuildFactor;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace pexon::test
