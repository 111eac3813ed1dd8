#pragma once
// The look of the presenter's camera picture: keying mode, colour correction, key colour and its
// thresholds, beauty preset and the Auto-fill area. One shared instance lives in the application
// context under its chroma mutex; the frame tick copies it each frame and hands the copy to the
// keyer, which turns it into shader constants.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

enum class GreenScreenMode : std::uint32_t {
  Kit = 0,      // a physical green screen keyed by colour
  Virtual = 1,  // the person matte supplies the alpha
  None = 2,     // no keying; colour correction and beauty only
};

enum class BeautyPreset : std::uint8_t { Off = 0, Natural = 1, Refined = 2, Polished = 3 };

// "kit", "virtual", "none".
std::string_view GreenScreenName(GreenScreenMode mode);
// "off", "natural", "refined", "polished".
std::string_view BeautyPresetName(BeautyPreset preset);

// The key colour with its BT.709 video-range chroma. Build it with FromRgb only.
struct KeyColor {
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;
  float cb = 0.0f;
  float cr = 0.0f;

  static KeyColor FromRgb(float r, float g, float b);

  bool operator==(const KeyColor&) const = default;
};

struct ChromaKeyParams {
  GreenScreenMode greenScreen = GreenScreenMode::Kit;
  std::array<float, 4> color{1.0f, 1.0f, 1.0f, 1.0f};
  float contrast = 1.0f;
  float brightness = 0.0f;
  float gamma = 1.0f;
  KeyColor keyColor = KeyColor::FromRgb(0.0f, 1.0f, 0.0f);
  float similarity = 0.435f;
  float smoothness = 0.08f;
  float keyingTermA = 0.1f;
  float keyingTermB = 0.073f;
  std::uint32_t keyingFlag = 0;  // the shaders receive its negation
  std::uint32_t skipColorKey = 0;
  std::uint64_t viewGeneration = 0;  // written by the frame tick before each draw
  bool mirrorOff = false;
  BeautyPreset beautyPreset = BeautyPreset::Off;
  bool matteEnabled = false;
  bool hasMatteQuad = false;
  float matteQuadTerm = 0.012f;
  float matteQuadWinding = 1.0f;
  std::array<float, 8> matteQuad{};  // x0, y0, x1, y1, x2, y2, x3, y3 in 0..1

  // The colour factors, gamma and contrast are exactly 1 and brightness exactly 0.
  bool isColorCorrectionIdentity() const;

  // Every field in order; floats by floating-point equality (a NaN never equals).
  bool operator==(const ChromaKeyParams&) const = default;
};

// Merges a "chroma_key" object into `params`. Throws std::invalid_argument for field errors, and
// the JSON library's type error for a non-numeric "color" element; a refused "green_screen" or
// "matte_quad" leaves `params` untouched. Anything that is not an object changes nothing.
void ApplyChromaKeyUpdate(const nlohmann::json& update, ChromaKeyParams& params);

// Applies the saved Auto-fill switch and, when `quad` is not empty, the saved area.
void ApplySavedMatte(bool matteEnabled, const std::vector<float>& quad, ChromaKeyParams& params);

// `field` must be "kit", "virtual" or "none" (with the quotes).
std::string GreenScreenFieldError(std::string_view field);
