// Ink marks and their geometry: keys, angles, turned boxes, distances, clipping, text marks and
// their cached layout, hit tests, fences, shape outlines, ids and painting one mark.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "ink/InkMark.h"
#include "ink/InkTestFonts.h"

using namespace pexon::ink;

namespace {

constexpr double kPi = std::numbers::pi;

// Points are fractions of the frame rectangle, so each test scales them by the rectangle passed to
// the call. The colour {255, 0, 0} is painted as BGRA (0, 0, 255, 255), as PaintingOneMark checks.
Mark PenMark(std::vector<Point> points, float width = 0.01f, float angle = 0) {
  Mark mark;
  mark.id = "m";
  mark.color = {255, 0, 0};
  mark.angle = angle;
  mark.shape = PenShape{width, std::move(points)};
  return mark;
}

// Every text mark starts with its top-left `at` a quarter of the way into the frame on both axes.
// The callers' expected positions depend on that.
Mark TextMark(std::string value, float size, std::optional<float> width = std::nullopt,
              std::optional<float> wrap = std::nullopt, float angle = 0) {
  Mark mark;
  mark.id = "t";
  mark.color = {0, 0, 255};
  mark.angle = angle;
  mark.shape = TextShape{size, std::move(value), {0.25f, 0.25f}, width, wrap};
  return mark;
}

// Each axis is checked on its own with the same tolerance, not by the distance between the points.
void ExpectNear(const cv::Point2d& a, const cv::Point2d& b, double eps = 1e-6) {
  EXPECT_NEAR(a.x, b.x, eps);
  EXPECT_NEAR(a.y, b.y, eps);
}

// Fonts are loaded once for the suite, before any test that lays out text.
class InkMarks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ink_test::LoadTestFonts(); }
  // The origin (100, 50) is not zero, so expected pixel positions carry it, as in 100 + 480.
  const cv::Rect2d rect_{100, 50, 1920, 1080};
};

}  // namespace

// SceneKey joins with '/' and PageKey with '#'. KeyOf reads the key back from either kind of
// anchor.
TEST(InkGeometry, KeysAndAnchors) {
  EXPECT_EQ(SceneKey("p1", "s2"), "p1/s2");
  EXPECT_EQ(PageKey("doc", 3), "doc#3");
  const Anchor scene = SceneAnchor{"p/s"};
  const Anchor keeping = PageAnchor{"d#1", true};
  const Anchor passing = PageAnchor{"d#1", false};
  EXPECT_EQ(KeyOf(scene), "p/s");
  EXPECT_EQ(KeyOf(keeping), "d#1");
  EXPECT_EQ(PageThatKeepsInk(scene), nullptr);
  EXPECT_EQ(PageThatKeepsInk(passing), nullptr);
  // Only a page anchor whose flag is true counts as keeping ink, and the pointer returned is into
  // the variant itself. Equality also compares that flag.
  EXPECT_EQ(PageThatKeepsInk(keeping), &std::get<PageAnchor>(keeping));
  EXPECT_FALSE(keeping == passing);
}

// Angles land in (-pi, pi]: -pi and 7pi both become pi, while 4 is taken down by one full turn.
TEST(InkGeometry, NormalAngles) {
  const std::pair<double, double> cases[] = {{-kPi, kPi}, {4, 4 - 2 * kPi}, {0.5, 0.5}, {7 * kPi, kPi}, {-4, -4 + 2 * kPi}};
  for (auto [in, out] : cases) EXPECT_NEAR(NormalAngle(in), out, 1e-12) << in;
}

// The box has centre (10, 20), is 40 by 20 and is turned a quarter turn. With y pointing down, the
// local top-left (-20, -10) turns to (10, -20), which lands at (20, 0) once the centre is added.
TEST(InkGeometry, TurnedBoxes) {
  const TurnedBox box{{10, 20}, 40, 20, kPi / 2};
  const auto corners = box.Corners();
  ExpectNear(corners[0], {20, 0});  // top-left of the unturned box, turned clockwise
  ExpectNear(corners[1], {20, 40});
  ExpectNear(corners[2], {0, 40});
  ExpectNear(corners[3], {0, 0});
  ExpectNear(box.ToLocal(box.FromLocal({3, -4})), {3, -4});
  // Contains includes the edge. (10, 40) lies exactly 20 along the turned long axis.
  EXPECT_TRUE(box.Contains({10, 40}));   // on the edge
  EXPECT_FALSE(box.Contains({10, 40.01}));
  EXPECT_FALSE(box.Contains({25, 20}));
  const cv::Rect2d bounds = box.Bounds();
  EXPECT_NEAR(bounds.x, 0, 1e-9);
  EXPECT_NEAR(bounds.width, 20, 1e-9);
  EXPECT_NEAR(bounds.height, 40, 1e-9);
  // Padded adds its amount on every side, so 40 becomes 50 and 20 becomes 30.
  EXPECT_EQ(box.Padded(5).width, 50);
  EXPECT_EQ(box.Padded(5).height, 30);
  // Empty boxes never enlarge the union.
  const TurnedBox around = BoxAround({{{0, 0}, 0, 0, 0}, {{10, 10}, 20, 20, 0}, {{40, 10}, 20, 20, 0}, {{500, 500}, 0, 10, 0}});
  // The zero-size boxes are skipped. The union of x 0..20 and x 30..50, each with y 0..20, is 50
  // by 20 around (25, 10).
  ExpectNear(around.center, {25, 10});
  EXPECT_EQ(around.width, 50);
  EXPECT_EQ(around.height, 20);
  EXPECT_EQ(around.angle, 0);
}

// When the foot of the perpendicular falls past an end, the distance is to that end: (-3, 4) is 5
// from (0, 0). A zero-length segment is measured as a point.
TEST(InkGeometry, Distances) {
  EXPECT_DOUBLE_EQ(DistanceToSegment({5, 3}, {0, 0}, {10, 0}), 3);
  EXPECT_DOUBLE_EQ(DistanceToSegment({-3, 4}, {0, 0}, {10, 0}), 5);
  EXPECT_DOUBLE_EQ(DistanceToSegment({3, 4}, {0, 0}, {0, 0}), 5);
  EXPECT_DOUBLE_EQ(DistanceBetweenSegments({0, 0}, {10, 10}, {0, 10}, {10, 0}), 0);  // crossing
  EXPECT_DOUBLE_EQ(DistanceBetweenSegments({0, 0}, {10, 0}, {10, 0}, {10, 10}), 0);  // touching at an end
  EXPECT_DOUBLE_EQ(DistanceBetweenSegments({0, 0}, {10, 0}, {0, 2}, {10, 2}), 2);    // parallel
  const std::vector<cv::Point2d> square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  // A segment touching the polygon, or with an end inside it, has distance 0, and so does an empty
  // polygon.
  EXPECT_EQ(DistanceToPolygon({5, 5}, {50, 50}, square), 0);   // one end inside
  EXPECT_EQ(DistanceToPolygon({-5, 5}, {15, 5}, square), 0);   // passes through
  EXPECT_DOUBLE_EQ(DistanceToPolygon({-5, -3}, {15, -3}, square), 3);
  EXPECT_EQ(DistanceToPolygon({1, 1}, {2, 2}, {}), 0);
  EXPECT_DOUBLE_EQ(DistanceToBox({20, 5}, {30, 5}, TurnedBox{{5, 5}, 10, 10, 0}), 10);
}

// The rectangle's edges count as inside. A segment lying on x = 0 is kept whole, but one shifted
// 0.001 outside is dropped.
TEST(InkGeometry, Clipping) {
  const cv::Rect2d r(0, 0, 10, 10);
  auto onEdge = ClippedTo(cv::Point2d(0, 2), cv::Point2d(0, 8), r);
  ASSERT_TRUE(onEdge);
  ExpectNear(onEdge->first, {0, 2});
  ExpectNear(onEdge->second, {0, 8});
  EXPECT_FALSE(ClippedTo(cv::Point2d(-0.001, 2), cv::Point2d(-0.001, 8), r));
  auto through = ClippedTo(cv::Point2d(-5, 5), cv::Point2d(15, 5), r);
  ASSERT_TRUE(through);
  ExpectNear(through->first, {0, 5});
  ExpectNear(through->second, {10, 5});
  EXPECT_FALSE(ClippedTo(cv::Point2d(-5, -5), cv::Point2d(-1, 20), r));

  const auto half = ClippedTo(std::vector<cv::Point2d>{{-5, 2}, {5, 2}, {5, 8}, {-5, 8}}, r);
  ASSERT_EQ(half.size(), 4u);
  for (const auto& p : half) EXPECT_GE(p.x, 0);
  EXPECT_TRUE(ClippedTo(std::vector<cv::Point2d>{{20, 20}, {30, 20}, {30, 30}}, r).empty());
  EXPECT_TRUE(ClippedTo(std::vector<cv::Point2d>{}, r).empty());
}

TEST_F(InkMarks, EmAndWrapOfTextMarks) {
  // The em is the size times the frame width, 0.125 × 1920 = 240. A 400000-wide frame would give
  // 50000, but the em is capped at 16384.
  EXPECT_EQ(EmOf(TextMark("a", 0.125f), {0, 0, 1920, 1080}), 240);
  EXPECT_EQ(EmOf(TextMark("a", 0.125f), {0, 0, 400000, 1080}), 16384);
  struct Case {
    std::optional<float> width;
    std::optional<float> wrap;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {std::nullopt, 0.25f, 0.25 * 1920},
      {0.1f, 0.25f, double(0.1f) * 1920},
      {std::nullopt, 0.0f, std::nullopt},
      {std::nullopt, -1.0f, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  // A set width wins over wrap, 0.1 × 1920 against 0.25 × 1920. A wrap of zero or below gives no
  // wrap at all.
  for (const Case& c : cases) {
    const auto wrap = WrapOf(TextMark("a", 0.02f, c.width, c.wrap), {0, 0, 1920, 1080});
    ASSERT_EQ(wrap.has_value(), c.expected.has_value());
    if (wrap) {
      EXPECT_NEAR(*wrap, *c.expected, 1e-6);
    }
  }
  // The text-only and pen-only helpers reach the shape through std::get, so a mark of the wrong
  // kind throws.
  EXPECT_THROW(EmOf(PenMark({{0, 0}}), rect_), std::bad_variant_access);
  EXPECT_THROW(PenPath(TextMark("a", 0.02f), rect_), std::bad_variant_access);
}

// LayoutOf stores its result in the mark's laidOut and reuses it while text and em are unchanged.
// Copies share that cache.
TEST_F(InkMarks, LayoutIsCachedAndSharedByCopies) {
  Mark mark = TextMark("hello world", 0.02f);
  const TextLayout& first = LayoutOf(mark, rect_);
  const auto cache = mark.laidOut;
  ASSERT_TRUE(cache);
  EXPECT_EQ(first.impl(), LayoutOf(mark, rect_).impl());  // laid out once
  EXPECT_EQ(mark.laidOut, cache);

  const Mark copy = mark;
  EXPECT_EQ(copy.laidOut, cache);
  // Changing the value makes the next LayoutOf build a new layout for this mark only.
  std::get<TextShape>(mark.shape).value = "changed";
  LayoutOf(mark, rect_);
  EXPECT_NE(mark.laidOut, cache);
  EXPECT_EQ(copy.laidOut, cache);  // the copy keeps its old layout
  EXPECT_EQ(copy.laidOut->text, "hello world");
  EXPECT_FALSE(mark == copy);
  // A different rectangle width changes the em, and so the layout.
  LayoutOf(copy, {0, 0, 960, 540});
  // LayoutOf updates laidOut even through a const mark. An em of 0.02 × 960 instead of 0.02 × 1920
  // forces a fresh layout.
  EXPECT_NE(copy.laidOut, cache);
}

TEST_F(InkMarks, BoxesOfTextAndPenMarks) {
  const Mark text = TextMark("hi", 0.02f, std::nullopt, std::nullopt, static_cast<float>(kPi / 2));
  const TurnedBox box = BoxOf(text, rect_);
  // A text box is exactly the laid-out size and has no padding. Its turn pivots on `at`, not on
  // the centre.
  const cv::Size_<double> laidOut = LayoutOf(text, rect_).size();
  EXPECT_DOUBLE_EQ(box.width, laidOut.width);
  EXPECT_DOUBLE_EQ(box.height, laidOut.height);
  // Turned about the top-left corner `at`.
  ExpectNear(box.Corners()[0], {rect_.x + 0.25 * rect_.width, rect_.y + 0.25 * rect_.height}, 1e-3);
  EXPECT_EQ(PadOf(text, rect_), 0);

  const Mark fixed = TextMark("hi", 0.02f, 0.5f);
  EXPECT_NEAR(BoxOf(fixed, rect_).width, 0.5 * 1920, 1e-3);

  const Mark pen = PenMark({{0, 0}, {0.5f, 0.5f}}, 0.01f, 0.3f);
  const TurnedBox content = ContentOf(pen, rect_);
  // The points map to (100, 50) and (1060, 590), so the content box is centred at (580, 320) and
  // is 960 wide, keeping the mark's own angle.
  ExpectNear(content.center, {100 + 480, 50 + 270});
  EXPECT_EQ(content.width, 960);
  EXPECT_EQ(content.angle, 0.3f);
  // The padding is half the stroke width, 0.01 × 1920 / 2 = 9.6. BoxOf adds it on both sides.
  EXPECT_NEAR(PadOf(pen, rect_), 9.6, 1e-5);
  EXPECT_NEAR(BoxOf(pen, rect_).width, 960 + 19.2, 1e-4);

  // A pen mark with no points collapses to a zero-size box at the frame origin.
  const TurnedBox empty = ContentOf(PenMark({}), rect_);
  ExpectNear(empty.center, {100, 50});
  EXPECT_EQ(empty.width, 0);
  EXPECT_EQ(empty.height, 0);
}

TEST_F(InkMarks, PenPathTurnsAboutTheBoundsCentre) {
  const Mark pen = PenMark({{0, 0}, {0.5f, 0}}, 0.01f, static_cast<float>(kPi / 2));
  const auto path = PenPath(pen, rect_);
  ASSERT_EQ(path.size(), 2u);
  // Unturned, the ends are (100, 50) and (1060, 50) around the centre (580, 50). A quarter turn
  // puts them 480 above and below that centre.
  ExpectNear(path[0], {100 + 480, 50 - 480}, 1e-3);
  ExpectNear(path[1], {100 + 480, 50 + 480}, 1e-3);
}

TEST_F(InkMarks, CaretsAndWidths) {
  Mark mark = TextMark("ab", 0.02f);
  const TextLayout& layout = LayoutOf(mark, rect_);
  const auto [top, bottom] = CaretOf(mark, rect_, 1);
  const cv::Point2d at(rect_.x + 0.25 * rect_.width, rect_.y + 0.25 * rect_.height);
  ExpectNear(top, at + cv::Point2d(layout.CaretAt(1).x, 0), 1e-3);
  // The caret runs from the top of the layout down 1.25 em.
  ExpectNear(bottom, top + cv::Point2d(0, 1.25 * layout.em()), 1e-3);

  // Moving the start edge of a box turned by 90 degrees moves `at` along the frame's y axis.
  Mark turned = TextMark("ab", 0.02f, 0.2f, std::nullopt, static_cast<float>(kPi / 2));
  const Point before = std::get<TextShape>(turned.shape).at;
  // Shrinking the width from 0.2 to 0.1 of 1920 moves the start edge by 192 pixels. On a
  // quarter-turned box that shift lands on the frame's y axis, stored as 192 / 1080 in `at.y`.
  SetWidth(turned, rect_, 0.1 * rect_.width, Along::start);
  const TextShape& after = std::get<TextShape>(turned.shape);
  EXPECT_NEAR(*after.width, 0.1f, 1e-6);
  EXPECT_NEAR(after.at.x, before.x, 1e-6);
  EXPECT_NEAR((after.at.y - before.y) * rect_.height, 0.1 * rect_.width, 1e-2);
  // Moving the end edge leaves `at`.
  SetWidth(turned, rect_, 0.3 * rect_.width, Along::end);
  EXPECT_EQ(std::get<TextShape>(turned.shape).at, after.at);
}

TEST_F(InkMarks, MoveFitAndReanchor) {
  Mark pen = PenMark({{0.1f, 0.1f}, {0.3f, 0.2f}});
  // Offsets are in pixels. Dividing by the frame, 192 / 1920 and 108 / 1080 both add 0.1 to the
  // stored fractions.
  MoveBy(pen, rect_, {192, 108});
  EXPECT_NEAR(std::get<PenShape>(pen.shape).points[0].x, 0.2f, 1e-6);
  EXPECT_NEAR(std::get<PenShape>(pen.shape).points[1].y, 0.3f, 1e-6);

  // Fitting a pen mark into a box twice its size scales the points about the new centre.
  const TurnedBox content = ContentOf(pen, rect_);
  // The target angle 3pi is normalised and stored as pi.
  Fit(pen, rect_, {{1000, 500}, content.width * 2, content.height * 2, 3 * kPi}, 384);
  const TurnedBox fitted = ContentOf(pen, rect_);
  ExpectNear(fitted.center, {1000, 500}, 1e-3);
  EXPECT_NEAR(fitted.width, content.width * 2, 1e-3);
  EXPECT_NEAR(pen.angle, kPi, 1e-6);

  // A text mark grows no further than the largest em.
  Mark text = TextMark("ab", 0.02f, std::nullopt, 0.5f);
  const TurnedBox textBox = ContentOf(text, rect_);
  // A tenfold box would need an em well past 0.05 × 1920 = 96 pixels. The size stops at 0.05, a
  // factor of 2.5 over 0.02, and wrap grows by the same factor, 0.5 × 2.5 = 1.25.
  Fit(text, rect_, {textBox.center, textBox.width * 10, textBox.height * 10, 0}, 0.05 * rect_.width);
  EXPECT_NEAR(std::get<TextShape>(text.shape).size, 0.05f, 1e-6);
  EXPECT_NEAR(*std::get<TextShape>(text.shape).wrap, 1.25f, 1e-5);
  ExpectNear(ContentOf(text, rect_).center, textBox.center, 1e-2);

  // Reanchoring keeps the pixel size and position, moved by the offset.
  const cv::Rect2d to(0, 0, 960, 540);
  // The new frame is half as wide, so each stored fraction doubles: size 0.02 becomes 0.04 and
  // width 0.1 becomes 0.2. The pixel position of `at` is kept, plus the offset.
  const Mark moved = Reanchored(TextMark("ab", 0.02f, 0.1f), rect_, to, {10, 20});
  const TextShape& t = std::get<TextShape>(moved.shape);
  EXPECT_NEAR(t.size, 0.04f, 1e-6);
  EXPECT_NEAR(*t.width, 0.2f, 1e-6);
  EXPECT_NEAR(t.at.x * 960, 100 + 0.25 * 1920 + 10, 1e-3);
  EXPECT_NEAR(t.at.y * 540, 50 + 0.25 * 1080 + 20, 1e-3);
  EXPECT_EQ(moved.id, "t");
}

TEST_F(InkMarks, PushInsideKeepsTheGroupTogether) {
  const cv::Rect2d r(0, 0, 1000, 1000);
  std::vector<Mark> marks{PenMark({{0.9f, 0.5f}, {1.05f, 0.5f}}, 0.001f), PenMark({{1.0f, 0.6f}, {1.08f, 0.6f}}, 0.001f)};
  const float gap = std::get<PenShape>(marks[1].shape).points[0].x - std::get<PenShape>(marks[0].shape).points[0].x;
  // Both marks poke past x = 1000, and they are shifted by one shared amount. That is why their x
  // gap is unchanged afterwards.
  PushInside(marks, r);
  for (const Mark& m : marks) {
    const cv::Rect2d b = BoxOf(m, r).Bounds();
    EXPECT_LE(b.x + b.width, 1000 + 1e-3);
  }
  EXPECT_NEAR(std::get<PenShape>(marks[1].shape).points[0].x - std::get<PenShape>(marks[0].shape).points[0].x, gap, 1e-5);
  std::vector<Mark> none;
  PushInside(none, r);
}

// The dot's stroke radius is 5 pixels. With a tolerance of 7, a grab reaches 12 from (200, 200),
// so y = 212 hits and y = 213 misses.
TEST_F(InkMarks, GrabbingAndErasingAtTheVisibleEdge) {
  const cv::Rect2d r(0, 0, 1000, 1000);
  const cv::Rect2d visible(0, 0, 500, 500);
  const Mark dot = PenMark({{0.2f, 0.2f}}, 0.01f);  // 10 pixels wide, at (200, 200)
  EXPECT_TRUE(Grabbed(dot, r, visible, {200, 212}, 7));
  EXPECT_FALSE(Grabbed(dot, r, visible, {200, 213}, 7));
  // The eraser segment at y = 215 is 15 away, which fits within radius 5 plus eraser 10. At y =
  // 216 it is 16 away and misses.
  EXPECT_TRUE(Erased(dot, r, visible, {190, 215}, {210, 215}, 10));
  EXPECT_FALSE(Erased(dot, r, visible, {190, 216}, {210, 216}, 10));

  // Only the part of the line inside the visible rectangle, edge included, can be grabbed.
  const Mark line = PenMark({{0.1f, 0.5f}, {0.9f, 0.5f}}, 0.002f);  // along y = 500, the visible edge
  EXPECT_TRUE(Grabbed(line, r, visible, {300, 500}, 1));
  EXPECT_FALSE(Grabbed(line, r, visible, {300, 501}, 100));   // outside the visible part
  EXPECT_FALSE(Grabbed(line, r, visible, {700, 500}, 100));   // that part of the line is not shown
  EXPECT_TRUE(Grabbed(line, r, visible, {499, 499}, 1));

  const Mark empty = PenMark({});
  EXPECT_FALSE(Grabbed(empty, r, visible, {0, 0}, 100));
  EXPECT_FALSE(Erased(empty, r, visible, {0, 0}, {10, 10}, 100));
  EXPECT_FALSE(Shows(empty, r, {10, 10, 100, 100}));

  Mark text = TextMark("hello", 0.05f);
  const TurnedBox box = BoxOf(text, r);
  EXPECT_TRUE(Grabbed(text, r, r, box.center, 0));
  // For text, a tolerance of 1000 still misses a point half a box height outside the box.
  EXPECT_FALSE(Grabbed(text, r, r, box.center + cv::Point2d(0, box.height), 1000));
  // The segment ends 3 pixels above the box, so an eraser radius of 3.5 reaches it and 2.5 does
  // not.
  EXPECT_TRUE(Erased(text, r, r, box.center - cv::Point2d(0, box.height / 2 + 5),
                     box.center - cv::Point2d(0, box.height / 2 + 3), 3.5));
  EXPECT_FALSE(Erased(text, r, r, box.center - cv::Point2d(0, box.height / 2 + 5),
                      box.center - cv::Point2d(0, box.height / 2 + 3), 2.5));
  EXPECT_TRUE(Shows(text, r, r));
  EXPECT_FALSE(Shows(text, r, {900, 900, 50, 50}));
}

TEST(InkGeometry, Fences) {
  const cv::Rect2d limit(0, 0, 100, 100);
  const cv::Rect2d out(-30, 10, 50, 50);  // already 30 out on the left
  const Fence fence = FenceOf(out, limit);
  // The rectangle already sits 30 past the left limit, and the allowance keeps it from going
  // further out. There is no allowance on the right.
  EXPECT_NEAR(fence.allowance.left, 29.99, 1e-9);
  EXPECT_EQ(fence.allowance.right, 0);
  ExpectNear(Fenced({-10, 0}, {fence}), {0, 0});
  ExpectNear(Fenced({10, 0}, {fence}), {10, 0});
  // The right edge is at 20, so a move of 100 right is cut to 80 and stops at the limit.
  ExpectNear(Fenced({100, 0}, {fence}), {80, 0});
  EXPECT_TRUE(Within(OverflowOf(out, limit), Overflow{29.995, 0, 0, 0}));
  EXPECT_FALSE(Within(OverflowOf({-31, 10, 50, 50}, limit), fence.allowance));
  EXPECT_FALSE(Within(OverflowOf({60, 10, 50, 50}, limit), fence.allowance));

  // A rectangle wider than the limit is offset by half the excess, -50. Otherwise it is the
  // smallest shift per axis: -30 in x and +10 in y.
  ExpectNear(Inside({0, 0, 300, 50}, {0, 0, 200, 200}), {-50, 0});
  ExpectNear(Inside({180, -10, 50, 50}, {0, 0, 200, 200}), {-30, 10});

  // Back returns the move that brings an overflowing edge in. The right edge at 130 needs -30,
  // while an allowance of 25 lets a left overflow of 20 stand.
  ExpectNear(Back({80, 0, 50, 50}, limit, Overflow{}), {-30, 0});
  ExpectNear(Back({-20, 0, 50, 50}, limit, Overflow{}), {20, 0});
  ExpectNear(Back({-20, 0, 50, 50}, limit, Overflow{25, 0, 0, 0}), {0, 0});
  ExpectNear(Back({0, 70, 50, 50}, limit, Overflow{}), {0, -20});
}

// The search runs over [0, 1]. A predicate true everywhere gives 1, and one false everywhere gives
// 0.
TEST(InkGeometry, LastAllowedBisectsSixteenTimes) {
  EXPECT_EQ(LastAllowed([](double) { return true; }), 1);
  EXPECT_EQ(LastAllowed([](double) { return false; }), 0);
  const double last = LastAllowed([](double f) { return f <= 0.3; });
  EXPECT_LE(last, 0.3);
  EXPECT_GT(last, 0.3 - 1.0 / 65536);
  int calls = 0;
  LastAllowed([&](double) {
    ++calls;
    return false;
  });
  // Sixteen halvings leave the result within 1/65536. The call count shows the predicate is
  // evaluated 17 times.
  EXPECT_EQ(calls, 17);
}

TEST(InkGeometry, ShapePaths) {
  EXPECT_EQ(ShapePath(Tool::ellipse, {0, 0}, {100, 50}, false, 32).size(), 73u);
  const auto ellipse = ShapePath(Tool::ellipse, {0, 0}, {100, 50}, false, 32);
  // The ellipse path is closed, its first and last points equal, and it starts at the right middle
  // (100, 25).
  EXPECT_EQ(ellipse.front(), ellipse.back());
  ExpectNear(ellipse.front(), {100, 25});
  const auto rectangle = ShapePath(Tool::rectangle, {0, 0}, {100, 50}, false, 32);
  // The rectangle outline has eight points, with each corner repeated. A zero-size drag collapses
  // to the single start point.
  ASSERT_EQ(rectangle.size(), 8u);
  EXPECT_EQ(rectangle[1], cv::Point2d(100, 0));
  EXPECT_EQ(rectangle[2], cv::Point2d(100, 0));
  EXPECT_EQ(rectangle[5], cv::Point2d(0, 50));
  EXPECT_EQ(ShapePath(Tool::arrow, {0, 0}, {100, 50}, false, 32).size(), 8u);
  EXPECT_EQ(ShapePath(Tool::rectangle, {3, 4}, {3, 4}, false, 32), (std::vector<cv::Point2d>{{3, 4}}));
  // A square rectangle takes the longer side with the drag's signs.
  EXPECT_EQ(ShapePath(Tool::rectangle, {0, 0}, {-10, 4}, true, 32)[3], cv::Point2d(-10, 10));

  // With the constrained flag, the arrow keeps the drag length, sqrt(101), but points straight
  // along x.
  const auto arrow = ShapePath(Tool::arrow, {0, 0}, {10, 1}, true, 32);
  EXPECT_NEAR(arrow[1].x, std::sqrt(101.0), 1e-9);
  EXPECT_NEAR(arrow[1].y, 0, 1e-9);

  const auto short_arrow = ShapePath(Tool::arrow, {0, 0}, {20, 0}, false, 32);
  // On a 20-pixel arrow, both head lines run 10 pixels back from the tip.
  EXPECT_NEAR(cv::norm(short_arrow[3] - short_arrow[1]), 10, 1e-9);
  EXPECT_NEAR(cv::norm(short_arrow[7] - short_arrow[1]), 10, 1e-9);
  EXPECT_LT(short_arrow[3].x, 20);

  for (Tool tool : {Tool::laser, Tool::pen, Tool::eraser, Tool::text}) {
    EXPECT_FALSE(IsShape(tool));
    try {
      ShapePath(tool, {0, 0}, {1, 1}, false, 32);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "ShapePath: the tool draws no shape");
    }
  }
}

// Ids are numbered from 1 after the prefix, in order of the calls to Next.
TEST(InkGeometry, MarkIds) {
  MarkIds ids("copy:");
  EXPECT_EQ(ids.Next(), "copy:1");
  EXPECT_EQ(ids.Next(), "copy:2");
  // A 44-character prefix is accepted and a 45-character one throws.
  EXPECT_NO_THROW(MarkIds(std::string(44, 'p')));
  try {
    MarkIds(std::string(45, 'p'));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "MarkIds: prefix too long for an ink id");
  }
}

TEST_F(InkMarks, PaintingOneMark) {
  const cv::Rect2d r(0, 0, 200, 100);
  cv::Mat canvas(100, 200, CV_8UC4, cv::Scalar::all(0));
  PaintMark(canvas, {0, 0}, PenMark({{0.1f, 0.5f}, {0.9f, 0.5f}}, 0.02f), r);
  // The 0.02 × 200 = 4-pixel stroke along row 50 covers pixel (50, 100).
  EXPECT_EQ(canvas.at<cv::Vec4b>(50, 100), cv::Vec4b(0, 0, 255, 255));

  // The canvas origin shifts the painting.
  cv::Mat shifted(100, 200, CV_8UC4, cv::Scalar::all(0));
  PaintMark(shifted, {0, 20}, PenMark({{0.1f, 0.5f}, {0.9f, 0.5f}}, 0.02f), r);
  // The origin is subtracted from frame coordinates, so an origin of (0, 20) moves row 50 up to
  // row 30.
  EXPECT_EQ(shifted.at<cv::Vec4b>(30, 100), cv::Vec4b(0, 0, 255, 255));

  cv::Mat text(100, 200, CV_8UC4, cv::Scalar::all(0));
  const Mark mark = TextMark("Hello", 0.1f);
  PaintMark(text, {0, 0}, mark, r);
  EXPECT_GT(cv::countNonZero(text.reshape(1)), 50);

  // A highlighted range fills the area of its code points only.
  cv::Mat range(100, 200, CV_8UC4, cv::Scalar::all(0));
  PaintRange(range, {0, 0}, mark, r, 0, 2, {0, 255, 0}, 1.0);
  const TextLayout& layout = LayoutOf(mark, r);
  const auto rects = layout.RangeRects(0, 2);
  ASSERT_EQ(rects.size(), 1u);
  // The text's `at` is (0.25 × 200, 0.25 × 100) = (50, 25). The probe sits in the middle of the
  // first range rectangle, and a pixel 3 past its right end must stay clear.
  const cv::Point inside(static_cast<int>(50 + rects[0].width / 2), static_cast<int>(25 + rects[0].height / 2));
  EXPECT_EQ(range.at<cv::Vec4b>(inside), cv::Vec4b(0, 255, 0, 255));
  EXPECT_EQ(range.at<cv::Vec4b>(inside.y, static_cast<int>(50 + rects[0].width + 3)), cv::Vec4b(0, 0, 0, 0));
}
