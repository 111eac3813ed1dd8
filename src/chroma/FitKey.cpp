/*
 * Estimates chroma-key settings from sample pictures of a presenter in front of a green screen.
 * Each 8-bit BGR picture is converted to RGB and Cb/Cr. The screen is the set of pixels whose
 * chroma lies near a key, split by an Otsu threshold. The presenter is the large non-screen
 * regions away from the side and top edges. Eroded cores of both give two distance distributions
 * from the screen colour, whose gap sets similarity, smoothness, min and max, or yields a failure
 * verdict. FitKey fits each picture and, when at least half succeed, takes per-field medians.
 */
#include "chroma/FitKey.h"

#include <opencv2/core/mat.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace pexon::chroma {
namespace {

struct CbCr {
  double cb = 0.0;
  double cr = 0.0;
};

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<SetUpRgb> rgb;
  std::vector<CbCr> chroma;
};

struct Screen {
  std::vector<std::uint8_t> mask;
  std::vector<std::size_t> pixels;
};

// Start key used when no pixel passes IsGreen.
constexpr CbCr kPureGreen{0.16338899731636047, 0.10301899909973145};
// Distances from 0 to 0.6 are spread over 256 bins; larger ones fall into the last bin.
constexpr double kHistogramRange = 0.6;
constexpr int kBins = 256;

CbCr ChromaOf(const SetUpRgb& c) {
  return {-0.100644 * c.r - 0.338572 * c.g + 0.439216 * c.b + 0.501961,
          0.439216 * c.r - 0.398942 * c.g - 0.040274 * c.b + 0.501961};
}

// Example: (0.2, 0.5, 0.3) passes. (0.4, 0.45, 0.1) fails, because 0.45 is not above 1.15 * 0.4 =
// 0.46.
bool IsGreen(const SetUpRgb& c) { return c.g > 0.15 && c.g > 1.15 * c.r && c.g > 1.15 * c.b; }

// The value at index n / 2 after ordering.
double UpperMedian(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

CbCr MedianChroma(const Picture& picture, const std::vector<std::size_t>& indices) {
  if (indices.empty()) return {0.0, 0.0};
  std::vector<double> cb;
  std::vector<double> cr;
  cb.reserve(indices.size());
  cr.reserve(indices.size());
  for (const std::size_t i : indices) {
    cb.push_back(picture.chroma[i].cb);
    cr.push_back(picture.chroma[i].cr);
  }
  return {UpperMedian(std::move(cb)), UpperMedian(std::move(cr))};
}

double DistanceOf(const CbCr& a, const CbCr& k) { return std::hypot(a.cb - k.cb, a.cr - k.cr); }

// Pixels whose chroma lies nearer the key than Otsu's threshold of the distance histogram.
Screen ScreenNear(const Picture& picture, const CbCr& key) {
  const std::size_t n = picture.chroma.size();
  std::vector<double> distance(n);
  std::array<std::uint64_t, kBins> histogram{};
  for (std::size_t i = 0; i < n; ++i) {
    distance[i] = DistanceOf(picture.chroma[i], key);
    // Example: a distance of 0.3 lands in bin floor(0.3 / 0.6 * 256) = 128.
    const double scaled = std::floor(distance[i] / kHistogramRange * kBins);
    const int bin = scaled > kBins - 1 ? kBins - 1 : static_cast<int>(scaled);
    ++histogram[static_cast<std::size_t>(bin)];
  }

  double total = 0.0;
  for (int i = 0; i < kBins; ++i) total += static_cast<double>(i) * static_cast<double>(histogram[i]);
  const double count = static_cast<double>(n);
  double w0 = 0.0;
  double s0 = 0.0;
  double best = -1.0;
  int winner = 0;
  // Otsu's method picks the bin that maximises w0 * w1 * (mean0 - mean1)^2, comparing the bins up
  // to it with those after it. If every distance falls in one bin, w1 reaches 0 at that bin before
  // any score is taken, and winner stays 0.
  for (int i = 0; i < kBins; ++i) {
    w0 += static_cast<double>(histogram[i]);
    s0 += static_cast<double>(i) * static_cast<double>(histogram[i]);
    if (w0 == 0.0) continue;
    const double w1 = count - w0;
    if (w1 == 0.0) break;
    const double spread = s0 / w0 - (total - s0) / w1;
    const double score = w0 * w1 * spread * spread;
    if (score > best) {
      best = score;
      winner = i;
    }
  }

  // The threshold is the middle of the winning bin: winner 40 gives 40.5 / 256 * 0.6, about 0.095.
  // Only distances strictly below it count as screen.
  const double threshold = (winner + 0.5) / kBins * kHistogramRange;
  Screen screen;
  screen.mask.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (distance[i] < threshold) {
      screen.mask[i] = 1;
      screen.pixels.push_back(i);
    }
  }
  return screen;
}

// 1 where the whole (2r+1)-square around the pixel lies inside the picture and in the mask.
std::vector<std::uint8_t> Erode(const std::vector<std::uint8_t>& mask, const Picture& picture, int r) {
  const int w = picture.width;
  const int h = picture.height;
  std::vector<std::uint8_t> rows(mask.size(), 0);
  std::vector<std::uint8_t> out(mask.size(), 0);
  // A square wider or taller than the picture fits nowhere, so the result is all zero.
  if (2 * r >= w || 2 * r >= h) return out;
  std::vector<int> run(static_cast<std::size_t>(std::max(w, h)));
  // Separable erosion: rows first, then the columns of the row result. run holds the length of the
  // set run ending at each position. A run longer than 2r that ends at x + r covers x - r to x +
  // r; with r = 1 that needs three set pixels in a row. Pixels within r of the border stay 0.
  for (int y = 0; y < h; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    int length = 0;
    for (int x = 0; x < w; ++x) {
      length = mask[row + static_cast<std::size_t>(x)] ? length + 1 : 0;
      run[static_cast<std::size_t>(x)] = length;
    }
    for (int x = r; x <= w - r - 1; ++x) {
      rows[row + static_cast<std::size_t>(x)] = run[static_cast<std::size_t>(x + r)] > 2 * r ? 1 : 0;
    }
  }
  for (int x = 0; x < w; ++x) {
    int length = 0;
    for (int y = 0; y < h; ++y) {
      length = rows[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)]
                   ? length + 1
                   : 0;
      run[static_cast<std::size_t>(y)] = length;
    }
    for (int y = r; y <= h - r - 1; ++y) {
      out[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
          run[static_cast<std::size_t>(y + r)] > 2 * r ? 1 : 0;
    }
  }
  return out;
}

// The union of the 4-connected non-screen components that do not touch the left, right or top
// edge and hold more than 1 % of the pixels; all of notScreen when none qualifies.
std::vector<std::uint8_t> PresenterOf(const std::vector<std::uint8_t>& notScreen, const Picture& picture) {
  const int w = picture.width;
  const int h = picture.height;
  const std::size_t n = notScreen.size();
  std::vector<std::uint8_t> presenter(n, 0);
  std::vector<std::uint8_t> seen(n, 0);
  std::vector<std::size_t> stack;
  std::vector<std::size_t> component;
  bool any = false;
  // Flood fill with an explicit stack over 4-neighbours. Each pixel is marked seen when pushed, so
  // it joins exactly one component.
  for (std::size_t start = 0; start < n; ++start) {
    if (!notScreen[start] || seen[start]) continue;
    component.clear();
    stack.push_back(start);
    seen[start] = 1;
    bool touches = false;
    while (!stack.empty()) {
      const std::size_t i = stack.back();
      stack.pop_back();
      component.push_back(i);
      const int x = static_cast<int>(i % static_cast<std::size_t>(w));
      const int y = static_cast<int>(i / static_cast<std::size_t>(w));
      // The bottom edge is not checked, so a presenter cut off by the bottom of the picture still
      // qualifies.
      if (x == 0 || x == w - 1 || y == 0) touches = true;
      const auto visit = [&](std::size_t j) {
        if (notScreen[j] && !seen[j]) {
          seen[j] = 1;
          stack.push_back(j);
        }
      };
      if (x > 0) visit(i - 1);
      if (x < w - 1) visit(i + 1);
      if (y > 0) visit(i - static_cast<std::size_t>(w));
      if (y < h - 1) visit(i + static_cast<std::size_t>(w));
    }
    if (!touches && static_cast<double>(component.size()) > 0.01 * static_cast<double>(n)) {
      any = true;
      for (const std::size_t i : component) presenter[i] = 1;
    }
  }
  return any ? presenter : notScreen;
}

Picture ReadPicture(const cv::Mat& mat, std::vector<std::size_t>& green) {
  Picture picture;
  picture.width = mat.cols;
  picture.height = mat.rows;
  const std::size_t n = static_cast<std::size_t>(mat.cols) * static_cast<std::size_t>(mat.rows);
  picture.rgb.resize(n);
  picture.chroma.resize(n);
  std::size_t i = 0;
  for (int y = 0; y < mat.rows; ++y) {
    const std::uint8_t* row = mat.ptr<std::uint8_t>(y);
    for (int x = 0; x < mat.cols; ++x, ++i) {
      // The Mat stores blue, green, red, so bytes 2, 1 and 0 give r, g and b, scaled to 0..1.
      const SetUpRgb c{row[3 * x + 2] / 255.0, row[3 * x + 1] / 255.0, row[3 * x] / 255.0};
      picture.rgb[i] = c;
      picture.chroma[i] = ChromaOf(c);
      if (IsGreen(c)) green.push_back(i);
    }
  }
  return picture;
}

std::vector<double> SortedDistances(const Picture& picture, const std::vector<std::uint8_t>& mask, const CbCr& key) {
  std::vector<double> d;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i]) d.push_back(DistanceOf(picture.chroma[i], key));
  }
  std::sort(d.begin(), d.end());
  return d;
}

// Returns the value at floor(fraction * size), capped at the last element: 0.99 of 200 values is
// index 198. The vector must not be empty.
double At(const std::vector<double>& sorted, double fraction) {
  const std::size_t last = sorted.size() - 1;
  return sorted[std::min(last, static_cast<std::size_t>(std::floor(fraction * static_cast<double>(sorted.size()))))];
}

// Only outcome is set; every other field keeps SetUpKey's defaults.
SetUpKey Verdict(KeyFitOutcome outcome) {
  SetUpKey key;
  key.outcome = outcome;
  return key;
}

SetUpKey FitOne(const cv::Mat& mat) {
  std::vector<std::size_t> green;
  const Picture picture = ReadPicture(mat, green);
  const std::size_t n = picture.rgb.size();

  // Two passes. The first screen is taken around the median chroma of the green pixels, the second
  // around the median chroma of that first screen.
  const CbCr start = green.empty() ? kPureGreen : MedianChroma(picture, green);
  Screen screen = ScreenNear(picture, start);
  if (!screen.pixels.empty()) screen = ScreenNear(picture, MedianChroma(picture, screen.pixels));

  std::vector<std::uint8_t> notScreen(n);
  for (std::size_t i = 0; i < n; ++i) notScreen[i] = screen.mask[i] ? 0 : 1;

  // Erosion radii scale with width against 320, with a minimum of 1. At 1280 pixels wide, the
  // screen core uses r = 20 and the presenter core r = 12.
  const double scale = picture.width / 320.0;
  const auto screenCore = Erode(screen.mask, picture, std::max(1, static_cast<int>(std::lround(5 * scale))));
  const auto presenter = PresenterOf(notScreen, picture);
  const auto presenterCore = Erode(presenter, picture, std::max(1, static_cast<int>(std::lround(3 * scale))));

  // Each channel takes its own median over the screen pixels. The colour stays (0, 1, 0) when no
  // screen was found.
  SetUpRgb screenColour{0.0, 1.0, 0.0};
  if (!screen.pixels.empty()) {
    std::vector<double> r;
    std::vector<double> g;
    std::vector<double> b;
    for (const std::size_t i : screen.pixels) {
      r.push_back(picture.rgb[i].r);
      g.push_back(picture.rgb[i].g);
      b.push_back(picture.rgb[i].b);
    }
    screenColour = {UpperMedian(std::move(r)), UpperMedian(std::move(g)), UpperMedian(std::move(b))};
  }

  const CbCr key = ChromaOf(screenColour);
  const std::vector<double> screenD = SortedDistances(picture, screenCore, key);
  const std::vector<double> presenterD = SortedDistances(picture, presenterCore, key);

  // NoScreen when the screen colour is not green, or its eroded core holds under 1 % of the
  // pixels. For any non-empty picture 1 % of n is positive, so screenD is never empty past this
  // point.
  if (!IsGreen(screenColour) || static_cast<double>(screenD.size()) < 0.01 * static_cast<double>(n)) {
    return Verdict(KeyFitOutcome::NoScreen);
  }
  if (presenterD.empty()) return Verdict(KeyFitOutcome::Inseparable);

  // x is the 99th percentile of screen distances plus 10 %; q is the 2nd percentile of presenter
  // distances. Example: x = 0.1 and q = 0.3 give smoothness clamp(0.1, 0.02, 0.1) = 0.1. Since 0.2
  // is not above 0.27, the fit proceeds.
  const double x = At(screenD, 0.99) * 1.1;
  const double q = At(presenterD, 0.02);
  const double smoothness = std::clamp((q - x) / 2.0, 0.02, 0.1);
  if (x + smoothness > 0.9 * q) return Verdict(KeyFitOutcome::Inseparable);

  SetUpKey fit;
  fit.outcome = KeyFitOutcome::Fit;
  fit.keyColor = screenColour;
  fit.smoothness = smoothness;
  // Continuing with a 1st presenter percentile of 0.28: similarity = max(0.2688 - 0.1, 0.1) =
  // 0.1688, min = min(0.0844, 0.1) = 0.0844, max = max(0.1857, 0.23) = 0.23.
  fit.similarity = std::max(At(presenterD, 0.01) * 0.96 - smoothness, x);
  fit.min = std::min(0.5 * fit.similarity, x);
  fit.max = std::max(1.1 * fit.similarity, 1.1 * q - smoothness);
  return fit;
}

double MedianOf(const std::vector<SetUpKey>& fits, double SetUpKey::*field) {
  std::vector<double> values;
  for (const auto& fit : fits) values.push_back(fit.*field);
  return UpperMedian(std::move(values));
}

double MedianColour(const std::vector<SetUpKey>& fits, double SetUpRgb::*component) {
  std::vector<double> values;
  for (const auto& fit : fits) values.push_back(fit.keyColor.*component);
  return UpperMedian(std::move(values));
}

}  // namespace

SetUpKey FitKey(const std::vector<cv::Mat>& pictures) {
  if (pictures.empty()) throw std::invalid_argument("FitKey needs at least one picture");
  std::vector<SetUpKey> fits;
  std::size_t noScreen = 0;
  for (const cv::Mat& mat : pictures) {
    // Pictures are checked as they are reached, so a bad picture throws and the fits already made
    // are discarded.
    if (mat.empty() || mat.type() != CV_8UC3) throw std::invalid_argument("FitKey takes 8-bit BGR pictures");
    const SetUpKey one = FitOne(mat);
    if (one.outcome == KeyFitOutcome::Fit) {
      fits.push_back(one);
    } else if (one.outcome == KeyFitOutcome::NoScreen) {
      ++noScreen;
    }
  }
  const std::size_t p = pictures.size();
  const std::size_t f = fits.size();
  // At least half the pictures must fit. Otherwise the verdict is NoScreen when NoScreen pictures
  // make up at least half of those that did not fit. With 5 pictures: 2 fits and 2 NoScreen give
  // NoScreen; 2 fits and 1 NoScreen give Inseparable.
  if (2 * f < p) return Verdict(2 * noScreen < p - f ? KeyFitOutcome::Inseparable : KeyFitOutcome::NoScreen);

  SetUpKey combined;
  combined.outcome = KeyFitOutcome::Fit;
  // Each channel and field takes its own median, so the combined key can mix values from different
  // pictures.
  combined.keyColor = {MedianColour(fits, &SetUpRgb::r), MedianColour(fits, &SetUpRgb::g),
                       MedianColour(fits, &SetUpRgb::b)};
  combined.similarity = MedianOf(fits, &SetUpKey::similarity);
  combined.smoothness = MedianOf(fits, &SetUpKey::smoothness);
  combined.min = MedianOf(fits, &SetUpKey::min);
  combined.max = MedianOf(fits, &SetUpKey::max);
  return combined;
}

}  // namespace pexon::chroma
