// The ink board: the queue, the drawing, eraser, hover, undo, redo and clear handlers, the history,
// the limits, the stacking order, anchors in the frame and the kept ink of whiteboard documents.
#include "ink/InkBoard.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace pexon::ink {
namespace {

template <class T>
void EraseIf(std::vector<T>& list, const std::function<bool(const T&)>& test) {
  list.erase(std::remove_if(list.begin(), list.end(), test), list.end());
}

// A step is accepted when any edit concerns a mark whose anchor passes the filter. The mark is
// judged by `before`, or by `after` for a creation, so each edit must hold at least one of the
// two.
bool Accepts(const std::function<bool(const Anchor&)>& accepts, const Step& step) {
  for (const Edit& edit : step) {
    const Mark& mark = edit.before ? *edit.before : *edit.after;
    if (accepts(mark.anchor)) return true;
  }
  return false;
}

// Moves the newest step that `accepts` from `from` to `to`.
std::optional<Step> MoveStep(std::deque<Step>& from, std::deque<Step>& to,
                             const std::function<bool(const Anchor&)>& accepts) {
  // Scans from the newest step down and leaves refused steps in place. With undo [A on scene 1, B
  // on scene 2] and a scene 1 filter, A moves to redo and B stays.
  for (std::size_t i = from.size(); i-- > 0;) {
    if (!Accepts(accepts, from[i])) continue;
    Step step = std::move(from[i]);
    from.erase(from.begin() + std::ptrdiff_t(i));
    to.push_back(step);
    return step;
  }
  return std::nullopt;
}

}  // namespace

// ---- History

void InkHistory::Record(Step step) {
  // An empty step is dropped. A recorded step clears every redo step of any scene, and past
  // kMaxSteps the oldest step is forgotten.
  if (step.empty()) return;
  redo.clear();
  undo.push_back(std::move(step));
  while (undo.size() > kMaxSteps) undo.pop_front();
  ++revision;
}

void InkHistory::Amend(Step step) {
  // Folds the edits into the newest undo step. For a mark already in it only `after` is replaced,
  // so its original `before` stays and one undo restores the state before both. Redo and revision
  // are untouched.
  if (undo.empty()) throw std::logic_error("InkHistory::Amend: no step to amend");
  Step& newest = undo.back();
  for (Edit& edit : step) {
    auto same = std::find_if(newest.begin(), newest.end(), [&](const Edit& e) { return e.Id() == edit.Id(); });
    if (same != newest.end()) {
      same->after = std::move(edit.after);
    } else {
      newest.push_back(std::move(edit));
    }
  }
}

std::optional<Step> InkHistory::Undo(const Filter& accepts) {
  std::optional<Step> step = MoveStep(undo, redo, accepts);
  if (step) ++revision;
  return step;
}

std::optional<Step> InkHistory::Redo(const Filter& accepts) {
  std::optional<Step> step = MoveStep(redo, undo, accepts);
  if (step) ++revision;
  return step;
}

void InkHistory::ForEachMark(const std::function<void(Mark&)>& visit) {
  // Visits every mark copy in both stacks, so Renumber can rewrite their z values together with
  // the board's.
  for (auto* steps : {&undo, &redo}) {
    for (Step& step : *steps) {
      for (Edit& edit : step) {
        if (edit.before) visit(*edit.before);
        if (edit.after) visit(*edit.after);
      }
    }
  }
}

// ---- Keys

std::pair<std::string, int> SplitPageKey(const std::string& key) {
  // Splits at the last '#': "doc#3" gives ("doc", 3) and a key without '#' gives page 0. Digits
  // are read up to the first other character, so "doc#x" gives 0 and "doc#3a" gives 3.
  const std::size_t hash = key.rfind('#');
  if (hash == std::string::npos) return {key, 0};
  int page = 0;
  std::from_chars(key.data() + hash + 1, key.data() + key.size(), page);
  return {key.substr(0, hash), page};
}

// ---- Board

InkBoard::InkBoard(InkArchive* archive)
    : archive_(archive), outbox_(SelectionLine(cv::Size(0, 0), std::nullopt, {}, std::nullopt)) {}

void InkBoard::Post(InkMessage message) {
  std::lock_guard lock(queueMutex_);
  queue_.emplace_back(std::move(message));
}

void InkBoard::PostDisconnect() {
  std::lock_guard lock(queueMutex_);
  queue_.emplace_back(Disconnect{});
}

bool InkBoard::Update(SteadyTime now) {
  std::vector<std::variant<InkMessage, Disconnect>> local;
  {
    std::lock_guard lock(queueMutex_);
    // Swapping the queue out under the lock lets Apply run without holding queueMutex_, so posting
    // threads never wait on message handling.
    local.swap(queue_);
  }
  for (const auto& entry : local) {
    if (std::holds_alternative<Disconnect>(entry)) {
      ApplyDisconnect();
    } else {
      Apply(std::get<InkMessage>(entry), now);
    }
  }
  // Messages are applied in posting order, then dirty documents are queued for saving, then faded
  // trails are pruned. The result is true when a message arrived or a trail was removed.
  SaveChanged();
  const bool pruned = Prune(now);
  const bool result = !local.empty() || pruned;
  if (result) changed_ = true;
  return result;
}

bool InkBoard::Animating(SteadyTime now) const {
  return std::any_of(trails_.begin(), trails_.end(), [&](const Trail& t) { return Visible(t, now); });
}

bool InkBoard::Visible(const Trail& trail, SteadyTime now) const {
  return !trail.points.empty() && now - trail.points.back().time < kTrailLife;
}

bool InkBoard::Prune(SteadyTime now) {
  const std::size_t before = trails_.size();
  EraseIf<Trail>(trails_, [&](const Trail& t) {
    // Only ended trails are removed, once their last point is kTrailLife old. An unended trail
    // stays even after Visible turns false.
    return t.ended && (t.points.empty() || now - t.points.back().time >= kTrailLife);
  });
  return trails_.size() != before;
}

// ---- Dispatch

void InkBoard::Apply(const InkMessage& message, SteadyTime now) {
  std::visit([&](const auto& m) { this->Apply(m, now); }, message);
}

void InkBoard::Apply(const Begin& m, SteadyTime now) {
  // An id already used by a mark, trail or erasing is ignored, so a repeated Begin starts nothing
  // new.
  if (Exists(m.id)) return;
  switch (m.tool) {
    case Tool::text:
      return;
    case Tool::laser:
      trails_.push_back(Trail{m.id, m.scene, m.color, m.width, {}, false});
      Apply(Extend{m.id, {m.at}, false, false}, now);
      return;
    case Tool::eraser:
      EndEditing(false);
      EndGesture();
      // Ends any edit and gesture first. The radius is half the tool width as a fraction of frame
      // width, and erasing starts at the first point.
      erasings_.push_back(Erasing{m.id, m.scene, m.width * 0.5f, m.at, {}});
      EraseAlong(erasings_.back(), m.at, m.at, false);
      return;
    default:
      break;
  }
  auto [anchor, r] = AnchorAt(m.scene, m.at);
  Mark mark;
  mark.id = m.id;
  mark.anchor = std::move(anchor);
  mark.color = m.color;
  mark.angle = 0;
  // Pen width is stored relative to the anchor's width: 0.005 of the frame on a page anchor 0.5 of
  // the frame wide becomes 0.01.
  mark.shape = PenShape{m.width / r.width, {}};
  // Each new mark goes one kZStep above every other; Put's binary search relies on marks_ staying
  // sorted by z.
  top_ += kZStep;
  mark.z = top_;
  marks_.push_back(std::move(mark));
  Trim();
  const bool shape = IsShape(m.tool);
  drawings_.push_back(Drawing{m.id, r, shape ? m.tool : Tool::laser, shape, m.at});
  Apply(Extend{m.id, {m.at}, false, false}, now);
}

void InkBoard::Apply(const Extend& m, SteadyTime now) {
  // The id is looked up among trails, then drawings, then erasings. Points beyond kMaxPoints per
  // trail or pen stroke are dropped.
  for (Trail& trail : trails_) {
    if (trail.id != m.id || trail.ended) continue;
    for (const Point& p : m.points) {
      if (trail.points.size() >= kMaxPoints) break;
      trail.points.push_back({p, now});
    }
    return;
  }
  for (const Drawing& drawing : drawings_) {
    if (drawing.id != m.id) continue;
    if (drawing.shape) {
      if (!m.points.empty()) ReshapeTo(drawing, m.points.back(), m.shift);
      return;
    }
    Mark* mark = Find(m.id);
    if (!mark) return;
    auto& points = std::get<PenShape>(mark->shape).points;
    const cv::Rect_<float>& r = drawing.rect;
    for (const Point& p : m.points) {
      if (points.size() >= kMaxPoints) break;
      // Frame fractions become anchor fractions: with the anchor at x 0.25 and width 0.5, frame x
      // 0.5 becomes (0.5 - 0.25) / 0.5 = 0.5.
      points.push_back({(p.x - r.x) / r.width, (p.y - r.y) / r.height});
    }
    return;
  }
  for (Erasing& erasing : erasings_) {
    if (erasing.id != m.id) continue;
    for (const Point& p : m.points) {
      EraseAlong(erasing, erasing.last, p, m.alt);
      erasing.last = p;
    }
    return;
  }
}

void InkBoard::Apply(const End& m, SteadyTime) {
  // An End carrying a request only ends the edit with the same id and request. It never finishes a
  // stroke, trail or erasing.
  if (!m.request.empty()) {
    if (editing_ && editing_->id == m.id && editing_->request == m.request) EndEditing(m.select);
    return;
  }
  if (editing_ && editing_->id == m.id) {
    EndEditing(m.select);
    return;
  }
  FinishStroke(m.id, m.select);
  for (Trail& trail : trails_) {
    if (trail.id == m.id) trail.ended = true;
  }
  for (std::size_t i = 0; i < erasings_.size(); ++i) {
    if (erasings_[i].id == m.id) {
      FinishErase(i);
      break;
    }
  }
}

void InkBoard::Apply(const Hover& m, SteadyTime) { hover_ = m; }

void InkBoard::Apply(const HoverOff&, SteadyTime) { hover_.reset(); }

void InkBoard::Apply(const Undo&, SteadyTime) { StepThroughHistory(false); }

void InkBoard::Apply(const Redo&, SteadyTime) { StepThroughHistory(true); }

void InkBoard::StepThroughHistory(bool redo) {
  EndEditing(false);
  EndGesture();
  // Only a step that touches ink of the shown scene or a shown page.
  const auto shown = [this](const Anchor& a) { return Place(a, view_).has_value(); };
  const auto step = redo ? history_.Redo(shown) : history_.Undo(shown);
  if (!step) return;
  // Undo puts back each edit's `before` and redo its `after`; an empty value removes the mark.
  for (const Edit& edit : *step) Put(edit.Id(), redo ? edit.after : edit.before);
  PruneSelection();
}

void InkBoard::Apply(const Clear&, SteadyTime) {
  EndEditing(false);
  EndGesture();
  // Removes every mark placed in the current view, drops drawings whose marks went with them and
  // the scene's trails, and records the removal as one undoable step.
  Step step = RemoveMarks([this](const Mark& mark) { return Place(mark.anchor, view_).has_value(); });
  EraseIf<Drawing>(drawings_, [this](const Drawing& d) { return !Find(d.id); });
  EraseIf<Trail>(trails_, [this](const Trail& t) { return t.key == view_.scene; });
  Record(std::move(step));
  PruneSelection();
}

void InkBoard::ApplyDisconnect() {
  while (!drawings_.empty()) FinishDrawing(0, false);
  for (Trail& trail : trails_) trail.ended = true;
  while (!erasings_.empty()) FinishErase(0);
  EndEditing(false);
  EndGesture();
  selection_.clear();
  hover_.reset();
}

// ---- Drawing and erasing

void InkBoard::ReshapeTo(const Drawing& drawing, const Point& point, bool shift) {
  Mark* mark = Find(drawing.id);
  if (!mark) return;
  double W = view_.frame.width, H = view_.frame.height;
  if (W * H <= 0) W = 1920, H = 1080;
  auto& points = std::get<PenShape>(mark->shape).points;
  points.clear();
  // The outline is built in frame pixels, with the last argument 32 at a 1920-wide frame and
  // scaling with width. It is then converted to anchor fractions, and each call replaces the
  // points entirely.
  const auto outline = ShapePath(drawing.tool, {drawing.start.x * W, drawing.start.y * H},
                                 {point.x * W, point.y * H}, shift, 32 * W / 1920);
  const cv::Rect_<float>& r = drawing.rect;
  for (const cv::Point2d& p : outline) {
    points.push_back({float((p.x / W - r.x) / r.width), float((p.y / H - r.y) / r.height)});
  }
}

void InkBoard::FinishDrawing(std::size_t index, bool select) {
  const Drawing drawing = drawings_[index];
  drawings_.erase(drawings_.begin() + std::ptrdiff_t(index));
  const Mark* mark = Find(drawing.id);
  if (!mark) return;
  // A shape with fewer than two points is removed without a history step.
  if (drawing.shape && std::get<PenShape>(mark->shape).points.size() < 2) {
    EraseIf<Mark>(marks_, [&](const Mark& m) { return m.id == drawing.id; });
    return;
  }
  Record(Step{Edit{std::nullopt, *mark}});
  if (select) selection_ = {drawing.id};
}

void InkBoard::FinishStroke(const std::string& id, bool select) {
  for (std::size_t i = 0; i < drawings_.size(); ++i) {
    if (drawings_[i].id == id) {
      FinishDrawing(i, select);
      return;
    }
  }
}

void InkBoard::EraseAlong(Erasing& erasing, const Point& from, const Point& to, bool alt) {
  const double W = view_.frame.width, H = view_.frame.height;
  // Nothing is erased unless the erasing's scene is shown and the frame is non-empty. The radius
  // in pixels is frame width times the stored fraction.
  if (erasing.key != view_.scene || W * H <= 0) return;
  const cv::Point2d a(from.x * W, from.y * H), b(to.x * W, to.y * H);
  const double radius = W * erasing.radius;
  for (const Mark& mark : marks_) {
    if (!Selectable(mark)) continue;
    const auto placement = Place(mark.anchor, view_);
    if (!Erased(mark, placement->rect, cv::Rect2d(placement->visible), a, b, radius)) continue;
    // Marks are only collected in `swept` here, and alt takes a touched mark back out. Removal
    // waits for FinishErase.
    if (alt) {
      erasing.swept.erase(mark.id);
    } else {
      erasing.swept.insert(mark.id);
    }
  }
}

void InkBoard::FinishErase(std::size_t index) {
  const Erasing erasing = erasings_[index];
  erasings_.erase(erasings_.begin() + std::ptrdiff_t(index));
  // The whole gesture becomes one step; with nothing swept, the step is empty and history ignores
  // it.
  Step step = RemoveMarks([&](const Mark& mark) { return erasing.swept.count(mark.id) > 0; });
  for (const Edit& edit : step) selection_.erase(edit.Id());
  Record(std::move(step));
}

// ---- Marks, history and limits

Step InkBoard::RemoveMarks(const std::function<bool(const Mark&)>& removes) {
  Step step;
  std::vector<Mark> kept;
  kept.reserve(marks_.size());
  // Kept marks stay in their order; each removed mark becomes an edit with only `before`.
  for (Mark& mark : marks_) {
    if (removes(mark)) {
      step.push_back(Edit{std::move(mark), std::nullopt});
    } else {
      kept.push_back(std::move(mark));
    }
  }
  marks_ = std::move(kept);
  return step;
}

Mark* InkBoard::Find(const std::string& id) {
  auto it = std::find_if(marks_.begin(), marks_.end(), [&](const Mark& m) { return m.id == id; });
  return it == marks_.end() ? nullptr : &*it;
}

const Mark* InkBoard::Find(const std::string& id) const { return const_cast<InkBoard*>(this)->Find(id); }

bool InkBoard::Exists(const std::string& id) const {
  return Find(id) || std::any_of(trails_.begin(), trails_.end(), [&](const Trail& t) { return t.id == id; }) ||
         std::any_of(erasings_.begin(), erasings_.end(), [&](const Erasing& e) { return e.id == id; });
}

void InkBoard::AddMark(Mark mark) {
  top_ += kZStep;
  mark.z = top_;
  marks_.push_back(std::move(mark));
  Trim();
}

void InkBoard::AddAbove(std::vector<Mark> marks, const std::vector<std::string>& below) {
  std::set<std::string> ids;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    ids.insert(marks[i].id);
    auto under = std::find_if(marks_.begin(), marks_.end(),
                              [&](const Mark& m) { return i < below.size() && m.id == below[i]; });
    if (under != marks_.end()) {
      // A placed mark takes the z of the mark it should sit above, or top_ when that mark is
      // absent. Respace then spreads these equal values apart, and inserting after `under` keeps
      // marks_ in stacking order.
      marks[i].z = under->z;
      marks_.insert(under + 1, std::move(marks[i]));
    } else {
      marks[i].z = top_;
      marks_.push_back(std::move(marks[i]));
    }
  }
  Respace(ids);
  Trim();
}

// Walks runs of consecutive moved marks. A run keeps its values when they rise strictly and lie
// strictly between its neighbours; otherwise it is spaced evenly. With below 100, above 400 and
// two marks, the step is (400 - 100) / 3 = 100, giving 200 and 300.
bool Spaced(std::vector<Mark>& marks, const std::vector<bool>& moved, std::int64_t& bottom, std::int64_t& top) {
  constexpr std::int64_t kStep = InkBoard::kZStep;
  const std::size_t n = marks.size();
  std::vector<std::int64_t> z(n);
  for (std::size_t i = 0; i < n; ++i) z[i] = marks[i].z;
  for (std::size_t k = 0; k < n;) {
    if (!moved[k]) {
      ++k;
      continue;
    }
    std::size_t j = k;
    while (j < n && moved[j]) ++j;
    const bool hasBelow = k > 0, hasAbove = j < n;
    const std::int64_t below = hasBelow ? z[k - 1] : 0;
    const std::int64_t above = hasAbove ? z[j] : 0;
    bool keeps = true;
    for (std::size_t i = k; i < j && keeps; ++i) {
      if (i > k && z[i] <= z[i - 1]) keeps = false;
      if (hasBelow && z[i] <= below) keeps = false;
      if (hasAbove && z[i] >= above) keeps = false;
    }
    if (!keeps) {
      const auto count = std::int64_t(j - k);
      // There is no room when the gap cannot hold the run: 100 and 102 leave only 101 for two
      // marks. Returning here leaves every z untouched, since values are written back only at the
      // end.
      if (hasBelow && hasAbove && above - below <= count) return false;
      for (std::int64_t l = 1; l <= count; ++l) {
        std::int64_t& v = z[k + std::size_t(l - 1)];
        if (hasBelow && hasAbove) {
          v = below + l * ((above - below) / (count + 1));
        } else if (hasBelow) {
          // A run at the top goes above both its neighbour and top, a run at the bottom below both
          // its neighbour and bottom, one kZStep apart.
          v = std::max(below, top) + l * kStep;
        } else if (hasAbove) {
          v = std::min(bottom, above) - (count + 1 - l) * kStep;
        } else {
          v = top + l * kStep;
        }
      }
    }
    k = j;
  }
  for (std::size_t i = 0; i < n; ++i) {
    marks[i].z = z[i];
    bottom = std::min(bottom, z[i]);
    top = std::max(top, z[i]);
  }
  return true;
}

void InkBoard::Respace(const std::set<std::string>& ids, std::vector<Mark>* extra) {
  std::vector<bool> moved(marks_.size());
  for (std::size_t i = 0; i < marks_.size(); ++i) moved[i] = ids.count(marks_[i].id) > 0;
  // When Spaced finds no room, every z is renumbered with fresh gaps and the spacing is tried once
  // more; a second failure throws.
  if (Spaced(marks_, moved, bottom_, top_)) return;
  Renumber(extra);
  if (!Spaced(marks_, moved, bottom_, top_)) {
    throw std::logic_error("InkBoard: no room in the z-order after renumbering it");
  }
}

void InkBoard::Renumber(std::vector<Mark>* extra) {
  std::vector<Mark*> all;
  // Collects every copy of a mark: on the board, in `extra`, in history, in the edit and in the
  // gesture. All copies of one mark therefore keep equal z values.
  for (Mark& m : marks_) all.push_back(&m);
  if (extra) {
    for (Mark& m : *extra) all.push_back(&m);
  }
  history_.ForEachMark([&](Mark& m) { all.push_back(&m); });
  if (editing_ && editing_->unedited) all.push_back(&*editing_->unedited);
  if (gesture_) {
    for (Mark& m : gesture_->held) all.push_back(&m);
  }
  std::vector<std::int64_t> values;
  values.reserve(all.size());
  for (const Mark* m : all) values.push_back(m->z);
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  for (Mark* m : all) {
    const auto position = std::lower_bound(values.begin(), values.end(), m->z) - values.begin();
    // Each distinct z becomes its rank times kZStep, keeping order and ties: -7, 40, 40, 900
    // become kZStep, 2 kZStep, 2 kZStep, 3 kZStep.
    m->z = (std::int64_t(position) + 1) * kZStep;
  }
  bottom_ = 0;
  top_ = std::int64_t(values.size()) * kZStep;
}

void InkBoard::Record(Step step) {
  for (const Edit& edit : step) {
    // Both old and new states dirty their documents, so a mark moved between documents updates
    // both.
    if (edit.before) MarkDocumentDirty(*edit.before);
    if (edit.after) MarkDocumentDirty(*edit.after);
  }
  history_.Record(std::move(step));
}

void InkBoard::Put(const std::string& id, std::optional<Mark> mark) {
  if (Mark* current = Find(id)) {
    MarkDocumentDirty(*current);
    // An unchanged z replaces the mark in place. A changed z removes it and reinserts it by binary
    // search, which needs marks_ sorted by z.
    if (mark && mark->z == current->z) {
      MarkDocumentDirty(*mark);
      *current = std::move(*mark);
      return;
    }
    marks_.erase(marks_.begin() + (current - marks_.data()));
  }
  if (!mark) return;
  MarkDocumentDirty(*mark);
  const auto at = std::lower_bound(marks_.begin(), marks_.end(), mark->z,
                                   [](const Mark& m, std::int64_t z) { return m.z < z; });
  marks_.insert(at, std::move(*mark));
}

void InkBoard::Trim() {
  // The front of marks_ is dropped first, with no history step. Its documents are dirtied so the
  // saved ink loses those marks too.
  while (marks_.size() > kMaxMarks) {
    MarkDocumentDirty(marks_.front());
    selection_.erase(marks_.front().id);
    marks_.erase(marks_.begin());
  }
}

// ---- Anchors in the frame

std::optional<AnchorPlacement> InkBoard::Place(const Anchor& anchor, const InkView& view) const {
  if (const auto* page = std::get_if<PageAnchor>(&anchor)) {
    // Pages are searched from the last, so the last page with that key and a non-empty area places
    // the mark.
    for (auto it = view.pages.rbegin(); it != view.pages.rend(); ++it) {
      if (it->key == page->key && it->rect.area() > 0) return AnchorPlacement{cv::Rect2d(it->rect), it->visible};
    }
    return std::nullopt;
  }
  const auto& scene = std::get<SceneAnchor>(anchor);
  if (scene.key != view.scene || std::int64_t(view.frame.width) * view.frame.height <= 0) return std::nullopt;
  const cv::Rect whole(0, 0, view.frame.width, view.frame.height);
  return AnchorPlacement{cv::Rect2d(whole), whole};
}

std::optional<cv::Rect_<double>> InkBoard::Shown(const Anchor& anchor) const {
  if (auto placement = Place(anchor, view_)) return placement->rect;
  return std::nullopt;
}

std::pair<Anchor, cv::Rect_<float>> InkBoard::AnchorAt(const std::string& key, const Point& at) const {
  const double W = view_.frame.width, H = view_.frame.height;
  if (key == view_.scene && W * H > 0) {
    const double x = at.x * W, y = at.y * H;
    // The last page whose visible rectangle holds the point anchors the mark; left and top edges
    // count as inside. Its rectangle comes back in frame fractions: page (480, 0, 960, 1080) in a
    // 1920 × 1080 frame gives (0.25, 0, 0.5, 1).
    for (auto it = view_.pages.rbegin(); it != view_.pages.rend(); ++it) {
      const cv::Rect& v = it->visible;
      const bool inside = x >= v.x && x < v.x + v.width && y >= v.y && y < v.y + v.height;
      if (!inside || it->rect.area() <= 0) continue;
      const cv::Rect& r = it->rect;
      return {PageAnchor{it->key, it->keeps},
              cv::Rect_<float>(float(r.x / W), float(r.y / H), float(r.width / W), float(r.height / H))};
    }
  }
  // Outside every page, or in a scene not shown, the mark anchors to the scene with the unit
  // rectangle.
  return {SceneAnchor{key}, cv::Rect_<float>(0, 0, 1, 1)};
}

cv::Point2d InkBoard::FramePixels(const Point& at) const {
  return {double(view_.frame.width) * at.x, double(view_.frame.height) * at.y};
}

// Gives 1 at a 1920-wide frame, 0.5 at 960, and 1 when the frame has no width.
double InkBoard::Scale() const { return view_.frame.width > 0 ? view_.frame.width / 1920.0 : 1.0; }

// ---- Kept ink

void InkBoard::MarkDocumentDirty(const Mark& mark) {
  if (const PageAnchor* page = PageThatKeepsInk(mark.anchor)) dirtyDocuments_.insert(SplitPageKey(page->key).first);
}

void InkBoard::SaveChanged() {
  if (!archive_) {
    dirtyDocuments_.clear();
    return;
  }
  // Each dirty document is saved as a complete snapshot of its marks in marks_ order. Strokes
  // still being drawn are left out, a mark under edit is saved as its unedited copy or skipped if
  // it has none, and empty text is skipped.
  for (const std::string& document : dirtyDocuments_) {
    std::vector<SavedMark> saved;
    for (const Mark& mark : marks_) {
      const PageAnchor* page = PageThatKeepsInk(mark.anchor);
      if (!page) continue;
      const auto [id, number] = SplitPageKey(page->key);
      if (id != document) continue;
      if (std::any_of(drawings_.begin(), drawings_.end(), [&](const Drawing& d) { return d.id == mark.id; })) continue;
      const Mark* kept = &mark;
      if (editing_ && editing_->id == mark.id) {
        if (!editing_->unedited) continue;
        kept = &*editing_->unedited;
      }
      if (const auto* text = std::get_if<TextShape>(&kept->shape); text && text->value.empty()) continue;
      saved.push_back(SavedMark{number, kept->color, kept->angle, kept->shape});
    }
    archive_->Save(document, std::move(saved));
  }
  dirtyDocuments_.clear();
}

void InkBoard::LoadKeptInk(const InkView& view) {
  std::vector<Mark> loaded;
  for (const PageRect& page : view.pages) {
    if (!page.keeps) continue;
    const std::string document = SplitPageKey(page.key).first;
    // Each document is loaded at most once per board, and counts as loaded even when there is no
    // archive.
    if (!loadedDocuments_.insert(document).second || !archive_) continue;
    for (SavedMark& saved : archive_->Load(document)) {
      Mark mark;
      // Saved files keep no ids, so each loaded mark gets a fresh one.
      mark.id = savedIds_.Next();
      mark.anchor = PageAnchor{PageKey(document, saved.page), true};
      mark.color = saved.rgb;
      mark.angle = saved.angle;
      mark.shape = std::move(saved.shape);
      loaded.push_back(std::move(mark));
    }
  }
  if (loaded.empty()) return;
  // Loaded marks go below every existing one, in file order. With bottom_ 0 and three marks,
  // bottom_ becomes -3 kZStep and the marks get -3, -2 and -1 kZStep.
  bottom_ -= std::int64_t(loaded.size()) * kZStep;
  for (std::size_t i = 0; i < loaded.size(); ++i) loaded[i].z = bottom_ + std::int64_t(i) * kZStep;
  marks_.insert(marks_.begin(), std::make_move_iterator(loaded.begin()), std::make_move_iterator(loaded.end()));
  // Past kMaxMarks the lowest marks are dropped, loaded ones first, and no document is marked
  // dirty for them.
  if (marks_.size() > kMaxMarks) marks_.erase(marks_.begin(), marks_.end() - std::ptrdiff_t(kMaxMarks));
  changed_ = true;
}

}  // namespace pexon::ink
