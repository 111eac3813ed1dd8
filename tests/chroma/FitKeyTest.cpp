// Automatic key fitting on generated pictures: a presenter in front of a green screen, pictures
// without a screen, a presenter the key cannot separate, the combination of several pictures and
// the refusals.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "chroma/FitKey.h"

using pexon::chroma::FitKey;
using pexon::chroma::KeyFitOutcome;
using pexon::chroma::SetUpKey;

namespace {

// Scalars are laid out blue, green, red, so kScreen has red 40, green 180 and blue 60; the fitted
// keyColor is checked against exactly these as r 40/255, g 180/255, b 60/255.
const cv::Scalar kScreen(60, 180, 40);    // B, G, R
const cv::Scalar kSkin(120, 150, 200);
const cv::Scalar kShirt(90, 40, 30);
// Differs from kScreen only by 4 in blue, which by ChromaDistance puts it about 0.0069 from the
// screen (Cb 0.439216·4/255 ≈ 0.0069, Cr −0.040274·4/255 ≈ −0.0006), too close for any key to keep
// such a presenter opaque.
const cv::Scalar kGreenShirt(64, 180, 40);  // nearly the screen's own colour

// A presenter standing at the bottom edge, centred, in front of `background`.
cv::Mat Presenter(int width, int height, const cv::Scalar& background, const cv::Scalar& body = kShirt,
                  int noise = 0) {
  // The background fills the picture first and the body and head are painted over it, so noise
  // only roughens the background; for 320×240 the body spans columns 100 to 220 from row 120 to
  // the bottom row, and the head is a circle of radius 30 at (160, 80).
  cv::Mat picture(height, width, CV_8UC3, background);
  if (noise > 0) {
    cv::Mat jitter(height, width, CV_8UC3);
    // A fixed seed makes the noisy picture the same on every run, so its verdict is reproducible.
    cv::RNG rng(7);
    rng.fill(jitter, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(noise));
    // Each channel gains 0 to noise−1, and the 8-bit addition saturates at 255.
    picture += jitter;
  }
  const int x0 = width * 5 / 16;
  const int x1 = width * 11 / 16;
  cv::rectangle(picture, cv::Point(x0, height / 2), cv::Point(x1, height - 1), body, cv::FILLED);
  cv::circle(picture, cv::Point(width / 2, height / 3), height / 8, kSkin, cv::FILLED);
  return picture;
}

cv::Mat Uniform(const cv::Scalar& colour, int width = 160, int height = 120) {
  return cv::Mat(height, width, CV_8UC3, colour);
}

// Chroma distance between two BGR colours, as the keyer measures it.
double ChromaDistance(const cv::Scalar& a, const cv::Scalar& b) {
  // Cb and Cr are taken without their 0.5 offset, which cancels in the difference; c[2] is red and
  // c[0] blue because the scalars are BGR.
  const auto cb = [](const cv::Scalar& c) {
    return -0.100644 * c[2] / 255 - 0.338572 * c[1] / 255 + 0.439216 * c[0] / 255;
  };
  const auto cr = [](const cv::Scalar& c) {
    return 0.439216 * c[2] / 255 - 0.398942 * c[1] / 255 - 0.040274 * c[0] / 255;
  };
  return std::hypot(cb(a) - cb(b), cr(a) - cr(b));
}

// A refused verdict must leave every fitted number at zero; of the key colour only the green
// component is checked.
void ExpectZeros(const SetUpKey& key) {
  EXPECT_EQ(key.similarity, 0.0);
  EXPECT_EQ(key.smoothness, 0.0);
  EXPECT_EQ(key.min, 0.0);
  EXPECT_EQ(key.max, 0.0);
  EXPECT_EQ(key.keyColor.g, 0.0);
}

}  // namespace

TEST(FitKey, VerdictsOnGeneratedPictures) {
  struct Case {
    const char* name;
    std::vector<cv::Mat> pictures;
    KeyFitOutcome outcome;
  };
  // Each case goes to one FitKey call; several pictures in a case yield one combined verdict.
  const Case cases[] = {
      {"presenter before a green screen", {Presenter(320, 240, kScreen)}, KeyFitOutcome::Fit},
      {"with sensor noise", {Presenter(320, 240, kScreen, kShirt, 6)}, KeyFitOutcome::Fit},
      {"a small picture", {Presenter(32, 24, kScreen)}, KeyFitOutcome::Fit},
      {"uniform grey", {Uniform(cv::Scalar(128, 128, 128))}, KeyFitOutcome::NoScreen},
      {"blue screen", {Presenter(320, 240, cv::Scalar(200, 60, 30))}, KeyFitOutcome::NoScreen},
      {"all screen, no presenter", {Uniform(cv::Scalar(0, 255, 0))}, KeyFitOutcome::Inseparable},
      {"presenter in the screen's green", {Presenter(320, 240, kScreen, kGreenShirt)}, KeyFitOutcome::Inseparable},
      // Three pictures with one of each verdict: a tie goes to no_screen.
      {"fit, no screen, inseparable",
       {Presenter(320, 240, kScreen), Uniform(cv::Scalar(128, 128, 128)), Uniform(cv::Scalar(0, 255, 0))},
       KeyFitOutcome::NoScreen},
      {"fit, inseparable, inseparable",
       {Presenter(320, 240, kScreen), Uniform(cv::Scalar(0, 255, 0)), Uniform(cv::Scalar(0, 255, 0))},
       KeyFitOutcome::Inseparable},
      {"two fits outvote one grey",
       {Presenter(320, 240, kScreen), Presenter(320, 240, kScreen), Uniform(cv::Scalar(128, 128, 128))},
       KeyFitOutcome::Fit},
  };
  for (const auto& c : cases) {
    const SetUpKey key = FitKey(c.pictures);
    EXPECT_EQ(key.outcome, c.outcome) << c.name;
    if (c.outcome != KeyFitOutcome::Fit) ExpectZeros(key);
  }
}

TEST(FitKey, TheFittedKeySeparatesScreenAndPresenter) {
  const SetUpKey key = FitKey({Presenter(320, 240, kScreen)});
  ASSERT_EQ(key.outcome, KeyFitOutcome::Fit);
  EXPECT_DOUBLE_EQ(key.keyColor.r, 40 / 255.0);
  EXPECT_DOUBLE_EQ(key.keyColor.g, 180 / 255.0);
  EXPECT_DOUBLE_EQ(key.keyColor.b, 60 / 255.0);
  EXPECT_GE(key.smoothness, 0.02);
  EXPECT_LE(key.smoothness, 0.1);
  // The whole key, similarity plus its smoothness ramp, must end short of whichever presenter
  // colour lies nearer the screen in chroma, so no presenter pixel turns even partly clear.
  const double nearest = std::min(ChromaDistance(kSkin, kScreen), ChromaDistance(kShirt, kScreen));
  EXPECT_GT(key.similarity, 0.0);
  EXPECT_LT(key.similarity + key.smoothness, nearest);  // the presenter stays opaque
  EXPECT_LE(key.min, key.similarity);
  EXPECT_GE(key.max, key.similarity);
}

TEST(FitKey, CombinedFitsTakeTheUpperMedianOfEachField) {
  // A shirt colour of its own gives this picture a different fitted similarity from the kShirt
  // picture, which the check below requires so that the combination can be told apart.
  const cv::Mat near = Presenter(320, 240, kScreen, cv::Scalar(100, 150, 90));
  const cv::Mat far = Presenter(320, 240, kScreen, kShirt);
  const SetUpKey a = FitKey({near});
  const SetUpKey b = FitKey({far});
  ASSERT_EQ(a.outcome, KeyFitOutcome::Fit);
  ASSERT_EQ(b.outcome, KeyFitOutcome::Fit);
  ASSERT_NE(a.similarity, b.similarity);
  // Of two values the upper median is the larger, so the combined similarity and max must equal
  // the per-picture maximum.
  const SetUpKey both = FitKey({near, far});
  EXPECT_EQ(both.similarity, std::max(a.similarity, b.similarity));
  EXPECT_EQ(both.max, std::max(a.max, b.max));
}

TEST(FitKey, RowsAreReadThroughTheStep) {
  // The red surround lies outside the view; the view's rows are 400 pixels apart in memory but
  // only 320 wide, so reading it as one continuous block would pull red into later rows and change
  // the fit.
  cv::Mat wide(240, 400, CV_8UC3, cv::Scalar(0, 0, 255));
  const cv::Mat picture = Presenter(320, 240, kScreen, kShirt, 6);
  picture.copyTo(wide(cv::Rect(40, 0, 320, 240)));
  const cv::Mat view = wide(cv::Rect(40, 0, 320, 240));
  ASSERT_FALSE(view.isContinuous());
  const SetUpKey fromView = FitKey({view});
  const SetUpKey fromCopy = FitKey({picture});
  EXPECT_EQ(fromView.outcome, KeyFitOutcome::Fit);
  EXPECT_EQ(fromView.similarity, fromCopy.similarity);
  EXPECT_EQ(fromView.max, fromCopy.max);
}

TEST(FitKey, Refusals) {
  // Returns the invalid_argument text, or "(accepted)" when FitKey returns normally, so a missing
  // refusal shows as a string mismatch.
  const auto message = [](const std::vector<cv::Mat>& pictures) -> std::string {
    try {
      FitKey(pictures);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "(accepted)";
  };
  const cv::Mat valid = Presenter(64, 48, kScreen);
  EXPECT_EQ(message({}), "FitKey needs at least one picture");
  // A valid first picture does not excuse a bad second one: each picture's type is checked.
  EXPECT_EQ(message({valid, cv::Mat(48, 64, CV_8UC1, cv::Scalar(9))}), "FitKey takes 8-bit BGR pictures");
  EXPECT_EQ(message({valid, cv::Mat(48, 64, CV_16UC3, cv::Scalar::all(9))}), "FitKey takes 8-bit BGR pictures");
  // An empty matrix is refused with the same message as a wrong type.
  EXPECT_EQ(message({cv::Mat()}), "FitKey takes 8-bit BGR pictures");
  EXPECT_EQ(message({cv::Mat(48, 64, CV_8UC4, cv::Scalar::all(9))}), "FitKey takes 8-bit BGR pictures");
}
