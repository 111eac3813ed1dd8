// The commands on the selected marks: delete, copy, cut, paste, duplicate, nudge, restyle and
// order, with the board's clipboard and the restacking order.
#include <algorithm>
#include <cmath>
#include <map>

#include "ink/InkBoard.h"

namespace pexon::ink {

// ---- Clipboard

void InkClipboard::Copy(std::vector<Copied> copied) { entries = std::move(copied); }

std::vector<Mark> InkClipboard::Paste(const Anchor& anchor, const cv::Rect2d& rect, const cv::Point2d& point,
                                      MarkIds& ids) const {
  std::vector<TurnedBox> boxes;
  boxes.reserve(entries.size());
  for (const Copied& entry : entries) boxes.push_back(BoxOf(entry.mark, entry.rect));
  const cv::Point2d offset = point - BoxAround(boxes).center;
  std::vector<Mark> marks;
  marks.reserve(entries.size());
  for (const Copied& entry : entries) {
    Mark mark = Reanchored(entry.mark, entry.rect, rect, offset);
    mark.id = ids.Next();
    mark.anchor = anchor;
    marks.push_back(std::move(mark));
  }
  PushInside(marks, rect);
  return marks;
}

// ---- Restacking

std::vector<std::size_t> Restacked(const std::vector<Stacked>& stacked, OrderTo to) {
  const std::size_t n = stacked.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  if (to == OrderTo::front || to == OrderTo::back) {
    std::vector<std::size_t> selected, rest;
    for (std::size_t i : order) (stacked[i].selected ? selected : rest).push_back(i);
    if (to == OrderTo::front) {
      rest.insert(rest.end(), selected.begin(), selected.end());
      return rest;
    }
    selected.insert(selected.end(), rest.begin(), rest.end());
    return selected;
  }
  // Runs of selected marks that no shown, unselected mark separates.
  std::vector<std::vector<std::size_t>> groups;
  bool open = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (stacked[i].selected) {
      if (!open) groups.emplace_back();
      groups.back().push_back(i);
      open = true;
    } else if (stacked[i].shown) {
      open = false;
    }
  }
  const bool forward = to == OrderTo::forward;
  if (forward) std::reverse(groups.begin(), groups.end());
  const auto passes = [&](std::size_t i) { return !stacked[i].shown || stacked[i].selected; };
  for (const auto& group : groups) {
    const auto position = [&](std::size_t index) {
      return std::size_t(std::find(order.begin(), order.end(), index) - order.begin());
    };
    std::optional<std::size_t> target;
    if (forward) {
      for (std::size_t k = position(group.back()) + 1; k < n; ++k) {
        if (!passes(order[k])) {
          target = order[k];
          break;
        }
      }
    } else {
      for (std::size_t k = position(group.front()); k-- > 0;) {
        if (!passes(order[k])) {
          target = order[k];
          break;
        }
      }
    }
    if (!target) continue;
    std::erase_if(order, [&](std::size_t i) { return std::find(group.begin(), group.end(), i) != group.end(); });
    auto at = std::find(order.begin(), order.end(), *target);
    if (forward) ++at;
    order.insert(at, group.begin(), group.end());
  }
  return order;
}

// ---- Commands

void InkBoard::Apply(const Delete&, SteadyTime) {
  EndEditing(false);
  EndGesture();
  Step step = RemoveMarks([this](const Mark& mark) { return selection_.count(mark.id) > 0; });
  selection_.clear();
  Record(std::move(step));
}

void InkBoard::Apply(const Copy&, SteadyTime) {
  std::vector<Copied> copied;
  for (auto& [mark, placement] : SelectedPlaced()) copied.push_back(Copied{*mark, placement.rect});
  if (!copied.empty()) clipboard_.Copy(std::move(copied));
}

void InkBoard::Apply(const Cut& m, SteadyTime now) {
  Apply(Copy{}, now);
  Apply(Delete{}, now);
}

void InkBoard::Apply(const Paste& m, SteadyTime) {
  if (m.scene != view_.scene || view_.frame.width <= 0 || view_.frame.height <= 0 || clipboard_.entries.empty()) {
    return;
  }
  EndEditing(false);
  EndGesture();
  const Anchor anchor = AnchorAt(m.scene, m.at).first;
  const auto placement = Place(anchor, view_);
  if (!placement) return;
  std::vector<Mark> marks = clipboard_.Paste(anchor, placement->rect, FramePixels(m.at), copyIds_);
  selection_.clear();
  for (const Mark& mark : marks) selection_.insert(mark.id);
  Step step;
  for (Mark& mark : marks) {
    const std::string id = mark.id;
    AddMark(std::move(mark));
    if (const Mark* added = Find(id)) step.push_back(Edit{std::nullopt, *added});
  }
  Record(std::move(step));
}

void InkBoard::Apply(const Duplicate&, SteadyTime) {
  EndEditing(false);
  EndGesture();
  const double s = Scale();
  std::vector<Mark> copies;
  std::vector<std::string> sources;
  for (auto& [mark, placement] : SelectedPlaced()) {
    Mark copy = *mark;
    copy.id = copyIds_.Next();
    MoveBy(copy, placement.rect, {10 * s, 10 * s});
    sources.push_back(mark->id);
    copies.push_back(std::move(copy));
  }
  if (copies.empty()) return;
  PushEachInside(copies);
  selection_.clear();
  for (const Mark& copy : copies) selection_.insert(copy.id);
  AddAbove(std::move(copies), sources);
  Step step;
  for (const Mark& mark : marks_) {
    if (selection_.count(mark.id)) step.push_back(Edit{std::nullopt, mark});
  }
  Record(std::move(step));
}

void InkBoard::PushEachInside(std::vector<Mark>& marks) const {
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < marks.size(); ++i) groups[KeyOf(marks[i].anchor)].push_back(i);
  for (const auto& [key, indices] : groups) {
    const auto placement = Place(marks[indices.front()].anchor, view_);
    if (!placement) continue;
    std::vector<Mark> group;
    group.reserve(indices.size());
    for (std::size_t i : indices) group.push_back(std::move(marks[i]));
    PushInside(group, placement->rect);
    for (std::size_t k = 0; k < indices.size(); ++k) marks[indices[k]] = std::move(group[k]);
  }
}

void InkBoard::Apply(const Nudge& m, SteadyTime) {
  EndEditing(false);
  EndGesture();
  const double s = Scale();
  const auto selected = SelectedPlaced();
  std::vector<Fence> fences;
  fences.reserve(selected.size());
  for (const auto& [mark, placement] : selected) {
    fences.push_back(FenceOf(BoxOf(*mark, placement.rect).Bounds(), placement.rect));
  }
  const cv::Point2d offset = Fenced({m.dx * s, m.dy * s}, fences);
  if (offset == cv::Point2d(0, 0)) return;
  Step step;
  for (const auto& [mark, placement] : selected) {
    Mark before = *mark;
    MoveBy(*mark, placement.rect, offset);
    step.push_back(Edit{std::move(before), *mark});
  }
  if (!step.empty()) RecordNudge(std::move(step));
}

void InkBoard::RecordNudge(Step step) {
  const bool merges = nudged_.recorded && history_.revision == nudged_.revision && selection_ == nudged_.selection &&
                      !history_.undo.empty();
  if (merges) {
    for (const Edit& edit : step) {
      if (edit.after) MarkDocumentDirty(*edit.after);
    }
    history_.Amend(std::move(step));
  } else {
    Record(std::move(step));
  }
  nudged_.recorded = true;
  nudged_.revision = history_.revision;
  nudged_.selection = selection_;
}

void InkBoard::Apply(const Restyle& m, SteadyTime) {
  EndGesture();
  if (editing_) {
    if (Mark* mark = Find(editing_->id)) Restyled(*mark, m);
    return;
  }
  Step step;
  for (Mark& mark : marks_) {
    if (!selection_.count(mark.id)) continue;
    Mark before = mark;
    Restyled(mark, m);
    if (!(before == mark)) step.push_back(Edit{std::move(before), mark});
  }
  Record(std::move(step));
}

void InkBoard::Restyled(Mark& mark, const Restyle& restyle) const {
  if (restyle.color) mark.color = *restyle.color;
  if (!std::holds_alternative<TextShape>(mark.shape)) return;
  if (!restyle.size && !restyle.scale) return;
  const auto placement = Place(mark.anchor, view_);
  if (!placement || view_.frame.width <= 0) return;
  const cv::Rect2d& rect = placement->rect;
  double wanted = restyle.size ? double(*restyle.size) : FrameSize(mark);
  const double b = view_.frame.width / rect.width;
  if (restyle.scale) wanted = std::round(double(*restyle.scale) * wanted * 1920) / 1920;
  const double current = std::get<TextShape>(mark.shape).size;
  const double target = std::min(std::max(0.2 * b, current), std::max(1.0 / 1920, wanted) * b);
  if (float(target) == float(current)) return;
  const Overflow allowance = pexon::ink::AllowanceOf(BoxOf(mark, rect).Bounds(), rect);
  const auto sized = [&](double t) {
    Mark copy = mark;
    TextShape& text = std::get<TextShape>(copy.shape);
    text.size = float(current + (target - current) * t);
    if (text.width) {
      text.width = std::max(*text.width, text.size);
    } else if (text.wrap) {
      text.wrap = float(std::min(0.75, *text.wrap * text.size / current));
    } else if (LayOutText(text.value, EmOf(copy, rect), std::nullopt).size().width > 0.75 * rect.width) {
      text.wrap = 0.75f;
    }
    MoveBy(copy, rect, Back(BoxOf(copy, rect).Bounds(), rect, allowance));
    return copy;
  };
  const auto allowed = [&](double t) {
    return Within(OverflowOf(BoxOf(sized(t), rect).Bounds(), rect), allowance);
  };
  if (allowed(0)) mark = sized(LastAllowed(allowed));
}

void InkBoard::Apply(const Order& m, SteadyTime) {
  EndEditing(false);
  EndGesture();
  std::vector<Stacked> stacked;
  stacked.reserve(marks_.size());
  std::set<std::string> moved;
  for (const Mark& mark : marks_) {
    const auto placement = Place(mark.anchor, view_);
    const bool shown = placement && Shows(mark, placement->rect, cv::Rect2d(placement->visible));
    const bool selected = shown && selection_.count(mark.id) > 0;
    if (selected) moved.insert(mark.id);
    stacked.push_back({selected, shown});
  }
  if (moved.empty()) return;
  std::vector<Mark> reordered;
  reordered.reserve(marks_.size());
  for (std::size_t i : Restacked(stacked, m.to)) reordered.push_back(std::move(marks_[i]));
  marks_ = std::move(reordered);
  std::vector<Mark> before;
  for (const Mark& mark : marks_) {
    if (moved.count(mark.id)) before.push_back(mark);
  }
  Respace(moved, &before);
  Step step;
  for (const Mark& copy : before) {
    const Mark* mark = Find(copy.id);
    if (mark && mark->z != copy.z) step.push_back(Edit{copy, *mark});
  }
  Record(std::move(step));
}

}  // namespace pexon::ink
