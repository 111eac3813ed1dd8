// The Metal camera canvas: parameter block, drawing against the CPU canvas, and its refusals.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "chroma_gpu/GpuFixture.h"
#include "pipeline/CpuCameraCanvas.h"
#include "pipeline/gpu/MetalCameraCanvas.h"

using pexon::camera::PixelLayout;
using pexon::frame::CameraCanvasGeometry;
using pexon::frame::CameraView;
using pexon::frame::PlaceCamera;

namespace {

// A picture with a different colour at every pixel, smooth enough for bilinear comparisons.
cv::Mat Gradient(int w, int h) {
  cv::Mat picture(h, w, CV_8UC4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      picture.at<cv::Vec4b>(y, x) = cv::Vec4b(uint8_t(x * 255 / std::max(1, w - 1)), uint8_t(y * 255 / std::max(1, h - 1)),
                                              uint8_t((x + y) * 127 / std::max(1, w + h)), 255);
    }
  }
  return picture;
}

CameraFrame BgraFrame(const cv::Mat& picture) {
  CameraFrame frame;
  frame.picture = picture;
  frame.layout.type = pexon::camera::kPixelBgra;
  frame.layout.width = picture.cols;
  frame.layout.height = picture.rows;
  return frame;
}

cv::Mat RgbaToBgra(const cv::Mat& rgba) {
  cv::Mat bgra;
  cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
  return bgra;
}

int MaxDiff(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  double most = 0;
  cv::minMaxLoc(diff.reshape(1), nullptr, &most);
  return int(most);
}

class CameraCanvasTest : public pexon::test::GpuFixture {
 protected:
  void SetUp() override {
    GpuFixture::SetUp();
    std::string error;
    canvas = MetalCameraCanvas::Create(device, error);
    ASSERT_TRUE(canvas) << error;
  }

  cv::Mat DrawOnGpu(const cv::Mat& picture, const CameraCanvasGeometry& geometry) {
    std::string error;
    EXPECT_TRUE(canvas->Upload(BgraFrame(picture), error)) << error;
    EXPECT_TRUE(canvas->Draw(geometry, error)) << error;
    const GPUTextureHandle out = canvas->Output();
    EXPECT_EQ(out.borrowed, 1);
    EXPECT_EQ(out.width, geometry.output.width);
    return RgbaToBgra(Read(out.native));
  }

  std::unique_ptr<MetalCameraCanvas> canvas;
};

}  // namespace

TEST(CameraCanvasParams, ConversionRowsFollowTheMatrixAndRange) {
  CameraCanvasGeometry geometry = PlaceCamera({1920, 1080}, {1280, 720}, CameraView{}, false, true);
  PixelLayout layout;
  layout.type = pexon::camera::kPixelNv12;
  layout.width = 1280, layout.height = 720;
  layout.bt709 = 1, layout.fullRange = 0;
  auto p = pexon::gpu::MakeCameraCanvasShaderParams(layout, geometry);
  EXPECT_NEAR(p.rowRed[0], 1.1644, 1e-4);
  EXPECT_NEAR(p.rowRed[2], 1.7927, 1e-4);
  EXPECT_NEAR(p.rowGreen[1], -0.2132, 1e-4);
  EXPECT_NEAR(p.rowGreen[2], -0.5329, 1e-4);
  EXPECT_NEAR(p.rowBlue[1], 2.1124, 1e-4);
  EXPECT_NEAR(p.rowRed[3], -0.9729, 1e-4);
  EXPECT_NEAR(p.rowGreen[3], 0.3015, 1e-4);
  EXPECT_NEAR(p.rowBlue[3], -1.1334, 1e-4);
  EXPECT_EQ(p.rowRed[1], 0.f);
  EXPECT_EQ(p.rowBlue[2], 0.f);
  EXPECT_EQ(p.sourceKind, 1);
  EXPECT_EQ(p.chromaShiftX, 1);
  EXPECT_EQ(p.chromaShiftY, 1);
  EXPECT_EQ(p.mirror, 1);
  EXPECT_EQ(p.placement[2], geometry.fit.width);
  EXPECT_EQ(p.outputSize[0], 1920);
  EXPECT_EQ(p.sourceSize[1], 720);

  // BT.601 full range: Ys 1, no offsets from the luma range.
  layout.type = pexon::camera::kPixelPlanarYuv;
  layout.bt709 = 0, layout.fullRange = 1, layout.chromaShiftX = 1, layout.chromaShiftY = 0;
  p = pexon::gpu::MakeCameraCanvasShaderParams(layout, geometry);
  EXPECT_EQ(p.sourceKind, 3);
  EXPECT_EQ(p.chromaShiftX, 1);
  EXPECT_EQ(p.chromaShiftY, 0);
  EXPECT_FLOAT_EQ(p.rowRed[0], 1.f);
  EXPECT_NEAR(p.rowRed[2], 1.402, 1e-4);
  EXPECT_NEAR(p.rowBlue[1], 1.772, 1e-4);
  EXPECT_NEAR(p.rowRed[3], -0.5019608 * 1.402, 1e-4);

  layout.type = pexon::camera::kPixelYuy2;
  p = pexon::gpu::MakeCameraCanvasShaderParams(layout, geometry);
  EXPECT_EQ(p.sourceKind, 2);
  EXPECT_EQ(p.chromaShiftX, 1);
  EXPECT_EQ(p.chromaShiftY, 0);
}

TEST(CameraCanvasParams, FourBytePicturesCarryNoConversion) {
  const CameraCanvasGeometry geometry = PlaceCamera({640, 360}, {640, 360}, CameraView{}, false, false);
  for (uint32_t type : {pexon::camera::kPixelBgra, pexon::camera::kPixelBgr24}) {
    PixelLayout layout;
    layout.type = type;
    layout.width = 640, layout.height = 360, layout.bt709 = 1;
    const auto p = pexon::gpu::MakeCameraCanvasShaderParams(layout, geometry);
    EXPECT_EQ(p.sourceKind, 0);
    EXPECT_EQ(p.mirror, 0);
    EXPECT_EQ(p.chromaShiftX, 0);
    for (float v : p.rowRed) EXPECT_EQ(v, 0.f);
    for (float v : p.rowGreen) EXPECT_EQ(v, 0.f);
    for (float v : p.rowBlue) EXPECT_EQ(v, 0.f);
  }
}

TEST_F(CameraCanvasTest, SameSizeWithoutZoomReproducesThePictureAndItsMirror) {
  const cv::Mat picture = Gradient(67, 41);
  CameraCanvasGeometry geometry = PlaceCamera({67, 41}, {67, 41}, CameraView{}, false, false);
  EXPECT_EQ(MaxDiff(DrawOnGpu(picture, geometry), picture), 0);

  geometry.mirror = true;
  cv::Mat flipped;
  cv::flip(picture, flipped, 1);
  EXPECT_EQ(MaxDiff(DrawOnGpu(picture, geometry), flipped), 0);
}

TEST_F(CameraCanvasTest, DrawsWhatTheCpuCanvasDraws) {
  struct Case {
    cv::Size output, source;
    CameraView view;
    bool mirror;
  };
  const Case cases[] = {
      {{160, 90}, {64, 48}, CameraView{}, false},                 // pillar box
      {{96, 96}, {128, 72}, CameraView{}, true},                  // letter box, mirrored
      {{160, 90}, {160, 90}, CameraView{2.0f, 0.5f, -0.3f}, false},  // zoom and pan
  };
  pexon::frame::CpuCameraCanvas cpu;
  for (const Case& c : cases) {
    const cv::Mat picture = Gradient(c.source.width, c.source.height);
    const CameraCanvasGeometry geometry = PlaceCamera(c.output, c.source, c.view, false, c.mirror);
    const cv::Mat gpu = DrawOnGpu(picture, geometry);
    const cv::Mat expected = cpu.Draw(picture, geometry).clone();
    ASSERT_EQ(gpu.size(), expected.size());
    // Bilinear rounding differs by a step at most; the black bands must match exactly.
    EXPECT_LE(MaxDiff(gpu, expected), 3) << c.output << " " << c.source;
    const cv::Rect& fit = geometry.fit;
    if (fit.x > 0) {
      const cv::Rect band(geometry.mirror ? c.output.width - fit.x : 0, 0, fit.x, c.output.height);
      EXPECT_EQ(MaxDiff(gpu(band), cv::Mat(band.size(), CV_8UC4, cv::Scalar(0, 0, 0, 255))), 0);
    }
  }
}

TEST_F(CameraCanvasTest, RefusesWhatItCannotDraw) {
  std::string error;
  EXPECT_FALSE(canvas->Draw(PlaceCamera({64, 36}, {64, 36}, CameraView{}, false, false), error));
  EXPECT_EQ(error, "no camera frame uploaded");

  CameraFrame empty;
  EXPECT_FALSE(canvas->Upload(empty, error));
  EXPECT_EQ(error, "the camera frame has no picture");

  uint8_t planes[16] = {};
  CameraFrame nv12;
  nv12.layout.type = pexon::camera::kPixelNv12;
  nv12.layout.width = 4, nv12.layout.height = 2;
  nv12.layout.planes[0].data = planes;
  nv12.layout.planes[1].data = planes + 8;
  EXPECT_FALSE(canvas->Upload(nv12, error));
  EXPECT_EQ(error, "the Metal canvas draws BGRA pictures in memory, not a NV12 picture");

  CameraFrame onGpu = BgraFrame(Gradient(8, 8));
  onGpu.gpuTexture = std::make_shared<int>(1);
  onGpu.layout.width = 8, onGpu.layout.height = 8;
  EXPECT_FALSE(canvas->Upload(onGpu, error));
  EXPECT_EQ(error, "the Metal canvas draws BGRA pictures in memory, not a BGRA picture on the GPU");

  CameraFrame threeBytes = BgraFrame(cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
  EXPECT_FALSE(canvas->Upload(threeBytes, error));
  EXPECT_EQ(error, "the camera's BGRA picture is not 4 bytes a pixel");

  ASSERT_TRUE(canvas->Upload(BgraFrame(Gradient(192, 108)), error)) << error;
  EXPECT_FALSE(canvas->Draw(PlaceCamera({64, 36}, {128, 72}, CameraView{}, false, false), error));
  EXPECT_EQ(error, "the geometry is for a 128x72 frame, the uploaded one is 192x108");
  CameraCanvasGeometry empty2 = PlaceCamera({64, 36}, {192, 108}, CameraView{}, false, false);
  empty2.crop.width = 0;
  EXPECT_FALSE(canvas->Draw(empty2, error));
  EXPECT_EQ(error, "empty camera canvas geometry");

  cv::Mat memory;
  PixelLayout layout;
  EXPECT_FALSE(canvas->ReadGpuPicture(BgraFrame(Gradient(4, 4)), memory, layout, error));
  EXPECT_EQ(error, "the metal camera canvas draws no GPU camera pictures");
}

TEST_F(CameraCanvasTest, ViewsACameraBufferWithoutCopyAndChecksItsShape) {
  auto buffer = mtl::PixelBuffer::Create(32, 16, mtl::kFourCC_BGRA);
  ASSERT_TRUE(buffer);
  const cv::Mat picture = Gradient(32, 16);
  for (int y = 0; y < 16; ++y) std::memcpy(buffer->BaseAddress() + y * buffer->BytesPerRow(), picture.ptr(y), 32 * 4);
  mtl::PixelBuffer* raw = buffer.detach();
  CameraFrame frame;
  frame.nativeBuffer = std::shared_ptr<void>(raw, [](void* p) { mtl::Release(p); });
  frame.picture = cv::Mat(16, 32, CV_8UC4, raw->BaseAddress(), raw->BytesPerRow());
  std::string error;
  ASSERT_TRUE(canvas->Upload(frame, error)) << error;
  ASSERT_TRUE(canvas->Draw(PlaceCamera({32, 16}, {32, 16}, CameraView{}, false, false), error)) << error;
  EXPECT_EQ(MaxDiff(RgbaToBgra(Read(canvas->Output().native)), picture), 0);

  // A picture that claims another size than its buffer is refused.
  CameraFrame wrong = frame;
  wrong.picture = cv::Mat(8, 16, CV_8UC4, raw->BaseAddress(), raw->BytesPerRow());
  EXPECT_FALSE(canvas->Upload(wrong, error));
  EXPECT_EQ(error, "the camera's buffer is not the frame's 16x8 32BGRA picture");
  EXPECT_FALSE(canvas->Draw(PlaceCamera({32, 16}, {16, 8}, CameraView{}, false, false), error));
  EXPECT_EQ(error, "no camera frame uploaded");
}

TEST_F(CameraCanvasTest, AFailedCommandBufferFailsEveryLaterUploadAndDraw) {
  std::string error;
  ASSERT_TRUE(canvas->Upload(BgraFrame(Gradient(16, 16)), error)) << error;
  mtl::hooks::FailNextCommandBuffers(1);
  ASSERT_TRUE(canvas->Draw(PlaceCamera({16, 16}, {16, 16}, CameraView{}, false, false), error)) << error;
  Finish();
  EXPECT_FALSE(canvas->Draw(PlaceCamera({16, 16}, {16, 16}, CameraView{}, false, false), error));
  EXPECT_EQ(error.rfind("a Metal command buffer of the camera canvas failed: ", 0), 0u) << error;
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(canvas->Upload(BgraFrame(Gradient(16, 16)), error));
    EXPECT_EQ(error.rfind("a Metal command buffer of the camera canvas failed: ", 0), 0u) << error;
  }
}
