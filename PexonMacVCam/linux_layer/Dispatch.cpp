/*
 * Implements the serial queue on top of a SerialWorker, and the repeating timer as its own thread
 * that posts handler runs to the queue. The queue records its worker's thread id through a job
 * posted in the constructor, which IsCurrent and Sync rely on. The timer thread and the posted
 * jobs share one heap State through a shared_ptr, so a job still queued after its DispatchTimer is
 * destroyed still has a live State; its cancelled flag stops such jobs before they call the
 * handler.
 */
#include "linux_layer/Dispatch.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

namespace pexon::vcam_ext {

DispatchQueue::DispatchQueue(std::string label) : worker_(std::move(label)) {
  worker_.post([this] { threadId_ = std::this_thread::get_id(); });
  worker_.flush();
}

void DispatchQueue::Sync(const std::function<void()>& job) {
  // Running the job directly on the queue's own thread avoids posting a job that would wait for
  // itself forever.
  if (IsCurrent()) {
    job();
    return;
  }
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
  worker_.post([&] {
    job();
    std::lock_guard lock(doneMutex);
    done = true;
    doneCv.notify_one();
  });
  std::unique_lock lock(doneMutex);
  // The predicate covers spurious wakeups; capturing the locals by reference holds because Sync
  // does not return until the job has set done.
  doneCv.wait(lock, [&] { return done; });
}

DispatchTimer::DispatchTimer(DispatchQueue& queue, std::chrono::nanoseconds interval, std::function<void()> handler)
    : queue_(queue), interval_(interval), state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
}

DispatchTimer::~DispatchTimer() { Cancel(); }

void DispatchTimer::Resume() {
  // A second Resume, or Resume after Cancel, does nothing, so there is at most one timer thread.
  if (thread_.joinable() || state_->cancelled.load()) return;
  thread_ = std::thread([this] { Run(); });
  ::pthread_setname_np(thread_.native_handle(), queue_.Label().substr(0, 15).c_str());
}

void DispatchTimer::Cancel() {
  state_->cancelled.store(true);
  // Joining works even from the queue's thread, because the timer thread only posts to the queue
  // and never waits on it.
  if (thread_.joinable()) thread_.join();
}

void DispatchTimer::Run() {
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  const std::int64_t step = interval_.count();
  while (!state_->cancelled.load()) {
    // One tick at a time: while the last one waits on the queue, this one is dropped.
    if (!state_->pending.exchange(true)) {
      std::shared_ptr<State> state = state_;
      queue_.Async([state] {
        state->pending.store(false);
        if (state->cancelled.load()) return;
        state->fired.fetch_add(1);
        state->handler();
      });
    }
    // The next deadline, one interval on; deadlines already missed are skipped.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t nowNs = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    std::int64_t nextNs = std::int64_t(next.tv_sec) * 1'000'000'000 + next.tv_nsec + step;
    // With a step of 33 ms, a candidate of 10 ms and now at 80 ms, (80−10)/33+1 = 3 steps are
    // added, giving 109 ms, the first deadline after now on the same grid.
    if (nextNs <= nowNs) nextNs += ((nowNs - nextNs) / step + 1) * step;
    next.tv_sec = time_t(nextNs / 1'000'000'000);
    next.tv_nsec = long(nextNs % 1'000'000'000);
    // clock_nanosleep returns the error number itself; on EINTR it sleeps again toward the same
    // absolute deadline.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
}

}  // namespace pexon::vcam_ext
