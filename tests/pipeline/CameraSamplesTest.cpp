/*
 * Tests SampleCameraFrame, which returns a three-channel sample of the part of a frame visible
 * through the view or fills a refusal reason, and AnswerCameraSamples, which answers Capture
 * requests waiting on a CameraSampleBridge. The quadrant picture makes it plain which part of a
 * frame a sample came from. The bridge tests run askers on threads and keep calling
 * AnswerCameraSamples until every asker has returned.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <atomic>
#include <thread>

#include "Fakes.h"
#include "pipeline/CameraSamples.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;
using pexon::frame::CameraView;
using pexon::frame::SampleCameraFrame;

namespace {

// Four quadrants: blue, green / red, white (B, G, R order).
cv::Mat Quadrants(int width, int height) {
  // Each quadrant's size uses width - width / 2 and height - height / 2, so odd sizes leave no
  // unpainted pixels.
  cv::Mat picture(height, width, CV_8UC4);
  picture(cv::Rect(0, 0, width / 2, height / 2)).setTo(cv::Scalar(255, 0, 0, 255));
  picture(cv::Rect(width / 2, 0, width - width / 2, height / 2)).setTo(cv::Scalar(0, 255, 0, 255));
  picture(cv::Rect(0, height / 2, width / 2, height - height / 2)).setTo(cv::Scalar(0, 0, 255, 255));
  picture(cv::Rect(width / 2, height / 2, width - width / 2, height - height / 2))
      .setTo(cv::Scalar(255, 255, 255, 255));
  return picture;
}

CameraFrame Frame(const cv::Mat& picture) {
  CameraFrame frame;
  frame.picture = picture;
  return frame;
}

}  // namespace

TEST(SampleCameraFrame, WholePictureWithoutZoom) {
  std::string reason;
  // A 640x480 frame without zoom gives a 320x240 BGR sample, with blue at the top left and white
  // at the bottom right.
  const auto sample = SampleCameraFrame(Frame(Quadrants(640, 480)), {}, {1920, 1080}, nullptr, reason);
  ASSERT_TRUE(sample) << reason;
  EXPECT_EQ(sample->type(), CV_8UC3);
  EXPECT_EQ(sample->size(), cv::Size(320, 240));
  EXPECT_EQ(sample->at<cv::Vec3b>(0, 0), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(sample->at<cv::Vec3b>(239, 319), cv::Vec3b(255, 255, 255));
}

TEST(SampleCameraFrame, OnlyTheVisiblePartIsSampled) {
  std::string reason;
  // Zoom 2 into the bottom right of a picture that fills the output: the white quadrant.
  auto sample = SampleCameraFrame(Frame(Quadrants(1920, 1080)), CameraView{2.0f, 1.0f, 1.0f}, {1920, 1080},
                                  nullptr, reason);
  ASSERT_TRUE(sample) << reason;
  // Zoom 2 shows a 960x540 part of the output, sampled as 320x180; NORM_INF of 0 means every pixel
  // is white.
  EXPECT_EQ(sample->size(), cv::Size(320, 180));
  EXPECT_EQ(cv::norm(*sample, cv::Mat(180, 320, CV_8UC3, cv::Scalar(255, 255, 255)), cv::NORM_INF), 0.0);

  // A pillarboxed picture (fit x 240..1680) zoomed into the top left (crop 0..960 x 0..540): the
  // visible part is output x 240..960, y 0..540, which is exactly the picture's blue quadrant.
  sample = SampleCameraFrame(Frame(Quadrants(640, 480)), CameraView{2.0f, -1.0f, -1.0f}, {1920, 1080}, nullptr,
                             reason);
  ASSERT_TRUE(sample) << reason;
  // The visible blue quadrant is 320x240 picture pixels, the size of the sample.
  EXPECT_EQ(sample->size(), cv::Size(320, 240));
  EXPECT_EQ(cv::norm(*sample, cv::Mat(240, 320, CV_8UC3, cv::Scalar(255, 0, 0)), cv::NORM_INF), 0.0);
}

TEST(SampleCameraFrame, Refusals) {
  struct Case {
    const char* name;
    CameraFrame frame;
    CameraView view;
    pexon::frame::ICameraCanvas* canvas;
    std::string reason;
  };
  CameraFrame placeholder = Frame(Quadrants(64, 48));
  placeholder.isPlaceholder = 1;
  CameraFrame onGpu;
  onGpu.gpuTexture = std::make_shared<int>(1);
  onGpu.layout.width = 64;
  onGpu.layout.height = 48;
  CameraFrame rawIncomplete;
  rawIncomplete.layout.type = pexon::camera::kPixelNv12;
  rawIncomplete.layout.width = 64;
  rawIncomplete.layout.height = 48;
  FakeCanvas canvas;
  // A tall, narrow picture sits in the middle; zoom 3 to the left shows only the band.
  const Case cases[] = {
      {"placeholder", placeholder, {}, nullptr, "the camera shows the no-camera picture"},
      {"GPU without canvas", onGpu, {}, nullptr, "the camera picture is on the GPU, with no canvas to read it back"},
      {"GPU canvas without read-back", onGpu, {}, &canvas, "the fake camera canvas draws no GPU camera pictures"},
      {"incomplete planes", rawIncomplete, {}, nullptr, "incomplete NV12 layout (64x48)"},
      {"zoom into the band", Frame(Quadrants(100, 1000)), {3.0f, -1.0f, 0.0f}, nullptr,
       "the zoom shows none of the camera picture"},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_FALSE(SampleCameraFrame(c.frame, c.view, {1920, 1080}, c.canvas, reason)) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

TEST(AnswerCameraSamples, EveryWaitingRequestGetsItsOwnCopy) {
  // Each asker thread blocks in Capture; the main thread answers until both have finished.
  pexon::frame::CameraSampleBridge bridge;
  const CameraFrame frame = Frame(Quadrants(640, 480));
  std::atomic<int> finished{0};
  pexon::frame::CameraSampleBridge::Captured results[2];
  std::thread askers[2];
  for (int i = 0; i < 2; ++i) {
    askers[i] = std::thread([&, i] {
      results[i] = bridge.Capture({}, 60000);
      finished += 1;
    });
  }
  while (finished.load() < 2) {
    pexon::frame::AnswerCameraSamples(bridge, frame, {}, {1920, 1080}, nullptr);
    std::this_thread::yield();
  }
  for (auto& t : askers) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.outcome, 0);
    EXPECT_EQ(r.result.size(), cv::Size(320, 240));
  }
  // The two results hold different pixel memory, so each request got a copy of its own.
  EXPECT_NE(results[0].result.data, results[1].result.data);
}

TEST(AnswerCameraSamples, NoSampleAnswersWithNothing) {
  LogCapture log("camera");
  pexon::frame::CameraSampleBridge bridge;
  CameraFrame placeholder = Frame(Quadrants(64, 48));
  placeholder.isPlaceholder = 1;
  pexon::frame::CameraSampleBridge::Captured result;
  std::atomic<bool> finished{false};
  std::thread asker([&] {
    result = bridge.Capture({}, 60000);
    finished = true;
  });
  while (!finished.load()) {
    // The placeholder frame is refused, so the waiting request gets outcome 1 and an empty result.
    pexon::frame::AnswerCameraSamples(bridge, placeholder, {}, {1920, 1080}, nullptr);
    std::this_thread::yield();
  }
  asker.join();
  EXPECT_EQ(result.outcome, 1);
  EXPECT_TRUE(result.result.empty());
  // However many times the loop answers, a single warning with the refusal reason is expected.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "warning|No camera sample for the green screen's set-up: the camera shows the "
                             "no-camera picture"});
}
