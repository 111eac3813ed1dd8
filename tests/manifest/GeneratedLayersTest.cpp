/*
 * Checks how ManifestMapper::ToSceneData turns slide layer entries whose source is "generated"
 * into SceneLayer values. It covers which extras entry a kind selects, the defaults and clamping
 * applied to placement, motion, binding, tile and countdown descriptors, and which malformed input
 * is dropped with a warning and which is thrown as a JSON type error. Before each test the
 * GeneratedTest fixture loads the test templates. Its helpers wrap entries in a template1 slide
 * "s1" mapped under presentation "p1" and capture warnings logged on the "slide" channel, so tests
 * can compare exact warning lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest/ManifestTestSupport.h"
#include "presentation/ManifestMapper.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;
using json = nlohmann::json;

namespace {

class GeneratedTest : public ::testing::Test {
 protected:
  // Slot layers and the trailing webcam layer are resolved against the loaded templates; with an
  // unknown template no webcam layer is added, and One's size check would fail.
  void SetUp() override { manifest_test::LoadTestTemplates(); }

  // Maps a template1 slide "s1" with the given layer entries.
  static SceneData Map(const json& layers) {
    // Each warning in these tests names scene=s1 because of this fixed slide id.
    return ManifestMapper::ToSceneData({{"id", "s1"}, {"template", "template1"}, {"layers", layers}}, "p1");
  }

  // The one generated layer a single entry maps to.
  static SceneLayer One(const json& entry) {
    const SceneData scene = Map(json::array({entry}));
    // A generated entry that maps to nothing leaves only the webcam layer, so the count is 1 and
    // the failure message carries the entry's JSON.
    EXPECT_EQ(scene.layers.size(), 2u) << entry.dump();  // the generated layer and the webcam layer
    // Guards front() on an empty vector; with the size check above failing, the test still gets a
    // value to inspect.
    return scene.layers.empty() ? SceneLayer{} : scene.layers.front();
  }

  static json Gen(const std::string& kind, json extra = json::object()) {
    // update() overwrites keys, so extra can replace layer_id or even kind; the type-error test
    // below relies on this to set kind to a number.
    json entry = {{"layer_id", "g1"}, {"source", "generated"}, {"kind", kind}};
    entry.update(extra);
    return entry;
  }

  // Spans the whole test, so the final empty-lines checks also catch warnings from any earlier
  // mapping in that test.
  LogCapture m_log{"slide"};
};

}  // namespace

TEST(ExtrasCatalog, KindsMapToCatalogIds) {
  // Manifest kinds and catalog ids differ for text and lowerThird; an id that is already a catalog
  // id, such as text_box, maps to itself.
  EXPECT_EQ(ExtrasCatalogIdForKind("text"), "text_box");
  EXPECT_EQ(ExtrasCatalogIdForKind("lowerThird"), "lower_third");
  EXPECT_EQ(ExtrasCatalogIdForKind("banner"), "banner");
  EXPECT_EQ(ExtrasCatalogIdForKind("text_box"), "text_box");
}

// Each known kind takes its label and z order from its extras entry, and generatedSnapshot must
// equal entry.dump() byte for byte, keys and order included, so the entry can be written back
// unchanged.
TEST_F(GeneratedTest, KindSelectsTheExtrasEntryAndTheEntryIsKeptAsItsSnapshot) {
  struct Case {
    const char* kind;
    const char* label;
    int zIndex;
  };
  for (const Case& c : {Case{"text", "Text", 40}, Case{"lowerThird", "Lower third", 50}, Case{"banner", "Banner", 70}}) {
    const json entry = Gen(c.kind, {{"resource_hash", "r"}, {"fit", "cover"}});
    const SceneLayer layer = One(entry);
    EXPECT_EQ(layer.label, c.label) << c.kind;
    EXPECT_EQ(layer.zIndex, c.zIndex) << c.kind;
    EXPECT_TRUE(layer.generated);
    EXPECT_EQ(layer.source, "generated");
    EXPECT_EQ(layer.generatedKind, c.kind);
    EXPECT_EQ(layer.generatedSnapshot, entry.dump());
    // Only the lowerThird kind sets the lower-third flag.
    EXPECT_EQ(layer.isLowerThird, std::string(c.kind) == "lowerThird");
    EXPECT_EQ(layer.fit, 2);  // fill, whatever the entry says
    EXPECT_EQ(layer.resourceHash, "r");
  }
  // None of the three known kinds produces a warning.
  EXPECT_TRUE(m_log.Lines().empty());
}

TEST_F(GeneratedTest, UnknownOrMissingKindsAreKeptAtTheirPositionButNotShown) {
  const json noKind = {{"layer_id", "n1"}, {"source", "generated"}};
  const json weather = Gen("weather", {{"layer_id", "w1"}, {"x", 1}});
  const SceneData scene = Map({{{"layer_id", "main"}}, noKind, {{"layer_id", "background"}}, weather});
  // The unmatched entries produce no SceneLayer, so only the two slot layers and the webcam layer
  // remain.
  ASSERT_EQ(scene.layers.size(), 3u);  // main, background, webcam
  ASSERT_EQ(scene.keptGeneratedEntries.size(), 2u);
  // The stored index counts the scene layers produced before the entry, not its position in the
  // input. noKind sits at input index 1 after main, so it gets 1. weather is at input index 3, but
  // only main and background precede it as layers, so it gets 2.
  EXPECT_EQ(scene.keptGeneratedEntries[0], std::make_pair(std::size_t{1}, noKind.dump()));
  EXPECT_EQ(scene.keptGeneratedEntries[1], std::make_pair(std::size_t{2}, weather.dump()));
  EXPECT_EQ(m_log.Lines(),
            (std::vector<std::string>{
                "warning|AppendGeneratedLayer: extras catalog has no entry for kind '' (layer_id='n1', scene=s1); "
                "keeping it, not shown",
                "warning|AppendGeneratedLayer: extras catalog has no entry for kind 'weather' (layer_id='w1', "
                "scene=s1); keeping it, not shown"}));
}

TEST_F(GeneratedTest, LowerThirdVariantAndModeDefaultOnlyForLowerThirds) {
  // With neither content nor spec given, lower thirds default to variant "both" and mode
  // "persistent".
  SceneLayer bare = One(Gen("lowerThird"));
  EXPECT_EQ(bare.variant, "both");
  EXPECT_EQ(bare.mode, "persistent");

  SceneLayer given = One(Gen("lowerThird", {{"content", {{"variant", "name"}}}, {"spec", {{"mode", "timed"}}}}));
  EXPECT_EQ(given.variant, "name");
  EXPECT_EQ(given.mode, "timed");

  // content and spec are read only when they are objects; a string or number leaves the defaults
  // in place.
  SceneLayer notObjects = One(Gen("lowerThird", {{"content", "x"}, {"spec", 3}}));
  EXPECT_EQ(notObjects.variant, "both");
  EXPECT_EQ(notObjects.mode, "persistent");

  // For any kind other than lowerThird, variant and mode stay empty even when the entry supplies
  // them.
  SceneLayer text = One(Gen("text", {{"content", {{"variant", "name"}}}, {"spec", {{"mode", "timed"}}}}));
  EXPECT_EQ(text.variant, "");
  EXPECT_EQ(text.mode, "");
  EXPECT_FALSE(text.isLowerThird);
}

TEST_F(GeneratedTest, ZIndexAndPlacementComeFromTheEntry) {
  // A fractional zIndex loses its fraction (2.7 becomes 2), and a negative value is kept as is.
  EXPECT_EQ(One(Gen("text", {{"zIndex", 2.7}})).zIndex, 2);
  EXPECT_EQ(One(Gen("text", {{"zIndex", -3}})).zIndex, -3);
  EXPECT_EQ(One(Gen("text", {{"zIndex", "9"}})).zIndex, 40);  // not a number: the extras entry's

  // With all four rectangle members present, the layer counts as placed, yet fit still stays at
  // fill.
  const SceneLayer placed = One(Gen("text", {{"x", 10}, {"y", 20}, {"width", 100}, {"height", 50}}));
  EXPECT_TRUE(placed.hasPlacement);
  EXPECT_EQ(std::vector<int>({placed.x, placed.y, placed.width, placed.height}), std::vector<int>({10, 20, 100, 50}));
  EXPECT_EQ(placed.fit, 2);

  const SceneLayer unplaced = One(Gen("text"));
  EXPECT_FALSE(unplaced.hasPlacement);
  EXPECT_EQ(std::vector<int>({unplaced.x, unplaced.y, unplaced.width, unplaced.height}), std::vector<int>({0, 0, 0, 0}));
}

TEST_F(GeneratedTest, TileDescriptorsAreUsedOnlyWhenConsistent) {
  // The cap checked across the axis is kTextTileMaxPx; the over-the-cap case below expects it to
  // print as 8192, and the mismatch warning embeds it as the engine value.
  const std::string cap = std::to_string(kTextTileMaxPx);
  auto tiles = [](json descriptor) { return json{{"render", {{"tiles", descriptor}}}}; };
  auto tile = [](const char* file, int w, int h) { return json{{"file", file}, {"w", w}, {"h", h}}; };
  struct Case {
    const char* name;
    json descriptor;
    size_t count;
    int length;
    std::string axis;
    std::vector<std::string> lines;
  };
  // Along axis h the tile widths add up: 100 + 60 = 160, which is the tilesLength the accepted
  // cases expect.
  const json two = {tile("a.png", 100, 40), tile("b.png", 60, 40)};
  // The cases cover the following. Count 1 and a non-array list are dropped without a warning. An
  // empty list keeps its axis but has no tiles. count is not compared with the list size: the
  // one-tile case passes with count 2. For axis h the cross-axis size is the height, and the
  // mismatch case checks logical_w while ignoring logical_h. A logical length of 0 skips the sum
  // check. A tile_max_px that differs from the engine cap only warns.
  const std::vector<Case> cases = {
      {"horizontal", {{"count", 2}, {"axis", "h"}, {"tiles", two}, {"logical_w", 160}}, 2, 160, "h", {}},
      {"vertical sums heights",
       {{"count", 2}, {"axis", "v"}, {"tiles", {tile("a", 10, 30), tile("b", 10, 50)}}},
       2,
       80,
       "v",
       {}},
      {"count 1 is ignored quietly", {{"count", 1}, {"axis", "h"}, {"tiles", two}}, 0, 0, "", {}},
      {"tiles not an array", {{"count", 2}, {"axis", "h"}, {"tiles", "x"}}, 0, 0, "", {}},
      {"logical 0 skips the check", {{"count", 2}, {"axis", "h"}, {"tiles", two}, {"logical_w", 0}}, 2, 160, "h", {}},
      {"empty list", {{"count", 2}, {"axis", "h"}, {"tiles", json::array()}}, 0, 0, "h", {}},
      {"cap across the axis is accepted",
       {{"count", 2}, {"axis", "h"}, {"tiles", {tile("a", 5, kTextTileMaxPx)}}},
       1,
       5,
       "h",
       {}},
      {"bad axis",
       {{"count", 2}, {"axis", "hv"}, {"tiles", two}},
       0,
       0,
       "",
       {"warning|PopulateTilesFromDescriptor: bad axis 'hv' (scene=s1); falling back to single texture"}},
      {"over the cap",
       {{"count", 2}, {"axis", "h"}, {"tiles", {tile("a", 5, kTextTileMaxPx + 1)}}},
       0,
       0,
       "",
       {"warning|PopulateTilesFromDescriptor: tile cross-axis 8193 exceeds cap 8192 (axis=h, scene=s1); falling back "
        "to single texture"}},
      {"bad tile",
       {{"count", 2}, {"axis", "v"}, {"tiles", {tile("a", 5, 5), tile("", 5, 5)}}},
       0,
       0,
       "",
       {"warning|PopulateTilesFromDescriptor: bad tile entry (scene=s1); falling back to single texture"}},
      {"zero height",
       {{"count", 2}, {"axis", "h"}, {"tiles", {tile("a", 5, 0)}}},
       0,
       0,
       "",
       {"warning|PopulateTilesFromDescriptor: bad tile entry (scene=s1); falling back to single texture"}},
      {"length mismatch",
       {{"count", 2}, {"axis", "h"}, {"tiles", two}, {"logical_w", 150}, {"logical_h", 160}},
       0,
       0,
       "",
       {"warning|PopulateTilesFromDescriptor: tile-length sum 160 != logical 150 (axis=h, scene=s1); falling back "
        "to single texture"}},
      {"other tile size only warns",
       {{"count", 2}, {"axis", "h"}, {"tiles", two}, {"tile_max_px", 4096}},
       2,
       160,
       "h",
       {"warning|PopulateTilesFromDescriptor: tile_max_px mismatch (manifest=4096, engine=" + cap +
        "); renderer/engine skew (scene=s1)"}},
  };
  for (const auto& c : cases) {
    // Opened per case so each case is compared with its own warning lines only.
    LogCapture log("slide");
    const SceneLayer layer = One(Gen("text", tiles(c.descriptor)));
    EXPECT_EQ(layer.tiles.size(), c.count) << c.name;
    EXPECT_EQ(layer.tilesLength, c.length) << c.name;
    EXPECT_EQ(layer.tilesAxis, c.axis) << c.name;
    EXPECT_EQ(log.Lines(), c.lines) << c.name;
  }
  // Accepted tiles keep their list order and each tile's file, w and h.
  const SceneLayer ok = One(Gen("text", tiles({{"count", 2}, {"axis", "h"}, {"tiles", two}})));
  ASSERT_EQ(ok.tiles.size(), 2u);
  EXPECT_EQ(ok.tiles[1].file, "b.png");
  EXPECT_EQ(ok.tiles[1].w, 60);
  EXPECT_EQ(ok.tiles[1].h, 40);
}

TEST_F(GeneratedTest, CountdownNeedsItsBoxAndAtlas) {
  const json glyph = {{"resourceHash", "atlas"}, {"glyphs", "0123456789:"}, {"cellW", 32}, {"cellH", 48}};
  const json box = {{"x", 4}, {"y", 5}, {"w", 200}, {"h", 60}};
  auto countdown = [](json descriptor) { return json{{"render", {{"countdown", descriptor}}}}; };

  // A countdown needs both a valueBox object and a glyph object under render.countdown; the other
  // members are copied as given.
  const SceneLayer full = One(Gen("countdown", countdown({{"valueBox", box},
                                                           {"glyph", glyph},
                                                           {"targetEpochMs", 1893456000000LL},
                                                           {"display", "ms"},
                                                           {"color", "#fff"}})));
  EXPECT_TRUE(full.hasCountdown);
  EXPECT_EQ(full.targetEpochMs, 1893456000000LL);
  EXPECT_EQ(full.countdownDisplay, "ms");
  EXPECT_EQ(std::vector<int>({full.valueBoxX, full.valueBoxY, full.valueBoxWidth, full.valueBoxHeight}),
            std::vector<int>({4, 5, 200, 60}));
  EXPECT_EQ(full.countdownColor, "#fff");
  EXPECT_EQ(full.glyphResourceHash, "atlas");
  EXPECT_EQ(full.glyphs, "0123456789:");
  EXPECT_EQ(full.cellW, 32);
  EXPECT_EQ(full.cellH, 48);

  // Without a display member the countdown shows "hms".
  EXPECT_EQ(One(Gen("countdown", countdown({{"valueBox", box}, {"glyph", glyph}}))).countdownDisplay, "hms");

  struct Bad {
    json descriptor;
    const char* line;
  };
  json zeroWidth = box;
  zeroWidth["w"] = 0;
  json noGlyphs = glyph;
  noGlyphs["glyphs"] = "";
  const char* malformed = "warning|PopulateCountdownFromDescriptor: malformed descriptor (layer=g1, scene=s1)";
  const char* invalid = "warning|PopulateCountdownFromDescriptor: invalid geometry (layer=g1, scene=s1)";
  // A glyph that is a string, or a missing valueBox, counts as a malformed descriptor. A
  // zero-width box or an empty glyph string counts as invalid geometry. In every case the layer is
  // still produced with no countdown fields set.
  for (const Bad& b : {Bad{{{"valueBox", box}, {"glyph", "atlas"}}, malformed}, Bad{{{"glyph", glyph}}, malformed},
                       Bad{{{"valueBox", zeroWidth}, {"glyph", glyph}}, invalid},
                       Bad{{{"valueBox", box}, {"glyph", noGlyphs}}, invalid}}) {
    LogCapture log("slide");
    const SceneLayer layer = One(Gen("countdown", countdown(b.descriptor)));
    EXPECT_FALSE(layer.hasCountdown) << b.descriptor.dump();
    EXPECT_EQ(layer.valueBoxWidth, 0);
    EXPECT_EQ(layer.glyphResourceHash, "");
    EXPECT_EQ(layer.countdownDisplay, "");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{b.line}) << b.descriptor.dump();
  }
}

TEST_F(GeneratedTest, MotionPhasesAndScrolling) {
  // With no motion member, effect and easing stay empty, but both phases still default to 300 ms.
  const SceneLayer none = One(Gen("text"));
  EXPECT_EQ(none.enter.effect, "");
  EXPECT_EQ(none.enter.easing, "");
  EXPECT_EQ(none.enter.durationMs, 300);
  EXPECT_EQ(none.exit.durationMs, 300);

  // An empty motion object already switches on the defaults: fade with ease-out to enter, ease-in
  // to exit, and no loop.
  const SceneLayer empty = One(Gen("text", {{"motion", json::object()}}));
  EXPECT_EQ(empty.enter.effect, "fade");
  EXPECT_EQ(empty.enter.easing, "ease-out");
  EXPECT_EQ(empty.enter.durationMs, 300);
  EXPECT_EQ(empty.exit.easing, "ease-in");
  EXPECT_EQ(empty.motionLoop, "");
  EXPECT_EQ(empty.direction, "");

  struct Case {
    json duration;
    int expected;
  };
  // The enter duration is clamped to the range 0 to 60000 ms: 70000 gives 60000, -5 gives 0, and
  // values inside the range pass unchanged.
  for (const Case& c : {Case{70000, 60000}, Case{-5, 0}, Case{1500, 1500}, Case{60000, 60000}}) {
    const SceneLayer layer = One(Gen("text", {{"motion", {{"enter", {{"durationMs", c.duration}}}}}}));
    EXPECT_EQ(layer.enter.durationMs, c.expected) << c.duration;
    EXPECT_EQ(layer.enter.effect, "fade");
  }

  // A phase may set only some members; here the enter duration keeps its 300 ms default while the
  // delay is taken from the entry.
  const SceneLayer phases = One(Gen(
      "text", {{"motion",
                {{"enter", {{"effect", "slide-up"}, {"easing", "linear"}, {"delayMs", 250}}}, {"exit", "fade-out"}}}}));
  EXPECT_EQ(phases.enter.effect, "slide-up");
  EXPECT_EQ(phases.enter.easing, "linear");
  EXPECT_EQ(phases.enter.delayMs, 250);
  EXPECT_EQ(phases.enter.durationMs, 300);
  EXPECT_EQ(phases.exit.effect, "fade");  // a phase that is not an object keeps the starting values

  // Loop "none" counts as no loop, and speed and direction are then discarded as well.
  const SceneLayer noLoop = One(Gen("text", {{"motion", {{"loop", "none"}, {"speed", 5}, {"direction", "ltr"}}}}));
  EXPECT_EQ(noLoop.motionLoop, "");
  EXPECT_EQ(noLoop.speed, 0);
  EXPECT_EQ(noLoop.direction, "");

  // For a scroll loop, speed and gap are kept, and the direction defaults to "rtl" when none is
  // given.
  const SceneLayer scrollV = One(Gen("text", {{"motion", {{"loop", "scroll-v"}, {"speed", 80}, {"gap", 12}}}}));
  EXPECT_EQ(scrollV.motionLoop, "scroll-v");
  EXPECT_EQ(scrollV.speed, 80);
  EXPECT_EQ(scrollV.direction, "rtl");
  EXPECT_EQ(scrollV.gap, 12);

  const SceneLayer scrollH = One(Gen("text", {{"motion", {{"loop", "scroll-h"}, {"direction", "ltr"}}}}));
  EXPECT_EQ(scrollH.motionLoop, "scroll-h");
  EXPECT_EQ(scrollH.direction, "ltr");
}

TEST_F(GeneratedTest, BindingDefaultsRefreshToOnce) {
  // A binding object sets hasBinding and defaults refresh to "once"; a binding that is not an
  // object is ignored.
  const SceneLayer bound = One(Gen("text", {{"binding", {{"feedId", "f1"}, {"format", "score"}}}}));
  EXPECT_TRUE(bound.hasBinding);
  EXPECT_EQ(bound.feedId, "f1");
  EXPECT_EQ(bound.format, "score");
  EXPECT_EQ(bound.refresh, "once");
  EXPECT_FALSE(One(Gen("text", {{"binding", "f1"}})).hasBinding);
}

TEST_F(GeneratedTest, WrongTypesInsideDescriptorsFailTheWholeSlide) {
  // A wrongly typed member inside a descriptor throws json::type_error out of ToSceneData, so the
  // whole slide fails rather than only that layer being dropped.
  EXPECT_THROW(Map(json::array({Gen("text", {{"kind", 5}})})), json::type_error);
  EXPECT_THROW(Map(json::array({Gen("text", {{"motion", {{"loop", 1}}}})})), json::type_error);
  EXPECT_THROW(Map(json::array({Gen("text", {{"binding", {{"feedId", nullptr}}}})})), json::type_error);
  EXPECT_THROW(Map(json::array({Gen("text", {{"render", {{"tiles", {{"count", 2}, {"axis", "h"}, {"tiles", {1}}}}}}})})),
               json::type_error);
}

TEST_F(GeneratedTest, NumbersBeyondTheirFieldsAreClampedNotConverted) {
  // A stored slide written by anyone: each whole-number member holds a number far past its field.
  const double huge = 1e308;
  const json glyph = {{"resourceHash", "atlas"}, {"glyphs", "0123456789:"}, {"cellW", huge}, {"cellH", 48}};
  const json box = {{"x", -1e308}, {"y", 18446744073709551615ULL}, {"w", 200}, {"h", 60}};
  const SceneLayer countdown = One(Gen(
      "countdown",
      {{"zIndex", huge}, {"render", {{"countdown", {{"valueBox", box}, {"glyph", glyph}, {"targetEpochMs", -huge}}}}}}));
  // Clamped values stay large and positive enough to pass the countdown checks. 1e308 becomes
  // INT32_MAX, -1e308 becomes INT32_MIN, the largest uint64 becomes INT32_MAX, and -1e308 becomes
  // INT64_MIN for the 64-bit target time.
  EXPECT_TRUE(countdown.hasCountdown);
  EXPECT_EQ(countdown.zIndex, INT32_MAX);
  EXPECT_EQ(countdown.cellW, INT32_MAX);
  EXPECT_EQ(countdown.valueBoxX, INT32_MIN);
  EXPECT_EQ(countdown.valueBoxY, INT32_MAX);
  EXPECT_EQ(countdown.targetEpochMs, INT64_MIN);

  const SceneLayer scroll = One(Gen(
      "text", {{"motion", {{"loop", "scroll-h"}, {"speed", huge}, {"gap", -huge}, {"enter", {{"durationMs", huge}, {"delayMs", 2.5}}}}}}));
  EXPECT_EQ(scroll.speed, INT32_MAX);
  EXPECT_EQ(scroll.gap, INT32_MIN);
  // durationMs is first clamped to an int and then to the 60000 ms phase limit; delayMs 2.5 loses
  // its fraction and becomes 2.
  EXPECT_EQ(scroll.enter.durationMs, 60000);
  EXPECT_EQ(scroll.enter.delayMs, 2);

  // A tile past the field is wider than any tile may be: the slide keeps its single texture.
  const SceneLayer tiles = One(Gen(
      "text", {{"render", {{"tiles", {{"count", huge}, {"axis", "h"}, {"tiles", {{{"file", "t0"}, {"w", 10}, {"h", huge}}}}}}}}}));
  EXPECT_TRUE(tiles.tiles.empty());
}
