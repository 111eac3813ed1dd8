/*
 * These tests drive the helpers that turn a slide's flat legacy meta object into generated layers.
 * The type-strict readers MetaFlag, MetaInt and MetaText feed the builders: placement from a
 * position word, the text spec, phase normalisation and the lower-third layer.
 * MoveExtrasIntoLayers combines them. It reads the show switches, builds each layer whose inputs
 * are present, adds a layers array, and strips every extras key from the meta while other keys
 * stay. Each test checks exact JSON, so changes to key names, defaults or clamping surface here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "presentation/LegacyMetaLayers.h"

using json = nlohmann::json;
using namespace pexon::migration;

namespace {

// Builds a minimal slide whose meta object is given verbatim.
json SlideWithMeta(const json& meta) { return {{"id", "s"}, {"meta", meta}}; }

TEST(MetaReaders, ReadOnlyTheirOwnTypes) {
  // Each key holds a value of the right or wrong type, so every reader is shown to refuse types
  // other than its own.
  const json meta = {{"flag", true},  {"flagText", "true"}, {"flagOne", 1},     {"int", 18.9},
                     {"neg", -3.7},   {"big", 1e12},        {"intText", "12"},  {"text", "abc"},
                     {"empty", ""},   {"textNum", 5}};
  EXPECT_TRUE(MetaFlag(meta, "flag"));
  EXPECT_FALSE(MetaFlag(meta, "flagText"));
  EXPECT_FALSE(MetaFlag(meta, "flagOne"));
  EXPECT_FALSE(MetaFlag(meta, "missing"));
  // MetaInt truncates toward zero, so 18.9 gives 18 and -3.7 gives -3. It clamps 1e12 to the int
  // maximum, and numeric text reads as 0.
  EXPECT_EQ(MetaInt(meta, "int"), 18);
  EXPECT_EQ(MetaInt(meta, "neg"), -3);
  EXPECT_EQ(MetaInt(meta, "big"), 2147483647);
  EXPECT_EQ(MetaInt(meta, "intText"), 0);
  EXPECT_EQ(MetaText(meta, "text", "fb"), "abc");
  // An empty string counts as missing and returns the fallback, the same as a number does.
  EXPECT_EQ(MetaText(meta, "empty", "fb"), "fb");
  EXPECT_EQ(MetaText(meta, "textNum", "fb"), "fb");
  // A meta that is not an object reads as an empty one.
  EXPECT_FALSE(MetaFlag(json::array({true}), "flag"));
  EXPECT_EQ(MetaInt(json("x"), "int"), 0);
  EXPECT_EQ(MetaText(json(nullptr), "text", "fb"), "fb");
}

TEST(ExtrasKeys, PrefixesAndTheTwoSwitches) {
  // The two show switches match exactly, and any key beginning with lowerThird or textBox matches
  // by prefix.
  for (const char* key : {"showLowerThirdBar", "showTextBox", "lowerThird", "lowerThirdAnything", "textBox",
                          "textBoxWhatever"}) {
    EXPECT_TRUE(IsExtrasMetaKey(key)) << key;
  }
  // Matching is case-sensitive and anchored at the start, so a key with a different case, a
  // leading character or no text at all is not an extras key.
  for (const char* key : {"notes", "myTextBox", "LowerThirdName", "showlowerthirdbar", "xlowerThird", ""}) {
    EXPECT_FALSE(IsExtrasMetaKey(key)) << key;
  }
}

TEST(Placement, CornerBandOrFallback) {
  struct Case {
    std::string position;
    json expected;
  };
  // A corner word becomes an anchor. A single edge or centre word becomes a band with index 0 and
  // count 1. Any other text, including an empty or differently cased word, becomes an anchor
  // holding the fallback.
  const std::vector<Case> cases = {
      {"top-left", {{"anchor", "top-left"}}},
      {"bottom-right", {{"anchor", "bottom-right"}}},
      {"top", {{"band", "top"}, {"index", 0}, {"count", 1}}},
      {"center", {{"band", "center"}, {"index", 0}, {"count", 1}}},
      {"", {{"anchor", "fallback-word"}}},
      {"middle", {{"anchor", "fallback-word"}}},
      {"Top-left", {{"anchor", "fallback-word"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(PlacementFromPosition(c.position, "fallback-word"), c.expected) << c.position;
}

TEST(TextSpec, BodyPresetOnlyForAllDefaults) {
  // An empty meta gives the body preset with the default values.
  const json body = TextSpecFromFlatMeta(json::object());
  EXPECT_EQ(body, json::parse(R"({"preset":"body","box":{"opacity":0.55},"type":{"sizeMode":"auto","sizePx":0},
                                  "layout":{"align":"left","widthMode":"medium"}})"));
  // The opacity is checked as a float so that 0.55 is not stored as an integer.
  EXPECT_TRUE(body["box"]["opacity"].is_number_float());

  struct Case {
    json meta;
    std::string preset;
    double opacity;
    std::string sizeMode;
    int sizePx;
    std::string align;
    std::string widthMode;
  };
  // Any recognised value that differs from a default turns the preset to custom. Unrecognised
  // values, such as "anything", "Center" or "FULL", are ignored and leave body. A font size is
  // truncated (18.9 gives 18) and switches sizeMode to fixed, while a size of 0 or below is
  // ignored.
  const std::vector<Case> cases = {
      {{{"textBoxBackground", "opaque"}}, "custom", 1.0, "auto", 0, "left", "medium"},
      {{{"textBoxBackground", "transparent"}}, "custom", 0.0, "auto", 0, "left", "medium"},
      {{{"textBoxBackground", "anything"}}, "body", 0.55, "auto", 0, "left", "medium"},
      {{{"textBoxAlign", "center"}}, "custom", 0.55, "auto", 0, "center", "medium"},
      {{{"textBoxAlign", "Center"}}, "body", 0.55, "auto", 0, "left", "medium"},
      {{{"textBoxSize", "large"}}, "custom", 0.55, "auto", 0, "left", "large"},
      {{{"textBoxSize", "FULL"}}, "body", 0.55, "auto", 0, "left", "medium"},
      {{{"textBoxFontSize", 24}}, "custom", 0.55, "fixed", 24, "left", "medium"},
      {{{"textBoxFontSize", 18.9}}, "custom", 0.55, "fixed", 18, "left", "medium"},
      {{{"textBoxFontSize", -4}}, "body", 0.55, "auto", 0, "left", "medium"},
      {{{"textBoxFontSize", 0}}, "body", 0.55, "auto", 0, "left", "medium"},
  };
  for (const Case& c : cases) {
    const json spec = TextSpecFromFlatMeta(c.meta);
    EXPECT_EQ(spec["preset"], c.preset) << c.meta.dump();
    EXPECT_EQ(spec["box"]["opacity"].get<double>(), c.opacity) << c.meta.dump();
    EXPECT_EQ(spec["type"]["sizeMode"], c.sizeMode) << c.meta.dump();
    EXPECT_EQ(spec["type"]["sizePx"], c.sizePx) << c.meta.dump();
    EXPECT_EQ(spec["layout"]["align"], c.align) << c.meta.dump();
    EXPECT_EQ(spec["layout"]["widthMode"], c.widthMode) << c.meta.dump();
  }
}

TEST(Phases, StringsBecomeEffectObjects) {
  json motion = {{"enter", "slide"}, {"exit", {{"effect", "fade"}}}, {"loop", "none"}};
  // A string phase becomes {"effect": text}. The exit phase, already an object, is kept as it is,
  // and so is the loop string.
  PhasesAsObjects(motion);
  EXPECT_EQ(motion, json::parse(R"({"enter":{"effect":"slide"},"exit":{"effect":"fade"},"loop":"none"})"));
  json text = "fade";
  // A value that is not an object is left untouched.
  PhasesAsObjects(text);
  EXPECT_EQ(text, "fade");
}

TEST(LowerThird, FromMetaWithDefaultsAndRender) {
  // Empty size and logo texts fall back to medium and a null logo. With no resource hash, render
  // and binding are null and no resource fields are written.
  const json bare = LowerThirdFromMeta({{"lowerThirdSize", ""}, {"lowerThirdLogoHash", ""}});
  EXPECT_EQ(bare["content"], json::parse(R"({"variant":"both","name":"","title":"","logoHash":null,
                                             "customBranding":false})"));
  EXPECT_EQ(bare["spec"], json::parse(R"({"mode":"persistent","size":"medium"})"));
  EXPECT_EQ(bare["placement"], json::parse(R"({"anchor":"bottom-left"})"));
  EXPECT_EQ(bare["motion"], DefaultMotion());
  EXPECT_TRUE(bare["render"].is_null());
  EXPECT_TRUE(bare["binding"].is_null());
  EXPECT_FALSE(bare.contains("resource_hash"));
  EXPECT_FALSE(bare.contains("resource_ext"));
  EXPECT_EQ(bare["size_preset"], "medium");
  EXPECT_EQ(bare["position_preset"], "bottom-left");
  EXPECT_EQ(bare["layer_id"], "extra_lower_third");
  EXPECT_EQ(bare["file_type"], "lower_third");

  // The width is truncated from 640.9 to 640. The height is given as the string "90", which
  // MetaInt reads as 0. The "bottom" position becomes a band placement.
  const json full = LowerThirdFromMeta({{"lowerThirdResourceHash", "lt_1"},
                                        {"lowerThirdWidth", 640.9},
                                        {"lowerThirdHeight", "90"},
                                        {"lowerThirdLogoHash", "logo"},
                                        {"lowerThirdCustomBranding", true},
                                        {"lowerThirdPosition", "bottom"}});
  EXPECT_EQ(full["render"], json::parse(R"({"resource_hash":"lt_1","width":640,"height":0,"tiles":null})"));
  EXPECT_EQ(full["resource_hash"], "lt_1");
  EXPECT_EQ(full["resource_ext"], "png");
  EXPECT_EQ(full["content"]["logoHash"], "logo");
  EXPECT_EQ(full["content"]["customBranding"], true);
  EXPECT_EQ(full["placement"], json::parse(R"({"band":"bottom","index":0,"count":1})"));
}

TEST(MoveExtras, SwitchesOffRemoveKeysAndAddAnEmptyLayerList) {
  json slide = SlideWithMeta({{"showLowerThirdBar", false}, {"showTextBox", false}, {"lowerThirdName", "A"},
                              {"textBoxText", "t"}, {"notes", "kept"}});
  // With both switches false, no layer is built, every extras key is removed, notes stays, and an
  // empty layers array is added.
  MoveExtrasIntoLayers(slide);
  EXPECT_EQ(slide["layers"], json::array());
  EXPECT_EQ(slide["meta"], json({{"notes", "kept"}}));

  // Without any extras key nothing changes, not even a missing layer list.
  json plain = SlideWithMeta({{"notes", "n"}});
  const json before = plain;
  MoveExtrasIntoLayers(plain);
  EXPECT_EQ(plain, before);
}

TEST(MoveExtras, SwitchesThatAreNoBooleansCountAsOff) {
  // Only a JSON true turns a switch on; the string "true" and the number 1 both leave it off.
  for (const json& flag : {json("true"), json(1)}) {
    json slide = SlideWithMeta({{"showLowerThirdBar", flag}});
    MoveExtrasIntoLayers(slide);
    EXPECT_EQ(slide["layers"], json::array()) << flag.dump();
  }
}

TEST(MoveExtras, TextLayerNeedsItsResourceHash) {
  // A text box switched on without a resource hash, or with an empty one, builds no layer, but its
  // keys are still removed from the meta.
  for (const json& meta : {json{{"showTextBox", true}}, json{{"showTextBox", true}, {"textBoxResourceHash", ""}}}) {
    json slide = SlideWithMeta(meta);
    MoveExtrasIntoLayers(slide);
    EXPECT_EQ(slide["layers"], json::array()) << meta.dump();
    EXPECT_EQ(slide["meta"], json::object());
  }
}

TEST(MoveExtras, ExistingGeneratedLayersAreNotDoubled) {
  json slide = {{"layers", {{{"source", "generated"}, {"kind", "lowerThird"}, {"layer_id", "mine"}},
                            {{"source", "generated"}, {"kind", "text"}, {"layer_id", "mine2"}}}},
                {"meta", {{"showLowerThirdBar", true}, {"showTextBox", true}, {"textBoxResourceHash", "tb"}}}};
  // Generated lowerThird and text layers already present block new ones, and the extras keys are
  // still stripped.
  MoveExtrasIntoLayers(slide);
  EXPECT_EQ(slide["layers"].size(), 2u);
  EXPECT_EQ(slide["meta"], json::object());
}

TEST(MoveExtras, TextLayerFromSpecOrFlatKeys) {
  json withSpec = SlideWithMeta({{"showTextBox", true},
                                 {"textBoxResourceHash", "tb_1"},
                                 {"textBoxSpec", {{"preset", "title"}}},
                                 {"textBoxTiles", json::array()},
                                 {"textBoxText", "Hello"}});
  // textBoxSpec becomes the layer spec verbatim. Since it has no motion, the default motion is
  // used. The empty tiles array becomes null, and the placement falls back to top-right.
  MoveExtrasIntoLayers(withSpec);
  ASSERT_EQ(withSpec["layers"].size(), 1u);
  const json& layer = withSpec["layers"][0];
  EXPECT_EQ(layer["spec"], json({{"preset", "title"}}));
  EXPECT_EQ(layer["motion"], DefaultMotion());
  EXPECT_TRUE(layer["render"]["tiles"].is_null());
  EXPECT_EQ(layer["content"], json({{"text", "Hello"}}));
  EXPECT_EQ(layer["placement"], json({{"anchor", "top-right"}}));
  EXPECT_EQ(layer["position_preset"], "top-right");
  EXPECT_EQ(layer["file_type"], "image");
  EXPECT_EQ(layer["resource_ext"], "png");

  json withMotion = SlideWithMeta({{"showTextBox", true},
                                   {"textBoxResourceHash", "tb_1"},
                                   {"textBoxSpec", {{"motion", {{"loop", "scroll-h"}}}}},
                                   {"textBoxTiles", {{"count", 2}}}});
  // A motion inside the spec becomes the layer's motion, and a non-empty tiles value is kept in
  // render.
  MoveExtrasIntoLayers(withMotion);
  EXPECT_EQ(withMotion["layers"][0]["motion"], json({{"loop", "scroll-h"}}));
  EXPECT_EQ(withMotion["layers"][0]["render"]["tiles"], json({{"count", 2}}));
}

TEST(MoveExtras, NonStringSourceOfAnExistingLayerIsMalformed) {
  // The existing layer's source is a number where a string is read, so nlohmann's type_error
  // leaves the call.
  json slide = {{"layers", {{{"source", 3}}}}, {"meta", {{"showTextBox", false}}}};
  EXPECT_THROW(MoveExtrasIntoLayers(slide), json::type_error);
}

}  // namespace
