/*
 * Runs posted jobs on one named thread, one at a time. post appends under mutex_ and counts
 * posted_, and run takes one job at a time, runs it outside the lock and counts completed_. flush
 * waits until completed_ reaches the posted_ value seen when it was called. stop sets stop_,
 * counts the dropped jobs as completed so that flush waiters wake, and joins the thread.
 */
#include "platform/SerialWorker.h"

#include <exception>
#include <utility>

#include "logging/Log.h"
#include "platform/Threads.h"

SerialWorker::SerialWorker(std::string name) : name_(std::move(name)) {
  // thread_ is started in the constructor body, after name_ has been initialised, so the thread
  // reads a fully built name.
  thread_ = std::thread([this] {
    pexon::platform::NameCurrentThread(name_, true);
    run();
  });
}

SerialWorker::~SerialWorker() { stop(); }

void SerialWorker::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    // Once stopped, posted_ stops growing, so a flush target taken later is already met.
    if (stop_) return;
    jobs_.push_back(std::move(job));
    ++posted_;
  }
  work_.notify_one();
}

void SerialWorker::flush() {
  std::unique_lock lock(mutex_);
  // Example: with posted_ at 5 and completed_ at 3, flush waits for two more completions or for a
  // stop.
  const std::uint64_t target = posted_;
  done_.wait(lock, [&] { return completed_ >= target; });
}

void SerialWorker::stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    // Dropped jobs count as completed so that flush callers waiting on them are released.
    completed_ += jobs_.size();
    dropped.swap(jobs_);
  }
  // Destroyed outside the lock: a job's captures may post to this worker when they go.
  dropped.clear();
  work_.notify_all();
  done_.notify_all();

  std::lock_guard join(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

void SerialWorker::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      // stop_ is checked before the queue; stop has already emptied it, so the thread exits
      // without running more jobs.
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }

    try {
      job();
    } catch (const std::exception& e) {
      PEXON_ERROR("general", "{}: job failed: {}", name_, e.what());
    } catch (...) {
      PEXON_ERROR("general", "{}: job failed with a non-standard exception", name_);
    }
    // The job's captures are destroyed before the completion is counted, so flush returns only
    // after they are gone.
    job = nullptr;

    {
      std::lock_guard lock(mutex_);
      ++completed_;
    }
    done_.notify_all();
  }
}
