/*
 * Tests the engine's startup configuration: parsing WIDTHxHEIGHT resolution text, the process-wide
 * cached resolution read from PEXON_RESOLUTION, command-line flags, and boolean environment
 * variables. The resolution tests set the environment and then call the reset hook, because the
 * value is read once and kept until a reset, so set, reset and read must happen in that order.
 * Command-line tests pass argument lists through a helper that puts a program name in front. They
 * reuse one config object across calls, so each parse overwrites only the fields it reaches.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/CommandLineArgs.h"
#include "config/ResolutionConfig.h"

using pexon::config::CommandLineConfig;
using pexon::config::GetEnvBool;
using pexon::config::ParseCommandLine;

// Each case pairs an input with the exact error text expected. A leading space and a plus sign are
// accepted. An inner space, a third part, letters or an out-of-range number all give the
// integer-format error. An empty side, a non-positive value and a wrong separator each have their
// own message.
TEST(Resolution, ParsesAndRefusesEachFormWithItsOwnText) {
  struct Case {
    const char* text;
    bool ok;
    int width;
    int height;
    const char* error;
  };
  const Case cases[] = {
      {"1280x720", true, 1280, 720, ""},
      {"1280X720", true, 1280, 720, ""},
      {" 1280x720", true, 1280, 720, ""},
      {"+1280x720", true, 1280, 720, ""},
      {"1280 x720", false, 0, 0, "Invalid PEXON_RESOLUTION format. Width/height must be integers."},
      {"1920x1080x2", false, 0, 0, "Invalid PEXON_RESOLUTION format. Width/height must be integers."},
      {"abcx100", false, 0, 0, "Invalid PEXON_RESOLUTION format. Width/height must be integers."},
      {"99999999999x100", false, 0, 0, "Invalid PEXON_RESOLUTION format. Width/height must be integers."},
      {"x1080", false, 0, 0, "Invalid PEXON_RESOLUTION format. Width/height missing."},
      {"1920x", false, 0, 0, "Invalid PEXON_RESOLUTION format. Width/height missing."},
      {"0x1080", false, 0, 0, "PEXON_RESOLUTION width/height must be positive integers."},
      {"-1920x1080", false, 0, 0, "PEXON_RESOLUTION width/height must be positive integers."},
      {"1920*1080", false, 0, 0, "Invalid PEXON_RESOLUTION format. Expected WIDTHxHEIGHT."},
  };
  for (const auto& c : cases) {
    // Starting from 7x9 and a sentinel error shows which outputs the parser wrote: a success must
    // leave the error alone, and a failure must leave the width alone.
    ResolutionConfig r{7, 9};
    std::string error = "untouched";
    EXPECT_EQ(ParseResolutionString(c.text, r, error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r.width, c.width) << c.text;
      EXPECT_EQ(r.height, c.height) << c.text;
      EXPECT_EQ(error, "untouched");
    } else {
      EXPECT_EQ(error, c.error) << c.text;
      EXPECT_EQ(r.width, 7) << "a failure writes only the error";
    }
  }
}

// An empty variable counts as missing. Two reads in a row capture exactly one warning line on
// stderr, and both return the 1920x1080 fallback, so the warning comes only from the first,
// uncached read.
TEST(Resolution, ProcessValueIsReadOnceAndFallsBack) {
  setenv("PEXON_RESOLUTION", "", 1);
  ResetResolutionConfigCacheForTest();
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetResolutionConfig().width, 1920);
  EXPECT_EQ(GetResolutionConfig().height, 1080);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[WARN] Missing PEXON_RESOLUTION env var. Expected WIDTHxHEIGHT. Falling back to 1920x1080.\n");

  setenv("PEXON_RESOLUTION", "640x360", 1);
  // Changing the variable after a read has no effect until the cache is reset, so this read still
  // returns the fallback.
  EXPECT_EQ(GetResolutionString(), "1920x1080") << "cached until reset";
  ResetResolutionConfigCacheForTest();
  EXPECT_EQ(GetResolutionString(), "640x360");
  // Unsetting and resetting at the end keeps later tests from seeing this test's cached value.
  unsetenv("PEXON_RESOLUTION");
  ResetResolutionConfigCacheForTest();
}

namespace {
// Takes the list by value so the program name can be inserted at the front, matching argv, where
// index 0 is the program and flags start at 1.
bool Parse(std::vector<const char*> args, CommandLineConfig& cfg) {
  args.insert(args.begin(), "pexon-engine");
  return ParseCommandLine(static_cast<int>(args.size()), args.data(), cfg);
}
}  // namespace

TEST(CommandLine, FlagsDefaultsAndValues) {
  CommandLineConfig cfg;
  // An empty list gives the defaults: fps 30, printEvery 30, legacyVcam off and no font directory.
  ASSERT_TRUE(Parse({}, cfg));
  EXPECT_EQ(cfg.fps, 30);
  EXPECT_EQ(cfg.printEvery, 30u);
  EXPECT_FALSE(cfg.legacyVcam);
  EXPECT_TRUE(cfg.fontDir.empty());

  // Repeated flags are applied in order, so the later --fps and --font-dir values replace the
  // earlier ones.
  ASSERT_TRUE(Parse({"--fps", "60", "--legacy-vcam", "--font-dir", "/a", "--font-dir", "/b", "--fps", "24"}, cfg));
  EXPECT_EQ(cfg.fps, 24) << "the last value wins";
  EXPECT_TRUE(cfg.legacyVcam);
  EXPECT_EQ(cfg.fontDir, "/b");

  // Zero is raised to 1, while -1 wraps to the largest 64-bit unsigned value (2^64 − 1) instead of
  // being clamped.
  ASSERT_TRUE(Parse({"--print-every", "0"}, cfg));
  EXPECT_EQ(cfg.printEvery, 1u);
  ASSERT_TRUE(Parse({"--print-every", "-1"}, cfg));
  EXPECT_EQ(cfg.printEvery, 18446744073709551615ull);
  // An unrecognised flag does not fail the parse, and the --fps pair after it is still read.
  ASSERT_TRUE(Parse({"--speech-worker", "--fps", "30"}, cfg)) << "unknown arguments are only logged";
}

// Non-numeric text, zero and negative values all end as an fps of 1, and the parse still returns
// true.
TEST(CommandLine, RateBelowOneIsTakenAsOne) {
  CommandLineConfig cfg;
  for (const char* value : {"abc", "0", "-5"}) {
    ASSERT_TRUE(Parse({"--fps", value}, cfg));
    EXPECT_EQ(cfg.fps, 1) << value;
  }
}

// A flag that needs a value but ends the list makes the parse return false. Settings applied
// before it remain in the config, as the legacyVcam check shows.
TEST(CommandLine, ValueFlagAsLastArgumentFails) {
  CommandLineConfig cfg;
  EXPECT_FALSE(Parse({"--fps"}, cfg));
  EXPECT_FALSE(Parse({"--legacy-vcam", "--print-every"}, cfg));
  EXPECT_TRUE(cfg.legacyVcam) << "values read so far stay";
  EXPECT_FALSE(Parse({"--font-dir"}, cfg));
}

// An unset variable returns the given default. A set value is true only for true, yes, on or 1 in
// any letter case; other text, including a leading space, a single letter or the empty string,
// reads as false.
TEST(EnvBool, AcceptsOnlyTheFourWordsInAnyCase) {
  const char* name = "PEXON_TEST_BOOL";
  unsetenv(name);
  EXPECT_TRUE(GetEnvBool(name, true));
  EXPECT_FALSE(GetEnvBool(name, false));
  struct Case {
    const char* value;
    bool expected;
  };
  const Case cases[] = {{"TRUE", true}, {"Yes", true}, {"On", true}, {"1", true},
                        {" 1", false},  {"y", false},  {"enabled", false}, {"", false}};
  for (const auto& c : cases) {
    setenv(name, c.value, 1);
    // Passing the opposite of the expected result as the default shows that the result comes from
    // the value, not the fallback.
    EXPECT_EQ(GetEnvBool(name, !c.expected), c.expected) << "'" << c.value << "'";
  }
  unsetenv(name);
}
