// The compositor engine's data model, its binding to the GPU and the shown-scene state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "capture/CaptureStats.h"
#include "composite/CompositeEngine.h"
#include "composite/Premultiply.h"
#include "device/CaptureSource.h"
#include "main/factories/EngineGpu.h"
#include "platform/gpu/GpuTypes.h"
#include "composite/gpu/IGPUCompositor.h"
#include "main/factories/MetalEngineGpu.h"
#include "presentation/SceneData.h"
#include "support/FakeCaptureSource.h"
#include "support/LogCapture.h"

using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------------------------
// Layer sets and keys

AssetLayer Layer(const std::string& id, int z, std::vector<LayerVariant> variants = {}) {
  // Only the id, z and variants are set; every other field keeps its default, so the cases differ
  // only in order, z and what the variants do.
  AssetLayer l;
  l.layerId = id;
  l.z = z;
  l.variants = std::move(variants);
  return l;
}

// An unset z or visibility leaves that property as the base layer has it. The cases rely on this:
// a hiding variant with no z keeps the layer's place, and a z variant with no visibility keeps it
// shown.
LayerVariant NoChroma(std::optional<int> z, std::optional<bool> visible, std::string when = "no_chroma") {
  LayerVariant v;
  v.when = std::move(when);
  v.z_index = z;
  v.visible = visible;
  return v;
}

// Reduces a list to its ids in order, so a whole ordering compares in one EXPECT_EQ.
std::vector<std::string> Ids(const std::vector<AssetLayer>& layers) {
  std::vector<std::string> ids;
  for (const auto& l : layers) ids.push_back(l.layerId);
  return ids;
}

// Each case gives the input layers, the expected keyed and unkeyed orders, and whether each
// unkeyed layer is hidden without the key. The no-variant case expects neither list to be
// re-sorted by z: c stays last with z 0 under a and b at 1. A z variant does move a layer, but
// only in the unkeyed list: cam's no_chroma z of -1 puts it before bg at 0.
TEST(LayerSet, AppliesNoChromaVariantsToTheSecondListOnly) {
  struct Case {
    const char* name;
    std::vector<AssetLayer> layers;
    std::vector<std::string> keyed, noKey;
    std::vector<bool> hiddenNoKey;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}, {}},
      {"no variants keep the order exactly",
       {Layer("a", 1), Layer("b", 1), Layer("c", 0)}, {"a", "b", "c"}, {"a", "b", "c"}, {false, false, false}},
      {"hidden without the key keeps its place",
       {Layer("cam", 0), Layer("slide", 1, {NoChroma(std::nullopt, false)})},
       {"cam", "slide"}, {"cam", "slide"}, {false, true}},
      {"z variant reorders", {Layer("bg", 0), Layer("cam", 5, {NoChroma(-1, std::nullopt)})},
       {"bg", "cam"}, {"cam", "bg"}, {false, false}},
      {"later of two variants wins", {Layer("a", 0, {NoChroma(9, std::nullopt), NoChroma(-3, true)}), Layer("b", 1)},
       {"a", "b"}, {"a", "b"}, {false, false}},
      {"other conditions are ignored", {Layer("a", 0, {NoChroma(7, false, "chroma")}), Layer("b", 1)},
       {"a", "b"}, {"a", "b"}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CompositeEngine::LayerSet set = CompositeEngine::LayerSet::Of(c.layers);
    EXPECT_EQ(Ids(set.layers), c.keyed);
    EXPECT_EQ(Ids(set.noKeyLayers), c.noKey);
    // Sizes must match before indexing. The keyed list is indexed with the same i, which works
    // because every case expects hidden layers to stay in the unkeyed list rather than be dropped,
    // so both lists are equally long.
    ASSERT_EQ(set.noKeyLayers.size(), c.hiddenNoKey.size());
    for (size_t i = 0; i < set.noKeyLayers.size(); ++i) {
      EXPECT_EQ(set.noKeyLayers[i].hiddenWithoutKey, c.hiddenNoKey[i]) << i;
      // The hidden flag belongs to the unkeyed list alone; the keyed copy of every layer must stay
      // visible.
      EXPECT_FALSE(set.layers[i].hiddenWithoutKey) << i;
    }
  }
}

// With variants of -1 and then -3, the later one wins: the unkeyed copy gets z -3 while the keyed
// copy keeps its base z of 0.
TEST(LayerSet, ZVariantChangesOnlyTheSecondListsZ) {
  const auto set = CompositeEngine::LayerSet::Of({Layer("a", 0, {NoChroma(-1, std::nullopt), NoChroma(-3, true)})});
  EXPECT_EQ(set.layers[0].z, 0);
  EXPECT_EQ(set.noKeyLayers[0].z, -3);
}

// The cases fix the key format. It is the hash, then _page and the page number even for page 0,
// then _tiles and the count when there are tiles. Then comes _clip with the clip for a multipage
// layer with clip 1; no _clip is added for clip 0 or for a layer that is not multipage. The
// extension never enters the key, but the video identity appends it: d0c page 2 clip 1 gives
// resource:d0c_page2_clip1.mp4.
TEST(SceneLayerKeys, CacheKeyAndVideoIdentity) {
  struct Case {
    const char* name;
    SceneLayer layer;
    std::string key;
  };
  auto make = [](std::string hash, int page, bool multipage, int clip, size_t tiles, std::string ext) {
    SceneLayer l;
    l.resourceHash = std::move(hash);
    l.currentPage = page;
    l.isMultipage = multipage;
    l.currentClip = clip;
    l.tiles.resize(tiles);
    l.resourceExt = std::move(ext);
    return l;
  };
  const std::vector<Case> cases = {
      {"two text tiles", make("ab12", 0, false, 0, 2, "png"), "ab12_page0_tiles2"},
      {"single-page image", make("ff00", 3, false, 0, 0, "jpg"), "ff00_page3"},
      {"clip of a document page", make("d0c", 2, true, 1, 0, "mp4"), "d0c_page2_clip1"},
      {"clip number without pages", make("d0c", 2, false, 4, 0, "mp4"), "d0c_page2"},
      {"page without a clip", make("d0c", 5, true, 0, 0, "pdf"), "d0c_page5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.layer.cacheKey(), c.key);
    EXPECT_EQ(CompositeEngine::VideoResourceIdentity(c.layer), "resource:" + c.key + "." + c.layer.resourceExt);
  }
}

// Row a holds alpha a and column c holds colour c, so the 256x256 picture covers every alpha and
// colour pair once. Green holds 255 - c, so blue and green never carry the same value and a
// swapped channel would show.
TEST(Premultiply, RoundsColourTimesAlphaOver255ForEveryPair) {
  cv::Mat m(256, 256, CV_8UC4);
  for (int a = 0; a < 256; ++a)
    for (int c = 0; c < 256; ++c) m.at<cv::Vec4b>(a, c) = cv::Vec4b(uint8_t(c), uint8_t(255 - c), uint8_t(c), uint8_t(a));
  pexon::composite::PremultiplyAlpha(m);
  for (int a = 0; a < 256; ++a) {
    for (int c = 0; c < 256; ++c) {
      const cv::Vec4b p = m.at<cv::Vec4b>(a, c);
      // The expected value is colour times alpha over 255, rounded to nearest: c 200 with a 128
      // gives 100.39, so 100. Alpha itself is left as it was.
      ASSERT_EQ(p[0], int(std::lround(c * a / 255.0))) << c << " " << a;
      ASSERT_EQ(p[1], int(std::lround((255 - c) * a / 255.0))) << c << " " << a;
      ASSERT_EQ(p[3], a);
    }
  }
  // A 3x2 view inside a 4x8 picture, so its rows are not contiguous in memory. Each colour scales
  // by 128/255: 200 becomes 100, 100 becomes 50, and 50 becomes 25.
  cv::Mat roi = cv::Mat(4, 8, CV_8UC4, cv::Scalar(200, 100, 50, 128))(cv::Rect(2, 1, 3, 2));
  pexon::composite::PremultiplyAlpha(roi);
  EXPECT_EQ(roi.at<cv::Vec4b>(1, 2), cv::Vec4b(100, 50, 25, 128));
  cv::Mat rgb(2, 2, CV_8UC3);
  // Only four-channel pictures are accepted; a three-channel one throws.
  EXPECT_THROW(pexon::composite::PremultiplyAlpha(rgb), std::invalid_argument);
}

TEST(Premultiply, HalfAlphaWhiteOverBlackReadsHalfGrey) {
  pexon::soft::hooks::Reset();
  auto gpu = pexon::gpu::OpenEngineGpu();
  std::unique_ptr<IGPUCompositor> compositor = gpu->MakeCompositor();
  ASSERT_TRUE(compositor->initialize(16, 16));
  cv::Mat black(16, 16, CV_8UC4, cv::Scalar(0, 0, 0, 255));
  cv::Mat white(16, 16, CV_8UC4, cv::Scalar(255, 255, 255, 128));  // a PNG's straight alpha
  // Premultiplied, white at alpha 128 is 128 in every colour channel. Drawn over opaque black,
  // that gives 128 + 0 per colour and alpha 128 + 255 × 127/255 = 255, which the checks below
  // allow within 1.
  pexon::composite::PremultiplyAlpha(white);
  GPUTextureHandle bottom = compositor->uploadTexture(black), top = compositor->uploadTexture(white);
  GPULayerInput a, b;
  a.texture = &bottom, b.texture = &top;
  a.width = b.width = 16, a.height = b.height = 16;
  cv::Mat unused;
  // The output picture goes unused; the frame comes back through the completed readback, which is
  // taken with waiting set to true.
  ASSERT_TRUE(compositor->composite({a, b}, nullptr, 1.f, unused, true));
  auto frame = compositor->takeCompletedReadback(true);
  ASSERT_TRUE(frame.has_value());
  const cv::Vec4b px = frame->pixels.at<cv::Vec4b>(8, 8);
  EXPECT_NEAR(px[0], 128, 1);
  EXPECT_NEAR(px[1], 128, 1);
  EXPECT_EQ(px[3], 255);
  // Textures uploaded directly are the test's to release.
  compositor->releaseTexture(bottom);
  compositor->releaseTexture(top);
}

// ---------------------------------------------------------------------------------------------
// Binding to the GPU

class FakeDevice : public IGPUDevice {
 public:
  // One flag drives both initialize and isAvailable, so a case can make the device unusable.
  bool available = true;
  // Returned by gpuName; it appears in the engine's error and log text checked below.
  std::string name = "Fake GPU";
  std::mutex mutex;
  bool initialize() override { return available; }
  bool isAvailable() const override { return available; }
  const std::string& gpuName() const override { return name; }
  std::mutex& contextMutex() override { return mutex; }
  void* nativeDevice() const override { return nullptr; }
  void* nativeContext() const override { return nullptr; }
};

class FakeCompositor : public IGPUCompositor {
 public:
  // ok decides whether initialize succeeds. destroyed, when given, counts destructor runs, so a
  // test can see whether the engine kept or dropped the compositor.
  FakeCompositor(bool ok, std::atomic<int>* destroyed) : ok_(ok), destroyed_(destroyed) {}
  ~FakeCompositor() override {
    if (destroyed_) ++*destroyed_;
  }
  bool initialize(int32_t w, int32_t h) override {
    width = w, height = h;
    initialized = ok_;
    return ok_;
  }
  bool isInitialized() const override { return initialized; }
  GPUTextureHandle uploadTexture(const cv::Mat&) override { return {}; }
  void releaseTexture(GPUTextureHandle& h) override { h = {}; }
  GPUTextureHandle wrapCaptureTexture(const ICaptureSource*) override { return {}; }
  GPUTextureHandle createTextureFromHWFrame(const pexon::video::HWFrameHandle&) override { return {}; }
  // Never draws; the tests using this class only bind it and never compose frames.
  bool composite(const std::vector<GPULayerInput>&, const std::vector<GPULayerInput>*, float, cv::Mat&, bool) override {
    return false;
  }
  bool asyncCpuReadback() const override { return true; }
  bool setNextReadbackMeta(const GPUReadbackMeta&) override { return true; }
  std::optional<GPUCompletedReadback> takeCompletedReadback(bool) override { return std::nullopt; }
  bool waitForReadback(std::chrono::steady_clock::time_point) override { return false; }
  void* lastResultNativeTexture(int32_t& w, int32_t& h) const override {
    w = h = 0;
    return nullptr;
  }
  // Record the size that initialize was asked for.
  int32_t width = 0, height = 0;
  bool initialized = false;

 private:
  bool ok_;
  std::atomic<int>* destroyed_;
};

class Engine : public CompositeEngine {
 public:
  // The base is built with a default ImageLoader; the using-declarations expose protected members
  // to the tests.
  Engine() : CompositeEngine(ImageLoader()) {}
  using CompositeEngine::addCapture;
  using CompositeEngine::captureCount;
  using CompositeEngine::recordAppliedScene;
};

// Before initialize the engine reports 1920x1080 and no compositor. The change counter and the
// scene epoch both start at 1, and nothing is shown.
TEST(CompositeEngineInit, StartsWithTheConfiguredSizeAndNoScene) {
  Engine engine;
  EXPECT_EQ(engine.outputWidth(), 1920);
  EXPECT_EQ(engine.outputHeight(), 1080);
  EXPECT_FALSE(engine.hasGpuCompositor());
  EXPECT_EQ(engine.changeCounter(), 1u);
  const auto state = engine.getActiveSceneState();
  EXPECT_EQ(state.presentationId, "");
  EXPECT_EQ(state.sceneId, "");
  EXPECT_EQ(state.renderRevision, 0u);
  EXPECT_EQ(state.sceneEpoch, 1u);
  EXPECT_EQ(state.appliedFrameSequence, 0u);
  EXPECT_FALSE(state.settled);
}

TEST(CompositeEngineInit, FailuresThrowGpuUnavailableWithTheirReason) {
  struct Case {
    const char* name;
    bool deviceAvailable;
    bool giveCompositor;
    bool compositorInitialises;
    std::string message;
  };
  // An unavailable device has its own message. A missing compositor and one whose initialize fails
  // share a message naming the device from gpuName.
  const std::vector<Case> cases = {
      {"device unavailable", false, true, true, "GPU compositing requires a device but none is available"},
      {"no compositor", true, false, true, "GPU compositor initialization failed on Fake GPU"},
      {"compositor refuses", true, true, false, "GPU compositor initialization failed on Fake GPU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> destroyed{0};
    FakeDevice device;
    device.available = c.deviceAvailable;
    Engine engine;
    std::unique_ptr<IGPUCompositor> compositor;
    if (c.giveCompositor) compositor = std::make_unique<FakeCompositor>(c.compositorInitialises, &destroyed);
    try {
      // Every case must throw GpuUnavailable, so reaching the next line is a failure.
      engine.initialize(320, 180, device, std::move(compositor));
      ADD_FAILURE() << "initialize did not throw";
    } catch (const pexon::gpu::GpuUnavailable& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // After a failed initialize there is no compositor. A compositor that was handed in is
    // destroyed rather than kept, even when the device was the part that failed.
    EXPECT_FALSE(engine.hasGpuCompositor());
    EXPECT_EQ(engine.outputWidth(), 320);  // the frame buffers are sized all the same
    EXPECT_EQ(destroyed.load(), c.giveCompositor ? 1 : 0) << "a compositor not taken over is destroyed";
  }
}

TEST(CompositeEngineInit, BindsTheCompositorAndLogsTheGpu) {
  // Captures the composite log channel for the check at the end.
  pexon::test::LogCapture log("composite");
  std::atomic<int> destroyed{0};
  {
    // The inner scope ends the engine's life before the destroyed count is read again.
    FakeDevice device;
    Engine engine;
    auto compositor = std::make_unique<FakeCompositor>(true, &destroyed);
    FakeCompositor* raw = compositor.get();
    engine.initialize(640, 360, device, std::move(compositor));
    EXPECT_TRUE(engine.hasGpuCompositor());
    // The compositor is initialised with the size passed to the engine.
    EXPECT_EQ(raw->width, 640);
    EXPECT_EQ(raw->height, 360);
    EXPECT_EQ(engine.outputWidth(), 640);
    EXPECT_EQ(destroyed.load(), 0);
  }
  EXPECT_EQ(destroyed.load(), 1) << "the engine owns the compositor";
  EXPECT_TRUE(pexon::test::HasExactLine(log.Messages(), "GPU compositing enabled on Fake GPU"));
}

// Binds the real soft GPU device and compositor in place of the fakes.
TEST(CompositeEngineInit, BindsToTheSoftGpu) {
  pexon::soft::hooks::Reset();
  auto gpu = pexon::gpu::OpenEngineGpu();
  Engine engine;
  engine.initialize(1280, 720, gpu->Device(), gpu->MakeCompositor());
  EXPECT_TRUE(engine.hasGpuCompositor());
}

// ---------------------------------------------------------------------------------------------
// Shown scene and clearing

// A capture that notes whether the engine still held its lock when it shut the capture down.
class FakeCapture : public pexon::test::FakeCaptureSource {
 public:
  // With no engine no hook is installed, and only the base class's counters run.
  explicit FakeCapture(CompositeEngine* engine = nullptr) {
    if (engine == nullptr) return;
    // The hook sees every reported call but acts only on shutdown.
    onCall = [this, engine](const std::string& call) {
      if (call != "shutdown") return;
      // The engine's lock must be free by now: a reader on another thread gets through.
      auto reader = std::async(std::launch::async, [engine] { return engine->getActiveSceneState(); });
      // Waiting at most 2 s bounds the delay if the lock is still held. The atomic flag is read
      // later by the test thread.
      if (reader.wait_for(2s) != std::future_status::ready) shutDownUnderLock = true;
    };
  }
  std::atomic<bool> shutDownUnderLock{false};
};

// An empty presentation id clears whatever is shown, whatever scene id comes with it. Otherwise
// the presentation must match, the scene must match when one is given, and a given revision must
// equal the current one. With nothing shown, only the empty presentation clears.
TEST(ShownScene, ClearMatchesByIdsAndRevision) {
  struct Case {
    const char* name;
    bool showScene;  // "p1"/"s1" shown before the clear
    std::string presentation, scene;
    int revisionOffset;  // -1: none; otherwise the render revision minus this value
    bool clears;
  };
  const std::vector<Case> cases = {
      {"unconditional", true, "", "", -1, true},
      {"empty presentation with a scene id clears whatever is shown", true, "", "other", -1, true},
      {"presentation only", true, "p1", "", -1, true},
      {"both ids and the revision", true, "p1", "s1", 0, true},
      {"revision one behind", true, "p1", "s1", 1, false},
      {"other scene", true, "p1", "s2", -1, false},
      {"other presentation", true, "p2", "", -1, false},
      {"nothing shown, empty presentation", false, "", "", -1, true},
      {"nothing shown, a presentation", false, "p1", "", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    // The applied frame sequence is stamped from the last processed frame: 10 when p1/s1 is
    // applied and 77 by the time of the clear, so a clear must leave 77.
    pexon::frame::SetLastFrameProcessed(10);
    if (c.showScene) engine.recordAppliedScene("p1", "s1");
    // Settled is set first, so the refused cases can show it survives and the clearing cases can
    // show it is reset.
    engine.setActiveSceneSettled(true);
    const auto before = engine.getActiveSceneState();
    const uint64_t changesBefore = engine.changeCounter();
    const uint64_t epochBefore = engine.assetEpoch();
    pexon::frame::SetLastFrameProcessed(77);
    std::optional<uint64_t> revision;
    // An offset of 0 passes the current render revision; an offset of 1 passes the one before it,
    // which must not match.
    if (c.revisionOffset >= 0) revision = before.renderRevision - uint64_t(c.revisionOffset);
    engine.clearCache(c.presentation, c.scene, revision);
    const auto after = engine.getActiveSceneState();
    if (c.clears) {
      EXPECT_EQ(after.presentationId, "");
      EXPECT_EQ(after.sceneId, "");
      // A clear advances the render revision, the scene epoch, the change counter and the asset
      // epoch by one each. For example, revision 1 after p1/s1 was shown becomes 2.
      EXPECT_EQ(after.renderRevision, before.renderRevision + 1);
      EXPECT_EQ(after.sceneEpoch, before.sceneEpoch + 1);
      EXPECT_EQ(after.appliedFrameSequence, 77u);
      EXPECT_FALSE(after.settled);
      EXPECT_EQ(engine.changeCounter(), changesBefore + 1);
      EXPECT_EQ(engine.assetEpoch(), epochBefore + 1);
    } else {
      // A refused clear leaves the shown state and the change counter unchanged.
      EXPECT_EQ(after.presentationId, before.presentationId);
      EXPECT_EQ(after.sceneId, before.sceneId);
      EXPECT_EQ(after.renderRevision, before.renderRevision);
      EXPECT_EQ(after.sceneEpoch, before.sceneEpoch);
      EXPECT_EQ(after.appliedFrameSequence, before.appliedFrameSequence);
      EXPECT_TRUE(after.settled);
      EXPECT_EQ(engine.changeCounter(), changesBefore);
    }
  }
}

// Applying p/s on a fresh engine moves the render revision from 0 to 1 and the scene epoch from 1
// to 2, and stamps frame 5.
TEST(ShownScene, AppliedSceneCountsAndSettles) {
  Engine engine;
  pexon::frame::SetLastFrameProcessed(5);
  engine.recordAppliedScene("p", "s");
  auto state = engine.getActiveSceneState();
  EXPECT_EQ(state.presentationId, "p");
  EXPECT_EQ(state.sceneId, "s");
  EXPECT_EQ(state.renderRevision, 1u);
  EXPECT_EQ(state.sceneEpoch, 2u);
  EXPECT_EQ(state.appliedFrameSequence, 5u);
  // A new scene starts unsettled. Once settled, the query answers true only for the exact pair of
  // ids, never for an empty or different one.
  EXPECT_FALSE(engine.isActiveSceneSettled("p", "s"));
  engine.setActiveSceneSettled(true);
  EXPECT_TRUE(engine.isActiveSceneSettled("p", "s"));
  EXPECT_FALSE(engine.isActiveSceneSettled("p", ""));
  EXPECT_FALSE(engine.isActiveSceneSettled("", "s"));
  EXPECT_FALSE(engine.isActiveSceneSettled("p", "t"));
  EXPECT_FALSE(engine.isActiveSceneSettled("q", "s"));
  // Applying another scene resets settled.
  engine.recordAppliedScene("p", "t");
  EXPECT_FALSE(engine.getActiveSceneState().settled);
}

TEST(ShownScene, ClearShutsCapturesDownAfterReleasingTheLock) {
  Engine engine;
  auto capture = std::make_shared<FakeCapture>(&engine);
  engine.addCapture("screen:0", "layer-1", {capture, {}, false, 4, true});
  ASSERT_EQ(engine.captureCount(), 1u);
  // An unconditional clear retires the capture by removing it and shutting it down, and the hook
  // checks that the lock was already released.
  engine.clearCache("", "", std::nullopt);
  EXPECT_EQ(engine.captureCount(), 0u);
  EXPECT_EQ(capture->shutdowns.load(), 1);
  EXPECT_FALSE(capture->shutDownUnderLock.load());
  // The second clear finds no captures left to retire.
  engine.clearCache("", "", std::nullopt);
  EXPECT_EQ(capture->shutdowns.load(), 1) << "a retired capture is shut down once";
}

// Destroying the engine at the end of the inner scope must shut the registered capture down.
TEST(ShownScene, DestructionShutsCapturesDown) {
  // With no engine pointer there is no lock check; only the shutdown count matters.
  auto capture = std::make_shared<FakeCapture>();
  {
    Engine engine;
    engine.addCapture("window:9", "layer-2", {capture});
  }
  EXPECT_EQ(capture->shutdowns.load(), 1);
}

TEST(ShownScene, HealthMonitorRefreshesCapturesOnceBound) {
  auto capture = std::make_shared<FakeCapture>();
  FakeDevice device;
  Engine engine;
  engine.addCapture("screen:1", "layer-3", {capture});
  // The 50 ms wait gives any early monitor time to refresh, so a zero count shows none runs before
  // initialize.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(capture->refreshes.load(), 0) << "not started before initialize";
  // No destroyed counter is needed here.
  engine.initialize(64, 36, device, std::make_unique<FakeCompositor>(true, nullptr));
  // Polls every 10 ms for up to 5 s, so the test ends as soon as the first refresh shows.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (capture->refreshes.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_GT(capture->refreshes.load(), 0);
}

}  // namespace
