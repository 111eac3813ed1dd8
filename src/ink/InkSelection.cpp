// What the board's drawing and rendering need of the selection and of text editing: the selection's
// look and handles, which marks can be selected, ending a gesture or an editing with its undo step,
// the text under the pointer, and posting the selection line.
#include <algorithm>

#include "ink/InkBoard.h"

namespace pexon::ink {

// ---- Selection look geometry

SelectionLook LookOf(const std::vector<TurnedBox>& boxes, Handles handles, double s) {
  SelectionLook look;
  if (boxes.size() == 1) {
    look.box = boxes.front().Padded(8 * s);
    look.handles = handles;
  } else {
    look.box = BoxAround(boxes).Padded(8 * s);
    look.handles = Handles::corners;
    look.boxes = boxes;
  }
  return look;
}

std::vector<Handle> HandlesOf(Handles handles) {
  if (handles == Handles::none) return {};
  const bool all = handles == Handles::all;
  const bool sides = all || handles == Handles::text;
  std::vector<Handle> list{{0, 0, true}, {-1, -1, false}};
  if (all) list.push_back({0, -1, false});
  list.push_back({1, -1, false});
  if (sides) {
    list.push_back({-1, 0, false});
    list.push_back({1, 0, false});
  }
  list.push_back({-1, 1, false});
  if (all) list.push_back({0, 1, false});
  list.push_back({1, 1, false});
  return list;
}

cv::Point2d HandleCentre(const TurnedBox& box, const Handle& handle, double s) {
  if (handle.turn) return box.FromLocal({0, -28 * s - box.height / 2});
  return box.FromLocal({handle.x * box.width / 2, handle.y * box.height / 2});
}

cv::Rect2d BoundsOf(const SelectionLook& look, double s) { return look.box.Padded(40 * s).Bounds(); }

// ---- Selection on the board

bool InkBoard::Selectable(const Mark& mark) const {
  if (editing_ && editing_->id == mark.id) return false;
  if (std::any_of(drawings_.begin(), drawings_.end(), [&](const Drawing& d) { return d.id == mark.id; })) return false;
  const auto placement = Place(mark.anchor, view_);
  return placement && Shows(mark, placement->rect, cv::Rect2d(placement->visible));
}

void InkBoard::PruneSelection() {
  for (auto it = selection_.begin(); it != selection_.end();) {
    const Mark* mark = Find(*it);
    if (mark && Selectable(*mark)) {
      ++it;
    } else {
      it = selection_.erase(it);
    }
  }
}

std::optional<SelectionLook> InkBoard::Look() const {
  std::vector<TurnedBox> boxes;
  bool lastIsText = false;
  for (const Mark& mark : marks_) {
    if (!selection_.count(mark.id)) continue;
    const auto rect = Shown(mark.anchor);
    if (!rect) continue;
    boxes.push_back(BoxOf(mark, *rect));
    lastIsText = std::holds_alternative<TextShape>(mark.shape);
  }
  if (boxes.empty()) return std::nullopt;
  const double s = Scale();
  SelectionLook look = LookOf(boxes, lastIsText ? Handles::text : Handles::all, s);
  if (gesture_ && gesture_->kind == Gesture::Kind::turn && gesture_->held.size() > 1) {
    look.box = gesture_->box.Padded(8 * s);
    look.box.angle = gesture_->turn;
  }
  return look;
}

double InkBoard::FrameSize(const Mark& mark) const {
  const auto& text = std::get<TextShape>(mark.shape);
  const auto rect = Shown(mark.anchor);
  if (rect && view_.frame.width > 0) return double(text.size) * rect->width / view_.frame.width;
  return text.size;
}

void InkBoard::PostSelection(const std::optional<SelectionLook>& look) {
  std::vector<ToldMark> items;
  for (const Mark& mark : marks_) {
    if (!selection_.count(mark.id)) continue;
    items.push_back({mark, std::holds_alternative<TextShape>(mark.shape) ? FrameSize(mark) : 0.0});
  }
  std::optional<ToldEditing> editing;
  if (editing_) {
    if (const Mark* mark = Find(editing_->id); mark && std::holds_alternative<TextShape>(mark->shape)) {
      editing = ToldEditing{*mark, FrameSize(*mark), editing_->caret, editing_->request};
    }
  }
  std::string line = SelectionLine(view_.frame, look, items, editing);
  if (line == lastLine_ && !forcedPost_) return;
  forcedPost_ = false;
  lastLine_ = line;
  outbox_.Post(std::move(line));
}

bool InkBoard::EndGesture() {
  if (!gesture_) return false;
  const Gesture gesture = std::move(*gesture_);
  gesture_.reset();
  if (gesture.kind == Gesture::Kind::marquee) {
    const cv::Point2d lo(std::min(gesture.start.x, gesture.last.x), std::min(gesture.start.y, gesture.last.y));
    const cv::Point2d hi(std::max(gesture.start.x, gesture.last.x), std::max(gesture.start.y, gesture.last.y));
    for (const Mark& mark : marks_) {
      if (!Selectable(mark)) continue;
      const auto corners = BoxOf(mark, *Shown(mark.anchor)).Corners();
      const bool inside = std::all_of(corners.begin(), corners.end(), [&](const cv::Point2d& c) {
        return c.x >= lo.x && c.x <= hi.x && c.y >= lo.y && c.y <= hi.y;
      });
      if (inside) selection_.insert(mark.id);
    }
    return false;
  }
  Step step;
  for (const Mark& held : gesture.held) {
    const Mark* current = Find(held.id);
    if (!current) continue;
    if (gesture.copied) {
      step.push_back(Edit{std::nullopt, *current});
    } else if (!(*current == held)) {
      step.push_back(Edit{held, *current});
    }
  }
  const bool recorded = !step.empty();
  Record(std::move(step));
  return recorded;
}

// ---- Text editing

void InkBoard::EndEditing(bool select) {
  if (!editing_) return;
  const Editing editing = std::move(*editing_);
  editing_.reset();
  const Mark* mark = Find(editing.id);
  if (!mark) return;
  if (!std::get<TextShape>(mark->shape).value.empty()) {
    if (!editing.unedited) {
      Record(Step{Edit{std::nullopt, *mark}});
    } else if (!(*editing.unedited == *mark)) {
      Record(Step{Edit{*editing.unedited, *mark}});
    }
    if (select && Selectable(*mark)) selection_ = {mark->id};
    return;
  }
  Put(editing.id, std::nullopt);
  if (editing.unedited) Record(Step{Edit{*editing.unedited, std::nullopt}});
}

const Mark* InkBoard::TextUnder(const cv::Point_<double>& p) const {
  for (auto it = marks_.rbegin(); it != marks_.rend(); ++it) {
    if (!std::holds_alternative<TextShape>(it->shape)) continue;
    const auto placement = Place(it->anchor, view_);
    if (placement && Grabbed(*it, placement->rect, cv::Rect2d(placement->visible), p, 0)) return &*it;
  }
  return nullptr;
}

}  // namespace pexon::ink
