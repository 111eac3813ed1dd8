/*
 * Checks how ManifestMapper writes presentation and slide data back out as manifest JSON. Most
 * tests map JSON in with ToSceneData or ToPresentationData, always under presentation id "p1".
 * They then write it back with ToJson, PresentationFields, DocumentMeta or ToSlideJson, and
 * compare either JSON values or the dumped text. The fixture loads the test templates before every
 * test. It also captures the "slide" log channel, so warnings and errors can be matched line by
 * line. GeneratedLayer builds a generated text layer that has both a snapshot and fields, so a
 * test can tell which of the two was written.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "manifest/ManifestTestSupport.h"
#include "presentation/ManifestMapper.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;
using json = nlohmann::json;
using manifest_test::FixturePath;
using manifest_test::ReadWholeFile;

namespace {

class WriterTest : public ::testing::Test {
 protected:
  // Templates are loaded again before every test, ahead of any slide being mapped.
  void SetUp() override { manifest_test::LoadTestTemplates(); }

  // Every slide in these tests is mapped under the same presentation id, "p1".
  static SceneData Map(const json& slide) { return ManifestMapper::ToSceneData(slide, "p1"); }

  // The manifest text as the store writes it: 2-space indent and one final newline.
  static std::string Text(const json& document) { return document.dump(2) + "\n"; }

  // Collects every line logged to the "slide" channel during the test. A test that expects no
  // warning checks that Lines() is still empty.
  LogCapture m_log{"slide"};
};

// Gives the layer a snapshot, a file type and a non-zero placement. A test can then tell whether
// ToJson wrote the snapshot or the layer's own fields.
SceneLayer GeneratedLayer(const std::string& snapshot) {
  SceneLayer layer;
  layer.layerId = "g1";
  layer.source = "generated";
  layer.generated = true;
  layer.generatedKind = "text";
  layer.generatedSnapshot = snapshot;
  layer.fileType = "image";
  layer.x = 1;
  layer.y = 2;
  layer.width = 30;
  layer.height = 40;
  return layer;
}

}  // namespace

// Each fixture manifest, read and written again, gives its golden file byte for byte; the golden
// file itself is a fixed point. PEXON_UPDATE_GOLDEN=1 rewrites the golden files (review the diff).
TEST_F(WriterTest, FixtureManifestsRoundTripToTheirGoldenFiles) {
  for (const std::string name : {"full", "minimal"}) {
    const json input = json::parse(ReadWholeFile(FixturePath(name + ".manifest.json")));
    const std::string written = Text(ManifestMapper::ToJson(ManifestMapper::ToPresentationData(input, "p1")));
    const auto goldenPath = FixturePath(name + ".golden.json");
    // PEXON_UPDATE_GOLDEN must be exactly "1". When it is, the golden file is overwritten before
    // it is read, so the first comparison passes trivially and only the fixed-point check below
    // still tests anything.
    if (const char* update = std::getenv("PEXON_UPDATE_GOLDEN"); update && std::string(update) == "1") {
      // Binary mode writes the final "\n" from Text as one byte, with no newline translation.
      std::ofstream(goldenPath, std::ios::binary) << written;
    }
    const std::string golden = ReadWholeFile(goldenPath);
    EXPECT_EQ(written, golden) << name;
    // Reading and writing the golden file once more must give the same text, so a second save of a
    // saved manifest never changes it.
    const std::string again =
        Text(ManifestMapper::ToJson(ManifestMapper::ToPresentationData(json::parse(golden), "p1")));
    EXPECT_EQ(again, golden) << name << " golden is not a fixed point";
  }
}

// A default PresentationData shows the root's typing. Times are floats even when they are whole,
// manifestVersion is the integer 6, slides and tagIds are empty arrays, and scope and
// workflowPolicy get their default strings. Optional members such as sessionId and lowerThirdLook
// are left out.
TEST_F(WriterTest, ManifestRootKeepsItsTypesAndWritesOptionalMembersOnlyWhenSet) {
  PresentationData data;
  data.id = "p1";
  data.createdAt = 2;
  data.updatedAt = 1700000000.5;
  const json root = ManifestMapper::ToJson(data);
  EXPECT_TRUE(root["createdAt"].is_number_float());
  EXPECT_TRUE(root["lastOpenedAt"].is_number_float());
  // The text is checked as well as the type: createdAt 2 must be dumped as "2.0", not as "2".
  EXPECT_NE(Text(root).find("\"createdAt\": 2.0,\n"), std::string::npos) << Text(root);
  // lastOpenedAt is never set, yet it is still written, as 0.0.
  EXPECT_NE(Text(root).find("\"lastOpenedAt\": 0.0,\n"), std::string::npos);
  EXPECT_EQ(root["manifestVersion"], 6);
  EXPECT_TRUE(root["manifestVersion"].is_number_integer());
  EXPECT_EQ(root["slides"], json::array());
  EXPECT_EQ(root["tagIds"], json::array());
  EXPECT_FALSE(root.contains("sessionId"));
  EXPECT_FALSE(root.contains("lowerThirdLook"));
  EXPECT_EQ(root["scope"], "library");
  EXPECT_EQ(root["workflowPolicy"], "standard");

  // Setting only the style is enough to make lowerThirdLook appear, with an empty layout string
  // beside it.
  data.lowerThirdStyle = "brand";
  data.sessionId = "s";
  // PresentationFields gives the same root members without the slides array.
  const json fields = ManifestMapper::PresentationFields(data);
  EXPECT_FALSE(fields.contains("slides"));
  EXPECT_EQ(fields["lowerThirdLook"], (json{{"style", "brand"}, {"layout", ""}}));
  EXPECT_EQ(fields["sessionId"], "s");
  EXPECT_EQ(fields["manifestVersion"], 6);

  // A time reads back as the same double.
  data.updatedAt = 1700000000.123;
  // The value goes through the 2-space text form, so dump must print enough digits for
  // 1700000000.123 to parse back to exactly the same double.
  const json reread = json::parse(ManifestMapper::ToJson(data).dump(2));
  EXPECT_EQ(reread["updatedAt"].get<double>(), 1700000000.123);
}

TEST_F(WriterTest, SlotLayersWriteBackOnlyWhatDiffersFromTheDefaults) {
  const json slide = {
      {"id", "s1"},
      {"template", "template1"},
      {"layers",
       {{{"layer_id", "main"}, {"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}, {"picture", {{"width", 5}, {"height", 6}}},
         {"flip_h", false}},
        {{"layer_id", "background"},
         {"meta", {{"is_multipage", true}, {"page_clips", {{"2", 3}, {"10", 1}}}}},
         {"loop_enabled", false}}}}};
  const SceneData scene = Map(slide);
  // The main layer's placement and picture have no valid fit, so neither is written back.
  // clip_shape "circle" appears even though the input had none.
  const json main = ManifestMapper::ToJson(scene.layers.at(0));
  EXPECT_EQ(main, (json{{"layer_id", "main"},
                        {"file_type", ""},
                        {"file_name", ""},
                        {"resource_hash", ""},
                        {"resource_ext", ""},
                        {"meta", {{"is_multipage", false}, {"current_page", 1}, {"page_count", 1}}},
                        {"clip_shape", "circle"}}))
      << main.dump();  // no valid fit: no placement, no picture; "flip_h": false dropped

  const json background = ManifestMapper::ToJson(scene.layers.at(1));
  // page_clips keys are strings, and the default nlohmann object sorts them as strings, so "10"
  // dumps before "2".
  EXPECT_EQ(background["meta"]["page_clips"].dump(), R"({"10":1,"2":3})");
  EXPECT_FALSE(background.contains("loop_enabled"));  // false is a multipage layer's default
}

// The default for loop_enabled is false on a multipage layer and true otherwise. The key is
// written only when the value differs, so only the cases (multipage, true) and (single, false)
// write it.
TEST_F(WriterTest, LoopEnabledIsWrittenWhenItDiffersFromItsDefault) {
  struct Case {
    bool multipage;
    bool loop;
    bool written;
  };
  for (const Case& c : {Case{true, false, false}, Case{true, true, true}, Case{false, true, false},
                        Case{false, false, true}}) {
    SceneLayer layer;
    layer.isMultipage = c.multipage;
    layer.loopEnabled = c.loop;
    const json out = ManifestMapper::ToJson(layer);
    // The two bools stream as digits, so a failing case prints, for example, "10".
    EXPECT_EQ(out.contains("loop_enabled"), c.written) << c.multipage << c.loop;
    if (c.written) {
      EXPECT_EQ(out["loop_enabled"], c.loop);
    }
  }
}

// A layer with no page data gets no meta at all. pageCount 3 alone gives is_multipage false and
// current_page 0.
TEST_F(WriterTest, DocumentMetaOnlyForLayersWithPageData) {
  SceneLayer layer;
  EXPECT_FALSE(ManifestMapper::DocumentMeta(layer).has_value());
  layer.pageCount = 3;
  EXPECT_EQ(*ManifestMapper::DocumentMeta(layer),
            (json{{"is_multipage", false}, {"current_page", 0}, {"page_count", 3}}));
  // page_clips and current_clip appear only once they are set, and the page number 1 becomes the
  // string key "1".
  layer.pageClips = {{1, 2}};
  layer.currentClip = 1;
  const json meta = *ManifestMapper::DocumentMeta(layer);
  EXPECT_EQ(meta["page_clips"], (json{{"1", 2}}));
  EXPECT_EQ(meta["current_clip"], 1);
}

TEST_F(WriterTest, GeneratedLayersAreWrittenFromTheirSnapshot) {
  const std::string snapshot = R"({"kind":"text","layer_id":"g1","source":"generated","x":9,"zIndex":2.5})";
  SceneLayer layer = GeneratedLayer(snapshot);
  layer.fileName = "changed in memory";
  // The snapshot wins: ToJson returns the parsed snapshot, so the in-memory change to fileName is
  // not written.
  EXPECT_EQ(ManifestMapper::ToJson(layer), json::parse(snapshot));

  // Without a snapshot: its fields, without placement, marked generated.
  layer.generatedSnapshot.clear();
  // Even with hasPlacement set, writing from fields leaves out placement (x, fit). It sets source
  // to "generated" and takes kind from generatedKind.
  layer.hasPlacement = true;
  const json fields = ManifestMapper::ToJson(layer);
  EXPECT_EQ(fields["source"], "generated");
  EXPECT_EQ(fields["kind"], "text");
  EXPECT_FALSE(fields.contains("x"));
  EXPECT_FALSE(fields.contains("fit"));
  EXPECT_EQ(fields["file_name"], "changed in memory");
  EXPECT_TRUE(m_log.Lines().empty());

  // A snapshot that does not parse gives the same field output as no snapshot, plus exactly one
  // warning that names the layer id.
  layer.generatedSnapshot = "{broken";
  EXPECT_EQ(ManifestMapper::ToJson(layer), fields);
  EXPECT_EQ(m_log.Lines(),
            std::vector<std::string>{"warning|ToJson: malformed generated-entry snapshot (layer=g1); falling back to "
                                     "field serialization"});
}

// Unknown generated entries read from a slide are kept and written back at the positions where
// they were read. The webcam entry is dropped, so five entries read give four written.
TEST_F(WriterTest, UnshownGeneratedEntriesReturnToWhereTheyWereRead) {
  const json unknown1 = {{"layer_id", "u1"}, {"source", "generated"}, {"kind", "weather"}, {"n", 1.25}};
  const json unknown2 = {{"layer_id", "u2"}, {"source", "generated"}};
  const json slide = {{"id", "s1"},
                      {"template", "template1"},
                      {"layers",
                       {unknown1,
                        {{"layer_id", "main"}, {"resource_hash", "a"}},
                        {{"layer_id", "webcam"}},
                        unknown2,
                        {{"layer_id", "background"}, {"resource_hash", "b"}}}}};
  const json layers = ManifestMapper::ToJson(Map(slide))["layers"];
  ASSERT_EQ(layers.size(), 4u) << layers.dump();  // the webcam entry is not written back
  EXPECT_EQ(layers[0], unknown1);
  EXPECT_EQ(layers[1]["layer_id"], "main");
  EXPECT_EQ(layers[2], unknown2);
  EXPECT_EQ(layers[3]["layer_id"], "background");

  // Entries stored after the last layer, and a scene without layers.
  SceneData bare;
  // With no layers at all, both entries at index 0 are written in the order they were stored.
  bare.keptGeneratedEntries = {{0, unknown1.dump()}, {0, unknown2.dump()}};
  EXPECT_EQ(ManifestMapper::ToJson(bare)["layers"], json::array({unknown1, unknown2}));

  SceneData broken;
  // Kept entries are parsed again on write. A malformed one lets json::parse_error escape, rather
  // than being skipped or logged.
  broken.keptGeneratedEntries = {{0, "{nope"}};
  EXPECT_THROW(ManifestMapper::ToJson(broken), json::parse_error);
}

TEST_F(WriterTest, SlideWithoutLayersWritesAnEmptyListAndKeepsTheWebcamInItsOwnKeys) {
  const json slide = {{"id", "s1"},
                      {"template", "template1"},
                      {"webcam_rect", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}},
                      {"webcam_presets", {{"aspect_preset", "1:1"}, {"size_preset", ""}}}};
  // A slide with no layers still writes an empty layers array and a meta with empty notes. The
  // empty size_preset is dropped from webcam_presets.
  const json written = ManifestMapper::ToJson(Map(slide));
  EXPECT_EQ(written, (json{{"id", "s1"},
                           {"template", "template1"},
                           {"meta", {{"notes", ""}}},
                           {"layers", json::array()},
                           {"webcam_rect", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}},
                           {"webcam_presets", {{"aspect_preset", "1:1"}}}}))
      << written.dump();
}

// presenterScript is written only if it parses to an object. An array is dropped silently and
// malformed text is dropped with one warning. An empty parked list "[]" is left out. A non-array
// or unparseable parked value throws, after one error line.
TEST_F(WriterTest, PresenterScriptAndParkedLayersAreCheckedOnTheWayOut) {
  SceneData scene;
  scene.id = "s1";
  scene.presenterScript = R"({"a":1})";
  scene.parkedLayersJson = "[]";
  json out = ManifestMapper::ToJson(scene);
  EXPECT_EQ(out["meta"]["presenterScript"], (json{{"a", 1}}));
  EXPECT_FALSE(out.contains("parked_layers"));

  scene.presenterScript = "[1]";
  EXPECT_FALSE(ManifestMapper::ToJson(scene)["meta"].contains("presenterScript"));
  EXPECT_TRUE(m_log.Lines().empty());

  scene.presenterScript = "{oops";
  out = ManifestMapper::ToSlideJson(scene);
  EXPECT_FALSE(out["meta"].contains("presenterScript"));
  EXPECT_EQ(m_log.Lines(),
            std::vector<std::string>{"warning|ToSlideJson: dropping malformed presenterScript (scene=s1)"});

  scene.presenterScript.clear();
  scene.parkedLayersJson = R"([{"layer_id":"x","parked_id":"k"}])";
  EXPECT_EQ(ManifestMapper::ToJson(scene)["parked_layers"], json::parse(scene.parkedLayersJson));
  for (const char* bad : {"[1]", "{not json", R"({"a":1})"}) {
    // A fresh capture for each bad value makes every pass expect exactly one error line.
    LogCapture log("slide");
    scene.parkedLayersJson = bad;
    EXPECT_ANY_THROW(ManifestMapper::ToJson(scene)) << bad;
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"error|ToJson: malformed parkedLayersJson (scene=s1)"}) << bad;
  }
}

TEST_F(WriterTest, SlideRepliesDescribeEachShownLayer) {
  const json unknown = {{"layer_id", "u1"}, {"source", "generated"}, {"kind", "weather"}};
  const json slide = {{"id", "s1"},
                      {"template", "template1"},
                      {"layers",
                       {{{"layer_id", "main"}, {"resource_hash", "a"}},
                        unknown,
                        {{"layer_id", "t1"}, {"source", "generated"}, {"kind", "text"}, {"zIndex", 3}}}}};
  // ToSlideJson adds reply members to the layers it shows (type, label, zIndex, chromaOnly). It
  // returns kept unknown entries untouched, and takes a generated layer's zIndex from its
  // snapshot.
  const json reply = ManifestMapper::ToSlideJson(Map(slide));
  const json& layers = reply["layers"];
  ASSERT_EQ(layers.size(), 3u) << reply.dump();
  EXPECT_EQ(layers[0]["type"], "content");
  EXPECT_EQ(layers[0]["label"], "Main");
  EXPECT_EQ(layers[0]["zIndex"], 5);
  EXPECT_EQ(layers[0]["chromaOnly"], false);
  EXPECT_EQ(layers[1], unknown);  // stored entries go back as they were
  EXPECT_EQ(layers[2]["label"], "Text");
  EXPECT_EQ(layers[2]["zIndex"], 3);  // the snapshot's own member, not a reply member
  EXPECT_EQ(layers[2]["type"], "content");

  // A generated layer with no snapshot gets no zIndex key, even though its field holds 8.
  SceneLayer fromFields;
  fromFields.source = "generated";
  fromFields.zIndex = 8;
  SceneData scene;
  scene.layers = {fromFields};
  EXPECT_FALSE(ManifestMapper::ToSlideJson(scene)["layers"][0].contains("zIndex"));
}

TEST_F(WriterTest, ScenesDifferingOnlyInIgnoredFieldsWriteTheSame) {
  const json slide = {{"id", "s1"},
                      {"template", "template1"},
                      {"layers",
                       {{{"layer_id", "main"}, {"resource_hash", "a"}},
                        {{"layer_id", "t1"}, {"source", "generated"}, {"kind", "text"}}}}};
  const SceneData a = Map(slide);
  // b differs only in fields the writer ignores: the asset path of a content layer, and the
  // fileName and zIndex of a generated layer read from the slide. The two outputs must match,
  // while a changed resourceHash must show.
  SceneData b = a;
  b.layers[0].assetPath = L"/somewhere/else.png";
  b.layers[1].fileName = "generated fields are not written";
  b.layers[1].zIndex = 99;
  EXPECT_EQ(ManifestMapper::ToJson(a), ManifestMapper::ToJson(b));
  b.layers[0].resourceHash = "other";
  EXPECT_NE(ManifestMapper::ToJson(a), ManifestMapper::ToJson(b));
}
