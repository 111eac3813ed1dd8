// The ink board driven by its messages with explicit times and views: ids in use, tools, limits,
// laser trails, undo and redo with unshown ink, clear, disconnect, anchoring on overlapping pages,
// kept ink in the archive, and the stacking order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "ink/InkBoard.h"

using namespace pexon::ink;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Two different scene keys. Ink anchored to one scene is not shown while a view of the other is
// rendered.
const std::string kSceneA = SceneKey("p", "a");
const std::string kSceneB = SceneKey("p", "b");
// A fixed time 1000 s after the clock's epoch. Offsets such as kT0 + 699 ms are exact, and no test
// depends on the real clock.
const SteadyTime kT0 = SteadyTime{} + std::chrono::seconds(1000);

// Points in messages are fractions of this frame, 1920 x 1080 by default, with no pages unless
// given.
InkView ViewOf(const std::string& scene, std::vector<PageRect> pages = {}, cv::Size frame = {1920, 1080}) {
  return InkView{scene, std::move(pages), frame};
}

// Red ink; the width 0.005 is a fraction of the frame width.
Begin BeginOf(Tool tool, const std::string& id, Point at, const std::string& scene = kSceneA, float width = 0.005f) {
  return Begin{tool, id, {255, 0, 0}, width, scene, at};
}

// Ids in the board's stacking order, lowest first, as the AddAbove test shows.
std::vector<std::string> IdsOf(const InkBoard& board) {
  std::vector<std::string> ids;
  for (const Mark& m : board.marks()) ids.push_back(m.id);
  return ids;
}

// A horizontal pen stroke from x 0.1 to 0.9 at height y (frame fractions).
void Stroke(InkBoard& board, const std::string& id, float y, const std::string& scene = kSceneA,
            SteadyTime now = kT0) {
  board.Post(BeginOf(Tool::pen, id, {0.1f, y}, scene));
  board.Post(Extend{id, {{0.5f, y}, {0.9f, y}}, false, false});
  board.Post(End{id, "", false});
  board.Update(now);
}

class InkBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two documents, wb1 and wb2, each with a white 160 x 90 first page, in a folder unique to the
    // process and test.
    root_ = fs::temp_directory_path() / ("ink-board-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const char* document : {"wb1", "wb2"}) {
      fs::create_directories(root_ / document);
      cv::imwrite((root_ / document / "page-01.png").string(), cv::Mat(90, 160, CV_8UC3, cv::Scalar::all(255)));
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<SavedMark> Saved(InkArchive& archive, const std::string& document) {
    // Flushes the board's archive, then reads through a fresh archive, so the result reflects what
    // is on disk.
    archive.Flush();
    InkArchive reader(root_);
    return reader.Load(document);
  }

  fs::path root_;
};

}  // namespace

TEST_F(InkBoardTest, MessagesForIdsInUseOrUnknownChangeNothing) {
  InkBoard board(nullptr);
  board.Render(ViewOf(kSceneA), kT0);
  board.Post(BeginOf(Tool::pen, "mark", {0.2f, 0.2f}));
  board.Post(BeginOf(Tool::laser, "trail", {0.3f, 0.3f}));
  board.Post(BeginOf(Tool::eraser, "rub", {0.9f, 0.9f}));
  // A pen stroke appears in marks() from its Begin and stays in drawings() until its End. A laser
  // goes to trails(), an eraser to erasings().
  board.Update(kT0);
  ASSERT_EQ(board.marks().size(), 1u);

  for (const char* id : {"mark", "trail", "rub"}) {
    // Every Begin for an id already in use is ignored, whatever its tool. So are the text Begin
    // and the Extend and End for an unknown id.
    for (Tool tool : {Tool::pen, Tool::laser, Tool::eraser, Tool::rectangle}) board.Post(BeginOf(tool, id, {0.5f, 0.5f}));
  }
  board.Post(BeginOf(Tool::text, "words", {0.5f, 0.5f}));
  board.Post(Extend{"nobody", {{0.4f, 0.4f}}, false, false});
  board.Post(End{"nobody", "", true});
  EXPECT_TRUE(board.Update(kT0));

  EXPECT_EQ(IdsOf(board), std::vector<std::string>{"mark"});
  // The pen still has only its first point, because the repeated Begins added nothing.
  EXPECT_EQ(std::get<PenShape>(board.marks()[0].shape).points.size(), 1u);
  ASSERT_EQ(board.trails().size(), 1u);
  EXPECT_EQ(board.trails()[0].points.size(), 1u);
  EXPECT_EQ(board.erasings().size(), 1u);
  EXPECT_EQ(board.drawings().size(), 1u);
  EXPECT_TRUE(board.history().undo.empty());
  EXPECT_TRUE(board.selection().empty());
}

TEST_F(InkBoardTest, AShapeClickLeavesNothingWhileAPenDotStaysAndUndoes) {
  InkBoard board(nullptr);
  board.Render(ViewOf(kSceneA), kT0);
  // A shape tool begun and ended at one point leaves no mark and no undo step.
  for (Tool tool : {Tool::rectangle, Tool::ellipse, Tool::arrow}) {
    board.Post(BeginOf(tool, "click", {0.5f, 0.5f}));
    board.Post(End{"click", "", true});
    board.Update(kT0);
    EXPECT_TRUE(board.marks().empty()) << int(tool);
    EXPECT_TRUE(board.history().undo.empty()) << int(tool);
  }

  board.Post(BeginOf(Tool::rectangle, "box", {0.2f, 0.2f}));
  board.Post(Extend{"box", {{0.3f, 0.4f}}, false, false});
  board.Post(End{"box", "", true});
  board.Post(BeginOf(Tool::pen, "dot", {0.7f, 0.7f}));
  board.Post(End{"dot", "", false});
  board.Update(kT0);
  ASSERT_EQ(IdsOf(board), (std::vector<std::string>{"box", "dot"}));
  // A dragged rectangle is stored as a pen outline of at least four points. A pen click keeps its
  // single point as a dot.
  EXPECT_GE(std::get<PenShape>(board.marks()[0].shape).points.size(), 4u);
  EXPECT_EQ(std::get<PenShape>(board.marks()[1].shape).points, (std::vector<Point>{{0.7f, 0.7f}}));
  EXPECT_EQ(board.selection(), std::set<std::string>{"box"});  // "end" with select
  EXPECT_EQ(board.history().undo.size(), 2u);

  board.Post(Undo{});
  board.Update(kT0);
  EXPECT_EQ(IdsOf(board), std::vector<std::string>{"box"});
  board.Post(Redo{});
  board.Update(kT0);
  EXPECT_EQ(IdsOf(board), (std::vector<std::string>{"box", "dot"}));
}

TEST_F(InkBoardTest, TrailsAndStrokesStopAtTwentyThousandPoints) {
  InkBoard board(nullptr);
  board.Render(ViewOf(kSceneA), kT0);
  board.Post(BeginOf(Tool::laser, "laser", {0.5f, 0.5f}));
  board.Post(BeginOf(Tool::pen, "pen", {0.5f, 0.5f}));
  // 40 batches of 512 make 20,480 points for each id, more than kMaxPoints. Both the trail and the
  // stroke stop at the limit.
  const std::vector<Point> batch(512, Point{0.25f, 0.75f});
  for (int i = 0; i < 40; ++i) {
    board.Post(Extend{"laser", batch, false, false});
    board.Post(Extend{"pen", batch, false, false});
  }
  board.Update(kT0);
  ASSERT_EQ(board.trails().size(), 1u);
  EXPECT_EQ(board.trails()[0].points.size(), InkBoard::kMaxPoints);
  EXPECT_EQ(std::get<PenShape>(board.marks()[0].shape).points.size(), InkBoard::kMaxPoints);
}

TEST_F(InkBoardTest, ALaserTrailFadesForSevenHundredMillisecondsAfterItsNewestPoint) {
  InkBoard board(nullptr);
  board.Render(ViewOf(kSceneA), kT0);
  board.Post(BeginOf(Tool::laser, "laser", {0.5f, 0.5f}));
  board.Update(kT0);
  // The newest point takes the time of the Update that applies it, here kT0 + 100 ms.
  board.Post(Extend{"laser", {{0.6f, 0.5f}}, false, false});
  board.Post(End{"laser", "", false});
  const SteadyTime newest = kT0 + milliseconds(100);
  EXPECT_TRUE(board.Update(newest));
  ASSERT_EQ(board.trails().size(), 1u);
  EXPECT_TRUE(board.trails()[0].ended);
  EXPECT_TRUE(board.history().undo.empty());

  // Update returns whether anything changed. At 699 ms the trail is still fading; at 700 ms it is
  // pruned; at 800 ms there is nothing left to change.
  EXPECT_FALSE(board.Update(newest + milliseconds(699)));
  EXPECT_TRUE(board.Animating(newest + milliseconds(699)));
  // Animating ends with the fade, before any prune has run.
  EXPECT_FALSE(board.Animating(newest + milliseconds(700)));
  EXPECT_EQ(board.trails().size(), 1u);
  EXPECT_TRUE(board.Update(newest + milliseconds(700)));
  EXPECT_TRUE(board.trails().empty());
  EXPECT_FALSE(board.Update(newest + milliseconds(800)));
}

TEST_F(InkBoardTest, TheMarkPastTheLimitDropsTheLowestAndSavesItsDocumentWithoutIt) {
  InkArchive archive(root_);
  InkBoard board(&archive);
  // The page covers the whole frame and keeps its ink, so strokes anchor to wb1 page 1 and are
  // saved.
  const PageRect page{PageKey("wb1", 1), {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, true};
  board.Render(ViewOf(kSceneA, {page}), kT0);
  Stroke(board, "first", 0.5f);
  for (std::size_t i = 1; i < InkBoard::kMaxMarks; ++i) {
    Mark filler;
    filler.id = "fill" + std::to_string(i);
    filler.anchor = SceneAnchor{kSceneA};
    filler.shape = PenShape{0.01f, {{0.5f, 0.5f}}};
    // AddMark adds without an undo step. That is why the history later holds only "first" and
    // "last".
    board.AddMark(filler);
  }
  ASSERT_EQ(board.marks().size(), InkBoard::kMaxMarks);
  // Adding one mark past kMaxMarks drops the lowest in the stack, "first", and saves wb1 without
  // it. The fillers are scene ink and are not saved.
  Stroke(board, "last", 0.6f);

  EXPECT_EQ(board.marks().size(), InkBoard::kMaxMarks);
  EXPECT_EQ(board.Find("first"), nullptr);
  EXPECT_EQ(board.marks().back().id, "last");
  ASSERT_EQ(board.history().undo.size(), 2u);
  EXPECT_EQ(board.history().undo.front()[0].after->id, "first");
  const auto saved = Saved(archive, "wb1");
  ASSERT_EQ(saved.size(), 1u);  // "last" alone
  // The page rect equals the frame, so the page-relative y equals the frame y, 0.6.
  EXPECT_FLOAT_EQ(std::get<PenShape>(saved[0].shape).points[0].y, 0.6f);
}

TEST(InkHistoryTest, KeepsFiveHundredStepsAndUndoesTheNewestAcceptedOne) {
  auto step = [](const std::string& id, const std::string& scene) {
    Mark mark;
    mark.id = id;
    mark.anchor = SceneAnchor{scene};
    return Step{Edit{std::nullopt, mark}};
  };
  InkHistory history;
  // An empty step is ignored and leaves revision at 0. Amend with no step to amend throws.
  history.Record({});
  EXPECT_EQ(history.revision, 0u);
  EXPECT_THROW(history.Amend(step("x", "a")), std::logic_error);
  // 501 steps: the oldest, m0, is dropped to keep kMaxSteps. revision counts each of the 501
  // steps. Even i gives scene "a", odd gives "b".
  for (int i = 0; i <= 500; ++i) history.Record(step("m" + std::to_string(i), i % 2 ? "b" : "a"));
  ASSERT_EQ(history.undo.size(), InkHistory::kMaxSteps);
  EXPECT_EQ(history.undo.front()[0].Id(), "m1");
  EXPECT_EQ(history.revision, 501u);

  // The newest step is of scene "a"; with only "b" accepted the one before it comes back, and the
  // newer step stays where it was.
  const auto onlyB = [](const Anchor& a) { return KeyOf(a) == "b"; };
  // m500 is in scene "a", so the filter passes over it and undoes m499, the newest step it
  // accepts.
  const auto undone = history.Undo(onlyB);
  ASSERT_TRUE(undone.has_value());
  EXPECT_EQ((*undone)[0].Id(), "m499");
  EXPECT_EQ(history.undo.back()[0].Id(), "m500");
  EXPECT_EQ(history.redo.size(), 1u);
  EXPECT_FALSE(history.Undo([](const Anchor&) { return false; }).has_value());
  // Only the successful undo raised revision, from 501 to 502. The refused one left it unchanged.
  EXPECT_EQ(history.revision, 502u);

  // Amending merges by id, keeps the first before and leaves revision and redo alone.
  Mark moved;
  moved.id = "m500";
  moved.anchor = SceneAnchor{"a"};
  moved.angle = 1;
  // Both edits name m500, so they merge into the newest step's single edit. Its before stays
  // unset, from the first record, and its after becomes the newest mark, with angle 1.
  history.Amend(Step{Edit{moved, moved}, Edit{std::nullopt, moved}});
  EXPECT_EQ(history.undo.back().size(), 1u);
  EXPECT_FALSE(history.undo.back()[0].before.has_value());
  EXPECT_EQ(history.undo.back()[0].after->angle, 1.f);
  EXPECT_EQ(history.revision, 502u);
  EXPECT_EQ(history.redo.size(), 1u);

  // Recording a new step empties the redo list.
  history.Record(step("new", "a"));
  EXPECT_TRUE(history.redo.empty());
}

TEST_F(InkBoardTest, UndoSkipsInkThatIsNotShown) {
  InkBoard board(nullptr);
  board.Render(ViewOf(kSceneA), kT0);
  Stroke(board, "a1", 0.3f);
  board.Render(ViewOf(kSceneB), kT0);
  Stroke(board, "b1", 0.3f, kSceneB);
  board.Render(ViewOf(kSceneA), kT0);

  // b1 is newer but belongs to scene B, which is not shown. The first Undo removes a1. The second
  // finds no shown step, so b1 and its step remain.
  board.Post(Undo{});
  board.Update(kT0);
  EXPECT_EQ(IdsOf(board), std::vector<std::string>{"b1"});
  board.Post(Undo{});
  board.Update(kT0);
  EXPECT_EQ(IdsOf(board), std::vector<std::string>{"b1"});
  EXPECT_EQ(board.history().undo.size(), 1u);
  EXPECT_EQ(board.history().redo.size(), 1u);
}

TEST_F(InkBoardTest, AnErasedMarkComesBackAtItsOldStackingPlace) {
  InkBoard board(nullptr);
  board.Render(ViewOf(kSceneA), kT0);
  Stroke(board, "m1", 0.2f);
  Stroke(board, "m2", 0.5f);
  Stroke(board, "m3", 0.8f);

  // The eraser, 0.02 wide at y 0.5, touches only m2; m1 and m3 lie at y 0.2 and 0.8.
  board.Post(BeginOf(Tool::eraser, "rub", {0.5f, 0.5f}, kSceneA, 0.02f));
  board.Update(kT0);
  EXPECT_EQ(board.erasings().at(0).swept, std::set<std::string>{"m2"});
  EXPECT_EQ(board.marks().size(), 3u);  // swept marks stay until the stroke ends
  // Dragging back with alt restores what the stroke swept.
  board.Post(Extend{"rub", {{0.5f, 0.5f}}, true, false});
  board.Update(kT0);
  EXPECT_TRUE(board.erasings().at(0).swept.empty());
  // Moving on to y 0.51 sweeps m2 again. End removes it.
  board.Post(Extend{"rub", {{0.5f, 0.51f}}, false, false});
  board.Post(End{"rub", "", false});
  board.Update(kT0);
  EXPECT_EQ(IdsOf(board), (std::vector<std::string>{"m1", "m3"}));

  board.Post(Undo{});
  board.Update(kT0);
  // Undo restores m2 between m1 and m3, at its old place in the stack.
  EXPECT_EQ(IdsOf(board), (std::vector<std::string>{"m1", "m2", "m3"}));
}

TEST_F(InkBoardTest, ClearRemovesOnlyShownInkAndOneUndoBringsItBack) {
  InkBoard board(nullptr);
  const PageRect page{PageKey("doc", 2), {100, 100, 800, 600}, {100, 100, 800, 600}, false};
  board.Render(ViewOf(kSceneB), kT0);
  Stroke(board, "hidden", 0.5f, kSceneB);
  board.Post(BeginOf(Tool::laser, "laserB", {0.5f, 0.5f}, kSceneB));
  board.Update(kT0);
  board.Render(ViewOf(kSceneA, {page}), kT0);
  // The page spans 100..900 by 100..700 px. This stroke starts at (192, 54) px, above the page, so
  // it anchors to the scene. The next starts at (192, 540) px, inside the page.
  Stroke(board, "scene", 0.05f);
  Stroke(board, "onPage", 0.5f);
  ASSERT_TRUE(std::holds_alternative<PageAnchor>(board.Find("onPage")->anchor));
  board.Post(BeginOf(Tool::laser, "laserA", {0.5f, 0.5f}));
  board.Post(Clear{});
  board.Update(kT0);

  // Clear removes the shown scene's ink, the shown page's ink, and the shown scene's trail. Ink
  // and the laser of the unshown scene B stay.
  EXPECT_EQ(IdsOf(board), std::vector<std::string>{"hidden"});
  ASSERT_EQ(board.trails().size(), 1u);
  EXPECT_EQ(board.trails()[0].id, "laserB");

  board.Post(Undo{});
  board.Update(kT0);
  // One Undo brings back everything Clear removed, in its old order.
  EXPECT_EQ(IdsOf(board), (std::vector<std::string>{"hidden", "scene", "onPage"}));
}

TEST_F(InkBoardTest, ADisconnectFinishesStrokesAndErasings) {
  InkBoard board(nullptr);
  board.Render(ViewOf(kSceneA), kT0);
  Stroke(board, "target", 0.5f);
  board.Post(BeginOf(Tool::pen, "open", {0.1f, 0.2f}));
  board.Post(Extend{"open", {{0.2f, 0.2f}}, false, false});
  board.Post(BeginOf(Tool::eraser, "rub", {0.5f, 0.5f}, kSceneA, 0.02f));
  board.Post(BeginOf(Tool::laser, "laser", {0.5f, 0.5f}));
  board.Post(Hover{Tool::pen, {0, 0, 0}, {0.5f, 0.5f}});
  // The disconnect is queued after the messages above. The same Update applies them first, then
  // finishes the open stroke, commits the eraser's sweep of "target", ends the laser and drops the
  // hover.
  board.PostDisconnect();
  board.Update(kT0);

  EXPECT_EQ(IdsOf(board), std::vector<std::string>{"open"});
  EXPECT_TRUE(board.drawings().empty());
  EXPECT_TRUE(board.erasings().empty());
  EXPECT_TRUE(board.trails().at(0).ended);
  EXPECT_FALSE(board.hover().has_value());
  ASSERT_EQ(board.history().undo.size(), 3u);  // target, open, the erasure

  // The first Undo brings back "target" by undoing the erasure; the second removes "open".
  board.Post(Undo{});
  board.Post(Undo{});
  board.Update(kT0);
  EXPECT_EQ(IdsOf(board), std::vector<std::string>{"target"});
}

TEST_F(InkBoardTest, StrokesAnchorToTheUppermostPageUnderThemOrToTheScene) {
  InkBoard board(nullptr);
  const PageRect lower{PageKey("low", 1), {0, 0, 1000, 1000}, {0, 0, 1000, 1000}, false};
  // The second rect is the visible part. It starts at x 480, while the full rect starts at 300.
  const PageRect upper{PageKey("up", 3), {300, 500, 1000, 500}, {480, 500, 1000, 500}, true};
  board.Render(ViewOf(kSceneA, {lower, upper}), kT0);

  struct Case {
    Point at;
    Anchor anchor;
  };
  const std::vector<Case> cases = {
      {{0.4f, 0.6f}, PageAnchor{PageKey("up", 3), true}},      // both pages: the later one
      {{0.2f, 0.6f}, PageAnchor{PageKey("low", 1), false}},    // inside up's rect but not its visible part
      {{0.9f, 0.99f}, SceneAnchor{kSceneA}},                    // outside every page
      {{0.25f, 0.5f}, PageAnchor{PageKey("up", 3), true}},     // the left edge is inside
  };
  // Frame fractions times 1920 x 1080 give pixels. (0.4, 0.6) is (768, 648), inside both pages.
  // (0.2, 0.6) is (384, 648), left of 480. (0.9, 0.99) is (1728, 1069.2), outside both. 0.25 is
  // exactly 480.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "s" + std::to_string(i);
    board.Post(BeginOf(Tool::pen, id, cases[i].at));
    board.Post(End{id, "", false});
    board.Update(kT0);
    ASSERT_NE(board.Find(id), nullptr);
    EXPECT_EQ(board.Find(id)->anchor, cases[i].anchor) << i;
  }
  // Points are stored relative to the page and widths as fractions of its width.
  const Mark& onUpper = *board.Find("s0");
  const auto& pen = std::get<PenShape>(onUpper.shape);
  // Relative to the full rect, not its visible part: (768 − 300) / 1000 = 0.468 and (648 − 500) /
  // 500 = 0.296. The width is 0.005 x 1920 / 1000 = 0.0096.
  EXPECT_NEAR(pen.points[0].x, (0.4 * 1920 - 300) / 1000, 1e-5);
  EXPECT_NEAR(pen.points[0].y, (0.6 * 1080 - 500) / 500, 1e-5);
  EXPECT_NEAR(pen.width, 0.005 * 1920 / 1000, 1e-6);

  // Without a frame every anchor is the whole scene.
  InkBoard blank(nullptr);
  // A board that has rendered no view gives the scene anchor and the unit rect.
  auto [anchor, rect] = blank.AnchorAt(kSceneA, {0.5f, 0.5f});
  EXPECT_EQ(anchor, Anchor(SceneAnchor{kSceneA}));
  EXPECT_EQ(rect, cv::Rect_<float>(0, 0, 1, 1));
  // The page number follows the last '#', so a document id may itself contain '#'.
  EXPECT_EQ(SplitPageKey("a#b#12"), (std::pair<std::string, int>{"a#b", 12}));
}

TEST_F(InkBoardTest, KeptInkIsSavedPerDocumentAndLoadedOnceBelowEarlierMarks) {
  {
    // The seed archive writes wb2's two marks when it is destroyed at the closing brace.
    InkArchive seed(root_);
    seed.Save("wb2", {SavedMark{1, {0, 0, 255}, 0, PenShape{0.01f, {{0.1f, 0.1f}}}},
                      SavedMark{1, {0, 255, 0}, 0, PenShape{0.01f, {{0.2f, 0.2f}}}}});
  }
  InkArchive archive(root_);
  InkBoard board(&archive);
  const PageRect keeping{PageKey("wb1", 1), {0, 0, 960, 540}, {0, 0, 960, 540}, true};
  board.Render(ViewOf(kSceneA, {keeping}), kT0);
  // "scene" starts at (192, 972) px, below the wb1 page (0..960 by 0..540), so it is scene ink and
  // not saved. "kept" starts at (192, 270) px, on the page.
  Stroke(board, "scene", 0.9f);
  Stroke(board, "kept", 0.25f);
  ASSERT_EQ(Saved(archive, "wb1").size(), 1u);

  // A page that does not keep its ink: nothing of wb2 is loaded, nothing drawn on it is saved.
  const PageRect notKeeping{PageKey("wb2", 1), {960, 540, 960, 540}, {960, 540, 960, 540}, false};
  board.Render(ViewOf(kSceneA, {keeping, notKeeping}), kT0);
  // Showing wb2 on a page that does not keep ink loads none of its archived marks.
  EXPECT_EQ(board.marks().size(), 2u);
  board.Post(BeginOf(Tool::pen, "loose", {0.75f, 0.75f}));
  board.Post(End{"loose", "", false});
  board.Update(kT0);
  // (0.75, 0.75) is (1440, 810) px, on the wb2 page. The mark anchors there without keeping, so
  // wb2's file still holds only the two seeded marks.
  EXPECT_EQ(std::get<PageAnchor>(board.Find("loose")->anchor), (PageAnchor{PageKey("wb2", 1), false}));
  EXPECT_EQ(Saved(archive, "wb2").size(), 2u);

  // Shown as a keeping page, its archived ink loads below every earlier mark, once.
  const PageRect wb2Keeping{PageKey("wb2", 1), {960, 540, 960, 540}, {960, 540, 960, 540}, true};
  const std::int64_t bottom = board.bottom();
  // The two archived marks load with ids "saved:1" and "saved:2". They go below the lowest z from
  // before the render, so they sit under all earlier ink.
  board.Render(ViewOf(kSceneA, {keeping, wb2Keeping}), kT0);
  ASSERT_EQ(IdsOf(board), (std::vector<std::string>{"saved:1", "saved:2", "scene", "kept", "loose"}));
  EXPECT_EQ(board.marks()[0].z, bottom - 2 * InkBoard::kZStep);
  EXPECT_LT(board.marks()[1].z, board.marks()[2].z);
  EXPECT_EQ(board.marks()[0].anchor, Anchor(PageAnchor{PageKey("wb2", 1), true}));
  EXPECT_EQ(board.marks()[1].color, (Rgb{0, 255, 0}));
  // Hiding wb1 and showing it again does not load wb2's ink a second time.
  board.Render(ViewOf(kSceneA, {wb2Keeping}), kT0);
  board.Render(ViewOf(kSceneA, {keeping, wb2Keeping}), kT0);
  EXPECT_EQ(board.marks().size(), 5u);

  // Clearing the shown ink saves an empty list for each kept document.
  board.Post(Clear{});
  board.Update(kT0);
  EXPECT_TRUE(Saved(archive, "wb1").empty());
  EXPECT_TRUE(Saved(archive, "wb2").empty());
  EXPECT_TRUE(fs::exists(root_ / "wb1" / "ink.json"));
}

TEST_F(InkBoardTest, AddingAboveWithoutRoomRenumbersTheStack) {
  InkBoard board(nullptr);
  auto mark = [](const std::string& id, std::int64_t z) {
    Mark m;
    m.id = id;
    m.z = z;
    m.anchor = SceneAnchor{kSceneA};
    m.shape = PenShape{0.01f, {{0.5f, 0.5f}}};
    return m;
  };
  board.Put("a", mark("a", 10));
  board.Put("b", mark("b", 11));
  // Marks at z 10 and 11 leave no integer between them for "n". The stack is renumbered in steps
  // of kZStep, and "n" takes the midpoint between "a" and "b".
  board.AddAbove({mark("n", 0)}, {"a"});
  EXPECT_EQ(IdsOf(board), (std::vector<std::string>{"a", "n", "b"}));
  EXPECT_EQ(board.marks()[0].z, InkBoard::kZStep);
  EXPECT_EQ(board.marks()[1].z, InkBoard::kZStep + InkBoard::kZStep / 2);
  EXPECT_EQ(board.marks()[2].z, 2 * InkBoard::kZStep);
  EXPECT_EQ(board.bottom(), 0);
  EXPECT_EQ(board.top(), 2 * InkBoard::kZStep);
}

TEST(InkSpacedTest, GivesMovedRunsRoomByTheirNeighbours) {
  // S is kZStep. The moved entries are marked true.
  constexpr std::int64_t S = InkBoard::kZStep;
  struct Case {
    std::vector<std::int64_t> z;
    std::vector<bool> moved;
    std::int64_t bottom, top;
    bool ok;
    std::vector<std::int64_t> expected;
  };
  // The cases, in order. A moved mark already between its neighbours keeps its z. A mark between
  // 100 and 200 gets 150. Between 100 and 101 there is no room, so the call fails and nothing
  // changes. A run at the end is stacked above top 300 at steps of S. A run at the start is
  // stacked below bottom 50. If every mark moved, they go above top.
  const std::vector<Case> cases = {
      {{5, 7, 9}, {false, true, false}, 0, 9, true, {5, 7, 9}},              // already in order
      {{100, 0, 200}, {false, true, false}, 0, 200, true, {100, 150, 200}},  // between neighbours
      {{100, 0, 101}, {false, true, false}, 0, 101, false, {100, 0, 101}},   // no room: unchanged
      {{100, 0, 0}, {false, true, true}, 0, 300, true, {100, 300 + S, 300 + 2 * S}},  // at the end
      {{0, 0, 100}, {true, true, false}, 50, 100, true, {50 - 2 * S, 50 - S, 100}},  // at the start
      {{7, 7}, {true, true}, 0, 40, true, {40 + S, 40 + 2 * S}},                     // all moved
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<Mark> marks(cases[i].z.size());
    for (std::size_t j = 0; j < marks.size(); ++j) marks[j].z = cases[i].z[j];
    std::int64_t bottom = cases[i].bottom, top = cases[i].top;
    EXPECT_EQ(Spaced(marks, cases[i].moved, bottom, top), cases[i].ok) << i;
    std::vector<std::int64_t> got;
    for (const Mark& m : marks) got.push_back(m.z);
    EXPECT_EQ(got, cases[i].expected) << i;
    if (cases[i].ok) {
      // On success, bottom and top widen to cover the new z values.
      EXPECT_EQ(bottom, std::min(cases[i].bottom, *std::min_element(got.begin(), got.end()))) << i;
      EXPECT_EQ(top, std::max(cases[i].top, *std::max_element(got.begin(), got.end()))) << i;
    }
  }
}

TEST_F(InkBoardTest, AReaderThreadPostsWhileTheFrameThreadAppliesAndAWriterReadsTheOutbox) {
  InkArchive archive(root_);
  InkBoard board(&archive);
  const PageRect page{PageKey("wb1", 1), {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, true};
  board.Render(ViewOf(kSceneA, {page}), kT0);

  constexpr int kStrokes = 200;
  std::atomic<bool> stop{false};
  std::string lastSeen;
  // Copies the outbox's latest line each time its sequence changes. The 20 ms timeout lets it see
  // stop even when no notify arrives.
  std::thread writer([&] {
    InkOutbox& outbox = board.outbox();
    std::uint64_t seen = 0;
    std::unique_lock lock(outbox.mutex);
    while (!stop) {
      outbox.cv.wait_for(lock, milliseconds(20), [&] { return outbox.sequence != seen || stop; });
      seen = outbox.sequence;
      lastSeen = outbox.latest;
    }
  });
  // The reader thread posts 200 selecting strokes, then a disconnect, while this thread runs
  // frames.
  std::thread reader([&] {
    for (int i = 0; i < kStrokes; ++i) {
      const std::string id = "r" + std::to_string(i);
      board.Post(BeginOf(Tool::pen, id, {0.1f, 0.5f}));
      board.Post(Extend{id, {{0.2f, 0.5f}, {0.3f, 0.6f}}, false, false});
      board.Post(End{id, "", true});
    }
    board.PostDisconnect();
  });
  SteadyTime now = kT0;
  // Each frame advances 16 ms, then applies what has been posted and renders. The loop ends once
  // all 200 marks exist.
  while (board.marks().size() < std::size_t(kStrokes)) {
    now += milliseconds(16);
    board.Update(now);
    board.Render(ViewOf(kSceneA, {page}), now);
  }
  reader.join();
  // After the join, the disconnect is certainly posted. This Update applies it, which empties the
  // selection, and the Render publishes the final outbox line.
  board.Update(now);
  board.Render(ViewOf(kSceneA, {page}), now);
  stop = true;
  writer.join();

  EXPECT_EQ(board.history().undo.size(), std::size_t(kStrokes));
  EXPECT_TRUE(board.selection().empty()) << "the disconnect came last";
  // Every stroke starts at (192, 540) px, on the full-frame keeping page, so all 200 are saved to
  // wb1.
  EXPECT_EQ(Saved(archive, "wb1").size(), std::size_t(kStrokes));
  EXPECT_EQ(lastSeen, board.outbox().Latest());
}
