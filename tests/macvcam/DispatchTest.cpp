// The extension's dispatch queues and timers.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "linux_layer/Dispatch.h"
#include "support/Wait.h"

using pexon::test::Eventually;
using pexon::vcam_ext::DispatchQueue;
using pexon::vcam_ext::DispatchTimer;

TEST(Dispatch, QueueRunsJobsInOrderOnAThreadNamedAfterItsLabel) {
  DispatchQueue queue("pexon.app.mac-vcam-extension.source-timer");
  std::vector<int> order;
  char name[32] = {};
  for (int i = 0; i < 5; ++i) queue.Async([&order, i] { order.push_back(i); });
  queue.Sync([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_STREQ(name, "pexon.app.mac-v");
  // A synchronous job from the queue itself runs at once instead of waiting for itself.
  bool inner = false;
  queue.Sync([&] { queue.Sync([&] { inner = true; }); });
  EXPECT_TRUE(inner);
  EXPECT_FALSE(queue.IsCurrent());
}

TEST(Dispatch, TimerTicksDoNotPileUpBehindASlowHandler) {
  DispatchQueue queue("timer-test");
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  DispatchTimer timer(queue, std::chrono::milliseconds(1), [&] {
    runs.fetch_add(1);
    while (!release.load()) std::this_thread::yield();
  });
  timer.Resume();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  // While the first tick blocks the queue, at most one more waits; none is lost for good either.
  std::atomic<int> later{0};
  queue.Async([&] { later.fetch_add(1); });
  release.store(true);
  ASSERT_TRUE(Eventually([&] { return later.load() == 1 && runs.load() >= 3; }));
  timer.Cancel();
  const int after = runs.load();
  queue.Sync([] {});
  queue.Sync([] {});
  EXPECT_LE(runs.load(), after + 1);  // a tick already running may finish
}

TEST(Dispatch, TimerCancelledFromItsOwnHandlerStops) {
  DispatchQueue queue("timer-test");
  std::unique_ptr<DispatchTimer> timer;
  std::atomic<int> runs{0};
  queue.Sync([&] {
    timer = std::make_unique<DispatchTimer>(queue, std::chrono::milliseconds(2), [&] {
      if (runs.fetch_add(1) == 2) timer->Cancel();
    });
    timer->Resume();
  });
  ASSERT_TRUE(Eventually([&] { return runs.load() >= 3; }));
  queue.Sync([] {});
  EXPECT_EQ(runs.load(), 3);
  queue.Sync([&] { timer.reset(); });
}
