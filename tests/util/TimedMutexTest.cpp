// The mutex with a time limit: a timed wait gives up while another thread holds it, succeeds
// once it is let go, and its holders exclude each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "util/TimedMutex.h"

using pexon::util::TimedMutex;
using namespace std::chrono_literals;

TEST(TimedMutex, ATimedWaitGivesUpWhileHeldAndSucceedsOnceLetGo) {
  TimedMutex mutex;
  std::unique_lock<TimedMutex> held(mutex);
  std::atomic<int> outcome{-1};
  std::thread other([&] { outcome = mutex.try_lock_for(20ms) ? 1 : 0; });
  other.join();
  EXPECT_EQ(outcome, 0);
  EXPECT_FALSE(mutex.try_lock());

  // A waiter with a long limit gets the mutex when the holder lets it go.
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    outcome = mutex.try_lock_for(60s) ? 1 : 0;
    if (outcome == 1) mutex.unlock();
  });
  while (!waiting) std::this_thread::yield();
  held.unlock();
  waiter.join();
  EXPECT_EQ(outcome, 1);
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(TimedMutex, HoldersExcludeEachOther) {
  TimedMutex mutex;
  long counter = 0;  // guarded by the mutex alone
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          std::lock_guard<TimedMutex> lock(mutex);
          ++counter;
        } else {
          std::unique_lock<TimedMutex> lock(mutex, std::defer_lock);
          while (!lock.try_lock_for(1s)) {
          }
          ++counter;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 4 * 2000);
}
