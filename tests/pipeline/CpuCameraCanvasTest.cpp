/*
 * Checks how PlaceCamera fits a camera picture of any aspect into a fixed output size and zooms
 * and pans a crop of it, and how CpuCameraCanvas::Draw paints that geometry into a BGRA picture.
 * Each Draw test first builds the geometry and then passes it to Draw with a CV_8UC4 picture of
 * exactly the size the geometry was built for. The tests read single pixels at the band edges or
 * compare whole outputs with NORM_INF, so an off-by-one in the fit or crop, a band that is not
 * opaque black, or a changed source all fail.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "pipeline/CameraCanvasGeometry.h"
#include "pipeline/CpuCameraCanvas.h"

using pexon::frame::CameraView;
using pexon::frame::PlaceCamera;

namespace {

// Bands outside the fitted picture must be black with full alpha, not transparent, and every band
// check compares all four channels against this value.
const cv::Vec4b kBlack(0, 0, 0, 255);

// A picture whose four quadrants have their own colour.
cv::Mat Quadrants(int width, int height) {
  // Colours are BGRA: top left is blue, top right green, bottom left red and bottom right white.
  // The right and bottom quadrants take width - width / 2 and height - height / 2, so an odd size
  // still covers every pixel; for example, width 9 splits into 4 and 5 columns.
  cv::Mat picture(height, width, CV_8UC4);
  picture(cv::Rect(0, 0, width / 2, height / 2)).setTo(cv::Scalar(255, 0, 0, 255));
  picture(cv::Rect(width / 2, 0, width - width / 2, height / 2)).setTo(cv::Scalar(0, 255, 0, 255));
  picture(cv::Rect(0, height / 2, width / 2, height - height / 2)).setTo(cv::Scalar(0, 0, 255, 255));
  picture(cv::Rect(width / 2, height / 2, width - width / 2, height - height / 2))
      .setTo(cv::Scalar(255, 255, 255, 255));
  return picture;
}

}  // namespace

TEST(PlaceCamera, FitAndCrop) {
  // Every case fits into 1920x1080. 640x480 scales by 1080 / 480 = 2.25 to 1440 wide, centred at x
  // = (1920 - 1440) / 2 = 240, and 1920x540 stays 540 high at y = 270. Zoom 2 gives a 960x540 crop
  // centred at (480, 270). Zoom 4 is held at 3, giving 640x360 at (640, 360), and a zoom of 1.0005
  // counts as none. Pan 0 centres the crop, 1 reaches the right or bottom edge and -1 the left or
  // top. Values beyond that are clamped, so 5 gives x = 960 and -3 gives y = 0. With noZoom the
  // view is ignored.
  struct Case {
    const char* name;
    cv::Size source;
    CameraView view;
    bool noZoom;
    cv::Rect fit, crop;
  } cases[] = {
      {"same aspect", {1280, 720}, {}, false, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
      {"4:3 pillarbox", {640, 480}, {}, false, {240, 0, 1440, 1080}, {0, 0, 1920, 1080}},
      {"wide letterbox", {1920, 540}, {}, false, {0, 270, 1920, 540}, {0, 0, 1920, 1080}},
      {"zoom 2 centred", {1920, 1080}, {2.0f, 0, 0}, false, {0, 0, 1920, 1080}, {480, 270, 960, 540}},
      {"zoom 4 is zoom 3", {1920, 1080}, {4.0f, 0, 0}, false, {0, 0, 1920, 1080}, {640, 360, 640, 360}},
      {"zoom 1.0005 is no zoom", {1920, 1080}, {1.0005f, 0.5f, 0.5f}, false, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
      {"pan 5 is the right edge", {1920, 1080}, {2.0f, 5.0f, 0}, false, {0, 0, 1920, 1080}, {960, 270, 960, 540}},
      {"pan to the top left", {1920, 1080}, {2.0f, -1.0f, -3.0f}, false, {0, 0, 1920, 1080}, {0, 0, 960, 540}},
      {"no zoom for the placeholder", {1920, 1080}, {3.0f, 1, 1}, true, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
  };
  for (const auto& c : cases) {
    // The last argument asks for mirroring, and the geometry keeps it. The geometry also records
    // the source size that Draw later checks the picture against.
    const auto g = PlaceCamera({1920, 1080}, c.source, c.view, c.noZoom, true);
    EXPECT_EQ(g.fit, c.fit) << c.name;
    EXPECT_EQ(g.crop, c.crop) << c.name;
    EXPECT_EQ(g.source, c.source);
    EXPECT_TRUE(g.mirror);
  }
}

TEST(CpuCameraCanvas, PillarboxBandsAreOpaqueBlack) {
  cv::Mat source(480, 640, CV_8UC4, cv::Scalar(10, 20, 30, 255));
  pexon::frame::CpuCameraCanvas canvas;
  // 640x480 fits as 1440x1080 at x = 240, so columns 240 to 1679 hold the picture, columns 239 and
  // 1680 are the first band pixels on each side, and row 540 is at mid-height.
  const cv::Mat out = canvas.Draw(source, PlaceCamera({1920, 1080}, source.size(), {}, false, false));
  ASSERT_EQ(out.size(), cv::Size(1920, 1080));
  EXPECT_EQ(out.at<cv::Vec4b>(0, 0), kBlack);
  EXPECT_EQ(out.at<cv::Vec4b>(540, 239), kBlack);
  EXPECT_EQ(out.at<cv::Vec4b>(540, 240), cv::Vec4b(10, 20, 30, 255));
  EXPECT_EQ(out.at<cv::Vec4b>(1079, 1679), cv::Vec4b(10, 20, 30, 255));
  EXPECT_EQ(out.at<cv::Vec4b>(1079, 1680), kBlack);
  EXPECT_EQ(out.at<cv::Vec4b>(0, 1919), kBlack);
}

TEST(CpuCameraCanvas, LetterboxBandsAboveAndBelow) {
  cv::Mat source(2, 8, CV_8UC4, cv::Scalar(1, 2, 3, 255));
  pexon::frame::CpuCameraCanvas canvas;
  // An 8x2 picture in an 8x8 output keeps scale 1 and sits at y = (8 - 2) / 2 = 3, so only rows 3
  // and 4 show it.
  const cv::Mat out = canvas.Draw(source, PlaceCamera({8, 8}, source.size(), {}, false, false));
  for (int r = 0; r < 8; ++r) {
    const cv::Vec4b expected = (r >= 3 && r < 5) ? cv::Vec4b(1, 2, 3, 255) : kBlack;
    for (int c = 0; c < 8; ++c) ASSERT_EQ(out.at<cv::Vec4b>(r, c), expected) << r << "," << c;
  }
}

TEST(CpuCameraCanvas, FittingPictureIsReturnedAsItIs) {
  cv::Mat source = Quadrants(8, 8);
  pexon::frame::CpuCameraCanvas canvas;
  const cv::Mat out = canvas.Draw(source, PlaceCamera({8, 8}, source.size(), {}, false, false));
  // With the same size, no zoom and no mirror, Draw returns a header on the source buffer instead
  // of drawing into a new one.
  EXPECT_EQ(out.data, source.data) << "no step runs, no copy";
}

TEST(CpuCameraCanvas, ZoomPanAndMirror) {
  cv::Mat source = Quadrants(16, 16);
  pexon::frame::CpuCameraCanvas canvas;

  // Zoom 2 panned to the bottom right shows the white quadrant alone.
  cv::Mat out = canvas.Draw(source, PlaceCamera({16, 16}, source.size(), {2.0f, 1.0f, 1.0f}, false, false));
  // The crop is the 8x8 bottom-right quadrant scaled up by 2. A NORM_INF of 0 means no channel of
  // any pixel differs, so any blending across the quadrant border would fail here.
  cv::Mat white(16, 16, CV_8UC4, cv::Scalar(255, 255, 255, 255));
  EXPECT_EQ(cv::norm(out, white, cv::NORM_INF), 0.0);

  // Zoom 2 panned to the top left, mirrored: the blue quadrant alone, flipped (still uniform).
  out = canvas.Draw(source, PlaceCamera({16, 16}, source.size(), {2.0f, -1.0f, -1.0f}, false, true));
  cv::Mat blue(16, 16, CV_8UC4, cv::Scalar(255, 0, 0, 255));
  EXPECT_EQ(cv::norm(out, blue, cv::NORM_INF), 0.0);

  // Mirror alone swaps left and right.
  out = canvas.Draw(source, PlaceCamera({16, 16}, source.size(), {}, false, true));
  // Mirrored, the top-left pixel shows the green top-right quadrant and the bottom-right pixel
  // shows the red bottom-left one.
  EXPECT_EQ(out.at<cv::Vec4b>(0, 0), cv::Vec4b(0, 255, 0, 255));
  EXPECT_EQ(out.at<cv::Vec4b>(15, 15), cv::Vec4b(0, 0, 255, 255));
  EXPECT_EQ(source.at<cv::Vec4b>(0, 0), cv::Vec4b(255, 0, 0, 255)) << "the source is untouched";
}

TEST(CpuCameraCanvas, PictureThinnerThanAPixelShowsOnlyBands) {
  cv::Mat source(1, 4000, CV_8UC4, cv::Scalar(9, 9, 9, 255));
  pexon::frame::CpuCameraCanvas canvas;
  const auto geometry = PlaceCamera({64, 36}, source.size(), {}, false, false);
  // A 4000x1 picture scaled to 64 wide is 64 / 4000 = 0.016 pixels high, which gives a fit of
  // height 0. Draw must still return an output whose centre pixel is band black.
  EXPECT_EQ(geometry.fit.height, 0);
  const cv::Mat out = canvas.Draw(source, geometry);
  EXPECT_EQ(out.at<cv::Vec4b>(18, 32), kBlack);
}

TEST(CpuCameraCanvas, RefusesPicturesItCannotDraw) {
  pexon::frame::CpuCameraCanvas canvas;
  cv::Mat bgr(4, 4, CV_8UC3);
  cv::Mat bgra(4, 4, CV_8UC4);
  // The first picture has three channels. The second has four channels but is 4x4, while the
  // geometry expects width 4 and height 5. Both must raise a cv::Exception whose text carries the
  // failed assertion.
  for (const auto& [picture, source] : {std::pair{bgr, cv::Size(4, 4)}, std::pair{bgra, cv::Size(4, 5)}}) {
    try {
      canvas.Draw(picture, PlaceCamera({8, 8}, source, {}, false, false));
      FAIL() << "expected an assertion error";
    } catch (const cv::Exception& e) {
      EXPECT_NE(std::string(e.what()).find("source.type() == CV_8UC4 && source.size() == geometry.source"),
                std::string::npos)
          << e.what();
    }
  }
}
