// Painting primitives: premultiplied colours, fixed-point coordinates, compositing and fills with
// their rounding, the explicit size/type error of PaintOver, and pen strokes.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "ink/InkPaint.h"

using namespace pexon::ink;

TEST(InkPaint, PremultipliedClampsAlpha) {
  const Rgb color{200, 100, 50};
  // An alpha above 1 is clamped to 1, so 1.5 gives the same scalar as full opacity.
  EXPECT_EQ(Premultiplied(color, 1.5), Premultiplied(color, 1.0));
  // The scalar is in blue, green, red, alpha order with alpha on the 0 to 255 scale: Rgb{200, 100,
  // 50} becomes (50, 100, 200, 255).
  EXPECT_EQ(Premultiplied(color, 1.0), cv::Scalar(50, 100, 200, 255));
  EXPECT_EQ(Premultiplied(color, -0.2), cv::Scalar(0, 0, 0, 0));
  // The scalar holds doubles and is not rounded: 255 × 0.5 stays 127.5, and each colour channel is
  // scaled by the same half.
  EXPECT_EQ(Premultiplied(color, 0.5), cv::Scalar(25, 50, 100, 127.5));
}

TEST(InkPaint, ThicknessAndFixed) {
  // Thickness never goes below 1, even for negative input, and 2.5 goes up to 3.
  EXPECT_EQ(Thickness(0.2), 1);
  EXPECT_EQ(Thickness(2.5), 3);
  EXPECT_EQ(Thickness(-4), 1);
  // Fixed scales by 16, giving four fractional bits. -0.03125 × 16 = -0.5 goes to -1, while
  // 0.03125 × 16 = 0.5 goes to 1, so halves round away from zero.
  EXPECT_EQ(Fixed({1.5, -0.03125}), cv::Point(24, -1));
  EXPECT_EQ(Fixed({0.03125, 2}), cv::Point(1, 32));
}

TEST(InkPaint, PaintOverRoundsTiesToEven) {
  struct Case {
    cv::Vec4b target;
    cv::Vec4b layer;
    double opacity;
    cv::Vec4b expected;
  };
  const Case cases[] = {
      // Layer alpha 0 leaves the pixel alone, whatever its colour bytes say.
      {{10, 20, 30, 40}, {200, 200, 200, 0}, 1.0, {10, 20, 30, 40}},
      // Opaque layer replaces.
      {{10, 20, 30, 40}, {1, 2, 3, 255}, 1.0, {1, 2, 3, 255}},
      // Half opacity over transparent: 255 * 0.5 = 127.5 goes to 128, 5 * 0.5 = 2.5 goes to 2.
      {{0, 0, 0, 0}, {5, 255, 3, 255}, 0.5, {2, 128, 2, 128}},
      // k = 1 - 128 * 0.5 / 255; 100 * k + 128 * 0.5 = 138.90...
      {{100, 100, 100, 255}, {128, 0, 0, 128}, 0.5, {139, 75, 75, 255}},
  };
  for (const Case& c : cases) {
    // Each case builds 1 × 1 four-channel pictures, so one pixel shows the whole blend.
    cv::Mat target(1, 1, CV_8UC4, cv::Scalar(c.target[0], c.target[1], c.target[2], c.target[3]));
    cv::Mat layer(1, 1, CV_8UC4, cv::Scalar(c.layer[0], c.layer[1], c.layer[2], c.layer[3]));
    PaintOver(target, layer, c.opacity);
    // In the last case the other channels follow too: 100 × k = 74.90... goes to 75, and alpha is
    // 255 × k + 64 = 191 + 64 = 255.
    EXPECT_EQ(target.at<cv::Vec4b>(0, 0), c.expected) << c.layer << " over " << c.target;
  }
}

TEST(InkPaint, PaintOverRefusesOtherPicturesWithItsOwnError) {
  cv::Mat target(4, 4, CV_8UC4, cv::Scalar::all(0));
  const cv::Mat wrongSize(4, 5, CV_8UC4, cv::Scalar::all(0));
  const cv::Mat wrongType(4, 4, CV_8UC3, cv::Scalar::all(0));
  // A layer that differs only in width and one that differs only in channel count both trip the
  // same check.
  for (const cv::Mat* layer : {&wrongSize, &wrongType}) {
    try {
      PaintOver(target, *layer, 1.0);
      // Reached only if PaintOver returns without throwing.
      FAIL() << "no exception";
    } catch (const cv::Exception& e) {
      // The code, text, function, file and line are all pinned, so any change to PaintOver's check
      // shows up here.
      EXPECT_EQ(e.code, -215);
      EXPECT_EQ(e.err, "target.type() == CV_8UC4 && layer.type() == CV_8UC4 && target.size() == layer.size()");
      EXPECT_EQ(e.func, "PaintOver");
      EXPECT_EQ(e.file, "../src/ink/InkPaint");
      EXPECT_EQ(e.line, 46);
    }
  }
}

TEST(InkPaint, FillOverHalfAlphaOverTransparent) {
  cv::Mat target(20, 20, CV_8UC4, cv::Scalar::all(0));
  FillOver(target, {{{2, 2}, {16, 2}, {16, 16}, {2, 16}}}, Rgb{255, 101, 3}, 0.5);
  // A fully covered pixel: alpha 127.5 -> 128, red 127.5 -> 128, green 50.5 -> 50, blue 1.5 -> 2.
  EXPECT_EQ(target.at<cv::Vec4b>(9, 9), cv::Vec4b(2, 50, 128, 128));
  // Outside the polygon nothing changes; at its edge coverage is partial.
  EXPECT_EQ(target.at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 0, 0));
  EXPECT_EQ(target.at<cv::Vec4b>(18, 18), cv::Vec4b(0, 0, 0, 0));
}

TEST(InkPaint, FillOverWithoutPointsOrOutsideDrawsNothing) {
  cv::Mat target(10, 10, CV_8UC4, cv::Scalar::all(7));
  const cv::Mat before = target.clone();
  // An empty polygon list and a list of empty polygons are both accepted and draw nothing.
  FillOver(target, {}, Rgb{1, 2, 3}, 1.0);
  FillOver(target, {{}, {}}, Rgb{1, 2, 3}, 1.0);
  // One triangle lies wholly past the bottom right of the 10 × 10 picture and the next wholly
  // before its top left.
  FillOver(target, {{{100, 100}, {120, 100}, {120, 120}}}, Rgb{1, 2, 3}, 1.0);
  FillOver(target, {{{-30, -30}, {-20, -30}, {-20, -20}}}, Rgb{1, 2, 3}, 1.0);
  // Every byte starts at 7, so any write shows up as a non-zero largest difference.
  EXPECT_EQ(cv::norm(target, before, cv::NORM_INF), 0);
}

TEST(InkPaint, FillOverClipsAPolygonCrossingTheEdge) {
  cv::Mat target(10, 10, CV_8UC4, cv::Scalar::all(0));
  FillOver(target, {{{-5, -5}, {5, -5}, {5, 5}, {-5, 5}}}, Rgb{0, 0, 255}, 1.0);
  // Rgb{0, 0, 255} lands as (255, 0, 0, 255) in blue-first order. Pixel (2, 2) lies in the quarter
  // of the square that falls inside the picture.
  EXPECT_EQ(target.at<cv::Vec4b>(2, 2), cv::Vec4b(255, 0, 0, 255));
  EXPECT_EQ(target.at<cv::Vec4b>(8, 8), cv::Vec4b(0, 0, 0, 0));
}

TEST(InkPaint, PaintPenDotIsRoundAndOpaque) {
  cv::Mat target(40, 40, CV_8UC4, cv::Scalar::all(0));
  // A single point gives a dot, and width 10 means radius 5.
  PaintPen(target, {{20, 20}}, 10, Rgb{255, 0, 0});
  EXPECT_EQ(target.at<cv::Vec4b>(20, 20), cv::Vec4b(0, 0, 255, 255));
  // Row 20, column 23 is 3 pixels from the centre, inside the radius.
  EXPECT_EQ(target.at<cv::Vec4b>(20, 23), cv::Vec4b(0, 0, 255, 255));
  // Radius 5: a pixel 7 away is untouched, so is the corner of the 10 x 10 square around the dot.
  EXPECT_EQ(target.at<cv::Vec4b>(20, 27)[3], 0);
  EXPECT_EQ(target.at<cv::Vec4b>(15, 15)[3], 0);
}

TEST(InkPaint, PaintPenSegmentIsStraight) {
  cv::Mat target(40, 60, CV_8UC4, cv::Scalar::all(0));
  // Width 4 means radius 2 around the segment from (10, 20) to (50, 20).
  PaintPen(target, {{10, 20}, {50, 20}}, 4, Rgb{0, 255, 0});
  // Columns 12 to 48 sit on the segment's row, clear of its ends, and must be fully covered.
  for (int x = 12; x <= 48; ++x) EXPECT_EQ(target.at<cv::Vec4b>(20, x), cv::Vec4b(0, 255, 0, 255)) << x;
  for (int x = 0; x < 60; ++x) {
    // Rows 15 and 25 are 5 pixels off the line, beyond its radius, so any bend or bulge would show
    // here.
    EXPECT_EQ(target.at<cv::Vec4b>(15, x)[3], 0);
    EXPECT_EQ(target.at<cv::Vec4b>(25, x)[3], 0);
  }
}

TEST(InkPaint, PaintPenSmoothsThroughTheMidpoints) {
  // A right-angle corner is cut: the stroke passes near the midpoints' curve, not the corner.
  cv::Mat target(60, 60, CV_8UC4, cv::Scalar::all(0));
  PaintPen(target, {{10, 10}, {50, 10}, {50, 50}}, 2, Rgb{255, 255, 255});
  // Row 10, column 50 is the corner itself, which the smoothed stroke leaves empty.
  EXPECT_EQ(target.at<cv::Vec4b>(10, 50)[3], 0);
  // Pixels on the stretches away from the corner are still drawn nearly opaque.
  EXPECT_GT(target.at<cv::Vec4b>(10, 20)[3], 200);
  EXPECT_GT(target.at<cv::Vec4b>(40, 50)[3], 200);
  cv::Mat empty(10, 10, CV_8UC4, cv::Scalar::all(0));
  PaintPen(empty, {}, 5, Rgb{1, 1, 1});
  // reshape(1) views the four channels as one, since countNonZero takes a single channel.
  EXPECT_EQ(cv::countNonZero(empty.reshape(1)), 0);
}
