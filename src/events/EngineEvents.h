#pragma once
// The engine event queue: the newest 64 engine events, each stamped with an increasing "seq".
// Any thread publishes; subscribers wait for events newer than the last one they saw.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

namespace pexon::events {

class EngineEvents {
 public:
  static constexpr std::size_t kKept = 64;

  struct Batch {
    std::uint64_t seq = 0;                // the newest sequence number when the wait ended
    std::vector<nlohmann::json> events;   // kept events newer than the caller's cursor, oldest first
    bool missed = false;                  // events after the cursor were dropped before delivery
  };

  EngineEvents() = default;
  EngineEvents(const EngineEvents&) = delete;
  EngineEvents& operator=(const EngineEvents&) = delete;

  // Stamps the event (a JSON object) with the next sequence number, keeps it and wakes waiters.
  void Publish(nlohmann::json event);

  // Waits up to `timeoutMs` for an event newer than `after` and returns what is kept after it.
  Batch After(std::uint64_t after, long timeoutMs);

  // The newest sequence number (0 before the first event).
  std::uint64_t Latest() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::uint64_t seq_ = 0;
  std::deque<nlohmann::json> events_;
};

}  // namespace pexon::events
