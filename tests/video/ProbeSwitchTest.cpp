// The A/V-sync probe switch is read once per process, so each value is checked in a process of
// its own (a death-test child started afresh).
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/Environment.h"

TEST(AvSyncProbeSwitch, ReadsEmptyAndZeroAsOffAndAnythingElseAsOn) {
  EXPECT_EQ(pexon::audio::AvSyncProbeSwitch(std::nullopt), std::nullopt);
  EXPECT_EQ(pexon::audio::AvSyncProbeSwitch(std::string()), std::nullopt);
  EXPECT_EQ(pexon::audio::AvSyncProbeSwitch(std::string("0")), false);
  EXPECT_EQ(pexon::audio::AvSyncProbeSwitch(std::string("00")), true);
  EXPECT_EQ(pexon::audio::AvSyncProbeSwitch(std::string("false")), true);
}

TEST(AvSyncProbeEnabledDeathTest, EachValueInAProcessOfItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}, {"00", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EXIT(
        {
          if (c.value) setenv("PEXON_AVSYNC_PROBE", c.value, 1);
          else unsetenv("PEXON_AVSYNC_PROBE");
          const bool first = pexon::audio::AvSyncProbeEnabled();
          // Read once: a later change of the variable is not seen.
          setenv("PEXON_AVSYNC_PROBE", first ? "0" : "1", 1);
          std::exit(first == pexon::audio::AvSyncProbeEnabled() ? (first ? 11 : 10) : 1);
        },
        testing::ExitedWithCode(c.on ? 11 : 10), "");
  }
}
