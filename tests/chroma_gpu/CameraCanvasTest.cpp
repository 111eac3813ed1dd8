// The Metal camera canvas: parameter block, drawing against the CPU canvas, and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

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
  // Blue ramps with x, green with y and red with x+y, so neighbouring pixels differ; max(1, …)
  // keeps a one-pixel-wide or one-high picture from dividing by zero, and for w = 67 column 66
  // gets blue 66·255/66 = 255.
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
  // The frame shares the matrix's data rather than copying it.
  frame.picture = picture;
  frame.layout.type = pexon::camera::kPixelBgra;
  frame.layout.width = picture.cols;
  frame.layout.height = picture.rows;
  return frame;
}

cv::Mat RgbaToBgra(const cv::Mat& rgba) {
  cv::Mat bgra;
  // The canvas output is read back in RGBA order; converting it lets it be compared with the BGRA
  // inputs.
  cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
  return bgra;
}

int MaxDiff(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  double most = 0;
  // reshape(1) spreads the channels into one, as minMaxLoc takes a single channel; the result is
  // the largest difference in any channel.
  cv::minMaxLoc(diff.reshape(1), nullptr, &most);
  return int(most);
}

class CameraCanvasTest : public pexon::test::GpuFixture {
 protected:
  void SetUp() override {
    GpuFixture::SetUp();
    std::string error;
    // A failed ASSERT in SetUp skips the test body, so no test runs on a null canvas.
    canvas = MetalCameraCanvas::Create(device, error);
    ASSERT_TRUE(canvas) << error;
  }

  cv::Mat DrawOnGpu(const cv::Mat& picture, const CameraCanvasGeometry& geometry) {
    std::string error;
    // Each call uploads and draws anew, and returns the output converted to BGRA.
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
  // The last argument mirrors, which shows as p.mirror 1 below.
  CameraCanvasGeometry geometry = PlaceCamera({1920, 1080}, {1280, 720}, CameraView{}, false, true);
  PixelLayout layout;
  layout.type = pexon::camera::kPixelNv12;
  layout.width = 1280, layout.height = 720;
  layout.bt709 = 1, layout.fullRange = 0;
  auto p = pexon::gpu::MakeCameraCanvasShaderParams(layout, geometry);
  // Each row maps (Y, Cb, Cr, 1) to one colour, its fourth entry folding in the offsets: for
  // BT.709 limited range red's is −(1.1644·16/255 + 1.7927·128/255) = −(0.0731 + 0.8999) =
  // −0.9729, green's −(0.0731 − 0.2132·128/255 − 0.5329·128/255) = 0.3015.
  EXPECT_NEAR(p.rowRed[0], 1.1644, 1e-4);
  EXPECT_NEAR(p.rowRed[2], 1.7927, 1e-4);
  EXPECT_NEAR(p.rowGreen[1], -0.2132, 1e-4);
  EXPECT_NEAR(p.rowGreen[2], -0.5329, 1e-4);
  EXPECT_NEAR(p.rowBlue[1], 2.1124, 1e-4);
  EXPECT_NEAR(p.rowRed[3], -0.9729, 1e-4);
  EXPECT_NEAR(p.rowGreen[3], 0.3015, 1e-4);
  EXPECT_NEAR(p.rowBlue[3], -1.1334, 1e-4);
  // Red takes nothing from Cb and blue nothing from Cr.
  EXPECT_EQ(p.rowRed[1], 0.f);
  EXPECT_EQ(p.rowBlue[2], 0.f);
  // NV12 is source kind 1; below, planar YUV is 3, YUY2 is 2 and the four-byte layouts are 0.
  EXPECT_EQ(p.sourceKind, 1);
  EXPECT_EQ(p.chromaShiftX, 1);
  EXPECT_EQ(p.chromaShiftY, 1);
  EXPECT_EQ(p.mirror, 1);
  // placement holds the fitted rectangle as x, y, width, height, the order FourTexelReference
  // reads it in.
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
  // Full range has no luma offset, leaving only the chroma one: −128/255 times 1.402.
  EXPECT_NEAR(p.rowRed[3], -0.5019608 * 1.402, 1e-4);

  layout.type = pexon::camera::kPixelYuy2;
  p = pexon::gpu::MakeCameraCanvasShaderParams(layout, geometry);
  EXPECT_EQ(p.sourceKind, 2);
  EXPECT_EQ(p.chromaShiftX, 1);
  EXPECT_EQ(p.chromaShiftY, 0);
}

TEST(CameraCanvasParams, FourBytePicturesCarryNoConversion) {
  const CameraCanvasGeometry geometry = PlaceCamera({640, 360}, {640, 360}, CameraView{}, false, false);
  // Both types carry no matrix, even with bt709 set: every row entry is zero and the source kind
  // is 0.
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
  // An odd-sized picture at 1:1 must come back bit for bit, and mirrored exactly as cv::flip
  // around the vertical axis gives it.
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
    // clone gives the comparison its own copy of what the CPU canvas returned.
    const cv::Mat expected = cpu.Draw(picture, geometry).clone();
    ASSERT_EQ(gpu.size(), expected.size());
    // Bilinear rounding differs by a step at most; the black bands must match exactly.
    EXPECT_LE(MaxDiff(gpu, expected), 3) << c.output << " " << c.source;
    const cv::Rect& fit = geometry.fit;
    // Only one band is checked, when the fit leaves one: at the left unmirrored, or at the right
    // edge when mirrored; it must be opaque black (0, 0, 0, 255).
    if (fit.x > 0) {
      const cv::Rect band(geometry.mirror ? c.output.width - fit.x : 0, 0, fit.x, c.output.height);
      EXPECT_EQ(MaxDiff(gpu(band), cv::Mat(band.size(), CV_8UC4, cv::Scalar(0, 0, 0, 255))), 0);
    }
  }
}

// The canvas kernel's arithmetic, one pixel at a time from its four texels: bilinear with 8-bit
// weights, black (alpha 255) outside the placement. Takes and gives BGRA.
cv::Mat FourTexelReference(const cv::Mat& bgra, const CameraCanvasGeometry& geometry) {
  PixelLayout layout;
  layout.type = pexon::camera::kPixelBgra;
  layout.width = bgra.cols, layout.height = bgra.rows;
  const auto p = pexon::gpu::MakeCameraCanvasShaderParams(layout, geometry);
  struct Tap {
    int i0, i1, w;
    bool inside;
  };
  // At 1:1, say output 4 over source 4, o = 1 gives canvas 1.5 and s = 1.0 with weight 0, which is
  // why the copy path reproduces the picture exactly.
  auto tap = [](int o, int outSize, int cropAt, int cropSize, int placeAt, int placeSize, int sourceSize) {
    // canvas is the output pixel's centre carried into the crop; positions outside the placement
    // get no taps and stay black.
    const double canvas = cropAt + (o + 0.5) * double(cropSize) / double(outSize);
    if (canvas < placeAt || canvas >= double(placeAt) + placeSize) return Tap{0, 0, 0, false};
    // s puts texel centres at whole numbers and is clamped to the picture, so i1 below stops at
    // the last texel.
    const double s = std::clamp((canvas - placeAt) * double(sourceSize) / double(placeSize) - 0.5, 0.0,
                                double(sourceSize - 1));
    Tap t{int(s), std::min(int(s) + 1, sourceSize - 1), int(std::lround((s - int(s)) * 256.0)), true};
    // The fraction becomes a weight out of 256; when it rounds up to 256, e.g. s = 2.999 gives
    // lround(255.744) = 256, the tap moves wholly onto i1 with weight 0.
    if (t.w >= 256) t.i0 = t.i1, t.w = 0;
    return t;
  };
  const int W = p.outputSize[0], H = p.outputSize[1];
  cv::Mat out(H, W, CV_8UC4, cv::Scalar(0, 0, 0, 255));
  for (int y = 0; y < H; ++y) {
    const Tap ty = tap(y, H, p.crop[1], p.crop[3], p.placement[1], p.placement[3], bgra.rows);
    // A row outside the placement skips all its columns, leaving them black with alpha 255.
    for (int x = 0; x < W && ty.inside; ++x) {
      // The mirror reflects the output column before mapping, so column x samples as W−1−x.
      const Tap tx = tap(p.mirror == 1 ? W - 1 - x : x, W, p.crop[0], p.crop[2], p.placement[0], p.placement[2], bgra.cols);
      if (!tx.inside) continue;
      for (int c = 0; c < 4; ++c) {
        const int top = bgra.at<cv::Vec4b>(ty.i0, tx.i0)[c] * (256 - tx.w) + bgra.at<cv::Vec4b>(ty.i0, tx.i1)[c] * tx.w;
        const int bottom = bgra.at<cv::Vec4b>(ty.i1, tx.i0)[c] * (256 - tx.w) + bgra.at<cv::Vec4b>(ty.i1, tx.i1)[c] * tx.w;
        // Two 256-step blends give weights summing to 65536; adding 32768 before shifting by 16
        // rounds to nearest.
        out.at<cv::Vec4b>(y, x)[c] = uint8_t((top * (256 - ty.w) + bottom * ty.w + 32768) >> 16);
      }
    }
  }
  return out;
}

// The copy path (1:1, mirrored or not) and the separable resampler, in their AVX2 and baseline
// variants, on widths that leave a remainder after every vector width, one pixel wide included:
// exactly the four-texel arithmetic, and within a step of the CPU canvas.
TEST_F(CameraCanvasTest, EveryKernelVariantDrawsWhatTheFourTexelFormulaGives) {
  pexon::frame::CpuCameraCanvas cpu;
  const cv::Size sizes[] = {{1, 7}, {3, 2}, {17, 9}, {33, 12}, {67, 41}};
  // ForEachKernelVariant runs the body once per kernel variant and passes its name for the failure
  // messages.
  ForEachKernelVariant([&](const char* variant) {
    for (const cv::Size size : sizes) {
      const cv::Mat picture = Gradient(size.width, size.height);
      for (const bool mirror : {false, true}) {
        // 1:1: the picture itself.
        const CameraCanvasGeometry same = PlaceCamera(size, size, CameraView{}, false, mirror);
        cv::Mat expected = picture.clone();
        // cv::flip with flag 1 overwrites the clone with the left-right mirror.
        if (mirror) cv::flip(picture, expected, 1);
        EXPECT_EQ(MaxDiff(DrawOnGpu(picture, same), expected), 0) << variant << " 1:1 " << size << " " << mirror;
        // Scaled up with bands, scaled down, zoomed in.
        const struct {
          cv::Size output;
          CameraView view;
        } scaled[] = {{{size.width * 2 + 3, size.height * 2 + 1}, CameraView{}},
                      {{std::max(1, size.width * 2 / 3), std::max(1, size.height * 2 / 3)}, CameraView{}},
                      {size, CameraView{2.0f, 0.5f, -0.3f}}};
        for (const auto& s : scaled) {
          const CameraCanvasGeometry geometry = PlaceCamera(s.output, size, s.view, false, mirror);
          // Placements that come out empty leave nothing to draw and are skipped.
          if (geometry.output.width <= 0 || geometry.fit.width <= 0 || geometry.fit.height <= 0) continue;
          const cv::Mat gpu = DrawOnGpu(picture, geometry);
          EXPECT_EQ(MaxDiff(gpu, FourTexelReference(picture, geometry)), 0)
              << variant << " " << size << " -> " << s.output << " " << mirror;
          // The CPU canvas rounds a zoomed crop of a small picture differently.
          if (size.width >= 16 && s.view.zoom <= 1.f) {
            // The same tolerance of 3 as in DrawsWhatTheCpuCanvasDraws.
            EXPECT_LE(MaxDiff(gpu, cpu.Draw(picture, geometry).clone()), 3)
                << variant << " cpu " << size << " -> " << s.output << " " << mirror;
          }
        }
      }
    }
  });
}

TEST_F(CameraCanvasTest, RefusesWhatItCannotDraw) {
  std::string error;
  // Draw before any upload is refused.
  EXPECT_FALSE(canvas->Draw(PlaceCamera({64, 36}, {64, 36}, CameraView{}, false, false), error));
  EXPECT_EQ(error, "no camera frame uploaded");

  CameraFrame empty;
  EXPECT_FALSE(canvas->Upload(empty, error));
  EXPECT_EQ(error, "the camera frame has no picture");

  // The NV12 frame is refused by its type alone, as the canvas takes only BGRA pictures in memory.
  uint8_t planes[16] = {};
  CameraFrame nv12;
  nv12.layout.type = pexon::camera::kPixelNv12;
  nv12.layout.width = 4, nv12.layout.height = 2;
  nv12.layout.planes[0].data = planes;
  nv12.layout.planes[1].data = planes + 8;
  EXPECT_FALSE(canvas->Upload(nv12, error));
  EXPECT_EQ(error, "the Metal canvas draws BGRA pictures in memory, not a NV12 picture");

  CameraFrame onGpu = BgraFrame(Gradient(8, 8));
  // A BGRA frame that carries a GPU texture is refused although a picture in memory is also
  // present.
  onGpu.gpuTexture = std::make_shared<int>(1);
  onGpu.layout.width = 8, onGpu.layout.height = 8;
  EXPECT_FALSE(canvas->Upload(onGpu, error));
  EXPECT_EQ(error, "the Metal canvas draws BGRA pictures in memory, not a BGRA picture on the GPU");

  CameraFrame threeBytes = BgraFrame(cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
  EXPECT_FALSE(canvas->Upload(threeBytes, error));
  EXPECT_EQ(error, "the camera's BGRA picture is not 4 bytes a pixel");

  ASSERT_TRUE(canvas->Upload(BgraFrame(Gradient(192, 108)), error)) << error;
  // The geometry was placed for 128x72 while 192x108 was uploaded; Draw compares the source size
  // and names both.
  EXPECT_FALSE(canvas->Draw(PlaceCamera({64, 36}, {128, 72}, CameraView{}, false, false), error));
  EXPECT_EQ(error, "the geometry is for a 128x72 frame, the uploaded one is 192x108");
  CameraCanvasGeometry empty2 = PlaceCamera({64, 36}, {192, 108}, CameraView{}, false, false);
  // A zero-width crop leaves nothing to sample.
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
  // Rows are written at the buffer's own BytesPerRow, which may exceed 32·4 bytes.
  for (int y = 0; y < 16; ++y) std::memcpy(buffer->BaseAddress() + y * buffer->BytesPerRow(), picture.ptr(y), 32 * 4);
  // detach hands the buffer's reference to the frame, whose deleter releases it when the last
  // holder lets go.
  mtl::PixelBuffer* raw = buffer.detach();
  CameraFrame frame;
  frame.nativeBuffer = std::shared_ptr<void>(raw, [](void* p) { mtl::Release(p); });
  // The picture wraps the buffer's memory at its row step, so Upload sees a picture lying inside a
  // camera buffer.
  frame.picture = cv::Mat(16, 32, CV_8UC4, raw->BaseAddress(), raw->BytesPerRow());
  std::string error;
  ASSERT_TRUE(canvas->Upload(frame, error)) << error;
  ASSERT_TRUE(canvas->Draw(PlaceCamera({32, 16}, {32, 16}, CameraView{}, false, false), error)) << error;
  EXPECT_EQ(MaxDiff(RgbaToBgra(Read(canvas->Output().native)), picture), 0);

  // A picture that claims another size than its buffer is refused.
  CameraFrame wrong = frame;
  wrong.picture = cv::Mat(8, 16, CV_8UC4, raw->BaseAddress(), raw->BytesPerRow());
  // The refused upload also drops the frame uploaded before it: the next Draw finds none.
  EXPECT_FALSE(canvas->Upload(wrong, error));
  EXPECT_EQ(error, "the camera's buffer is not the frame's 16x8 32BGRA picture");
  EXPECT_FALSE(canvas->Draw(PlaceCamera({32, 16}, {16, 8}, CameraView{}, false, false), error));
  EXPECT_EQ(error, "no camera frame uploaded");
}

// A picture in plain memory whose rows suit the GPU is read where it lies: the canvas holds a
// reference to it until it has moved on and its draws have run, so a camera that refills only
// pictures nobody else holds cannot write under a draw.
TEST_F(CameraCanvasTest, APictureInMemoryIsReadInPlaceAndHeldUntilItsDrawsHaveRun) {
  // CV_XADD with 0 reads the shared reference count atomically without changing it.
  auto references = [](const cv::Mat& m) { return CV_XADD(&m.u->refcount, 0); };
  const cv::Mat whole = Gradient(80, 40);
  const cv::Mat picture = whole(cv::Rect(8, 4, 64, 24));  // a view: rows further apart than its width
  std::string error;
  {
    CameraFrame frame = BgraFrame(picture);
    ASSERT_TRUE(canvas->Upload(frame, error)) << error;
  }
  // The frame has left its scope, so whole and picture account for two references; any more is the
  // canvas's hold.
  EXPECT_GT(references(whole), 2) << "the canvas does not hold the picture it reads";
  ASSERT_TRUE(canvas->Draw(PlaceCamera({64, 24}, {64, 24}, CameraView{}, false, false), error)) << error;
  EXPECT_EQ(MaxDiff(RgbaToBgra(Read(canvas->Output().native)), picture), 0);

  // The next picture takes its place; once the draws are done the first is let go.
  const cv::Mat next = Gradient(64, 24);
  ASSERT_TRUE(canvas->Upload(BgraFrame(next), error)) << error;
  ASSERT_TRUE(canvas->Draw(PlaceCamera({64, 24}, {64, 24}, CameraView{}, false, false), error)) << error;
  EXPECT_EQ(MaxDiff(RgbaToBgra(Read(canvas->Output().native)), next), 0);
  // The hold ends only after the GPU has run the draws that read the picture, which happens
  // asynchronously, so the count is polled for up to ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (references(whole) > 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(references(whole), 2) << "the canvas still holds a picture it no longer reads";
}

TEST_F(CameraCanvasTest, AFailedCommandBufferFailsEveryLaterUploadAndDraw) {
  std::string error;
  ASSERT_TRUE(canvas->Upload(BgraFrame(Gradient(16, 16)), error)) << error;
  // Draw still returns true: the failed command buffer is only seen after it has run, and Finish
  // comes before the next call.
  mtl::hooks::FailNextCommandBuffers(1);
  ASSERT_TRUE(canvas->Draw(PlaceCamera({16, 16}, {16, 16}, CameraView{}, false, false), error)) << error;
  Finish();
  EXPECT_FALSE(canvas->Draw(PlaceCamera({16, 16}, {16, 16}, CameraView{}, false, false), error));
  // rfind at position 0 checks that the error starts with the prefix.
  EXPECT_EQ(error.rfind("a Metal command buffer of the camera canvas failed: ", 0), 0u) << error;
  // The failure sticks: each later upload is refused with the same prefix.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(canvas->Upload(BgraFrame(Gradient(16, 16)), error));
    EXPECT_EQ(error.rfind("a Metal command buffer of the camera canvas failed: ", 0), 0u) << error;
  }
}
