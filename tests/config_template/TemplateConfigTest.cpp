/*
 * Tests the template configuration store: loading a JSON file that declares a canvas, named
 * templates and extras layers, the log lines each load writes, name lookups, enum text conversions
 * and the conversion of a template back into client JSON. The fixture sends the "general" logger
 * into a string stream and gives each test a fresh temporary directory; text is written to a file
 * there and loaded through the process-wide singleton. Because the store is shared, each load
 * replaces what an earlier one kept, so a test reads results only after its own load. Some tests
 * load the shipped file through paths the build defines.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "config/TemplateConfig.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Loads configuration text through the process-wide store and records what it logs on "general".
class TemplateConfigLoad : public ::testing::Test {
 protected:
  // Dropping any existing "general" logger first lets the new one register under that name. The
  // "%l %v" pattern puts the level name before the message, which the expected lines below depend
  // on.
  void SetUp() override {
    spdlog::drop("general");
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_log);
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("general", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
    // mkdtemp replaces the XXXXXX suffix in place with a unique name and creates the directory, so
    // the pattern must be a writable array; a null result stops the test.
    char pattern[] = "/tmp/pexon-template-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
  }

  void TearDown() override {
    // The logger writes into m_log, so it is dropped before the fixture and its stream go away.
    // The directory is removed with an error code so a failed cleanup does not throw.
    spdlog::drop("general");
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  bool Load(const std::string& text) {
    const fs::path file = m_dir / "template_config.json";
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before the store opens it.
    std::ofstream(file) << text;
    return Store().loadFromFile(file);
  }

  // A root holding the given templates (and extras, when given) on a 1920x1080 canvas.
  bool LoadTemplates(const json& templates, const json* extras = nullptr) {
    // The canvas here is always valid, so any failure comes from the templates or extras passed
    // in.
    json root = {{"canvas", {{"width", 1920}, {"height", 1080}}}, {"templates", templates}};
    if (extras) root["extras"] = *extras;
    return Load(root.dump());
  }

  static TemplateConfigManager& Store() { return TemplateConfigManager::getInstance(); }

  // Splits everything logged so far into lines without their newlines; tests clear m_log first
  // when they want only one load's lines.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(m_log.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  bool Logged(const std::string& line) const {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }

  std::ostringstream m_log;
  fs::path m_dir;
};

// Wraps a layer array in a templates object holding only key t1, named T.
json OneTemplate(const json& layers) { return {{"t1", {{"name", "T"}, {"layers", layers}}}}; }

}  // namespace

// The shipped file logs four info lines in order: config name, canvas, template keys and extras
// ids, each list followed by its count.
TEST_F(TemplateConfigLoad, ShippedConfigurationLoadsWithItsSummaryLines) {
  ASSERT_TRUE(Store().loadFromFile(PEXON_TEMPLATE_CONFIG_SOURCE));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "info   Config: template_config.json",
                         "info   Canvas (JSON): 1920x1080",
                         "info   Templates: template1, template2, template3, template4, template5 (5 total)",
                         "info   Extras: text_box, lower_third, countdown (3 total)",
                     }));
  const CanvasConfig canvas = Store().getCanvasConfig();
  EXPECT_EQ(canvas.width, 1920);
  EXPECT_EQ(canvas.height, 1080);

  // Every template has a webcam-free content slot with a role; the slot roles the remapping
  // uses all occur.
  std::set<SlotRole> roles;
  // Set once any webcam layer has a position preset, at least one size option and one shape
  // option, and flip enabled.
  bool webcamWithPresets = false;
  for (const auto& [key, templ] : Store().getAllTemplates()) {
    for (const auto& layer : templ.layers) {
      if (layer.type == LayerType::Content) roles.insert(layer.role);
      if (layer.type == LayerType::Webcam) {
        webcamWithPresets |= layer.presets.has_position && !layer.presets.size_options.empty() &&
                             !layer.presets.shape_options.empty() && layer.presets.flip;
      }
    }
  }
  EXPECT_EQ(roles, (std::set<SlotRole>{SlotRole::Main, SlotRole::Second, SlotRole::Backdrop, SlotRole::Background}));
  EXPECT_TRUE(webcamWithPresets);
  for (const char* id : {"text_box", "lower_third", "countdown"}) {
    EXPECT_NE(Store().getExtrasLayerConfigPtr(id), nullptr) << id;
  }
  // template_4 is found although the logged key is template4, because lookups remove the first
  // underscore from the requested name.
  const TemplateConfig* pip = Store().getTemplateConfigPtr("template_4");
  ASSERT_NE(pip, nullptr);
  EXPECT_TRUE(pip->layers.front().chroma_only);
  ASSERT_NE(Store().getTemplateConfigPtr("template2"), nullptr);
  EXPECT_EQ(Store().getTemplateConfigPtr("template2")->layout_options.size(), 2u);
}

// Compares the source configuration byte for byte with the copy the build places beside the
// engine.
TEST_F(TemplateConfigLoad, BuildCopiesTheConfigurationBesideTheEngine) {
  std::ifstream source(PEXON_TEMPLATE_CONFIG_SOURCE), built(PEXON_TEMPLATE_CONFIG_BUILT);
  ASSERT_TRUE(built.is_open());
  std::stringstream a, b;
  a << source.rdbuf();
  b << built.rdbuf();
  EXPECT_EQ(a.str(), b.str());
}

// A missing file still logs the config file name first, then an error line with the full path, and
// the load returns false.
TEST_F(TemplateConfigLoad, MissingFileFailsWithItsPath) {
  const fs::path missing = m_dir / "absent" / "template_config.json";
  EXPECT_FALSE(Store().loadFromFile(missing));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"info   Config: template_config.json",
                                               "error Config file not found: " + missing.string()}));
}

// Each case is a whole file that must fail to load. Only its last logged line is checked: either
// exactly, or, when the expected text ends in three dots, as a prefix, so the rest of such lines
// is not pinned.
TEST_F(TemplateConfigLoad, EachBadFileFailsWithItsMessage) {
  const std::string canvas = R"("canvas": {"width": 1920, "height": 1080})";
  const std::string goodTemplates = R"("templates": {"t1": {"name": "T", "layers": []}})";
  struct Case {
    std::string text;
    std::string error;  // the error line, or its start when it ends in "..."
  };
  // Wrong-typed values (a string canvas width, a numeric role, a non-object layer, badly typed
  // variants or presets) end with the same JSON parse error prefix as malformed text. A non-object
  // templates or canvas value, a zero or missing canvas size, and a missing or wrong-typed name or
  // layers each have their own message. An empty or unknown role or layer type is reported through
  // the general load error.
  const std::vector<Case> cases = {
      {"{ not json", "JSON parse error: ..."},
      {"[1, 2]", "Invalid JSON structure (missing 'templates' object)"},
      {"{" + canvas + "}", "Invalid JSON structure (missing 'templates' object)"},
      {"{" + canvas + R"(, "templates": []})", "Invalid JSON structure (missing 'templates' object)"},
      {"{" + goodTemplates + "}", "Invalid JSON structure (missing 'canvas' object)"},
      {"{" + goodTemplates + R"(, "canvas": 5})", "Invalid JSON structure (missing 'canvas' object)"},
      {"{" + goodTemplates + R"(, "canvas": {"width": 0, "height": 1080}})", "Invalid canvas dimensions"},
      {"{" + goodTemplates + R"(, "canvas": {"width": 1920}})", "Invalid canvas dimensions"},
      {"{" + goodTemplates + R"(, "canvas": {"width": "1920", "height": 1080}})", "JSON parse error: ..."},
      {"{" + canvas + R"(, "templates": {"t1": {"layers": []}}})", "Template 't1' missing required 'name' field"},
      {"{" + canvas + R"(, "templates": {"t1": {"name": 7, "layers": []}}})",
       "Template 't1' missing required 'name' field"},
      {"{" + canvas + R"(, "templates": {"t1": {"name": "T"}}})", "Template 't1' missing required 'layers' array"},
      {"{" + canvas + R"(, "templates": {"t1": {"name": "T", "layers": {}}}})",
       "Template 't1' missing required 'layers' array"},
      {"{" + canvas + R"(, "templates": {"t1": {"name": "T", "layers": [{"id": "a", "type": "content"}]}}})",
       "Template 't1' content layer 'a' has no 'role'"},
      {"{" + canvas + R"(, "templates": {"t1": {"name": "T", "layers": [{"id": "a", "type": "content", "role": ""}]}}})",
       "Error loading config: Unknown slot role: "},
      {"{" + canvas + R"(, "templates": {"t1": {"name": "T", "layers": [{"id": "a", "type": "content", "role": "side"}]}}})",
       "Error loading config: Unknown slot role: side"},
      {"{" + canvas + R"(, "templates": {"t1": {"name": "T", "layers": [{"id": "a", "type": "content", "role": 1}]}}})",
       "JSON parse error: ..."},
      {"{" + canvas + R"(, "templates": {"t1": {"name": "T", "layers": [{"id": "a", "role": "main"}]}}})",
       "Error loading config: Unknown layer type: "},
      {"{" + canvas + R"(, "templates": {"t1": {"name": "T", "layers": [{"id": "a", "type": "video"}]}}})",
       "Error loading config: Unknown layer type: video"},
      {"{" + canvas + R"(, "templates": {"t1": {"name": "T", "layers": [3]}}})", "JSON parse error: ..."},
      {"{" + canvas + R"(, "templates": {"t1": {"name": "T", "layers": [{"id": "w", "type": "webcam", "width": "9"}]}}})",
       "JSON parse error: ..."},
      {"{" + canvas + R"(, "templates": {"t1": {"name": "T", "layers": [{"id": "w", "type": "webcam", "width": true}]}}})",
       "JSON parse error: ..."},
      {"{" + canvas +
           R"(, "templates": {"t1": {"name": "T", "layers": [{"id": "w", "type": "webcam", "variants": [{"visible": "no"}]}]}}})",
       "JSON parse error: ..."},
      {"{" + canvas + R"(, "templates": {"t1": {"name": "T", "layers": [{"id": "w", "type": "webcam", "variants": [4]}]}}})",
       "JSON parse error: ..."},
      {"{" + canvas +
           R"(, "templates": {"t1": {"name": "T", "layers": [{"id": "w", "type": "webcam", "presets": {"size": {"options": {"s": 4}}}}]}}})",
       "JSON parse error: ..."},
      {"{" + canvas +
           R"(, "templates": {"t1": {"name": "T", "layers": [{"id": "w", "type": "webcam", "presets": {"aspect": {"options": {"a": "x"}}}}]}}})",
       "JSON parse error: ..."},
      {"{" + canvas + R"(, "templates": {"t1": {"name": "T", "layers": [], "presets": {"layout": {"default": 3}}}}})",
       "JSON parse error: ..."},
      {"{" + canvas + R"(, "templates": {"t1": "skip me", "t2": 4}})", "No templates found in config file"},
      {"{" + canvas + R"(, "templates": {}})", "No templates found in config file"},
      {"{" + canvas + ", " + goodTemplates + R"(, "extras": {}})", "Invalid JSON structure ('extras' must be an array)"},
      {"{" + canvas + ", " + goodTemplates + R"(, "extras": [{"type": "content"}]})",
       "Extras entry missing required 'id' field"},
      {"{" + canvas + ", " + goodTemplates + R"(, "extras": [{"id": "x"}]})", "Error loading config: Unknown layer type: "},
  };
  for (const auto& c : cases) {
    // Clearing the stream for each case makes lines.back() this case's final message, not one left
    // by an earlier case.
    m_log.str("");
    EXPECT_FALSE(Load(c.text)) << c.text;
    const auto lines = Lines();
    ASSERT_FALSE(lines.empty()) << c.text;
    const std::string& last = lines.back();
    // For "JSON parse error: ..." this requires the last line to start with "error JSON parse
    // error: "; rfind from position 0 returns 0 only on a prefix match.
    if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(last.rfind("error " + c.error.substr(0, c.error.size() - 3), 0), 0u) << c.text << "\n" << last;
    } else {
      EXPECT_EQ(last, "error " + c.error) << c.text;
    }
  }
}

// Template values that are not objects are dropped without a log line, and a template with an
// empty layers array is kept, so only c is listed, counted and stored.
TEST_F(TemplateConfigLoad, NonObjectTemplatesAreSkippedSilentlyAndEmptyLayersLoad) {
  ASSERT_TRUE(LoadTemplates({{"a_text", "hello"}, {"b_number", 4}, {"c", {{"name", "C"}, {"layers", json::array()}}}}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"info   Config: template_config.json",
                                               "info   Canvas (JSON): 1920x1080", "info   Templates: c (1 total)"}));
  EXPECT_EQ(Store().getAllTemplates().size(), 1u);
  ASSERT_NE(Store().getTemplateConfigPtr("c"), nullptr);
  EXPECT_TRUE(Store().getTemplateConfigPtr("c")->layers.empty());
  EXPECT_TRUE(Store().getAllExtras().empty());
}

// The second load, which has no extras, leaves neither the first template nor the old extra
// behind, so each load starts from an empty store.
TEST_F(TemplateConfigLoad, LoadReplacesEarlierTemplatesAndExtras) {
  json extras = json::array({{{"id", "old_extra"}, {"type", "content"}}});
  ASSERT_TRUE(LoadTemplates({{"first", {{"name", "F"}, {"layers", json::array()}}}}, &extras));
  ASSERT_TRUE(LoadTemplates({{"second", {{"name", "S"}, {"layers", json::array()}}}}));
  EXPECT_EQ(Store().getTemplateConfigPtr("first"), nullptr);
  EXPECT_NE(Store().getTemplateConfigPtr("second"), nullptr);
  EXPECT_TRUE(Store().getAllExtras().empty());
}

// Non-object extras entries log an error but do not fail the load. The Extras line lists every id
// read, duplicates included, while the count and the store keep one entry per id, the later one
// winning. For example, ids a, lower_third, a give "(2 total)", and a's label is "second".
TEST_F(TemplateConfigLoad, ExtrasSkipNonObjectsAndLaterIdsReplaceEarlierOnes) {
  json extras = json::array({1,
                             {{"id", "a"}, {"type", "content"}, {"label", "first"}},
                             {{"id", "lower_third"}, {"type", "content"}},
                             {{"id", "a"}, {"type", "content"}, {"label", "second"}}});
  ASSERT_TRUE(LoadTemplates(OneTemplate(json::array()), &extras));
  const auto lines = Lines();
  // Five lines: config, canvas, templates, the skip error and the extras summary.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "error Skipping non-object entry in 'extras' array");
  EXPECT_EQ(lines[4], "info   Extras: a, lower_third, a (2 total)");
  ASSERT_NE(Store().getExtrasLayerConfigPtr("a"), nullptr);
  EXPECT_EQ(Store().getExtrasLayerConfigPtr("a")->label, "second");
  // Extras ids are matched exactly, underscores included.
  EXPECT_NE(Store().getExtrasLayerConfigPtr("lower_third"), nullptr);
  EXPECT_EQ(Store().getExtrasLayerConfigPtr("lowerthird"), nullptr);

  json empty = json::array();
  m_log.str("");
  ASSERT_TRUE(LoadTemplates(OneTemplate(json::array()), &empty));
  // An empty extras array writes no Extras line, leaving only the three base lines.
  EXPECT_EQ(Lines().size(), 3u);  // no extras line
}

// Only the first underscore is removed: a_b_c becomes ab_c and __ becomes _, and text without an
// underscore comes back unchanged.
TEST(TemplateNames, NormalisationRemovesOnlyTheFirstUnderscore) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"template_2", "template2"}, {"a_b_c", "ab_c"}, {"template2", "template2"},
      {"_x", "x"},                 {"", ""},          {"__", "_"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(TemplateConfigManager::normalizeTemplateName(in), out) << in;
}

// Lookups normalise the requested name but compare it against keys as stored. template_1 finds
// template1, yet two_col, stored with its underscore, is reachable neither as two_col (asked as
// twocol) nor as twocol, and appears only in getAllTemplates. The display name never serves as a
// key.
TEST_F(TemplateConfigLoad, LookupsNormaliseTheAskedNameButNotTheStoredKeys) {
  ASSERT_TRUE(LoadTemplates({{"template1", {{"name", "Display name"}, {"layers", json::array()}}},
                             {"two_col", {{"name", "Two"}, {"layers", json::array()}}}}));
  for (const char* name : {"template1", "template_1"}) {
    ASSERT_NE(Store().getTemplateConfigPtr(name), nullptr) << name;
    auto copy = Store().getTemplateConfig(name);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->name, "Display name");
  }
  EXPECT_EQ(Store().getTemplateConfigPtr("Display name"), nullptr);
  EXPECT_EQ(Store().getAllTemplates().count("two_col"), 1u);
  EXPECT_EQ(Store().getTemplateConfigPtr("two_col"), nullptr);
  EXPECT_FALSE(Store().getTemplateConfig("two_col").has_value());
  EXPECT_EQ(Store().getTemplateConfigPtr("twocol"), nullptr);
}

// Checks layer fields as parsed. Fractional x and y are truncated toward zero (10.9 to 10, -3.7 to
// -3). An unknown fit logs one warning and becomes contain, and a style given as a string or
// without fit also gives contain, with no warning.
TEST_F(TemplateConfigLoad, LayerFieldsRolesFitAndVariants) {
  json layers = json::array({
      {{"id", "bg"}, {"type", "content"}, {"role", "background"}, {"x", 10.9}, {"y", -3.7}, {"width", 1920},
       {"height", 1080}, {"z_index", -4}, {"label", "Back"}, {"style", {{"fit", "cover"}}}},
      {{"id", "m"}, {"type", "content"}, {"role", "main"}, {"style", {{"fit", "stretch"}}},
       {"variants", json::array({{{"when", "no_chroma"}, {"visible", false}, {"z_index", 3}},
                                 {{"when", "other"}, {"width", 5}}})}},
      {{"id", "s"}, {"type", "content"}, {"role", "second"}, {"style", "cover"},
       {"variants", json::array({{{"when", "no_chroma"}, {"visible", true}}})}},
      {{"id", "cam"}, {"type", "webcam"}, {"style", {{"other", 1}}}},
  });
  ASSERT_TRUE(LoadTemplates(OneTemplate(layers)));
  const auto lines = Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "warning Unknown style.fit 'stretch' for layer 'm', defaulting to contain"), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("warning", 0) == 0; }), 1);

  const TemplateConfig* t = Store().getTemplateConfigPtr("t1");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->layers.size(), 4u);
  const LayerConfig& bg = t->layers[0];
  EXPECT_EQ(bg.role, SlotRole::Background);
  EXPECT_EQ(bg.x, 10);
  EXPECT_EQ(bg.y, -3);
  EXPECT_EQ(bg.z_index, -4);
  EXPECT_EQ(bg.label, "Back");
  EXPECT_EQ(bg.fit, LayerFit::Cover);
  const LayerConfig& m = t->layers[1];
  EXPECT_EQ(m.fit, LayerFit::Contain);
  // m is chroma_only because its no_chroma variant hides it (visible false); s has a no_chroma
  // variant that keeps it visible, so it is not.
  EXPECT_TRUE(m.chroma_only);
  // Variants keep only the fields each entry sets, and an entry with an unrecognised when value is
  // still stored.
  ASSERT_EQ(m.variants.size(), 2u);
  EXPECT_EQ(m.variants[0].z_index, 3);
  EXPECT_FALSE(m.variants[0].width.has_value());
  EXPECT_EQ(m.variants[1].width, 5);
  EXPECT_FALSE(m.variants[1].visible.has_value());
  EXPECT_EQ(t->layers[2].fit, LayerFit::Contain);
  EXPECT_FALSE(t->layers[2].chroma_only);
  // A webcam layer given no role gets SlotRole::None.
  EXPECT_EQ(t->layers[3].type, LayerType::Webcam);
  EXPECT_EQ(t->layers[3].role, SlotRole::None);
}

// Preset groups keep entries of the right type and drop the rest without failing the load.
// Position option num, a number, keeps no x. Orientation option 1 is dropped. Shape options given
// as a string leave an empty list with default rectangle. Flip given as the string "true" reads as
// false.
TEST_F(TemplateConfigLoad, PresetsKeepWhatHasTheRightType) {
  json presets = {
      {"size", {{"default", "m"}, {"options", {{"m", {{"width", 300}, {"height", 200}, {"portrait", {{"width", 200}, {"height", 300}}}}}}}}},
      {"position", {{"default", "tl"}, {"options", {{"tl", {{"x", 4}}}, {"num", 5}}}}},
      {"orientation", {{"options", json::array({"auto", 1, "portrait"})}}},
      {"aspect", {{"options", {{"wide", {{"width", 16}, {"height", 9}}}}}}},
      {"shape", {{"options", "circle"}}},
      {"flip", "true"},
  };
  json layers = json::array({{{"id", "cam"}, {"type", "webcam"}, {"presets", presets}},
                             {{"id", "cam2"}, {"type", "webcam"}, {"presets", {{"flip", true}, {"position", json::object()}}}}});
  ASSERT_TRUE(LoadTemplates(OneTemplate(layers)));
  const TemplateConfig* t = Store().getTemplateConfigPtr("t1");
  ASSERT_NE(t, nullptr);
  const LayerPresets& p = t->layers[0].presets;
  EXPECT_EQ(p.size_default, "m");
  ASSERT_EQ(p.size_options.count("m"), 1u);
  EXPECT_EQ(p.size_options.at("m").portrait, std::make_pair(200, 300));
  EXPECT_FALSE(p.size_options.at("m").square.has_value());
  // A position group, even an empty object as on cam2, sets has_position and a padding of 40.
  EXPECT_TRUE(p.has_position);
  EXPECT_EQ(p.position.padding, 40);
  EXPECT_FALSE(p.position.options_are_list);
  EXPECT_EQ(p.position.option_map.at("tl").first, 4);
  EXPECT_FALSE(p.position.option_map.at("tl").second.has_value());
  EXPECT_FALSE(p.position.option_map.at("num").first.has_value());
  EXPECT_EQ(p.orientation_default, "auto");
  EXPECT_EQ(p.orientation_options, (std::vector<std::string>{"auto", "portrait"}));
  EXPECT_EQ(p.aspect_options.at("wide"), std::make_pair(16, 9));
  EXPECT_EQ(p.shape_default, "rectangle");
  EXPECT_TRUE(p.shape_options.empty());
  EXPECT_FALSE(p.flip);
  EXPECT_TRUE(t->layers[1].presets.flip);
  EXPECT_TRUE(t->layers[1].presets.has_position);
  EXPECT_EQ(t->layers[1].presets.position.padding, 40);
}

// Layout options keep, per slot, only integer-valued properties. slot1 keeps x but loses the float
// w and the string label, slot2 (a number) is dropped, and slot3 keeps its unsigned value. plain,
// not an object, is still kept with no layers. With no layout default given, the default is
// "default".
TEST_F(TemplateConfigLoad, LayoutOptionsKeepOnlyIntegerProperties) {
  json templ = {{"name", "T"},
                {"layers", json::array()},
                {"presets",
                 {{"layout",
                   {{"options",
                     {{"wide", {{"slot1", {{"x", 10}, {"w", 1.5}, {"label", "a"}}}, {"slot2", 3}, {"slot3", {{"big", 4000000000u}}}}},
                      {"plain", 5}}}}}}}};
  ASSERT_TRUE(LoadTemplates({{"t1", templ}}));
  const TemplateConfig* t = Store().getTemplateConfigPtr("t1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->layout_default, "default");
  ASSERT_EQ(t->layout_options.size(), 2u);
  const auto& wide = t->layout_options.at("wide").layers;
  ASSERT_EQ(wide.count("slot1"), 1u);
  EXPECT_EQ(wide.at("slot1"), (std::map<std::string, int>{{"x", 10}}));
  EXPECT_EQ(wide.count("slot2"), 0u);
  EXPECT_EQ(wide.count("slot3"), 1u);  // an unsigned integer counts as an integer
  EXPECT_TRUE(t->layout_options.at("plain").layers.empty());
}

// Text conversions are exact and case-sensitive. Unknown text and out-of-range enum values throw
// runtime_error. SlotRole::None converts to an empty string, but the empty string does not parse
// back.
TEST(TemplateConversions, TextsAreExactAndUnknownValuesThrow) {
  EXPECT_EQ(TemplateConfigManager::stringToLayerType("content"), LayerType::Content);
  EXPECT_EQ(TemplateConfigManager::stringToLayerType("webcam"), LayerType::Webcam);
  EXPECT_EQ(TemplateConfigManager::layerTypeToString(LayerType::Webcam), "webcam");
  const std::vector<std::pair<std::string, SlotRole>> roles = {
      {"main", SlotRole::Main}, {"second", SlotRole::Second}, {"backdrop", SlotRole::Backdrop},
      {"background", SlotRole::Background}};
  for (const auto& [text, role] : roles) {
    EXPECT_EQ(TemplateConfigManager::stringToSlotRole(text), role);
    EXPECT_EQ(TemplateConfigManager::slotRoleToString(role), text);
  }
  EXPECT_EQ(TemplateConfigManager::slotRoleToString(SlotRole::None), "");
  for (const char* bad : {"Main", "", "none"}) EXPECT_THROW(TemplateConfigManager::stringToSlotRole(bad), std::runtime_error);
  EXPECT_THROW(TemplateConfigManager::stringToLayerType("Webcam"), std::runtime_error);
  try {
    TemplateConfigManager::layerTypeToString(static_cast<LayerType>(7));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown LayerType enum value");
  }
  try {
    TemplateConfigManager::slotRoleToString(static_cast<SlotRole>(9));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown SlotRole enum value");
  }
}

// TemplateToJson writes camelCase keys (zIndex, chromaOnly, noChromaZIndex) and adds optional
// parts only when set: chromaOnly only when true, role only when not None, portrait with only its
// present fields, and presets only when a group has content.
TEST(TemplateJson, DescribesLayersPresetsAndLayout) {
  TemplateConfig t;
  t.name = "Two";
  t.layout_default = "a";
  t.layout_options["a"];
  t.layout_options["b"].layers["main"] = {{"x", 5}, {"y", -2}};

  LayerConfig main;
  main.id = "main";
  main.label = "Main";
  main.width = 100;
  main.height = 50;
  main.x = 1;
  main.y = 2;
  main.z_index = 3;
  main.fit = LayerFit::Cover;
  main.role = SlotRole::Main;
  main.chroma_only = true;
  // The expected output takes noChromaZIndex from the later no_chroma entry (9), not the first
  // (7); the variant with another when value adds nothing.
  main.variants = {{"no_chroma", {}, {}, {}, {}, 7, false}, {"other", {}, {}, {}, {}, 8, {}}, {"no_chroma", {}, {}, {}, {}, 9, {}}};
  // The unset field is left out, so the portrait object holds only width, height and y.
  main.portrait = PortraitGeometry{30, 40, std::nullopt, 6};
  main.presets.has_position = true;  // map form, empty: options null

  LayerConfig cam;
  cam.id = "cam";
  cam.type = LayerType::Webcam;
  cam.presets.size_default = "s";
  cam.presets.size_options["s"] = {10, 20, std::make_pair(20, 10), std::nullopt};
  cam.presets.has_position = true;
  cam.presets.position.default_option = "tl";
  cam.presets.position.options_are_list = true;
  cam.presets.position.option_list = {"tl", "br"};
  cam.presets.orientation_default = "auto";
  cam.presets.orientation_options = {"auto"};
  cam.presets.aspect_default = "w";
  cam.presets.aspect_options["w"] = {16, 9};
  cam.presets.shape_default = "rectangle";
  cam.presets.shape_options = {"rectangle", "circle"};
  cam.presets.flip = true;

  LayerConfig plain;
  plain.id = "p";
  plain.role = SlotRole::Second;
  plain.presets.has_position = true;
  plain.presets.position.option_map["c"] = {std::nullopt, std::nullopt};
  // A size default without size options writes no size group, and a position option with neither
  // coordinate becomes an empty object.
  plain.presets.size_default = "ignored without options";

  t.layers = {main, cam, plain};
  const json expected = json::parse(R"({
    "id": "two_col", "name": "Two", "preview_image": "",
    "layers": [
      {"id": "main", "type": "content", "label": "Main", "width": 100, "height": 50, "x": 1, "y": 2, "zIndex": 3,
       "fit": "cover", "chromaOnly": true, "role": "main", "noChromaZIndex": 9,
       "presets": {"position": {"default": "", "padding": 40, "options": null}},
       "portrait": {"width": 30, "height": 40, "y": 6}},
      {"id": "cam", "type": "webcam", "label": "", "width": 0, "height": 0, "x": 0, "y": 0, "zIndex": 0, "fit": "contain",
       "presets": {
         "size": {"default": "s", "options": {"s": {"width": 10, "height": 20, "portrait": {"width": 20, "height": 10}}}},
         "position": {"default": "tl", "padding": 40, "options": ["tl", "br"]},
         "orientation": {"default": "auto", "options": ["auto"]},
         "aspect": {"default": "w", "options": {"w": {"width": 16, "height": 9}}},
         "shape": {"default": "rectangle", "options": ["rectangle", "circle"]},
         "flip": true}},
      {"id": "p", "type": "content", "label": "", "width": 0, "height": 0, "x": 0, "y": 0, "zIndex": 0, "fit": "contain",
       "role": "second", "presets": {"position": {"default": "", "padding": 40, "options": {"c": {}}}}}
    ],
    "presets": {"layout": {"default": "a", "options": {"a": {}, "b": {"main": {"x": 5, "y": -2}}}}}
  })");
  // The expected value is parsed from text so the comparison is structural, not textual; on
  // failure the actual JSON is printed indented.
  EXPECT_EQ(TemplateToJson("two_col", t), expected) << TemplateToJson("two_col", t).dump(2);

  TemplateConfig bare;
  bare.name = "Bare";
  bare.preview_image = "p.png";
  bare.layers = {plain};
  // With presets reset, neither the layer nor the template gets a presets key, and the layer, not
  // chroma_only, gets no chromaOnly key.
  bare.layers[0].presets = {};
  const json j = TemplateToJson("k", bare);
  EXPECT_FALSE(j.contains("presets"));
  EXPECT_FALSE(j["layers"][0].contains("presets"));
  EXPECT_FALSE(j["layers"][0].contains("chromaOnly"));
  EXPECT_EQ(j["preview_image"], "p.png");
}

// Converting the shipped template2 to client JSON keeps its name, layout offsets, webcam size
// presets and flip, and a noChromaZIndex of -5 on its second layer.
TEST_F(TemplateConfigLoad, ShippedTemplatesRoundTripThroughTheirClientJson) {
  ASSERT_TRUE(Store().loadFromFile(PEXON_TEMPLATE_CONFIG_SOURCE));
  const json j = TemplateToJson("template2", *Store().getTemplateConfigPtr("template2"));
  EXPECT_EQ(j["name"], "Slide and Camera");
  EXPECT_EQ(j["presets"]["layout"]["options"]["slide_right"]["webcam"]["x"], 80);
  const json& cam = j["layers"].back();
  EXPECT_EQ(cam["type"], "webcam");
  EXPECT_EQ(cam["presets"]["flip"], true);
  EXPECT_EQ(cam["presets"]["size"]["options"]["small"]["square"]["width"], 240);
  EXPECT_EQ(j["layers"][1]["noChromaZIndex"], -5);
}
