// Text editing on a board: tapping into texts and placing new ones, typing with its wrapping and
// its pushing back inside the page, ending an editing as one undo step, and pasting a text.
#include <opencv2/imgproc.hpp>

#include "InkBoardFixture.h"

using namespace ink_test;

namespace {

class InkEditingTest : public BoardTest {
 protected:
  // Opens a new empty text at `at` and types `value` into it.
  void Type(const std::string& id, Point at, const std::string& value, float size = 0.02f) {
    Send(TextAt{"r1", kScene, at, NewText{id, {0, 0, 255}, size}});
    Send(TextSet{id, value, CodePoints(value), CodePoints(value)});
  }
};

}  // namespace

TEST_F(InkEditingTest, ATapOnEmptySpacePlacesAnEmptyTextCentredOnTheTap) {
  Send(TextAt{"tap-1", kScene, {0.25f, 0.5f}, NewText{"t", {0, 0, 255}, 0.02f}});
  ASSERT_EQ(Ids(), std::vector<std::string>{"t"});
  const TextShape& text = TextOf("t");
  const double em = 0.02 * 1920;
  EXPECT_FLOAT_EQ(text.size, 0.02f);
  EXPECT_NEAR(text.at.x * 1920, 480, 1e-3);
  EXPECT_NEAR(text.at.y * 1080, 540 - 0.625 * em, 1e-3);  // the tap is in the middle of the first line
  EXPECT_FALSE(text.wrap);
  ASSERT_TRUE(board.editing());
  EXPECT_EQ(board.editing()->caret, 0u);
  EXPECT_FALSE(board.editing()->unedited);

  const auto line = Line();
  EXPECT_EQ(line["editing"]["caret"], 0);
  EXPECT_EQ(line["editing"]["request"], "tap-1");
  EXPECT_EQ(line["editing"]["text"], "");
  EXPECT_EQ(line["editing"]["id"], "t");

  // A tap elsewhere without a new text, or with an id in use, leaves the open text open.
  Send(TextAt{"tap-2", kScene, {0.8f, 0.8f}, std::nullopt});
  Send(TextAt{"tap-3", kScene, {0.8f, 0.8f}, NewText{"t", {0, 0, 255}, 0.02f}});
  EXPECT_EQ(Ids(), std::vector<std::string>{"t"});
  EXPECT_EQ(board.editing()->request, "tap-1");
  // Taps for another scene or without a frame are ignored.
  Send(TextAt{"tap-4", SceneKey("p", "b"), {0.8f, 0.8f}, NewText{"u", {0, 0, 255}, 0.02f}});
  EXPECT_EQ(Ids(), std::vector<std::string>{"t"});
}

TEST_F(InkEditingTest, ATapOnATextOpensTheUpperOneAtTheNearestCaret) {
  Text("under", {0.1f, 0.1f}, "abcdefgh");
  Text("over", {0.1f, 0.1f}, "abcdefgh");
  const TurnedBox box = Box("over");
  ASSERT_GT(box.width, 0);
  // A tap just right of the fourth character's middle: caret 4 of 8.
  const TextLayout& layout = LayoutOf(MarkOf("over"), {0, 0, 1920, 1080});
  const double x = box.center.x - box.width / 2 + (layout.CaretAt(4).x + layout.CaretAt(3).x) / 2 + 1;
  Send(TextAt{"r1", kScene, At(x, box.center.y), NewText{"fresh", {}, 0.02f}});
  ASSERT_TRUE(board.editing());
  EXPECT_EQ(board.editing()->id, "over");
  EXPECT_EQ(board.editing()->caret, 4u);
  EXPECT_EQ(board.editing()->anchor, 4u);
  EXPECT_FALSE(board.Exists("fresh"));
  EXPECT_TRUE(Selection().empty());  // the pasted text left the selection when opened

  // A second tap on the same text only moves the caret and replaces the request.
  Send(TextAt{"r2", kScene, At(box.center.x - box.width / 2 + 0.5, box.center.y), std::nullopt});
  EXPECT_EQ(board.editing()->caret, 0u);
  EXPECT_EQ(board.editing()->request, "r2");
  EXPECT_EQ(Line()["editing"]["request"], "r2");

  // "textOpen" puts the caret at the end.
  Send(TextOpen{"under", "r3"});
  EXPECT_EQ(board.editing()->id, "under");
  EXPECT_EQ(board.editing()->caret, 8u);
}

TEST_F(InkEditingTest, ATapOpensATurnedTextAtTheCaretUnderIt) {
  Text("t", {0.3f, 0.3f}, "abcdefgh");
  Mark turned = MarkOf("t");
  turned.angle = float(CV_PI / 2);
  board.Put("t", turned);
  const TurnedBox box = Box("t");
  // Along the turned text's baseline direction (down the screen), 1/8 + a bit from its start.
  const cv::Point2d start = box.FromLocal({-box.width / 2, 0});
  const TextLayout& layout = LayoutOf(MarkOf("t"), {0, 0, 1920, 1080});
  const cv::Point2d p = start + cv::Point2d(0, layout.CaretAt(2).x + 1);
  Send(TextAt{"r", kScene, At(p.x, p.y), std::nullopt});
  ASSERT_TRUE(board.editing());
  EXPECT_EQ(board.editing()->caret, 2u);
}

TEST_F(InkEditingTest, EndingAnEditingRecordsAtMostOneStep) {
  Text("t", {0.1f, 0.1f}, "old");
  const std::size_t steps = board.history().undo.size();

  Send({TextOpen{"t", "r"}, End{"t", "r", false}});
  EXPECT_EQ(board.history().undo.size(), steps) << "unchanged text";

  Send({TextOpen{"t", "r"}, TextSet{"t", "ne", 2, 2}, TextSet{"t", "new", 3, 3}, End{"t", "r", true}});
  EXPECT_EQ(TextOf("t").value, "new");
  EXPECT_EQ(board.history().undo.size(), steps + 1);
  EXPECT_EQ(Selection(), std::set<std::string>{"t"});
  Send(Undo{});
  EXPECT_EQ(TextOf("t").value, "old");

  // An "end" with another request leaves the editing open.
  Send({TextOpen{"t", "r"}, End{"t", "other", false}});
  EXPECT_TRUE(board.editing());
}

TEST_F(InkEditingTest, EmptiedTextsDisappear) {
  Text("t", {0.1f, 0.1f}, "old");
  Send({TextOpen{"t", "r"}, TextSet{"t", "", 0, 0}, End{"t", "", false}});
  EXPECT_FALSE(board.Find("t"));
  Send(Undo{});
  ASSERT_TRUE(board.Find("t"));
  EXPECT_EQ(TextOf("t").value, "old");

  const std::size_t steps = board.history().undo.size();
  Send({TextAt{"r", kScene, {0.6f, 0.6f}, NewText{"new", {}, 0.02f}}, End{"new", "", false}});
  EXPECT_FALSE(board.Find("new"));
  EXPECT_EQ(board.history().undo.size(), steps);
}

TEST_F(InkEditingTest, TypingWrapsAtThreeQuartersOrAtTheNearerEdgeButNeverBelowAnEm) {
  const std::string words = "the quick brown fox jumps over the lazy dog again and again and again and again";
  struct Case {
    const char* name;
    Point at;
    float size;
    double wrap;  // pixels; 0: no wrap
  };
  const double em = 0.02 * 1920;
  for (const Case& c : {Case{"short", {0.05f, 0.1f}, 0.02f, 0}, Case{"long", {0.05f, 0.3f}, 0.02f, 0.75 * 1920},
                        Case{"near the edge", {0.6f, 0.5f}, 0.02f, 0.4 * 1920},
                        Case{"at the edge", {0.999f, 0.7f}, 0.02f, em}}) {
    const std::string id = c.name;
    Type(id, c.at, c.wrap == 0 ? "short" : words, c.size);
    const TextShape& text = TextOf(id);
    if (c.wrap == 0) {
      EXPECT_FALSE(text.wrap) << c.name;
    } else {
      ASSERT_TRUE(text.wrap) << c.name;
      EXPECT_NEAR(*text.wrap * 1920, c.wrap, 1) << c.name;
    }
    Send(End{id, "", false});
  }

  // A text whose width was set by resizing keeps its wrapping.
  Text("fixed", {0.1f, 0.85f}, "abc");
  Mark fixed = MarkOf("fixed");
  std::get<TextShape>(fixed.shape).width = 0.1f;
  board.Put("fixed", fixed);
  Send({TextOpen{"fixed", "r"}, TextSet{"fixed", words, 3, 3}});
  EXPECT_FALSE(TextOf("fixed").wrap);
  EXPECT_EQ(TextOf("fixed").width, 0.1f);
}

TEST_F(InkEditingTest, AnOverflowingTextKeepsItsOverflowButGoesNoFurther) {
  // A page in the middle of the frame; a text sticking out below it by some pixels.
  Show(InkView{kScene, {PageRect{"doc#1", {400, 200, 800, 450}, {400, 200, 800, 450}, false}}, {1920, 1080}});
  Text("t", At(500, 300), "abc");
  Mark low = MarkOf("t");
  const cv::Rect2d page(400, 200, 800, 450);
  const double outBy = 10;
  MoveBy(low, page, {0, page.br().y + outBy - Box("t").Bounds().br().y});
  board.Put("t", low);
  ASSERT_NEAR(Box("t").Bounds().br().y, page.br().y + outBy, 1e-3);

  Send({TextOpen{"t", "r"}, TextSet{"t", "abcd", 4, 4}});
  EXPECT_NEAR(Box("t").Bounds().br().y, page.br().y + outBy, 0.05) << "kept";
  // Wrapping onto a second line would reach further down: the text is pushed back up.
  Send(TextSet{"t", std::string(30, 'w'), 30, 30});
  ASSERT_TRUE(TextOf("t").wrap);
  EXPECT_NEAR(Box("t").Bounds().br().y, page.br().y + outBy, 0.05) << "pushed back";
}

TEST_F(InkEditingTest, APastedTextIsPlacedInsideOnTopSelectedAndUndoneAsOneStep) {
  Pen("below", {0.1f, 0.5f}, {0.9f, 0.5f});
  // Pasted at the frame's right edge: pushed back inside.
  Send(TextPaste{"p", {0, 0, 255}, 0.02f, "pasted words", kScene, {0.99f, 0.5f}});
  ASSERT_EQ(Ids(), (std::vector<std::string>{"below", "p"}));
  EXPECT_LE(Box("p").Bounds().br().x, 1920 + 1e-3);
  EXPECT_EQ(Selection(), std::set<std::string>{"p"});
  EXPECT_FALSE(board.editing());
  const Mark pasted = MarkOf("p");

  Send(Undo{});
  EXPECT_EQ(Ids(), std::vector<std::string>{"below"});
  Send(Redo{});
  ASSERT_EQ(Ids(), (std::vector<std::string>{"below", "p"}));
  EXPECT_EQ(MarkOf("p"), pasted);

  // A paste with an id in use still ends an open editing.
  Send(TextOpen{"p", "r"});
  ASSERT_TRUE(board.editing());
  Send(TextPaste{"below", {0, 0, 255}, 0.02f, "x", kScene, {0.5f, 0.2f}});
  EXPECT_FALSE(board.editing());
  EXPECT_EQ(Ids().size(), 2u);
}

TEST_F(InkEditingTest, TheCaretAndTheSelectedRangeArePainted) {
  Text("t", {0.1f, 0.1f}, "abcdefgh");
  Send(TextOpen{"t", "r"});
  const TurnedBox box = Box("t");
  const auto layerAt = [&](cv::Point2d p) {
    const InkLayer& layer = board.layer();
    const cv::Point q(int(p.x) - layer.place.x, int(p.y) - layer.place.y);
    if (!cv::Rect({}, layer.pixels.size()).contains(q)) return cv::Vec4b();
    return layer.pixels.at<cv::Vec4b>(q);
  };
  // Selecting the whole text tints the range behind the glyphs; the caret stays where it was.
  Send(TextSet{"t", "abcdefgh", 0, 0});
  const cv::Mat plain = board.layer().pixels.clone();
  const cv::Rect plainPlace = board.layer().place;
  Send(TextSet{"t", "abcdefgh", 0, 8});
  ASSERT_EQ(board.layer().place, plainPlace);
  cv::Mat diff;
  cv::absdiff(plain, board.layer().pixels, diff);
  cv::Mat changed;
  cv::cvtColor(diff, changed, cv::COLOR_BGRA2GRAY);
  EXPECT_GT(cv::countNonZero(changed), int(box.width * box.height / 4));
  // The caret after the last character is drawn just right of the text.
  Send(TextSet{"t", "abcdefgh", 8, 8});
  bool caretSeen = false;
  for (int dx = -3; dx <= 3; ++dx) {
    caretSeen |= layerAt({box.center.x + box.width / 2 + dx, box.center.y})[3] > 0;
  }
  EXPECT_TRUE(caretSeen);
}
