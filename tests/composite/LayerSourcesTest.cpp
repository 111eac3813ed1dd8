// Layer sources: lazy uploads and their release, text tiles, captures with the placeholder card,
// hardware video frames and the camera texture.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "CompositeFakes.h"
#include "support/LogCapture.h"
#include "composite/sources/CaptureLayerSource.h"
#include "composite/sources/ImageSources.h"
#include "composite/sources/LiveSources.h"

using pexon::test::CountExactLines;
using pexon::test::LogCapture;
using pexon::test::FakeCompositor;
using pexon::test::ScriptedCapture;

namespace {

// Builds an opaque grey BGRA picture; cv::Mat takes rows before columns, so Picture(40, 30) is 40
// wide and 30 high, and grey fills the three colour channels while alpha stays 255.
cv::Mat Picture(int w, int h, uint8_t grey = 128) { return cv::Mat(h, w, CV_8UC4, cv::Scalar(grey, grey, grey, 255)); }

// A region of 0..1 on both axes is the uncropped texture; sources that apply no crop are expected
// to return it even when they have no texture to show.
void ExpectWholeTexture(const TextureRegion& r) {
  EXPECT_FLOAT_EQ(r.left, 0.f);
  EXPECT_FLOAT_EQ(r.top, 0.f);
  EXPECT_FLOAT_EQ(r.right, 1.f);
  EXPECT_FLOAT_EQ(r.bottom, 1.f);
}

// ---------------------------------------------------------------------------------------------
// Still pictures

TEST(ImageSource, UploadsOnceAndReleasesWhenDropped) {
  FakeCompositor gpu;
  FrameTextures store;
  {
    ImageSource source(Picture(40, 30));
    const LayerFrameContext context{&gpu, nullptr};
    const TextureRegion first = source.Acquire(context, store);
    ASSERT_NE(first.texture, nullptr);
    EXPECT_EQ(first.texture->width, 40);
    EXPECT_EQ(first.texture->height, 30);
    ExpectWholeTexture(first);
    const TextureRegion again = source.Acquire(context, store);
    EXPECT_EQ(again.texture, first.texture);
    EXPECT_EQ(again.texture->native, first.texture->native);
    EXPECT_EQ(gpu.uploads, 1) << "a still picture is uploaded once";
    // The frame store takes only textures that are made fresh each frame, as the GPU capture and
    // hardware video tests below show; a still picture keeps its own texture instead.
    EXPECT_TRUE(store.empty()) << "owned textures stay out of the frame store";
  }
  EXPECT_EQ(gpu.releases, 1);
  EXPECT_TRUE(gpu.live.empty());
  EXPECT_EQ(gpu.badReleases, 0);
}

TEST(ImageSource, NothingToShowWithoutPictureOrCompositor) {
  LogCapture log("composite");
  FakeCompositor gpu;
  FrameTextures store;
  ImageSource empty{cv::Mat()};
  // Three tries show that an empty picture never leads to an upload or a warning, and the region
  // is still the whole texture.
  for (int i = 0; i < 3; ++i) {
    const TextureRegion r = empty.Acquire({&gpu, nullptr}, store);
    EXPECT_EQ(r.texture, nullptr);
    ExpectWholeTexture(r);
  }
  // A null compositor in the context also gives no texture, even though the picture has content.
  ImageSource noGpu(Picture(8, 8));
  EXPECT_EQ(noGpu.Acquire({nullptr, nullptr}, store).texture, nullptr);
  EXPECT_EQ(gpu.uploads, 0);
  EXPECT_TRUE(log.Messages().empty()) << "an empty picture never logs";
}

TEST(ImageSource, FailedUploadWarnsAndIsRetriedNextFrame) {
  LogCapture log("composite");
  FakeCompositor gpu;
  FrameTextures store;
  ImageSource source(Picture(64, 16));
  // Failed uploads still count as attempts in the fake, so uploads reaches 3: two failures, then
  // the successful retry once failUploads is cleared.
  gpu.failUploads = true;
  EXPECT_EQ(source.Acquire({&gpu, nullptr}, store).texture, nullptr);
  EXPECT_EQ(source.Acquire({&gpu, nullptr}, store).texture, nullptr);
  // One warning per failed frame, with the size written as width x height (64x16).
  EXPECT_EQ(CountExactLines(log.Messages(), "Image texture upload failed (64x16)"), 2);
  gpu.failUploads = false;
  EXPECT_NE(source.Acquire({&gpu, nullptr}, store).texture, nullptr);
  EXPECT_EQ(gpu.uploads, 3);
}

TEST(ImageTexture, MovesToAnotherCompositorAndReleasesOnTheOldOne) {
  FakeCompositor a, b;
  ImageTexture image(Picture(10, 10));
  // Acquiring on compositor b releases the texture made on a, so a texture lives on only one
  // compositor at a time.
  ASSERT_NE(image.Acquire(&a).texture, nullptr);
  ASSERT_NE(image.Acquire(&b).texture, nullptr);
  EXPECT_EQ(a.releases, 1);
  EXPECT_TRUE(a.live.empty());
  EXPECT_EQ(b.live.size(), 1u);
  image.ReleaseTexture();
  EXPECT_TRUE(b.live.empty());
  // A second ReleaseTexture finds nothing held, so b's release count stays at 1.
  image.ReleaseTexture();  // nothing left to release
  EXPECT_EQ(b.releases, 1);
}

TEST(ImageTexture, MovingHandsOverTheTextureWithoutDoubleRelease) {
  FakeCompositor gpu;
  {
    ImageTexture first(Picture(12, 6));
    ASSERT_NE(first.Acquire(&gpu).texture, nullptr);
    // After the move, the texture belongs to second, while first still holds a copy of the picture
    // but no texture.
    ImageTexture second(std::move(first));
    EXPECT_FALSE(first.picture().empty()) << "the moved-from object keeps its picture";
    EXPECT_EQ(gpu.live.size(), 1u);
    ImageTexture third(Picture(2, 2));
    ASSERT_NE(third.Acquire(&gpu).texture, nullptr);
    third = std::move(second);  // releases third's own texture, takes second's
    EXPECT_EQ(gpu.releases, 1);
    EXPECT_EQ(gpu.live.size(), 1u);
    EXPECT_EQ(third.picture().cols, 12);
    // The moved-from object uploads anew when asked, as its texture went with the move.
    EXPECT_NE(first.Acquire(&gpu).texture, nullptr);
    // Three uploads: first's original texture, third's own, and the moved-from first uploading
    // again.
    EXPECT_EQ(gpu.uploads, 3);
  }
  EXPECT_TRUE(gpu.live.empty());
  EXPECT_EQ(gpu.badReleases, 0);
}

// ---------------------------------------------------------------------------------------------
// Text tiles

TEST(TextTileSource, ExtentsFollowTheAxisAndTheStripHasOneRegionPerTile) {
  struct Case {
    const char* name;
    ScrollAxis axis;
    std::vector<int32_t> extents;
  };
  // Three tiles of 100x20, 60x20 and 30x40 give widths 100, 60, 30 along the horizontal axis and
  // heights 20, 20, 40 along the vertical one.
  const std::vector<cv::Mat> tiles = {Picture(100, 20), Picture(60, 20), Picture(30, 40)};
  const std::vector<Case> cases = {
      {"horizontal: widths", ScrollAxis::Horizontal, {100, 60, 30}},
      {"vertical: heights", ScrollAxis::Vertical, {20, 20, 40}},
      {"any other value: heights", static_cast<ScrollAxis>(7), {20, 20, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCompositor gpu;
    FrameTextures store;
    TextTileSource source(tiles, c.axis);
    EXPECT_EQ(source.tileExtents(), c.extents);
    const auto strip = source.AcquireStrip({&gpu, nullptr}, store);
    ASSERT_EQ(strip.size(), 3u);
    for (size_t i = 0; i < strip.size(); ++i) {
      ASSERT_NE(strip[i].texture, nullptr);
      EXPECT_EQ(strip[i].texture->width, tiles[i].cols) << i;
    }
    // Acquire gives the strip's first tile and reuses its texture, so the count stays at three
    // uploads after both calls.
    const TextureRegion first = source.Acquire({&gpu, nullptr}, store);
    EXPECT_EQ(first.texture, strip[0].texture);
    EXPECT_EQ(gpu.uploads, 3) << "tiles are uploaded once";
  }
}

TEST(TextTileSource, MissingTilesCompositorOrUploads) {
  FakeCompositor gpu;
  FrameTextures store;
  // With no tiles there is no region at all: Acquire gives a null texture and the strip is empty.
  TextTileSource none({}, ScrollAxis::Horizontal);
  EXPECT_EQ(none.Acquire({&gpu, nullptr}, store).texture, nullptr);
  EXPECT_TRUE(none.AcquireStrip({&gpu, nullptr}, store).empty());

  TextTileSource some({Picture(10, 10), cv::Mat(), Picture(5, 10)}, ScrollAxis::Horizontal);
  // Without a compositor the strip is empty rather than three null entries, so callers can't index
  // tiles by position in that case.
  EXPECT_TRUE(some.AcquireStrip({nullptr, nullptr}, store).empty());
  EXPECT_EQ(some.Acquire({nullptr, nullptr}, store).texture, nullptr);
  const auto strip = some.AcquireStrip({&gpu, nullptr}, store);
  ASSERT_EQ(strip.size(), 3u);
  EXPECT_NE(strip[0].texture, nullptr);
  // The empty tile keeps its slot with a null texture, so the strip stays the same length as the
  // tile list.
  EXPECT_EQ(strip[1].texture, nullptr) << "a tile without a texture keeps its place";
  EXPECT_NE(strip[2].texture, nullptr);
}

TEST(TextTileSource, OverlongTileIsLoggedOnceAndKept) {
  LogCapture log("composite");
  FakeCompositor gpu;
  FrameTextures store;
  // 9000 exceeds the cap of 8192 and 8192 does not; the warning comes once across two AcquireStrip
  // calls, and the tile is kept at its full extent, not clipped.
  TextTileSource source({Picture(9000, 4), Picture(8192, 4)}, ScrollAxis::Horizontal);
  source.AcquireStrip({&gpu, nullptr}, store);
  source.AcquireStrip({&gpu, nullptr}, store);
  EXPECT_EQ(CountExactLines(log.Messages(), "TextTileSource: tile scroll-axis 9000 exceeds cap 8192"), 1);
  EXPECT_EQ(log.Messages().size(), 1u) << "8192 itself is within the cap";
  EXPECT_EQ(source.tileExtents(), (std::vector<int32_t>{9000, 8192}));
}

// ---------------------------------------------------------------------------------------------
// Captures

TEST(CaptureLayerSource, PlaceholderCardSizeAndLook) {
  struct Case {
    int w, h, cardW, cardH;
  };
  // The expected card sizes match taking each side as the larger of the request and 320x180:
  // 100x50 gives 320x180, 1920x1080 stays the same, and 200x400 gives 320x400.
  for (const Case& c : {Case{100, 50, 320, 180}, Case{1920, 1080, 1920, 1080}, Case{200, 400, 320, 400}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const cv::Mat card = CaptureLayerSource::PlaceholderCard(c.w, c.h);
    ASSERT_EQ(card.type(), CV_8UC4);
    EXPECT_EQ(card.cols, c.cardW);
    EXPECT_EQ(card.rows, c.cardH);
    EXPECT_EQ(card.at<cv::Vec4b>(0, 0), cv::Vec4b(30, 30, 30, 255));
    // The title is drawn in light grey around the middle row, centred.
    cv::Mat band = card(cv::Rect(0, c.cardH / 2 - 8, c.cardW, 8));
    double maxValue = 0;
    cv::Point where;
    std::vector<cv::Mat> channels;
    cv::split(band, channels);
    cv::minMaxLoc(channels[0], nullptr, &maxValue, nullptr, &where);
    EXPECT_GE(maxValue, 200);
    EXPECT_GT(where.x, c.cardW / 8);
    EXPECT_LT(where.x, c.cardW * 7 / 8);
    cv::Mat alpha;
    cv::extractChannel(card, alpha, 3);
    EXPECT_EQ(cv::countNonZero(alpha != 255), 0) << "the card is opaque";
  }
}

struct CaptureFixture : ::testing::Test {
  FakeCompositor gpu;
  FrameTextures store;
  CaptureLayerSource::CaptureMap map;
  // The shared capture is filed under "layer" in SetUp with a 200x100 frame of grey 90, and the
  // context has a compositor but no camera texture.
  std::shared_ptr<ScriptedCapture> capture = std::make_shared<ScriptedCapture>();
  LayerFrameContext context{&gpu, nullptr};

  void SetUp() override {
    capture->SetFrame(Picture(200, 100, 90));
    map["layer"] = capture;
  }
  // A 100x50 request yields a 320x180 card, so that size tells the placeholder apart from the
  // 200-wide capture frames.
  bool IsPlaceholder(const TextureRegion& r) const {
    return r.texture && r.texture->width == 320 && r.texture->height == 180;
  }
};

TEST_F(CaptureFixture, StatesDecideBetweenFramePlaceholderAndNothing) {
  enum Expect { kNothing, kPlaceholder, kFrame };
  struct Case {
    const char* name;
    int state;
    uint64_t seq;
    bool inMap, alive;
    Expect expect;
  };
  // A frame needs the capturing state together with a nonzero sequence; the paused and
  // not-initialised states show nothing, while a failed capture, a missing key or a dropped
  // capture show the card.
  const std::vector<Case> cases = {
      {"capturing with a frame", 2, 4, true, true, kFrame},
      {"capturing, no frame yet", 2, 0, true, true, kNothing},
      {"paused", 1, 4, true, true, kNothing},
      {"not initialised", 0, 4, true, true, kNothing},
      {"failed", 3, 4, true, true, kPlaceholder},
      {"key missing", 2, 4, false, true, kPlaceholder},
      {"capture gone", 2, 4, true, false, kPlaceholder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLayerSource::CaptureMap localMap;
    auto local = std::make_shared<ScriptedCapture>();
    local->SetFrame(Picture(200, 100));
    local->stateValue = c.state;
    local->seq = c.seq;
    if (c.inMap) localMap["layer"] = local;
    // Resetting the test's own pointer after the entry is made is the "capture gone" case, and the
    // source must then show the card.
    if (!c.alive) local.reset();
    CaptureLayerSource source(&localMap, "layer", 100, 50);
    const TextureRegion r = source.Acquire(context, store);
    switch (c.expect) {
      case kNothing:
        EXPECT_EQ(r.texture, nullptr);
        break;
      case kPlaceholder:
        EXPECT_TRUE(IsPlaceholder(r));
        break;
      case kFrame:
        ASSERT_NE(r.texture, nullptr);
        EXPECT_EQ(r.texture->width, 200);
        break;
    }
    ExpectWholeTexture(r);
  }
}

TEST_F(CaptureFixture, NoMapOrNoCompositorShowsNothing) {
  // Without a map, or without a compositor, nothing shows, not even the card that a missing key
  // gives when a compositor is present.
  CaptureLayerSource noMap(nullptr, "layer", 100, 50);
  EXPECT_EQ(noMap.Acquire(context, store).texture, nullptr);
  CaptureLayerSource source(&map, "missing", 100, 50);
  EXPECT_EQ(source.Acquire({nullptr, nullptr}, store).texture, nullptr);
  EXPECT_EQ(gpu.uploads, 0);
}

TEST_F(CaptureFixture, CpuFramesAreUploadedOnlyWhenTheSequenceAdvances) {
  CaptureLayerSource source(&map, "layer", 100, 50);
  capture->seq = 1;
  const TextureRegion first = source.Acquire(context, store);
  ASSERT_NE(first.texture, nullptr);
  void* firstNative = first.texture->native;
  // A second Acquire at the same sequence reuses the texture and takes no new frame, so frameTakes
  // and uploads both stay at 1.
  EXPECT_EQ(source.Acquire(context, store).texture->native, firstNative);
  EXPECT_EQ(gpu.uploads, 1);
  EXPECT_EQ(capture->frameTakes, 1);
  capture->seq = 2;
  capture->SetFrame(Picture(200, 100, 10));
  const TextureRegion second = source.Acquire(context, store);
  ASSERT_NE(second.texture, nullptr);
  EXPECT_NE(second.texture->native, firstNative);
  EXPECT_EQ(gpu.uploads, 2);
  // Raising the sequence to 2 causes one new upload, and the texture it replaces is released, so
  // only one stays live.
  EXPECT_EQ(gpu.live.size(), 1u) << "the previous frame's texture is released";
  EXPECT_TRUE(store.empty());
}

TEST_F(CaptureFixture, GpuFramesAreWrappedIntoTheFrameStore) {
  // With GPU texture memory the frame arrives as a texture handle from the compositor; while that
  // handle is empty, nothing shows and the store gets no entry.
  capture->memory = static_cast<int>(CapturePictureMemory::kGpuTextures);
  capture->seq = 3;
  CaptureLayerSource source(&map, "layer", 100, 50);
  EXPECT_EQ(source.Acquire(context, store).texture, nullptr) << "no texture from the capture";
  EXPECT_TRUE(store.empty());
  int token = 0;
  gpu.captureTexture = GPUTextureHandle{&token, 64, 32, 1};
  const TextureRegion r = source.Acquire(context, store);
  ASSERT_EQ(store.size(), 1u);
  // The region points at the wrapped handle stored in the frame store, which keeps the native
  // token, and nothing is uploaded.
  EXPECT_EQ(r.texture, &store.back());
  EXPECT_EQ(r.texture->native, &token);
  EXPECT_EQ(gpu.uploads, 0);
}

TEST_F(CaptureFixture, ViewportBecomesAClampedCrop) {
  struct Case {
    ContentViewport viewport;
    int textureW, textureH;
    float l, t, r, b;
  };
  // The viewport's x, y, width and height are in texture pixels, divided by the texture size and
  // clamped to 0..1. For 25,50 50x25 on 100x100 that gives 0.25, 0.5, 0.75, 0.75; for -10,0 20x10
  // the left edge clamps to 0 and the right is 10/100 = 0.1.
  const std::vector<Case> cases = {
      {{-10, 0, 20, 10}, 100, 100, 0.f, 0.f, 0.1f, 0.1f},
      {{25, 50, 50, 25}, 100, 100, 0.25f, 0.5f, 0.75f, 0.75f},
      {{50, 50, 200, 200}, 100, 100, 0.5f, 0.5f, 1.f, 1.f},
      {{10, 10, 0, 20}, 100, 100, 0.f, 0.f, 1.f, 1.f},
      {{10, 10, 20, -1}, 100, 100, 0.f, 0.f, 1.f, 1.f},
      {{0, 0, 0, 0}, 100, 100, 0.f, 0.f, 1.f, 1.f},
  };
  capture->seq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.viewport.x << "," << c.viewport.y << " " << c.viewport.width << "x"
                                    << c.viewport.height);
    capture->SetFrame(Picture(c.textureW, c.textureH));
    capture->viewport = c.viewport;
    CaptureLayerSource source(&map, "layer", 100, 50);
    const TextureRegion r = source.Acquire(context, store);
    ASSERT_NE(r.texture, nullptr);
    EXPECT_FLOAT_EQ(r.left, c.l);
    EXPECT_FLOAT_EQ(r.top, c.t);
    EXPECT_FLOAT_EQ(r.right, c.r);
    EXPECT_FLOAT_EQ(r.bottom, c.b);
  }
}

TEST_F(CaptureFixture, FrozenForCrossfadeIsAStillOfTheLiveFrame) {
  capture->seq = 5;
  CaptureLayerSource source(&map, "layer", 100, 50);
  // The still is taken from the frame present at this moment; the later 50x50 frame leaves it at
  // 200 wide, and a still offers no further still of its own.
  auto frozen = source.FrozenForCrossfade();
  ASSERT_NE(frozen, nullptr);
  capture->SetFrame(Picture(50, 50, 1));  // the capture moves on; the still does not
  const TextureRegion still = frozen->Acquire(context, store);
  ASSERT_NE(still.texture, nullptr);
  EXPECT_EQ(still.texture->width, 200);
  EXPECT_EQ(frozen->FrozenForCrossfade(), nullptr);

  struct Case {
    const char* name;
    int state;
    bool withFrame;
    std::string key;
  };
  // A paused or failed capture, no picture, a key missing from the map and an empty key all give
  // no still.
  for (const Case& c : {Case{"paused", 1, true, "layer"}, Case{"failed", 3, true, "layer"},
                        Case{"no picture", 2, false, "layer"}, Case{"missing", 2, true, "other"},
                        Case{"empty key", 2, true, ""}}) {
    SCOPED_TRACE(c.name);
    capture->stateValue = c.state;
    capture->SetFrame(c.withFrame ? Picture(20, 20) : cv::Mat());
    CaptureLayerSource other(&map, c.key, 100, 50);
    EXPECT_EQ(other.FrozenForCrossfade(), nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Video frames and the camera

TEST(HWVideoSource, MakesATextureFromTheSlotEveryFrame) {
  FakeCompositor gpu;
  FrameTextures store;
  HWVideoSource source;
  const LayerFrameContext context{&gpu, nullptr};
  ASSERT_NE(source.slot(), nullptr);
  // Before the slot is filled, there is nothing to wrap.
  EXPECT_EQ(source.Acquire(context, store).texture, nullptr) << "empty slot";

  auto& slot = *source.slot();
  slot.kind = pexon::video::HWFrameHandle::kPixelBuffer;
  slot.width = 64, slot.height = 36;
  slot.pixelBuffer = std::make_shared<int>(1);
  const TextureRegion a = source.Acquire(context, store);
  const TextureRegion b = source.Acquire(context, store);
  ASSERT_NE(a.texture, nullptr);
  ASSERT_NE(b.texture, nullptr);
  // Each Acquire wraps the slot's pixel buffer into a new handle that is appended to the store, so
  // two calls leave two entries with different native textures.
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(a.texture, &store[0]);
  EXPECT_EQ(b.texture, &store[1]);
  EXPECT_NE(a.texture->native, b.texture->native) << "made anew every frame";
  ExpectWholeTexture(b);
  EXPECT_EQ(gpu.hwFrames, 2);

  // The null-compositor call and the failed wrap add nothing to the store.
  EXPECT_EQ(source.Acquire({nullptr, nullptr}, store).texture, nullptr);
  gpu.failHwFrames = true;
  EXPECT_EQ(source.Acquire(context, store).texture, nullptr);
  EXPECT_EQ(store.size(), 2u);
  gpu.failHwFrames = false;

  struct Broken {
    const char* name;
    int32_t kind, w, h;
    bool buffer;
  };
  // A slot with kind 0, a zero width, a negative height or no buffer shows nothing, and none of
  // these reach the compositor.
  for (const Broken& c : {Broken{"kind", 0, 64, 36, true}, Broken{"width", 1, 0, 36, true},
                          Broken{"height", 1, 64, -1, true}, Broken{"buffer", 1, 64, 36, false}}) {
    SCOPED_TRACE(c.name);
    slot.kind = c.kind, slot.width = c.w, slot.height = c.h;
    slot.pixelBuffer = c.buffer ? std::make_shared<int>(1) : nullptr;
    EXPECT_EQ(source.Acquire(context, store).texture, nullptr);
  }
  // Three wraps were attempted: the two that worked and the one made to fail. The broken slots and
  // the null-compositor call never got that far.
  EXPECT_EQ(gpu.hwFrames, 3);
  EXPECT_EQ(source.FrozenForCrossfade(), nullptr);
  // The test releases the wrapped textures itself, so the live set ends empty.
  for (auto& t : store) gpu.releaseTexture(t);
  EXPECT_TRUE(gpu.live.empty());
}

TEST(WebcamSource, ShowsTheFramesCameraTexture) {
  FakeCompositor gpu;
  FrameTextures store;
  WebcamSource source;
  int token = 0;
  GPUTextureHandle camera{&token, 1280, 720, 1};
  GPUTextureHandle none;
  // The webcam region points at the context's camera handle itself; an empty handle or a missing
  // one gives no texture.
  EXPECT_EQ(source.Acquire({&gpu, &camera}, store).texture, &camera);
  EXPECT_EQ(source.Acquire({&gpu, &none}, store).texture, nullptr);
  EXPECT_EQ(source.Acquire({&gpu, nullptr}, store).texture, nullptr);
  EXPECT_EQ(source.FrozenForCrossfade(), nullptr);
  EXPECT_TRUE(store.empty());
  // Webcams, text tiles and still images all return no crossfade still, unlike a capture that has
  // a live frame.
  TextTileSource tiles({Picture(4, 4)}, ScrollAxis::Horizontal);
  ImageSource image(Picture(4, 4));
  EXPECT_EQ(tiles.FrozenForCrossfade(), nullptr);
  EXPECT_EQ(image.FrozenForCrossfade(), nullptr);
}

}  // namespace
