// The ink layer on small frames: kept while nothing changes, emptied once, clipped at a page's
// visible part, fading laser trails, marks swept by an eraser, the hover at two frame sizes, and
// the selection line posted as the layer is rebuilt.
#include <gtest/gtest.h>

#include "ink/InkBoard.h"

using namespace pexon::ink;
using std::chrono::milliseconds;

namespace {

const std::string kScene = SceneKey("p", "a");
const SteadyTime kT0 = SteadyTime{} + std::chrono::seconds(1000);

InkView ViewOf(std::vector<PageRect> pages = {}, cv::Size frame = {320, 180}, const std::string& scene = kScene) {
  return InkView{scene, std::move(pages), frame};
}

cv::Vec4b PixelAt(const InkLayer& layer, int x, int y) {
  if (!layer.place.contains({x, y})) return {0, 0, 0, 0};
  return layer.pixels.at<cv::Vec4b>(y - layer.place.y, x - layer.place.x);
}

void Pen(InkBoard& board, const std::string& id, Point from, Point to, float width = 0.02f,
         const std::string& scene = kScene) {
  board.Post(Begin{Tool::pen, id, {255, 0, 0}, width, scene, from});
  board.Post(Extend{id, {to}, false, false});
  board.Post(End{id, "", false});
}

}  // namespace

TEST(InkRenderTest, KeepsTheLayerUntilSomethingChangesAndEmptiesItOnce) {
  InkBoard board(nullptr);
  const InkLayer& first = board.Render(ViewOf(), kT0);
  EXPECT_TRUE(first.pixels.empty());
  EXPECT_EQ(first.revision, 0u);  // nothing was ever shown

  Pen(board, "line", {0.25f, 0.5f}, {0.75f, 0.5f});
  board.Update(kT0);
  const InkLayer& drawn = board.Render(ViewOf(), kT0);
  ASSERT_FALSE(drawn.pixels.empty());
  EXPECT_EQ(drawn.revision, 1u);
  EXPECT_EQ(drawn.pixels.type(), CV_8UC4);
  EXPECT_EQ(drawn.pixels.size(), drawn.place.size());
  // Only the stroke's surroundings: 0.02 x 320 wide, padded by 2 pixels.
  EXPECT_LT(drawn.place.width, 180);
  EXPECT_LT(drawn.place.height, 20);
  const cv::Vec4b centre = PixelAt(drawn, 160, 90);
  EXPECT_EQ(centre, cv::Vec4b(0, 0, 255, 255));  // premultiplied opaque red

  EXPECT_EQ(board.Render(ViewOf(), kT0 + milliseconds(5)).revision, 1u);
  EXPECT_EQ(board.Render(ViewOf({}, {640, 360}), kT0).revision, 2u);  // another frame size
  EXPECT_EQ(board.Render(ViewOf({}, {640, 360}), kT0).revision, 2u);

  board.Post(Clear{});
  board.Update(kT0);
  const InkLayer& emptied = board.Render(ViewOf({}, {640, 360}), kT0);
  EXPECT_TRUE(emptied.pixels.empty());
  EXPECT_EQ(emptied.place, cv::Rect());
  EXPECT_EQ(emptied.revision, 3u);
  board.Post(HoverOff{});
  board.Update(kT0);
  EXPECT_EQ(board.Render(ViewOf({}, {640, 360}), kT0).revision, 3u);

  // A frame without a size shows nothing.
  board.Post(Undo{});
  board.Update(kT0);
  EXPECT_TRUE(board.Render(ViewOf({}, {0, 0}), kT0).pixels.empty());
}

TEST(InkRenderTest, InkStopsAtThePagesVisibleEdge) {
  InkBoard board(nullptr);
  const PageRect page{PageKey("doc", 1), {40, 20, 200, 140}, {40, 20, 100, 140}, false};
  board.Render(ViewOf({page}), kT0);
  Pen(board, "across", {60.f / 320, 0.5f}, {230.f / 320, 0.5f});
  board.Update(kT0);
  ASSERT_TRUE(std::holds_alternative<PageAnchor>(board.Find("across")->anchor));

  const InkLayer& layer = board.Render(ViewOf({page}), kT0);
  ASSERT_FALSE(layer.pixels.empty());
  EXPECT_LE(layer.place.x + layer.place.width, 140);
  EXPECT_EQ(PixelAt(layer, 139, 90)[3], 255);
  EXPECT_EQ(PixelAt(layer, 140, 90)[3], 0);

  // The page moved out of view: its ink stays on the board but is not drawn.
  EXPECT_TRUE(board.Render(ViewOf(), kT0).pixels.empty());
  EXPECT_EQ(board.marks().size(), 1u);
}

TEST(InkRenderTest, LaserTrailsFadeLinearlyAndOnlyInTheirScene) {
  InkBoard board(nullptr);
  board.Render(ViewOf(), kT0);
  board.Post(Begin{Tool::laser, "laser", {0, 0, 200}, 0.03f, kScene, {0.5f, 0.5f}});
  board.Post(Begin{Tool::laser, "elsewhere", {0, 200, 0}, 0.03f, SceneKey("p", "b"), {0.2f, 0.2f}});
  board.Post(End{"laser", "", false});
  board.Post(End{"elsewhere", "", false});
  board.Update(kT0);

  struct Case {
    int ms;
    int alpha;  // the core pass on top: 0.9 x the fade
  };
  const std::vector<Case> cases = {{0, 230}, {175, 172}, {350, 115}, {525, 57}};
  std::uint64_t revision = 0;
  for (const Case& c : cases) {
    const InkLayer& layer = board.Render(ViewOf(), kT0 + milliseconds(c.ms));
    ASSERT_FALSE(layer.pixels.empty()) << c.ms;
    EXPECT_GT(layer.revision, revision) << "a fading trail rebuilds the layer every frame";
    revision = layer.revision;
    const cv::Vec4b core = PixelAt(layer, 160, 90);
    EXPECT_NEAR(core[3], c.alpha, 2) << c.ms;
    // The core is the trail's colour lightened by 85 %, premultiplied.
    EXPECT_NEAR(core[0], std::lround((200 + 55 * 0.85)) * c.alpha / 255.0, 2) << c.ms;
    EXPECT_NEAR(core[2], 217 * c.alpha / 255.0, 2) << c.ms;
    EXPECT_EQ(PixelAt(layer, 64, 36)[3], 0) << "another scene's trail";
  }
  // The update that prunes the faded trail empties the layer.
  EXPECT_TRUE(board.Update(kT0 + milliseconds(700)));
  EXPECT_TRUE(board.Render(ViewOf(), kT0 + milliseconds(700)).pixels.empty());
}

TEST(InkRenderTest, MarksSweptByAnUnfinishedEraserShowAtOneFifth) {
  InkBoard board(nullptr);
  board.Render(ViewOf(), kT0);
  Pen(board, "line", {0.25f, 0.5f}, {0.75f, 0.5f}, 0.04f);
  board.Update(kT0);
  board.Render(ViewOf(), kT0);
  board.Post(Begin{Tool::eraser, "rub", {}, 0.02f, kScene, {0.5f, 0.5f}});
  board.Update(kT0);

  const InkLayer& faded = board.Render(ViewOf(), kT0);
  EXPECT_NEAR(PixelAt(faded, 160, 90)[3], 51, 1);
  EXPECT_NEAR(PixelAt(faded, 160, 90)[2], 51, 1);

  board.Post(End{"rub", "", false});
  board.Update(kT0);
  EXPECT_TRUE(board.Render(ViewOf(), kT0).pixels.empty());
}

TEST(InkRenderTest, HoverSizesFollowTheFrameWidth) {
  struct Case {
    cv::Size frame;
    int side;   // the layer: a square of half side 24 s + 2
    int probe;  // pixels from the centre: inside the colour disc at s = 2, in the white ring at s = 1
    cv::Vec4b expected;
  };
  const cv::Vec4b white(230, 230, 230, 230);
  const cv::Vec4b blue(255, 0, 0, 255);
  const std::vector<Case> cases = {{{1920, 1080}, 52, 8, white}, {{3840, 2160}, 100, 8, blue}};
  for (const Case& c : cases) {
    InkBoard board(nullptr);
    board.Post(Hover{Tool::pen, {0, 0, 255}, {0.5f, 0.5f}});
    board.Update(kT0);
    const InkLayer& layer = board.Render(ViewOf({}, c.frame), kT0);
    EXPECT_EQ(layer.place.size(), cv::Size(c.side, c.side)) << c.frame;
    const int cx = c.frame.width / 2, cy = c.frame.height / 2;
    EXPECT_EQ(PixelAt(layer, cx, cy), blue) << c.frame;
    const cv::Vec4b probe = PixelAt(layer, cx + c.probe, cy);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(probe[i], c.expected[i], 3) << c.frame;
  }
}

TEST(InkRenderTest, TheSelectionIsPaintedAndToldWhenTheLayerIsRebuilt) {
  InkBoard board(nullptr);
  board.Render(ViewOf({}, {1920, 1080}), kT0);
  EXPECT_EQ(board.outbox().sequence, 2u);  // the first render tells the frame size
  EXPECT_NE(board.outbox().Latest().find(R"("frame":{"height":1080,"width":1920})"), std::string::npos);

  Pen(board, "line", {0.25f, 0.5f}, {0.75f, 0.5f}, 0.005f);
  board.Update(kT0);
  board.Post(Begin{Tool::pen, "other", {255, 0, 0}, 0.005f, kScene, {0.1f, 0.1f}});
  board.Post(End{"other", "", true});  // selects "other" alone
  board.Update(kT0);
  ASSERT_EQ(board.selection(), std::set<std::string>{"other"});

  const InkLayer& layer = board.Render(ViewOf({}, {1920, 1080}), kT0);
  const std::string told = board.outbox().Latest();
  EXPECT_NE(told.find(R"("handles":"all")"), std::string::npos) << told;
  EXPECT_NE(told.find(R"("items":[{"color":"#ff0000","id":"other","kind":"pen"}])"), std::string::npos) << told;
  // The turning handle: a white disc with a blue rim, 28 pixels above the box.
  const auto look = board.Look();
  ASSERT_TRUE(look.has_value());
  EXPECT_NEAR(look->box.center.x, 192, 1e-3);
  EXPECT_NEAR(look->box.center.y, 108, 1e-3);
  const cv::Point2d turn = HandleCentre(look->box, {0, 0, true}, 1);
  EXPECT_NEAR(turn.y, look->box.center.y - 28 - look->box.height / 2, 1e-9);
  EXPECT_EQ(PixelAt(layer, int(std::lround(turn.x)), int(std::lround(turn.y))), cv::Vec4b(255, 255, 255, 255));
  const cv::Vec4b rim = PixelAt(layer, int(std::lround(turn.x)), int(std::lround(turn.y)) - 6);
  EXPECT_GT(rim[3], 200);
  EXPECT_GT(rim[0], 2 * rim[2]) << "selection blue";
  const std::uint64_t sequence = board.outbox().sequence;
  board.Post(HoverOff{});
  board.Update(kT0);
  board.Render(ViewOf({}, {1920, 1080}), kT0);
  EXPECT_EQ(board.outbox().sequence, sequence) << "an unchanged line is not posted again";
}
