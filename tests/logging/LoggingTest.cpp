/*
 * Checks that logging set-up is done once and that FfmpegLogCapture collects messages passed to
 * its static Callback the way FFmpeg's log callback receives them. A second InitializeLogging call
 * with a different target keeps the first sinks. Messages at levels 24 and 16 are joined with " |
 * " without their trailing newline, and level 32 is ignored. Text stops at the capture's size
 * limit, and while captures are nested only the innermost one receives text.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdarg>

#include "logging/FfmpegLog.h"
#include "logging/Logging.h"

using pexon::logging::FfmpegLogCapture;

namespace {
// Packs the arguments into a va_list so the callback sees them as an FFmpeg log call would pass
// them.
void Emit(int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  FfmpegLogCapture::Callback(nullptr, level, fmt, args);
  va_end(args);
}
}  // namespace

TEST(Logging, CreatesThirteenLoggersOnceAndKeepsTheFirstSetUp) {
  pexon::logging::InitializeLogging(pexon::logging::LogTo::Stdout);
  for (auto name : pexon::logging::kLoggerNames) {
    auto logger = spdlog::get(std::string(name));
    ASSERT_NE(logger, nullptr) << name;
  }
  auto sink = spdlog::get("general")->sinks().front();
  pexon::logging::InitializeLogging(pexon::logging::LogTo::Stderr);
  EXPECT_EQ(spdlog::get("general")->sinks().front(), sink);
  EXPECT_EQ(spdlog::default_logger(), spdlog::get("general"));
  EXPECT_EQ(spdlog::get("video")->sinks().front(), sink);
}

TEST(FfmpegLog, CaptureJoinsCutsAndIgnoresInfo) {
  FfmpegLogCapture capture(20);
  Emit(32, "info is dropped\n");
  EXPECT_EQ(capture.Text(), "");
  Emit(24, "first\n");
  Emit(16, "second %d\n", 2);
  EXPECT_EQ(capture.Text(), "first | second 2");
  Emit(16, "overflowing text");
  EXPECT_EQ(capture.Text().size(), 20u);
  // "first | second 2" is 16 characters; the separator brings it to 19, so only the "o" of the
  // next message fits before the limit of 20.
  EXPECT_EQ(capture.Text(), "first | second 2 | o");
  Emit(16, "ignored");
  EXPECT_EQ(capture.Text(), "first | second 2 | o");
}

TEST(FfmpegLog, LoneNewlineIsDroppedAndCapturesNest) {
  FfmpegLogCapture outer(400);
  Emit(16, "\n");
  EXPECT_EQ(outer.Text(), "");
  {
    FfmpegLogCapture inner(400);
    Emit(16, "inner");
    EXPECT_EQ(inner.Text(), "inner");
  }
  Emit(16, "outer");
  EXPECT_EQ(outer.Text(), "outer");
}
