// Animations of applied scenes on the soft GPU: the crossfade from the shown scene, lower-third
// bar layers with their pictures and motions, marquee strips and their positions across scenes,
// and cueing a scene for a recorded part. Composed frames are checked against the CPU reference.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "CompositeFakes.h"
#include "composite/CompositeEngine.h"
#include "composite/DrawLayersOnCpu.h"
#include "composite/Marquee.h"
#include "composite/ResourceFixture.h"
#include "composite/sources/ImageSources.h"
#include "main/factories/EngineGpu.h"
#include "main/factories/MetalEngineGpu.h"
#include "platform/gpu/IGPUDevice.h"
#include "platform/gpu/soft/SoftGpu.h"

using pexon::test::CountLinesContaining;
using pexon::test::HasLineContaining;

namespace fs = std::filesystem;
using Bar = LowerThirdBarProvider;
using pexon::test::RecordingCompositor;

namespace {

constexpr int kW = 160, kH = 120;

class SceneAnimation : public pexon::test::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    // Soft-GPU hooks are reset before the device is opened, so hooks left by an earlier test do
    // not reach this one.
    pexon::soft::hooks::Reset();
    engineGpu = pexon::gpu::OpenEngineGpu();
    // The raw pointer is taken before the recording compositor moves into the engine. The engine
    // lives as long as the fixture, so the pointer stays usable in every test.
    auto recording = std::make_unique<RecordingCompositor>(engineGpu->MakeCompositor());
    gpu = recording.get();
    engine.initialize(kW, kH, engineGpu->Device(), std::move(recording));
  }
  void TearDown() override {
    // The cache is cleared first, while the storage root, the log capture and the document-page
    // hooks set by the base fixture are still in place.
    engine.clearCache({}, {}, std::nullopt);
    ResourceFixture::TearDown();
  }

  // A full-frame image layer by default, with fit 2. The tests write its file as
  // Resources/<hash>/content.png.
  static SceneLayer Picture(const std::string& id, const std::string& hash, int z, cv::Rect r = {0, 0, kW, kH}) {
    SceneLayer l;
    l.layerId = id;
    l.resourceHash = hash;
    l.resourceExt = "png";
    l.fileType = "image";
    l.x = r.x, l.y = r.y, l.width = r.width, l.height = r.height, l.zIndex = z, l.fit = 2;
    return l;
  }
  // Every bar layer has the id "bar" and z 5. That puts it above the background pictures at z 0
  // and below tickers at z 8. Each phase gives effect, duration in ms, easing and a last value
  // these tests keep at 0.
  static SceneLayer BarLayer(const std::string& file, cv::Rect r, MotionPhase enter, MotionPhase exit,
                             std::string mode = "timed") {
    SceneLayer l;
    l.layerId = "bar";
    l.source = "generated";
    l.generated = true;
    l.isLowerThird = true;
    l.variant = "both";
    l.mode = std::move(mode);
    l.fileName = file;
    l.x = r.x, l.y = r.y, l.width = r.width, l.height = r.height, l.zIndex = 5, l.fit = 2;
    l.enter = std::move(enter);
    l.exit = std::move(exit);
    return l;
  }
  // Each call rewrites the tile into Resources/tick/t0.png. The layer's rect at y 100 has zero
  // size, so the strip takes its thickness from the tile (12 px) and its length from the output.
  // Speed 45 moves it 1.5 px per composed frame, as the marquee test checks.
  SceneLayer Ticker(const std::string& id, int speed, int tileWidth = 40) {
    WritePicture("tick", "t0.png", Solid(tileWidth, 12, {0, 200, 255}));
    SceneLayer l = Picture(id, "tick", 8, {0, 100, 0, 0});
    l.tiles = {{"t0.png", tileWidth, 12}};
    l.tilesAxis = "h";
    l.tilesLength = tileWidth;
    l.motionLoop = "scroll-h";
    l.speed = speed;
    l.direction = "rtl";
    return l;
  }
  // Applies with no scheduler and requires status 0, the status of an applied scene.
  void Apply(const SceneData& scene) { ASSERT_EQ(engine.updateAssets(scene, {}), 0u); }

  // One composed frame on the soft GPU and the CPU reference of the same inputs, in R, G, B, A.
  std::pair<cv::Mat, cv::Mat> Frame() {
    // A read-back is requested, so ReadbackPending is expected. The pixels are then taken from the
    // recording compositor.
    const auto result = engine.composite(cv::Mat(), nullptr, true);
    EXPECT_EQ(result.kind, CompositeEngine::CompositeResult::ReadbackPending);
    auto frame = gpu->takeCompletedReadback(true);
    EXPECT_TRUE(frame.has_value());
    // A missing read-back has already failed above. The empty pair lets a caller's ASSERT on empty
    // stop the test before pixels are read.
    if (!frame) return {};
    // The reference is drawn from exactly what the GPU was given: the last layer inputs, the
    // outgoing layers only when a crossfade sent some, the blend weight, and each texture looked
    // up by its native handle (at throws for an unknown one).
    const cv::Mat cpu = pexon::composite::DrawLayersOnCpu(
        gpu->lastLayers, gpu->lastOutgoing.empty() ? nullptr : &gpu->lastOutgoing, gpu->lastBlend,
        cv::Size(kW, kH), [this](const GPUTextureHandle& t) { return gpu->pictures.at(t.native); });
    return {frame->pixels, cpu};
  }
  void Frames(int n) {
    // Animations advance once per composed frame, so Frames(n) steps bars, crossfades and marquees
    // by n.
    for (int i = 0; i < n; ++i) Frame();
  }
  // The largest per-channel difference over all pixels (infinity norm). Tests allow 1 for rounding
  // between the GPU and the CPU.
  static int MaxDiff(const cv::Mat& a, const cv::Mat& b) { return int(cv::norm(a, b, cv::NORM_INF)); }
  const AssetLayer* Layer(const std::string& id) {
    // Copies the current set into shown and returns a pointer into that copy. The pointer holds
    // only until the next call replaces shown, which is why tests call Layer again after each
    // change.
    shown = engine.currentLayerSet();
    for (const auto& l : shown.layers)
      if (l.layerId == id) return &l;
    return nullptr;
  }
  // A grey background picture, a green global bar picture loaded, and a timed bar layer at the
  // bottom that fades in and out over 300 ms.
  SceneLayer BackgroundAndBar() {
    WritePicture("back", "content.png", Solid(kW, kH, {40, 40, 40}));
    // The bar picture goes into the storage root, not into Resources. reloadOverlays then picks it
    // up as a global bar variant.
    WriteBarFile(Bar::kBothFile, Solid(40, 10, {0, 180, 0}));
    engine.reloadOverlays();
    return BarLayer(Bar::kBothFile, {0, 90, kW, 20}, {"fade", 300, "ease-out", 0}, {"fade", 300, "ease-out", 0});
  }
  void WriteBarFile(const char* name, const cv::Mat& picture) {
    // Global bar pictures live directly in the storage root under their fixed names, unlike scene
    // pictures in Resources/<hash>.
    ASSERT_TRUE(cv::imwrite((dir.path() / name).string(), picture));
  }

  std::unique_ptr<pexon::gpu::EngineGpu> engineGpu;
  CompositeEngine engine{CompositeEngine::ImageLoader()};
  RecordingCompositor* gpu = nullptr;
  // The copy that Layer returns pointers into.
  CompositeEngine::LayerSet shown;
};

// ---------------------------------------------------------------------------------------------
// Crossfades

TEST_F(SceneAnimation, SlideChangeFadesFromTheOldPictureOverEightFrames) {
  // Colours are given as B, G, R, so this is red. Frames come back as R, G, B, A, so the red
  // picture reads px[0] = 255.
  WritePicture("red", "content.png", Solid(kW, kH, {0, 0, 255}));
  WritePicture("blue", "content.png", Solid(kW, kH, {255, 0, 0}));
  Apply(Scene("p", "s1", {Picture("a", "red", 0)}));
  EXPECT_FALSE(engine.transitionRunning()) << "the first scene of a presentation does not fade in";
  Frames(2);

  // A different scene of the same presentation starts the crossfade and keeps the old layer set as
  // outgoing.
  Apply(Scene("p", "s2", {Picture("b", "blue", 0)}));
  EXPECT_TRUE(engine.transitionRunning());
  EXPECT_TRUE(engine.hasFiniteAnimationsActive());
  EXPECT_EQ(engine.outgoingLayerSet().layers.size(), 1u);
  // Frame i blends by i/8, starting at 0. For example, i = 4 gives 0.5: red = lround(127.5) = 128
  // and blue 127.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    auto [gpuFrame, cpuFrame] = Frame();
    ASSERT_FALSE(gpuFrame.empty());
    EXPECT_FLOAT_EQ(gpu->lastBlend, float(i) / 8.f);
    EXPECT_EQ(gpu->lastOutgoing.size(), 1u);
    EXPECT_LE(MaxDiff(gpuFrame, cpuFrame), 1);
    const cv::Vec4b px = gpuFrame.at<cv::Vec4b>(60, 80);  // R, G, B, A
    const int red = int(std::lround(255 * (1.f - float(i) / 8.f)));
    EXPECT_NEAR(px[0], red, 1) << "weight of the outgoing picture";
    EXPECT_NEAR(px[2], 255 - red, 1);
    if (i == 0) EXPECT_EQ(px, cv::Vec4b(255, 0, 0, 255)) << "frame one shows only the outgoing scene";
  }
  // After eight composed frames the transition has already ended; no ninth frame is needed for
  // that.
  EXPECT_FALSE(engine.transitionRunning());
  EXPECT_FALSE(engine.hasFiniteAnimationsActive());
  EXPECT_TRUE(engine.outgoingLayerSet().layers.empty()) << "the eighth advance drops the outgoing layers";
  auto [ninth, cpu] = Frame();
  EXPECT_TRUE(gpu->lastOutgoing.empty());
  EXPECT_EQ(ninth.at<cv::Vec4b>(60, 80), cv::Vec4b(0, 0, 255, 255)) << "frame nine shows only the incoming";

  // The same scene again (same layers and files) and a new presentation do not fade.
  Apply(Scene("p", "s2", {Picture("b", "blue", 0)}));
  // Re-applying s2 of p with identical layers and files starts no fade.
  EXPECT_FALSE(engine.transitionRunning());
  // Another scene of the same presentation fades again, even right after an unchanged apply.
  Apply(Scene("p", "s3", {Picture("a", "red", 0)}));
  EXPECT_TRUE(engine.transitionRunning());
  Apply(Scene("q", "s1", {Picture("b", "blue", 0)}));
  EXPECT_FALSE(engine.transitionRunning()) << "a new presentation cuts the running fade";
  EXPECT_TRUE(engine.outgoingLayerSet().layers.empty());

  // A cache clear stops a running crossfade at once.
  Apply(Scene("q", "s2", {Picture("a", "red", 0)}));
  // Asserted, so the clear below is seen acting on a running fade.
  ASSERT_TRUE(engine.transitionRunning());
  engine.clearCache({}, {}, std::nullopt);
  EXPECT_FALSE(engine.transitionRunning());
  EXPECT_TRUE(engine.outgoingLayerSet().layers.empty());
}

// A live picture that changes on its own, frozen for the outgoing scene.
class LiveSource : public ILayerSource {
 public:
  // Acquire yields an empty region, so the live layer supplies no pixels itself. Only the copy
  // from FrozenForCrossfade carries the still picture.
  explicit LiveSource(cv::Mat still) : still_(std::move(still)) {}
  TextureRegion Acquire(const LayerFrameContext&, FrameTextures&) override { return {}; }
  // Each call returns a new ImageSource built over the stored still.
  std::shared_ptr<ILayerSource> FrozenForCrossfade() const override { return std::make_shared<ImageSource>(still_); }

 private:
  cv::Mat still_;
};

// Exposes two protected members, so a test can install a layer set and record a shown scene
// without preparing any resources.
class InstallingEngine : public CompositeEngine {
 public:
  InstallingEngine() : CompositeEngine(ImageLoader()) {}
  using CompositeEngine::installLayerSet;
  using CompositeEngine::recordAppliedScene;
};

TEST(SceneCrossfade, LivePicturesAreFrozenInTheOutgoingScene) {
  InstallingEngine engine;
  // Records p/s1 as shown, so the following apply of s2 in the same presentation crossfades and
  // keeps the installed set as outgoing.
  engine.recordAppliedScene("p", "s1");
  AssetLayer live;
  live.layerId = "capture";
  live.width = 10, live.height = 10;
  live.source = std::make_shared<LiveSource>(cv::Mat(10, 10, CV_8UC4, cv::Scalar(1, 2, 3, 255)));
  const auto liveSource = live.source;
  engine.installLayerSet(CompositeEngine::LayerSet::Of({live}));
  // An empty scene of the same presentation is enough to start the crossfade.
  ASSERT_EQ(engine.updateAssets(SceneData{"", "p", "s2", "t", {}}, {}), 0u);
  const auto outgoing = engine.outgoingLayerSet();
  ASSERT_EQ(outgoing.layers.size(), 1u);
  // The outgoing layer no longer holds the live source.
  EXPECT_NE(outgoing.layers[0].source, liveSource);
  EXPECT_TRUE(dynamic_cast<ImageSource*>(outgoing.layers[0].source.get())) << "a still copy stands in for it";
  // Both lists of the outgoing set point to the one frozen copy.
  EXPECT_EQ(outgoing.noKeyLayers[0].source, outgoing.layers[0].source);
}

// ---------------------------------------------------------------------------------------------
// Lower-third bars

TEST_F(SceneAnimation, GlobalBarSlidesInFromTheNearerEdgeAndWipesOpen) {
  WritePicture("back", "content.png", Solid(kW, kH, {40, 40, 40}));
  WriteBarFile(Bar::kBothFile, Solid(40, 10, {0, 180, 0}));
  engine.reloadOverlays();
  // Only the both-variant file exists, so one of three variants is reported.
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Bar overlays reloaded: 1/3 variants available"));

  // Each case gives the bar's rect, the entrance effect, and a check of the bar's GPU input at
  // eased progress p.
  struct Case {
    const char* name;
    cv::Rect rect;
    std::string effect;
    std::function<void(const GPULayerInput&, float p)> check;
  };
  // Centred case: the bar's centre is 40 + 40 = 80, the frame centre, and it comes from the right,
  // x going from 160 at p = 0 to 40 at p = 1. The left case goes from -60, its own width off the
  // edge, to 10. The wipe keeps x at 40 and grows the width to 80, never below 1, showing the
  // source up to p.
  const std::vector<Case> cases = {
      {"centred exactly on the frame centre: from the right", {40, 90, 80, 20}, "slide",
       [](const GPULayerInput& in, float p) { EXPECT_EQ(in.x, int(std::lroundf((40.f - kW) * p + kW))); }},
      {"left of the centre: from the left", {10, 90, 60, 20}, "slide",
       [](const GPULayerInput& in, float p) { EXPECT_EQ(in.x, int(std::lroundf((10.f + 60.f) * p - 60.f))); }},
      {"wipe: uncovered from its left side", {40, 90, 80, 20}, "wipe",
       [](const GPULayerInput& in, float p) {
         EXPECT_EQ(in.x, 40);
         EXPECT_EQ(in.width, std::max(1, int(std::lroundf(80.f * p))));
         EXPECT_NEAR(in.srcRight, p, 1e-6);
       }},
  };
  int scene = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case leaves differently, so each scene's bar enters anew.
    const MotionPhase exit{"fade", 300 + scene, "ease-out", 0};
    // Each case uses a new presentation ("p0", "p1", "p2"), so no crossfade runs and lastLayers
    // holds only the current scene.
    Apply(Scene("p" + std::to_string(scene), "s",
                {Picture("back", "back", 0), BarLayer(Bar::kBothFile, c.rect, {c.effect, 500, "ease-out", 0}, exit)}));
    ++scene;
    Frame();
    EXPECT_EQ(gpu->lastLayers.size(), 1u) << "the first frame's eased progress is 0: no bar";
    for (int frame = 1; frame <= 3; ++frame) {
      auto [gpuFrame, cpuFrame] = Frame();
      ASSERT_EQ(gpu->lastLayers.size(), 2u);
      // Frame k after the zero-progress frame sits at k/15 of the 500 ms entrance before easing.
      const float p = Bar::Ease(2, float(frame) / 15.f);
      c.check(gpu->lastLayers[1], p);
      // Slide and wipe move or crop the bar but leave it opaque.
      EXPECT_EQ(gpu->lastLayers[1].opacity, 1.f);
      EXPECT_LE(MaxDiff(gpuFrame, cpuFrame), 1);
    }
  }
}

TEST_F(SceneAnimation, TimedBarHoldsThenLeavesAndTheOutgoingBarStaysWhereItStood) {
  const SceneLayer bar = BackgroundAndBar();
  Apply(Scene("p", "s1", {Picture("back", "back", 0), bar}));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Bar scene change: show=true content='both' persistent=false enter='fade' exit='fade' changed=true"));
  const AssetLayer* shownBar = Layer("bar");
  ASSERT_TRUE(shownBar && shownBar->source);
  EXPECT_EQ(shownBar->picture.size(), cv::Size(kW, 20)) << "stretched to the layer";
  EXPECT_EQ(shownBar->picture.at<cv::Vec4b>(5, 5), cv::Vec4b(0, 180, 0, 255));

  // The first frame sits at progress 0, so the fifth frame is at 4/9 of the 300 ms fade-in.
  Frames(5);
  EXPECT_TRUE(engine.currentBarAnim().visible);
  EXPECT_LT(engine.currentBarAnim().opacity, 1.f) << "fading in";
  EXPECT_FLOAT_EQ(gpu->lastLayers.back().opacity, Bar::Ease(2, 4.f / 9.f));
  EXPECT_TRUE(engine.hasFiniteAnimationsActive());

  // The next slide shows the same bar: it keeps running, no re-entrance.
  Apply(Scene("p", "s2", {Picture("back", "back", 0), bar}));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "changed=false"));
  // Counted from the first apply: 5 + 158 = 163 frames still show the bar, and 5 more (168 in all)
  // end it. The second apply did not restart the count.
  Frames(163 - 5);
  EXPECT_TRUE(engine.currentBarAnim().visible);
  Frames(5);
  EXPECT_FALSE(engine.currentBarAnim().visible) << "gone after 168 frames";
  EXPECT_FALSE(engine.hasFiniteAnimationsActive());
  Frames(1);
  // The frame after the bar ends holds only the background.
  EXPECT_EQ(gpu->lastLayers.size(), 1u);

  // A persistent bar, then a slide without one: the bar is hidden at once, but the outgoing
  // scene of the crossfade holds it where it stood.
  SceneLayer persistent = bar;
  persistent.mode = "persistent";
  // With enter effect "none", the persistent bar is fully shown from its first frame.
  persistent.enter.effect = "none";
  Apply(Scene("p", "s3", {Picture("back", "back", 0), persistent}));
  Frames(20);
  EXPECT_FALSE(engine.hasFiniteAnimationsActive()) << "a persistent bar has no end but settles once entered";
  EXPECT_TRUE(engine.currentBarAnim().visible);
  // The next scene of the same presentation has no bar layer, so a crossfade starts with the bar
  // in the outgoing set.
  Apply(Scene("p", "s4", {Picture("back", "back", 0)}));
  EXPECT_FALSE(engine.currentBarAnim().visible);
  const auto outgoing = engine.outgoingLayerSet();
  ASSERT_EQ(outgoing.layers.size(), 2u);
  // The outgoing copy carries a fixed animation state. It does not follow the engine's bar
  // animation, which is already hidden.
  ASSERT_TRUE(outgoing.layers[1].barAnimOverride.has_value());
  EXPECT_EQ(*outgoing.layers[1].barAnimOverride, (Bar::BarAnim{true, 1.f, 1.f, 0}));
  // The crossfade's first frame has blend 0, so the pixel at the bar's row comes only from the
  // outgoing scene.
  auto [gpuFrame, cpuFrame] = Frame();
  EXPECT_EQ(gpu->lastLayers.size(), 1u);
  EXPECT_EQ(gpu->lastOutgoing.size(), 2u) << "the outgoing bar is drawn";
  EXPECT_LE(MaxDiff(gpuFrame, cpuFrame), 1);
  EXPECT_EQ(gpuFrame.at<cv::Vec4b>(100, 80), cv::Vec4b(0, 180, 0, 255)) << "frame one: the bar as it stood";

  // A cache clear hides the bar at once.
  Apply(Scene("p", "s5", {Picture("back", "back", 0), persistent}));
  Frames(2);
  ASSERT_TRUE(engine.currentBarAnim().visible);
  engine.clearCache({}, {}, std::nullopt);
  EXPECT_FALSE(engine.currentBarAnim().visible);
}

TEST_F(SceneAnimation, BarPicturesMissingOrReloaded) {
  // A global bar whose picture is not loaded yet. It is persistent and enters with a 0 ms fade.
  const SceneLayer global = BarLayer(Bar::kLogoFile, {0, 90, kW, 20}, {"fade", 0, "", 0}, {"fade", 300, "", 0},
                                     "persistent");
  Apply(Scene("p", "s1", {global}));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Lower-third bar: global bar 'lower_third_logo.png' is not loaded; not shown"));
  const AssetLayer* bar = Layer("bar");
  ASSERT_TRUE(bar);
  // The layer stays in the set without a source, so nothing is drawn for it.
  EXPECT_FALSE(bar->source);

  // The picture arrives with a reload: the shown layer gets it without a new scene.
  WriteBarFile(Bar::kLogoFile, Solid(20, 5, {9, 9, 9}));
  // Read before the reload to show the reload bumps the epoch by exactly one and advances the
  // change counter.
  const uint64_t epoch = engine.getActiveSceneState().sceneEpoch;
  const uint64_t changes = engine.changeCounter();
  engine.reloadOverlays();
  EXPECT_EQ(engine.getActiveSceneState().sceneEpoch, epoch + 1);
  EXPECT_GT(engine.changeCounter(), changes);
  bar = Layer("bar");
  ASSERT_TRUE(bar && bar->source);
  // The 20x5 file is stretched to the 160x20 layer.
  EXPECT_EQ(bar->picture.size(), cv::Size(kW, 20));
  EXPECT_EQ(shown.noKeyLayers[0].source, bar->source) << "layers of one size share one texture";

  // Custom bars come from the scene's resources, through the resource path checks.
  WritePicture("brand", "content.png", Solid(40, 10, {200, 0, 0}));
  SceneLayer custom = global;
  custom.resourceHash = "brand";
  // The extension is empty, yet the picture is still found as content.png in the hash folder.
  custom.resourceExt = "";
  Apply(Scene("p", "s2", {custom}));
  bar = Layer("bar");
  ASSERT_TRUE(bar && bar->source);
  EXPECT_EQ(bar->picture.size(), cv::Size(kW, 20));
  EXPECT_EQ(bar->picture.at<cv::Vec4b>(3, 3), cv::Vec4b(200, 0, 0, 255));

  // Neither hash names a folder with a picture, so both end with the missing-PNG line and a layer
  // without a source.
  for (const char* hash : {"absent", "../brand"}) {
    SCOPED_TRACE(hash);
    custom.resourceHash = hash;
    Apply(Scene("p", std::string("s-") + hash, {custom}));
    EXPECT_TRUE(HasLineContaining(log->Messages(), std::string("Lower-third bar: custom-branding PNG missing (hash='") + hash + "'); not shown"));
    bar = Layer("bar");
    ASSERT_TRUE(bar);
    EXPECT_FALSE(bar->source);
  }
}

// ---------------------------------------------------------------------------------------------
// Marquees

TEST_F(SceneAnimation, MarqueeMovesPerComposedFrameWrapsAndContinuesAcrossScenes) {
  Apply(Scene("p", "s1", {Ticker("news", 45)}));
  const AssetLayer* ticker = Layer("news");
  ASSERT_TRUE(ticker && ticker->marquee);
  // Speed is part of this key. Speed 60 below yields a marquee that starts again at 0.
  EXPECT_EQ(ticker->marquee->key, "news|scroll-h|toward-start|45|40|0|1|160");
  EXPECT_TRUE(engine.hasActiveAnimations());
  EXPECT_FALSE(engine.hasFiniteAnimationsActive()) << "an endless marquee never keeps a scene unsettled";
  Frames(2);
  // Two frames at 1.5 px each.
  EXPECT_DOUBLE_EQ(Layer("news")->marquee->position, 3.0) << "1.5 px per composed frame";
  // Written through the layer's shared marquee object to test the wrap: 159 + 1.5 = 160.5, minus
  // the 160 width, gives 0.5.
  Layer("news")->marquee->position = 159;
  Frames(1);
  EXPECT_DOUBLE_EQ(Layer("news")->marquee->position, 0.5) << "wraps at the output width";

  // The next slide with the same marquee keeps its place; a changed one starts again.
  Apply(Scene("p", "s2", {Ticker("news", 45)}));
  EXPECT_DOUBLE_EQ(Layer("news")->marquee->position, 0.5);
  // The current and outgoing layers hold the same marquee object.
  EXPECT_EQ(engine.outgoingLayerSet().layers[0].marquee, Layer("news")->marquee) << "shared with the outgoing layer";
  Frames(1);
  // 0.5 + 1.5 = 2.0: the marquee advances once per composed frame, whichever layer lists draw it.
  EXPECT_DOUBLE_EQ(Layer("news")->marquee->position, 2.0) << "advanced once though shown twice";
  Apply(Scene("p", "s3", {Ticker("news", 60)}));
  EXPECT_DOUBLE_EQ(Layer("news")->marquee->position, 0);

  log->Clear();
  // Speed 0 is warned about while the layer set is built.
  Apply(Scene("p", "s4", {Ticker("still", 0)}));
  EXPECT_EQ(CountLinesContaining(log->Messages(), "Text-overlay scroll layer still speed=0 (<=0); marquee will not advance"), 1);
  Frames(10);
  EXPECT_DOUBLE_EQ(Layer("still")->marquee->position, 0);
  EXPECT_EQ(CountLinesContaining(log->Messages(), "marquee will not advance"), 1) << "warned once, when the layer set was built";
  // A marquee that cannot move does not count as an active animation.
  EXPECT_FALSE(engine.hasActiveAnimations());
}

TEST_F(SceneAnimation, MarqueeStripOfOneColumnFillsTheWholeWidth) {
  // A one-pixel tile at speed 30.
  Apply(Scene("p", "s1", {Ticker("line", 30, 1)}));
  auto [gpuFrame, cpuFrame] = Frame();
  ASSERT_FALSE(gpuFrame.empty());
  ASSERT_EQ(gpu->lastLayers.size(), 2u) << "the column, then its gap";
  const auto rect = [](const GPULayerInput& in) { return cv::Rect(in.x, in.y, in.width, in.height); };
  // The single column sits at x 0, the strip's start, 12 px high at y 100.
  EXPECT_EQ(rect(gpu->lastLayers[0]), cv::Rect(0, 100, 1, 12));
  EXPECT_EQ(rect(gpu->lastLayers[1]), cv::Rect(1, 100, kW - 1, 12));
  // The gap samples the whole width of the one-column texture, so it repeats that column across
  // 159 px.
  EXPECT_FLOAT_EQ(gpu->lastLayers[1].srcLeft, 0.f) << "the gap stretches the last column";
  EXPECT_FLOAT_EQ(gpu->lastLayers[1].srcRight, 1.f);
  EXPECT_LE(MaxDiff(gpuFrame, cpuFrame), 1);
  // The B, G, R tile {0, 200, 255} reads back as R, G, B = 255, 200, 0.
  for (int x : {0, 80, kW - 1}) EXPECT_EQ(gpuFrame.at<cv::Vec4b>(105, x), cv::Vec4b(255, 200, 0, 255)) << x;
  EXPECT_EQ(gpuFrame.at<cv::Vec4b>(99, 80)[3], 0) << "at the tile's own thickness";

  // A few frames later the strip has moved and still covers the width.
  Frames(10);
  auto [later, laterCpu] = Frame();
  EXPECT_LE(MaxDiff(later, laterCpu), 1);
  cv::Mat alpha;
  cv::extractChannel(later.row(105), alpha, 3);
  // All 160 pixels of row 105 still have alpha after the strip moved.
  EXPECT_EQ(cv::countNonZero(alpha), kW);
  EXPECT_GE(gpu->lastLayers.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Cueing for recorded parts

TEST_F(SceneAnimation, CueAndRollTheShownScene) {
  const SceneLayer bar = BackgroundAndBar();
  Apply(Scene("p", "S1", {Picture("back", "back", 0), bar, Ticker("news", 30)}));
  Frames(20);
  // Taken after 20 frames: the bar at frame 20 and the speed-30 marquee at 20.0, one pixel per
  // frame.
  const CompositeEngine::SceneTimeline taken = engine.sceneTimeline();
  EXPECT_EQ(taken.barTimeline.animation.frame(), 20);
  ASSERT_EQ(taken.marqueePositions.size(), 1u);
  EXPECT_DOUBLE_EQ(taken.marqueePositions.begin()->second, 20.0);
  EXPECT_TRUE(taken.videos.empty());

  // From its entrance: the default timeline, nothing moved, ready at once.
  const auto entrance = engine.cueScene(nullptr, nullptr);
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Scene cued from its entrance (scene=S1, 0 video(s) moved)"));
  EXPECT_TRUE(entrance.movedVideos.empty());
  EXPECT_FALSE(entrance.barTimeline.show);
  // With no videos to move, the cue is ready at once. The check allows 400 ms of the 500 ms wait.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(engine.waitForCue(entrance, 500));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));
  // Rolling applies the cued timeline to the shown scene: every marquee back to 0 and the bar to
  // frame 0.
  engine.rollScene(entrance);
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Scene rolled (scene=S1)"));
  EXPECT_DOUBLE_EQ(Layer("news")->marquee->position, 0) << "no recorded positions: every marquee at 0";
  EXPECT_EQ(engine.sceneTimeline().barTimeline.animation.frame(), 0) << "the bar enters again";

  // Back to the recorded part's timeline: the bar and the marquee as taken.
  Frames(7);
  // The taken timeline is passed for both arguments.
  const auto cue = engine.cueScene(&taken, &taken);
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Scene cued from a recorded part (scene=S1, 0 video(s) moved)"));
  EXPECT_TRUE(engine.waitForCue(cue, 500));
  engine.rollScene(cue);
  const auto rolled = engine.sceneTimeline();
  EXPECT_EQ(rolled.barTimeline.animation, taken.barTimeline.animation);
  EXPECT_DOUBLE_EQ(Layer("news")->marquee->position, 20.0);
}

}  // namespace
