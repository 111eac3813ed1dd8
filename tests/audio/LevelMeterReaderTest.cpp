// The microphone level meter over a level tap filled by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "audio/LevelMeterReader.h"

using namespace pexon::audio;

namespace {

void Publish(MicLevelTap& tap, int count, float peak, float meanSquare, std::uint32_t frames = 480) {
  for (int i = 0; i < count; ++i) {
    const std::uint64_t w = tap.written.load();
    tap.blocks[w % MicLevelTap::kBlocks].Store(LevelBlock{peak, meanSquare, frames});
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

// A reader beside the capture thread, often lapped: it only ever sees whole blocks (and the
// thread sanitizer sees no unordered access to a slot).
TEST(LevelMeterReader, AReaderBesideAFastWriterSeesWholeBlocks) {
  MicLevelTap tap;
  LevelMeterReader meter(tap, 480);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200000; ++i) Publish(tap, 1, i % 2 ? 1.0f : 0.25f, i % 2 ? 1.0f : 0.0625f);
    done = true;
  });
  int reads = 0;
  while (!done || reads == 0) {
    const auto levels = meter.read();
    if (!levels) continue;
    ++reads;
    // Every block's RMS equals its peak, 1 or 0.25; -100 dB when every block read was overrun.
    const float peak = levels->first, rms = levels->second;
    ASSERT_TRUE(std::fabs(peak) < 1e-4 || std::fabs(peak - Db(0.25)) < 1e-4 || peak == -100.0f) << peak;
    ASSERT_TRUE((rms <= 1e-4 && rms >= Db(0.25) - 1e-3) || rms == -100.0f) << rms;
  }
  writer.join();
}

}  // namespace
