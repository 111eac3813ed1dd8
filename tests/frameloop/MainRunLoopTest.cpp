// The main thread's job queue that the frame tick runs once per tick.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/MainRunLoop.h"

namespace {

using pexon::platform::PostToMainThread;
using pexon::platform::RunMainRunLoopOnce;

// The queue is process-wide, so leftovers are drained first. A pass runs only jobs queued before
// it began and returns how many ran. Job 3, posted during a pass, waits for the next pass.
TEST(MainRunLoopTest, RunsWhatWasQueuedInOrderAndLeavesLaterJobsForTheNextPass) {
  while (RunMainRunLoopOnce() > 0) {
  }
  std::vector<int> ran;
  std::thread poster([&] {
    PostToMainThread([&] { ran.push_back(1); });
    PostToMainThread([&] {
      ran.push_back(2);
      PostToMainThread([&] { ran.push_back(3); });  // posted during the pass
    });
  });
  poster.join();
  EXPECT_EQ(RunMainRunLoopOnce(), 2u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(RunMainRunLoopOnce(), 1u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(RunMainRunLoopOnce(), 0u);
}

// A throwing job ends the pass with its exception and leaves later jobs queued. Only the one
// remaining job runs next time, so the failed job is not run again.
TEST(MainRunLoopTest, AThrowingJobLeavesTheRestQueued) {
  while (RunMainRunLoopOnce() > 0) {
  }
  int ran = 0;
  PostToMainThread([] { throw std::runtime_error("job failed"); });
  PostToMainThread([&] { ran += 1; });
  EXPECT_THROW(RunMainRunLoopOnce(), std::runtime_error);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(RunMainRunLoopOnce(), 1u);
  EXPECT_EQ(ran, 1);
}

}  // namespace
