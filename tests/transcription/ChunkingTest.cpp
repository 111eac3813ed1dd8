// Cutting sound at pauses between 15 and 30 seconds.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "transcription/Chunking.h"

using namespace pexon::transcription;

namespace {

constexpr ChunkLimits kLimits{15.0, 30.0};

std::vector<float> Tone(std::size_t count) {
  std::vector<float> s(count);
  for (std::size_t i = 0; i < count; ++i) s[i] = 0.5f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  return s;
}

}  // namespace

TEST(Chunking, CutsOnlyWhatDoesNotFitInOneChunk) {
  EXPECT_FALSE(nextCut(Tone(480000), 0, 16000, kLimits).has_value());
  const auto cut = nextCut(Tone(480001), 0, 16000, kLimits);
  ASSERT_TRUE(cut.has_value());
  EXPECT_GE(*cut, 240000u);
  EXPECT_LE(*cut, 480000u);
  // From a later start the same rule applies to what remains.
  EXPECT_FALSE(nextCut(Tone(500000), 20000, 16000, kLimits).has_value());
}

TEST(Chunking, CutsInTheMiddleOfTheQuietestRun) {
  // Silence everywhere: every run sums to 0 and the earliest wins.
  const std::vector<float> silence(700000, 0.0f);
  EXPECT_EQ(nextCut(silence, 1000, 16000, kLimits), std::optional<std::uint64_t>(1000 + 240000 + 2400));

  // One quiet 300 ms stretch at 20 s: the cut lands 150 ms into it.
  std::vector<float> sound = Tone(600000);
  for (std::size_t i = 320000; i < 320000 + 4800; ++i) sound[i] = 0.0f;
  EXPECT_EQ(nextCut(sound, 0, 16000, kLimits), std::optional<std::uint64_t>(320000 + 2400));
}

TEST(Chunking, SplitsIntoRangesWithoutGaps) {
  // 61 s with pauses at 29 s and 58 s: cut at 29.15 s and 58.15 s.
  std::vector<float> sound = Tone(61 * 16000);
  for (std::size_t at : {29 * 16000, 58 * 16000}) {
    for (std::size_t i = at; i < at + 4800; ++i) sound[i] = 0.0f;
  }
  const auto ranges = splitAtPauses(sound, 16000, kLimits);
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0].end, 29u * 16000 + 2400);
  EXPECT_EQ(ranges[1].end, 58u * 16000 + 2400);
  std::uint64_t begin = 0;
  for (const SampleRange& r : ranges) {
    EXPECT_EQ(r.begin, begin);
    EXPECT_GT(r.end, r.begin);
    begin = r.end;
  }
  EXPECT_EQ(ranges.back().end, sound.size());
  EXPECT_EQ(splitAtPauses({}, 16000, kLimits), (std::vector<SampleRange>{{0, 0}}));
}

TEST(Chunking, RefusesBadRatesAndLimits) {
  const std::vector<float> s(10);
  const struct {
    std::int32_t rate;
    ChunkLimits limits;
    const char* text;
  } cases[] = {
      {0, kLimits, "sample rate must be positive"},
      {-16000, kLimits, "sample rate must be positive"},
      {16000, {30.0, 15.0}, "chunk limits must satisfy 0 < min_seconds < max_seconds"},
      {16000, {0.0, 15.0}, "chunk limits must satisfy 0 < min_seconds < max_seconds"},
  };
  for (const auto& c : cases) {
    try {
      nextCut(s, 0, c.rate, c.limits);
      ADD_FAILURE() << "accepted rate " << c.rate;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}
