/*
 * Keeps one job queue that all threads share through function-local statics guarded by one mutex.
 * Posting appends under the lock, and each pass drains only the number of jobs present when it
 * started.
 */
#include "platform/MainRunLoop.h"

#include <deque>
#include <mutex>
#include <utility>

namespace pexon::platform {
namespace {

std::mutex& QueueMutex() {
  static std::mutex mutex;
  return mutex;
}

std::deque<std::function<void()>>& Queue() {
  static std::deque<std::function<void()>> queue;
  return queue;
}

}  // namespace

void PostToMainThread(std::function<void()> job) {
  // An empty function is dropped here, so a pass never calls an empty job.
  if (!job) return;
  std::lock_guard<std::mutex> lock(QueueMutex());
  Queue().push_back(std::move(job));
}

std::size_t RunMainRunLoopOnce() {
  std::size_t queued = 0;
  {
    std::lock_guard<std::mutex> lock(QueueMutex());
    // The size taken here bounds the pass: with 3 queued jobs, if the first posts 2 more, the pass
    // runs 3 and returns 3, and the 2 new jobs wait for the next pass.
    queued = Queue().size();
  }
  std::size_t ran = 0;
  while (ran < queued) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lock(QueueMutex());
      if (Queue().empty()) break;
      job = std::move(Queue().front());
      Queue().pop_front();
    }
    ++ran;
    // The job runs outside the lock, so it can post further jobs without deadlocking.
    job();
  }
  return ran;
}

}  // namespace pexon::platform
