// Applying scenes: classification into layers, z-order, the shown-scene state, failures that keep
// the shown scene, invalidation at commit, reuse of prepared pictures and whole swaps.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <opencv2/core.hpp>

#include "composite/CompositeEngine.h"
#include "composite/ResourceFixture.h"
#include "composite/sources/ImageSources.h"
#include "composite/sources/LiveSources.h"
#include "support/Wait.h"

using pexon::test::CountLinesContaining;
using pexon::test::HasLineContaining;

namespace fs = std::filesystem;

namespace {

// The engine here has no GPU and is never initialized. Tests read only layer sets, scene state,
// flags and log lines.
class SceneApplication : public pexon::test::ResourceFixture {
 protected:
  // An image layer at (10, 20) in a 640x360 box with fit 1, unless a test passes others.
  static SceneLayer Picture(const std::string& id, const std::string& hash, int z, int w = 640, int h = 360,
                            int fit = 1) {
    SceneLayer l;
    l.layerId = id;
    l.resourceHash = hash;
    l.resourceExt = "png";
    l.fileType = "image";
    l.x = 10, l.y = 20, l.width = w, l.height = h, l.zIndex = z, l.fit = fit;
    return l;
  }
  // A webcam layer in a 320x180 box at (100, 50) asking for a horizontal flip, which the first
  // test expects the layer never to apply.
  static SceneLayer Camera(const std::string& id, int z) {
    SceneLayer l;
    l.layerId = id;
    l.kind = LayerType::Webcam;
    l.x = 100, l.y = 50, l.width = 320, l.height = 180, l.zIndex = z;
    l.flipH = true;
    return l;
  }
  static std::vector<std::string> Ids(const std::vector<AssetLayer>& layers) {
    // Ids are kept in list order, so z-order and whole sets compare as vectors.
    std::vector<std::string> ids;
    for (const auto& l : layers) ids.push_back(l.layerId);
    return ids;
  }

  CompositeEngine engine{CompositeEngine::ImageLoader()};
};

TEST_F(SceneApplication, ImageTextAndCameraLayersInZOrder) {
  // The 1280x720 file is prepared into the 640x360 box.
  WritePicture("img", "content.png", Solid(1280, 720, {0, 0, 200}));
  WritePicture("txt", "t0.png", Solid(300, 40, {1, 1, 1}));
  WritePicture("txt", "t1.png", Solid(200, 40, {2, 2, 2}));

  // Zero width and height, so the strip's size comes from its tiles and logical length.
  SceneLayer text = Picture("text", "txt", 1, 0, 0);
  text.tiles = {{"t0.png", 300, 40}, {"t1.png", 200, 40}};
  text.tilesAxis = "h";
  text.tilesLength = 500;
  SceneLayer unplaced = Picture("unplaced", "img", 9);
  // Without a placement the layer is logged once and left out of the set.
  unplaced.hasPlacement = false;
  SceneLayer video = Picture("video", "vid", 4);
  // Extension mp4 makes it a video layer, though its hash folder has no files.
  video.resourceExt = "mp4";
  SceneLayer screen = Picture("screen", "", 5);
  screen.fileType = "screen";
  SceneLayer bar = Picture("bar", "", 6);
  bar.isLowerThird = true;
  // No hash and a plain image type: the id is absent from both expected lists.
  SceneLayer nothing = Picture("nothing", "", 7);
  SceneLayer hidden = Picture("hidden", "img", 3, 320, 180, 2);
  // Chroma-only with a no_chroma variant. In the keyed list it stays at z 3; in noKeyLayers it
  // moves to the front, marked hiddenWithoutKey.
  hidden.chromaOnly = true;
  hidden.variants = {LayerVariant{"no_chroma", {}, {}, {}, {}, -5, false}};

  const SceneData scene =
      Scene("p1", "s1", {Picture("image", "img", 2), unplaced, Camera("cam", 0), video, screen, bar, nothing, text, hidden});
  ASSERT_EQ(engine.updateAssets(scene, {}), 0u);

  const CompositeEngine::LayerSet set = engine.currentLayerSet();
  // Sorted by zIndex: cam 0, text 1, image 2, hidden 3, video 4, screen 5, bar 6.
  EXPECT_EQ(Ids(set.layers), (std::vector<std::string>{"cam", "text", "image", "hidden", "video", "screen", "bar"}));
  EXPECT_EQ(Ids(set.noKeyLayers),
            (std::vector<std::string>{"hidden", "cam", "text", "image", "video", "screen", "bar"}));
  EXPECT_TRUE(set.noKeyLayers[0].hiddenWithoutKey);

  const AssetLayer& cam = set.layers[0];
  EXPECT_TRUE(dynamic_cast<WebcamSource*>(cam.source.get()));
  EXPECT_TRUE(cam.picture.empty());
  EXPECT_EQ(cv::Rect(cam.x, cam.y, cam.width, cam.height), cv::Rect(100, 50, 320, 180));
  EXPECT_FALSE(cam.mirror) << "the camera is never mirrored as a layer";

  const AssetLayer& txt = set.layers[1];
  EXPECT_TRUE(dynamic_cast<TextTileSource*>(txt.source.get()));
  EXPECT_EQ(txt.width, 500) << "a horizontal strip is as wide as its logical length";
  EXPECT_EQ(txt.height, 40) << "and as high as its first tile";
  // The picture holds only the first tile, 300 wide, though the strip is 500.
  EXPECT_EQ(txt.picture.cols, 300);

  const AssetLayer& img = set.layers[2];
  EXPECT_TRUE(dynamic_cast<ImageSource*>(img.source.get()));
  EXPECT_EQ(img.picture.size(), cv::Size(640, 360));
  EXPECT_EQ(cv::Point(img.x, img.y), cv::Point(10, 20));
  EXPECT_EQ(img.picture.at<cv::Vec4b>(100, 100), cv::Vec4b(0, 0, 200, 255));

  const auto state = engine.getActiveSceneState();
  EXPECT_EQ(state.presentationId, "p1");
  EXPECT_EQ(state.sceneId, "s1");
  // One applied scene counts one render revision.
  EXPECT_EQ(state.renderRevision, 1u);
  EXPECT_EQ(state.sceneEpoch, 2u);
  EXPECT_FALSE(state.settled);

  const auto flags = engine.derivedLayerFlags();
  // The camera box is smaller than the frame, and there are non-camera layers both shown and
  // hidden without the key.
  EXPECT_TRUE(flags.cameraNotFullFrame);
  EXPECT_TRUE(flags.nonCameraShownWithoutKey);
  EXPECT_TRUE(flags.nonCameraHiddenWithoutKey);

  EXPECT_TRUE(HasLineContaining(log->Messages(), "Layer unplaced (scene=s1) has no rect yet; not shown until the host places it"));
  EXPECT_EQ(CountLinesContaining(log->Messages(), "has no rect yet"), 1);
  const AssetLayer& barLayer = set.layers[6];
  ASSERT_TRUE(barLayer.bar.has_value());
  EXPECT_EQ(barLayer.bar->content, LowerThirdBarProvider::Both);
  EXPECT_FALSE(barLayer.source) << "a global bar without a name has no picture";
  // Without a capture platform no display is found: the layer shows the placeholder card.
  EXPECT_EQ(CountLinesContaining(log->Messages(), "Screen layer '': monitor not found (device='', gdi='')"), 1);
  EXPECT_TRUE(HasLineContaining(log->Messages(), "updateAssets completed in "));
}

TEST_F(SceneApplication, EmptySceneStillCommitsAndAFullFrameCameraSetsNoFlag) {
  // A scene with no layers still commits: the scene id changes and the revision counts.
  ASSERT_EQ(engine.updateAssets(Scene("p", "empty", {}), {}), 0u);
  EXPECT_TRUE(engine.currentLayerSet().layers.empty());
  EXPECT_EQ(engine.getActiveSceneState().sceneId, "empty");
  EXPECT_EQ(engine.getActiveSceneState().renderRevision, 1u);

  SceneLayer cam = Camera("cam", 0);
  cam.x = cam.y = 0, cam.width = 0, cam.height = 0;  // the output size
  ASSERT_EQ(engine.updateAssets(Scene("p", "cam", {cam}), {}), 0u);
  const auto flags = engine.derivedLayerFlags();
  EXPECT_FALSE(flags.cameraNotFullFrame);
  EXPECT_FALSE(flags.nonCameraShownWithoutKey);
  EXPECT_FALSE(flags.nonCameraHiddenWithoutKey);
  // Each commit adds one revision, empty or not.
  EXPECT_EQ(engine.getActiveSceneState().renderRevision, 2u);
}

TEST_F(SceneApplication, APictureThatCannotBePreparedKeepsTheShownScene) {
  WritePicture("a", "content.png", Solid(64, 64, {1, 2, 3}));
  ASSERT_EQ(engine.updateAssets(Scene("p", "A", {Picture("a", "a", 0)}), {}), 0u);
  const auto before = engine.getActiveSceneState();

  WritePicture("b", "content.png", Solid(64, 64, {1, 2, 3}));
  // Preparation fails on the missing hash before anything commits.
  const SceneData broken = Scene("p", "B", {Picture("b", "b", 0), Picture("gone", "missing", 1), Camera("cam", 2)});
  bool scheduled = false;
  try {
    engine.updateAssets(broken, [&](std::function<void()> commit) {
      // Stays false: the exception comes before the scheduler is called.
      scheduled = true;
      commit();
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // The resource is named by its hash plus "_page0".
    EXPECT_STREQ(e.what(), "Cannot prepare image resource missing_page0 for scene B");
  }
  EXPECT_FALSE(scheduled);
  const auto after = engine.getActiveSceneState();
  EXPECT_EQ(after.sceneId, "A");
  EXPECT_EQ(after.renderRevision, before.renderRevision);
  EXPECT_EQ(Ids(engine.currentLayerSet().layers), std::vector<std::string>{"a"});
}

TEST_F(SceneApplication, SchedulerOutcomes) {
  WritePicture("a", "content.png", Solid(64, 64, {1, 2, 3}));
  const SceneData scene = Scene("p", "A", {Picture("a", "a", 0)});

  // Not run: status 2, nothing applied.
  EXPECT_EQ(engine.updateAssets(scene, [](std::function<void()>) {}), 2u);
  // Nothing committed, so the revision stays 0.
  EXPECT_EQ(engine.getActiveSceneState().renderRevision, 0u);

  // A scheduler that refuses passes its exception on.
  EXPECT_THROW(engine.updateAssets(scene, [](std::function<void()>) {
    throw std::runtime_error("Scene request was superseded before commit");
  }),
               std::runtime_error);

  // A cache clear between preparation and commit: status 1, the scene is not applied.
  EXPECT_EQ(engine.updateAssets(scene, [&](std::function<void()> commit) {
    engine.clearCache("", "", std::nullopt);
    commit();
  }),
            1u);
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Image preparation invalidated; scene intent needs a fresh attempt (scene=A)"));
  const auto state = engine.getActiveSceneState();
  EXPECT_EQ(state.sceneId, "");
  EXPECT_EQ(state.renderRevision, 1u) << "only the clear counted";
  EXPECT_TRUE(engine.currentLayerSet().layers.empty());
  EXPECT_EQ(engine.imageCacheBytes(), 0u) << "stale pictures are not cached";

  // The retry applies it.
  EXPECT_EQ(engine.updateAssets(scene, {}), 0u);
  EXPECT_EQ(engine.getActiveSceneState().sceneId, "A");
}

// The probe line counts the prepared bytes; a picture shown again comes from the cache: its file
// is removed from disk before the scene is shown again, and the scene still applies.
TEST_F(SceneApplication, PreparedPicturesAreReusedAcrossScenes) {
  setenv("PEXON_IMAGE_CACHE_PROBE", "1", 1);
  const auto shared = WritePicture("shared", "content.png", Solid(1000, 500, {9, 9, 9}));
  WritePicture("only-b", "content.png", Solid(100, 100, {8, 8, 8}));
  // Prepared bytes are the box size at 4 bytes per pixel, whatever the file's size: 640*360*4 =
  // 921600 for the default box and 200*200*4 = 160000 for the small layer.
  const uint64_t picture = 640u * 360u * 4u, small = 200u * 200u * 4u;

  ASSERT_EQ(engine.updateAssets(Scene("p", "A", {Picture("bg", "shared", 0)}), {}), 0u);
  EXPECT_TRUE(HasLineContaining(log->Messages(), "IMAGE_CACHE_PROBE scene=A original_bytes=0 prepared_bytes=" + std::to_string(picture) +
                       " entries=1"));
  // Kept to compare pixel pointers with the next scene.
  const cv::Mat first = engine.currentLayerSet().layers[0].picture;

  // The same picture in the same box under another layer id, and one more picture.
  const SceneData b = Scene("p", "B", {Picture("back", "shared", 0), Picture("small", "only-b", 1, 200, 200)});
  ASSERT_EQ(engine.updateAssets(b, {}), 0u);
  EXPECT_TRUE(HasLineContaining(log->Messages(), "IMAGE_CACHE_PROBE scene=B original_bytes=0 prepared_bytes=" +
                       std::to_string(picture + small) + " entries=2"));
  EXPECT_EQ(engine.currentLayerSet().layers[0].picture.data, first.data) << "the cached pixels, not a copy";

  // With its file removed, scene A still applies from the cache. The cache keeps two entries and
  // logs no missing file.
  fs::remove(shared);
  log->Clear();
  ASSERT_EQ(engine.updateAssets(Scene("p", "A", {Picture("bg", "shared", 0)}), {}), 0u);
  EXPECT_FALSE(HasLineContaining(log->Messages(), "File not found"));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "IMAGE_CACHE_PROBE scene=A original_bytes=0 prepared_bytes=" +
                       std::to_string(picture + small) + " entries=2"));
  unsetenv("PEXON_IMAGE_CACHE_PROBE");
}

// Frames are composed from the layer set under the shared lock; a reader taking it while scenes
// are swapped must only ever see one scene whole.
TEST_F(SceneApplication, ASecondSceneReplacesTheFirstWhole) {
  WritePicture("a", "content.png", Solid(64, 64, {1, 0, 0}));
  WritePicture("b", "content.png", Solid(64, 64, {0, 1, 0}));
  // Both scenes have three layers in different orders and ids, so any mix of the two shows up as
  // torn.
  const SceneData a = Scene("p", "A", {Camera("a-cam", 0), Picture("a1", "a", 1), Picture("a2", "a", 2, 100, 100)});
  const SceneData b = Scene("p", "B", {Picture("b1", "b", -1), Camera("b-cam", 3), Picture("b2", "b", 5, 30, 30)});
  const std::vector<std::string> idsA{"a-cam", "a1", "a2"}, idsB{"b1", "b-cam", "b2"};
  ASSERT_EQ(engine.updateAssets(a, {}), 0u);

  // The reader checks every set it sees while the scenes alternate. It is started, and has read
  // once, before the first replacement: a loaded machine may run it late.
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, seenA{0}, seenB{0};
  std::thread reader([&] {
    do {
      const auto set = engine.currentLayerSet();
      const auto ids = Ids(set.layers);
      if (ids == idsA) {
        ++seenA;
      } else if (ids == idsB) {
        ++seenB;
      } else {
        ++torn;
      }
      // A set's two lists must match too; no layer here has a no-key variant.
      if (Ids(set.noKeyLayers) != ids) ++torn;
    } while (!done.load());
  });
  // Waits until the reader has finished at least one read.
  const bool readerRan = pexon::test::Eventually([&] { return seenA.load() + seenB.load() + torn.load() > 0; });
  // Even i applies B and odd i applies A, so the last, i = 39, leaves A. Forty applies plus the
  // first make 41 revisions.
  for (int i = 0; i < 40 && readerRan; ++i) EXPECT_EQ(engine.updateAssets(i % 2 ? a : b, {}), 0u);
  done = true;
  reader.join();
  ASSERT_TRUE(readerRan);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(seenA.load() + seenB.load(), 0);
  const auto state = engine.getActiveSceneState();
  EXPECT_EQ(state.sceneId, "A");
  EXPECT_EQ(state.renderRevision, 41u);
}

TEST_F(SceneApplication, DocumentPageInkRectangleAndCountdownScaling) {
  // page-01.png is the file read for currentPage 1.
  WritePicture("doc", "page-01.png", Solid(1600, 900, {5, 5, 5}));
  WriteText("doc", "metadata.json", R"({"is_multipage":true,"page_count":3})");
  SceneLayer page = Picture("page", "doc", 0, 800, 800, 1);
  page.isMultipage = true;
  page.currentPage = 1;
  page.fileType = "whiteboard";

  WritePicture("cd", "content.png", Solid(100, 50, {7, 7, 7}));
  WritePicture("glyph", "content.png", Solid(70, 9, {6, 6, 6}));
  SceneLayer countdown = Picture("countdown", "cd", 1, 150, 75, 2);
  countdown.hasCountdown = true;
  countdown.targetEpochMs = 123;
  countdown.valueBoxX = 5, countdown.valueBoxY = 3, countdown.valueBoxWidth = 21, countdown.valueBoxHeight = 11;
  countdown.cellW = 7, countdown.cellH = 9;
  countdown.glyphs = "0123456789:";
  countdown.glyphResourceHash = "glyph";

  ASSERT_EQ(engine.updateAssets(Scene("p", "S", {page, countdown}), {}), 0u);
  const auto set = engine.currentLayerSet();
  ASSERT_EQ(set.layers.size(), 2u);
  const AssetLayer& p = set.layers[0];
  ASSERT_TRUE(p.inkPage.has_value());
  EXPECT_EQ(p.inkPage->pageKey, "doc#1");
  EXPECT_TRUE(p.inkPage->whiteboard);
  // Fit 1 scales the 1600x900 page to cover the 800x800 box: 800 high, 1423 wide, centred at x
  // -311, overflowing both sides.
  EXPECT_EQ(cv::Rect(p.inkPage->contentX, p.inkPage->contentY, p.inkPage->contentWidth, p.inkPage->contentHeight),
            cv::Rect(-311, 0, 1423, 800));

  const AssetLayer& c = set.layers[1];
  EXPECT_FALSE(c.inkPage.has_value());
  EXPECT_TRUE(c.countdown);
  EXPECT_EQ(c.countdownTargetMs, 123);
  // No display is set on the layer, and "hms" is what results.
  EXPECT_EQ(c.countdownDisplay, "hms");
  // Fill from 100x50 to 150x75 scales by 1.5, rounding halves away from zero.
  EXPECT_EQ(cv::Rect(c.valueBoxX, c.valueBoxY, c.valueBoxWidth, c.valueBoxHeight), cv::Rect(8, 5, 32, 17));
  // The cells scale the same way: 7 * 1.5 = 10.5 rounds to 11, and 9 * 1.5 = 13.5 to 14.
  EXPECT_EQ(c.glyphCellWidth, 11);
  EXPECT_EQ(c.glyphCellHeight, 14);
  EXPECT_EQ(c.glyphs, "0123456789:");
  EXPECT_TRUE(dynamic_cast<ImageSource*>(c.glyphAtlas.get()));
}

TEST(SceneApplicationKinds, VideoLayers) {
  CompositeEngine engine{CompositeEngine::ImageLoader()};
  auto layer = [](std::string fileType, std::string ext, bool multipage, int clip) {
    // Only file type, extension, multipage flag and clip vary between cases.
    SceneLayer l;
    l.fileType = std::move(fileType);
    l.resourceExt = std::move(ext);
    l.isMultipage = multipage;
    l.currentClip = clip;
    return l;
  };
  EXPECT_TRUE(engine.isVideoLayer(layer("video", "mp4", false, 0)));
  // An upper-case extension is not taken as video.
  EXPECT_FALSE(engine.isVideoLayer(layer("video", "MP4", false, 0)));
  EXPECT_FALSE(engine.isVideoLayer(layer("screen", "mp4", false, 0)));
  // A multipage window layer with a clip is not video, while a multipage pdf with clip 1 is. The
  // pdf without multipage and the multipage image with clip 0 are not.
  EXPECT_FALSE(engine.isVideoLayer(layer("window", "mov", true, 2)));
  EXPECT_TRUE(engine.isVideoLayer(layer("pdf", "pdf", true, 1)));
  EXPECT_FALSE(engine.isVideoLayer(layer("pdf", "pdf", false, 1)));
  EXPECT_FALSE(engine.isVideoLayer(layer("image", "png", true, 0)));
}

}  // namespace
