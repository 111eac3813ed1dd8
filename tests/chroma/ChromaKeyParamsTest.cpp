/*
 * Tests the chroma-key parameter record and the functions that fill it from a JSON update or from
 * a saved matte. ApplyChromaKeyUpdate throws std::invalid_argument for bad green_screen values,
 * legacy keys and bad matte quads. It leaves other ill-shaped fields as they were, and lets a json
 * type error from a non-numeric colour escape. Equality and the colour-correction identity check
 * compare floats exactly, so tests compare whole records to prove that nothing changed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "chroma/ChromaKeyParams.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;
using nlohmann::json;

namespace {

// The exception text of an update applied to `params`, or "" when it went through.
std::string Refusal(const json& update, ChromaKeyParams& params) {
  // Only std::invalid_argument is caught; any other exception, such as the json::type_error of a
  // bad colour, passes through to the test.
  try {
    ApplyChromaKeyUpdate(update, params);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// Exact texts the update throws, shared by several cases below.
const std::string kQuadError =
    "chroma_key.matte_quad must be a non-folding quad with 8 finite coordinates between 0 and 1";
const std::string kGreenScreenError =
    "chroma_key.green_screen must be \"kit\", \"virtual\" or \"none\"";

}  // namespace

// FromRgb keeps r, g and b as given and adds the cb and cr chroma, checked to within 2e-6; black
// and white get the same chroma, and the primaries sit away from it.
TEST(KeyColor, FromRgbDerivesVideoRangeChroma) {
  struct Case {
    float r, g, b, cb, cr;
  } cases[] = {
      {0, 1, 0, 0.163389f, 0.103019f},
      {0, 0, 0, 0.501961f, 0.501961f},
      {1, 1, 1, 0.501961f, 0.501961f},
      {0, 0, 1, 0.941177f, 0.461687f},
      {1, 0, 0, 0.401317f, 0.941177f},
  };
  for (const auto& c : cases) {
    const KeyColor k = KeyColor::FromRgb(c.r, c.g, c.b);
    EXPECT_EQ(k.r, c.r);
    EXPECT_EQ(k.g, c.g);
    EXPECT_EQ(k.b, c.b);
    EXPECT_NEAR(k.cb, c.cb, 2e-6) << c.r << "," << c.g << "," << c.b;
    EXPECT_NEAR(k.cr, c.cr, 2e-6) << c.r << "," << c.g << "," << c.b;
  }
}

// A default record uses the kit mode, is keyed on pure green, has no quad and no colour change,
// has mirrorOff false and has no beauty preset.
TEST(ChromaKeyParams, DefaultsAreTheNeutralGreenScreenLook) {
  const ChromaKeyParams p;
  EXPECT_EQ(p.greenScreen, GreenScreenMode::Kit);
  EXPECT_TRUE(p.isColorCorrectionIdentity());
  EXPECT_EQ(p.keyColor, KeyColor::FromRgb(0, 1, 0));
  EXPECT_FLOAT_EQ(p.similarity, 0.435f);
  EXPECT_FLOAT_EQ(p.smoothness, 0.08f);
  EXPECT_FLOAT_EQ(p.keyingTermA, 0.1f);
  EXPECT_FLOAT_EQ(p.keyingTermB, 0.073f);
  EXPECT_FLOAT_EQ(p.matteQuadTerm, 0.012f);
  EXPECT_EQ(p.matteQuadWinding, 1.0f);
  EXPECT_FALSE(p.hasMatteQuad);
  EXPECT_FALSE(p.mirrorOff);
  EXPECT_EQ(p.beautyPreset, BeautyPreset::Off);
}

TEST(ChromaKeyParams, ColourCorrectionIdentityAndEqualityAreExact) {
  ChromaKeyParams p;
  // A single small change to brightness or to the fourth colour channel is enough to break
  // identity.
  p.brightness = 0.001f;
  EXPECT_FALSE(p.isColorCorrectionIdentity());
  p = ChromaKeyParams{};
  p.color[3] = 0.99f;
  EXPECT_FALSE(p.isColorCorrectionIdentity());
  p = ChromaKeyParams{};
  // A NaN gamma is not identity, and because equality uses float ==, a record holding NaN is not
  // even equal to itself.
  p.gamma = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(p.isColorCorrectionIdentity());
  EXPECT_FALSE(p == p) << "a NaN field never compares equal";

  ChromaKeyParams a;
  ChromaKeyParams b;
  EXPECT_TRUE(a == b);
  // viewGeneration and each matteQuad element take part in equality.
  b.viewGeneration = 7;
  EXPECT_FALSE(a == b);
  b = a;
  b.matteQuad[7] = 0.5f;
  EXPECT_FALSE(a == b);
}

TEST(ApplyChromaKeyUpdate, FieldErrorsLeaveTheRecordUntouched) {
  // The legacy keys enabled and background are refused even beside a valid green_screen, and
  // green_screen must match a mode word exactly, so "Kit" fails. A quad needs exactly eight
  // numbers in [0, 1], so 1.0000001, -0.1, a string element, a boolean element or a plain string
  // all fail. A bow-tie whose edges cross fails too.
  struct Case {
    const char* name;
    json update;
    std::string error;
  } cases[] = {
      {"enabled", {{"enabled", true}, {"green_screen", "none"}},
       "chroma_key.enabled was replaced by chroma_key.green_screen"},
      {"background", {{"background", nullptr}, {"green_screen", "none"}},
       "chroma_key.background was replaced by chroma_key.green_screen"},
      {"wrong case", {{"green_screen", "Kit"}, {"similarity", 0.2}}, kGreenScreenError},
      {"not a string", {{"green_screen", 1}}, kGreenScreenError},
      {"seven numbers", {{"green_screen", "none"}, {"matte_quad", {0, 0, 1, 0, 1, 1, 0}}}, kQuadError},
      {"above one", {{"green_screen", "none"}, {"matte_quad", {0, 0, 1.0000001, 0, 1, 1, 0, 1}}}, kQuadError},
      {"negative", {{"green_screen", "none"}, {"matte_quad", {0, 0, 1, 0, 1, 1, -0.1, 1}}}, kQuadError},
      {"string element", {{"green_screen", "none"}, {"matte_quad", {0, 0, 1, 0, 1, 1, "0", 1}}}, kQuadError},
      {"boolean element", {{"green_screen", "none"}, {"matte_quad", {0, 0, true, 0, 1, 1, 0, 1}}}, kQuadError},
      {"not an array", {{"green_screen", "none"}, {"matte_quad", "0,0,1,0,1,1,0,1"}}, kQuadError},
      // top-left, bottom-right, top-right, bottom-left
      {"bow-tie", {{"green_screen", "none"}, {"matte_quad", {0, 0, 1, 1, 1, 0, 0, 1}}}, kQuadError},
  };
  // After each refusal the record must equal its untouched copy, so these checks all run before
  // any field is written.
  for (const auto& c : cases) {
    ChromaKeyParams params;
    const ChromaKeyParams before = params;
    EXPECT_EQ(Refusal(c.update, params), c.error) << c.name;
    EXPECT_TRUE(params == before) << c.name;
  }
}

TEST(ApplyChromaKeyUpdate, QuadFoldTest) {
  // Only folding shapes are refused: degenerate quads with zero area or all points on one line
  // pass, while a concave corner or crossing edges fail. An accepted quad sets hasMatteQuad and is
  // stored as floats in the given order, and no green_screen is needed in the same update.
  struct Case {
    const char* name;
    std::vector<double> quad;
    bool accepted;
  } cases[] = {
      {"unit square clockwise on screen", {0, 0, 1, 0, 1, 1, 0, 1}, true},
      {"unit square the other way", {0, 0, 0, 1, 1, 1, 1, 0}, true},
      {"all zero", {0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"all on one line", {0, 0, 0.25, 0.25, 0.5, 0.5, 1, 1}, true},
      {"one collinear corner", {0, 0, 0.5, 0, 1, 0, 0.5, 1}, true},
      {"trapezoid", {0.1, 0.1, 0.9, 0.2, 0.8, 0.9, 0.2, 0.8}, true},
      {"concave corner", {0, 0, 1, 0, 0.4, 0.4, 0, 1}, false},
      {"bow-tie", {0, 0, 1, 1, 1, 0, 0, 1}, false},
  };
  for (const auto& c : cases) {
    ChromaKeyParams params;
    const std::string refusal = Refusal({{"matte_quad", c.quad}}, params);
    EXPECT_EQ(refusal.empty(), c.accepted) << c.name << ": " << refusal;
    EXPECT_EQ(params.hasMatteQuad, c.accepted) << c.name;
    if (c.accepted) {
      for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(params.matteQuad[i], static_cast<float>(c.quad[i]));
    }
  }
}

TEST(ApplyChromaKeyUpdate, WindingFollowsTheQuadOrientation) {
  ChromaKeyParams forward;
  // The same square listed in the opposite order flips matteQuadWinding from 1 to -1.
  ApplyChromaKeyUpdate({{"matte_quad", {0.1, 0.1, 0.9, 0.1, 0.9, 0.9, 0.1, 0.9}}}, forward);
  ChromaKeyParams backward;
  ApplyChromaKeyUpdate({{"matte_quad", {0.1, 0.1, 0.1, 0.9, 0.9, 0.9, 0.9, 0.1}}}, backward);
  EXPECT_EQ(forward.matteQuadWinding, 1.0f);
  EXPECT_EQ(backward.matteQuadWinding, -1.0f);

  // A later update without a quad keeps the area.
  ApplyChromaKeyUpdate({{"similarity", 0.3}}, backward);
  EXPECT_TRUE(backward.hasMatteQuad);
  EXPECT_EQ(backward.matteQuadWinding, -1.0f);
}

TEST(ApplyChromaKeyUpdate, AcceptedFieldsAndTheTolerantOnes) {
  LogCapture log("chroma");
  ChromaKeyParams p;
  // Booleans in the colour array become 1 and 0, an integer gamma is taken, similarity is stored
  // unclamped, a boolean smoothness is ignored, and a lowercase "refined" is accepted; none of
  // this logs.
  ApplyChromaKeyUpdate({{"green_screen", "none"},
                        {"color", {0.5, 2, true, false}},
                        {"key_color", {0, 0, 1}},
                        {"contrast", 1.5},
                        {"brightness", -0.25},
                        {"gamma", 2},
                        {"similarity", 5},
                        {"smoothness", true},
                        {"beauty_preset", "refined"},
                        {"matte_enabled", true}},
                       p);
  EXPECT_EQ(p.greenScreen, GreenScreenMode::None);
  EXPECT_EQ(p.color, (std::array<float, 4>{0.5f, 2.0f, 1.0f, 0.0f}));
  EXPECT_EQ(p.keyColor, KeyColor::FromRgb(0, 0, 1));
  EXPECT_EQ(p.contrast, 1.5f);
  EXPECT_EQ(p.brightness, -0.25f);
  EXPECT_EQ(p.gamma, 2.0f);
  EXPECT_EQ(p.similarity, 5.0f) << "no clamp";
  EXPECT_EQ(p.smoothness, 0.08f) << "a boolean is not a number here";
  EXPECT_EQ(p.beautyPreset, BeautyPreset::Refined);
  EXPECT_TRUE(p.matteEnabled);
  EXPECT_TRUE(log.Lines().empty());

  const ChromaKeyParams before = p;
  // Every field here is ignored and the record stays equal. A non-numeric key_color element and a
  // preset word in the wrong case each log a warning. A three-element colour, a numeric
  // matte_enabled and a string gamma are dropped silently.
  ApplyChromaKeyUpdate({{"key_color", {0, 1, "x"}},
                        {"beauty_preset", "Natural"},
                        {"color", {1, 1, 1}},
                        {"matte_enabled", 1},
                        {"gamma", "2"}},
                       p);
  EXPECT_TRUE(p == before);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"warning|Ignoring key_color: non-numeric element",
                                                   "warning|Ignoring invalid beauty_preset"}));

  // A four-element key_color and a numeric beauty_preset are ignored too, without adding to the
  // two warnings.
  ApplyChromaKeyUpdate({{"key_color", {0, 1, 0, 1}}, {"beauty_preset", 2}}, p);
  EXPECT_TRUE(p == before);
  EXPECT_EQ(log.Lines().size(), 2u) << "other shapes are ignored silently";

  // An array or a string as the whole update changes nothing.
  ApplyChromaKeyUpdate(json::array({1, 2}), p);
  ApplyChromaKeyUpdate("kit", p);
  EXPECT_TRUE(p == before) << "only an object changes anything";
}

TEST(ApplyChromaKeyUpdate, NonNumericColourThrowsAfterTheModeWasStored) {
  ChromaKeyParams p;
  try {
    // The mode is stored before the colour is read; the type error then ends the update, so the
    // colour keeps its default and similarity is not applied either.
    ApplyChromaKeyUpdate({{"green_screen", "virtual"}, {"color", {1, 1, "x", 1}}, {"similarity", 0.2}}, p);
    FAIL() << "expected a type error";
  } catch (const json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find("type must be number, but is"), std::string::npos);
  }
  EXPECT_EQ(p.greenScreen, GreenScreenMode::Virtual);
  EXPECT_EQ(p.color, (std::array<float, 4>{1, 1, 1, 1})) << "colour is stored only as a whole";
  EXPECT_EQ(p.similarity, 0.435f);
}

TEST(ApplySavedMatte, AppliesTheSwitchAndTheArea) {
  ChromaKeyParams p;
  // An empty quad only sets the switch and leaves hasMatteQuad false.
  ApplySavedMatte(true, {}, p);
  EXPECT_TRUE(p.matteEnabled);
  EXPECT_FALSE(p.hasMatteQuad);

  ApplySavedMatte(false, {0.1f, 0.1f, 0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.9f}, p);
  EXPECT_FALSE(p.matteEnabled);
  EXPECT_TRUE(p.hasMatteQuad);
  EXPECT_EQ(p.matteQuad[2], 0.9f);
  EXPECT_EQ(p.matteQuad[7], 0.9f);

  ChromaKeyParams q;
  // A coordinate of 2 makes the saved quad throw invalid_argument, and the switch is not stored
  // either, so matteEnabled stays false.
  EXPECT_THROW(ApplySavedMatte(true, {0.1f, 2.0f, 0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.9f}, q),
               std::invalid_argument);
  EXPECT_FALSE(q.matteEnabled);
}

TEST(GreenScreenFieldError, NamesTheThreeModes) {
  // The message starts with the field name given, which is how the update's error gets its
  // chroma_key. prefix.
  EXPECT_EQ(GreenScreenFieldError("green_screen"), "green_screen must be \"kit\", \"virtual\" or \"none\"");
}
