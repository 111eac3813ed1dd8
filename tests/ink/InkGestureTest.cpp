// The selection's look and gestures on a 1920-pixel-wide frame (scale 1): handles, clicks that
// select, toggle, clear or open a text, moving within fences, alt-dragging copies, resizing,
// turning with its snap, the marquee, and the geometry underneath.
#include <numbers>

#include "InkBoardFixture.h"

using namespace ink_test;

namespace {

constexpr double kDeg = std::numbers::pi / 180;

class InkGestureTest : public BoardTest {
 protected:
  void Grab(cv::Point2d p, bool add = false, bool alt = false) {
    Send(pexon::ink::Grab{At(p.x, p.y), kScene, add, alt, "g"});
  }
  void Drag(cv::Point2d p, bool shift = false) { Send(pexon::ink::Drag{At(p.x, p.y), shift}); }
  void Drop() { Send(pexon::ink::Drop{}); }
  void Click(cv::Point2d p, bool add = false) {
    Grab(p, add);
    Drop();
  }
  // A point on the horizontal stroke `id` drawn by Pen.
  cv::Point2d On(const std::string& id) { return Box(id).center; }
};

}  // namespace

TEST_F(InkGestureTest, TheLookOffersHandlesByWhatIsSelected) {
  Pen("a", {0.2f, 0.2f}, {0.3f, 0.3f}, true);
  auto look = board.Look();
  ASSERT_TRUE(look);
  EXPECT_EQ(look->handles, Handles::all);
  EXPECT_EQ(HandlesOf(look->handles).size(), 9u);
  const TurnedBox box = Box("a");
  EXPECT_NEAR(look->box.width, box.width + 16, 1e-9);
  const cv::Point2d turnHandle = look->box.center - cv::Point2d(0, look->box.height / 2 + 28);
  EXPECT_NEAR(cv::norm(HandleCentre(look->box, {0, 0, true}, 1) - turnHandle), 0, 1e-9);

  // Handles catch within 10 pixels, the later one on a tie.
  const cv::Point2d corner = HandleCentre(look->box, {1, 1, false}, 1);
  EXPECT_EQ(HandleAt(*look, corner + cv::Point2d(6, 8), 1), (Handle{1, 1, false}));
  EXPECT_FALSE(HandleAt(*look, corner + cv::Point2d(6, 8.1), 1));
  EXPECT_EQ(HandleAt(*look, turnHandle + cv::Point2d(0, -9), 1), (Handle{0, 0, true}));

  Text("t", {0.5f, 0.5f}, "words");
  look = board.Look();
  EXPECT_EQ(look->handles, Handles::text);
  EXPECT_EQ(HandlesOf(look->handles).size(), 7u);

  Send(SelectAll{});
  look = board.Look();
  EXPECT_EQ(look->handles, Handles::corners);
  EXPECT_EQ(look->boxes.size(), 2u);
  EXPECT_EQ(HandlesOf(look->handles).size(), 5u);
  EXPECT_EQ(Line()["handles"], "corners");
}

TEST_F(InkGestureTest, ClicksSelectToggleAndClear) {
  Pen("a", {0.1f, 0.2f}, {0.3f, 0.2f});
  Pen("b", {0.1f, 0.6f}, {0.3f, 0.6f});
  Click(On("a"));
  EXPECT_EQ(Selection(), std::set<std::string>{"a"});
  Click(On("b"), /*add=*/true);
  EXPECT_EQ(Selection(), (std::set<std::string>{"a", "b"}));
  // An adding click on a selected mark removes it.
  Click(On("a"), true);
  EXPECT_EQ(Selection(), std::set<std::string>{"b"});
  // With movement it moves the selection and keeps it.
  Click(On("a"), true);
  const cv::Point2d before = On("a");
  Grab(before, true);
  Drag(before + cv::Point2d(30, 0));
  Drop();
  EXPECT_EQ(Selection(), (std::set<std::string>{"a", "b"}));
  EXPECT_NEAR(On("a").x, before.x + 30, 1e-3);
  EXPECT_EQ(board.history().undo.size(), 3u);  // two strokes and one move of both

  // Empty space inside the selection box: a click clears, a drag moves everything.
  const TurnedBox both = board.Look()->box;
  const cv::Point2d inside(both.center.x, both.center.y);
  ASSERT_FALSE(board.MarkUnder(inside));
  const cv::Point2d b0 = On("b");
  Grab(inside);
  Drag(inside + cv::Point2d(0, 20));
  Drop();
  EXPECT_NEAR(On("b").y, b0.y + 20, 1e-3);
  EXPECT_EQ(Selection().size(), 2u);
  Click(inside + cv::Point2d(0, 20));
  EXPECT_TRUE(Selection().empty());
  // Empty space outside any selection starts a marquee and deselects.
  Click(On("a"));
  Click({1800, 1000});
  EXPECT_TRUE(Selection().empty());
}

TEST_F(InkGestureTest, ClickingTheOnlySelectedTextOpensItAtTheClickedCaret) {
  Text("t", {0.1f, 0.1f}, "oooooooo");
  Pen("p", {0.1f, 0.6f}, {0.3f, 0.6f});
  Click(On("t"));  // the pasted text was already the only selected mark
  ASSERT_TRUE(board.editing());
  EXPECT_EQ(board.editing()->id, "t");
  EXPECT_EQ(board.editing()->request, "g");
  EXPECT_EQ(board.editing()->caret, 4u);  // the middle of eight characters

  Send(End{"t", "g", true});
  Click(On("p"), true);
  ASSERT_EQ(Selection().size(), 2u);
  Click(On("t"));
  EXPECT_FALSE(board.editing());
}

TEST_F(InkGestureTest, AnAltDragCopiesOnceItHasGoneTenPixels) {
  Pen("a", {0.2f, 0.2f}, {0.3f, 0.2f}, true);
  const Mark original = MarkOf("a");
  const cv::Point2d start = On("a");
  Grab(start, false, /*alt=*/true);
  Drag(start + cv::Point2d(9, 0));
  EXPECT_EQ(Ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(MarkOf("a"), original);
  Drag(start + cv::Point2d(6, 8));  // 10 pixels
  ASSERT_EQ(Ids(), (std::vector<std::string>{"a", "copy:1"}));
  EXPECT_EQ(Selection(), std::set<std::string>{"copy:1"});
  Drag(start + cv::Point2d(40, 0));
  Drop();
  EXPECT_EQ(MarkOf("a"), original);
  EXPECT_NEAR(On("copy:1").x, start.x + 40, 1e-3);
  const std::size_t steps = board.history().undo.size();
  ASSERT_EQ(board.history().undo.back().size(), 1u);
  EXPECT_FALSE(board.history().undo.back()[0].before);
  Send(Undo{});
  EXPECT_EQ(Ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(board.history().undo.size(), steps - 1);
}

TEST_F(InkGestureTest, DraggingBackToTheGrabPointRestoresAndCountsAsAClick) {
  Pen("a", {0.2f, 0.2f}, {0.3f, 0.2f}, true);
  Pen("b", {0.2f, 0.6f}, {0.3f, 0.6f});
  Click(On("b"), true);
  const Mark original = MarkOf("a");
  const std::size_t steps = board.history().undo.size();
  const cv::Point2d start = On("a");
  Grab(start, true);
  Drag(start + cv::Point2d(50, 70));
  EXPECT_NE(MarkOf("a"), original);
  Drag(start);
  EXPECT_EQ(MarkOf("a"), original);
  Drop();
  EXPECT_EQ(board.history().undo.size(), steps);
  EXPECT_EQ(Selection(), std::set<std::string>{"b"});  // the adding click toggled "a" off
}

TEST_F(InkGestureTest, MovesStopAtThePageEdgeOnThatAxisOnly) {
  const cv::Rect page(400, 200, 800, 450);
  Show(InkView{kScene, {PageRect{"doc#1", page, page, false}}, {1920, 1080}});
  Pen("a", At(600, 400), At(700, 400), true);
  const cv::Rect2d before = Box("a").Bounds();
  const cv::Point2d start = On("a");
  Grab(start);
  Drag(start + cv::Point2d(1000, 30));
  EXPECT_NEAR(Box("a").Bounds().br().x, page.br().x, 1e-3);
  EXPECT_NEAR(Box("a").Bounds().y, before.y + 30, 1e-3);
  // Shift keeps only the larger component.
  Drag(start + cv::Point2d(20, 30), /*shift=*/true);
  EXPECT_NEAR(Box("a").Bounds().x, before.x, 1e-3);
  EXPECT_NEAR(Box("a").Bounds().y, before.y + 30, 1e-3);
  Drop();

  // A mark already sticking out may stay out but go no further.
  Mark out = MarkOf("a");
  MoveBy(out, cv::Rect2d(page), {page.x - Box("a").Bounds().x - 15, 0});
  board.Put("a", out);
  const double left = Box("a").Bounds().x;
  Grab(On("a"));
  Drag(On("a") + cv::Point2d(-50, 0));
  EXPECT_NEAR(Box("a").Bounds().x, left, 1e-3);
  Drag(On("a") + cv::Point2d(60, 0));
  Drop();
  EXPECT_GT(Box("a").Bounds().x, left);
}

TEST_F(InkGestureTest, TurningWithShiftSnapsTheAngleToFifteenDegrees) {
  Pen("a", {0.4f, 0.5f}, {0.6f, 0.5f}, true);
  Mark tilted = MarkOf("a");
  tilted.angle = float(7 * kDeg);
  board.Put("a", tilted);
  const auto look = board.Look();
  const cv::Point2d handle = HandleCentre(look->box, {0, 0, true}, 1);
  const cv::Point2d centre = Box("a").center;
  Grab(handle);
  ASSERT_EQ(board.gesture()->kind, InkBoard::Gesture::Kind::turn);
  // 20 degrees of pointer turn: the mark's own angle lands on 30.
  Drag(centre + Turned(handle - centre, 20 * kDeg), true);
  EXPECT_NEAR(MarkOf("a").angle, 30 * kDeg, 1e-5);
  Drag(centre + Turned(handle - centre, 20 * kDeg), false);
  EXPECT_NEAR(MarkOf("a").angle, 27 * kDeg, 1e-5);
  Drop();
  EXPECT_EQ(board.history().undo.back().size(), 1u);

  // Several marks turn together by multiples of 15 degrees.
  Pen("b", {0.4f, 0.7f}, {0.6f, 0.7f});
  Send(SelectAll{});
  const auto both = board.Look();
  const cv::Point2d h2 = HandleCentre(both->box, {0, 0, true}, 1);
  const cv::Point2d c2 = both->box.center;
  const double a0 = MarkOf("a").angle, b0 = MarkOf("b").angle;
  Grab(h2);
  Drag(c2 + Turned(h2 - c2, 22 * kDeg), true);
  EXPECT_NEAR(NormalAngle(MarkOf("a").angle - a0), 15 * kDeg, 1e-5);
  EXPECT_NEAR(NormalAngle(MarkOf("b").angle - b0), 15 * kDeg, 1e-5);
  EXPECT_NEAR(board.Look()->box.angle, 15 * kDeg, 1e-5);  // the box turns with them
  Drop();
}

TEST_F(InkGestureTest, ResizingStopsAtTheSmallestSize) {
  // A pen mark shrunk by a corner stops at 8 pixels including its stroke.
  Pen("a", At(500, 500), At(700, 600), true, 2.0f / 1920);
  const auto look = board.Look();
  const cv::Point2d corner = HandleCentre(look->box, {1, 1, false}, 1);
  Grab(corner);
  ASSERT_EQ(board.gesture()->kind, InkBoard::Gesture::Kind::resize);
  Drag(corner + cv::Point2d(-500, -500));
  EXPECT_NEAR(Box("a").width, 8, 0.01);
  EXPECT_NEAR(Box("a").height, 8, 0.01);
  Drop();

  // A text narrowed by its side handle stops at one em.
  Text("t", {0.1f, 0.1f}, "some words here");
  const auto textLook = board.Look();
  const cv::Point2d side = HandleCentre(textLook->box, {1, 0, false}, 1);
  const double left = Box("t").Bounds().x;
  Grab(side);
  Drag(side + cv::Point2d(-2000, 0));
  ASSERT_TRUE(TextOf("t").width);
  EXPECT_NEAR(*TextOf("t").width * 1920, 0.02 * 1920, 0.01);
  EXPECT_NEAR(Box("t").Bounds().x, left, 0.01);  // the opposite edge stays
  Drop();
}

TEST_F(InkGestureTest, AMarqueeSelectsOnlyMarksWhollyInside) {
  Pen("in", At(200, 200), At(300, 200));
  Pen("across", At(250, 400), At(900, 400));
  Pen("other", At(1500, 900), At(1600, 900));
  Grab({100, 100});
  EXPECT_EQ(board.gesture()->kind, InkBoard::Gesture::Kind::marquee);
  Drag({600, 600});
  Drop();
  EXPECT_EQ(Selection(), std::set<std::string>{"in"});
  // An adding marquee keeps what was selected.
  Grab({1400, 800}, true);
  Drag({1700, 1000});
  Drop();
  EXPECT_EQ(Selection(), (std::set<std::string>{"in", "other"}));
}

TEST(InkGestureGeometryTest, TurnAngleSnapsTheMarksOwnAngle) {
  const cv::Point2d c(0, 0), from(100, 0);
  struct Case {
    double pointer, base;
    bool snap;
    double expected;
  };
  for (const Case& k : {Case{20, 0, false, 20}, Case{20, 0, true, 15}, Case{20, 7, true, 23}, Case{7.5, 0, true, 15},
                        Case{-7.5, 0, true, -15}, Case{200, 0, false, -160}}) {
    const cv::Point2d to = Turned(from, k.pointer * kDeg);
    EXPECT_NEAR(TurnAngle(c, from, to, k.base * kDeg, k.snap), k.expected * kDeg, 1e-9)
        << k.pointer << " " << k.base << " " << k.snap;
  }
}

TEST(InkGestureGeometryTest, ResizedAndScaledKeepTheOppositeCorner) {
  const Held held{TurnedBox{{100, 100}, 40, 20, 0}, 0};
  // Free corner drag.
  TurnedBox r = Resized(held, {1, 1, false}, {10, 10}, false, 8);
  EXPECT_NEAR(r.width, 50, 1e-9);
  EXPECT_NEAR(r.height, 30, 1e-9);
  EXPECT_NEAR(r.center.x - r.width / 2, 80, 1e-9);
  EXPECT_NEAR(r.center.y - r.height / 2, 90, 1e-9);
  // Keeping the proportions follows the larger factor.
  r = Resized(held, {1, 1, false}, {10, 10}, true, 8);
  EXPECT_NEAR(r.width, 60, 1e-9);
  EXPECT_NEAR(r.height, 30, 1e-9);
  // An edge handle leaves the other axis alone; the smallest size holds.
  r = Resized(held, {-1, 0, false}, {100, 0}, false, 8);
  EXPECT_NEAR(r.width, 8, 1e-9);
  EXPECT_NEAR(r.height, 20, 1e-9);
  EXPECT_NEAR(r.center.x + r.width / 2, 120, 1e-9);
  // A turned box resizes along its own axes.
  const Held turned{TurnedBox{{100, 100}, 40, 20, std::numbers::pi / 2}, 0};
  r = Resized(turned, {1, 0, false}, {0, 10}, false, 8);
  EXPECT_NEAR(r.width, 50, 1e-9);
  EXPECT_NEAR(r.center.y, 105, 1e-9);
  // A mark already smaller than the smallest size keeps its size.
  r = Resized(Held{TurnedBox{{0, 0}, 4, 4, 0}, 0}, {1, 1, false}, {-10, -10}, false, 8);
  EXPECT_NEAR(r.width, 4, 1e-9);

  const std::vector<Held> two{Held{TurnedBox{{10, 10}, 20, 20, 0}, 0}, Held{TurnedBox{{50, 30}, 20, 20, 0}, 0}};
  const TurnedBox box{{30, 20}, 60, 40, 0};
  const auto scaled = Scaled(two, box, {1, 1, false}, {60, 0}, 8);
  EXPECT_NEAR(scaled[0].width, 40, 1e-9);
  EXPECT_NEAR(scaled[0].center.x, 20, 1e-9);  // fixed at the top-left corner (0, 0)
  EXPECT_NEAR(scaled[1].center.y, 60, 1e-9);
  const auto moved = Moved(two, {5, -5});
  EXPECT_EQ(moved[1].center, cv::Point2d(55, 25));
  const auto spun = TurnedAbout(two, {10, 10}, std::numbers::pi / 2);
  EXPECT_NEAR(spun[1].center.x, -10, 1e-9);
  EXPECT_NEAR(spun[1].center.y, 50, 1e-9);
  EXPECT_NEAR(spun[1].angle, std::numbers::pi / 2, 1e-9);
}
