/*
 * Tests crash reporting. The signal-safe fatal line is formatted from a fixed clock and offset,
 * signal numbers are named, a bounded text buffer truncates, and the exception in flight is
 * described. Two death tests follow: an exception escaping a thread must produce the terminate
 * line, and a stack overflow on a worker thread must still produce its signal line and an
 * error-log entry under HOME. Both use the threadsafe style, in which the child re-executes the
 * binary, so the overflow test derives its home from the parent's process id.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "error/CrashHandler.h"
#include "error/SignalSafeText.h"
#include "logging/Logging.h"
#include "platform/Threads.h"
#include "support/EngineProcess.h"

using namespace pexon::error;

TEST(FatalSignalLine, FormatsTimeThreadSignalAndFrame) {
  struct Case {
    std::int64_t seconds;
    std::int64_t nanos;
    std::int64_t offset;
    int signal;
    const char* expected;
  };
  // Five days plus 5 ms at offset 0 wraps to 00:00:00.005. 13:07:09 with +3600 gives 14:07:09.042.
  // 30 s with -3600 falls to the previous day, 23:00:30. Signal 5 has no name here.
  const Case cases[] = {
      {86400 * 5, 5000000, 0, 11,
       "[00:00:00.005] [77] [error] [general] [FATAL][SIGNAL] Signal received: SIGSEGV (Segmentation Fault) | "
       "Details: last frame processed 1234"},
      {3600 * 13 + 60 * 7 + 9, 42000000, 3600, 6,
       "[14:07:09.042] [77] [error] [general] [FATAL][SIGNAL] Signal received: SIGABRT (Abort) | Details: last "
       "frame processed 1234"},
      {30, 0, -3600, 5,
       "[23:00:30.000] [77] [error] [general] [FATAL][SIGNAL] Signal received: Unknown Signal | Details: last "
       "frame processed 1234"},
  };
  for (const auto& c : cases) {
    SignalSafeText text;
    AppendFatalSignalLine(text, LocalClockTimeFrom(c.seconds, c.nanos, c.offset), 77, c.signal, 1234);
    EXPECT_STREQ(text.data(), c.expected);
  }
}

TEST(FatalSignalLine, SignalNames) {
  EXPECT_STREQ(SignalName(2), "SIGINT (Interrupt)");
  EXPECT_STREQ(SignalName(4), "SIGILL (Illegal Instruction)");
  EXPECT_STREQ(SignalName(8), "SIGFPE (Floating Point Exception)");
  EXPECT_STREQ(SignalName(15), "SIGTERM (Termination)");
  EXPECT_STREQ(SignalName(0), "Unknown Signal");
  EXPECT_STREQ(SignalName(16), "Unknown Signal");
}

TEST(FatalSignalLine, TextStopsAtItsCapacity) {
  // The capacity of 8 truncates the text, and data() still ends after the first 8 characters.
  BasicSignalSafeText<char, 8> text;
  text.Append("0123456789");
  EXPECT_EQ(text.size(), 8u);
  EXPECT_STREQ(text.data(), "01234567");
}

TEST(TerminateDetails, DescribeTheExceptionInFlight) {
  // Outside a handler there is no current exception.
  EXPECT_EQ(DescribeCurrentException(), "no active exception");
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    // typeid names are implementation-defined, so the expected text uses the same call.
    EXPECT_EQ(DescribeCurrentException(), std::string("type=") + typeid(std::runtime_error).name() + " what=boom");
  }
  try {
    throw 42;
  } catch (...) {
    EXPECT_EQ(DescribeCurrentException(), "non-std exception (unknown type)");
  }
}

TEST(TerminateHandlerDeathTest, WritesFatalBlockThenAborts) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  pexon::test::TempDir home;
  // The escaped exception calls std::terminate in the child. The handler must write the FATAL
  // TERMINATE line to stderr before aborting, and EXPECT_DEATH matches that line.
  EXPECT_DEATH(
      {
        setenv("HOME", home.path().c_str(), 1);
        pexon::logging::InitializeLogging(pexon::logging::LogTo::Stderr);
        InstallAllSignalHandlers();
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      "\\[FATAL\\]\\[TERMINATE\\] std::terminate -- unhandled exception");
}

namespace {

// Recurses until the thread's stack runs out; the buffer keeps each frame large and real.
int Overflow(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  // Adding frame[0] after the call keeps it out of tail position, so every level keeps its frame.
  return Overflow(depth + 1) + frame[0];
}

}  // namespace

// The death test runs in a re-executed child: its home is named after the parent's process id.
std::filesystem::path OverflowHome(pid_t parent) {
  return std::filesystem::temp_directory_path() / ("pexon-overflow-" + std::to_string(parent));
}

TEST(FatalSignalDeathTest, AStackOverflowStillWritesItsLineAndTheErrorLog) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  const std::filesystem::path home = OverflowHome(::getpid());
  // The folder is cleared first, so a log left by an earlier run cannot satisfy the final check.
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  EXPECT_DEATH(
      {
        ::dup2(2, 1);  // the handler's line goes to standard output
        setenv("HOME", OverflowHome(::getppid()).c_str(), 1);
        pexon::logging::InitializeLogging(pexon::logging::LogTo::Stderr);
        InstallAllSignalHandlers();
        std::thread([] {
          pexon::platform::NameCurrentThread("overflow", true);
          // The worker installs its per-thread handlers before it overflows.
          InstallThreadErrorHandlers();
          (void)Overflow(0);
        }).join();
      },
      "Signal received: SIGSEGV \\(Segmentation Fault\\)");
  // After the child dies, the parent reads the log the child wrote into the shared home.
  std::ifstream log(home / "Library" / "Logs" / "Pexon" / "error_log.txt");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("Signal received: SIGSEGV (Segmentation Fault)"), std::string::npos) << text.str();
  std::filesystem::remove_all(home);
}
