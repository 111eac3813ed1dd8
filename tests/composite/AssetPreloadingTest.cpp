// Preloading the pictures of a slide that is not shown: what is prepared and cached, when the call
// backs off (video files opening or releasing, an asset epoch move, a stop request), that it never
// returns while a preparation runs, and evicting a slide's pictures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "composite/CompositeEngine.h"
#include "composite/ResourceFixture.h"
#include "support/Processes.h"
#include "support/Wait.h"

using pexon::test::HasLineContaining;

namespace {

using namespace std::chrono_literals;
using pexon::test::Eventually;

// Each test gets an engine whose image loader is the fixture's Load, so a test can count
// preparations and hold them open by closing the gate.
class AssetPreloading : public pexon::test::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    // Writes a file for each of the hashes img1, img2 and img3, so that layers built by Picture
    // with these hashes and the png extension have a picture to prepare.
    for (const char* hash : {"img1", "img2", "img3"}) WritePicture(hash, "content.png", Solid(64, 36, {0, 0, 200}));
  }

  static SceneLayer Picture(const std::string& id, const std::string& hash) {
    SceneLayer l;
    l.layerId = id;
    l.resourceHash = hash;
    l.resourceExt = "png";
    l.fileType = "image";
    l.x = 0, l.y = 0, l.width = 64, l.height = 36, l.zIndex = 1;
    return l;
  }
  // Builds on a picture layer that has a real resource (img1), so the first test shows that the
  // file type alone keeps camera and capture layers from being prepared.
  static SceneLayer Live(const std::string& id, const std::string& fileType) {
    SceneLayer l = Picture(id, "img1");
    l.fileType = fileType;
    if (fileType == "webcam") l.kind = LayerType::Webcam;
    return l;
  }
  // Each byte of the path becomes one wide character of the asset path; the hash "vid" has no file
  // written for it.
  static SceneLayer Video(const std::string& id, const std::string& path) {
    SceneLayer l = Picture(id, "vid");
    l.resourceExt = "mp4";
    l.fileType = "video";
    l.assetPath = std::wstring(path.begin(), path.end());
    return l;
  }
  // Only looks up the engine's prepared-layer cache; it never starts a load, so loads is
  // unchanged.
  bool Cached(const SceneLayer& layer) { return engine.findPreparedLayer(layer).has_value(); }

  // Loads count; while the gate is closed every load waits for it.
  bool Load(cv::Mat& out) {
    // running rises on entry and falls only after the gate opens, so a test can see how many loads
    // are in flight at once.
    ++loads;
    ++running;
    {
      std::unique_lock lock(gateMutex);
      // The predicate form makes a notify that comes before the wait, or a spurious wakeup,
      // harmless; gateOpen is only read under gateMutex.
      gateChanged.wait(lock, [this] { return gateOpen; });
    }
    out = cv::Mat(36, 64, CV_8UC4, cv::Scalar(0, 0, 200, 255));
    --running;
    return true;
  }
  // The flag changes under the mutex before notify_all, so every waiting load rechecks it and none
  // misses the change.
  void SetGate(bool open) {
    {
      std::lock_guard lock(gateMutex);
      gateOpen = open;
    }
    gateChanged.notify_all();
  }

  std::atomic<int> loads{0};
  std::atomic<int> running{0};
  std::mutex gateMutex;
  std::condition_variable gateChanged;
  // Open by default, so loads in tests that never touch the gate return at once.
  bool gateOpen = true;
  // Declared last, so it is destroyed first, before the gate and counters its loader uses.
  CompositeEngine engine{[this](const std::wstring&, cv::Mat& out) { return Load(out); }};
};

TEST_F(AssetPreloading, LiveLayersNeedNoWorkAndPicturesAreCachedOnce) {
  // Webcam, screen and window layers, plus a picture layer with an empty hash: none of them calls
  // the loader.
  EXPECT_TRUE(engine.preloadAssets(
      Scene("p", "live", {Live("cam", "webcam"), Live("scr", "screen"), Live("win", "window"), Picture("x", "")}), {}));
  EXPECT_EQ(loads.load(), 0) << "no preparation for camera, capture or resource-less layers";

  // The probe variable is set only around this preload, and the log check below expects the probe
  // line to name slide s2.
  setenv("PEXON_IMAGE_CACHE_PROBE", "1", 1);
  const SceneData scene = Scene("p", "s2", {Picture("a", "img1"), Picture("b", "img2")});
  EXPECT_TRUE(engine.preloadAssets(scene, {}));
  unsetenv("PEXON_IMAGE_CACHE_PROBE");
  EXPECT_EQ(loads.load(), 2);
  EXPECT_TRUE(Cached(scene.layers[0]));
  EXPECT_TRUE(Cached(scene.layers[1]));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "IMAGE_CACHE_PROBE preload=s2 "));
  // A repeated preload of the same slide still succeeds but finds both pictures in the cache.
  EXPECT_TRUE(engine.preloadAssets(scene, {}));
  EXPECT_EQ(loads.load(), 2) << "cached pictures are looked up, not prepared again";
}

TEST_F(AssetPreloading, AnEpochMoveDuringThePreparationsCachesNothing) {
  const SceneData scene = Scene("p", "s2", {Picture("a", "img1"), Picture("b", "img2")});
  SetGate(false);
  // With the gate closed, both loads block inside the preload on this other thread.
  auto preload = std::async(std::launch::async, [&] { return engine.preloadAssets(scene, {}); });
  ASSERT_TRUE(Eventually([&] { return running.load() == 2; })) << "all preparations start before any is awaited";
  // The release falls between the start and the end of the loads; once the gate opens they finish,
  // but their results are dropped and the call returns false.
  engine.releaseVideoFiles(nullptr);  // a release moves the asset epoch
  SetGate(true);
  EXPECT_FALSE(preload.get());
  EXPECT_FALSE(Cached(scene.layers[0]));
  EXPECT_FALSE(Cached(scene.layers[1]));
}

TEST_F(AssetPreloading, AStopRequestWaitsForEveryPreparationAndCachesNothing) {
  const SceneData scene = Scene("p", "s2", {Picture("a", "img1"), Picture("b", "img2"), Picture("c", "img3")});
  std::atomic<bool> keepGoing{true};
  SetGate(false);
  auto preload = std::async(std::launch::async, [&] {
    // The pair records running right after the call returns, to prove that no load was still
    // inside it.
    const bool result = engine.preloadAssets(scene, [&] { return keepGoing.load(); });
    return std::make_pair(result, running.load());
  });
  ASSERT_TRUE(Eventually([&] { return running.load() == 3; }));
  keepGoing = false;
  // After the stop request the call is still blocked 50 ms later, because the three gated loads
  // have not finished.
  EXPECT_EQ(preload.wait_for(50ms), std::future_status::timeout) << "it waits for the running preparations";
  SetGate(true);
  const auto [result, stillRunning] = preload.get();
  EXPECT_FALSE(result);
  EXPECT_EQ(stillRunning, 0) << "no preparation outlives the call";
  for (const SceneLayer& layer : scene.layers) EXPECT_FALSE(Cached(layer));
}

TEST_F(AssetPreloading, BacksOffWhileVideoFilesOpenOrRelease) {
  // A video whose file cannot be read until the test writes to it keeps its open running.
  const std::string fifo = (dir.path() / "waiting.mp4").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(engine.updateAssets(Scene("p", "s1", {Video("v", fifo)}), {}), 0u);
  int writer = -1;
  ASSERT_TRUE(Eventually([&] {
    // A non-blocking write open of a FIFO fails while no reader has it open, so success means the
    // video open has the file open.
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    return writer >= 0;
  }));
  ASSERT_TRUE(engine.videoOpensBusy());
  // An open still on its way into its read could see the release's cancel and give up at once,
  // leaving the release nothing to wait for.
  ASSERT_TRUE(Eventually([&] { return pexon::test::ThreadBlockedReading("video-open", fifo); }));

  const SceneData next = Scene("p", "s2", {Video("v2", fifo), Picture("a", "img1")});
  // The preload backs off because a video open is running, yet the picture layer of the same slide
  // is still prepared.
  EXPECT_FALSE(engine.preloadAssets(next, {})) << "the video must be warmed later";
  EXPECT_TRUE(Cached(next.layers[1])) << "the pictures are still prepared";

  // On its own thread, the release waits for the blocked open, so it stays counted as in progress
  // until the writer closes.
  auto release = std::async(std::launch::async, [&] { engine.releaseVideoFiles(nullptr); });
  ASSERT_TRUE(Eventually([&] { return engine.videoReleasesInProgress() == 1; }));
  const int before = loads.load();
  // While the release runs, the preload returns false without starting any load.
  EXPECT_FALSE(engine.preloadAssets(Scene("p", "s3", {Picture("b", "img2")}), {}));
  EXPECT_EQ(loads.load(), before) << "nothing is touched during a release";
  ::close(writer);
  release.get();
}

TEST_F(AssetPreloading, EvictingASlideAlsoDropsPicturesTheShownSlideShares) {
  const SceneData shown = Scene("p", "s1", {Picture("a", "img1")});
  ASSERT_EQ(engine.updateAssets(shown, {}), 0u);
  const SceneData next = Scene("p", "s2", {Picture("a", "img1"), Picture("b", "img2")});
  ASSERT_TRUE(engine.preloadAssets(next, {}));
  ASSERT_TRUE(Cached(next.layers[1]));
  // Evicts slide s2, including img1 (layer a), which the shown slide s1 also uses.
  engine.evictAssets(next);
  EXPECT_FALSE(Cached(next.layers[0]));
  EXPECT_FALSE(Cached(next.layers[1]));
  // The shown slide's applied layer set keeps the pixels it already holds, even though the cache
  // entry is gone.
  const auto layers = engine.currentLayerSet().layers;
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_FALSE(layers[0].picture.empty()) << "the shown slide keeps the pixels it holds";
  ASSERT_EQ(engine.updateAssets(shown, {}), 0u);
  EXPECT_TRUE(Cached(shown.layers[0])) << "its next application prepares them again";
}

}  // namespace
