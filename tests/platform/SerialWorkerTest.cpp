/*
 * Exercises a named worker that runs posted jobs one at a time on its own thread. Jobs posted from
 * any thread run in the order each poster posted them, and a throwing job is logged and followed
 * by the next. flush blocks until every job posted before it has finished. stop and the destructor
 * drop jobs still queued while the running job ends. Trace records which jobs ran, under a mutex.
 * DestroyFlag counts destructions, so a test can see the worker release a queued job's closure.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "platform/SerialWorker.h"

using pexon::test::LogCapture;

namespace {

// Records what ran, in order.
class Trace {
 public:
  // Add and Items share mutex_, so jobs on the worker thread and checks on the test thread never
  // touch items_ at the same time.
  void Add(std::string s) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so the caller compares a snapshot that later Adds cannot
  // change.
  std::vector<std::string> Items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> items_;
};

// Sets a flag when the job holding it is destroyed.
struct DestroyFlag {
  // The counter is borrowed, not owned, and must outlive every flag that points at it.
  explicit DestroyFlag(std::atomic<int>* c) : counter(c) {}
  // Runs when the last shared_ptr copy dies, that is, when the worker destroys the closure holding
  // it, whether or not the job ran.
  ~DestroyFlag() { counter->fetch_add(1); }
  std::atomic<int>* counter;
};

TEST(SerialWorker, RunsJobsInOrderAndGoesOnAfterAFailingJob) {
  LogCapture log("general");
  Trace trace;
  // The worker's name prefixes each logged failure line checked below.
  SerialWorker worker("video-close");
  worker.post([&] { trace.Add("A"); });
  worker.post([&] {
    trace.Add("B");
    // A std::exception's what() text is logged after "job failed: ".
    throw std::runtime_error("cannot close");
  });
  worker.post([&] { trace.Add("C"); });
  worker.post([&] {
    trace.Add("D");
    // A thrown value that is not a std::exception gets a generic line instead of a message.
    throw 42;
  });
  worker.post([&] { trace.Add("E"); });
  // Returns only after E has run, so the trace and the log are complete when they are checked.
  worker.flush();

  EXPECT_EQ(trace.Items(), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "error|video-close: job failed: cannot close",
                             "error|video-close: job failed with a non-standard exception"}));
}

TEST(SerialWorker, FlushWaitsForEveryEarlierJobFromAnyThread) {
  SerialWorker worker("flush-test");
  worker.flush();  // nothing pending: returns at once

  int counter = 0;  // touched only on the worker thread until flush returns
  std::vector<int> order;
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each value encodes poster and index as t*1000+i; with i below 50, v/1000 gives the
        // poster and v%1000 its index.
        worker.post([&, t, i] {
          ++counter;
          order.push_back(t * 1000 + i);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  worker.flush();
  EXPECT_EQ(counter, 200);

  // Each poster's jobs ran in the order it posted them.
  std::vector<int> last(4, -1);
  for (int v : order) {
    // Only order within one poster is checked: 2003 must come after 2002, but jobs of different
    // posters may interleave freely.
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

TEST(SerialWorker, StopDropsQueuedJobsAndReleasesFlush) {
  Trace trace;
  std::atomic<bool> started{false}, release{false};
  std::atomic<int> destroyed{0};
  // Held by unique_ptr so the test can destroy the worker explicitly after stop and after the late
  // post.
  auto worker = std::make_unique<SerialWorker>("stop-test");

  // A spins on release and keeps the worker thread busy, so B and C stay queued.
  worker->post([&] {
    started = true;
    while (!release) std::this_thread::yield();
    trace.Add("A");
  });
  for (const char* name : {"B", "C"}) {
    // Each queued closure owns its own flag, so destroyed reaching 2 means both closures were
    // released.
    auto flag = std::make_shared<DestroyFlag>(&destroyed);
    worker->post([&trace, name, flag] { trace.Add(name); });
  }
  while (!started) std::this_thread::yield();

  // flush starts while A blocks and B and C are queued; it must still return after stop drops
  // them.
  std::thread flusher([&] { worker->flush(); });
  std::thread stopper([&] { worker->stop(); });
  // B and C are dropped on the stopping thread while A still runs.
  while (destroyed < 2) std::this_thread::yield();
  // A is still spinning and B and C were destroyed without running, so nothing has been recorded
  // yet.
  EXPECT_TRUE(trace.Items().empty());
  release = true;
  stopper.join();
  flusher.join();
  // With both threads joined, A has finished and is the only job that ever ran.
  EXPECT_EQ(trace.Items(), (std::vector<std::string>{"A"}));

  // After stop: posts are dropped, flush returns at once, stop may be called again.
  worker->post([&] { trace.Add("late"); });
  worker->flush();
  worker->stop();
  // Destroying a worker that was already stopped must also return cleanly.
  worker.reset();
  EXPECT_EQ(trace.Items(), (std::vector<std::string>{"A"}));
}

// Linux limits thread names to 15 characters plus the terminator, so the 16-character
// "camera-pick-save" loses its last letter in the kernel name, while name() keeps the full string.
TEST(SerialWorker, NamesItsThreadCutToTheSystemLimit) {
  std::string seen;
  {
    SerialWorker worker("camera-pick-save");
    worker.post([&] {
      // The buffer is larger than the kernel limit, so the name read back is never cut by the
      // buffer itself.
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      seen = name;
    });
    worker.flush();
    EXPECT_EQ(worker.name(), "camera-pick-save");
  }
  EXPECT_EQ(seen, "camera-pick-sav");
}

// The releaser lets A finish only after the three queued closures are destroyed. A destructor that
// waited for A before dropping the queue would therefore never return, and ran == 1 shows none of
// the dropped jobs ran.
TEST(SerialWorker, DestructorDropsWhatIsStillQueued) {
  std::atomic<bool> started{false}, release{false};
  std::atomic<int> ran{0}, destroyed{0};
  // Declared outside the worker's scope so it can be joined after the destructor has returned.
  std::thread releaser;
  {
    SerialWorker worker("dtor-test");
    worker.post([&] {
      started = true;
      while (!release) std::this_thread::yield();
      ++ran;
    });
    for (int i = 0; i < 3; ++i) {
      auto flag = std::make_shared<DestroyFlag>(&destroyed);
      worker.post([&ran, flag] { ++ran; });
    }
    while (!started) std::this_thread::yield();
    // The running job ends only once the destructor has dropped the queued ones.
    releaser = std::thread([&] {
      while (destroyed < 3) std::this_thread::yield();
      release = true;
    });
  }
  releaser.join();
  EXPECT_EQ(ran, 1);
}

}  // namespace
