/*
 * Exercises a published state with a revision counter: each of started, set and moved bumps the
 * revision and replaces the size, waitNewerThan copies the state out once its revision passes the
 * one given or returns false when its wait bound runs out, and shutdown wakes every waiter with
 * false and keeps answering false for good.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "chroma/PersonMatteReport.h"

TEST(PersonMatteReport, PublishesRevisionsAndKeepsDropped) {
  PersonMatteReport report;
  EXPECT_EQ(report.state().revision, 0u);
  EXPECT_EQ(report.state().width, 0);

  // Three publications give revision 3, and dropped stays true although moved passes false.
  report.started(256, 144);
  report.set(320, 180, true);
  report.moved(640, 360, false);
  const auto s = report.state();
  EXPECT_EQ(s.revision, 3u);
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.height, 360);
  EXPECT_TRUE(s.dropped);
}

TEST(PersonMatteReport, WaitNewerThan) {
  PersonMatteReport report;
  report.started(10, 20);
  PersonMatteReport::State out;
  EXPECT_TRUE(report.waitNewerThan(0, 0, out)) << "an older revision answers at once";
  EXPECT_EQ(out.revision, 1u);
  EXPECT_EQ(out.width, 10);

  PersonMatteReport::State untouched;
  EXPECT_FALSE(report.waitNewerThan(1, 5, untouched));
  EXPECT_EQ(untouched.revision, 0u);

  // Whether set runs before or during the wait, revision 2 is newer than 1, so the wait returns
  // true either way.
  std::thread publisher([&] { report.set(30, 40, false); });
  EXPECT_TRUE(report.waitNewerThan(1, 60000, out));
  publisher.join();
  EXPECT_EQ(out.revision, 2u);
  EXPECT_EQ(out.height, 40);
}

TEST(PersonMatteReport, ShutdownWakesEveryWaiterForGood) {
  PersonMatteReport report;
  std::atomic<int> returnedFalse{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      PersonMatteReport::State out;
      if (!report.waitNewerThan(0, 60000, out)) returnedFalse += 1;
    });
  }
  // Nothing is published beyond revision 0, so each waiter blocks until shutdown and then returns
  // false, however the threads interleave.
  report.shutdown();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(returnedFalse.load(), 3);
  EXPECT_TRUE(report.isShutdown());

  report.set(1, 1, false);
  PersonMatteReport::State out;
  EXPECT_FALSE(report.waitNewerThan(0, 0, out)) << "a newer revision after shutdown is not handed out";
}
