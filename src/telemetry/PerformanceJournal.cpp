/*
 * Passes performance observations and control work to one writer thread that owns the store. Begin
 * and Append decide admission under the state mutex and queue jobs. Run takes one job at a time,
 * records counted losses first, and runs the job outside the lock. Initialize, Configure, Peek and
 * Settle hand their store work to the writer through Control. The flags, the source and the map of
 * active starts, all guarded by the mutex, mirror the store, so admission never waits for the
 * writer. Shutdown stops intake and waits a limited time for the writer, detaching it if it does
 * not finish.
 */
#include "telemetry/PerformanceJournal.h"

#include <atomic>
#include <deque>
#include <map>

#include <nlohmann/json.hpp>

#include "logging/Log.h"
#include "telemetry/JournalFiles.h"
#include "telemetry/OccurredAt.h"
#include "telemetry/PerformanceObservation.h"
#include "telemetry/TelemetryContract.h"
#include "telemetry/UniqueId.h"
#include "platform/SignalStack.h"

namespace pexon::telemetry {

using detail::PerformanceStore;
using nlohmann::json;

// --- deadline thread ------------------------------------------------------------------------------

namespace detail {

// The predicate absorbs spurious wakeups, and the call returns at once when the thread has already
// finished.
bool DeadlineThread::Completion::WaitFor(long timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  changed.wait_until(lock, deadline, [this] { return done; });
  return done;
}

DeadlineThread::DeadlineThread(std::function<void()> function) : completion(std::make_shared<Completion>()) {
  // The completion is shared with the thread, so the thread can still mark itself done after its
  // owner has detached it and gone away.
  thread = std::thread([completion = completion, function = std::move(function)] {
    pexon::platform::EnsureSignalStack();
    function();
    {
      std::lock_guard<std::mutex> lock(completion->mutex);
      completion->done = true;
    }
    completion->changed.notify_all();
  });
}

DeadlineThread::~DeadlineThread() {
  if (thread.joinable()) thread.join();
}

}  // namespace detail

// --- state ----------------------------------------------------------------------------------------

struct PerformanceJournal::Start {
  PerformanceObservation observation;
  // Set by the writer when it runs Begin's job, and read by the terminal job that Append queues.
  std::atomic<bool> accepted{false};
};

struct PerformanceJournal::State {
  State(std::size_t capacity, std::shared_ptr<const detail::JournalFiles> files)
      : store(capacity, std::move(files)), sessionId(benchmark::UniqueId()) {}

  // Counts queued jobs plus active starts still waiting for their terminal.
  std::size_t Pending() const { return queue.size() + active.size(); }

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable room;
  std::deque<Job> queue;
  std::map<std::string, std::shared_ptr<Start>> active;
  std::optional<PerformanceSource> source;
  PerformanceStore store;
  // Atomic because Run drains it with exchange outside the mutex.
  std::atomic<std::uint64_t> lost{0};
  const std::string sessionId;
  bool enabled = false;
  bool ready = false;
  bool stopping = false;
  // True while the writer runs a job outside the lock; Shutdown counts that job as uncommitted.
  bool busy = false;
};

// --- construction ---------------------------------------------------------------------------------

PerformanceJournal& PerformanceJournal::Instance() {
  // A function-local static: one journal per process, whose destructor runs the shutdown at exit.
  static PerformanceJournal journal(kCapacity, std::make_shared<detail::JournalFiles>());
  return journal;
}

// The writer captures its own shared pointer to the state, so the state outlives the journal if
// the writer is detached.
PerformanceJournal::PerformanceJournal(std::size_t capacity, std::shared_ptr<const detail::JournalFiles> files)
    : state_(std::make_shared<State>(capacity, std::move(files))),
      writer_([state = state_] { Run(state); }) {}

PerformanceJournal::~PerformanceJournal() {
  // After a timed-out shutdown the thread is detached, so it is no longer joinable.
  Shutdown(kShutdownTimeoutMs);
  if (writer_.thread.joinable()) writer_.thread.join();
}

// --- admission ------------------------------------------------------------------------------------

void PerformanceJournal::LostAdmission(std::unique_lock<std::mutex>& lock, const char* message) {
  State& state = *state_;
  // Only the first loss since the writer last drained the count is logged, giving one warning per
  // burst.
  const std::uint64_t earlier = state.lost.fetch_add(1);
  lock.unlock();
  if (earlier == 0) PEXON_WARN("general", "{}", message);
  // Wakes the writer even when the queue is empty, because its wait also ends on pending losses.
  state.wake.notify_one();
}

bool PerformanceJournal::Begin(const json& value) {
  PerformanceObservation observation =
      contract::ParseRoutineObservation(value, true, contract::ObservationOrigin::Submitted);
  observation.observation_id = benchmark::UniqueId();
  State& state = *state_;
  observation.session_id = state.sessionId;
  const std::string key = observation.Key();

  std::unique_lock<std::mutex> lock(state.mutex);
  // With journaling off or stopping, the start is refused silently and no loss is counted.
  if (!state.ready || !state.enabled || !state.source || state.stopping) return false;
  if (state.active.count(key) != 0) throw std::invalid_argument("native performance operation is already active");
  // Pending counts active starts as well as queued jobs. With a bound of 100 and 99 pending, a
  // start is refused, while QueueControl still admits a control job.
  if (state.active.size() >= kActiveStartBound || state.Pending() >= kQueueBound - 1) {
    LostAdmission(lock, "Native performance start capacity reached");
    return false;
  }

  auto start = std::make_shared<Start>();
  start->observation = std::move(observation);
  state.active.emplace(key, start);
  State* raw = &state;
  // The raw pointer is enough because this job runs only on the writer, which holds the state
  // through its own shared pointer.
  state.queue.emplace_back([raw, start, key](PerformanceStore& store) {
    std::exception_ptr kept;
    try {
      start->accepted = store.Begin(start->observation);
    } catch (const std::exception&) {
      kept = std::current_exception();
    }
    // On refusal or an exception, the entry is removed only if it is still this start, since a
    // control call may have cleared it and a new Begin with the same key may have replaced it.
    if (!start->accepted) {
      std::lock_guard<std::mutex> guard(raw->mutex);
      const auto found = raw->active.find(key);
      if (found != raw->active.end() && found->second == start) raw->active.erase(found);
    }
    // Rethrown so Run logs it and counts one loss.
    if (kept) std::rethrow_exception(kept);
  });
  lock.unlock();
  state.wake.notify_one();
  return true;
}

bool PerformanceJournal::Append(const json& value) {
  PerformanceObservation observation =
      contract::ParseRoutineObservation(value, false, contract::ObservationOrigin::Submitted);
  // The timestamp is taken when Append is called, not when the writer runs the job.
  observation.occurred_at = OccurredAt();
  const std::string key = observation.Key();
  State& state = *state_;

  std::unique_lock<std::mutex> lock(state.mutex);
  const auto found = state.active.find(key);
  // A terminal with no active start returns false without counting a loss.
  if (!state.ready || !state.enabled || state.stopping || found == state.active.end()) return false;
  // A version mismatch throws and leaves the start active.
  if (observation.measurement_version != found->second->observation.measurement_version) {
    throw std::invalid_argument("native performance terminal version does not match its accepted start");
  }
  // Terminals check only the queue length, not Pending, so one can be admitted when a start would
  // be refused.
  if (state.queue.size() >= kQueueBound) {
    LostAdmission(lock, "Native performance result writer queue full");
    return false;
  }

  std::shared_ptr<Start> start = found->second;
  state.queue.emplace_back([start, terminal = std::move(observation)](PerformanceStore& store) mutable {
    // If the store refused the start, the terminal is dropped silently.
    if (start->accepted) store.Append(std::move(terminal));
  });
  // Erased as soon as the job is queued, so a second Append with the same key returns false.
  state.active.erase(found);
  lock.unlock();
  state.wake.notify_one();
  return true;
}

// --- writer ---------------------------------------------------------------------------------------

void PerformanceJournal::Run(const std::shared_ptr<State>& shared) {
  State& state = *shared;
  for (;;) {
    std::unique_lock<std::mutex> lock(state.mutex);
    while (!state.stopping && state.queue.empty() && state.lost.load() == 0) state.wake.wait(lock);

    // With an empty queue and stopping set, the writer exits only once no losses remain; otherwise
    // it makes one more pass with an empty job to record them.
    Job command;
    if (!state.queue.empty()) {
      command = std::move(state.queue.front());
      state.queue.pop_front();
    } else if (state.stopping && state.lost.load() == 0) {
      return;
    }
    state.busy = true;
    lock.unlock();
    // A job has left the queue, so control callers waiting for room are woken.
    state.room.notify_all();

    try {
      // Losses are recorded before the job runs, whether or not the job then succeeds.
      const std::uint64_t losses = state.lost.exchange(0);
      if (losses != 0) state.store.AddLosses(losses);
      if (command) command(state.store);
    } catch (const std::exception& e) {
      PEXON_ERROR("general", "Native performance writer failed: {}", e.what());
      try {
        state.store.AddLosses(1);
      } catch (const std::exception& again) {
        PEXON_ERROR("general", "Native performance loss reporting failed: {}", again.what());
      }
    }

    lock.lock();
    state.busy = false;
  }
}

// --- control --------------------------------------------------------------------------------------

void PerformanceJournal::QueueControl(Job job, const std::function<void()>& underLock) const {
  State& state = *state_;
  std::unique_lock<std::mutex> lock(state.mutex);
  // The deadline is fixed once for the whole wait, not renewed at each wakeup.
  const auto deadline = std::chrono::steady_clock::now() + kControlRoomDeadline;
  for (;;) {
    if (state.stopping) throw std::runtime_error("native performance writer has stopped");
    if (state.Pending() < kQueueBound) break;
    if (state.room.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (state.stopping) throw std::runtime_error("native performance writer has stopped");
      if (state.Pending() < kQueueBound) break;
      throw std::runtime_error("native performance control queue timed out");
    }
  }
  // Runs under the same mutex before the job is queued, so admission changes at once, before the
  // writer reaches the store work.
  if (underLock) underLock();
  state.queue.push_back(std::move(job));
  lock.unlock();
  state.wake.notify_one();
}

void PerformanceJournal::Initialize(const std::filesystem::path& journalPath) {
  State* state = state_.get();
  Control(
      [state, journalPath](PerformanceStore& store) {
        std::exception_ptr kept;
        try {
          store.Initialize(journalPath);
        } catch (const std::exception&) {
          kept = std::current_exception();
        }
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          // The active starts are cleared and the flags are copied from the store even when
          // Initialize threw.
          state->active.clear();
          state->enabled = store.Enabled();
          state->ready = store.Loaded();
          state->source = store.Source();
        }
        if (kept) std::rethrow_exception(kept);
      },
      [state] {
        // Admission stays off from now until the writer has loaded the store.
        state->enabled = false;
        state->active.clear();
      });
}

void PerformanceJournal::Configure(bool enabled, const json& sourceValue) {
  // The source is parsed on the caller's thread, so an invalid source throws before anything is
  // queued.
  const PerformanceSource source = contract::ParseSource(sourceValue);
  State* state = state_.get();
  Control(
      [state, enabled, source](PerformanceStore& store) {
        std::exception_ptr kept;
        try {
          store.Configure(enabled, source);
        } catch (const std::exception&) {
          kept = std::current_exception();
        }
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->ready = store.Loaded();
          // A store that is not loaded forces journaling off, overriding the flag set when the job
          // was queued.
          if (!store.Loaded()) state->enabled = false;
        }
        if (kept) std::rethrow_exception(kept);
      },
      [state, enabled, &source] {
        state->enabled = enabled;
        state->source = source;
        if (!enabled) state->active.clear();
      });
}

json PerformanceJournal::Peek() const {
  return Control([](PerformanceStore& store) { return store.Peek(); });
}

PerformanceJournal::Settlement PerformanceJournal::Settle(const std::vector<std::string>& acknowledged,
                                                          const std::vector<std::string>& rejected) {
  // The page bound is checked before any id is looked at.
  if (acknowledged.size() > PerformanceStore::kAckPageBound || rejected.size() > PerformanceStore::kAckPageBound) {
    throw std::invalid_argument("too many performance acknowledgement IDs");
  }
  // An invalid acknowledged id throws and cancels the whole settlement, unlike rejected ids below.
  for (const std::string& id : acknowledged) contract::Identifier(json(id));
  std::vector<std::string> checkedRejected;
  checkedRejected.reserve(rejected.size());
  for (const std::string& id : rejected) {
    try {
      contract::Identifier(json(id));
      checkedRejected.push_back(id);
    } catch (const std::invalid_argument&) {
      // An invalid rejected id is skipped; the rest is settled.
    }
  }
  return Control([acknowledged, checkedRejected](PerformanceStore& store) {
    return store.Settle(acknowledged, checkedRejected);
  });
}

// --- shutdown and identity ------------------------------------------------------------------------

bool PerformanceJournal::Shutdown(long timeoutMs) {
  std::lock_guard<std::mutex> once(shutdownMutex_);
  // A second call returns the first call's outcome without waiting again.
  if (writer_.outcome) return *writer_.outcome == detail::DeadlineThread::Outcome::Joined;

  State& state = *state_;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // From here on Begin and Append return false, and control calls throw.
    state.enabled = false;
    state.stopping = true;
  }
  state.wake.notify_one();
  state.room.notify_all();

  // Waits on the completion instead of join, so a stuck writer can be left behind after the
  // timeout.
  if (writer_.completion->WaitFor(timeoutMs)) {
    if (writer_.thread.joinable()) writer_.thread.join();
    writer_.outcome = detail::DeadlineThread::Outcome::Joined;
    return true;
  }
  // The detached thread keeps the state alive through its own shared pointer.
  writer_.thread.detach();
  writer_.outcome = detail::DeadlineThread::Outcome::Detached;
  std::size_t uncommitted = 0;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // For example, 3 queued jobs plus one running gives 4.
    uncommitted = state.queue.size() + (state.busy ? 1 : 0);
  }
  PEXON_ERROR("general", "Native performance writer shutdown timed out with {} uncommitted commands", uncommitted);
  return false;
}

bool PerformanceJournal::WaitForWriter(long timeoutMs) const { return writer_.completion->WaitFor(timeoutMs); }

json PerformanceJournal::DiagnosticIdentity() const {
  const State& state = *state_;
  std::lock_guard<std::mutex> lock(state.mutex);
  json identity = {{"session_id", state.sessionId}};
  for (const auto& [key, start] : state.active) {
    // Only the first active recording_part start, in key order, adds its ids.
    if (start->observation.measurement != "recording_part") continue;
    if (start->observation.recording_id) identity["recording_id"] = *start->observation.recording_id;
    if (start->observation.part_id) identity["part_id"] = *start->observation.part_id;
    break;
  }
  return identity;
}

json PerformanceJournal::CommonContext() const {
  const State& state = *state_;
  std::lock_guard<std::mutex> lock(state.mutex);
  // With no source yet, the context is an empty object.
  if (!state.source) return json::object();
  return contract::SerializeContext(state.source->context);
}

}  // namespace pexon::telemetry
