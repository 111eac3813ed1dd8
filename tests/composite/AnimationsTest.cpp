// Frame-counted fades and the scene crossfade, marquee keys and visible segments, and the
// lower-third bar provider: its pictures, its timeline and the bar state it reports per frame.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "composite/FadeAnimation.h"
#include "composite/LowerThirdBarProvider.h"
#include "composite/Marquee.h"
#include "composite/ResourceFixture.h"
#include "presentation/SceneData.h"

using pexon::test::HasLineContaining;

namespace fs = std::filesystem;
using Bar = LowerThirdBarProvider;

namespace {

// ---------------------------------------------------------------------------------------------
// Fades and the crossfade

TEST(FadeAnimation, RisesHoldsAndFalls) {
  FadeAnimation fade(10, 150, 15);
  EXPECT_EQ(fade.phase(), FadeAnimation::PhaseIdle);
  EXPECT_EQ(fade.phaseProgress(), 0.f);
  fade.Advance();
  EXPECT_EQ(fade.frame(), 0) << "an idle fade does not move";
  fade.Start();
  std::vector<float> values;
  for (int i = 0; i < 175; ++i) {
    fade.Advance();
    values.push_back(fade.value());
  }
  // values[i] is read after i + 1 advances, so index 4 is frame 5 of the 10-frame rise: 5 / 10 =
  // 0.5.
  EXPECT_FLOAT_EQ(values[4], 0.5f);
  EXPECT_FLOAT_EQ(values[9], 1.f) << "1 at frame 10";
  EXPECT_FLOAT_EQ(values[159], 1.f) << "held through frame 160";
  EXPECT_LT(values[160], 1.f) << "falling after frame 160";
  // Index 160 is frame 161, the first of the 15 falling frames: 1 - 1/15.
  EXPECT_NEAR(values[160], 1.f - 1.f / 15.f, 1e-6);
  // 10 rising + 150 held + 15 falling = 175 advances.
  EXPECT_EQ(fade.state(), FadeAnimation::Finished) << "finished at frame 175";
  EXPECT_EQ(fade.value(), 0.f);
  EXPECT_EQ(fade.phase(), FadeAnimation::PhaseFinished);
  EXPECT_EQ(fade.phaseProgress(), 1.f);
}

TEST(FadeAnimation, PhasesOnTheWay) {
  FadeAnimation fade(10, 150, 15);
  fade.Start();
  struct Step {
    int frame;
    int32_t phase;
    float progress;
  };
  int at = 0;
  // Frame 11 is the first after the 10 rising frames; frame 163 is the third of the 15 falling
  // ones (after 10 + 150), hence progress 3 / 15 = 0.2.
  for (const Step& step : {Step{5, FadeAnimation::FadingIn, 0.5f}, Step{10, FadeAnimation::FadingIn, 1.f},
                           Step{11, FadeAnimation::Holding, 1.f}, Step{160, FadeAnimation::Holding, 1.f},
                           Step{163, FadeAnimation::FadingOut, 0.2f}}) {
    while (at < step.frame) fade.Advance(), ++at;
    EXPECT_EQ(fade.phase(), step.phase) << step.frame;
    EXPECT_NEAR(fade.phaseProgress(), step.progress, 1e-6) << step.frame;
  }
}

TEST(FadeAnimation, WithoutFadesOrHold) {
  // A nullopt hold with zero-length fades: the rise completes on the first advance and no end is
  // ever reached.
  FadeAnimation endless(0, std::nullopt, 0);
  endless.Start();
  endless.Advance();
  EXPECT_EQ(endless.value(), 1.f) << "1 after its first advance";
  for (int i = 0; i < 1000; ++i) endless.Advance();
  EXPECT_TRUE(endless.running()) << "no hold: it never finishes";

  FadeAnimation held(0, 150, 0);
  held.Start();
  // With no rise, the 150 held frames end on the 150th advance.
  for (int i = 0; i < 149; ++i) held.Advance();
  EXPECT_TRUE(held.running());
  EXPECT_EQ(held.value(), 1.f);
  held.Advance();
  EXPECT_EQ(held.state(), FadeAnimation::Finished) << "finished at frame 150";
  EXPECT_EQ(held.value(), 1.f) << "without a fade-out it ends at 1";
}

TEST(FrameTransition, BlendsOverEightFramesThenEnds) {
  FrameTransition transition;
  EXPECT_FALSE(transition.running());
  transition.Trigger();
  std::vector<float> blends;
  while (transition.running()) {
    blends.push_back(transition.currentBlendFactor());
    transition.advanceFrame();
  }
  // The factor is read before each advance, so the eight samples are 0/8 through 7/8, and 1
  // appears only once the transition has stopped.
  ASSERT_EQ(blends.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(blends[size_t(i)], float(i) / 8.f) << i;
  EXPECT_EQ(transition.currentBlendFactor(), 1.f);
  transition.Trigger();
  // Reset after a fresh trigger stops the transition and puts the factor back to 0.
  transition.Reset();
  EXPECT_FALSE(transition.running());
  EXPECT_EQ(transition.currentBlendFactor(), 0.f);
}

// ---------------------------------------------------------------------------------------------
// Marquees

using pexon::text_scroll::ComputeMarqueeSegments;
using pexon::text_scroll::MarqueeOf;
using pexon::text_scroll::MarqueeSegment;

void ExpectSegment(const MarqueeSegment& s, int tile, double start, double length, double t0, double t1) {
  EXPECT_EQ(s.tile, tile);
  EXPECT_NEAR(s.start, start, 1e-9);
  EXPECT_NEAR(s.length, length, 1e-9);
  EXPECT_NEAR(s.t0, t0, 1e-9);
  EXPECT_NEAR(s.t1, t1, 1e-9);
}

TEST(Marquee, VisibleSegments) {
  auto at300 = ComputeMarqueeSegments(300, 300, {100}, 300);
  ASSERT_EQ(at300.size(), 2u);
  // One copy fills 0..100; its 200-unit gap (300 - 100) is drawn by stretching the tile's last
  // hundredth, t 0.99 to 1.
  ExpectSegment(at300[0], 0, 0, 100, 0, 1);
  ExpectSegment(at300[1], 0, 100, 200, 0.99, 1);

  auto before = ComputeMarqueeSegments(-50, 300, {100}, 300);
  ASSERT_EQ(before.size(), 3u);
  // Shifted by -50, the copy shows only its second half (t 0.5 to 1), then its gap from 50 to 250;
  // the next copy starts at 250 and is cut at the 300 edge halfway through (t 0 to 0.5).
  ExpectSegment(before[0], 0, 0, 50, 0.5, 1);
  ExpectSegment(before[1], 0, 50, 200, 0.99, 1);
  ExpectSegment(before[2], 0, 250, 50, 0, 0.5);

  // Two tiles: each keeps its own fraction, the gap repeats the last tile.
  // The copy before ends with its gap.
  auto two = ComputeMarqueeSegments(10, 400, {100, 50}, 400);
  // The tiles total 150 of the 400 period, leaving a 250 gap; the copy at 10 ends at 160 and its
  // gap covers 240, while the 10 units before it are the tail of the previous copy's gap,
  // stretched from tile 1's last fiftieth.
  ASSERT_EQ(two.size(), 4u);
  ExpectSegment(two[0], 1, 0, 10, 49.0 / 50.0, 1);
  ExpectSegment(two[1], 0, 10, 100, 0, 1);
  ExpectSegment(two[2], 1, 110, 50, 0, 1);
  ExpectSegment(two[3], 1, 160, 240, 49.0 / 50.0, 1);

  EXPECT_TRUE(ComputeMarqueeSegments(0, 300, {100, 0}, 300).empty()) << "an extent of 0 anywhere";
  EXPECT_TRUE(ComputeMarqueeSegments(0, 300, {}, 300).empty());
  EXPECT_TRUE(ComputeMarqueeSegments(0, 0.5, {100}, 300).empty()) << "period below 1";
  EXPECT_TRUE(ComputeMarqueeSegments(0, std::nan(""), {100}, 300).empty());

  // A thousand copies across the path: only 129 (from copy -1, which is off screen) are made.
  auto dense = ComputeMarqueeSegments(0, 1, {1}, 1000);
  // Period 1 and extent 1 would give one segment per unit, but only 128 are produced, the last
  // starting at 127.
  ASSERT_EQ(dense.size(), 128u);
  EXPECT_EQ(dense.back().start, 127);
}

SceneLayer ScrollingLayer(std::string id, std::string motion, int speed, std::string direction, int gap) {
  SceneLayer layer;
  layer.layerId = std::move(id);
  layer.motionLoop = std::move(motion);
  layer.speed = speed;
  layer.direction = std::move(direction);
  layer.gap = gap;
  return layer;
}

TEST(Marquee, MadeFromTheSceneLayer) {
  auto news = MarqueeOf(ScrollingLayer("news", "scroll-h", 60, "rtl", 40), {2400}, cv::Size(1920, 1080));
  EXPECT_EQ(news->key, "news|scroll-h|toward-start|60|2400|40|1|1920");
  EXPECT_EQ(news->axis, 0);
  EXPECT_EQ(news->towardEnd, 0);
  // Speed is the layer value over 30 (60 → 2, 45 → 1.5, 30 → 1), and a negative value gives 0; the
  // period here is 2400 + 40 = 2440.
  EXPECT_DOUBLE_EQ(news->speed, 2.0);
  EXPECT_DOUBLE_EQ(news->period(), 2440);

  struct Case {
    SceneLayer layer;
    std::vector<int32_t> extents;
    int axis, towardEnd;
    double content, speed;
    int gap, viewport;
  };
  // Each row checks one mapping: extents are summed (300 + 0 + 200 = 500) and a negative gap
  // becomes 0; scroll-v uses the 1080 height, where down moves toward the end but ltr does not;
  // the unknown scroll-x lands on axis 1.
  const std::vector<Case> cases = {
      {ScrollingLayer("a", "scroll-h", 45, "ltr", -5), {300, 0, 200}, 0, 1, 500, 1.5, 0, 1920},
      {ScrollingLayer("b", "scroll-v", 30, "down", 10), {100}, 1, 1, 100, 1, 10, 1080},
      {ScrollingLayer("c", "scroll-v", 30, "ltr", 0), {100}, 1, 0, 100, 1, 0, 1080},
      {ScrollingLayer("d", "scroll-x", -30, "", 0), {100}, 1, 0, 100, 0, 0, 1080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layer.layerId);
    auto m = MarqueeOf(c.layer, c.extents, cv::Size(1920, 1080));
    EXPECT_EQ(m->axis, c.axis);
    EXPECT_EQ(m->towardEnd, c.towardEnd);
    EXPECT_DOUBLE_EQ(m->contentLength, c.content);
    EXPECT_DOUBLE_EQ(m->speed, c.speed);
    EXPECT_EQ(m->gap, c.gap);
    EXPECT_EQ(m->viewport, c.viewport);
    EXPECT_EQ(m->position, 0);
  }
  // The period wraps the path (content shorter than the frame) or the text and its gap.
  auto short_ = MarqueeOf(ScrollingLayer("s", "scroll-h", 60, "", 40), {500}, cv::Size(1920, 1080));
  // The period is the larger of the viewport and content plus gap: 500 + 40 = 540 gives 1920,
  // while 3000 + 40 = 3040 stays.
  EXPECT_DOUBLE_EQ(short_->period(), 1920);
  auto long_ = MarqueeOf(ScrollingLayer("l", "scroll-h", 60, "", 40), {3000}, cv::Size(1920, 1080));
  EXPECT_DOUBLE_EQ(long_->period(), 3040);
}

// ---------------------------------------------------------------------------------------------
// Lower-third bars

class BarProvider : public pexon::test::ResourceFixture {
 protected:
  void WriteBar(const char* name, const cv::Mat& picture) {
    ASSERT_TRUE(cv::imwrite((dir.path() / name).string(), picture));
  }
  // Kinds as logged below: 0 none, 1 fade, 2 slide, 3 wipe; easing 2 follows 1 - (1 - p)^3 and
  // easing 0 is linear.
  static Bar::BarMotionPhase Motion(int kind, int ms, int easing) { return Bar::BarMotionPhase{kind, ms, easing}; }
  // Advances `frames` frames and returns the state after them.
  Bar::BarAnim After(int frames) {
    for (int i = 0; i < frames; ++i) bar.advanceFrame();
    return bar.CurrentBarAnim();
  }
  Bar bar;
};

TEST_F(BarProvider, ReloadCountsTheVariantsFound) {
  WriteBar(Bar::kBothFile, Solid(40, 10, {1, 2, 3}));
  WriteBar(Bar::kTextFile, Solid(40, 10, {4, 5, 6}));
  // Only two of the three variant files exist, so the count is 2/3, and the logo variant stays
  // empty until its file is written and reloaded.
  bar.reloadOverlays();
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Bar overlays reloaded: 2/3 variants available"));
  EXPECT_TRUE(bar.GlobalBar(Bar::kBothFile));
  EXPECT_TRUE(bar.GlobalBar(Bar::kTextFile));
  EXPECT_FALSE(bar.GlobalBar(Bar::kLogoFile)) << "missing file, empty picture";
  EXPECT_FALSE(bar.GlobalBar("other.png"));
  // The colour comes back with alpha 255.
  EXPECT_EQ(bar.GlobalBar(Bar::kTextFile)->at<cv::Vec4b>(0, 0), cv::Vec4b(4, 5, 6, 255));

  WriteBar(Bar::kLogoFile, Solid(40, 10, {7, 8, 9}));
  bar.reloadOverlays();
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Bar overlays reloaded: 3/3 variants available"));
  EXPECT_TRUE(bar.GlobalBar(Bar::kLogoFile));
}

TEST_F(BarProvider, PicturesBecomePremultipliedBgra) {
  const fs::path gray = dir.path() / "gray.png", straight = dir.path() / "straight.png",
                 deep = dir.path() / "deep.png", broken = dir.path() / "broken.png";
  ASSERT_TRUE(cv::imwrite(gray.string(), cv::Mat(2, 2, CV_8UC1, cv::Scalar(90))));
  ASSERT_TRUE(cv::imwrite(straight.string(), cv::Mat(2, 2, CV_8UC4, cv::Scalar(200, 100, 50, 128))));
  ASSERT_TRUE(cv::imwrite(deep.string(), cv::Mat(2, 2, CV_16UC3, cv::Scalar(257 * 10, 257 * 120, 65535))));
  std::ofstream(broken, std::ios::binary) << "not a picture";

  // A gray picture is expanded to BGRA with each colour channel 90 and opaque alpha.
  const cv::Mat g = Bar::loadBarImage(gray);
  ASSERT_EQ(g.type(), CV_8UC4);
  EXPECT_EQ(g.at<cv::Vec4b>(1, 1), cv::Vec4b(90, 90, 90, 255));
  const cv::Mat s = Bar::loadBarImage(straight);
  // Each colour channel is scaled by 128 / 255: 200 → 100, 100 → 50, 50 → 25.
  EXPECT_EQ(s.at<cv::Vec4b>(0, 0), cv::Vec4b(100, 50, 25, 128)) << "premultiplied exactly once";
  const cv::Mat d = Bar::loadBarImage(deep);
  ASSERT_EQ(d.type(), CV_8UC4);
  // Channels are in B, G, R order and divided by 257: 2570 → 10, 30840 → 120, 65535 → 255; alpha
  // becomes 255.
  EXPECT_EQ(d.at<cv::Vec4b>(0, 1), cv::Vec4b(10, 120, 255, 255)) << "16-bit narrowed, not saturated to white";

  EXPECT_TRUE(Bar::loadBarImage(dir.path() / "absent.png").empty());
  // An absent file returns empty silently; only an unreadable file is logged.
  EXPECT_FALSE(HasLineContaining(log->Messages(), "absent.png")) << "a missing file is not a decoding failure";
  EXPECT_TRUE(Bar::loadBarImage(broken).empty());
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Failed to decode bar image: " + broken.string()));
}

TEST_F(BarProvider, SceneChangesAndTheirLog) {
  bar.onSceneChange(false, std::nullopt, Bar::Timed, Motion(1, 300, 2), Motion(1, 300, 2));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Bar scene change: show=false content='' persistent=false enter='fade' exit='fade' changed=false"));
  bar.onSceneChange(true, Bar::Logo, Bar::Persistent, Motion(2, 300, 2), Motion(7, 300, 2));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Bar scene change: show=true content='logo' persistent=true enter='slide' exit='fade' changed=true"));
  // Only the motion kinds differ from the previous call, yet the change still counts.
  bar.onSceneChange(true, Bar::Logo, Bar::Persistent, Motion(3, 300, 2), Motion(0, 300, 2));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "enter='wipe' exit='none' changed=true"));

  EXPECT_EQ(Bar::ContentNamed("text"), Bar::Text);
  EXPECT_EQ(Bar::ContentNamed("Both"), std::nullopt);
  // Content 9 is outside the named values and still gets the name both.
  EXPECT_STREQ(Bar::NameOf(Bar::Content(9)), "both");
  EXPECT_EQ(Bar::ModeNamed("persistent"), Bar::Persistent);
  EXPECT_EQ(Bar::ModeNamed("timed"), Bar::Timed);
  MotionPhase phase{"wipe", 250, "ease-in-out", 40};
  // The fourth field has no place in the bar phase; wipe maps to kind 3 and ease-in-out to easing
  // 3.
  EXPECT_EQ(Bar::BarPhase(phase), Motion(3, 250, 3));
  phase = MotionPhase{"zoom", 100, "bounce", 0};
  EXPECT_EQ(Bar::BarPhase(phase), Motion(1, 100, 0)) << "unknown effects fade, unknown easings are linear";
  // Milliseconds become frames at 30 per second (500 → 15), kept within 1 to 1800.
  EXPECT_EQ(Bar::FramesOf(0), 1);
  EXPECT_EQ(Bar::FramesOf(500), 15);
  EXPECT_EQ(Bar::FramesOf(-20), 1);
  EXPECT_EQ(Bar::FramesOf(1000000), 1800);
}

TEST_F(BarProvider, SlideEntranceShowsOnceTheEasedProgressIsVisible) {
  bar.onSceneChange(true, Bar::Both, Bar::Timed, Motion(2, 500, 2), Motion(1, 300, 2));
  // 500 ms at 30 per second gives the 15-frame entrance.
  EXPECT_EQ(bar.animation().fadeInFrames(), 15);
  EXPECT_FALSE(bar.CurrentBarAnim().visible) << "eased progress 0";
  const Bar::BarAnim first = After(1);
  EXPECT_TRUE(first.visible);
  EXPECT_EQ(first.opacity, 1.f) << "slides move, they do not fade";
  EXPECT_EQ(first.kind, 2);
  // After 1 of 15 frames the linear progress is 1/15, which easing 2 turns into 1 - (14/15)^3,
  // about 0.187.
  EXPECT_NEAR(first.progress, 1.f - std::pow(14.f / 15.f, 3.f), 1e-5);
  const Bar::BarAnim entered = After(14);
  // On the 15th frame the entrance is complete yet still reports kind 2; the next frame holds with
  // kind 0.
  EXPECT_EQ(entered, (Bar::BarAnim{true, 1.f, 1.f, 2}));
  EXPECT_EQ(After(1), (Bar::BarAnim{true, 1.f, 1.f, 0})) << "holding";

  // Linear fades: a zero-length entrance lasts one frame, opacity follows the progress.
  bar.onSceneChange(true, Bar::Text, Bar::Timed, Motion(1, 0, 0), Motion(1, 300, 0));
  // A 0 ms entrance still takes one frame, per FramesOf.
  EXPECT_EQ(bar.animation().fadeInFrames(), 1);
  EXPECT_EQ(After(1), (Bar::BarAnim{true, 1.f, 1.f, 0}));
}

TEST_F(BarProvider, TimedBarIsGoneAfterEntranceHoldAndExit) {
  bar.onSceneChange(true, Bar::Both, Bar::Timed, Motion(1, 300, 2), Motion(3, 300, 0));
  // 300 ms gives 9 entrance frames.
  EXPECT_EQ(After(9), (Bar::BarAnim{true, 1.f, 1.f, 0}));
  EXPECT_EQ(After(150), (Bar::BarAnim{true, 1.f, 1.f, 0})) << "held for 150 frames";
  const Bar::BarAnim wiping = After(3);
  EXPECT_TRUE(wiping.visible);
  EXPECT_EQ(wiping.kind, 3);
  // Three frames into the 9-frame linear exit, the progress falls back to 1 - 3/9, about 0.667.
  EXPECT_NEAR(wiping.progress, 1.f - 3.f / 9.f, 1e-5);
  EXPECT_TRUE(After(5).visible) << "frame 167";
  EXPECT_FALSE(After(1).visible) << "9 + 150 + 9 = 168 frames";
  EXPECT_EQ(bar.animation().state(), FadeAnimation::Finished);
}

TEST_F(BarProvider, EqualSettingsKeepTheRunningBar) {
  bar.onSceneChange(true, Bar::Both, Bar::Timed, Motion(1, 300, 2), Motion(1, 300, 2));
  After(100);
  bar.onSceneChange(true, Bar::Both, Bar::Timed, Motion(1, 300, 2), Motion(1, 300, 2));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "changed=false"));
  EXPECT_EQ(bar.animation().frame(), 100) << "no re-entrance: the hold keeps counting";

  // Only the mode turns persistent while holding: the bar stays fully visible for good.
  bar.onSceneChange(true, Bar::Both, Bar::Persistent, Motion(1, 300, 2), Motion(1, 300, 2));
  EXPECT_EQ(After(1), (Bar::BarAnim{true, 1.f, 1.f, 0}));
  EXPECT_EQ(After(5000), (Bar::BarAnim{true, 1.f, 1.f, 0}));
  // And back: a hold without a new entrance, then the exit.
  bar.onSceneChange(true, Bar::Both, Bar::Timed, Motion(1, 300, 2), Motion(1, 300, 2));
  EXPECT_EQ(After(1), (Bar::BarAnim{true, 1.f, 1.f, 0}));
  EXPECT_FALSE(After(160).visible);

  // A bar that stops being shown disappears at once.
  bar.onSceneChange(true, Bar::Both, Bar::Persistent, Motion(1, 300, 2), Motion(1, 300, 2));
  After(20);
  bar.onSceneChange(false, std::nullopt, Bar::Timed, Motion(1, 300, 2), Motion(1, 300, 2));
  // No exit animation runs: the bar is invisible at the very next query, without an advance.
  EXPECT_FALSE(bar.CurrentBarAnim().visible);
}

TEST_F(BarProvider, TimelineRestoresOnlyEqualSettings) {
  bar.onSceneChange(true, Bar::Both, Bar::Timed, Motion(1, 300, 2), Motion(1, 300, 2));
  After(40);
  // The timeline is taken at frame 40; restoring it undoes the 30 frames that follow.
  const Bar::Timeline taken = bar.timeline();
  After(30);
  bar.restoreTimeline(taken);
  EXPECT_EQ(bar.animation().frame(), 40) << "continues exactly where it was taken";

  Bar::Timeline other = taken;
  // Changing only the content is enough to make the settings differ.
  other.content = Bar::Logo;
  bar.restoreTimeline(other);
  EXPECT_EQ(bar.animation().frame(), 0) << "other settings: a fresh entrance";
  EXPECT_TRUE(bar.animation().running());
}

TEST(StretchedTo, SharesGrowsCubicShrinksByArea) {
  cv::Mat bar(200, 1920, CV_8UC4);
  cv::randu(bar, 0, 256);
  // A same-size request returns the input unchanged, sharing its data; a zero dimension or an
  // empty input gives an empty picture.
  EXPECT_EQ(pexon::composite::StretchedTo(bar, 1920, 200).data, bar.data) << "same size: shared";
  EXPECT_TRUE(pexon::composite::StretchedTo(bar, 0, 100).empty());
  EXPECT_TRUE(pexon::composite::StretchedTo(cv::Mat(), 10, 10).empty());
  cv::Mat area, cubic;
  // Halving both sides is a shrink and taking 200 rows to 240 is a grow, so the references use
  // area and cubic interpolation; a NORM_INF of 0 demands an exact match.
  cv::resize(bar, area, cv::Size(960, 100), 0, 0, cv::INTER_AREA);
  cv::resize(bar, cubic, cv::Size(1920, 240), 0, 0, cv::INTER_CUBIC);
  EXPECT_EQ(cv::norm(pexon::composite::StretchedTo(bar, 960, 100), area, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(pexon::composite::StretchedTo(bar, 1920, 240), cubic, cv::NORM_INF), 0);
}

}  // namespace
