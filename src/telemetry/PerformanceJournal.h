#pragma once
// The process-wide front of the durable performance journal.
//
// Any thread hands it observations (through Submit): admission is decided at once under one
// mutex, without touching the disk, and admitted work is queued as a command for a single writer
// thread that owns the store and does all file work. Control operations (load, configure, page,
// settle) run as commands on the same writer while their caller waits with deadlines.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "telemetry/PerformanceStore.h"

namespace pexon::telemetry {

namespace detail {

// A thread whose owner can wait for it with a deadline and then join or abandon it.
class DeadlineThread {
 public:
  struct Completion {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    // True when the thread's function has returned (also when it did before the call).
    bool WaitFor(long timeoutMs);
  };
  enum class Outcome : int { Joined = 0, Detached = 1 };

  explicit DeadlineThread(std::function<void()> function);
  ~DeadlineThread();
  DeadlineThread(const DeadlineThread&) = delete;
  DeadlineThread& operator=(const DeadlineThread&) = delete;

  std::shared_ptr<Completion> completion;
  std::optional<Outcome> outcome;
  std::thread thread;
};

}  // namespace detail

class PerformanceJournal {
 public:
  static constexpr std::size_t kCapacity = 8192;
  static constexpr std::size_t kQueueBound = 512;
  static constexpr std::size_t kActiveStartBound = 16;
  static constexpr std::chrono::seconds kControlRoomDeadline{10};
  static constexpr std::chrono::seconds kControlCompletionDeadline{10};
  static constexpr long kShutdownTimeoutMs = 2000;

  using Settlement = detail::PerformanceStore::Settlement;

  // The process-wide journal, created on first use.
  static PerformanceJournal& Instance();

  // A journal whose writer thread is already running. Throws std::invalid_argument for a null
  // file seam or a capacity outside 1..8192.
  PerformanceJournal(std::size_t capacity, std::shared_ptr<const detail::JournalFiles> files);
  ~PerformanceJournal();
  PerformanceJournal(const PerformanceJournal&) = delete;
  PerformanceJournal& operator=(const PerformanceJournal&) = delete;

  // Loads the store from the journal file's folder; throws what the load or the control throws.
  void Initialize(const std::filesystem::path& journalPath);

  // Start and terminal admission: true when queued for the writer. Contract violations throw
  // std::invalid_argument.
  bool Begin(const nlohmann::json& observation);
  bool Append(const nlohmann::json& observation);

  // Runs `command` on the writer thread with the store and returns its result; `underLock`, when
  // given, runs under the journal's mutex right before the command is queued. Throws
  // std::runtime_error when the writer has stopped or a deadline passes.
  template <typename Command>
  auto Control(Command command, const std::function<void()>& underLock = {}) const
      -> std::invoke_result_t<Command&, detail::PerformanceStore&>;

  // True when the writer finished within the time-out; later calls report the first outcome.
  bool Shutdown(long timeoutMs);
  // Waits up to `timeoutMs` for the writer's work to end, also after Shutdown gave up on it; true
  // when it has ended.
  bool WaitForWriter(long timeoutMs) const;

  // {"session_id":...} plus recording_id and part_id of an open "recording_part" operation.
  nlohmann::json DiagnosticIdentity() const;
  // The current source's context, or an empty object without a source.
  nlohmann::json CommonContext() const;

  // The command face.
  void Configure(bool enabled, const nlohmann::json& source);
  nlohmann::json Peek() const;
  Settlement Settle(const std::vector<std::string>& acknowledged, const std::vector<std::string>& rejected);

 private:
  struct State;
  struct Start;
  using Job = std::function<void(detail::PerformanceStore&)>;
  // Waits for room, runs `underLock` and queues `job`; throws when stopping or out of time.
  void QueueControl(Job job, const std::function<void()>& underLock) const;
  static void Run(const std::shared_ptr<State>& state);
  // Counts a refused admission, releases `lock` and logs `message` when no loss was pending.
  void LostAdmission(std::unique_lock<std::mutex>& lock, const char* message);

  std::shared_ptr<State> state_;
  detail::DeadlineThread writer_;
  std::mutex shutdownMutex_;
};

template <typename Command>
auto PerformanceJournal::Control(Command command, const std::function<void()>& underLock) const
    -> std::invoke_result_t<Command&, detail::PerformanceStore&> {
  using Result = std::invoke_result_t<Command&, detail::PerformanceStore&>;
  auto task = std::make_shared<std::packaged_task<Result(detail::PerformanceStore&)>>(std::move(command));
  std::future<Result> future = task->get_future();
  QueueControl([task](detail::PerformanceStore& store) { (*task)(store); }, underLock);
  if (future.wait_until(std::chrono::steady_clock::now() + kControlCompletionDeadline) !=
      std::future_status::ready) {
    throw std::runtime_error("native performance writer control timed out");
  }
  return future.get();
}

}  // namespace pexon::telemetry
