/*
 * Checks the platform helpers. The storage folder comes from PEXON_STORAGE_ROOT or HOME. Thread
 * names are cut to the system limit, and frame periods become time-constraint values in
 * nanoseconds. Frame pacing priority is undone when its guard ends, and an empty environment
 * variable is kept apart from an unset one.
 */
#include "platform/Environment.h"
#include <thread>
#include <optional>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/Paths.h"
#include "platform/Threads.h"

TEST(Paths, StorageFolderFromSettingOrHome) {
  setenv("HOME", "/home/tester", 1);
  unsetenv("PEXON_STORAGE_ROOT");
  // Both unset and an empty PEXON_STORAGE_ROOT fall back to a path under HOME.
  EXPECT_EQ(pexon::getPexonLocalStoragePath(), "/home/tester/Library/Application Support/Pexon/PexonCam");
  setenv("PEXON_STORAGE_ROOT", "", 1);
  EXPECT_EQ(pexon::getPexonLocalStoragePath(), "/home/tester/Library/Application Support/Pexon/PexonCam");
  setenv("PEXON_STORAGE_ROOT", "/data/pexon/", 1);
  // The setting is returned as given, trailing slash included, and Resources is appended to it.
  EXPECT_EQ(pexon::getPexonLocalStoragePath(), "/data/pexon/");
  EXPECT_EQ(pexon::getPexonResourcesPath(), "/data/pexon/Resources");
  setenv("PEXON_STORAGE_ROOT", "data/pexon", 1);
  try {
    pexon::getPexonLocalStoragePath();
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "PEXON_STORAGE_ROOT must be an absolute path");
  }
  unsetenv("PEXON_STORAGE_ROOT");
}

TEST(Paths, ExecutableFolder) {
  // Runs only as the platform_tests executable.
  EXPECT_EQ(pexon::getExecutablePath().filename(), "platform_tests");
  EXPECT_EQ(pexon::getExecutableDir(), pexon::getExecutablePath().parent_path());
}

TEST(Threads, NamesAreSetAndCutToTheSystemLimit) {
  // Names are set on a fresh thread so the test runner's own thread keeps its name.
  std::thread([] {
    pexon::platform::NameCurrentThread("capture-devices", true);
    EXPECT_EQ(pexon::platform::CurrentThreadName(), "capture-devices");
    pexon::platform::NameCurrentThread("a-very-long-thread-name", false);
    // Cut to the first 15 characters, the Linux limit without the terminating null.
    EXPECT_EQ(pexon::platform::CurrentThreadName(), "a-very-long-thr");
  }).join();
}

TEST(Threads, TimeConstraintPolicyOfAFramePeriod) {
  auto p30 = pexon::platform::TimeConstraintPolicyFor(1000.0 / 30, 1, 1);
  // 1000/30 ms is 33.333 ms, or 33333333 ns once truncated; computation is half of that, 16666666,
  // and the constraint equals the period.
  EXPECT_EQ(p30.period, 33333333u);
  EXPECT_EQ(p30.computation, 16666666u);
  EXPECT_EQ(p30.constraint, 33333333u);
  EXPECT_TRUE(p30.preemptible);
  auto p60 = pexon::platform::TimeConstraintPolicyFor(1000.0 / 60, 1, 1);
  EXPECT_EQ(p60.period, 16666666u);
  EXPECT_EQ(p60.computation, 8333333u);
  EXPECT_EQ(p60.constraint, 16666666u);
}

TEST(Threads, FramePacingPriorityIsUndoneWithItsScope) {
  std::thread([] {
    int policyBefore = 0;
    sched_param before{};
    pthread_getschedparam(pthread_self(), &policyBefore, &before);
    {
      pexon::platform::FramePacingPriority guard(1000.0 / 30);
      if (guard.applied()) {
        int policy = 0;
        sched_param now{};
        pthread_getschedparam(pthread_self(), &policy, &now);
        // The FIFO policy is checked only when the guard reports it applied, since raising it can
        // be refused.
        EXPECT_EQ(policy, SCHED_FIFO);
      }
    }
    int policyAfter = 0;
    sched_param after{};
    pthread_getschedparam(pthread_self(), &policyAfter, &after);
    // The policy after the guard's scope must match the one read before it.
    EXPECT_EQ(policyAfter, policyBefore);
  }).join();
}

TEST(Environment, VariableIsNoneOnlyWhenUnset) {
  ::unsetenv("PEXON_TEST_ENV_PROBE");
  EXPECT_FALSE(pexon::platform::EnvironmentVariable("PEXON_TEST_ENV_PROBE").has_value());
  ::setenv("PEXON_TEST_ENV_PROBE", "", 1);
  // An empty value comes back as an empty string, not as none.
  EXPECT_EQ(pexon::platform::EnvironmentVariable("PEXON_TEST_ENV_PROBE"), std::optional<std::string>(""));
  ::setenv("PEXON_TEST_ENV_PROBE", "x y", 1);
  EXPECT_EQ(pexon::platform::EnvironmentVariable("PEXON_TEST_ENV_PROBE"), std::optional<std::string>("x y"));
  ::unsetenv("PEXON_TEST_ENV_PROBE");
}

TEST(Environment, AvSyncProbeSwitchTable) {
  struct Case {
    std::optional<std::string> value;
    std::optional<bool> expected;
  } cases[] = {
      {std::nullopt, std::nullopt}, {std::string(""), std::nullopt}, {std::string("0"), false},
      {std::string("1"), true},     {std::string("yes"), true},      {std::string("00"), true},
      {std::string("false"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pexon::audio::AvSyncProbeSwitch(c.value), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(Threads, RaiseToAudioPriorityNeverThrows) {
  // Passes as long as the call returns on its own thread without throwing.
  std::thread t([] { pexon::platform::RaiseToAudioPriority(); });
  t.join();
}
