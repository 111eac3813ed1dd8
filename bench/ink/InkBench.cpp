// Ink text and pen painting, each beside its floor: one cv::Mat::copyTo of the region it paints.
//   BM_PaintTextLevel / BM_PaintTextTurned: a 60-code-point line at a 48-pixel em, glyph cache warm,
//     floor BM_CopyTextRegion.
//   BM_LayOutParagraph: a 500-code-point paragraph wrapped at 600 pixels, floor BM_CopyTextRegion.
//   BM_PaintPen: a 500-point stroke 8 pixels wide, floor BM_CopyPenRegion.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ink/InkPaint.h"
#include "ink/InkText.h"

namespace {

using pexon::ink::LayOutText;
using pexon::ink::PaintPen;
using pexon::ink::PaintText;
using pexon::ink::TextLayout;

constexpr double kEm = 48;

const std::string& Line60() {
  static const std::string line = "The quick brown fox jumps over the lazy dog while ink dries.";
  return line;
}

std::string Paragraph500() {
  std::string text;
  while (text.size() < 500) text += "Ink marks stay on the page they were drawn on. ";
  text.resize(500);
  return text;
}

void EnsureFonts() {
  // The function-local static runs LoadInkFonts once per process, however many benchmarks call
  // this. Its result is ignored.
  static const bool loaded = pexon::ink::LoadInkFonts(PEXON_INK_FONT_DIR);
  (void)loaded;
}

void PaintLine(benchmark::State& state, double angle) {
  EnsureFonts();
  // With no width the line is laid out without wrapping, unlike the 600-pixel paragraph.
  const TextLayout layout = LayOutText(Line60(), kEm, std::nullopt);
  cv::Mat target(1080, 1920, CV_8UC4, cv::Scalar::all(0));
  // Centres the line in the 1920x1080 frame by putting the frame centre (960, 540) at the centre
  // of the layout.
  const cv::Point_<double> origin(960 - layout.size().width / 2, 540 - layout.size().height / 2);
  PaintText(target, layout, origin, angle, {10, 20, 30});  // warms the glyph cache
  for (auto _ : state) {
    PaintText(target, layout, origin, angle, {10, 20, 30});
    // Makes the painted pixels count as observed, so the compiler cannot drop the paint.
    benchmark::ClobberMemory();
  }
}

void BM_PaintTextLevel(benchmark::State& state) { PaintLine(state, 0); }
void BM_PaintTextTurned(benchmark::State& state) { PaintLine(state, std::numbers::pi / 6); }

void BM_LayOutParagraph(benchmark::State& state) {
  EnsureFonts();
  const std::string text = Paragraph500();
  for (auto _ : state) {
    // Layout happens inside the loop, so every iteration pays for the full wrap.
    TextLayout layout = LayOutText(text, kEm, 600.0);
    benchmark::DoNotOptimize(layout);
  }
}

// The region a 60-code-point line at 48 pixels per em covers.
void BM_CopyTextRegion(benchmark::State& state) {
  EnsureFonts();
  const TextLayout layout = LayOutText(Line60(), kEm, std::nullopt);
  const cv::Mat from(1080, 1920, CV_8UC4, cv::Scalar::all(7));
  cv::Mat to(1080, 1920, CV_8UC4, cv::Scalar::all(0));
  // The region is the line's layout size rounded up, placed at the origin. Where it sits does not
  // matter to a copy.
  const cv::Rect region(0, 0, static_cast<int>(std::ceil(layout.size().width)),
                        static_cast<int>(std::ceil(layout.size().height)));
  for (auto _ : state) {
    from(region).copyTo(to(region));
    benchmark::ClobberMemory();
  }
}

std::vector<cv::Point_<double>> Stroke500() {
  std::vector<cv::Point_<double>> points;
  // x runs from 100 to 1597 and y stays within 340..740, so the stroke stays inside the 1920x1080
  // target.
  for (int i = 0; i < 500; ++i) points.emplace_back(100 + i * 3.0, 540 + 200 * std::sin(i * 0.05));
  return points;
}

void BM_PaintPen(benchmark::State& state) {
  const auto points = Stroke500();
  cv::Mat target(1080, 1920, CV_8UC4, cv::Scalar::all(0));
  for (auto _ : state) {
    PaintPen(target, points, 8, {255, 0, 0});
    benchmark::ClobberMemory();
  }
}

void BM_CopyPenRegion(benchmark::State& state) {
  std::vector<cv::Point> integer;
  // cv::boundingRect takes integer points, so the coordinates are truncated here.
  for (const auto& p : Stroke500()) integer.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
  // Grows the box by 4 pixels on each side, half the pen width. For x, the bounding box starts at
  // 100 with width 1498 and becomes 96 with width 1506.
  const cv::Rect region = cv::boundingRect(integer) + cv::Size(8, 8) - cv::Point(4, 4);
  const cv::Mat from(1080, 1920, CV_8UC4, cv::Scalar::all(7));
  cv::Mat to(1080, 1920, CV_8UC4, cv::Scalar::all(0));
  for (auto _ : state) {
    from(region).copyTo(to(region));
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_PaintTextLevel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PaintTextTurned)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayOutParagraph)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyTextRegion)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PaintPen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyPenRegion)->Unit(benchmark::kMicrosecond);
