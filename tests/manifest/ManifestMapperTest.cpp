/*
 * Exercises ManifestMapper beyond generated layers. ToSceneData turns a slide's header and its
 * template-slot layer entries into SceneData. ReadVideoSteps validates page_clips and
 * current_clip. ToPresentationData reads the manifest root and fills in defaults. MapperTest loads
 * the test templates before each test and captures "slide" warnings. Slide wraps a layer list in a
 * template1 slide "s1", and InvalidArgumentOf turns std::invalid_argument into its message text.
 * Bad input fails in two separate ways, which the tests check apart: a wrongly typed key throws
 * json::type_error, while invalid scene content or video steps throws std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <climits>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "manifest/ManifestTestSupport.h"
#include "presentation/ManifestMapper.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;
using json = nlohmann::json;
using manifest_test::Has;

namespace {

class MapperTest : public ::testing::Test {
 protected:
  void SetUp() override { manifest_test::LoadTestTemplates(); }

  // The fixed presentation id "p1" shows up as pid=p1 in the invalid-content messages.
  static SceneData Map(const json& slide) { return ManifestMapper::ToSceneData(slide, "p1"); }

  // The first layer with this id and kind.
  static const SceneLayer* Find(const SceneData& scene, const std::string& id, LayerType kind = LayerType::Content) {
    for (const auto& layer : scene.layers) {
      if (layer.layerId == id && layer.kind == kind) return &layer;
    }
    return nullptr;
  }

  LogCapture m_log{"slide"};
};

// Runs the mapping and returns the invalid-argument message, or "" when it passed.
std::string InvalidArgumentOf(const json& slide) {
  // Only std::invalid_argument is caught; a json::type_error escapes and fails the calling test
  // instead of being returned as text.
  try {
    ManifestMapper::ToSceneData(slide, "p1");
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

json Slide(const json& layers) { return {{"id", "s1"}, {"template", "template1"}, {"layers", layers}}; }

}  // namespace

TEST_F(MapperTest, SlideBecomesSceneWithSlotLayersInOrderAndTheWebcamLayerLast) {
  const json slide = {
      {"id", "s1"},
      {"template", "template1"},
      {"layout_preset", "split"},
      {"meta", {{"notes", "say hello"}, {"presenterScript", {{"lines", {"a", "b"}}}}}},
      {"webcam_rect", {{"x", 1500}, {"y", 760}, {"width", 384}, {"height", 216}}},
      {"webcam_presets", {{"size_preset", "small"}, {"shape_preset", "circle"}}},
      {"layers",
       {{{"layer_id", "main"}, {"file_type", "image"}, {"file_name", "cat.png"}, {"resource_hash", "h1"},
         {"resource_ext", "png"}, {"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}, {"fit", "fill"},
         {"picture", {{"width", 640}, {"height", 480}}}},
        {{"layer_id", "ghost"}, {"resource_hash", "h9"}},
        {{"layer_id", "background"}, {"file_type", "document"}, {"resource_hash", "d1"}, {"resource_ext", "png"},
         {"meta", {{"is_multipage", true}, {"current_page", 2}, {"page_count", 5}, {"page_clips", {{"2", 3}, {"10", 1}}},
                   {"current_clip", 2}}}},
        {{"layer_id", "webcam"}}}}};

  // One call covers the whole header, an entry whose layer_id the template lacks, placement, a
  // picture size, multipage meta with video steps, and the webcam rectangle and presets.
  const SceneData scene = Map(slide);
  EXPECT_EQ(scene.type, "SLIDE");
  EXPECT_EQ(scene.presentationId, "p1");
  EXPECT_EQ(scene.id, "s1");
  EXPECT_EQ(scene.templateName, "template1");
  EXPECT_EQ(scene.layoutPreset, "split");
  EXPECT_EQ(scene.notes, "say hello");
  // An object presenterScript is kept as its compact JSON text.
  EXPECT_EQ(scene.presenterScript, R"({"lines":["a","b"]})");
  EXPECT_TRUE(scene.parkedLayersJson.empty());
  // The entry named ghost has no slot in template1, so it is skipped with exactly one warning and
  // does not go into parkedLayersJson.
  EXPECT_TRUE(m_log.Lines().size() == 1 &&
              Has(m_log.Lines(), "warning|ToSceneData: layer_id 'ghost' not found in template 'template1', skipping"))
      << testing::PrintToString(m_log.Lines());

  // main, background, the slot entry naming the webcam slot, then the webcam layer.
  ASSERT_EQ(scene.layers.size(), 4u);
  EXPECT_EQ(scene.layers[0].layerId, "main");
  EXPECT_EQ(scene.layers[1].layerId, "background");
  EXPECT_EQ(scene.layers[2].layerId, "webcam");
  EXPECT_EQ(scene.layers[2].kind, LayerType::Webcam);

  // Label, z order and default clip shape come from the template slot. The entry's rectangle is
  // valid and its fit is "fill", so the layer is placed with fit 2.
  const SceneLayer& main = scene.layers[0];
  EXPECT_EQ(main.label, "Main");
  EXPECT_EQ(main.zIndex, 5);
  EXPECT_TRUE(main.hasPlacement);
  EXPECT_EQ(std::vector<int>({main.x, main.y, main.width, main.height}), std::vector<int>({10, 20, 300, 200}));
  EXPECT_EQ(main.fit, 2);
  EXPECT_EQ(main.pictureWidth, 640);
  EXPECT_EQ(main.pictureHeight, 480);
  EXPECT_EQ(main.clipShape, "circle");  // the slot's default shape
  EXPECT_EQ(main.fileName, "cat.png");
  // Without meta, the page values default to 1, and looping is on because the layer is not
  // multipage.
  EXPECT_EQ(main.currentPage, 1);
  EXPECT_EQ(main.pageCount, 1);
  EXPECT_TRUE(main.loopEnabled);

  // No rectangle is given, so the layer is unplaced and keeps the slot's fit. Because is_multipage
  // is true, loop defaults to off. The page_clips keys are read as integers.
  const SceneLayer& background = scene.layers[1];
  EXPECT_FALSE(background.hasPlacement);
  EXPECT_EQ(std::vector<int>({background.x, background.y, background.width, background.height}),
            std::vector<int>({0, 0, 0, 0}));
  EXPECT_EQ(background.fit, 1);  // the slot's cover
  EXPECT_EQ(background.zIndex, -10);
  EXPECT_TRUE(background.isMultipage);
  EXPECT_EQ(background.currentPage, 2);
  EXPECT_EQ(background.pageCount, 5);
  EXPECT_EQ(background.pageClips, (std::map<int32_t, int32_t>{{2, 3}, {10, 1}}));
  EXPECT_EQ(background.currentClip, 2);
  EXPECT_FALSE(background.loopEnabled);
  EXPECT_EQ(background.clipShape, "");

  // webcam_rect becomes the webcam layer's placement. The circle clip shape comes from
  // shape_preset, because the same slot left alone gives "" in the next test.
  const SceneLayer& cam = scene.layers.back();
  EXPECT_EQ(cam.layerId, "webcam");  // the first webcam slot, not "webcam2"
  EXPECT_EQ(cam.kind, LayerType::Webcam);
  EXPECT_EQ(cam.label, "Camera");
  EXPECT_TRUE(cam.hasPlacement);
  EXPECT_EQ(std::vector<int>({cam.x, cam.y, cam.width, cam.height}), std::vector<int>({1500, 760, 384, 216}));
  EXPECT_EQ(cam.zIndex, 20);
  EXPECT_EQ(cam.fit, 1);
  EXPECT_TRUE(cam.chromaOnly);
  EXPECT_EQ(cam.variants.size(), 1u);
  EXPECT_EQ(cam.sizePreset, "small");
  EXPECT_EQ(cam.shapePreset, "circle");
  EXPECT_EQ(cam.clipShape, "circle");
  EXPECT_EQ(cam.orientationPreset, "");
}

TEST_F(MapperTest, SlideWithoutLayersHasOnlyTheWebcamLayer) {
  // Even without a layers member, template1 contributes its webcam layer, unplaced, and
  // hasWebcamRect stays false.
  const SceneData scene = Map({{"id", "s1"}, {"template", "template1"}});
  ASSERT_EQ(scene.layers.size(), 1u);
  EXPECT_EQ(scene.layers[0].kind, LayerType::Webcam);
  EXPECT_FALSE(scene.layers[0].hasPlacement);
  EXPECT_FALSE(scene.hasWebcamRect);
  EXPECT_EQ(scene.layers[0].clipShape, "");  // the slot's default shape is a rectangle
}

TEST_F(MapperTest, UnknownTemplateKeepsOnlyGeneratedLayersAndWarnsPerSlotEntry) {
  const json slide = {{"id", "s1"},
                      {"template", "nope"},
                      {"layers",
                       {{{"layer_id", "main"}},
                        {{"layer_id", "t1"}, {"source", "generated"}, {"kind", "text"}},
                        {{"layer_id", "webcam"}}}}};
  // Under an unknown template, each slot entry, the webcam entry included, is skipped with its own
  // warning, no webcam layer is added, and only the generated entry survives.
  const SceneData scene = Map(slide);
  ASSERT_EQ(scene.layers.size(), 1u);
  EXPECT_EQ(scene.layers[0].layerId, "t1");
  EXPECT_EQ(m_log.Lines(), (std::vector<std::string>{
                               "warning|ToSceneData: layer_id 'main' not found in template 'nope', skipping",
                               "warning|ToSceneData: layer_id 'webcam' not found in template 'nope', skipping"}));
}

TEST_F(MapperTest, TemplateNamesAreLookedUpWithoutTheirFirstUnderscoreAndLaterDuplicateSlotsWin) {
  // "template_1" resolves to template1 because its first underscore is removed, so the slide maps
  // to just that template's webcam layer.
  EXPECT_EQ(Map({{"template", "template_1"}}).layers.size(), 1u);  // the webcam layer of template1
  // Template plain adds no webcam layer; the single resulting layer shows which of its slots named
  // "a" was used.
  const SceneData plain = Map({{"template", "plain"}, {"layers", {{{"layer_id", "a"}}}}});
  ASSERT_EQ(plain.layers.size(), 1u);
  EXPECT_EQ(plain.layers[0].label, "Second A");
  EXPECT_EQ(plain.layers[0].zIndex, 2);
}

TEST_F(MapperTest, PlacementCountsOnlyWithIntegerRectangleAndAKnownFit) {
  struct Case {
    const char* name;
    json extra;
    bool hasPlacement;
    int fit;
    std::vector<int> rect;  // x, y, width, height
  };
  // In these cases, a layer is placed only when x, y, width and height are all integers, width and
  // height are above zero, and fit is one of the known words. The rectangle and fit are read
  // separately. A bad rectangle zeroes all four values but still applies a valid fit, as
  // "floating-point x" shows: 0,0,0,0 with fit 1. A bad or missing fit keeps the rectangle but
  // leaves the slot's fit of 0.
  const json rect = {{"x", 11}, {"y", 22}, {"width", 333}, {"height", 444}};
  auto with = [&](json more) {
    json out = rect;
    out.update(more);
    return out;
  };
  const std::vector<Case> cases = {
      {"cover", with({{"fit", "cover"}}), true, 1, {11, 22, 333, 444}},
      {"contain", with({{"fit", "contain"}}), true, 0, {11, 22, 333, 444}},
      {"no fit keeps the slot's", rect, false, 0, {11, 22, 333, 444}},
      {"unknown fit word", with({{"fit", "stretch"}}), false, 0, {11, 22, 333, 444}},
      {"fit not a string", with({{"fit", 1}}), false, 0, {11, 22, 333, 444}},
      {"floating-point x", with({{"x", 10.5}, {"fit", "cover"}}), false, 1, {0, 0, 0, 0}},
      {"zero width", with({{"width", 0}, {"fit", "cover"}}), false, 1, {0, 0, 0, 0}},
      {"negative height", with({{"height", -4}, {"fit", "fill"}}), false, 2, {0, 0, 0, 0}},
      {"missing y", json{{"x", 1}, {"width", 2}, {"height", 3}, {"fit", "cover"}}, false, 1, {0, 0, 0, 0}},
      {"string width", with({{"width", "300"}, {"fit", "cover"}}), false, 1, {0, 0, 0, 0}},
      {"negative x counts", with({{"x", -50}, {"fit", "cover"}}), true, 1, {-50, 22, 333, 444}},
  };
  for (const auto& c : cases) {
    json entry = {{"layer_id", "main"}};
    entry.update(c.extra);
    const SceneData scene = Map(Slide(json::array({entry})));
    ASSERT_FALSE(scene.layers.empty()) << c.name;
    const SceneLayer& layer = scene.layers[0];
    EXPECT_EQ(layer.hasPlacement, c.hasPlacement) << c.name;
    EXPECT_EQ(layer.fit, c.fit) << c.name;
    EXPECT_EQ(std::vector<int>({layer.x, layer.y, layer.width, layer.height}), c.rect) << c.name;
  }
}

TEST_F(MapperTest, PagesAreRaisedToOneAndLoopDefaultsToTheOppositeOfMultipage) {
  struct Case {
    json entry;
    int currentPage;
    int pageCount;
    bool loopEnabled;
  };
  // Page numbers below 1 are raised to 1 (0 and -3 both become 1). A current page above the page
  // count is not lowered (5 of 2 stays 5), and 2.9 becomes 2. A meta that is not an object is
  // ignored. An explicit loop_enabled overrides the not-multipage default.
  const std::vector<Case> cases = {
      {{{"meta", {{"current_page", 0}, {"page_count", -3}}}}, 1, 1, true},
      {{{"meta", {{"current_page", 5}, {"page_count", 2}}}}, 5, 2, true},
      {{{"meta", {{"current_page", 2.9}, {"page_count", 4}}}}, 2, 4, true},
      {json::object(), 1, 1, true},
      {{{"meta", "not an object"}}, 1, 1, true},
      {{{"meta", {{"is_multipage", true}}}}, 1, 1, false},
      {{{"meta", {{"is_multipage", true}}}, {"loop_enabled", true}}, 1, 1, true},
      {{{"loop_enabled", false}}, 1, 1, false},
  };
  for (const auto& c : cases) {
    json entry = {{"layer_id", "main"}};
    entry.update(c.entry);
    const SceneLayer layer = Map(Slide(json::array({entry}))).layers.at(0);
    EXPECT_EQ(layer.currentPage, c.currentPage) << c.entry.dump();
    EXPECT_EQ(layer.pageCount, c.pageCount) << c.entry.dump();
    EXPECT_EQ(layer.loopEnabled, c.loopEnabled) << c.entry.dump();
  }
}

TEST_F(MapperTest, VideoStepsAreValidatedWithTheirMessages) {
  struct Case {
    json meta;
    std::string error;  // empty: accepted
    std::map<int32_t, int32_t> clips;
    int currentClip;
  };
  // The key message ends with the offending key, so for the empty key it ends right after the
  // colon.
  const std::string badKey = "meta.page_clips has a key that is no Page number: ";
  const std::string badCount = "meta.page_clips[1] must count 1 to 1000 videos";
  // page_clips must be an object; null and arrays are rejected. Its keys must be page numbers
  // written without leading zeros: "0", "02", "x1" and "1234567" fail while "999999" passes. Its
  // values must be JSON integers from 1 to 1000; 2.0 and "2" fail. current_clip 0 is always
  // accepted. A higher current_clip must not exceed the clip count that page_clips gives the
  // current page, and a page missing from page_clips has none.
  const std::vector<Case> cases = {
      {{{"page_clips", {{"2", 3}, {"10", 1}}}}, "", {{2, 3}, {10, 1}}, 0},
      {{{"page_clips", {{"999999", 1000}}}}, "", {{999999, 1000}}, 0},
      {{{"page_clips", {{"1", 2}}}, {"current_clip", 2}}, "", {{1, 2}}, 2},
      {{{"current_clip", 0}}, "", {}, 0},
      {{{"page_clips", json::array()}}, "meta.page_clips must be an object", {}, 0},
      {{{"page_clips", nullptr}}, "meta.page_clips must be an object", {}, 0},
      {{{"page_clips", {{"02", 1}}}}, badKey + "02", {}, 0},
      {{{"page_clips", {{"", 1}}}}, badKey, {}, 0},
      {{{"page_clips", {{"1234567", 1}}}}, badKey + "1234567", {}, 0},
      {{{"page_clips", {{"0", 1}}}}, badKey + "0", {}, 0},
      {{{"page_clips", {{"x1", 1}}}}, badKey + "x1", {}, 0},
      {{{"page_clips", {{"1", 0}}}}, badCount, {}, 0},
      {{{"page_clips", {{"1", 1001}}}}, badCount, {}, 0},
      {{{"page_clips", {{"1", 2.0}}}}, badCount, {}, 0},
      {{{"page_clips", {{"1", "2"}}}}, badCount, {}, 0},
      // Both a bad key and a bad value: the value's message; several bad members: the first by key.
      {{{"page_clips", {{"01", 0}}}}, "meta.page_clips[01] must count 1 to 1000 videos", {}, 0},
      {{{"page_clips", {{"5", 0}, {"3", 2000}}}}, "meta.page_clips[3] must count 1 to 1000 videos", {}, 0},
      {{{"page_clips", {{"1", 1}}}, {"current_clip", 2}}, "meta.current_clip names a video Page 1 does not have", {}, 0},
      {{{"current_clip", 1}}, "meta.current_clip names a video Page 1 does not have", {}, 0},
      {{{"current_clip", -1}}, "meta.current_clip must be a whole number from 0", {}, 0},
      {{{"current_clip", 1.0}}, "meta.current_clip must be a whole number from 0", {}, 0},
      {{{"current_page", 3}, {"page_clips", {{"1", 4}}}, {"current_clip", 1}},
       "meta.current_clip names a video Page 3 does not have", {}, 0},
  };
  for (const auto& c : cases) {
    const json slide = Slide({{{"layer_id", "main"}, {"meta", c.meta}}});
    if (!c.error.empty()) {
      EXPECT_EQ(InvalidArgumentOf(slide), c.error) << c.meta.dump();
      continue;
    }
    const SceneLayer layer = Map(slide).layers.at(0);
    EXPECT_EQ(layer.pageClips, c.clips) << c.meta.dump();
    EXPECT_EQ(layer.currentClip, c.currentClip) << c.meta.dump();
  }
}

TEST_F(MapperTest, ReadVideoStepsReplacesWhatTheLayerHad) {
  SceneLayer layer;
  layer.currentPage = 4;
  layer.pageClips = {{1, 1}, {4, 9}};
  layer.currentClip = 9;
  // The layer's current page 4 is what current_clip is checked against; page 4 now has 2 clips, so
  // clip 2 is accepted.
  ManifestMapper::ReadVideoSteps(json{{"page_clips", {{"4", 2}}}, {"current_clip", 2}}, layer);
  EXPECT_EQ(layer.pageClips, (std::map<int32_t, int32_t>{{4, 2}}));
  EXPECT_EQ(layer.currentClip, 2);
  // An empty meta clears both the clip map and the current clip, rather than keeping the earlier
  // values.
  ManifestMapper::ReadVideoSteps(json::object(), layer);
  EXPECT_TRUE(layer.pageClips.empty());
  EXPECT_EQ(layer.currentClip, 0);
}

TEST_F(MapperTest, CaptureFieldsAreReadOnlyForTheirFileType) {
  // Monitor members are read only for file_type "screen" and window members only for "window"; the
  // other group stays empty even when it is present.
  const json monitor = {{"monitor_device_id", "m1"}, {"monitor_gdi_name", "g"}, {"monitor_friendly_name", "Main"}};
  const json window = {{"window_handle_id", "w1"}, {"window_title", "T"}, {"window_process_name", "P"}};
  json both = monitor;
  both.update(window);

  json screen = both;
  screen.update({{"layer_id", "main"}, {"file_type", "screen"}});
  const SceneLayer s = Map(Slide(json::array({screen}))).layers.at(0);
  EXPECT_EQ(s.monitorDeviceId, "m1");
  EXPECT_EQ(s.monitorFriendlyName, "Main");
  EXPECT_EQ(s.windowHandleId, "");

  json win = both;
  win.update({{"layer_id", "main"}, {"file_type", "window"}});
  const SceneLayer w = Map(Slide(json::array({win}))).layers.at(0);
  EXPECT_EQ(w.windowHandleId, "w1");
  EXPECT_EQ(w.windowProcessName, "P");
  EXPECT_EQ(w.monitorDeviceId, "");

  json image = both;
  image.update({{"layer_id", "main"}, {"file_type", "image"}, {"monitor_device_id", 5}});  // not read at all
  const SceneLayer i = Map(Slide(json::array({image}))).layers.at(0);
  EXPECT_EQ(i.monitorDeviceId, "");
  EXPECT_EQ(i.windowTitle, "");
}

TEST_F(MapperTest, SlideHeaderKeepsOnlyWhatItCanWriteBack) {
  // An array presenterScript and an empty parked_layers list are both stored as empty strings. A
  // zero-width webcam_rect leaves hasWebcamRect false but still stores all four numbers.
  SceneData scene = Map({{"id", "s1"},
                         {"template", "template1"},
                         {"meta", {{"presenterScript", json::array({1, 2})}}},
                         {"parked_layers", json::array()},
                         {"webcam_rect", {{"x", 5}, {"y", 6}, {"width", 0}, {"height", 100}}}});
  EXPECT_EQ(scene.presenterScript, "");
  EXPECT_EQ(scene.parkedLayersJson, "");
  EXPECT_FALSE(scene.hasWebcamRect);
  EXPECT_EQ(std::vector<int>({scene.webcamX, scene.webcamY, scene.webcamWidth, scene.webcamHeight}),
            std::vector<int>({5, 6, 0, 100}));

  // Numbers beyond an int are clamped, not converted with undefined behaviour.
  scene = Map({{"id", "s1"}, {"webcam_rect", {{"x", 1e300}, {"y", -1e300}, {"width", 18446744073709551615ULL},
                                               {"height", -9223372036854775807LL}}}});
  EXPECT_EQ(std::vector<int>({scene.webcamX, scene.webcamY, scene.webcamWidth, scene.webcamHeight}),
            std::vector<int>({INT_MAX, INT_MIN, INT_MAX, INT_MIN}));
  // A fractional coordinate loses its fraction: 12.75 becomes 12.
  EXPECT_EQ(Map({{"id", "s1"}, {"webcam_rect", {{"x", 12.75}}}}).webcamX, 12);

  scene = Map({{"id", "s1"},
               {"parked_layers", {{{"layer_id", "x"}, {"parked_id", "k1"}, {"parked_from", "t"}}}}});
  // parked_layers is stored as compact JSON with its keys in sorted order, not in the order they
  // were written.
  EXPECT_EQ(scene.parkedLayersJson, R"([{"layer_id":"x","parked_from":"t","parked_id":"k1"}])");
}

TEST_F(MapperTest, GeneratedContentKeyMayBeNullButNotAnotherType) {
  // A null generated_content_key reads as empty, while any type other than string or null throws.
  const SceneLayer layer = Map(Slide({{{"layer_id", "main"}, {"generated_content_key", nullptr}}})).layers.at(0);
  EXPECT_EQ(layer.generatedContentKey, "");
  EXPECT_EQ(Map(Slide({{{"layer_id", "main"}, {"generated_content_key", "k"}}})).layers.at(0).generatedContentKey, "k");
  EXPECT_THROW(Map(Slide({{{"layer_id", "main"}, {"generated_content_key", 3}}})), json::type_error);
}

TEST_F(MapperTest, BadInputFailsWithTypeErrorsOrInvalidSceneContent) {
  // Keys of the wrong JSON type (null included) raise the JSON library's type error.
  EXPECT_THROW(Map(json(5)), json::type_error);
  // Each of these keys must have its exact JSON type; null is not treated as missing, so a null
  // template or null notes still throws.
  EXPECT_THROW(Map({{"id", 5}}), json::type_error);
  EXPECT_THROW(Map({{"template", nullptr}}), json::type_error);
  EXPECT_THROW(Map(Slide({{{"layer_id", "main"}, {"file_name", 7}}})), json::type_error);
  EXPECT_THROW(Map(Slide({{{"layer_id", "main"}, {"flip_h", "yes"}}})), json::type_error);
  EXPECT_THROW(Map(Slide({{{"layer_id", "main"}, {"meta", {{"current_page", "2"}}}}})), json::type_error);
  EXPECT_THROW(Map({{"meta", {{"notes", nullptr}}}}), json::type_error);

  // The slide's two lists are checked first, with the slide's identity in the message.
  EXPECT_EQ(InvalidArgumentOf({{"id", "s1"}, {"layers", {{"a", 1}}}}),
            "Invalid scene content (pid=p1 sid=s1): layers must be a list");
  EXPECT_EQ(InvalidArgumentOf({{"id", "s1"}, {"layers", {1, 2}}}),
            "Invalid scene content (pid=p1 sid=s1): layers entries must be objects");
  EXPECT_EQ(InvalidArgumentOf({{"parked_layers", {"x"}}}),
            "Invalid scene content (pid=p1 sid=<unknown>): parked_layers entries must be objects");
  EXPECT_EQ(InvalidArgumentOf({{"layers", nullptr}}), "Invalid scene content (pid=p1 sid=<unknown>): layers must be a list");
}

TEST_F(MapperTest, ManifestRootReadsWithDefaults) {
  // With an empty root, scope defaults to "library", workflowPolicy to "standard" and the
  // timestamps to 0.
  const PresentationData empty = ManifestMapper::ToPresentationData(json::object(), "p1");
  EXPECT_EQ(empty.id, "");
  EXPECT_EQ(empty.scope, "library");
  EXPECT_EQ(empty.workflowPolicy, "standard");
  EXPECT_EQ(empty.createdAt, 0.0);
  EXPECT_TRUE(empty.slides.empty());

  const json manifest = {{"id", "p9"},
                         {"title", "Talk"},
                         {"createdAt", 1700000000.123},
                         {"updatedAt", 2},
                         {"tagIds", {1, "a", nullptr, "b"}},
                         {"slides", {{"s", {{"id", "x"}}}}},
                         {"scope", "session"},
                         {"sessionId", "sess"},
                         {"workflowPolicy", "quickRecording"},
                         {"resolution", "1280x720"}};
  const PresentationData data = ManifestMapper::ToPresentationData(manifest, "p1");
  EXPECT_EQ(data.id, "p9");
  EXPECT_EQ(data.title, "Talk");
  EXPECT_DOUBLE_EQ(data.createdAt, 1700000000.123);
  EXPECT_DOUBLE_EQ(data.updatedAt, 2.0);
  EXPECT_EQ(data.tagIds, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(data.slides.empty());  // "slides" as an object reads as no slides
  EXPECT_EQ(data.scope, "session");
  EXPECT_EQ(data.sessionId, "sess");
  EXPECT_EQ(data.workflowPolicy, "quickRecording");
  EXPECT_EQ(data.resolution, "1280x720");

  // Slides take the presentation id argument; a failing slide fails the whole read.
  const json twoSlides = {{"id", "p9"}, {"slides", {{{"id", "a"}}, {{"id", "b"}}}}};
  // Each slide takes the presentation id passed as the argument ("arg"), not the manifest's own id
  // p9.
  const PresentationData withSlides = ManifestMapper::ToPresentationData(twoSlides, "arg");
  ASSERT_EQ(withSlides.slides.size(), 2u);
  EXPECT_EQ(withSlides.slides[1].presentationId, "arg");
  // A slide that is not an object, or a root that is an array, throws json::type_error.
  EXPECT_THROW(ManifestMapper::ToPresentationData({{"slides", {{{"id", "a"}}, 3}}}, "p1"), json::type_error);
  EXPECT_THROW(ManifestMapper::ToPresentationData(json::array(), "p1"), json::type_error);
}

TEST_F(MapperTest, LowerThirdLookNeedsAStyleAndWarnsWithoutALayout) {
  struct Case {
    json look;
    std::string style;
    std::string layout;
    std::vector<std::string> lines;
  };
  // A look needs to be an object with a non-empty style. If the layout is missing, the style is
  // kept with an empty layout and a warning. A string look or an empty style is reported as
  // unknown, and both fields stay empty. A null look is ignored without a warning.
  const std::vector<Case> cases = {
      {{{"style", "brand"}, {"layout", "left"}}, "brand", "left", {}},
      {{{"style", "brand"}},
       "brand",
       "",
       {R"(warning|pid=p9: saved lowerThirdLook {"style":"brand"} has no layout; the backend picks brand's default)"}},
      {"brand", "", "", {R"(warning|pid=p9: unknown saved lowerThirdLook "brand"; using the Brand's)"}},
      {{{"style", ""}, {"layout", "x"}},
       "",
       "",
       {R"(warning|pid=p9: unknown saved lowerThirdLook {"layout":"x","style":""}; using the Brand's)"}},
      {nullptr, "", "", {}},
  };
  for (const auto& c : cases) {
    LogCapture log("slide");
    const PresentationData data = ManifestMapper::ToPresentationData({{"id", "p9"}, {"lowerThirdLook", c.look}}, "p9");
    EXPECT_EQ(data.lowerThirdStyle, c.style) << c.look.dump();
    EXPECT_EQ(data.lowerThirdLayout, c.layout) << c.look.dump();
    EXPECT_EQ(log.Lines(), c.lines) << c.look.dump();
  }
}
