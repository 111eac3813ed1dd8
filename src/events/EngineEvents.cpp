/*
 * Publish stamps and appends each event under lock_, then wakes every waiter. After waits on wake_
 * until seq_ passes the caller's cursor or the deadline ends, then copies the kept events past the
 * cursor.
 */
#include "events/EngineEvents.h"

#include <chrono>

namespace pexon::events {

void EngineEvents::Publish(nlohmann::json event) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++seq_;
    event["seq"] = seq_;
    events_.push_back(std::move(event));
    if (events_.size() > kKept) events_.pop_front();
  }
  wake_.notify_all();
}

EngineEvents::Batch EngineEvents::After(std::uint64_t after, long timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (after >= seq_) {
    if (wake_.wait_until(guard, deadline) == std::cv_status::timeout) break;
  }
  Batch batch;
  batch.seq = seq_;
  if (after < seq_) {
    // Kept events are consecutive. With seq_ 100 and 64 kept, the oldest is 37, so a cursor of 30
    // reports missed because 31 to 36 are gone.
    const std::uint64_t oldestKept = seq_ - events_.size() + 1;
    batch.missed = after + 1 < oldestKept;
    for (const auto& event : events_) {
      if (event.at("seq").get<std::uint64_t>() > after) batch.events.push_back(event);
    }
  }
  return batch;
}

std::uint64_t EngineEvents::Latest() const {
  std::lock_guard<std::mutex> guard(lock_);
  return seq_;
}

}  // namespace pexon::events
