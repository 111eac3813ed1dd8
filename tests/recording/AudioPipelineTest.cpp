/*
 * Tests AudioEncodePipeline by building an MP4 output context, initializing the pipeline with a
 * writePacket callback that records each packet's pts, and feeding it constant stereo blocks
 * tagged with the index of their first sample. The tests check several behaviours. One is how that
 * index sets the first timestamp and the end position. Another is how a gap between consecutive
 * indices is absorbed, filled or refused, and what it logs. Flush must drain once, and blocks
 * after it are refused. Init must expose the stream and log its setup. A separate test covers
 * ApplyGainWithLimit's unity shortcut and its soft limit near full scale.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "recording/AudioEncodePipeline.h"
#include "recording/RecordingTestSupport.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;
using pexon::recording::AudioEncodePipeline;

namespace {

// An MP4 output context that is never written: the pipeline only adds its stream to it.
class AudioPipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pexon::logging::RouteFfmpegLog(); }
  void SetUp() override {
    // The format name selects the MP4 muxer; no header is written, so the file name is never
    // opened.
    ASSERT_GE(avformat_alloc_output_context2(&container_, nullptr, "mp4", "unused.mp4"), 0);
    AudioEncodePipeline::Config config;
    // gain_ is copied into the config here, before any test body runs, so every test on this
    // fixture encodes at its default of 1.0.
    config.gain = gain_;
    // Each encoded packet reaches this callback instead of the container; it keeps the pts for the
    // tests and returns 0 as success.
    config.writePacket = [this](AVPacket* p) {
      packetPts_.push_back(p->pts);
      return 0;
    };
    ASSERT_TRUE(pipeline_.Init(container_, config)) << pipeline_.lastError();
  }
  void TearDown() override {
    pipeline_.Cleanup();
    avformat_free_context(container_);
  }

  // Writes one interleaved stereo block of frames samples per channel, all 0.25, whose first
  // sample has the given index; e.g. frames 4096 gives 8192 floats.
  bool Block(std::int64_t index, int frames = 1024) {
    std::vector<float> samples(static_cast<std::size_t>(frames) * 2, 0.25f);
    return pipeline_.WriteBlock(samples.data(), frames, index);
  }

  float gain_ = 1.0f;
  AVFormatContext* container_ = nullptr;
  AudioEncodePipeline pipeline_;
  std::vector<std::int64_t> packetPts_;
};

TEST_F(AudioPipelineTest, FirstBlockPositionSetsTheFirstTimestamp) {
  EXPECT_EQ(pipeline_.end_pts_samples(), 0);
  // Init added the pipeline's stream first to the empty container, so its index is 0.
  EXPECT_EQ(pipeline_.stream_index(), 0);
  ASSERT_TRUE(Block(96000, 4096));
  // Index 96000 at 48 kHz is 2 s, so the first pts in microseconds is 2000000.
  EXPECT_EQ(pipeline_.firstPtsUs(), 2000000);
  pipeline_.Flush();
  ASSERT_FALSE(packetPts_.empty());
  // The encoder's packets lead their frames by its priming delay of 1024 samples.
  EXPECT_EQ(packetPts_.front() + 1024, 96000);
  EXPECT_EQ(pipeline_.end_pts_samples(), 96000 + 4096);
}

TEST_F(AudioPipelineTest, GapsAreFilledWithinBounds) {
  struct Case {
    std::int64_t gap;
    std::int64_t filled;
    const char* line;  // expected in the log, or empty for none
  };
  // Gaps of up to 8 samples either way are absorbed silently; forward gaps from 9 up to 240000 (5
  // s at 48 kHz) are filled and warned; larger forward gaps and backward steps beyond 8 are logged
  // as errors and nothing is filled.
  const std::vector<Case> cases = {
      {8, 0, ""},
      {-8, 0, ""},
      {9, 9, "warning|[SYNC:AGAP] capture gap detected: block first_sample_index=1033 expected=1024 gap=9 samples"},
      {240000, 240000, "warning|[SYNC:AGAP] capture gap detected"},
      {240001, 0, "error|[SYNC:AGAP] capture gap 240001 samples (5000.0 ms) exceeds the 5 s compensation bound"},
      {-9, 0, "error|[SYNC:AGAP] backward/overlapping capture index: first_sample_index=1015 expected=1024 (delta=-9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap);
    LogCapture log("recording");
    AudioEncodePipeline pipeline;
    // A fresh pipeline per case on the shared container, with the default config.
    ASSERT_TRUE(pipeline.Init(container_, AudioEncodePipeline::Config{}));
    // 2048 floats are 1024 stereo frames.
    std::vector<float> samples(2048, 0.1f);
    ASSERT_TRUE(pipeline.WriteBlock(samples.data(), 1024, 0));
    ASSERT_TRUE(pipeline.WriteBlock(samples.data(), 1024, 1024 + c.gap));
    pipeline.Flush();
    // The end is both blocks' 2048 samples plus whatever was filled, e.g. gap 9 gives 2057 and gap
    // 240001 gives 2048.
    EXPECT_EQ(pipeline.end_pts_samples(), 2048 + c.filled);
    const auto lines = log.Lines();
    const bool agap = std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("AGAP") != std::string::npos; });
    // An empty expected line means no AGAP line of any level may appear; otherwise some line must
    // start with the expected prefix.
    if (*c.line == '\0') {
      EXPECT_FALSE(agap);
    } else {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(c.line, 0) == 0; }));
    }
    pipeline.Cleanup();
  }
}

TEST_F(AudioPipelineTest, FlushOnceThenNoMoreBlocks) {
  // 3000 samples make two full 1024-sample frames plus a short frame of 952.
  ASSERT_TRUE(Block(0, 3000));
  pipeline_.Flush();
  const std::size_t afterFirst = packetPts_.size();
  EXPECT_GT(afterFirst, 2u);
  EXPECT_EQ(pipeline_.end_pts_samples(), 3000);  // the short last frame counts its own samples
  // A second Flush must emit no further packets.
  pipeline_.Flush();
  EXPECT_EQ(packetPts_.size(), afterFirst);
  // After Flush the pipeline refuses blocks and the end position stays at 3000.
  EXPECT_FALSE(Block(3000));
  EXPECT_EQ(pipeline_.end_pts_samples(), 3000);
}

TEST(ApplyGainWithLimitTest, UnityIsUntouchedAndGainStaysBelowFullScale) {
  std::vector<float> block(960);
  // Alternating full-scale samples, so every sample hits the limiter at any gain above one.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = (i % 2 == 0) ? 1.0f : -1.0f;
  std::vector<float> scratch;
  // At gain 1 the input pointer comes back and scratch stays empty.
  EXPECT_EQ(pexon::recording::ApplyGainWithLimit(block.data(), block.size(), 1.0f, scratch), block.data());
  EXPECT_TRUE(scratch.empty());

  // Any other gain writes into scratch and returns its data; doubling 1.0 must land between 0.9
  // and 1.0 in magnitude.
  const float* limited = pexon::recording::ApplyGainWithLimit(block.data(), block.size(), 2.0f, scratch);
  ASSERT_NE(limited, block.data());
  for (std::size_t i = 0; i < block.size(); ++i) {
    EXPECT_LE(std::fabs(limited[i]), 1.0f);  // 0.9 + 0.1 * tanh(11) rounds to 1.0 in float
    EXPECT_GT(std::fabs(limited[i]), 0.9f);
  }
  EXPECT_EQ(block[0], 1.0f);  // the caller's block is not changed
}

TEST(AudioPipelineInitTest, MonoOutputAndItsLogLine) {
  LogCapture log("recording");
  AVFormatContext* container = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&container, nullptr, "mp4", "unused.mp4"), 0);
  AudioEncodePipeline pipeline;
  AudioEncodePipeline::Config config;
  config.outputChannels = 1;
  config.gain = 1.5f;
  ASSERT_TRUE(pipeline.Init(container, config)) << pipeline.lastError();
  // One output channel shows in the codec parameters of the stream Init added.
  EXPECT_EQ(container->streams[0]->codecpar->ch_layout.nb_channels, 1);
  const auto lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "info|AAC audio encoder initialized: input 48000Hz/2ch -> output 48000Hz/1ch, 256kbps, gain 1.5x"),
            lines.end());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("info|[SYNC:APRIME] AAC encoder opened: frame_size=1024 samples", 0) == 0;
  }));
  pipeline.Cleanup();
  // Cleanup resets the pipeline to uninitialized and its stream index to -1, before the container
  // that holds the stream is freed.
  EXPECT_FALSE(pipeline.IsInitialized());
  EXPECT_EQ(pipeline.stream_index(), -1);
  avformat_free_context(container);
}

}  // namespace
