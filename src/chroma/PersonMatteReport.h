#pragma once
// The person matte's public state (the size it runs at, whether frames were dropped) as a small
// revisioned store. Subscribers wait for a newer revision; shutdown wakes them for good.
#include <condition_variable>
#include <cstdint>
#include <mutex>

class PersonMatteReport {
 public:
  struct State {
    std::uint64_t revision = 0;
    std::int32_t width = 0;   // 0: no size yet
    std::int32_t height = 0;
    bool dropped = false;     // once true, stays true
  };

  PersonMatteReport() = default;
  PersonMatteReport(const PersonMatteReport&) = delete;
  PersonMatteReport& operator=(const PersonMatteReport&) = delete;

  // The matte started at this size.
  void started(std::int32_t width, std::int32_t height);
  // The matte now runs at this size; `dropped` is ORed into the stored flag.
  void set(std::int32_t width, std::int32_t height, bool dropped);
  void moved(std::int32_t width, std::int32_t height, bool dropped);

  State state() const;
  // True with a state newer than `revision`; false at shutdown or when the time-out passes.
  bool waitNewerThan(std::uint64_t revision, std::int64_t timeoutMs, State& out) const;

  void shutdown();
  bool isShutdown() const;

 private:
  void publish(std::int32_t width, std::int32_t height, bool dropped);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  State state_;
  bool shuttingDown_ = false;
};
