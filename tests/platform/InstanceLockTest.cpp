/*
 * Checks that only one process at a time holds an instance lock. A forked child takes the lock
 * first and lets go on a pipe signal. The parent's waiting attempt must then succeed before its
 * limit. The lock file must be left in place and empty, the lock must stay held after a move, and
 * a path that cannot be opened must raise an error.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/InstanceLock.h"
#include "support/EngineProcess.h"

using pexon::platform::InstanceLock;
using namespace std::chrono_literals;

TEST(InstanceLock, OnlyOneProcessHoldsItAndTheNextTakesItWhenTheFirstEnds) {
  pexon::test::TempDir dir;
  const auto path = dir.path() / "nested" / "engine.lock";
  // The child holds the lock until told to let go, then ends a moment later, so the waiting
  // attempt below really waits.
  int ready[2];
  // The ready pipe tells the parent whether the child got the lock; the letGo pipe tells the child
  // to finish.
  int letGo[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(letGo), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = InstanceLock::Acquire(path, 0);
    char c = lock ? '1' : '0';
    (void)!write(ready[1], &c, 1);
    (void)!read(letGo[0], &c, 1);
    // The child ends 200 ms after being told to let go, so the parent's attempt has to wait rather
    // than find the lock already free.
    usleep(200 * 1000);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');

  EXPECT_FALSE(InstanceLock::Acquire(path, 0).has_value()) << "one attempt while the other process holds it";
  ASSERT_EQ(write(letGo[1], "x", 1), 1);
  const auto start = std::chrono::steady_clock::now();
  auto lock = InstanceLock::Acquire(path, 20000);
  EXPECT_TRUE(lock.has_value());
  // Ending well under the 20000 limit shows the lock was taken once the holder ended, not when the
  // wait ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "taken when the holder ended, not at the limit";
  for (int fd : {ready[0], ready[1], letGo[0], letGo[1]}) close(fd);
  int st = 0;
  waitpid(child, &st, 0);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  InstanceLock moved = std::move(*lock);
  lock.reset();
  // TryTake gives -1 while the lock is held elsewhere; resetting the moved-from optional must not
  // release it.
  EXPECT_EQ(pexon::platform::lock::TryTake(path), -1) << "the moved-to owner still holds the lock";
}

TEST(InstanceLock, UnopenableFileIsARuntimeError) {
  pexon::test::TempDir dir;
  const auto path = dir.path() / "is-a-folder";
  std::filesystem::create_directories(path);
  try {
    pexon::platform::lock::TryTake(path);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    // rfind with a start position of 0 returns 0 only when the message begins with the given
    // prefix.
    EXPECT_EQ(std::string(e.what()).rfind("could not open " + path.string() + ": ", 0), 0u) << e.what();
  }
}
