#pragma once
// Automatic key fitting for a physical green screen: from a few camera pictures, find the screen
// by its chroma and the presenter as the large region that is not screen, and derive a key
// colour, similarity and smoothness that separate the two. A pure function: no state, no lock.
#include <cstdint>
#include <vector>

namespace cv {
class Mat;
}

namespace pexon::chroma {

struct SetUpRgb {
  double r = 0.0;  // 0..1
  double g = 0.0;
  double b = 0.0;
};

enum class KeyFitOutcome : std::uint32_t { Fit = 0, NoScreen = 1, Inseparable = 2 };

// On NoScreen and Inseparable every number is 0.
struct SetUpKey {
  KeyFitOutcome outcome = KeyFitOutcome::NoScreen;
  SetUpRgb keyColor;
  double similarity = 0.0;
  double smoothness = 0.0;
  double min = 0.0;  // a useful similarity range
  double max = 0.0;
};

// Fits over 8-bit BGR pictures (sizes may differ; row padding is fine). Throws
// std::invalid_argument "FitKey needs at least one picture" for none and "FitKey takes 8-bit BGR
// pictures" when a picture's turn comes and it is empty or of another type.
SetUpKey FitKey(const std::vector<cv::Mat>& pictures);

}  // namespace pexon::chroma
