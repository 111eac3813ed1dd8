/*
 * Checks the watchdog that ties the engine's life to a pipe from its host. PEXON_PARENT_LIFELINE
 * is checked when Start is called. Bytes on the pipe are ignored, while end of file sets the
 * shared shutdown flag and, after the grace period, calls forceExit with 113. Stop ends the watch
 * promptly. The tests reset the global flag and the variable themselves because every test shares
 * them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/ParentWatchdog.h"
#include "platform/Shutdown.h"
#include "support/Wait.h"

using pexon::platform::ParentWatchdog;
using namespace std::chrono_literals;

namespace {
// Owns both ends of a pipe and closes whichever are still open when it goes out of scope.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void CloseWriter() {
    close(fds[1]);
    // Marking the end as -1 keeps the destructor from closing it a second time.
    fds[1] = -1;
  }
};

using pexon::test::Eventually;
}  // namespace

TEST(ParentWatchdog, SettingIsCheckedBeforeArming) {
  struct Case {
    const char* value;  // nullptr: unset
    bool pipeStdin;
    const char* error;  // nullptr: no error
  };
  // Unset and empty both leave the watchdog off without error; the value must be lowercase "stdin"
  // exactly, and even then the descriptor must be a pipe rather than a regular file.
  const Case cases[] = {
      {nullptr, false, nullptr},
      {"", false, nullptr},
      {"STDIN", true, "Unsupported PEXON_PARENT_LIFELINE='STDIN' (expected 'stdin')"},
      {"pipe", true, "Unsupported PEXON_PARENT_LIFELINE='pipe' (expected 'stdin')"},
      {"stdin", false, "PEXON_PARENT_LIFELINE=stdin but stdin is not a pipe"},
  };
  for (const auto& c : cases) {
    if (c.value) setenv("PEXON_PARENT_LIFELINE", c.value, 1);
    else unsetenv("PEXON_PARENT_LIFELINE");
    Pipe p;
    FILE* regular = tmpfile();
    ParentWatchdog::Options options;
    options.fd = c.pipeStdin ? p.fds[0] : fileno(regular);
    ParentWatchdog dog(options);
    if (c.error) {
      try {
        dog.Start();
        ADD_FAILURE() << "expected an error for " << c.value;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      EXPECT_NO_THROW(dog.Start());
    }
    // No case here starts the watch, whether it throws or not.
    EXPECT_FALSE(dog.running());
    fclose(regular);
  }
  unsetenv("PEXON_PARENT_LIFELINE");
}

TEST(ParentWatchdog, BytesAreIgnoredEndOfFileStopsTheEngineAndGraceForcesExit) {
  setenv("PEXON_PARENT_LIFELINE", "stdin", 1);
  Pipe p;
  std::atomic<int> forced{-1};
  ParentWatchdog::Options options;
  options.fd = p.fds[0];
  options.grace = 200ms;
  options.forceExit = [&forced](int status) { forced = status; };
  ParentWatchdog dog(options);
  // Reset before Start, so a flag left set by earlier code cannot pass the checks below.
  pexon::platform::detail::shutdown_requested = false;
  dog.Start();
  ASSERT_TRUE(dog.running());

  ASSERT_EQ(write(p.fds[1], "hello", 5), 5);
  // The wait is longer than the 200 ms grace, so a watchdog that treated bytes as a loss would
  // already have acted.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(pexon::platform::detail::shutdown_requested.load()) << "bytes from the host are not a loss";

  p.CloseWriter();
  EXPECT_TRUE(Eventually([] { return pexon::platform::detail::shutdown_requested.load(); }));
  // forceExit receives 113 once the grace runs out after end of file.
  EXPECT_TRUE(Eventually([&] { return forced.load() == 113; }));
  dog.Stop();
  pexon::platform::detail::shutdown_requested = false;
  unsetenv("PEXON_PARENT_LIFELINE");
}

TEST(ParentWatchdog, StopEndsTheWatchAtOnce) {
  setenv("PEXON_PARENT_LIFELINE", "stdin", 1);
  Pipe p;
  ParentWatchdog::Options options;
  options.fd = p.fds[0];
  ParentWatchdog dog(options);
  dog.Start();
  const auto start = std::chrono::steady_clock::now();
  dog.Stop();
  // Nothing is ever written or closed on the pipe, so returning this quickly means Stop does not
  // wait for input.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_FALSE(pexon::platform::detail::shutdown_requested.load());
  unsetenv("PEXON_PARENT_LIFELINE");
}
