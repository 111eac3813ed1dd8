#pragma once
// A board on a 1920 x 1080 frame (scale 1) with the test fonts, and the messages the editing,
// gesture and selection command tests send it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "InkTestFonts.h"
#include "ink/InkBoard.h"

namespace ink_test {

using namespace pexon::ink;

inline const std::string kScene = SceneKey("p", "a");
inline const SteadyTime kT0 = SteadyTime{} + std::chrono::seconds(1000);

class BoardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LoadTestFonts(); }

  BoardTest() : board(nullptr) { Show(InkView{kScene, {}, {1920, 1080}}); }

  void Show(InkView view) {
    view_ = std::move(view);
    board.Render(view_, kT0);
  }
  // Applies `messages` and renders, as a frame does.
  void Send(const std::vector<InkMessage>& messages) {
    for (const InkMessage& m : messages) board.Post(m);
    board.Update(kT0);
    board.Render(view_, kT0);
  }
  void Send(const InkMessage& m) { Send(std::vector<InkMessage>{m}); }

  // A horizontal pen stroke between two frame points.
  void Pen(const std::string& id, Point from, Point to, bool select = false, float width = 0.005f) {
    Send({Begin{Tool::pen, id, {255, 0, 0}, width, kScene, from}, Extend{id, {to}, false, false},
          End{id, "", select}});
  }
  // A finished text placed with its top-left corner about at `at`.
  void Text(const std::string& id, Point at, const std::string& value, float size = 0.02f) {
    Send(TextPaste{id, {0, 0, 255}, size, value, kScene, at});
  }

  // Frame pixels of a frame point.
  static cv::Point2d Px(Point p) { return {p.x * 1920.0, p.y * 1080.0}; }
  static Point At(double x, double y) { return {float(x / 1920), float(y / 1080)}; }

  const Mark& MarkOf(const std::string& id) {
    const Mark* mark = board.Find(id);
    EXPECT_NE(mark, nullptr) << id;
    static const Mark kNone;
    return mark ? *mark : kNone;
  }
  TurnedBox Box(const std::string& id) { return BoxOf(MarkOf(id), *board.Shown(MarkOf(id).anchor)); }
  const TextShape& TextOf(const std::string& id) { return std::get<TextShape>(MarkOf(id).shape); }

  std::vector<std::string> Ids() const {
    std::vector<std::string> ids;
    for (const Mark& m : board.marks()) ids.push_back(m.id);
    return ids;
  }
  std::set<std::string> Selection() const { return board.selection(); }
  nlohmann::json Line() { return nlohmann::json::parse(board.outbox().Latest()); }

  InkBoard board;
  InkView view_;
};

}  // namespace ink_test
