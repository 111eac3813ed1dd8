// The selection's gestures: grabbing a handle, a mark or empty space, dragging to move, resize or
// turn the selected marks (or to duplicate them with alt, or to draw a marquee), dropping, and
// selecting all or nothing; with the pure geometry of those gestures.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "ink/InkBoard.h"

namespace pexon::ink {
namespace {

constexpr double kTiny = 0.000001;

// The least factor an axis of size `z` may shrink by: it keeps at least one pixel and at least
// `smallest` pixels with its stroke, but is never forced to grow.
double LeastFactor(double z, double pad, double smallest) {
  // A zero-size axis gives 0, no bound. E.g. z 100, pad 1, smallest 8: (min(102, 8) − 2) / 100 =
  // 0.06, above 1/100, so the axis stops at 6 px; with z 4 the result is (6 − 2) / 4 = 1, so a
  // tiny axis cannot shrink.
  if (z <= kTiny) return 0;
  return std::max(std::min(1 / z, 1.0), (std::min(2 * pad + z, smallest) - 2 * pad) / z);
}

bool IsText(const Mark& mark) { return std::holds_alternative<TextShape>(mark.shape); }

}  // namespace

// ---- Geometry

std::optional<Handle> HandleAt(const SelectionLook& look, const cv::Point2d& point, double s) {
  std::optional<Handle> best;
  // Only handles within 10 scale units count; on equal distance the later handle wins.
  double nearest = 10 * s;
  for (const Handle& handle : HandlesOf(look.handles)) {
    const double d = cv::norm(HandleCentre(look.box, handle, s) - point);
    if (d <= nearest) {
      nearest = d;
      best = handle;
    }
  }
  return best;
}

std::vector<TurnedBox> Moved(const std::vector<Held>& helds, const cv::Point2d& offset) {
  std::vector<TurnedBox> boxes;
  boxes.reserve(helds.size());
  for (const Held& held : helds) {
    TurnedBox box = held.box;
    box.center += offset;
    boxes.push_back(box);
  }
  return boxes;
}

double TurnAngle(const cv::Point2d& centre, const cv::Point2d& from, const cv::Point2d& to, double base, bool snap) {
  const cv::Point2d a = from - centre, b = to - centre;
  const double d = NormalAngle(std::atan2(b.y, b.x) - std::atan2(a.y, a.x));
  if (!snap) return d;
  constexpr double kStep = std::numbers::pi / 12;
  // Snapping rounds the resulting absolute angle base + d to 15° steps, not d: base 0.1, d 0.3
  // gives round(0.4 / 0.2618) = 2 steps, so the turn is 0.5236 − 0.1 = 0.4236.
  return std::round((d + base) / kStep) * kStep - base;
}

std::vector<TurnedBox> TurnedAbout(const std::vector<Held>& helds, const cv::Point2d& centre, double angle) {
  std::vector<TurnedBox> boxes;
  boxes.reserve(helds.size());
  for (const Held& held : helds) {
    TurnedBox box = held.box;
    box.center = centre + Turned(box.center - centre, angle);
    box.angle = NormalAngle(angle + box.angle);
    boxes.push_back(box);
  }
  return boxes;
}

TurnedBox Resized(const Held& held, const Handle& handle, const cv::Point2d& offset, bool keep, double smallest) {
  const TurnedBox& box = held.box;
  const double w = box.width, h = box.height, a = box.angle;
  // The drag is turned into the box's unturned frame so the handle acts along the box's own axes.
  const cv::Point2d o = Turned(offset, -a);
  // With handle.x 1, a 20 px drag on a 100 px wide box gives kx = 1.2; with −1 it gives 0.8. An
  // unused axis keeps 1.
  double kx = handle.x != 0 && w > kTiny ? (o.x * handle.x + w) / w : 1;
  double ky = handle.y != 0 && h > kTiny ? (o.y * handle.y + h) / h : 1;
  const double leastX = LeastFactor(w, held.pad, smallest), leastY = LeastFactor(h, held.pad, smallest);
  if (keep) {
    const bool activeX = handle.x != 0 && w > kTiny, activeY = handle.y != 0 && h > kTiny;
    double k = activeX ? kx : 1;
    // Keeping proportions takes the larger factor of the active axes, then both axes use it, still
    // held above each least factor.
    if (activeY) k = !activeX || ky > kx ? ky : kx;
    k = std::max({k, leastX, leastY});
    kx = ky = k;
  } else {
    kx = std::max(kx, leastX);
    ky = std::max(ky, leastY);
  }
  TurnedBox resized = box;
  resized.width = kx * w;
  resized.height = ky * h;
  // The centre moves half the growth toward the dragged side, so the opposite edge stays put: 100
  // → 120 px with handle.x 1 moves it 10 px along the box's x axis.
  resized.center = box.center + Turned({(kx * w - w) * handle.x / 2, (ky * h - h) * handle.y / 2}, a);
  return resized;
}

std::vector<TurnedBox> Scaled(const std::vector<Held>& helds, const TurnedBox& box, const Handle& handle,
                              const cv::Point2d& offset, double smallest) {
  double k = std::max((offset.x * handle.x + box.width) / box.width, (offset.y * handle.y + box.height) / box.height);
  for (const Held& held : helds) {
    k = std::max({k, LeastFactor(held.box.width, held.pad, smallest), LeastFactor(held.box.height, held.pad, smallest)});
  }
  // The group box is unturned; every box's centre and size scale about its edge or corner opposite
  // the handle.
  const cv::Point2d fixed = box.center - cv::Point2d(box.width * handle.x, box.height * handle.y) / 2;
  std::vector<TurnedBox> boxes;
  boxes.reserve(helds.size());
  for (const Held& held : helds) {
    TurnedBox scaled = held.box;
    scaled.center = fixed + (held.box.center - fixed) * k;
    scaled.width *= k;
    scaled.height *= k;
    boxes.push_back(scaled);
  }
  return boxes;
}

// ---- Board

const Mark* InkBoard::MarkUnder(const cv::Point2d& p) const {
  const double tolerance = 6 * Scale();
  // Marks are tried from the end of marks_ back, returning the first hit; strokes within 6 scale
  // units count.
  for (auto it = marks_.rbegin(); it != marks_.rend(); ++it) {
    if (!Selectable(*it)) continue;
    const auto placement = Place(it->anchor, view_);
    if (Grabbed(*it, placement->rect, cv::Rect2d(placement->visible), p, tolerance)) return &*it;
  }
  return nullptr;
}

void InkBoard::Apply(const Grab& m, SteadyTime) {
  EndEditing(false);
  EndGesture();
  if (m.scene != view_.scene || view_.frame.width <= 0 || view_.frame.height <= 0) return;
  const double s = Scale();
  Gesture gesture;
  gesture.start = gesture.last = FramePixels(m.at);
  gesture.add = m.add;
  gesture.alt = m.alt;
  const cv::Point2d& p = gesture.start;
  const std::optional<SelectionLook> look = Look();
  // A handle wins over a mark under it; then a mark, then empty space inside the selection box,
  // and last a marquee.
  const std::optional<Handle> handle = look ? HandleAt(*look, p, s) : std::nullopt;
  if (handle) {
    gesture.kind = handle->turn ? Gesture::Kind::turn : Gesture::Kind::resize;
    gesture.handle = *handle;
  } else if (const Mark* mark = MarkUnder(p)) {
    // Taken before the selection changes below.
    const bool onlySelected = selection_.size() == 1 && selection_.count(mark->id) > 0;
    if (!selection_.count(mark->id)) {
      if (!m.add) selection_.clear();
      selection_.insert(mark->id);
    } else if (m.add) {
      // An add-press on a selected mark deselects it if the press ends without dragging.
      gesture.toggleId = mark->id;
    }
    // A plain press on the single selected text opens it for editing on release, replacing any
    // toggle or clearing.
    if (!m.add && onlySelected && IsText(*mark)) {
      gesture.editId = mark->id;
      gesture.request = m.request;
      gesture.toggleId.clear();
      gesture.clearOnClick = false;
    }
    gesture.kind = Gesture::Kind::move;
  } else if (!m.add && look && look->box.Contains(p)) {
    gesture.kind = Gesture::Kind::move;
    // A press inside the selection box but off any mark drags the selection, and a press without
    // drag clears it.
    gesture.clearOnClick = true;
  } else {
    if (!m.add) selection_.clear();
    gesture.kind = Gesture::Kind::marquee;
  }
  // Non-marquee gestures snapshot the selected marks, their fences and the box around them, in
  // marks_ order, so held[i] and fences[i] are the same mark.
  if (gesture.kind != Gesture::Kind::marquee) {
    std::vector<TurnedBox> boxes;
    for (auto& [mark, placement] : SelectedPlaced()) {
      gesture.held.push_back(*mark);
      const TurnedBox box = BoxOf(*mark, placement.rect);
      // Fences from the current boxes let a mark keep the overflow it already has but not grow it.
      gesture.fences.push_back(FenceOf(box.Bounds(), placement.rect));
      boxes.push_back(box);
    }
    gesture.box = BoxAround(boxes);
  }
  gesture_ = std::move(gesture);
}

void InkBoard::Apply(const Drag& m, SteadyTime) {
  if (gesture_) DragTo(FramePixels(m.at), m.shift);
}

void InkBoard::Apply(const Drop&, SteadyTime) {
  if (!gesture_) return;
  const Gesture::Kind kind = gesture_->kind;
  const cv::Point2d start = gesture_->start;
  // Read out before EndGesture is called.
  const std::string editId = gesture_->editId, request = gesture_->request, toggleId = gesture_->toggleId;
  const bool clearOnClick = gesture_->clearOnClick;
  // Only a move gesture for which EndGesture returns false reaches the click handling; editing
  // wins over toggling, toggling over clearing.
  if (EndGesture() || kind != Gesture::Kind::move) return;
  const Mark* edited = editId.empty() ? nullptr : Find(editId);
  if (edited && IsText(*edited) && Shown(edited->anchor)) {
    // The caret goes where the press started, not where it ended.
    OpenText(editId, IndexUnder(*edited, start), request);
  } else if (!toggleId.empty()) {
    selection_.erase(toggleId);
  } else if (clearOnClick) {
    selection_.clear();
  }
}

void InkBoard::Apply(const SelectAll&, SteadyTime) {
  EndEditing(false);
  EndGesture();
  for (const Mark& mark : marks_) {
    if (Selectable(mark)) selection_.insert(mark.id);
  }
}

void InkBoard::Apply(const Deselect&, SteadyTime) {
  EndEditing(false);
  EndGesture();
  selection_.clear();
}

void InkBoard::DragTo(const cv::Point2d& p, bool shift) {
  Gesture& g = *gesture_;
  g.last = p;
  if (g.kind == Gesture::Kind::marquee || g.held.empty()) return;
  const double s = Scale();
  // An alt-move copies once, after the pointer has gone 10 scale units from the start; nearer
  // drags are ignored.
  if (g.kind == Gesture::Kind::move && g.alt && !g.copied) {
    if (cv::norm(p - g.start) < 10 * s) return;
    CopyHeld(g);
  }
  // Back on the start point the held marks are restored as grabbed and the accepted turn and
  // resize offset reset.
  if (p == g.start) {
    g.turn = 0;
    g.allowed = {0, 0};
    for (const Mark& held : g.held) Overwrite(held);
    return;
  }
  // Each step works from the held snapshot, so offsets are always the total from the start; a mark
  // whose anchor can't be placed gets an empty Held.
  std::vector<Held> helds;
  helds.reserve(g.held.size());
  for (const Mark& mark : g.held) {
    const auto placement = Place(mark.anchor, view_);
    helds.push_back(placement ? Held{ContentOf(mark, placement->rect), PadOf(mark, placement->rect)} : Held{});
  }
  cv::Point2d offset = p - g.start;

  std::vector<Mark> result;
  switch (g.kind) {
    case Gesture::Kind::move: {
      if (shift) {
        if (std::abs(offset.x) >= std::abs(offset.y)) {
          offset.y = 0;
        } else {
          offset.x = 0;
        }
      }
      result = Fitted(g, Moved(helds, Fenced(offset, g.fences)));
      break;
    }
    case Gesture::Kind::resize: {
      const double smallest = 8 * s;
      const Handle handle = g.handle;
      const bool one = g.held.size() == 1;
      const bool corner = handle.x != 0 && handle.y != 0;
      auto resized = [&](const cv::Point2d& o) -> std::vector<Mark> {
        // A single text dragged by a side handle changes its width instead of scaling, no narrower
        // than one em unless it already was; the left handle keeps the right edge fixed.
        if (one && IsText(g.held[0]) && handle.x != 0 && handle.y == 0) {
          Mark mark = g.held[0];
          if (const auto placement = Place(mark.anchor, view_)) {
            const cv::Rect2d& rect = placement->rect;
            const double width = helds[0].box.width;
            const cv::Point2d turned = Turned(o, -helds[0].box.angle);
            const double em = EmOf(mark, rect);
            SetWidth(mark, rect, std::max(width + handle.x * turned.x, std::min(width, em)),
                     handle.x < 0 ? Along::start : Along::end);
          }
          return {std::move(mark)};
        }
        if (one) {
          const bool keep = IsText(g.held[0]) || (shift && corner);
          return Fitted(g, {Resized(helds[0], handle, o, keep, smallest)});
        }
        return Fitted(g, Scaled(helds, g.box, handle, o, smallest));
      };
      // g.allowed is the last offset that kept every box within its fence. If it still fits, the
      // furthest fitting point on the line toward the new offset is taken; otherwise the resize
      // falls back to no change.
      const cv::Point2d a = g.allowed;
      if (WithinFences(g, resized(a))) {
        const double t = LastAllowed([&](double f) { return WithinFences(g, resized(a + (offset - a) * f)); });
        g.allowed = a + (offset - a) * t;
      } else {
        g.allowed = {0, 0};
      }
      result = g.allowed == cv::Point2d(0, 0) ? g.held : resized(g.allowed);
      break;
    }
    case Gesture::Kind::turn: {
      // A single mark snaps with its own angle as base so its final angle lands on a step.
      const double base = g.held.size() == 1 ? g.held[0].angle : 0.0;
      const cv::Point2d centre = g.box.center;
      const double a = TurnAngle(centre, g.start, p, base, shift);
      auto turned = [&](double b) { return Fitted(g, TurnedAbout(helds, centre, b)); };
      if (shift) {
        // A snapped turn that breaks a fence is dropped, keeping the previous turn.
        if (WithinFences(g, turned(a))) g.turn = a;
      } else {
        // The turn goes from the last accepted turn r the shorter way d toward the new angle,
        // stopping where fences first fail: r 0.2, a 0.5 gives d 0.3, and if only half fits the
        // turn is 0.35.
        const double r = g.turn, d = NormalAngle(a - r);
        if (WithinFences(g, turned(r))) {
          g.turn = r + d * LastAllowed([&](double f) { return WithinFences(g, turned(r + d * f)); });
        } else {
          g.turn = 0;
        }
      }
      result = g.turn == 0 ? g.held : turned(g.turn);
      break;
    }
    case Gesture::Kind::marquee:
      return;
  }
  for (const Mark& mark : result) Overwrite(mark);
}

void InkBoard::CopyHeld(Gesture& gesture) {
  std::vector<Mark> copies;
  std::vector<std::string> sources;
  // The copies replace the selection, so the rest of the gesture drags them and the originals stay
  // behind.
  selection_.clear();
  for (const Mark& held : gesture.held) {
    Mark copy = held;
    copy.id = copyIds_.Next();
    selection_.insert(copy.id);
    sources.push_back(held.id);
    copies.push_back(std::move(copy));
  }
  AddAbove(std::move(copies), sources);
  gesture.held.clear();
  // Held is refilled from marks_ so it holds the copies as added; the fences stay those of the
  // originals, whose boxes the copies share.
  for (const Mark& mark : marks_) {
    if (selection_.count(mark.id)) gesture.held.push_back(mark);
  }
  gesture.copied = true;
}

std::vector<Mark> InkBoard::Fitted(const Gesture& gesture, const std::vector<TurnedBox>& boxes) const {
  std::vector<Mark> marks;
  marks.reserve(gesture.held.size());
  // Text dragged bigger stops at an em of one fifth of the frame width unless it was already
  // larger.
  const double largestEm = 0.2 * view_.frame.width;
  for (std::size_t i = 0; i < gesture.held.size(); ++i) {
    Mark mark = gesture.held[i];
    if (const auto placement = Place(mark.anchor, view_); placement && i < boxes.size()) {
      Fit(mark, placement->rect, boxes[i], largestEm);
    }
    marks.push_back(std::move(mark));
  }
  return marks;
}

bool InkBoard::WithinFences(const Gesture& gesture, const std::vector<Mark>& marks) const {
  for (std::size_t i = 0; i < marks.size() && i < gesture.fences.size(); ++i) {
    const auto placement = Place(marks[i].anchor, view_);
    if (!placement) continue;
    const Overflow overflow = OverflowOf(BoxOf(marks[i], placement->rect).Bounds(), placement->rect);
    // Marks and fences pair by index, so marks must come in held order.
    if (!Within(overflow, gesture.fences[i].allowance)) return false;
  }
  return true;
}

void InkBoard::Overwrite(const Mark& mark) {
  Mark* current = Find(mark.id);
  if (!current) return;
  // The z is kept so writing a held snapshot back does not undo any restacking since the grab.
  const std::int64_t z = current->z;
  *current = mark;
  current->z = z;
}

std::vector<std::pair<Mark*, AnchorPlacement>> InkBoard::SelectedPlaced() {
  std::vector<std::pair<Mark*, AnchorPlacement>> list;
  for (Mark& mark : marks_) {
    if (!selection_.count(mark.id)) continue;
    if (auto placement = Place(mark.anchor, view_)) list.emplace_back(&mark, *placement);
  }
  return list;
}

}  // namespace pexon::ink
