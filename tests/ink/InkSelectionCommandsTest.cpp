// The commands on the selection at scale 1: delete, copy, cut and paste, duplicate, nudge with its
// merged undo steps, restyle of pens and texts, and restacking.
#include "InkBoardFixture.h"

using namespace ink_test;

namespace {

// Adds two helpers to the board fixture: one sets an exact selection by clicking, and the other
// draws a column of short horizontal strokes.
class InkSelectionCommandsTest : public BoardTest {
 protected:
  // Selects exactly `ids` by adding clicks on their boxes' centres (horizontal strokes).
  void Select(const std::vector<std::string>& ids) {
    // Clearing first keeps marks selected earlier out of the set.
    Send(Deselect{});
    for (const std::string& id : ids) {
      const cv::Point2d c = Box(id).center;
      // The third field is the add flag. It is set so each click adds to the selection instead of
      // replacing it, and a Drop closes each Grab.
      Send({Grab{At(c.x, c.y), kScene, true, false, ""}, Drop{}});
    }
    ASSERT_EQ(Selection(), std::set<std::string>(ids.begin(), ids.end()));
  }
  void Strokes(int count) {
    for (int i = 0; i < count; ++i) {
      // Stroke i runs from x 0.1 to 0.3 at y 0.1 + 0.1 × i, so m0 lies at y 0.1, m2 at 0.3, and no
      // two strokes overlap.
      Pen("m" + std::to_string(i), {0.1f, 0.1f + 0.1f * i}, {0.3f, 0.1f + 0.1f * i});
    }
  }
};

}  // namespace

TEST_F(InkSelectionCommandsTest, DeleteRemovesTheSelectionAsOneStep) {
  Strokes(3);
  const std::size_t steps = board.history().undo.size();
  // With nothing selected, Delete removes nothing and records no step.
  Send(Delete{});
  EXPECT_EQ(Ids().size(), 3u);
  EXPECT_EQ(board.history().undo.size(), steps);

  Select({"m0", "m2"});
  Send(Delete{});
  EXPECT_EQ(Ids(), std::vector<std::string>{"m1"});
  ASSERT_EQ(board.history().undo.size(), steps + 1);
  // The single step holds one entry per removed mark.
  EXPECT_EQ(board.history().undo.back().size(), 2u);
  EXPECT_TRUE(Selection().empty());
  Send(Undo{});
  // Undo brings both marks back in their former stacking order.
  EXPECT_EQ(Ids(), (std::vector<std::string>{"m0", "m1", "m2"}));
}

TEST_F(InkSelectionCommandsTest, PastesAreNewMarksCentredOnThePointAndKeptInside) {
  Strokes(2);
  Select({"m0", "m1"});
  Send(Copy{});
  ASSERT_EQ(board.clipboard().entries.size(), 2u);
  Send(Deselect{});
  Send(Copy{});  // nothing selected: the clipboard keeps its contents
  ASSERT_EQ(board.clipboard().entries.size(), 2u);
  const std::size_t steps = board.history().undo.size();

  // The fixture's frame is 1920 × 1080, so the point (0.5, 0.5) is (960, 540), where the group's
  // box centre should land.
  Send(Paste{kScene, {0.5f, 0.5f}});
  EXPECT_EQ(Selection(), (std::set<std::string>{"copy:1", "copy:2"}));
  const cv::Rect2d group = Box("copy:1").Bounds() | Box("copy:2").Bounds();
  EXPECT_NEAR(group.x + group.width / 2, 960, 1e-2);
  EXPECT_NEAR(group.y + group.height / 2, 540, 1e-2);
  // Both pasted marks form a single undo step.
  EXPECT_EQ(board.history().undo.size(), steps + 1);

  // A second paste near the corner gives new ids and stays inside the frame.
  Send(Paste{kScene, {1.0f, 1.0f}});
  // Copy ids keep counting across pastes, so copy:3 and copy:4 follow copy:1 and copy:2.
  EXPECT_EQ(Selection(), (std::set<std::string>{"copy:3", "copy:4"}));
  EXPECT_LE((Box("copy:3").Bounds() | Box("copy:4").Bounds()).br().x, 1920 + 1e-3);
  EXPECT_LE((Box("copy:3").Bounds() | Box("copy:4").Bounds()).br().y, 1080 + 1e-3);
  // Pasted marks go on top of the stack.
  EXPECT_EQ(Ids().back(), "copy:4");

  // Another scene's paste is ignored.
  Send(Paste{SceneKey("p", "b"), {0.5f, 0.5f}});
  // Two strokes plus four copies make six marks, unchanged by the ignored paste.
  EXPECT_EQ(Ids().size(), 6u);

  // Cut copies, then deletes.
  Select({"m1"});
  Send(Cut{});
  EXPECT_FALSE(board.Find("m1"));
  // Cut replaces the two earlier clipboard entries with the one mark just cut.
  ASSERT_EQ(board.clipboard().entries.size(), 1u);
  EXPECT_EQ(board.clipboard().entries[0].mark.id, "m1");
}

TEST_F(InkSelectionCommandsTest, DuplicatesSitJustAboveTheirSourcesAndInside) {
  Strokes(3);
  Select({"m0", "m1"});
  const cv::Point2d c0 = Box("m0").center;
  Send(Duplicate{});
  // Each copy goes directly above its own source in the stacking order, not to the top.
  EXPECT_EQ(Ids(), (std::vector<std::string>{"m0", "copy:1", "m1", "copy:2", "m2"}));
  EXPECT_EQ(Selection(), (std::set<std::string>{"copy:1", "copy:2"}));
  // The copy sits 10 pixels right of and 10 pixels below its source.
  EXPECT_NEAR(Box("copy:1").center.x, c0.x + 10, 1e-3);
  EXPECT_NEAR(Box("copy:1").center.y, c0.y + 10, 1e-3);
  ASSERT_EQ(board.history().undo.back().size(), 2u);
  // After the insertions, the z values still rise strictly along the mark order.
  for (std::size_t i = 1; i < board.marks().size(); ++i) EXPECT_LT(board.marks()[i - 1].z, board.marks()[i].z);

  // A copy that would leave its page is pushed back inside.
  const cv::Rect page(400, 200, 800, 450);
  // The page spans x 400 to 1200 and y 200 to 650.
  Show(InkView{kScene, {PageRect{"doc#1", page, page, false}}, {1920, 1080}});
  // The stroke reaches x 1190 at y 640, so a copy moved 10 pixels right and down would pass the
  // page's edges.
  Pen("edge", At(1000, 640), At(1190, 640), true);
  Send(Duplicate{});
  const cv::Rect2d copied = Box("copy:3").Bounds();
  EXPECT_LE(copied.br().x, page.br().x + 1e-3);
  EXPECT_LE(copied.br().y, page.br().y + 1e-3);
}

TEST_F(InkSelectionCommandsTest, NudgesMergeWhileNothingElseHappens) {
  Strokes(2);
  Select({"m0"});
  const double x0 = Box("m0").center.x;
  const std::size_t steps = board.history().undo.size();
  // Five 1-pixel nudges in a row merge into a single step, so one undo takes back all 5 pixels.
  for (int i = 0; i < 5; ++i) Send(Nudge{1, 0});
  EXPECT_NEAR(Box("m0").center.x, x0 + 5, 1e-3);
  EXPECT_EQ(board.history().undo.size(), steps + 1);
  Send(Undo{});
  EXPECT_NEAR(Box("m0").center.x, x0, 1e-3);

  // A nudge, an undo, a nudge: two steps.
  Send(Nudge{0, 1});
  Send(Undo{});
  // The undo ends the merge, so this nudge starts a fresh step and empties the redo list. The next
  // nudge joins that step, leaving one more step than before.
  Send(Nudge{0, 1});
  Send(Nudge{0, 1});
  EXPECT_EQ(board.history().undo.size(), steps + 1);
  EXPECT_EQ(board.history().redo.size(), 0u);
  // Another selection starts a new step.
  Select({"m1"});
  Send(Nudge{0, 1});
  // Nudging a different selection does not merge with the previous step.
  EXPECT_EQ(board.history().undo.size(), steps + 2);
}

TEST_F(InkSelectionCommandsTest, ANudgeStopsAtThePageEdgeForTheWholeSelection) {
  const cv::Rect page(400, 200, 800, 450);
  Show(InkView{kScene, {PageRect{"doc#1", page, page, false}}, {1920, 1080}});
  Pen("near", At(1000, 300), At(1100, 300));
  Pen("far", At(500, 500), At(600, 500));
  Mark near = MarkOf("near");
  // Moves "near" so its right edge sits 40 pixels inside the page's right edge at 1200.
  MoveBy(near, cv::Rect2d(page), {page.br().x - 40 - Box("near").Bounds().br().x, 0});
  board.Put("near", near);
  Select({"near", "far"});
  const double far0 = Box("far").center.x;
  // The 100-pixel nudge is cut to the 40 pixels that "near" can still move, and "far" moves by the
  // same 40, so the selection keeps its shape.
  Send(Nudge{100, 0});
  EXPECT_NEAR(Box("near").Bounds().br().x, page.br().x, 1e-3);
  EXPECT_NEAR(Box("far").center.x, far0 + 40, 1e-3);
  // At the edge, a nudge further records nothing.
  const std::size_t steps = board.history().undo.size();
  // A nudge that can move nothing records no step.
  Send(Nudge{100, 0});
  EXPECT_EQ(board.history().undo.size(), steps);
}

TEST_F(InkSelectionCommandsTest, RestyleChangesColourAndTextSizeWithinLimits) {
  Pen("pen", {0.1f, 0.1f}, {0.3f, 0.1f}, true);
  const std::size_t steps = board.history().undo.size();
  // Restyle's fields are colour, target size and scale, in that order.
  Send(Restyle{std::nullopt, 0.05f, std::nullopt});
  EXPECT_EQ(board.history().undo.size(), steps) << "a size on a pen changes nothing";
  Send(Restyle{Rgb{1, 2, 3}, std::nullopt, std::nullopt});
  EXPECT_EQ(MarkOf("pen").color, (Rgb{1, 2, 3}));
  EXPECT_EQ(board.history().undo.size(), steps + 1);

  struct Case {
    float size;
    std::optional<float> to;
    std::optional<float> scale;
    double expected;
  };
  // The expected sizes are in units of the 1920-pixel frame width. 0.15 × 2 = 0.3 is cut to 0.2,
  // 0.0005 × 0.5 is raised to one pixel, and a target of 0.5 is cut to 0.2. With both target and
  // scale, 0.03 × 2 = 0.06 is 115.2 pixels, expected as 115 / 1920.
  for (const Case& c : {Case{0.15f, std::nullopt, 2.0f, 0.2}, Case{0.0005f, std::nullopt, 0.5f, 1.0 / 1920},
                        Case{0.02f, 0.03f, std::nullopt, 0.03}, Case{0.02f, 0.5f, std::nullopt, 0.2},
                        Case{0.02f, 0.03f, 2.0f, 115.0 / 1920}}) {
    // Each case makes a fresh text "t" and deletes it at the end, so the id can be reused.
    Send(Deselect{});
    Text("t", {0.05f, 0.05f}, "ab", c.size);
    Send(Restyle{std::nullopt, c.to, c.scale});
    EXPECT_NEAR(board.FrameSize(MarkOf("t")), c.expected, 1e-6) << c.size;
    Send(Delete{});
  }

  // Growing a text past three quarters of its page's width makes it wrap there.
  Text("long", {0.05f, 0.05f}, "abcdefghijklmnopqrst", 0.02f);
  ASSERT_FALSE(TextOf("long").wrap);
  Send(Restyle{std::nullopt, 0.1f, std::nullopt});
  ASSERT_TRUE(TextOf("long").wrap);
  EXPECT_FLOAT_EQ(*TextOf("long").wrap, 0.75f);

  // While a text is edited only it is restyled, with no step of its own.
  Send(TextOpen{"long", "r"});
  const std::size_t before = board.history().undo.size();
  Send(Restyle{Rgb{9, 9, 9}, std::nullopt, std::nullopt});
  EXPECT_EQ(MarkOf("long").color, (Rgb{9, 9, 9}));
  EXPECT_EQ(board.history().undo.size(), before);
  Send(End{"long", "r", false});
  // Closing the edit is what records the step.
  EXPECT_EQ(board.history().undo.size(), before + 1);
}

TEST_F(InkSelectionCommandsTest, OrderRestacksTheSelectionAndUndoes) {
  Strokes(4);
  Select({"m0", "m1"});
  // Front moves both selected marks above the rest, keeping their own order.
  Send(Order{OrderTo::front});
  EXPECT_EQ(Ids(), (std::vector<std::string>{"m2", "m3", "m0", "m1"}));
  for (std::size_t i = 1; i < board.marks().size(); ++i) EXPECT_LT(board.marks()[i - 1].z, board.marks()[i].z);
  Send(Undo{});
  EXPECT_EQ(Ids(), (std::vector<std::string>{"m0", "m1", "m2", "m3"}));

  Select({"m1"});
  // Forward moves m1 one place, past the next mark m2.
  Send(Order{OrderTo::forward});
  EXPECT_EQ(Ids(), (std::vector<std::string>{"m0", "m2", "m1", "m3"}));
  const std::size_t steps = board.history().undo.size();
  Select({"m3"});
  // m3 is already on top, so forward leaves the order alone and records no step.
  Send(Order{OrderTo::forward});
  EXPECT_EQ(Ids(), (std::vector<std::string>{"m0", "m2", "m1", "m3"}));
  EXPECT_EQ(board.history().undo.size(), steps);
}

TEST(RestackedTest, MovesGroupsPastTheNextShownMark) {
  // Each case gives one Stacked per position, from bottom to top, and expects the new order as
  // indices into that input.
  const Stacked s{true, true}, u{false, true}, hidden{false, false};
  using Order = std::vector<std::size_t>;
  struct Case {
    std::vector<Stacked> stacked;
    OrderTo to;
    Order expected;
  };
  // For example, {u, s, u, s} sent to the back gives {1, 3, 0, 2}: the two selected marks go under
  // the rest and keep their order.
  const std::vector<Case> cases{
      {{s, s, u, u}, OrderTo::front, {2, 3, 0, 1}},
      {{u, s, u, s}, OrderTo::back, {1, 3, 0, 2}},
      {{u, s, u, u}, OrderTo::forward, {0, 2, 1, 3}},
      {{u, u, u, s}, OrderTo::forward, {0, 1, 2, 3}},
      {{u, s, u, u}, OrderTo::backward, {1, 0, 2, 3}},
      {{s, u, u, u}, OrderTo::backward, {0, 1, 2, 3}},
      // A hidden mark never decides a move: it is jumped over.
      {{u, s, hidden, u}, OrderTo::forward, {0, 2, 3, 1}},
      // Two selected marks with only a hidden one between move as one group.
      {{s, hidden, s, u}, OrderTo::forward, {1, 3, 0, 2}},
      // Separate groups each move one step.
      {{s, u, s, u}, OrderTo::forward, {1, 0, 3, 2}},
      {{u, s, u, s}, OrderTo::backward, {1, 0, 3, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(Restacked(c.stacked, c.to), c.expected) << int(c.to);
}
