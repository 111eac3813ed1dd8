// Text editing on the board: tapping into a text or placing a new one, opening a text by id, the
// page's typing (value, caret and selected range), pasting a finished text, and keeping an edited
// text wrapped and within its page or frame.
#include <algorithm>

#include "ink/InkBoard.h"

namespace pexon::ink {

void InkBoard::Apply(const TextAt& m, SteadyTime) {
  // Taps on another scene, or while the frame has no positive area, are ignored, since the tap is
  // converted to frame pixels below.
  if (m.scene != view_.scene || std::int64_t(view_.frame.width) * view_.frame.height <= 0) return;
  const cv::Point2d p = FramePixels(m.at);
  // A tap on an existing text opens it with the caret at the tapped character, whether or not a
  // new text came with the message.
  if (const Mark* under = TextUnder(p)) {
    const std::size_t caret = IndexUnder(*under, p);
    OpenText(under->id, caret, m.request);
    return;
  }
  // A new text is placed only when the message carries one whose id is not on the board yet.
  if (!m.created || Exists(m.created->id)) return;
  EndEditing(false);
  EndGesture();
  const Point at{std::clamp(m.at.x, 0.0f, 1.0f), std::clamp(m.at.y, 0.0f, 1.0f)};
  AddMark(MakeText(*m.created, m.scene, at));
  // Caret and anchor start at 0 on the empty text; unlike OpenText, no copy of the mark is kept in
  // the fourth field.
  editing_ = Editing{m.created->id, 0, 0, std::nullopt, m.request};
  forcedPost_ = true;
}

void InkBoard::OpenText(std::string id, std::size_t caret, std::string request) {
  // Tapping into the text already being edited only moves the caret and collapses the selected
  // range onto it.
  if (editing_ && editing_->id == id) {
    editing_->caret = editing_->anchor = caret;
    editing_->request = std::move(request);
    forcedPost_ = true;
    return;
  }
  // Other editing and any gesture end before the lookup, so an unknown id still ends them.
  EndEditing(false);
  EndGesture();
  const Mark* mark = Find(id);
  if (!mark) return;
  selection_.erase(id);
  editing_ = Editing{std::move(id), caret, caret, *mark, std::move(request)};
  forcedPost_ = true;
}

void InkBoard::Apply(const TextOpen& m, SteadyTime) {
  const Mark* mark = Find(m.id);
  // Only shown text marks open; the caret goes after the last code point, e.g. a value of "abc"
  // opens with caret 3.
  if (!mark || !std::holds_alternative<TextShape>(mark->shape) || !Shown(mark->anchor)) return;
  OpenText(m.id, CodePoints(std::get<TextShape>(mark->shape).value), m.request);
}

void InkBoard::Apply(const TextSet& m, SteadyTime) {
  if (!editing_ || editing_->id != m.id) return;
  Mark* mark = Find(m.id);
  if (!mark || !std::holds_alternative<TextShape>(mark->shape)) return;
  // The allowance is measured before the new value changes the box, so Edited pulls a grown box
  // back only past the overflow it already had.
  const std::optional<Overflow> allowance = AllowanceOf(*mark);
  std::get<TextShape>(mark->shape).value = m.value;
  Rewrap(*mark, true);
  if (allowance) Edited(*mark, *allowance);
  // Caret and anchor are taken as sent, without checking them against the new value's length.
  editing_->caret = m.caret;
  editing_->anchor = m.anchor;
}

void InkBoard::Apply(const TextPaste& m, SteadyTime) {
  // Editing and gestures end even when the paste is then rejected.
  EndEditing(false);
  EndGesture();
  if (m.scene != view_.scene || std::int64_t(view_.frame.width) * view_.frame.height < 1 || Exists(m.id)) return;
  Mark mark = MakeText(NewText{m.id, m.color, m.size}, m.scene, m.at);
  std::get<TextShape>(mark.shape).value = m.value;
  // Wrapped as when not editing, so the limit is three quarters of the page width wherever the
  // text starts.
  Rewrap(mark, false);
  std::vector<Mark> one{std::move(mark)};
  PushEachInside(one);
  AddMark(std::move(one.front()));
  selection_ = {m.id};
  // The pasted text becomes the only selection and is recorded as an edit from no mark to the
  // added one.
  if (const Mark* added = Find(m.id)) Record(Step{Edit{std::nullopt, *added}});
}

Mark InkBoard::MakeText(const NewText& created, const std::string& scene, const Point& at) const {
  auto [anchor, r] = AnchorAt(scene, at);
  double W = view_.frame.width, H = view_.frame.height;
  if (W * H < 1) W = 1920, H = 1080;
  Mark mark;
  mark.id = created.id;
  mark.anchor = std::move(anchor);
  mark.color = created.color;
  mark.angle = 0;
  mark.z = 0;
  TextShape text;
  text.size = created.size / r.width;
  // The top is raised by half a 1.25-em line so the tapped point falls mid-line; the size is a
  // fraction of width, so W / H converts it to height. E.g. size 0.02 on a 16:9 frame raises it by
  // 0.625 × 0.02 × 16/9 ≈ 0.022 of the frame height, before dividing by r.height.
  text.at = {float((at.x - r.x) / r.width), float((at.y - 0.625 * created.size * W / H - r.y) / r.height)};
  mark.shape = std::move(text);
  return mark;
}

std::size_t InkBoard::IndexUnder(const Mark& mark, const cv::Point_<double>& p) const {
  const cv::Rect2d rect = Place(mark.anchor, view_)->rect;
  const TurnedBox box = BoxOf(mark, rect);
  const cv::Point2d q = box.ToLocal(p);
  // The point is turned into the box's own frame, then shifted by half the box because the layout
  // indexes from its top-left corner.
  return LayoutOf(mark, rect).IndexAt({q.x + box.width / 2, q.y + box.height / 2});
}

void InkBoard::Rewrap(Mark& mark, bool editing) const {
  TextShape& text = std::get<TextShape>(mark.shape);
  const auto placement = Place(mark.anchor, view_);
  // A text with a fixed width keeps it and is not rewrapped.
  if (text.width || !placement) return;
  const cv::Rect2d& rect = placement->rect;
  const double em = EmOf(mark, rect);
  double limit = 0.75 * rect.width;
  if (editing && mark.angle == 0) limit = std::min(limit, rect.width * (1 - text.at.x));
  // Natural width is measured unwrapped. E.g. page 1000 px, at.x 0.4, em 40, editing: limit
  // min(750, 600) = 600, so an 800 px line wraps at 0.6 and a 500 px line clears any wrap.
  const double natural = LayOutText(text.value, em, std::nullopt).size().width;
  const double w = std::max(em, limit);
  if (natural > w) {
    text.wrap = float(w / rect.width);
  } else {
    text.wrap.reset();
  }
}

std::optional<Overflow> InkBoard::AllowanceOf(const Mark& mark) const {
  const auto placement = Place(mark.anchor, view_);
  if (!placement) return std::nullopt;
  return pexon::ink::AllowanceOf(BoxOf(mark, placement->rect).Bounds(), placement->rect);
}

void InkBoard::Edited(Mark& mark, const Overflow& allowance) const {
  const auto placement = Place(mark.anchor, view_);
  if (!placement) return;
  const cv::Rect2d& rect = placement->rect;
  MoveBy(mark, rect, Back(BoxOf(mark, rect).Bounds(), rect, allowance));
}

}  // namespace pexon::ink
