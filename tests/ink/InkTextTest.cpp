// Ink fonts, text layout and text painting, with DejaVu Sans standing in for the three fonts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include <opencv2/imgproc.hpp>

#include "ink/InkText.h"
#include "ink/BitmapFont.h"
#include "ink/InkTestFonts.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;
using namespace pexon::ink;
using ink_test::FontDir;

namespace {

// Copies the shared font pointer while holding g_fontsMutex; the returned shared_ptr keeps that
// font set alive for the test even if another load replaces it, and it is null after a failed
// load, as MainFaceFailuresLeaveNoFonts expects.
std::shared_ptr<const Fonts> CurrentFonts() {
  std::lock_guard<std::mutex> lock(g_fontsMutex);
  return g_fonts;
}

// The bounding box of pixels with any alpha.
cv::Rect Painted(const cv::Mat& bgra) {
  // Expects a four-channel image: channel 3 is alpha, and findNonZero collects every pixel whose
  // alpha is above zero. No painted pixel gives an empty Rect, so size checks on it fail instead
  // of reading garbage.
  std::vector<cv::Mat> channels;
  cv::split(bgra, channels);
  std::vector<cv::Point> points;
  cv::findNonZero(channels[3], points);
  return points.empty() ? cv::Rect() : cv::boundingRect(points);
}

// SetUp reloads DejaVu Sans as all three fonts before every test, so each test starts from a
// loaded font set whatever an earlier test did to the shared fonts; log_ collects the "composite"
// log lines the tests read back.
class InkFonts : public ::testing::Test {
 protected:
  void SetUp() override { ink_test::LoadTestFonts(); }
  LogCapture log_{"composite"};
};

// Only groups the layout and painting tests; it shares the font loading and log capture of
// InkFonts.
class InkLayout : public InkFonts {};

}  // namespace

TEST_F(InkFonts, LoadsThreeFacesAndLogsTheFolder) {
  FontDir dir;
  dir.AddAll();
  ASSERT_TRUE(LoadInkFonts(dir.path()));
  const auto fonts = CurrentFonts();
  ASSERT_TRUE(fonts);
  ASSERT_EQ(fonts->faces.size(), 3u);
  EXPECT_EQ(fonts->faces[0]->name, "Excalifont-Regular.ttf");
  EXPECT_EQ(fonts->faces[2]->name, "NotoEmoji-Regular.ttf");
  // Loose bounds that DejaVu Sans metrics fall within, so the test checks that metrics are read,
  // not their exact values.
  EXPECT_GT(fonts->space, 0.2);
  EXPECT_GT(fonts->baseline, 0.5);
  EXPECT_LT(fonts->baseline, 1.25);
  // The success line is the last one logged, after any per-face warnings.
  EXPECT_EQ(log_.Lines().back(), "info|Ink: text fonts loaded from " + dir.path().string());
}

// Only the main face and the emoji face exist: the missing Poppins face is dropped and the
// remaining faces keep their kFontFiles order.
TEST_F(InkFonts, MissingFallbacksAreSkippedInOrder) {
  FontDir dir;
  dir.Add({"Excalifont-Regular.ttf", "NotoEmoji-Regular.ttf"});
  ASSERT_TRUE(LoadInkFonts(dir.path()));
  const auto fonts = CurrentFonts();
  ASSERT_EQ(fonts->faces.size(), 2u);
  EXPECT_EQ(fonts->faces[0]->name, "Excalifont-Regular.ttf");
  EXPECT_EQ(fonts->faces[1]->name, "NotoEmoji-Regular.ttf");
  const auto lines = log_.Lines();
  ASSERT_GE(lines.size(), 2u);
  // Second from last because the success info line is logged after the warning about the skipped
  // fallback.
  EXPECT_EQ(lines[lines.size() - 2], "warning|Ink: text goes without the fallback font Poppins-Regular.ttf: cannot read " +
                                         (dir.path() / "Poppins-Regular.ttf").string());
}

TEST_F(InkFonts, MainFaceFailuresLeaveNoFonts) {
  struct Case {
    const char* what;
    // For example, the "missing" case leaves content empty, so no Excalifont file is written at
    // all.
    std::string content;  // empty: no file
    std::string reason;
  };
  const Case cases[] = {
      {"missing", "", "cannot read "},
      {"text file", "this is not a font\n", "FreeType cannot read "},
      {"bitmap font", ink_test::kBitmapFont, ""},
  };
  for (const Case& c : cases) {
    // Loads good fonts first, so EXPECT_FALSE(CurrentFonts()) proves the failed load cleared an
    // existing font set rather than finding none to begin with.
    ink_test::LoadTestFonts();
    FontDir dir;
    if (!c.content.empty()) dir.Write("Excalifont-Regular.ttf", c.content);
    const std::string file = (dir.path() / "Excalifont-Regular.ttf").string();
    const std::string reason = c.reason.empty() ? file + " has no outlines" : c.reason + file;
    EXPECT_FALSE(LoadInkFonts(dir.path())) << c.what;
    EXPECT_FALSE(CurrentFonts()) << c.what;
    EXPECT_EQ(log_.Lines().back(),
              "error|Ink: text will not show, its font did not load from " + dir.path().string() + ": " + reason)
        << c.what;
  }
  // Without fonts text still lays out: carets and lines, no widths, no glyphs; painting draws nothing.
  const TextLayout layout = LayOutText("ab\ncd", 20, std::nullopt);
  EXPECT_EQ(layout.impl()->lines.size(), 2u);
  // One caret per code point boundary: "ab\ncd" has 5 code points, so 6 carets.
  EXPECT_EQ(layout.impl()->carets.size(), 6u);
  EXPECT_EQ(layout.size().width, 0);
  EXPECT_TRUE(layout.impl()->glyphs.empty());
  cv::Mat target(20, 20, CV_8UC4, cv::Scalar::all(0));
  PaintText(target, layout, {0, 0}, 0, {255, 0, 0});
  // reshape(1) makes every channel byte count, so any change to B, G, R or alpha would show.
  EXPECT_EQ(cv::countNonZero(target.reshape(1)), 0);
}

// Empty text still yields one hard line with a single caret. At 20 px a line is 25 px tall.
// CaretAt(5) past the end clamps to the only caret at (0, 0).
TEST_F(InkLayout, EmptyTextIsOneEmptyLine) {
  const TextLayout layout = LayOutText("", 20, std::nullopt);
  ASSERT_EQ(layout.impl()->lines.size(), 1u);
  const auto& line = layout.impl()->lines[0];
  EXPECT_EQ(line.start, 0u);
  EXPECT_EQ(line.end, 0u);
  EXPECT_FALSE(line.soft);
  EXPECT_EQ(layout.impl()->carets, std::vector<double>{0.0});
  EXPECT_EQ(layout.size(), cv::Size_<double>(0, 25));
  EXPECT_EQ(layout.CaretAt(5), cv::Point_<double>(0, 0));
  EXPECT_EQ(layout.em(), 20);
}

TEST_F(InkLayout, LineFeedsMakeParagraphs) {
  const TextLayout layout = LayOutText("a\nb", 20, std::nullopt);
  ASSERT_EQ(layout.impl()->lines.size(), 2u);
  // carets[1] is the x just after "a", its advance.
  const double aWidth = layout.impl()->carets[1];
  EXPECT_GT(aWidth, 5);
  EXPECT_EQ(layout.CaretAt(1), cv::Point_<double>(aWidth, 0));
  // Index 2 is "b", first on the second line: x restarts at 0 and y drops one line height, 25 px
  // at size 20.
  EXPECT_EQ(layout.CaretAt(2), cv::Point_<double>(0, 25));
  EXPECT_EQ(layout.size().height, 50);
  // The second line's glyph sits one line lower, at the line's start.
  ASSERT_EQ(layout.impl()->glyphs.size(), 2u);
  EXPECT_DOUBLE_EQ(layout.impl()->glyphs[1].y - layout.impl()->glyphs[0].y, 25);
  EXPECT_EQ(layout.impl()->glyphs[1].x, 0);
}

TEST_F(InkLayout, WrapBreaksAfterTheSpace) {
  const TextLayout whole = LayOutText("ab cd", 20, std::nullopt);
  const auto& c = whole.impl()->carets;
  // carets[4] ends "ab c" and carets[5] ends "ab cd", so a wrap halfway between them fits the
  // first but not the second.
  const double wrap = (c[4] + c[5]) / 2;  // fits "ab c" but not "ab cd"
  const TextLayout layout = LayOutText("ab cd", 20, wrap);
  const auto& lines = layout.impl()->lines;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].start, 0u);
  // The soft line keeps the space (indices 0 to 2), ending at 3.
  EXPECT_EQ(lines[0].end, 3u);
  EXPECT_TRUE(lines[0].soft);
  EXPECT_DOUBLE_EQ(lines[0].width, c[2]);  // the trailing space does not count
  EXPECT_EQ(lines[1].start, 3u);
  EXPECT_FALSE(lines[1].soft);
  // A wrapped line's x is the caret x of its first code point in the unwrapped run, here where "c"
  // began.
  EXPECT_DOUBLE_EQ(lines[1].x, c[3]);
  // Box width is the widest line: "ab" without its space, or "cd" measured as c[5] - c[3].
  EXPECT_DOUBLE_EQ(layout.size().width, std::max(c[2], c[5] - c[3]));
  // The soft line's end index belongs to the next line; IndexAt never returns it on the soft line.
  EXPECT_EQ(layout.CaretAt(3), cv::Point_<double>(0, 25));
  // Far right on the first row gives 2, before the space's end, not 3, which belongs to the second
  // line.
  EXPECT_EQ(layout.IndexAt({1000, 5}), 2u);
  EXPECT_EQ(layout.IndexAt({1000, 30}), 5u);
}

TEST_F(InkLayout, WrapEdgeCases) {
  // Narrower than one character: one code point per line.
  const TextLayout narrow = LayOutText("WWW", 20, 1.0);
  ASSERT_EQ(narrow.impl()->lines.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(narrow.impl()->lines[i].start, i);
    EXPECT_EQ(narrow.impl()->lines[i].end, i + 1);
  }
  // Spaces past the wrap width never break by themselves.
  const TextLayout ab = LayOutText("ab", 20, std::nullopt);
  // The wrap is just wider than "ab"; the ten trailing spaces overrun it but still stay on the
  // first line.
  const TextLayout spaces = LayOutText("ab          ", 20, ab.size().width + 1);
  EXPECT_EQ(spaces.impl()->lines.size(), 1u);
  // A text that fits is one line, even with a wrap.
  EXPECT_EQ(LayOutText("ab", 20, 1000.0).impl()->lines.size(), 1u);
}

TEST_F(InkLayout, TabsControlsAndLigatures) {
  // The advance of one space at 20 px, used to measure the tab.
  const double space = LayOutText(" ", 20, std::nullopt).impl()->carets[1];
  ASSERT_GT(space, 0);
  const auto tab = LayOutText("a\tb", 20, std::nullopt);
  // A tab advances four spaces and draws no glyph, hence two glyphs for "a\tb".
  EXPECT_NEAR(tab.impl()->carets[2] - tab.impl()->carets[1], 4 * space, 1e-9);
  EXPECT_EQ(tab.impl()->glyphs.size(), 2u);

  // The literal is split so the hex escape \x7f does not swallow "b". Both control characters get
  // carets but zero width and no glyph.
  const auto control = LayOutText("a\x01\x7f" "b", 20, std::nullopt);
  EXPECT_EQ(control.impl()->carets.size(), 5u);
  EXPECT_EQ(control.impl()->carets[1], control.impl()->carets[2]);
  EXPECT_EQ(control.impl()->carets[2], control.impl()->carets[3]);
  EXPECT_EQ(control.impl()->glyphs.size(), 2u);

  // DejaVu Sans sets "fi" as one glyph: the i's caret lies halfway through it.
  const auto fi = LayOutText("fi", 20, std::nullopt);
  ASSERT_EQ(fi.impl()->glyphs.size(), 1u);
  const auto& c = fi.impl()->carets;
  EXPECT_GT(c[2], 0);
  // The ligature's width is split evenly over its two code points, so the caret between f and i
  // sits at half of it.
  EXPECT_DOUBLE_EQ(c[1], c[2] / 2);

  // Ill-formed bytes are one replacement character each, with a caret.
  EXPECT_EQ(LayOutText("a\xff" "b", 20, std::nullopt).impl()->carets.size(), 4u);
}

TEST_F(InkLayout, SizeAndWrapAreValidated) {
  // 16384 px is still accepted; the cases below show 16384.5 is not.
  EXPECT_NO_THROW(LayOutText("a", 16384, std::nullopt));
  struct Case {
    double size;
    std::optional<double> wrap;
    const char* message;
  };
  // Messages print the value with six decimals, and NaN and infinity as "nan" and "inf".
  const Case cases[] = {
      {16384.5, std::nullopt, "LayOutText: font size 16384.500000 px"},
      {0, std::nullopt, "LayOutText: font size 0.000000 px"},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt, "LayOutText: font size nan px"},
      {-3, std::nullopt, "LayOutText: font size -3.000000 px"},
      {20, 0.0, "LayOutText: wrap width 0.000000 px"},
      {20, std::numeric_limits<double>::infinity(), "LayOutText: wrap width inf px"},
  };
  for (const Case& c : cases) {
    try {
      LayOutText("a", c.size, c.wrap);
      // Only reached when LayOutText does not throw.
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(InkLayout, IndexAtPicksTheNearestCaretOnTheRow) {
  const TextLayout layout = LayOutText("ab\ncd", 20, std::nullopt);
  const auto& c = layout.impl()->carets;
  // A point above the text picks the first line, then the caret nearest in x on it.
  EXPECT_EQ(layout.IndexAt({-50, -100}), 0u);       // above: first line
  EXPECT_EQ(layout.IndexAt({1000, -100}), 2u);      // the line feed belongs to the line it ends
  EXPECT_EQ(layout.IndexAt({c[1] + 0.1, 10}), 1u);
  EXPECT_EQ(layout.IndexAt({0, 1000}), 3u);         // below: last line
  EXPECT_EQ(layout.IndexAt({1000, 1000}), 5u);
  // c[1]/2 is equally far from carets 0 and 1; the smaller index wins.
  EXPECT_EQ(layout.IndexAt({c[1] / 2, 10}), 0u);    // a tie goes to the smaller index
  // A default TextLayout has no lines and answers index 0.
  EXPECT_EQ(TextLayout().IndexAt({5, 5}), 0u);
}

TEST_F(InkLayout, RangeRectsPerLine) {
  const TextLayout layout = LayOutText("ab\ncd", 20, std::nullopt);
  const auto& c = layout.impl()->carets;
  // An empty or reversed range yields no rectangles.
  EXPECT_TRUE(layout.RangeRects(1, 1).empty());
  EXPECT_TRUE(layout.RangeRects(3, 1).empty());
  const auto both = layout.RangeRects(1, 4);
  ASSERT_EQ(both.size(), 2u);
  // Index 1 to the end of the first line: from c[1] to c[2]; the line feed adds no width.
  EXPECT_EQ(both[0], cv::Rect_<double>(c[1], 0, c[2] - c[1], 25));
  // The second row starts at x 0 and is c[4] - c[3] wide, covering only "c".
  EXPECT_EQ(both[1], cv::Rect_<double>(0, 25, c[4] - c[3], 25));
  // Only the line feed: a zero-width rectangle at the first line's end.
  const auto feed = layout.RangeRects(2, 3);
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0], cv::Rect_<double>(c[2], 0, 0, 25));
  EXPECT_TRUE(TextLayout().RangeRects(0, 4).empty());
}

TEST_F(InkLayout, PaintTextChecksItsTarget) {
  const TextLayout layout = LayOutText("Hi", 20, std::nullopt);
  cv::Mat empty;
  // An empty target is returned early without checking its type, so both empty matrices pass.
  EXPECT_NO_THROW(PaintText(empty, layout, {0, 0}, 0, {1, 2, 3}));
  cv::Mat emptyShort(0, 0, CV_16UC1);
  EXPECT_NO_THROW(PaintText(emptyShort, layout, {0, 0}, 0, {1, 2, 3}));
  // Non-empty targets must be CV_8UC4 or CV_8UC3; one channel and 16-bit depth are both rejected.
  for (int type : {CV_8UC1, CV_16UC4}) {
    cv::Mat target(10, 10, type, cv::Scalar::all(0));
    try {
      PaintText(target, layout, {0, 0}, 0, {1, 2, 3});
      ADD_FAILURE() << type;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "PaintText: the target must be 8-bit BGRA or BGR");
    }
  }
  cv::Mat target(10, 10, CV_8UC3, cv::Scalar::all(0));
  // Each pair carries exactly one non-finite value, with the others valid, so each check is
  // reached alone.
  for (auto [origin, angle] : {std::pair{cv::Point_<double>(NAN, 0), 0.0},
                               std::pair{cv::Point_<double>(0, INFINITY), 0.0},
                               std::pair{cv::Point_<double>(0, 0), double(NAN)}}) {
    try {
      PaintText(target, layout, origin, angle, {1, 2, 3});
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "PaintText: a position or angle that is not a number");
    }
  }
}

TEST_F(InkLayout, PaintTextTurnsAboutTheBoxCentre) {
  // Two lines, the second empty: the first line lies in the upper half of the box.
  const TextLayout layout = LayOutText("Hello\n", 30, std::nullopt);
  const cv::Size_<double> box = layout.size();
  const cv::Point_<double> center(200, 200);
  // The origin puts the layout box's centre at (200, 200), the pivot the rotation is expected to
  // use.
  const cv::Point_<double> origin(center.x - box.width / 2, center.y - box.height / 2);

  cv::Mat level(400, 400, CV_8UC4, cv::Scalar::all(0));
  PaintText(level, layout, origin, 0, {255, 255, 255});
  const cv::Rect flat = Painted(level);
  // Level "Hello" is much wider than tall, and the empty second line keeps it in the box's upper
  // half, above the pivot.
  EXPECT_GT(flat.width, 2 * flat.height);
  EXPECT_LT(flat.y + flat.height, center.y + 1);  // above the centre

  cv::Mat turned(400, 400, CV_8UC4, cv::Scalar::all(0));
  // A quarter turn in image coordinates, where y grows downward, swings the upper half to the
  // right of the pivot.
  PaintText(turned, layout, origin, std::numbers::pi / 2, {255, 255, 255});
  const cv::Rect upright = Painted(turned);
  EXPECT_GT(upright.height, 2 * upright.width);
  EXPECT_GE(upright.x, center.x - 1);  // right of the centre, reading downwards
  // The turned text is as tall as the level text was wide, within 3 px for rasterising at a new
  // angle.
  EXPECT_NEAR(upright.height, flat.width, 3);
  // Opaque text sets alpha to full where the glyph covers a pixel entirely.
  double maxAlpha = 0;
  std::vector<cv::Mat> channels;
  cv::split(turned, channels);
  cv::minMaxLoc(channels[3], nullptr, &maxAlpha);
  EXPECT_EQ(maxAlpha, 255);
}

TEST_F(InkLayout, GlyphCacheIsReusedAndEmptiedPastItsBudget) {
  const auto fonts = CurrentFonts();
  cv::Mat target(100, 100, CV_8UC4, cv::Scalar::all(0));
  const TextLayout small = LayOutText("A", 40, std::nullopt);
  PaintText(target, small, {10, 10}, 0, {0, 0, 0});
  std::uint64_t firstCost = 0;
  {
    // The cache is read under its own mutex because painting changes glyphCache and cacheBytes.
    std::lock_guard<std::mutex> lock(fonts->cacheMutex);
    ASSERT_EQ(fonts->glyphCache.size(), 1u);
    firstCost = fonts->cacheBytes;
    // Each entry costs its mask's pixel count plus a fixed 104.
    EXPECT_EQ(firstCost, fonts->glyphCache.begin()->second->mask.total() + 104);
  }
  // Painting the same glyph again reuses the cached mask, so neither the count nor the cost grows.
  PaintText(target, small, {10, 10}, 0, {0, 0, 0});
  {
    std::lock_guard<std::mutex> lock(fonts->cacheMutex);
    EXPECT_EQ(fonts->glyphCache.size(), 1u);
    EXPECT_EQ(fonts->cacheBytes, firstCost);
  }
  // Large glyphs of several megabytes each pass the 32 MiB budget within a few letters.
  bool emptied = false;
  // Starts at 1 for the cached "A"; any later drop below the previous count means the cache was
  // emptied.
  std::size_t previous = 1;
  for (const char* letter : {"B", "C", "D", "E", "F", "G", "H", "K", "M", "N", "O", "Q", "W"}) {
    // 3000 px glyphs are drawn from (-500, -500), so most pixels fall off the 100x100 target, but
    // their masks are still rendered and cached.
    PaintText(target, LayOutText(letter, 3000, std::nullopt), {-500, -500}, 0, {0, 0, 0});
    std::lock_guard<std::mutex> lock(fonts->cacheMutex);
    if (fonts->glyphCache.size() < previous) {
      emptied = true;
      // After emptying, only the glyph just painted remains, and the cost counts that one entry
      // alone.
      EXPECT_EQ(fonts->glyphCache.size(), 1u);
      EXPECT_EQ(fonts->cacheBytes, fonts->glyphCache.begin()->second->mask.total() + 104);
      break;
    }
    previous = fonts->glyphCache.size();
  }
  EXPECT_TRUE(emptied);
}
