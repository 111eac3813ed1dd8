// Frame composition: when a frame needs composing, the inputs each layer becomes, failures of the
// GPU compositor, and the soft GPU's composition against the CPU reference drawing.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "CompositeFakes.h"
#include "support/LogCapture.h"
#include "composite/CompositeEngine.h"
#include "composite/CountdownText.h"
#include "composite/DrawLayersOnCpu.h"
#include "composite/sources/ImageSources.h"
#include "composite/sources/LiveSources.h"
#include "main/factories/EngineGpu.h"
#include "platform/gpu/IGPUDevice.h"
#include "main/factories/MetalEngineGpu.h"
#include "platform/gpu/soft/SoftGpu.h"

using pexon::test::CountExactLines;
using pexon::test::LogCapture;
using pexon::test::FakeCompositor;
using pexon::test::RecordingCompositor;
using Kind = CompositeEngine::CompositeResult::Kind;

namespace {

// Always available, so binding depends only on the compositor handed in.
class FakeDevice : public IGPUDevice {
 public:
  std::string name = "Fake GPU";
  std::mutex mutex;
  bool initialize() override { return true; }
  bool isAvailable() const override { return true; }
  const std::string& gpuName() const override { return name; }
  std::mutex& contextMutex() override { return mutex; }
  void* nativeDevice() const override { return nullptr; }
  void* nativeContext() const override { return nullptr; }
};

// Exposes installLayerSet so tests can set layers without a scene.
class Engine : public CompositeEngine {
 public:
  Engine() : CompositeEngine(ImageLoader()) {}
  using CompositeEngine::installLayerSet;
};

// cv::Mat takes rows first, so the height comes before the width; the scalar is in B, G, R, A
// order.
cv::Mat Solid(int w, int h, cv::Scalar bgra) { return cv::Mat(h, w, CV_8UC4, bgra); }

// The picture goes both on the layer and into its ImageSource. Fit 0 is contain, as the fitting
// cases show.
AssetLayer ImageLayer(const std::string& id, cv::Mat picture, cv::Rect rect, int fit = 0) {
  AssetLayer layer;
  layer.layerId = id;
  layer.picture = picture;
  layer.x = rect.x, layer.y = rect.y, layer.width = rect.width, layer.height = rect.height;
  layer.fit = fit;
  layer.source = std::make_shared<ImageSource>(picture);
  return layer;
}

// A webcam-sourced layer. Whether it needs composing depends on its rectangle and on whether a
// camera picture is given, as the cases below show.
AssetLayer CameraLayer(cv::Rect rect) {
  AssetLayer layer;
  layer.layerId = "camera";
  layer.x = rect.x, layer.y = rect.y, layer.width = rect.width, layer.height = rect.height;
  layer.source = std::make_shared<WebcamSource>();
  return layer;
}

struct FakeEngineFixture : ::testing::Test {
  static constexpr int kW = 64, kH = 48;
  FakeDevice device;
  Engine engine;
  // Raw pointer to the compositor the engine owns; it stays valid as long as the fixture's engine
  // lives.
  FakeCompositor* gpu = nullptr;

  void SetUp() override {
    auto compositor = std::make_unique<FakeCompositor>();
    gpu = compositor.get();
    engine.initialize(kW, kH, device, std::move(compositor));
  }
  // Builds both the keyed and the unkeyed list from the layers and installs them together.
  void Install(std::vector<AssetLayer> layers) { engine.installLayerSet(CompositeEngine::LayerSet::Of(std::move(layers))); }
};

// ---------------------------------------------------------------------------------------------
// Whether a frame needs composing

TEST_F(FakeEngineFixture, IdleCompositorCopiesTheCameraIntoAlternatingPictures) {
  // With no layers and no camera texture the frame is not composed, and the result is a copy of
  // the camera picture.
  const cv::Mat camera = Solid(kW, kH, cv::Scalar(10, 20, 30, 255));
  const auto first = engine.composite(camera, nullptr, false);
  EXPECT_EQ(first.kind, Kind::CameraCopy);
  EXPECT_EQ(cv::norm(first.picture, camera, cv::NORM_INF), 0);
  EXPECT_NE(first.picture.data, camera.data) << "a copy, not the camera's pixels";
  int w = -1, h = -1;
  // Nothing has been composed, so there is no GPU result texture and the size is set to 0x0.
  EXPECT_EQ(engine.lastGpuResultNativeTexture(w, h), nullptr);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);

  // The next frame lands in the other picture, so the previous result stays readable while this
  // one is written.
  const auto second = engine.composite(Solid(kW, kH, cv::Scalar(1, 1, 1, 255)), nullptr, false);
  EXPECT_NE(second.picture.data, first.picture.data);
  EXPECT_EQ(cv::norm(first.picture, camera, cv::NORM_INF), 0) << "frame N stays intact while N+1 is drawn";

  // An empty camera picture gives an empty copy, and the compositor never draws or receives an
  // upload.
  const auto empty = engine.composite(cv::Mat(), nullptr, false);
  EXPECT_EQ(empty.kind, Kind::CameraCopy);
  EXPECT_TRUE(empty.picture.empty());
  EXPECT_EQ(gpu->composites, 0);
  EXPECT_EQ(gpu->uploads, 0);
}

TEST_F(FakeEngineFixture, CompositionIsNeededOnlyWhenSomethingCoversOrReplacesTheCamera) {
  int token = 0;
  // A handle with a native pointer counts as a camera texture; the default handle below has none
  // and counts as absent.
  GPUTextureHandle cameraTexture{&token, kW, kH, 1};
  GPUTextureHandle noTexture;
  const cv::Mat camera = Solid(kW, kH, cv::Scalar(0, 0, 255, 255));
  const cv::Mat slide = Solid(8, 8, cv::Scalar(255, 0, 0, 255));
  auto hiddenWithoutKey = [&] {
    AssetLayer l = ImageLayer("overlay", slide, {0, 0, 8, 8});
    l.hiddenWithoutKey = true;
    return l;
  };
  struct Case {
    const char* name;
    std::vector<AssetLayer> layers;
    bool cpuCamera;
    GPUTextureHandle* texture;
    bool keyed, gpuOnly, composed;
  };
  // No frame is composed for: a full-frame camera layer; a camera layer with no camera picture;
  // layers hidden without the key in an unkeyed frame; a handle with no native pointer; or
  // GPU-only output with no camera picture. A frame is needed for: a slide; a partial camera layer
  // with a picture; a real camera texture; or GPU-only output with a picture.
  const std::vector<Case> cases = {
      {"nothing but the camera", {}, true, nullptr, false, false, false},
      {"full-frame camera layer", {CameraLayer({0, 0, kW, kH})}, true, nullptr, true, false, false},
      {"camera layer not full-frame", {CameraLayer({0, 0, kW / 2, kH})}, true, nullptr, false, false, true},
      {"camera layer not full-frame, no camera picture", {CameraLayer({0, 0, kW / 2, kH})}, false, nullptr, false,
       false, false},
      {"a slide shown without the key", {ImageLayer("slide", slide, {0, 0, 8, 8})}, true, nullptr, false, false, true},
      {"only layers hidden without the key, unkeyed", {hiddenWithoutKey()}, true, nullptr, false, false, false},
      {"only layers hidden without the key, keyed", {hiddenWithoutKey()}, true, nullptr, true, false, true},
      {"camera texture", {}, false, &cameraTexture, false, false, true},
      {"camera texture handle without a texture", {}, true, &noTexture, false, false, false},
      {"GPU-only output with a camera picture", {}, true, nullptr, false, true, true},
      {"GPU-only output without a camera picture", {}, false, nullptr, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reinstalls its layers and output mode on the same engine, so only the compositor's
    // counters carry over.
    Install(c.layers);
    engine.setGpuOnlyOutput(c.gpuOnly);
    const int before = gpu->composites;
    const auto result = engine.composite(c.cpuCamera ? camera : cv::Mat(), c.texture, c.keyed);
    // CameraCopy is the result exactly when no composition happened.
    EXPECT_EQ(result.kind == Kind::CameraCopy, !c.composed) << result.kind;
    EXPECT_EQ(gpu->composites - before, c.composed ? 1 : 0);
    int w = 0, h = 0;
    // A GPU result texture is reported only after a composed frame.
    EXPECT_EQ(engine.lastGpuResultNativeTexture(w, h) != nullptr, c.composed);
  }
  // Across all cases, every release matched a live texture that the compositor had made.
  EXPECT_EQ(gpu->badReleases, 0);
}

// Without initialize there is no compositor. A frame that needs composing becomes opaque black at
// the output size, here the default 1920x1080.
TEST(CompositeWithoutGpu, NeededFrameIsOpaqueBlackAndLogged) {
  LogCapture log("composite");
  Engine engine;
  const AssetLayer slide = ImageLayer("slide", Solid(4, 4, cv::Scalar(9, 9, 9, 255)), {0, 0, 4, 4});
  engine.installLayerSet(CompositeEngine::LayerSet::Of({slide}));
  const auto first = engine.composite(Solid(8, 8, cv::Scalar(1, 2, 3, 255)), nullptr, false);
  const auto second = engine.composite(cv::Mat(), nullptr, false);
  for (const auto* r : {&first, &second}) {
    EXPECT_EQ(r->kind, Kind::Composed);
    EXPECT_EQ(r->picture.size(), cv::Size(engine.outputWidth(), engine.outputHeight()));
    EXPECT_EQ(r->picture.type(), CV_8UC4);
    // reshape(1) makes every channel its own element. 1920x1080 pixels give 8294400 values, of
    // which exactly 2073600, one per pixel, are non-zero; with pixel (0, 0) checked next, that one
    // is alpha at 255.
    EXPECT_EQ(size_t(cv::countNonZero(r->picture.reshape(1) != 0)), r->picture.total()) << "only alpha is non-zero";
    EXPECT_EQ(r->picture.at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 0, 255));
  }
  EXPECT_EQ(first.picture.data, second.picture.data) << "the index is not flipped without a compositor";
  // Each of the two calls logs the line once.
  EXPECT_EQ(CountExactLines(log.Messages(), "composite() called without GPU compositor"), 2);
  int w = -1, h = -1;
  EXPECT_EQ(engine.lastGpuResultNativeTexture(w, h), nullptr);
  EXPECT_EQ(w + h, 0);
}

// An empty image and a video source with no frame yield no textures. The frame is still Composed
// and opaque black, and the compositor is not called.
TEST_F(FakeEngineFixture, LayersWithoutTexturesGiveOpaqueBlackWithoutCallingTheCompositor) {
  AssetLayer emptyImage = ImageLayer("empty", cv::Mat(), {0, 0, 10, 10});
  AssetLayer video;
  video.layerId = "video";
  video.width = kW, video.height = kH;
  video.source = std::make_shared<HWVideoSource>();  // no frame in its slot yet
  Install({emptyImage, video});
  const auto result = engine.composite(cv::Mat(), nullptr, false);
  EXPECT_EQ(result.kind, Kind::Composed);
  EXPECT_EQ(gpu->composites, 0);
  ASSERT_EQ(result.picture.size(), cv::Size(kW, kH));
  cv::Mat expected = Solid(kW, kH, cv::Scalar(0, 0, 0, 255));
  EXPECT_EQ(cv::norm(result.picture, expected, cv::NORM_INF), 0);
}

// ---------------------------------------------------------------------------------------------
// The inputs of the layers

TEST_F(FakeEngineFixture, LayersBecomeFittedInputs) {
  // Each case places one picture in a layer rectangle with a fit mode. It expects the destination
  // rectangle, the source crop as fractions of the picture, and the corner radius.
  struct Case {
    const char* name;
    cv::Size picture;
    cv::Rect rect;
    int fit;
    bool mirror, circle;
    cv::Rect dest;
    float l, t, r, b, radius;
  };
  // Contain scales to fit and centres with integer halves: 1000x10 in 100x100 scales by 0.1 to
  // 100x1 at y 20 + 99 / 2 = 69, and 10x40 in 30x20 becomes 5x20 at x 12. Cover keeps the
  // rectangle and crops: a square from 200x100 shows 0.25 to 0.75. Mirror swaps left and right.
  // The circle case contains to 30x30 at x 5 with radius 15. A zero-width rectangle takes the
  // picture's 30x20 at x 0.
  const std::vector<Case> cases = {
      {"contain, wide picture is one row high", {1000, 10}, {10, 20, 100, 100}, 0, false, false, {10, 69, 100, 1},
       0, 0, 1, 1, 0},
      {"contain, tall picture", {10, 40}, {0, 0, 30, 20}, 0, false, false, {12, 0, 5, 20}, 0, 0, 1, 1, 0},
      {"unknown fit contains", {40, 10}, {0, 0, 20, 20}, 7, false, false, {0, 7, 20, 5}, 0, 0, 1, 1, 0},
      {"cover crops the sides", {200, 100}, {5, 5, 100, 100}, 1, false, false, {5, 5, 100, 100}, 0.25f, 0, 0.75f,
       1, 0},
      {"cover crops top and bottom", {100, 400}, {0, 0, 100, 100}, 1, false, false, {0, 0, 100, 100}, 0, 0.375f, 1,
       0.625f, 0},
      {"fill stretches", {30, 7}, {1, 2, 50, 60}, 2, false, false, {1, 2, 50, 60}, 0, 0, 1, 1, 0},
      {"mirror swaps the crop", {200, 100}, {0, 0, 100, 100}, 1, true, false, {0, 0, 100, 100}, 0.75f, 0, 0.25f, 1,
       0},
      {"circle clip", {50, 50}, {0, 0, 40, 30}, 0, false, true, {5, 0, 30, 30}, 0, 0, 1, 1, 15},
      {"empty rectangle keeps the picture size", {30, 20}, {-5, 7, 0, 10}, 0, false, false, {0, 7, 30, 20}, 0, 0,
       1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssetLayer layer = ImageLayer("l", Solid(c.picture.width, c.picture.height, cv::Scalar(1, 2, 3, 255)), c.rect,
                                  c.fit);
    layer.mirror = c.mirror;
    layer.circleClip = c.circle;
    Install({layer});
    // Keyed and with no camera, so only the one layer reaches the compositor.
    engine.composite(cv::Mat(), nullptr, true);
    ASSERT_EQ(gpu->lastLayers.size(), 1u);
    const GPULayerInput& in = gpu->lastLayers[0];
    EXPECT_EQ(cv::Rect(in.x, in.y, in.width, in.height), c.dest);
    EXPECT_FLOAT_EQ(in.srcLeft, c.l);
    EXPECT_FLOAT_EQ(in.srcTop, c.t);
    EXPECT_FLOAT_EQ(in.srcRight, c.r);
    EXPECT_FLOAT_EQ(in.srcBottom, c.b);
    EXPECT_FLOAT_EQ(in.cornerRadius, c.radius);
    // These picture layers are drawn at full opacity and are not flagged opaque, though every
    // pixel has alpha 255.
    EXPECT_FLOAT_EQ(in.opacity, 1.f);
    EXPECT_FALSE(in.opaque);
  }
}

TEST_F(FakeEngineFixture, KeyDecidesWhichListIsDrawnAndInWhatOrder) {
  // back, front and logo are 4, 5 and 6 wide, so the texture widths sent to the compositor name
  // the layers in their drawn order.
  LayerVariant below;
  below.when = "no_chroma";
  below.z_index = -1;
  LayerVariant hide;
  hide.when = "no_chroma";
  hide.visible = false;
  AssetLayer back = ImageLayer("back", Solid(4, 4, cv::Scalar(1, 0, 0, 255)), {0, 0, 4, 4});
  AssetLayer front = ImageLayer("front", Solid(5, 5, cv::Scalar(2, 0, 0, 255)), {0, 0, 5, 5});
  AssetLayer logo = ImageLayer("logo", Solid(6, 6, cv::Scalar(3, 0, 0, 255)), {0, 0, 6, 6});
  back.z = 0, front.z = 1, logo.z = 2;
  // Without the key, front drops to z -1 below back at 0, and logo is hidden.
  front.variants = {below};
  logo.variants = {hide};
  Install({back, front, logo});
  auto widths = [&] {
    std::vector<int> w;
    for (const auto& t : gpu->lastTextures) w.push_back(t.width);
    // The compositor appends textures on every composite, so the list is cleared after each read.
    gpu->lastTextures.clear();
    return w;
  };
  engine.composite(cv::Mat(), nullptr, true);
  EXPECT_EQ(widths(), (std::vector<int>{4, 5, 6})) << "keyed: the layers as given";
  engine.composite(cv::Mat(), nullptr, false);
  EXPECT_EQ(widths(), (std::vector<int>{5, 4})) << "unkeyed: reordered, the hidden logo left out";
}

// Given alone, a 32x24 camera texture is drawn over the full 64x48 output, passed on as borrowed,
// and neither uploaded nor released.
TEST_F(FakeEngineFixture, CameraTextureAloneIsDrawnFullFrameAndNeverReleased) {
  int token = 0;
  GPUTextureHandle cameraTexture{&token, 32, 24, 0};
  const auto result = engine.composite(cv::Mat(), &cameraTexture, true);
  // The compositor's readback is asynchronous by default, so the frame is pending.
  EXPECT_EQ(result.kind, Kind::ReadbackPending);
  ASSERT_EQ(gpu->lastLayers.size(), 1u);
  const GPULayerInput& in = gpu->lastLayers[0];
  EXPECT_EQ(cv::Rect(in.x, in.y, in.width, in.height), cv::Rect(0, 0, kW, kH));
  EXPECT_EQ(gpu->lastTextures[0].native, &token);
  EXPECT_EQ(gpu->lastTextures[0].borrowed, 1) << "the camera's texture is borrowed";
  EXPECT_EQ(cameraTexture.native, &token) << "the caller's handle is left alone";
  EXPECT_EQ(gpu->releases, 0);
  EXPECT_EQ(gpu->uploads, 0);

  // A camera picture on the CPU next to a camera layer is uploaded and released at frame end.
  Install({CameraLayer({0, 0, kW / 2, kH / 2})});
  // The 64x16 camera picture is contained in the 32x24 layer: scale 0.5 gives 32x8, centred at y
  // (24 - 8) / 2 = 8.
  engine.composite(Solid(64, 16, cv::Scalar(5, 5, 5, 255)), nullptr, true);
  EXPECT_EQ(gpu->uploads, 1);
  ASSERT_EQ(gpu->lastLayers.size(), 1u);
  EXPECT_EQ(cv::Rect(gpu->lastLayers[0].x, gpu->lastLayers[0].y, gpu->lastLayers[0].width, gpu->lastLayers[0].height),
            cv::Rect(0, 8, 32, 8)) << "the camera picture contained in its layer";
  // The camera upload is released at frame end, so no texture stays live.
  EXPECT_TRUE(gpu->live.empty());
  EXPECT_EQ(gpu->badReleases, 0);
}

// ---------------------------------------------------------------------------------------------
// Readback and failures

TEST_F(FakeEngineFixture, ResultKindFollowsTheReadback) {
  Install({ImageLayer("slide", Solid(8, 8, cv::Scalar(7, 7, 7, 255)), {0, 0, 8, 8})});
  struct Case {
    const char* name;
    bool readback, async, drawSync;
    int syncWidth;
    int32_t kind;
    cv::Vec4b pixel;
  };
  // Async readback gives ReadbackPending with the picture still black. A synchronous readback
  // gives the compositor's own drawing, 1, 2, 3, 255. With no readback wanted the result is
  // Composed and black, even when the compositor drew a 3-wide picture, so the returned picture
  // keeps the 64x48 output size.
  const std::vector<Case> cases = {
      {"asynchronous readback", true, true, false, kW, Kind::ReadbackPending, {0, 0, 0, 255}},
      {"synchronous readback", true, false, true, kW, Kind::Composed, {1, 2, 3, 255}},
      {"no readback wanted", false, false, false, kW, Kind::Composed, {0, 0, 0, 255}},
      {"no readback wanted, compositor drew a wrong size", false, true, true, 3, Kind::Composed, {0, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.clearCache("", "", std::nullopt);  // releases the output pictures
    Install({ImageLayer("slide", Solid(8, 8, cv::Scalar(7, 7, 7, 255)), {0, 0, 8, 8})});
    engine.setReadbackRequested(c.readback);
    gpu->async = c.async;
    // The compositor fills its output with its own picture only when drawSync is set.
    gpu->drawSync = c.drawSync;
    gpu->syncWidth = c.syncWidth;
    gpu->syncHeight = kH;
    const auto result = engine.composite(cv::Mat(), nullptr, true);
    EXPECT_EQ(result.kind, c.kind);
    ASSERT_EQ(result.picture.size(), cv::Size(kW, kH));
    // The bottom-right pixel shows whether the compositor's drawing or the engine's black picture
    // came back.
    EXPECT_EQ(result.picture.at<cv::Vec4b>(kH - 1, kW - 1), c.pixel);
  }
}

TEST_F(FakeEngineFixture, CompositorFailuresEndTheFrameAndKeepTheOutputPicture) {
  LogCapture log("composite");
  Install({ImageLayer("slide", Solid(8, 8, cv::Scalar(7, 7, 7, 255)), {0, 0, 8, 8})});
  struct Case {
    const char* name;
    bool result;
    const char* throwText;
    bool syncWithoutPicture;
    std::string message;
  };
  // Each failure becomes CompositorFailed with its own text; the size in the last message is the
  // 64x48 output.
  const std::vector<Case> cases = {
      {"returns false", false, nullptr, false, "the compositor did not draw"},
      {"throws", true, "device lost", false, "the compositor threw: device lost"},
      {"synchronous readback without a picture", true, nullptr, true, "the compositor drew no 64x48 picture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gpu->compositeResult = c.result;
    gpu->throwText = c.throwText;
    // An empty result only counts as a failure with a synchronous readback, so async is off for
    // that case alone.
    gpu->async = !c.syncWithoutPicture;
    gpu->emptyOutput = c.syncWithoutPicture;
    // A camera picture is uploaded for the frame and must be released although the frame fails.
    try {
      engine.composite(Solid(kW, kH, cv::Scalar(1, 1, 1, 255)), nullptr, true);
      ADD_FAILURE() << "no exception";
    } catch (const pexon::gpu::CompositorFailed& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(gpu->live.size(), 1u) << "only the slide's own texture outlives the frame";

    // The compositor is restored so that the next frame succeeds.
    gpu->compositeResult = true;
    gpu->throwText = nullptr;
    gpu->async = true;
    gpu->emptyOutput = false;
    // The output picture the failed frame was handed; the next frame must get the same one,
    // because a failure does not move on to the alternate picture.
    const auto failedTarget = gpu->lastTargets.back();
    const auto next = engine.composite(cv::Mat(), nullptr, true);
    EXPECT_EQ(next.kind, Kind::ReadbackPending);
    EXPECT_EQ(gpu->lastTargets.back(), failedTarget) << "the next frame writes where the failed one would have";
  }
}

TEST_F(FakeEngineFixture, GpuStalledPassesThroughUnchanged) {
  // A compositor that always throws GpuStalled.
  class Stalling : public FakeCompositor {
   public:
    bool composite(const std::vector<GPULayerInput>&, const std::vector<GPULayerInput>*, float, cv::Mat&,
                   bool) override {
      throw pexon::gpu::GpuStalled("stalled for 250 ms");
    }
  };
  Engine stalling;
  FakeDevice dev;
  stalling.initialize(16, 16, dev, std::make_unique<Stalling>());
  stalling.installLayerSet(CompositeEngine::LayerSet::Of({ImageLayer("s", Solid(4, 4, cv::Scalar::all(255)), {0, 0, 4, 4})}));
  // GpuStalled is not wrapped in CompositorFailed; it reaches the caller as thrown.
  EXPECT_THROW(stalling.composite(cv::Mat(), nullptr, true), pexon::gpu::GpuStalled);
}

// ---------------------------------------------------------------------------------------------
// The soft GPU against the CPU reference

// A smooth premultiplied picture: colour ramps across and down, alpha as given.
cv::Mat Ramp(int w, int h, int alpha, int seed) {
  // Red ramps across x and green down y from 0 to 255, and blue is fixed by the seed modulo 256.
  // Each colour is scaled by alpha with integer division, so the picture is premultiplied: seed 2
  // gives blue 74, which at alpha 128 becomes 74 × 128 / 255 = 37.
  cv::Mat m(h, w, CV_8UC4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // max(.., 1) keeps a one-pixel width or height from dividing by zero.
      const int r = (x * 255) / std::max(w - 1, 1), g = (y * 255) / std::max(h - 1, 1), b = (seed * 37) % 256;
      m.at<cv::Vec4b>(y, x) = cv::Vec4b(uint8_t(b * alpha / 255), uint8_t(g * alpha / 255), uint8_t(r * alpha / 255),
                                        uint8_t(alpha));
    }
  }
  return m;
}

// The largest absolute difference over every pixel and channel.
int MaxDiff(const cv::Mat& a, const cv::Mat& b) { return int(cv::norm(a, b, cv::NORM_INF)); }

struct SoftGpuFixture : ::testing::Test {
  static constexpr int kW = 160, kH = 120;
  std::unique_ptr<pexon::gpu::EngineGpu> engineGpu;
  Engine engine;
  RecordingCompositor* gpu = nullptr;

  void SetUp() override {
    // Resets the soft GPU hooks before opening a fresh GPU for each test.
    pexon::soft::hooks::Reset();
    engineGpu = pexon::gpu::OpenEngineGpu();
    // The recorder sits between the engine and the soft compositor, so every uploaded picture can
    // be fetched for the CPU drawing.
    auto recording = std::make_unique<RecordingCompositor>(engineGpu->MakeCompositor());
    gpu = recording.get();
    engine.initialize(kW, kH, engineGpu->Device(), std::move(recording));
  }

  // Composes one frame on the GPU and draws the same inputs on the CPU; both in R, G, B, A.
  std::pair<cv::Mat, cv::Mat> ComposeBoth(const cv::Mat& camera, GPUTextureHandle* cameraTexture, bool keyed) {
    const auto result = engine.composite(camera, cameraTexture, keyed);
    // The soft GPU reads back asynchronously, so the frame is collected with a waiting take.
    EXPECT_EQ(result.kind, Kind::ReadbackPending);
    auto frame = gpu->takeCompletedReadback(true);
    EXPECT_TRUE(frame.has_value());
    // Returns an empty pair if no frame arrived; callers check that gpuFrame is not empty.
    if (!frame) return {};
    // The recorded inputs point at the recorder's own handle copies, so they stay usable after the
    // engine releases its textures. at() throws for a texture that was not uploaded through the
    // recorder.
    const cv::Mat cpu = pexon::composite::DrawLayersOnCpu(
        gpu->lastLayers, nullptr, 0.f, cv::Size(kW, kH),
        [this](const GPUTextureHandle& t) { return gpu->pictures.at(t.native); });
    return {frame->pixels, cpu};
  }
};

TEST_F(SoftGpuFixture, ComposedFramesMatchTheCpuReference) {
  // Without the key, the mirrored layer moves to z 10, above the other layers.
  LayerVariant lift;
  lift.when = "no_chroma";
  lift.z_index = 10;
  auto translucent = ImageLayer("translucent", Ramp(60, 40, 128, 2), {20, 10, 90, 60}, 2);
  auto rounded = ImageLayer("rounded", Ramp(50, 50, 255, 3), {100, 60, 50, 50}, 0);
  rounded.circleClip = true;
  auto mirrored = ImageLayer("mirrored", Ramp(80, 30, 200, 4), {0, 70, 70, 40}, 1);
  mirrored.mirror = true;
  mirrored.variants = {lift};
  struct Case {
    const char* name;
    std::vector<AssetLayer> layers;
    bool keyed;
    bool cameraLayer;
  };
  const std::vector<Case> cases = {
      {"contain: a 1000x10 picture in a 100x100 layer is one row high",
       {ImageLayer("wide", Ramp(1000, 10, 255, 1), {30, 10, 100, 100}, 0)}, true, false},
      {"cover", {ImageLayer("cover", Ramp(300, 100, 255, 5), {10, 10, 100, 100}, 1)}, true, false},
      {"translucent over opaque, z order as listed",
       {ImageLayer("back", Ramp(160, 120, 255, 6), {0, 0, kW, kH}, 2), translucent, rounded, mirrored}, true, false},
      {"unkeyed order lifts the mirrored layer on top",
       {ImageLayer("back", Ramp(160, 120, 255, 6), {0, 0, kW, kH}, 2), translucent, rounded, mirrored}, false, false},
      {"camera picture under a slide",
       {ImageLayer("slide", Ramp(64, 48, 160, 7), {40, 30, 64, 48}, 0)}, true, true},
  };
  const cv::Mat camera = Ramp(kW, kH, 255, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AssetLayer> layers = c.layers;
    // A camera layer covering all but the bottom 20 rows goes first, under the slide. The camera
    // picture is passed only in this case.
    if (c.cameraLayer) layers.insert(layers.begin(), CameraLayer({0, 0, kW, kH - 20}));
    engine.installLayerSet(CompositeEngine::LayerSet::Of(layers));
    auto [gpuFrame, cpuFrame] = ComposeBoth(c.cameraLayer ? camera : cv::Mat(), nullptr, c.keyed);
    ASSERT_FALSE(gpuFrame.empty());
    // GPU and CPU may differ by one level because of rounding.
    EXPECT_LE(MaxDiff(gpuFrame, cpuFrame), 1);
    // A non-empty reference keeps two all-zero frames from passing as a match.
    EXPECT_GT(cv::countNonZero(cpuFrame.reshape(1)), 0);
  }
}

TEST_F(SoftGpuFixture, ContainedWidePictureFillsExactlyOneCentredRow) {
  engine.installLayerSet(
      CompositeEngine::LayerSet::Of({ImageLayer("wide", Solid(1000, 10, cv::Scalar(0, 0, 255, 255)), {30, 10, 100, 100})}));
  // Keyed and without a camera, so only the red wide picture is drawn.
  auto [gpuFrame, cpuFrame] = ComposeBoth(cv::Mat(), nullptr, true);
  ASSERT_FALSE(gpuFrame.empty());
  EXPECT_LE(MaxDiff(gpuFrame, cpuFrame), 1);
  cv::Mat alpha;
  cv::extractChannel(gpuFrame, alpha, 3);
  // Contained, the 1000x10 picture becomes 100x1, so exactly 100 pixels carry alpha.
  EXPECT_EQ(cv::countNonZero(alpha), 100);
  EXPECT_EQ(cv::countNonZero(alpha.row(59)), 100) << "row y + (100 - 1) / 2";
  // The readback is in R, G, B, A order, so the BGRA red input reads 255, 0, 0, 255 at the row's
  // left end, x 30.
  EXPECT_EQ(gpuFrame.at<cv::Vec4b>(59, 30), cv::Vec4b(255, 0, 0, 255));
}

TEST_F(SoftGpuFixture, CrossfadeReferenceMatchesTheCompositorsBlend) {
  // The compositor's crossfade drawn directly: the reference's outgoing path must agree with it.
  auto compositor = engineGpu->MakeCompositor();
  // A separate compositor on the same soft GPU, driven directly without the engine.
  ASSERT_TRUE(compositor->initialize(kW, kH));
  std::map<void*, cv::Mat> pictures;
  std::vector<GPUTextureHandle> handles;
  // upload returns pointers into handles; reserving room for the three uploads keeps those
  // pointers from moving.
  handles.reserve(3);
  auto upload = [&](const cv::Mat& m) {
    handles.push_back(compositor->uploadTexture(m));
    pictures[handles.back().native] = m;
    return &handles.back();
  };
  GPULayerInput incoming;
  // A full-frame incoming picture with a translucent badge over it; the outgoing scene is one
  // slide scaled from 80x60 to 100x80.
  incoming.texture = upload(Ramp(kW, kH, 255, 1));
  incoming.width = kW, incoming.height = kH;
  GPULayerInput badge;
  badge.texture = upload(Ramp(40, 40, 128, 2));
  badge.x = 10, badge.y = 10, badge.width = 40, badge.height = 40;
  GPULayerInput outgoingSlide;
  outgoingSlide.texture = upload(Ramp(80, 60, 255, 3));
  outgoingSlide.x = 30, outgoingSlide.y = 20, outgoingSlide.width = 100, outgoingSlide.height = 80;
  const std::vector<GPULayerInput> current = {incoming, badge};
  const std::vector<GPULayerInput> outgoing = {outgoingSlide};
  // Blends across the range, including both ends.
  for (float blend : {0.f, 0.375f, 0.875f, 1.f}) {
    SCOPED_TRACE(blend);
    cv::Mat unused;
    ASSERT_TRUE(compositor->composite(current, &outgoing, blend, unused, true));
    auto frame = compositor->takeCompletedReadback(true);
    ASSERT_TRUE(frame.has_value());
    const cv::Mat cpu = pexon::composite::DrawLayersOnCpu(
        current, &outgoing, blend, cv::Size(kW, kH), [&](const GPUTextureHandle& t) { return pictures.at(t.native); });
    EXPECT_LE(MaxDiff(frame->pixels, cpu), 1);
  }
  // At blend 0 the incoming full-frame picture is gone, so pixel (0, 0), outside the outgoing
  // slide, is opaque black.
  const cv::Mat outgoingOnly = pexon::composite::DrawLayersOnCpu(
      current, &outgoing, 0.f, cv::Size(kW, kH), [&](const GPUTextureHandle& t) { return pictures.at(t.native); });
  EXPECT_EQ(outgoingOnly.at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 0, 255)) << "blend 0 shows only the outgoing scene";
  // Every texture the test uploaded is released by the test.
  for (auto& h : handles) compositor->releaseTexture(h);
}

// ---------------------------------------------------------------------------------------------
// Countdowns

TEST(CountdownText, FormatsTheRemainingTime) {
  // Each case gives a remaining time in milliseconds, a format, and the expected text.
  struct Case {
    long long ms;
    const char* format;
    const char* text;
  };
  constexpr long long kS = 1000, kMin = 60 * kS, kH = 60 * kMin, kDay = 24 * kH;
  // dhms gives days followed by g, then HH:MM:SS. hms carries whole days into the hours
  // (26:00:00), and the empty format behaves the same. ms carries hours into minutes (62:03).
  // Partial seconds are dropped, so 999 ms reads as zero, and negative times clamp to zero. Fields
  // grow past two digits: 100:00:00, and 100 min + 1999 ms gives 100:01.
  const std::vector<Case> cases = {
      {2 * kDay + 3 * kH + 4 * kMin + 5 * kS, "dhms", "2g 03:04:05"},
      {59 * kMin + 59 * kS, "dhms", "0g 00:59:59"},
      {kH + 2 * kMin + 3 * kS, "ms", "62:03"},
      {kDay + 2 * kH, "hms", "26:00:00"},
      {kDay + 2 * kH, "", "26:00:00"},
      {999, "hms", "00:00:00"},
      {-5000, "hms", "00:00:00"},
      {-5000, "dhms", "0g 00:00:00"},
      {100 * kH, "hms", "100:00:00"},
      {100 * kMin + 1999, "ms", "100:01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pexon::countdown::FormatRemainingText(c.ms, c.format), c.text) << c.ms << " " << c.format;
  }
}

TEST_F(FakeEngineFixture, CountdownSpellsTheRemainingTimeWithAtlasGlyphs) {
  // A 200x50 picture stretched to 400x100: every picture pixel is 2x2 output pixels.
  auto countdown = [&](const std::string& glyphs, long long targetMs, const std::string& display) {
    // Fill mode stretches the 200x50 picture to 400x100 at (10, 20).
    AssetLayer layer = ImageLayer("clock", Solid(200, 50, cv::Scalar(9, 9, 9, 255)), {10, 20, 400, 100}, 2);
    layer.countdown = true;
    layer.countdownTargetMs = targetMs;
    layer.countdownDisplay = display;
    // The value box is the whole picture. Glyph cells are 10x20 picture pixels, which become 20x40
    // output pixels.
    layer.valueBoxX = 0, layer.valueBoxY = 0, layer.valueBoxWidth = 200, layer.valueBoxHeight = 50;
    layer.glyphCellWidth = 10, layer.glyphCellHeight = 20;
    layer.glyphs = glyphs;
    // The atlas has one 10-pixel cell per glyph character, so cell i spans i / n to (i + 1) / n of
    // its width.
    layer.glyphAtlas = std::make_shared<ImageSource>(Solid(10 * int(glyphs.size()), 20, cv::Scalar::all(255)));
    Install({layer});
    engine.composite(cv::Mat(), nullptr, true);
    // The inputs the compositor last received for this frame.
    return gpu->lastLayers;
  };

  // "00:00:00": 8 glyphs of 20x40 centred in the 400-wide box: x0 = (400 - 160) / 2 + 10.
  const auto passed = countdown("0123456789:", 0, "hms");
  ASSERT_EQ(passed.size(), 9u) << "the picture, then one input per glyph";
  EXPECT_EQ(passed[0].width, 400);
  const std::vector<int> xs = {130, 150, 170, 190, 210, 230, 250, 270};
  for (size_t i = 0; i < xs.size(); ++i) {
    const GPULayerInput& g = passed[i + 1];
    // Every glyph is 40 high, centred in the 100-high box at y 20 + (100 - 40) / 2 = 50, with x
    // stepping by 20.
    EXPECT_EQ(cv::Rect(g.x, g.y, g.width, g.height), cv::Rect(xs[i], 50, 20, 40)) << i;
    const int cell = (i == 2 || i == 5) ? 10 : 0;  // ':' is the 11th glyph, '0' the first
    EXPECT_FLOAT_EQ(g.srcLeft, cell / 11.f) << i;
    EXPECT_FLOAT_EQ(g.srcRight, (cell + 1) / 11.f) << i;
    EXPECT_FLOAT_EQ(g.srcTop, 0.f);
    EXPECT_FLOAT_EQ(g.srcBottom, 1.f);
    EXPECT_FLOAT_EQ(g.opacity, 1.f);
  }

  // A character missing from the glyph set leaves a gap of one advance.
  const auto gaps = countdown("0123456789", 0, "hms");
  ASSERT_EQ(gaps.size(), 7u);
  std::vector<int> drawnXs;
  for (size_t i = 1; i < gaps.size(); ++i) drawnXs.push_back(gaps[i].x);
  EXPECT_EQ(drawnXs, (std::vector<int>{130, 150, 190, 210, 250, 270}));

  // A target ahead: "2g 03:04:05" with the space left undrawn.
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // The target lies 2 days, 3 h, 4 min and 5.5 s ahead; the extra half second keeps the seconds at
  // 5 while the frame is composed.
  const auto ahead = countdown("0123456789:g", now + ((2 * 24 + 3) * 60 + 4) * 60000LL + 5500, "dhms");
  // The text has 11 characters; dropping the space leaves 10 glyphs, plus one input for the
  // picture.
  ASSERT_EQ(ahead.size(), 11u);
  EXPECT_FLOAT_EQ(ahead[1].srcLeft, 2 / 12.f) << "'2' first";
  // g is the twelfth glyph, so it uses cell 11 of 12.
  EXPECT_FLOAT_EQ(ahead[2].srcLeft, 11 / 12.f) << "then 'g'";
  // ahead[2] is g and ahead[3] is the 0 after the space, so they sit two advances of 20 apart.
  EXPECT_EQ(ahead[3].x - ahead[2].x, 40) << "the space advances without a glyph";
  EXPECT_FLOAT_EQ(ahead.back().srcLeft, 5 / 12.f) << "five seconds left";

  // Without an atlas texture only the picture is drawn.
  AssetLayer broken = ImageLayer("clock", Solid(200, 50, cv::Scalar(9, 9, 9, 255)), {10, 20, 400, 100}, 2);
  broken.glyphCellWidth = 10, broken.glyphCellHeight = 20, broken.glyphs = "0123456789:";
  // The atlas picture is empty, so no atlas texture exists.
  broken.glyphAtlas = std::make_shared<ImageSource>(cv::Mat());
  Install({broken});
  engine.composite(cv::Mat(), nullptr, true);
  EXPECT_EQ(gpu->lastLayers.size(), 1u);
}

}  // namespace
