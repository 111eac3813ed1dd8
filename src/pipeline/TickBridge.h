#pragma once
// A request/answer channel through which another thread asks the next frame tick for something
// only a tick can make. The asking thread calls Capture and waits; the tick takes the waiting
// requests, answers each with Complete and holds a FailUnanswered guard over them.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/InstrumentedBuild.h"

namespace pexon::frame {

template <typename Spec, typename Result>
class TickBridge {
 public:
  enum Outcome : std::int32_t { kAnswered = 0, kFailed = 1, kTimedOut = 2, kShutDown = 3 };

  struct Request {
    explicit Request(Spec s) : spec(std::move(s)) {}
    Spec spec;
    std::int32_t outcome = kAnswered;
    Result result{};
    bool done = false;
  };
  using RequestPtr = std::shared_ptr<Request>;

  struct Captured {
    std::int32_t outcome = kFailed;
    Result result{};
  };

  TickBridge() = default;
  TickBridge(const TickBridge&) = delete;
  TickBridge& operator=(const TickBridge&) = delete;

  // Asks the next tick and waits up to `timeoutMs` for its answer. Outcome 0 carries the result;
  // 1 (answered without a result), 2 (timed out) and 3 (shut down) carry an empty one. A request
  // that timed out or met a shut-down bridge is withdrawn before this returns.
  Captured Capture(Spec spec, long timeoutMs) {
    auto request = std::make_shared<Request>(std::move(spec));
    std::unique_lock<std::mutex> lock(mutex_);
    if (shutdown_) return Captured{kShutDown, Result{}};
    waiting_.push_back(request);
    asked_.notify_all();
    // An instrumented build ticks several times slower; its ticks get the time to answer.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs) * platform::kSlowBuildFactor;
    while (!request->done) {
      std::int32_t outcome = -1;
      if (shutdown_) {
        outcome = kShutDown;
      } else if (answered_.wait_until(lock, deadline) == std::cv_status::timeout && !request->done) {
        outcome = shutdown_ ? kShutDown : kTimedOut;
      }
      if (outcome >= 0) {
        Withdraw(request);
        return Captured{outcome, Result{}};
      }
    }
    return Captured{request->outcome, std::move(request->result)};
  }

  // The tick: moves out every waiting request.
  std::vector<RequestPtr> TakeRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RequestPtr> taken;
    taken.swap(waiting_);
    return taken;
  }

  // The tick: answers one request, with a result (outcome 0) or without (outcome 1). A request
  // already answered keeps its first answer.
  void Complete(const RequestPtr& request, std::optional<Result> result) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (request->done) return;
      if (result) {
        request->outcome = kAnswered;
        request->result = std::move(*result);
      } else {
        request->outcome = kFailed;
        request->result = Result{};
      }
      request->done = true;
    }
    answered_.notify_all();
  }

  // Ends the bridge for good: waiting requests are dropped and their askers return with
  // outcome 3; later requests are refused at once.
  void Shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shutdown_ = true;
      waiting_.clear();
    }
    answered_.notify_all();
    asked_.notify_all();
  }

  bool IsShutDown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shutdown_;
  }

  // Held by the tick over the requests it took: whatever way the tick ends, every request it
  // has not answered is completed without a result.
  class FailUnanswered {
   public:
    FailUnanswered(TickBridge& bridge, const std::vector<RequestPtr>& requests)
        : bridge_(bridge), requests_(requests) {}
    ~FailUnanswered() {
      for (const auto& request : requests_) bridge_.Complete(request, std::nullopt);
    }
    FailUnanswered(const FailUnanswered&) = delete;
    FailUnanswered& operator=(const FailUnanswered&) = delete;

   private:
    TickBridge& bridge_;
    const std::vector<RequestPtr>& requests_;
  };

 private:
  void Withdraw(const RequestPtr& request) {
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), request), waiting_.end());
  }

  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::condition_variable asked_;
  bool shutdown_ = false;
  std::vector<RequestPtr> waiting_;
};

}  // namespace pexon::frame
