/*
 * Drives CameraJpegDecoder, a chain of JPEG decoder stages, with scripted decoders, then checks
 * the libavcodec MjpegDecoder on real JPEG bytes. Each stage is a name, a gpu flag and a factory.
 * The chain opens stages in order and keeps one active. It moves on when a stage fails, or when a
 * standby decodes a sample after five in a row gave no picture. It reports GPU fallbacks to a
 * CameraGpuFallbacks sink and its active name through a callback. LogCapture records the camera
 * log as level|text lines so the tests can pin exact messages.
 */
#include <gtest/gtest.h>

#include <deque>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "pixels/CameraJpegDecoder.h"
#include "pixels/CameraPixelConverter.h"
#include "pixels/MjpegDecoder.h"
#include "camera/CameraGpuFallback.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;
using pexon::camera::PictureLoss;
using pexon::video::CameraJpegDecoder;
using pexon::video::IJpegDecoder;
using pexon::video::JpegDecodeResult;
using pexon::video::JpegDecoderChoice;
using pexon::video::JpegLoss;

namespace {

// What a scripted decoder answers, one result per sample (the last one repeats).
struct Script {
  // Results are taken from the front, one per sample. Once the queue is empty, every further
  // sample gets then.
  std::deque<JpegDecodeResult> results;
  JpegDecodeResult then = JpegDecodeResult::Picture;
  // This is given as the reason for every result other than Picture. A Picture leaves the caller's
  // reason unchanged.
  std::string reason = "corrupt sample";
  // opens counts factory calls, including refused ones, and decodes counts Decode calls. The
  // factory and every decoder it builds share one Script, so both counts keep adding up across
  // reopenings.
  int opens = 0;
  int decodes = 0;
};

class ScriptedDecoder : public IJpegDecoder {
 public:
  ScriptedDecoder(std::string name, std::shared_ptr<Script> script)
      : name_(std::move(name)), script_(std::move(script)) {}
  const std::string& Name() const override { return name_; }
  std::string Details() const override { return "scripted"; }
  // The bytes and the frame are ignored, and the answer comes from the script alone. Any frame
  // field a test checks, such as decodePath, is therefore set by the chain.
  JpegDecodeResult Decode(const std::uint8_t*, std::size_t, CameraFrame&, std::string& reason) override {
    script_->decodes += 1;
    JpegDecodeResult result = script_->then;
    if (!script_->results.empty()) {
      result = script_->results.front();
      script_->results.pop_front();
    }
    if (result != JpegDecodeResult::Picture) reason = script_->reason;
    return result;
  }

 private:
  std::string name_;
  std::shared_ptr<Script> script_;
};

CameraJpegDecoder::Stage StageOf(const std::string& name, std::shared_ptr<Script> script, bool gpu,
                                 std::string refusal = "", bool opens = true) {
  CameraJpegDecoder::Stage stage;
  stage.name = name;
  stage.gpu = gpu;
  // The lambda captures by value, so the stage stays usable after StageOf returns. A refusing
  // factory still counts an open, and an empty refusal reaches the chain as an empty reason.
  stage.factory = [name, script, refusal, opens](std::string& reason) -> std::unique_ptr<IJpegDecoder> {
    script->opens += 1;
    if (!opens) {
      reason = refusal;
      return nullptr;
    }
    return std::make_unique<ScriptedDecoder>(name, script);
  };
  return stage;
}

class RecordingFallbacks : public pexon::telemetry::CameraGpuFallbacks {
 public:
  void Report(const pexon::telemetry::CameraGpuFallback& fallback) override { reports.push_back(fallback); }
  std::vector<pexon::telemetry::CameraGpuFallback> reports;
};

// No scripted decoder reads the content, so only the size matters; it shows up as "16-byte" in the
// drop warnings.
const std::uint8_t kSample[16] = {0xFF, 0xD8};

}  // namespace

TEST(CameraJpegDecoder, ChainFollowsTheChoice) {
  auto names = [](const std::vector<CameraJpegDecoder::Stage>& stages) {
    std::vector<std::string> out;
    for (const auto& s : stages) out.push_back(s.name);
    return out;
  };
  auto script = std::make_shared<Script>();
  const std::vector<CameraJpegDecoder::Stage> gpu = {StageOf("gpu-a", script, true), StageOf("gpu-b", script, true)};
  const auto cpu = StageOf("cpu", script, false);
  using V = std::vector<std::string>;
  // Auto lists the GPU stages in order and then the CPU stage, while Gpu and Cpu keep only their
  // own side. DirectShow and an unknown value both give no stages.
  EXPECT_EQ(names(CameraJpegDecoder::Chain(JpegDecoderChoice::Auto, gpu, cpu)), (V{"gpu-a", "gpu-b", "cpu"}));
  EXPECT_EQ(names(CameraJpegDecoder::Chain(JpegDecoderChoice::Gpu, gpu, cpu)), (V{"gpu-a", "gpu-b"}));
  EXPECT_EQ(names(CameraJpegDecoder::Chain(JpegDecoderChoice::Cpu, gpu, cpu)), (V{"cpu"}));
  EXPECT_EQ(names(CameraJpegDecoder::Chain(JpegDecoderChoice::DirectShow, gpu, cpu)), V{});
  EXPECT_EQ(names(CameraJpegDecoder::Chain(static_cast<JpegDecoderChoice>(9), gpu, cpu)), V{});
}

TEST(CameraJpegDecoder, ParseChoice) {
  struct Case {
    const char* text;
    JpegDecoderChoice choice;
    std::string reason;
  } cases[] = {
      {nullptr, JpegDecoderChoice::Auto, ""},
      {"", JpegDecoderChoice::Auto, ""},
      {"auto", JpegDecoderChoice::Auto, ""},
      {"gpu", JpegDecoderChoice::Gpu, ""},
      {"cpu", JpegDecoderChoice::Cpu, ""},
      {"directshow", JpegDecoderChoice::DirectShow, ""},
      {"GPU", JpegDecoderChoice::Auto,
       "PEXON_CAMERA_JPEG_DECODER=GPU is not auto, gpu, cpu or directshow; using auto"},
      {" cpu", JpegDecoderChoice::Auto,
       "PEXON_CAMERA_JPEG_DECODER= cpu is not auto, gpu, cpu or directshow; using auto"},
  };
  // Matching is exact, case-sensitive and untrimmed. Null or empty means Auto with no reason.
  // "GPU" or " cpu" also falls back to Auto, and the reason quotes the raw text, including the
  // leading space.
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_EQ(pexon::video::ParseJpegDecoderChoice(c.text, reason), c.choice) << (c.text ? c.text : "null");
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(CameraJpegDecoder, OpensTheFirstUsableStage) {
  LogCapture log("camera");
  auto refusing = std::make_shared<Script>();
  auto silent = std::make_shared<Script>();
  auto cpu = std::make_shared<Script>();
  auto fallbacks = std::make_shared<RecordingFallbacks>();
  std::vector<std::string> activeNames;
  // Both GPU stages refuse at construction. The second gives no reason, which the warning turns
  // into "no reason given". The chain then opens cpu and logs its Details, and the callback sees
  // only that final name.
  CameraJpegDecoder chain({StageOf("gpu-a", refusing, true, "no device", false),
                           StageOf("gpu-b", silent, true, "", false), StageOf("cpu", cpu, false)},
                          [&](const std::string& name) { activeNames.push_back(name); }, fallbacks);
  EXPECT_EQ(chain.ActiveName(), "cpu");
  EXPECT_EQ(activeNames, std::vector<std::string>{"cpu"});
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"warning|Camera JPEG decoder gpu-a is unavailable: no device",
                                                   "warning|Camera JPEG decoder gpu-b is unavailable: no reason given",
                                                   "info|Camera JPEG decoder: cpu (scripted)"}));
  // There is one OpenFailed report per refused GPU stage, with a picture count of 0 because
  // neither stage ever decoded.
  ASSERT_EQ(fallbacks->reports.size(), 2u);
  EXPECT_EQ(fallbacks->reports[0].reason, pexon::telemetry::GpuFallbackReason::OpenFailed);
  EXPECT_EQ(fallbacks->reports[0].gpu_decoder, "gpu-a");
  EXPECT_EQ(fallbacks->reports[0].gpu_pictures_count, 0u);
  EXPECT_EQ(fallbacks->reports[0].why, "no device");

  CameraFrame frame;
  JpegLoss loss;
  EXPECT_TRUE(chain.Decode(kSample, sizeof kSample, frame, loss));
  EXPECT_EQ(frame.decodePath, pexon::camera::kDecodeCpu);
}

TEST(CameraJpegDecoder, DecoderFailureDemotesToTheNextOnTheSameSample) {
  LogCapture log("camera");
  auto gpu = std::make_shared<Script>();
  // The GPU stage gives two pictures, then the device goes away on the third sample.
  gpu->results = {JpegDecodeResult::Picture, JpegDecodeResult::Picture, JpegDecodeResult::DeviceRemoved};
  gpu->reason = "device lost";
  auto cpu = std::make_shared<Script>();
  auto fallbacks = std::make_shared<RecordingFallbacks>();
  CameraJpegDecoder chain({StageOf("gpu", gpu, true), StageOf("cpu", cpu, false)}, nullptr, fallbacks);

  CameraFrame frame;
  JpegLoss loss;
  EXPECT_TRUE(chain.Decode(kSample, sizeof kSample, frame, loss));
  EXPECT_EQ(frame.decodePath, pexon::camera::kDecodeGpu);
  EXPECT_TRUE(chain.Decode(kSample, sizeof kSample, frame, loss));
  EXPECT_EQ(cpu->opens, 0) << "the next stage opens only when needed";

  // The cpu stage is built only when gpu fails, and the failing sample is handed straight to it,
  // so Decode still returns true and that sample is not lost.
  EXPECT_TRUE(chain.Decode(kSample, sizeof kSample, frame, loss)) << "the CPU stage decodes the same sample";
  EXPECT_EQ(frame.decodePath, pexon::camera::kDecodeCpu);
  EXPECT_EQ(chain.ActiveName(), "cpu");
  EXPECT_EQ(cpu->decodes, 1);
  // The report counts the 2 pictures gpu gave before it failed.
  ASSERT_EQ(fallbacks->reports.size(), 1u);
  EXPECT_EQ(fallbacks->reports[0].reason, pexon::telemetry::GpuFallbackReason::DeviceRemoved);
  EXPECT_EQ(fallbacks->reports[0].gpu_pictures_count, 2u);
  EXPECT_EQ(fallbacks->reports[0].why, "device lost");
  const auto lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "warning|Camera JPEG decoder gpu failed (device lost); moving to cpu"),
            lines.end());
}

TEST(CameraJpegDecoder, AfterFiveSamplesWithoutPictureTheStandbyIsTried) {
  LogCapture log("camera");
  auto gpu = std::make_shared<Script>();
  // Every sample gives no picture. Unlike a decoder failure, this does not demote the stage at
  // once.
  gpu->then = JpegDecodeResult::NoPicture;
  gpu->reason = "bad huffman table";
  auto cpu = std::make_shared<Script>();
  auto fallbacks = std::make_shared<RecordingFallbacks>();
  CameraJpegDecoder chain({StageOf("gpu", gpu, true), StageOf("cpu", cpu, false)}, nullptr, fallbacks);

  CameraFrame frame;
  // Samples 1 to 4 are dropped as DecodeFailed with no switch yet, and the standby is not even
  // opened.
  for (int i = 0; i < 4; ++i) {
    JpegLoss loss;
    EXPECT_FALSE(chain.Decode(kSample, sizeof kSample, frame, loss)) << i;
    EXPECT_EQ(loss.reason, PictureLoss::DecodeFailed);
    EXPECT_EQ(loss.droppedBeforeSwitch, 0u);
  }
  EXPECT_EQ(cpu->opens, 0);
  JpegLoss loss;
  EXPECT_TRUE(chain.Decode(kSample, sizeof kSample, frame, loss)) << "the standby decodes the fifth";
  // On the fifth miss in a row the chain opens cpu as a standby, cpu decodes that same sample, and
  // the switch is made. droppedBeforeSwitch and Drops both count the 4 samples lost before it.
  EXPECT_EQ(loss.droppedBeforeSwitch, 4u);
  EXPECT_EQ(chain.ActiveName(), "cpu");
  EXPECT_EQ(chain.Drops(), 4u);
  ASSERT_EQ(fallbacks->reports.size(), 1u);
  EXPECT_EQ(fallbacks->reports[0].reason, pexon::telemetry::GpuFallbackReason::NoPicture);
  const auto lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warning|Camera JPEG decoder gpu gave no picture for 5 samples in a row (last: bad "
                      "huffman table), and cpu decodes them; moving to cpu"),
            lines.end());
  // The drop warning carries the sample size, the decoder's reason and the running drop count.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warning|Dropped a 16-byte camera JPEG: bad huffman table (4 so far)"),
            lines.end());
}

TEST(CameraJpegDecoder, AStandbyThatAlsoFailsKeepsTheActiveDecoder) {
  auto first = std::make_shared<Script>();
  first->then = JpegDecodeResult::NoPicture;
  auto second = std::make_shared<Script>();
  // The standby gives no picture on its first trial and fails outright on its second.
  second->results = {JpegDecodeResult::NoPicture, JpegDecodeResult::DecoderFailed};
  CameraJpegDecoder chain({StageOf("first", first, false), StageOf("second", second, false)}, nullptr, nullptr);
  CameraFrame frame;
  JpegLoss loss;
  // Sample 5 is the fifth miss in a row, so it is offered to the standby. The standby gives no
  // picture and the active decoder stays.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(chain.Decode(kSample, sizeof kSample, frame, loss));
  EXPECT_EQ(second->decodes, 1) << "the standby saw the fifth sample and gave no picture";
  // Within samples 6 to 10 the standby gets one more trial, on the same already-open decoder, and
  // fails, which destroys it.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(chain.Decode(kSample, sizeof kSample, frame, loss));
  EXPECT_EQ(second->opens, 1) << "the standby stays open between trials";
  EXPECT_EQ(second->decodes, 2);
  EXPECT_EQ(chain.ActiveName(), "first");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(chain.Decode(kSample, sizeof kSample, frame, loss));
  EXPECT_EQ(second->decodes, 2) << "a failed standby is destroyed and no stage is left to open";
  // All 15 samples count as drops, including the ones a standby tried without giving a picture.
  EXPECT_EQ(chain.Drops(), 15u);
}

TEST(CameraJpegDecoder, WithOneStageAFailureLeavesNoDecoder) {
  LogCapture log("camera");
  auto only = std::make_shared<Script>();
  // The first sample fails the only stage, and with no stage left the chain stops calling
  // decoders.
  only->results = {JpegDecodeResult::DecoderFailed};
  only->reason = "decoder crashed";
  std::vector<std::string> activeNames;
  CameraJpegDecoder chain({StageOf("only", only, false)},
                          [&](const std::string& name) { activeNames.push_back(name); }, nullptr);
  CameraFrame frame;
  for (int i = 0; i < 8; ++i) {
    JpegLoss loss;
    EXPECT_FALSE(chain.Decode(kSample, sizeof kSample, frame, loss));
    // Every sample reports NoDecoder rather than DecodeFailed, including the failing first one.
    EXPECT_EQ(loss.reason, PictureLoss::NoDecoder);
  }
  EXPECT_EQ(chain.ActiveName(), "");
  // The callback is told "" when the chain is left without a decoder.
  EXPECT_EQ(activeNames, (std::vector<std::string>{"only", ""}));
  EXPECT_EQ(only->decodes, 1);
  // Of the 8 drops, warnings appear only at counts 1, 2, 4 and 8, so the log does not grow by one
  // line per dropped sample.
  const std::vector<std::string> expected = {
      "info|Camera JPEG decoder: only (scripted)",
      "error|Camera JPEG decoder only failed (decoder crashed) and no other is left; the camera's MJPG "
      "frames are dropped",
      "warning|Dropped a 16-byte camera JPEG: no camera JPEG decoder is left (1 so far)",
      "warning|Dropped a 16-byte camera JPEG: no camera JPEG decoder is left (2 so far)",
      "warning|Dropped a 16-byte camera JPEG: no camera JPEG decoder is left (4 so far)",
      "warning|Dropped a 16-byte camera JPEG: no camera JPEG decoder is left (8 so far)",
  };
  EXPECT_EQ(log.Lines(), expected);
}

TEST(CameraJpegDecoder, NoStageOpens) {
  LogCapture log("camera");
  // An empty chain logs its error at construction, before any sample arrives.
  CameraJpegDecoder chain({}, nullptr, nullptr);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "error|No camera JPEG decoder could be opened; the camera's MJPG frames are dropped"});
  CameraFrame frame;
  JpegLoss loss;
  EXPECT_FALSE(chain.Decode(kSample, sizeof kSample, frame, loss));
  EXPECT_EQ(loss.reason, PictureLoss::NoDecoder);
}

// ---- the libavcodec stage ----

namespace {

cv::Mat SmoothPicture(int width, int height) {
  cv::Mat picture(height, width, CV_8UC3);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      // B = 40 + 2c and G = 60 + 2r reach at most 166 and 154 for 64 columns and 48 rows, so the
      // casts never wrap. A smooth gradient keeps JPEG loss small.
      picture.at<cv::Vec3b>(r, c) = cv::Vec3b(static_cast<std::uint8_t>(40 + c * 2),
                                              static_cast<std::uint8_t>(60 + r * 2), 150);
    }
  }
  return picture;
}

}  // namespace

TEST(MjpegDecoder, DecodesIntoPlanarYuvWithoutCopy) {
  const cv::Mat original = SmoothPicture(64, 48);
  std::vector<std::uint8_t> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", original, jpeg, {cv::IMWRITE_JPEG_QUALITY, 98}));

  pexon::video::MjpegDecoder decoder;
  ASSERT_TRUE(decoder.IsOpen());
  EXPECT_EQ(decoder.Name(), "FFmpeg (CPU)");
  EXPECT_EQ(decoder.Details(), "libavcodec mjpeg, planar YUV in memory");
  CameraFrame frame;
  // Set beforehand so the test can see that Decode resets the frame before filling it.
  frame.isPlaceholder = 1;
  std::string reason;
  ASSERT_EQ(decoder.Decode(jpeg.data(), jpeg.size(), frame, reason), JpegDecodeResult::Picture) << reason;
  EXPECT_EQ(frame.isPlaceholder, 0) << "the frame was reset";
  ASSERT_TRUE(frame.nativeBuffer);
  EXPECT_EQ(frame.layout.type, pexon::camera::kPixelPlanarYuv);
  EXPECT_EQ(frame.layout.width, 64);
  EXPECT_EQ(frame.layout.height, 48);
  EXPECT_EQ(frame.layout.fullRange, 1u) << "JPEG samples are full range";
  EXPECT_TRUE(frame.holdsPicture());

  pexon::video::CameraPixelConverter converter;
  cv::Mat bgra;
  ASSERT_TRUE(converter.ToBgra(frame.layout, bgra, reason)) << reason;
  cv::Mat bgr;
  cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
  cv::Mat difference;
  cv::absdiff(bgr, original, difference);
  const cv::Scalar mean = cv::mean(difference);
  // The mean absolute difference per channel, summed over B, G and R, must stay under 9 after the
  // round trip through JPEG at quality 98 and back to BGRA.
  EXPECT_LT(mean[0] + mean[1] + mean[2], 9.0);

  // The planes outlive the decoder's next sample: the frame holds its own reference.
  const std::uint8_t* plane = frame.layout.planes[0].data;
  const std::uint8_t firstLuma = plane[0];
  CameraFrame next;
  ASSERT_EQ(decoder.Decode(jpeg.data(), jpeg.size(), next, reason), JpegDecodeResult::Picture);
  // The second sample lands in new planes while the first frame's first luma byte stays the same,
  // so the earlier buffer was neither reused nor freed.
  EXPECT_NE(next.layout.planes[0].data, plane);
  EXPECT_EQ(plane[0], firstLuma);
  EXPECT_EQ(decoder.Decoded(), 2u);
}

TEST(MjpegDecoder, BadSamplesGiveNoPicture) {
  LogCapture log("camera");
  pexon::video::MjpegDecoder decoder;
  CameraFrame frame;
  std::string reason;
  // Empty input is refused before libavcodec is reached.
  EXPECT_EQ(decoder.Decode(nullptr, 0, frame, reason), JpegDecodeResult::NoPicture);
  EXPECT_EQ(reason, "an empty sample");

  const std::vector<std::uint8_t> garbage(300, 0x5A);
  EXPECT_EQ(decoder.Decode(garbage.data(), garbage.size(), frame, reason), JpegDecodeResult::NoPicture);
  // rfind at position 0 is a prefix test: the reason must start with "libavcodec: ".
  EXPECT_EQ(reason.rfind("libavcodec: ", 0), 0u) << reason;

  // A one-channel JPEG does not decode to 8-bit planar YUV, so it gives no picture. Sending it
  // twice checks that the format is logged once while the reason is returned each time.
  cv::Mat gray(16, 16, CV_8UC1, cv::Scalar(128));
  std::vector<std::uint8_t> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", gray, jpeg));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(decoder.Decode(jpeg.data(), jpeg.size(), frame, reason), JpegDecodeResult::NoPicture);
    EXPECT_EQ(reason, "not 8-bit planar YUV");
  }
  int told = 0;
  for (const auto& line : log.Lines()) {
    if (line.find("not 8-bit planar YUV; its frames are dropped") != std::string::npos) told += 1;
  }
  EXPECT_EQ(told, 1) << "the format is told once";
  // Four failures: the empty sample, the garbage and the two grey samples.
  EXPECT_EQ(decoder.Failed(), 4u);
}

TEST(MjpegDecoder, ChainedAfterAFailingStageTheCameraKeepsItsPictures) {
  auto gpu = std::make_shared<Script>();
  // The GPU stage fails on the first sample, so the real decoder opens and must decode that same
  // sample.
  gpu->results = {JpegDecodeResult::DecoderFailed};
  CameraJpegDecoder::Stage cpu;
  cpu.name = "FFmpeg (CPU)";
  cpu.factory = [](std::string&) -> std::unique_ptr<IJpegDecoder> {
    return std::make_unique<pexon::video::MjpegDecoder>();
  };
  auto fallbacks = std::make_shared<RecordingFallbacks>();
  CameraJpegDecoder chain(CameraJpegDecoder::Chain(JpegDecoderChoice::Auto, {StageOf("gpu", gpu, true)}, cpu),
                          nullptr, fallbacks);
  std::vector<std::uint8_t> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", SmoothPicture(32, 32), jpeg));
  CameraFrame frame;
  JpegLoss loss;
  EXPECT_TRUE(chain.Decode(jpeg.data(), jpeg.size(), frame, loss));
  EXPECT_EQ(chain.ActiveName(), "FFmpeg (CPU)");
  EXPECT_EQ(frame.decodePath, pexon::camera::kDecodeCpu);
  EXPECT_EQ(frame.layout.width, 32);
  ASSERT_EQ(fallbacks->reports.size(), 1u);
  // A DecoderFailed result is reported with the DecoderError fallback reason.
  EXPECT_EQ(fallbacks->reports[0].reason, pexon::telemetry::GpuFallbackReason::DecoderError);
}
