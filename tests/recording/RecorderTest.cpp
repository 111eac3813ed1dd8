/*
 * Drives FFmpegRecorder end to end at the small test resolution: initialize with a config, push
 * pictures and sound blocks, finalize, then check the file with ffprobe's JSON, a decode pass and
 * the captured "recording" log. Pictures are pushed with a presentation time in microseconds, and
 * sound blocks with their sample position at 48 kHz. One test paces sound behind each encoded
 * frame, as a live recording would. Other tests check that red comes out red for both byte orders,
 * how the recorder answers misuse over its lifecycle, and how it drops frames and warns when
 * pushes outrun the encoder.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "recording/FFmpegRecorder.h"
#include "recording/RecordingTestSupport.h"
#include "support/LogCapture.h"
#include "support/Media.h"

using pexon::test::CountLinesContaining;
using pexon::test::HasLineContaining;
using pexon::test::LogCapture;
using namespace recording_test;

namespace {

class RecorderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { UseSmallResolution(); }

  void SetUp() override { dir_ = ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Frame rate 30 and an output path inside the test's scratch folder; the other fields keep their
  // defaults.
  FFmpegRecorder::Config ConfigFor(const std::string& file) const {
    FFmpegRecorder::Config config;
    config.fps = 30;
    config.outputPath = (dir_ / file).string();
    return config;
  }

  // A moving picture so the encoder has work to do.
  static cv::Mat Picture(int i) {
    cv::Mat m(kHeight, kWidth, CV_8UC4, cv::Scalar(40, 90, 160, 255));
    // A 40-pixel white band moves 4 pixels per frame, wrapped by kWidth - 40 so it stays in the
    // picture: at width 320, frame 70 gives 280 % 280 = 0.
    cv::Mat band = m.colRange((i * 4) % (kWidth - 40), (i * 4) % (kWidth - 40) + 40);
    band.setTo(cv::Scalar(250, 250, 250, 255));
    return m;
  }

  // Stereo sine blocks covering sample positions [from, to).
  static void WriteSound(FFmpegRecorder& rec, std::int64_t from, std::int64_t to) {
    // 480 samples is 10 ms at 48 kHz; the buffer holds interleaved left and right values.
    constexpr int kBlock = 480;
    std::vector<float> block(kBlock * 2);
    for (std::int64_t pos = from; pos < to; pos += kBlock) {
      // The last block is shortened so the blocks cover exactly [from, to).
      const int n = static_cast<int>(std::min<std::int64_t>(kBlock, to - pos));
      for (int i = 0; i < n; ++i) {
        const float v = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(pos + i) / 48000.0f);
        block[i * 2] = v;
        block[i * 2 + 1] = v;
      }
      // pos, the sample position of the block's first sample, goes with the block.
      rec.writeAudioBlock(block.data(), n, pos);
    }
  }

  std::filesystem::path dir_;
};

TEST_F(RecorderTest, SixtyFramesAndTwoSecondsOfSoundMakeAPlayableMp4) {
  LogCapture log("recording");
  FFmpegRecorder rec;
  const auto config = ConfigFor("part/recording.mp4");
  ASSERT_TRUE(rec.initialize(config)) << rec.lastError();
  EXPECT_EQ(rec.encoderLabel(), "libx264 (CPU)");
  // Paced like a live recording: a frame, then its 1/30 s of sound once the frame is encoded.
  for (int i = 0; i < 60; ++i) {
    // Frame i is stamped i * 33333 microseconds; the wait below keeps sound from running ahead of
    // the encoded video.
    ASSERT_TRUE(rec.writeVideoFrame(Picture(i), pexon::PixelOrder::Bgra, i * 33333LL));
    ASSERT_TRUE(WaitFor([&] { return rec.framesWritten() >= i + 1; })) << "frame " << i;
    // 48000 / 30 = 1600 samples per frame, so frame i is followed by samples [i * 1600, (i + 1) *
    // 1600).
    WriteSound(rec, i * 1600LL, (i + 1) * 1600LL);
  }
  rec.finalize();
  EXPECT_EQ(rec.framesWritten(), 60);
  // The first frame is stamped 0, so the media origin is 0.
  EXPECT_EQ(rec.mediaOriginUs(), 0);
  // 60 frames at 30 fps is 2 s; 40 ms covers a frame or an audio frame of rounding.
  EXPECT_NEAR(static_cast<double>(rec.fileDurationUs()), 2000000.0, 40000.0);

  const auto lines = log.Lines();
  EXPECT_TRUE(HasLineContaining(lines, "libx264 (CPU) encoder initialized successfully"));
  EXPECT_TRUE(HasLineContaining(lines, "AAC audio encoder initialized: input 48000Hz/2ch -> output 48000Hz/2ch, 256kbps, gain 1x"));
  EXPECT_TRUE(HasLineContaining(lines, "[SYNC:OBS] interleaver active (video_stream=0 audio_stream=1 has_audio=true)"));
  EXPECT_TRUE(HasLineContaining(lines, "Recording finalized. Frames written: 60"));
  EXPECT_TRUE(HasLineContaining(lines, "[SYNC] file=" + config.outputPath + " encoder=libx264 (CPU) res=320x240 fps=30 frames=60"));
  // Sound that arrives paced like this must not need the recorder to force the start.
  EXPECT_FALSE(HasLineContaining(lines, "forcing start"));

  const auto probe = Probe(config.outputPath);
  ASSERT_FALSE(probe.is_discarded());
  ASSERT_EQ(probe["streams"].size(), 2u);
  const auto& video = probe["streams"][0];
  EXPECT_EQ(video["codec_type"], "video");
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["has_b_frames"], 0);
  EXPECT_EQ(video["pix_fmt"], "yuv420p");
  EXPECT_EQ(video["width"], kWidth);
  EXPECT_EQ(video["height"], kHeight);
  EXPECT_EQ(video["color_range"], "tv");
  EXPECT_EQ(video["color_space"], "bt709");
  EXPECT_EQ(video["color_transfer"], "bt709");
  EXPECT_EQ(video["color_primaries"], "bt709");
  const auto& audio = probe["streams"][1];
  EXPECT_EQ(audio["codec_type"], "audio");
  EXPECT_EQ(audio["codec_name"], "aac");
  EXPECT_EQ(audio["sample_rate"], "48000");
  EXPECT_EQ(audio["channels"], 2);
  const double duration = std::stod(probe["format"]["duration"].get<std::string>());
  EXPECT_GT(duration, 1.9);
  EXPECT_LT(duration, 2.2);

  std::vector<nlohmann::json> videoPackets;
  for (const auto& p : probe["packets"]) {
    if (p["stream_index"] == 0) videoPackets.push_back(p);
  }
  ASSERT_EQ(videoPackets.size(), 60u);
  EXPECT_EQ(videoPackets.front()["pts"], 0);
  // The first video packet is a key frame at pts 0, so playback can start at the very beginning.
  EXPECT_EQ(videoPackets.front()["flags"].get<std::string>().substr(0, 1), "K");
  int sinceKey = 0;
  for (const auto& p : videoPackets) {
    sinceKey = p["flags"].get<std::string>().substr(0, 1) == "K" ? 0 : sinceKey + 1;
    // The counter resets on each key frame, so at most 59 packets may follow one before the next.
    EXPECT_LT(sinceKey, 60);
  }

  EXPECT_EQ(pexon::test::DecodeErrors(config.outputPath), "");
}

TEST_F(RecorderTest, RedDecodesRedFromBothByteOrders) {
  for (const auto order : {pexon::PixelOrder::Bgra, pexon::PixelOrder::Rgba}) {
    SCOPED_TRACE(static_cast<int>(order));
    // Red is given in each order's own byte layout, so both must decode to red.
    const cv::Scalar red = order == pexon::PixelOrder::Bgra ? cv::Scalar(0, 0, 255, 255) : cv::Scalar(255, 0, 0, 255);
    const cv::Mat picture(kHeight, kWidth, CV_8UC4, red);
    FFmpegRecorder rec;
    const auto config = ConfigFor(order == pexon::PixelOrder::Bgra ? "bgra.mp4" : "rgba.mp4");
    ASSERT_TRUE(rec.initialize(config)) << rec.lastError();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rec.writeVideoFrame(picture, order, i * 33333LL));
    rec.finalize();
    ASSERT_EQ(rec.framesWritten(), 3);
    const auto rgb = FirstFrameRgb(config.outputPath);
    ASSERT_EQ(rgb.size(), static_cast<std::size_t>(kWidth * kHeight * 3));
    // Offset of the center pixel in a packed RGB buffer: at 320x240 it is (120 * 320 + 160) * 3 =
    // 115680.
    const std::size_t center = (static_cast<std::size_t>(kHeight / 2) * kWidth + kWidth / 2) * 3;
    // Loose bounds allow for the rounding of the YUV conversion.
    EXPECT_GT(rgb[center], 220);
    EXPECT_LT(rgb[center + 1], 40);
    EXPECT_LT(rgb[center + 2], 40);
  }
}

TEST_F(RecorderTest, LifecycleCases) {
  LogCapture log("recording");
  FFmpegRecorder rec;

  // Zero frames per second.
  auto bad = ConfigFor("bad.mp4");
  bad.fps = 0;
  // fps 0 is refused before anything opens, and the recorder stays inactive.
  EXPECT_FALSE(rec.initialize(bad));
  EXPECT_EQ(rec.lastError(), "fps must be positive, got 0");
  EXPECT_FALSE(rec.active());

  // A second initialize while open; a frame of another size; finalize twice.
  ASSERT_TRUE(rec.initialize(ConfigFor("first.mp4"))) << rec.lastError();
  // A second initialize while open fails and does not create its file.
  EXPECT_FALSE(rec.initialize(ConfigFor("second.mp4")));
  EXPECT_EQ(rec.lastError(), "Already recording");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "second.mp4"));
  // A frame of another size is accepted by the call but only logged, so no frame is written; an
  // empty picture is refused outright.
  EXPECT_TRUE(rec.writeVideoFrame(cv::Mat(120, 160, CV_8UC4, cv::Scalar::all(0)), pexon::PixelOrder::Bgra, 0));
  EXPECT_FALSE(rec.writeVideoFrame(cv::Mat(), pexon::PixelOrder::Bgra, 0));
  rec.finalize();
  // Finalizing twice logs "Recording finalized." once.
  rec.finalize();
  EXPECT_EQ(rec.framesWritten(), 0);
  const auto lines = log.Lines();
  EXPECT_TRUE(HasLineContaining(lines, "Frame size mismatch: got 160x120, expected 320x240"));
  EXPECT_EQ(CountLinesContaining(lines, "Recording finalized."), 1);
  // After finalize, both video and audio writes are refused.
  EXPECT_FALSE(rec.writeVideoFrame(Picture(0), pexon::PixelOrder::Bgra, 0));
  EXPECT_FALSE(rec.writeAudioBlock(std::vector<float>(960).data(), 480, 0));

  // No frames and no sound.
  EXPECT_EQ(rec.fileDurationUs(), 0);
  // With no media written, the origin is kNoOrigin and both durations are 0.
  EXPECT_EQ(rec.mediaOriginUs(), FFmpegRecorder::kNoOrigin);
  EXPECT_EQ(rec.getRecordingDurationUs(), 0);

  // Video only, 0 to 2 s at 30 fps: 2 s plus one frame.
  ASSERT_TRUE(rec.initialize(ConfigFor("video-only.mp4"))) << rec.lastError();
  EXPECT_GE(rec.getRecordingDurationUs(), 0);
  for (int i = 0; i <= 60; ++i) {
    // The 61st frame is placed at exactly 2000000 instead of 60 * 33333 = 1999980.
    const std::int64_t pts = i == 60 ? 2000000 : i * 33333LL;
    ASSERT_TRUE(rec.writeVideoFrame(Picture(i), pexon::PixelOrder::Bgra, pts));
    ASSERT_TRUE(WaitFor([&] { return rec.framesWritten() >= i + 1; }));
  }
  rec.finalize();
  EXPECT_EQ(rec.framesWritten(), 61);
  // The last frame's time plus one frame: 2000000 + 33333 = 2033333.
  EXPECT_EQ(rec.fileDurationUs(), 2033333);
  const auto probe = Probe(dir_ / "video-only.mp4");
  ASSERT_FALSE(probe.is_discarded());
  int videoPackets = 0;
  for (const auto& p : probe["packets"]) videoPackets += p["codec_type"] == "video" ? 1 : 0;
  EXPECT_EQ(videoPackets, 61);
}

TEST_F(RecorderTest, FullQueueDropsTheOldestAndWarnsEveryThirtyDrops) {
  LogCapture log("recording");
  FFmpegRecorder rec;
  ASSERT_TRUE(rec.initialize(ConfigFor("drops.mp4"))) << rec.lastError();
  // Copying a small frame is far quicker than encoding it, so pushes outrun the encoder thread.
  const cv::Mat picture = Picture(1);
  // Pushes until 61 frames have been dropped, with a cap of a million pushes so the loop ends even
  // if the encoder keeps up.
  for (int i = 0; rec.droppedFrames() < 61 && i < 1000000; ++i) {
    ASSERT_TRUE(rec.writeVideoFrame(picture, pexon::PixelOrder::Bgra, i * 33333LL));
  }
  rec.finalize();
  EXPECT_GE(rec.droppedFrames(), 61);
  const auto lines = log.Lines();
  // The warnings come at drops 1, 31 and 61, every thirty drops, and not at drop 2.
  EXPECT_TRUE(HasLineContaining(lines, "dropped 1 frames total"));
  EXPECT_TRUE(HasLineContaining(lines, "dropped 31 frames total"));
  EXPECT_TRUE(HasLineContaining(lines, "dropped 61 frames total"));
  EXPECT_FALSE(HasLineContaining(lines, "dropped 2 frames total"));
  // The saved peak never goes past the queue's capacity of 90.
  EXPECT_LE(rec.savedPeakDepth(), 90);
}

}  // namespace
