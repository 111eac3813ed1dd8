// Preparing pictures for layer boxes, the prepared-image cache (bytes, eviction, generations) and
// the engine's prepared layers.
#include <gtest/gtest.h>

#include <cstdlib>

#include <opencv2/core.hpp>

#include "composite/CompositeEngine.h"
#include "composite/ImagePreparation.h"
#include "composite/PreparedImageCache.h"
#include "composite/ResourceFixture.h"

using pexon::test::HasLineContaining;
using pexon::image::ImagePreparation;
using pexon::image::PreparedImage;
using pexon::image::PreparedImageCache;
using pexon::image::PrepareImage;

namespace {

// Opaque source whose blue channel tells the source column: column x has blue x / 16.
cv::Mat ColumnCoded(int w, int h) {
  // cv::Mat takes rows before columns, so h comes first; each pixel is BGRA. A column's blue value
  // x / 16 fits in a byte here: the widest source, 4000, gives at most 3999 / 16 = 249.
  cv::Mat m(h, w, CV_8UC4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.at<cv::Vec4b>(y, x) = cv::Vec4b(uint8_t(x / 16), 0, 0, 255);
  return m;
}

// Reads channel 3 of a BGRA pixel; the arguments are row then column, matching Mat::at.
int AlphaAt(const cv::Mat& m, int y, int x) { return m.at<cv::Vec4b>(y, x)[3]; }

// Cover: the scale is max(1920 / 4000, 1080 / 1000) = 1.08, giving 4320x1080, and (4320 - 1920) /
// 2 = 1200 is cut from each side. Contain: the scale is min(0.48, 1.08) = 0.48, giving 1920x480,
// and (1080 - 480) / 2 = 300 rows sit above it. Fit 1 is cover, 0 is contain, 2 is fill, and 9
// behaves like contain.
TEST(ImagePreparation, WideSourceIntoFullHdBox) {
  const cv::Mat source = ColumnCoded(4000, 1000);

  // Cover: resized to 4320x1080, centred window at x = 1200 (source column 1200 / 1.08 = 1111).
  const PreparedImage cover = PrepareImage(source, {1920, 1080, 1});
  ASSERT_EQ(cover.pixels.size(), cv::Size(1920, 1080));
  EXPECT_EQ(cover.sourceSize, cv::Size(4000, 1000));
  EXPECT_NEAR(cover.pixels.at<cv::Vec4b>(540, 0)[0], 1111 / 16, 1);
  // The right output edge is resized column 1200 + 1919 = 3119, which is source column 3119 * 1000
  // / 1080 = 2887, so blue is 180.
  EXPECT_NEAR(cover.pixels.at<cv::Vec4b>(540, 1919)[0], (3119 * 1000 / 1080) / 16, 1);
  // If the crop only viewed the 4320-wide resize, the allocation behind u would be larger than the
  // 1920x1080 view. Equal sizes show the crop owns a buffer of exactly its own size.
  EXPECT_EQ(cover.pixels.total() * cover.pixels.elemSize(), cover.pixels.u->size)
      << "the crop is its own W x H buffer";

  // Contain: 1920x480 placed at y = 300 on transparent black.
  const PreparedImage contain = PrepareImage(source, {1920, 1080, 0});
  ASSERT_EQ(contain.pixels.size(), cv::Size(1920, 1080));
  // Rows above the contained picture are transparent black, so the image fills only rows 300 to
  // 779.
  EXPECT_EQ(contain.pixels.at<cv::Vec4b>(299, 960), cv::Vec4b(0, 0, 0, 0));
  EXPECT_EQ(AlphaAt(contain.pixels, 300, 960), 255);
  EXPECT_EQ(AlphaAt(contain.pixels, 779, 960), 255);
  EXPECT_EQ(AlphaAt(contain.pixels, 780, 960), 0);
  // In contain mode the last output column maps back to the last source column, 3999.
  EXPECT_NEAR(contain.pixels.at<cv::Vec4b>(500, 1919)[0], 3999 / 16, 1);

  // Fill stretches; unknown fits contain.
  const PreparedImage fill = PrepareImage(source, {1920, 1080, 2});
  EXPECT_EQ(AlphaAt(fill.pixels, 0, 0), 255);
  EXPECT_EQ(AlphaAt(fill.pixels, 1079, 1919), 255);
  const PreparedImage other = PrepareImage(source, {1920, 1080, 9});
  EXPECT_EQ(AlphaAt(other.pixels, 299, 960), 0);
}

// The source is 1 wide and 1000 tall. Contain scales by 1080 / 1000, so the width 1.08 truncates
// to one column. It is centred at (1920 - 1) / 2 = 959, with transparent columns on both sides.
TEST(ImagePreparation, ExtremeAspectKeepsAtLeastOnePixel) {
  const PreparedImage thin = PrepareImage(cv::Mat(1000, 1, CV_8UC4, cv::Scalar(1, 2, 3, 255)), {1920, 1080, 0});
  // 1080 x 0.001 truncates to 1: one column at x = 959.
  EXPECT_EQ(AlphaAt(thin.pixels, 540, 959), 255);
  EXPECT_EQ(AlphaAt(thin.pixels, 540, 958), 0);
  EXPECT_EQ(AlphaAt(thin.pixels, 540, 960), 0);
  // The source is 50x1 in cover mode. The scale max(2, 100) makes it 5000x100 before the crop, and
  // the result must still be exactly the 100x100 box.
  const PreparedImage flat = PrepareImage(cv::Mat(1, 50, CV_8UC4, cv::Scalar::all(255)), {100, 100, 1});
  EXPECT_EQ(flat.pixels.size(), cv::Size(100, 100));
}

// Even when no resize is needed, the result does not alias the source buffer, yet it holds the
// same pixel values.
TEST(ImagePreparation, SameSizeSourceIsCopied) {
  cv::Mat source(10, 20, CV_8UC4, cv::Scalar(5, 6, 7, 8));
  const PreparedImage same = PrepareImage(source, {20, 10, 1});
  EXPECT_NE(same.pixels.data, source.data);
  EXPECT_EQ(same.pixels.at<cv::Vec4b>(3, 3), cv::Vec4b(5, 6, 7, 8));
}

// A key joins the resource, the box size and the fit name. Fits other than 1 and 2, including
// negative ones, are named contain.
TEST(ImagePreparation, KeysAndRefusals) {
  EXPECT_EQ((ImagePreparation{1920, 1080, 1}.key("ab12_page1")), "ab12_page1_1920x1080_cover");
  EXPECT_EQ((ImagePreparation{640, 360, 2}.key("r")), "r_640x360_fill");
  EXPECT_EQ((ImagePreparation{640, 360, 0}.key("r")), "r_640x360_contain");
  EXPECT_EQ((ImagePreparation{640, 360, -4}.key("r")), "r_640x360_contain");

  const cv::Mat good(4, 4, CV_8UC4, cv::Scalar::all(1));
  struct Case {
    const char* name;
    cv::Mat source;
    ImagePreparation box;
    std::string message;
  };
  const std::string badBox = "Image preparation requires positive box dimensions";
  const std::string badPixels = "Image preparation requires nonempty 8-bit BGRA pixels";
  // The box is checked before the pixels: an empty source with a zero box reports the box message.
  const std::vector<Case> cases = {
      {"zero width", good, {0, 10, 0}, badBox},
      {"negative height", good, {10, -1, 1}, badBox},
      {"bad box before bad pixels", cv::Mat(), {0, 0, 0}, badBox},
      {"empty source", cv::Mat(), {10, 10, 0}, badPixels},
      {"three channels", cv::Mat(4, 4, CV_8UC3), {10, 10, 0}, badPixels},
      {"16-bit", cv::Mat(4, 4, CV_16UC4), {10, 10, 0}, badPixels},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only std::invalid_argument is caught, so any other exception type escapes the loop and fails
    // the test.
    try {
      PrepareImage(c.source, c.box);
      // ADD_FAILURE is non-fatal, so the remaining cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // key checks the box as PrepareImage does, so a zero width throws there as well.
  EXPECT_THROW((ImagePreparation{0, 5, 0}.key("r")), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Cache

PreparedImage Pixels(int w, int h) { return {cv::Mat(h, w, CV_8UC4, cv::Scalar::all(7)), cv::Size(w, h)}; }

// The cache's byte counts match the size of the allocation behind u, which this reads, not the
// visible region.
uint64_t Bytes(const PreparedImage& image) { return image.pixels.u->size; }

// A zero byte budget is refused at construction. All five insert refusals below share one message.
TEST(PreparedImageCache, RefusesBadInput) {
  EXPECT_THROW(PreparedImageCache(0), std::invalid_argument);
  PreparedImageCache cache(1 << 20);
  // A cv::Mat built over this array does not own its memory, so the cache refuses it as foreign
  // memory.
  uint8_t external[16 * 4] = {};
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"empty key", [&] { cache.insert("", "r", Pixels(2, 2)); }},
      {"empty resource", [&] { cache.insert("k", "", Pixels(2, 2)); }},
      {"empty pixels", [&] { cache.insert("k", "r", PreparedImage{}); }},
      {"three channels", [&] { cache.insert("k", "r", {cv::Mat(2, 2, CV_8UC3), {2, 2}}); }},
      {"foreign memory", [&] { cache.insert("k", "r", {cv::Mat(4, 4, CV_8UC4, external), {4, 4}}); }},
  };
  for (const auto& [name, insert] : cases) {
    SCOPED_TRACE(name);
    try {
      insert();
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Image cache requires a resource identity and owned pixels");
    }
  }
  // No refused insert leaves an entry or counted bytes behind.
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.usedBytes(), 0u);
}

// a is 10x10 BGRA and b is 20x10. Copies of a PreparedImage share the same pixel buffer, which
// lets one buffer appear under two keys.
TEST(PreparedImageCache, CountsEachPixelBufferOnce) {
  PreparedImageCache cache(1 << 20);
  const PreparedImage a = Pixels(10, 10), b = Pixels(20, 10);
  cache.insert("a", "ra", a);
  EXPECT_EQ(cache.usedBytes(), Bytes(a));
  // Reinserting a key drops the old buffer's bytes; only b's bytes remain.
  cache.insert("a", "ra", b);  // replaces
  EXPECT_EQ(cache.usedBytes(), Bytes(b));
  EXPECT_EQ(cache.size(), 1u);

  // The bytes are counted per buffer, not per key, so a second key on b adds nothing.
  cache.insert("b-copy", "rb", b);  // the same buffer under a second key
  EXPECT_EQ(cache.usedBytes(), Bytes(b));
  // Erasing resource rb removes key b-copy, but key a still points at b's buffer, so its bytes
  // stay counted.
  cache.eraseResource("rb");
  EXPECT_EQ(cache.usedBytes(), Bytes(b)) << "the other key still holds the buffer";
  EXPECT_FALSE(cache.contains("b-copy"));
  cache.eraseResource("ra");
  EXPECT_EQ(cache.usedBytes(), 0u);

  // A hit shares the cached pixels.
  cache.insert("a", "ra", a);
  // find returns something testable as true on a hit, and that hit shares the stored pixels rather
  // than a copy.
  auto hit = cache.find("a");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->pixels.data, a.pixels.data);
  EXPECT_EQ(hit->sourceSize, a.sourceSize);
  EXPECT_FALSE(cache.find("missing"));
}

// Each 10x10 entry costs one, and the budget holds three.
TEST(PreparedImageCache, EvictsLeastRecentlyUsedWithinTheBudget) {
  const PreparedImage probe = Pixels(10, 10);
  const uint64_t one = Bytes(probe);
  PreparedImageCache cache(3 * one);
  cache.insert("first", "r1", Pixels(10, 10));
  cache.insert("second", "r2", Pixels(10, 10));
  cache.insert("third", "r3", Pixels(10, 10));
  // Looking up first refreshes its recency, so second becomes the least recently used entry and is
  // evicted by fourth.
  ASSERT_TRUE(cache.find("first"));  // now the most recently used
  cache.insert("fourth", "r4", Pixels(10, 10));
  EXPECT_TRUE(cache.contains("first"));
  EXPECT_FALSE(cache.contains("second"));
  EXPECT_TRUE(cache.contains("third"));
  EXPECT_EQ(cache.usedBytes(), 3 * one);

  // Larger than the whole budget: stored nowhere, and the older entry of that key is gone.
  cache.insert("third", "r3", Pixels(40, 10));
  EXPECT_FALSE(cache.contains("third"));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.usedBytes(), 2 * one);
}

// The generation starts at 1 and each invalidateResource raises it by one, so four calls reach 5.
TEST(PreparedImageCache, GenerationsRefuseStalePreparations) {
  PreparedImageCache cache(1 << 20);
  EXPECT_EQ(cache.generation(), 1u);
  for (int i = 0; i < 4; ++i) cache.invalidateResource("other" + std::to_string(i));
  ASSERT_EQ(cache.generation(), 5u);
  cache.insert("R_1x1_contain", "R", Pixels(1, 1));
  cache.insert("S_1x1_contain", "S", Pixels(1, 1));
  // Invalidating R raises the generation to 6 and removes only R's keys. A preparation begun at 5
  // is then stale for R, while one begun at 6 is not.
  cache.invalidateResource("R");
  EXPECT_EQ(cache.generation(), 6u);
  EXPECT_FALSE(cache.contains("R_1x1_contain"));
  EXPECT_TRUE(cache.contains("S_1x1_contain"));
  EXPECT_FALSE(cache.unchangedSince("R", 5));
  EXPECT_TRUE(cache.unchangedSince("R", 6));
  // S was never invalidated, so even generation 1 counts as unchanged for it.
  EXPECT_TRUE(cache.unchangedSince("S", 1)) << "other resources are untouched";

  // Erasing a resource removes its entries without raising the generation.
  cache.eraseResource("S");
  EXPECT_EQ(cache.generation(), 6u) << "eviction is no invalidation";

  cache.insert("S_1x1_contain", "S", Pixels(1, 1));
  // clear raises the generation to 7 and records it as the clear generation. Every resource then
  // counts as changed for any generation before 7.
  cache.clear();
  EXPECT_EQ(cache.generation(), 7u);
  EXPECT_EQ(cache.clearGeneration(), 7u);
  EXPECT_EQ(cache.usedBytes(), 0u);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.unchangedSince("S", 6));
  EXPECT_FALSE(cache.unchangedSince("R", 6));
  EXPECT_TRUE(cache.unchangedSince("R", 7)) << "a clear forgets earlier invalidations";
}

// ---------------------------------------------------------------------------------------------
// Prepared layers in the engine

class Engine : public CompositeEngine {
 public:
  // The engine is built over a default ImageLoader.
  Engine() : CompositeEngine(ImageLoader()) {}
  using CompositeEngine::lockExclusive;
  // cachePreparedLayer takes a held lock as its argument, so the exclusive lock is taken first.
  void Cache(const PreparedLayer& prepared) {
    auto lock = lockExclusive();
    cachePreparedLayer(lock, prepared);
  }
};

class PreparedLayers : public pexon::test::ResourceFixture {
 protected:
  // The layer id is derived from the hash, so two pictures built from different hashes get
  // distinct ids.
  SceneLayer Picture(const std::string& hash, int w, int h, int fit) {
    SceneLayer l;
    l.layerId = "layer-" + hash;
    l.resourceHash = hash;
    l.resourceExt = "png";
    l.width = w, l.height = h, l.fit = fit;
    return l;
  }
};

TEST_F(PreparedLayers, PreparesCachesAndFindsAPicture) {
  WritePicture("pic", "content.png", Solid(400, 100, {10, 20, 30}));
  Engine engine;
  // A width of 0 takes the output width, 1920, as imagePreparation reports.
  SceneLayer layer = Picture("pic", 0, 270, 1);  // no width: the output's 1920
  EXPECT_EQ(engine.imagePreparation(layer).width, 1920);
  EXPECT_FALSE(engine.findPreparedLayer(layer));

  // Loading prepares the picture but does not cache it; nothing is found until Cache is called.
  auto prepared = engine.loadPreparedLayer(layer, L"", {});
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->image.size(), cv::Size(1920, 270));
  EXPECT_EQ(prepared->sourceSize, cv::Size(400, 100));
  EXPECT_EQ(prepared->layer.layerId, layer.layerId);
  engine.Cache(*prepared);
  // The cached picture costs 1920 * 270 * 4 bytes of BGRA pixels.
  EXPECT_EQ(engine.imageCacheBytes(), uint64_t(1920) * 270 * 4);

  auto found = engine.findPreparedLayer(layer);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->image.data, prepared->image.data) << "a hit shares the cached pixels";
  EXPECT_EQ(found->sourceSize, cv::Size(400, 100));

  // The fit is part of the prepared picture's identity, so changing it misses the cache.
  layer.fit = 0;  // another box rule is another picture
  EXPECT_FALSE(engine.findPreparedLayer(layer));

  // This call empties the image cache, as the zero byte count shows.
  engine.clearCache("", "", std::nullopt);
  EXPECT_EQ(engine.imageCacheBytes(), 0u);

  SceneLayer missing = Picture("absent", 10, 10, 0);
  // A layer whose resource was never written prepares nothing.
  EXPECT_FALSE(engine.loadPreparedLayer(missing, L"", {}));
}

TEST_F(PreparedLayers, TilesAndGlyphAtlasesAreKeyedOnTheirOwn) {
  WritePicture("text", "t0.png", Solid(30, 10, {1, 1, 1}));
  WritePicture("text", "t1.png", Solid(20, 10, {2, 2, 2}));
  WritePicture("text", "content.png", Solid(50, 10, {3, 3, 3}));
  WritePicture("glyphs", "content.png", Solid(110, 16, {4, 4, 4}));
  Engine engine;

  // The two tiles, 30 and 20 wide, together span the 50-wide box.
  SceneLayer tiled = Picture("text", 50, 10, 2);
  tiled.tiles = {{"t0.png", 30, 10}, {"t1.png", 20, 10}};
  auto prepared = engine.loadPreparedLayer(tiled, L"", {});
  ASSERT_TRUE(prepared);
  // A tiled layer carries its pictures as separate tiles and leaves the single image empty.
  EXPECT_TRUE(prepared->image.empty());
  ASSERT_EQ(prepared->tiles.size(), 2u);
  engine.Cache(*prepared);
  auto found = engine.findPreparedLayer(tiled);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->tiles.size(), 2u);
  EXPECT_EQ(found->tiles[1].cols, 20);

  // Tiles that cannot load fall back to one picture; it is cached, but never found as tiles.
  SceneLayer broken = tiled;
  broken.layerId = "broken";
  // gone.png was never written, so the layer falls back to its 50x10 content.png as one picture.
  broken.tiles = {{"t0.png", 30, 10}, {"gone.png", 20, 10}, {"t1.png", 20, 10}};
  prepared = engine.loadPreparedLayer(broken, L"", {});
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(prepared->tiles.empty());
  EXPECT_EQ(prepared->image.size(), cv::Size(50, 10));
  engine.Cache(*prepared);
  // The fallback picture is cached, but a lookup for a tiled layer still misses because it expects
  // tiles.
  EXPECT_FALSE(engine.findPreparedLayer(broken));

  // A countdown brings its glyph atlas, unscaled; one whose atlas fails is prepared but not found.
  SceneLayer countdown = Picture("text", 100, 20, 2);
  countdown.tiles.clear();
  countdown.hasCountdown = true;
  countdown.glyphResourceHash = "glyphs";
  prepared = engine.loadPreparedLayer(countdown, L"", {});
  ASSERT_TRUE(prepared);
  // The 110x16 glyph strip keeps its own size rather than the layer's 100x20 box.
  EXPECT_EQ(prepared->glyph.size(), cv::Size(110, 16));
  engine.Cache(*prepared);
  EXPECT_TRUE(engine.findPreparedLayer(countdown));

  // No resource named noglyphs exists, so the atlas fails. This is logged and leaves the glyph
  // empty, and the cached result is not found.
  countdown.glyphResourceHash = "noglyphs";
  prepared = engine.loadPreparedLayer(countdown, L"", {});
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(prepared->glyph.empty());
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Countdown glyph strip failed to load (layer=layer-text)"));
  engine.Cache(*prepared);
  EXPECT_FALSE(engine.findPreparedLayer(countdown));
}

TEST_F(PreparedLayers, UsageProbeOnlyWhenAsked) {
  Engine engine;
  WritePicture("pic", "content.png", Solid(8, 8, {1, 2, 3}));
  auto prepared = engine.loadPreparedLayer(Picture("pic", 4, 4, 0), L"", {});
  ASSERT_TRUE(prepared);
  engine.Cache(*prepared);
  // The probe line appears only when this variable is set, even to an empty value.
  unsetenv("PEXON_IMAGE_CACHE_PROBE");
  engine.logImageCacheUsage("s1", false);
  EXPECT_FALSE(HasLineContaining(log->Messages(), "IMAGE_CACHE_PROBE"));
  setenv("PEXON_IMAGE_CACHE_PROBE", "", 1);
  engine.logImageCacheUsage("s1", false);
  // The second argument switches the label from scene= to preload=.
  engine.logImageCacheUsage("s2", true);
  unsetenv("PEXON_IMAGE_CACHE_PROBE");
  // The 4x4 BGRA picture costs 4 * 4 * 4 = 64 prepared bytes in one entry.
  EXPECT_TRUE(HasLineContaining(log->Messages(), "IMAGE_CACHE_PROBE scene=s1 original_bytes=0 prepared_bytes=64 entries=1"));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "IMAGE_CACHE_PROBE preload=s2 original_bytes=0 prepared_bytes=64 entries=1"));
}

}  // namespace
