// The microphone level meter over a level tap filled by hand.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/LevelMeterReader.h"

using namespace pexon::audio;

namespace {

void Publish(MicLevelTap& tap, int count, float peak, float meanSquare, std::uint32_t frames = 480) {
  for (int i = 0; i < count; ++i) {
    const std::uint64_t w = tap.written.load();
    tap.blocks[w % MicLevelTap::kBlocks] = LevelBlock{peak, meanSquare, frames};
    tap.written.store(w + 1);
  }
}

float Db(double v) { return static_cast<float>(20.0 * std::log10(v)); }

TEST(LevelMeterReader, ReadsOnlyBlocksPublishedAfterIt) {
  MicLevelTap tap;
  Publish(tap, 5, 1.0f, 1.0f);
  LevelMeterReader meter(tap);
  EXPECT_FALSE(meter.read().has_value());
  Publish(tap, 1, 0.5f, 0.25f);
  const auto levels = meter.read();
  ASSERT_TRUE(levels.has_value());
  EXPECT_NEAR(levels->first, Db(0.5), 1e-4);
  EXPECT_NEAR(levels->second, Db(0.5), 1e-4);
  EXPECT_FALSE(meter.read().has_value());
}

TEST(LevelMeterReader, Table) {
  struct Step {
    int blocks;
    float peak, meanSquare;
  };
  struct Case {
    const char* name;
    std::vector<Step> before;  // published and read first
    std::vector<Step> steps;   // then published and read once
    float peakDb, rmsDb;
  };
  const std::vector<Case> cases = {
      {"silence", {}, {{1, 0.0f, 0.0f}}, -100.0f, -100.0f},
      {"more than 128 behind", {}, {{72, 1.0f, 1.0f}, {128, 0.5f, 0.25f}}, Db(0.5), Db(0.5)},
      {"window of 300 ms drops older blocks", {{40, 1.0f, 1.0f}}, {{30, 0.0f, 0.0f}}, -100.0f, -100.0f},
      {"window keeps the newest 300 ms", {{40, 1.0f, 1.0f}}, {{29, 0.0f, 0.0f}}, -100.0f, Db(std::sqrt(1.0 / 30))},
      {"quiet floor", {}, {{1, 1e-6f, 1e-12f}}, -100.0f, -100.0f},
  };
  for (const Case& c : cases) {
    MicLevelTap tap;
    LevelMeterReader meter(tap);
    for (const Step& s : c.before) Publish(tap, s.blocks, s.peak, s.meanSquare);
    if (!c.before.empty()) ASSERT_TRUE(meter.read().has_value()) << c.name;
    for (const Step& s : c.steps) Publish(tap, s.blocks, s.peak, s.meanSquare);
    const auto levels = meter.read();
    ASSERT_TRUE(levels.has_value()) << c.name;
    EXPECT_NEAR(levels->first, c.peakDb, 1e-3) << c.name;
    EXPECT_NEAR(levels->second, c.rmsDb, 1e-3) << c.name;
  }
}

}  // namespace
