#pragma once
// The ink board: every ink mark of the engine and what is in progress around them (pen strokes and
// shapes being drawn, laser trails, eraser strokes, the edited text, the selection, the hover), the
// undo history, the stacking order, the kept ink of whiteboard documents, and the ink layer the
// compositor draws over the composed frame.
//
// Threads: Post and PostDisconnect may be called from any thread (they touch the queue under its
// mutex only); everything else belongs to the frame thread and takes no lock.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "ink/InkArchive.h"
#include "ink/InkMark.h"
#include "ink/InkStream.h"

namespace pexon::ink {

using SteadyTime = std::chrono::steady_clock::time_point;

// One document page shown in the frame.
struct PageRect {
  std::string key;  // PageKey: document id, '#', page number
  cv::Rect rect;    // the whole page, frame pixels
  cv::Rect visible; // the part of the page that is shown, frame pixels
  bool keeps = false;
  bool operator==(const PageRect&) const = default;
};

// What the composed frame shows.
struct InkView {
  std::string scene;
  std::vector<PageRect> pages;  // lowest first
  cv::Size frame;
  bool operator==(const InkView&) const = default;
};

// Where an anchor lies in a view.
struct AnchorPlacement {
  cv::Rect_<double> rect;
  cv::Rect visible;
};

// The ink picture: premultiplied BGRA, empty when nothing shows; `place` is where it goes in the
// frame; `revision` grows whenever the layer is replaced.
struct InkLayer {
  cv::Mat pixels;
  cv::Rect place;
  std::uint64_t revision = 0;
};

// One mark's change: before absent for a created mark, after absent for a removed one.
struct Edit {
  std::optional<Mark> before;
  std::optional<Mark> after;
  const std::string& Id() const { return before ? before->id : after->id; }
};

using Step = std::vector<Edit>;

class InkHistory {
 public:
  static constexpr std::size_t kMaxSteps = 500;
  using Filter = std::function<bool(const Anchor&)>;

  void Record(Step step);
  // Merges `step` into the newest step; std::logic_error when there is none.
  void Amend(Step step);
  std::optional<Step> Undo(const Filter& accepts);
  std::optional<Step> Redo(const Filter& accepts);
  void ForEachMark(const std::function<void(Mark&)>& visit);

  std::deque<Step> undo;
  std::deque<Step> redo;
  std::uint64_t revision = 0;
};

// A grabbable handle of the selection box; the turning handle has turn set and x = y = 0.
struct Handle {
  int x = 0;
  int y = 0;
  bool turn = false;
  bool operator==(const Handle&) const = default;
};

// One mark as a gesture holds it: its content box and its pad.
struct Held {
  TurnedBox box;
  double pad = 0;
};

// One clipboard entry: a copied mark and its anchor rectangle in frame pixels then.
struct Copied {
  Mark mark;
  cv::Rect2d rect;
};

// The board's in-process clipboard; never saved.
struct InkClipboard {
  // Replaces the contents with `copied`.
  void Copy(std::vector<Copied> copied);
  // New marks for the contents, anchored to `anchor`, centred as a group on `point` (frame
  // pixels) and pushed inside `rect`, with ids from `ids`.
  std::vector<Mark> Paste(const Anchor& anchor, const cv::Rect2d& rect, const cv::Point2d& point,
                          MarkIds& ids) const;

  std::vector<Copied> entries;
};

// One mark as restacking sees it.
struct Stacked {
  bool selected = false;
  bool shown = false;
};

// The new bottom-to-top order of `stacked` (indices into it) after moving its selected marks.
std::vector<std::size_t> Restacked(const std::vector<Stacked>& stacked, OrderTo to);

// Selection look geometry.
SelectionLook LookOf(const std::vector<TurnedBox>& boxes, Handles handles, double s);
std::vector<Handle> HandlesOf(Handles handles);
cv::Point2d HandleCentre(const TurnedBox& box, const Handle& handle, double s);
cv::Rect2d BoundsOf(const SelectionLook& look, double s);
// The handle nearest to `point` within 10 * s, the later one on a tie.
std::optional<Handle> HandleAt(const SelectionLook& look, const cv::Point2d& point, double s);

// Gesture geometry, in frame pixels.
std::vector<TurnedBox> Moved(const std::vector<Held>& helds, const cv::Point2d& offset);
// The turn from `from` to `to` about `centre`; with snap, the turn that lands base + turn on a
// multiple of 15 degrees.
double TurnAngle(const cv::Point2d& centre, const cv::Point2d& from, const cv::Point2d& to, double base, bool snap);
std::vector<TurnedBox> TurnedAbout(const std::vector<Held>& helds, const cv::Point2d& centre, double angle);
// One box resized by dragging `handle` by `offset`; the opposite side or corner stays.
TurnedBox Resized(const Held& held, const Handle& handle, const cv::Point2d& offset, bool keep, double smallest);
// Several boxes scaled together by dragging a corner of their common unturned `box`.
std::vector<TurnedBox> Scaled(const std::vector<Held>& helds, const TurnedBox& box, const Handle& handle,
                              const cv::Point2d& offset, double smallest);

// Selection look painting; `origin` is the frame-pixel position of the target's top-left pixel.
inline constexpr Rgb kSelectionBlue{61, 139, 255};
inline constexpr Rgb kWhite{255, 255, 255};
inline constexpr Rgb kDark{21, 21, 21};
void PaintOutline(cv::Mat& target, const cv::Point_<double>& origin, const TurnedBox& box, double width);
std::array<cv::Point, 4> FixedCorners(const TurnedBox& box, const cv::Point_<double>& origin);
void PaintSelection(cv::Mat& target, const cv::Point_<double>& origin, const SelectionLook& look, double s);
void PaintMarquee(cv::Mat& target, const cv::Point_<double>& origin, const cv::Rect_<double>& rect, double s);
void PaintHover(cv::Mat& target, const cv::Point_<double>& origin, const TurnedBox& box, double s);

// The document id and page number of a page key.
std::pair<std::string, int> SplitPageKey(const std::string& key);

class InkBoard {
 public:
  static constexpr std::int64_t kZStep = std::int64_t(1) << 20;
  static constexpr std::size_t kMaxMarks = 4096;
  static constexpr std::size_t kMaxPoints = 20000;
  static constexpr std::chrono::nanoseconds kTrailLife{700000000};

  struct TimedPoint {
    Point at;
    SteadyTime time;
  };
  struct Trail {
    std::string id;
    std::string key;
    Rgb color{};
    float width = 0;
    std::vector<TimedPoint> points;
    bool ended = false;
  };
  struct Drawing {
    std::string id;
    cv::Rect_<float> rect;
    Tool tool = Tool::laser;  // laser (0) for a pen stroke
    bool shape = false;
    Point start;
  };
  struct Erasing {
    std::string id;
    std::string key;
    float radius = 0;
    Point last;
    std::set<std::string> swept;
  };
  struct Editing {
    std::string id;
    std::size_t caret = 0;
    std::size_t anchor = 0;
    std::optional<Mark> unedited;
    std::string request;
  };
  struct Gesture {
    enum class Kind : std::int32_t { move = 0, resize = 1, turn = 2, marquee = 3 };
    Kind kind = Kind::move;
    cv::Point2d start;
    cv::Point2d last;
    bool add = false;
    bool alt = false;
    Handle handle;
    std::vector<Mark> held;
    std::vector<Fence> fences;
    bool copied = false;
    TurnedBox box;
    double turn = 0;
    cv::Point2d allowed;
    std::string editId;
    std::string request;
    std::string toggleId;
    bool clearOnClick = false;

    Gesture() = default;
    Gesture(Gesture&&) = default;
    Gesture& operator=(Gesture&&) = default;
    Gesture(const Gesture&) = delete;
    Gesture& operator=(const Gesture&) = delete;
  };
  struct Disconnect {};

  explicit InkBoard(InkArchive* archive);
  InkBoard(const InkBoard&) = delete;
  InkBoard& operator=(const InkBoard&) = delete;

  // ---- Any thread
  void Post(InkMessage message);
  void PostDisconnect();

  // ---- Frame thread
  // Applies every queued message; true when the ink changed.
  bool Update(SteadyTime now);
  // True while a laser trail must keep fading.
  bool Animating(SteadyTime now) const;
  // The ink layer of `view`; unchanged (same revision) when nothing changed.
  const InkLayer& Render(const InkView& view, SteadyTime now);

  void Apply(const InkMessage& message, SteadyTime now);
  void Apply(const Begin& message, SteadyTime now);
  void Apply(const Extend& message, SteadyTime now);
  void Apply(const End& message, SteadyTime now);
  void Apply(const Hover& message, SteadyTime now);
  void Apply(const HoverOff& message, SteadyTime now);
  void Apply(const Undo& message, SteadyTime now);
  void Apply(const Redo& message, SteadyTime now);
  void Apply(const Clear& message, SteadyTime now);
  void Apply(const TextAt& message, SteadyTime now);
  void Apply(const TextOpen& message, SteadyTime now);
  void Apply(const TextSet& message, SteadyTime now);
  void Apply(const TextPaste& message, SteadyTime now);
  void Apply(const Grab& message, SteadyTime now);
  void Apply(const Drag& message, SteadyTime now);
  void Apply(const Drop& message, SteadyTime now);
  void Apply(const SelectAll& message, SteadyTime now);
  void Apply(const Deselect& message, SteadyTime now);
  void Apply(const Delete& message, SteadyTime now);
  void Apply(const Restyle& message, SteadyTime now);
  void Apply(const Nudge& message, SteadyTime now);
  void Apply(const Duplicate& message, SteadyTime now);
  void Apply(const Copy& message, SteadyTime now);
  void Apply(const Cut& message, SteadyTime now);
  void Apply(const Paste& message, SteadyTime now);
  void Apply(const Order& message, SteadyTime now);
  void ApplyDisconnect();

  Mark* Find(const std::string& id);
  const Mark* Find(const std::string& id) const;
  bool Exists(const std::string& id) const;
  void AddMark(Mark mark);
  void AddAbove(std::vector<Mark> marks, const std::vector<std::string>& below);
  void Respace(const std::set<std::string>& ids, std::vector<Mark>* extra = nullptr);
  void Renumber(std::vector<Mark>* extra = nullptr);
  void Record(Step step);
  void Put(const std::string& id, std::optional<Mark> mark);
  void Trim();
  void MarkDocumentDirty(const Mark& mark);
  void FinishDrawing(std::size_t index, bool select);
  void FinishStroke(const std::string& id, bool select);
  void FinishErase(std::size_t index);
  void ReshapeTo(const Drawing& drawing, const Point& point, bool shift);
  void EraseAlong(Erasing& erasing, const Point& from, const Point& to, bool alt);
  bool Prune(SteadyTime now);
  bool Visible(const Trail& trail, SteadyTime now) const;
  void SaveChanged();
  void LoadKeptInk(const InkView& view);

  std::optional<AnchorPlacement> Place(const Anchor& anchor, const InkView& view) const;
  std::optional<cv::Rect_<double>> Shown(const Anchor& anchor) const;
  std::pair<Anchor, cv::Rect_<float>> AnchorAt(const std::string& key, const Point& at) const;
  cv::Point2d FramePixels(const Point& at) const;
  double Scale() const;

  // Text editing.
  void OpenText(std::string id, std::size_t caret, std::string request);
  void EndEditing(bool select);
  Mark MakeText(const NewText& created, const std::string& scene, const Point& at) const;
  const Mark* TextUnder(const cv::Point_<double>& p) const;
  std::size_t IndexUnder(const Mark& mark, const cv::Point_<double>& p) const;
  void Rewrap(Mark& mark, bool editing) const;
  std::optional<Overflow> AllowanceOf(const Mark& mark) const;
  void Edited(Mark& mark, const Overflow& allowance) const;

  // Selection and gestures.
  bool EndGesture();
  const Mark* MarkUnder(const cv::Point2d& p) const;
  void DragTo(const cv::Point2d& p, bool shift);
  void CopyHeld(Gesture& gesture);
  std::vector<Mark> Fitted(const Gesture& gesture, const std::vector<TurnedBox>& boxes) const;
  bool WithinFences(const Gesture& gesture, const std::vector<Mark>& marks) const;

  // Selection commands.
  void Restyled(Mark& mark, const Restyle& restyle) const;
  void RecordNudge(Step step);
  void PushEachInside(std::vector<Mark>& marks) const;
  bool Selectable(const Mark& mark) const;
  void PruneSelection();
  std::optional<SelectionLook> Look() const;
  void PostSelection(const std::optional<SelectionLook>& look);
  double FrameSize(const Mark& mark) const;

  // ---- Read access for the frame thread and tests
  const std::vector<Mark>& marks() const { return marks_; }
  const std::vector<Trail>& trails() const { return trails_; }
  const std::vector<Drawing>& drawings() const { return drawings_; }
  const std::vector<Erasing>& erasings() const { return erasings_; }
  const std::optional<Editing>& editing() const { return editing_; }
  const std::optional<Gesture>& gesture() const { return gesture_; }
  const InkClipboard& clipboard() const { return clipboard_; }
  const std::set<std::string>& selection() const { return selection_; }
  const InkHistory& history() const { return history_; }
  std::int64_t top() const { return top_; }
  std::int64_t bottom() const { return bottom_; }
  const std::optional<Hover>& hover() const { return hover_; }
  const InkView& view() const { return view_; }
  const InkLayer& layer() const { return layer_; }
  InkOutbox& outbox() { return outbox_; }

 private:
  // Undo (false) or redo (true) of the newest step that touches shown ink.
  void StepThroughHistory(bool redo);
  // Takes the marks that `removes` picks off the board, in board order, as the edits removing them.
  Step RemoveMarks(const std::function<bool(const Mark&)>& removes);
  // Writes `mark` over the board's mark with its id, keeping that mark's z; none: nothing.
  void Overwrite(const Mark& mark);
  // The marks of the selection that are placed in the view, in board order.
  std::vector<std::pair<Mark*, AnchorPlacement>> SelectedPlaced();

  struct Nudged {
    bool recorded = false;
    std::uint64_t revision = 0;
    std::set<std::string> selection;
  };

  // 1-2. The queue, the only state touched off the frame thread.
  std::mutex queueMutex_;
  std::vector<std::variant<InkMessage, Disconnect>> queue_;
  // 3-11.
  std::vector<Mark> marks_;
  std::vector<Trail> trails_;
  std::vector<Drawing> drawings_;
  std::vector<Erasing> erasings_;
  std::optional<Editing> editing_;
  std::optional<Gesture> gesture_;
  std::set<std::string> selection_;
  InkHistory history_;
  Nudged nudged_;
  // 12. The highest and the lowest z handed out.
  std::int64_t top_ = 0;
  std::int64_t bottom_ = 0;
  // 13-15.
  std::optional<Hover> hover_;
  InkClipboard clipboard_;
  MarkIds copyIds_{"copy:"};
  // 16-19. Kept ink.
  InkArchive* archive_;
  std::set<std::string> loadedDocuments_;
  std::set<std::string> dirtyDocuments_;
  MarkIds savedIds_{"saved:"};
  // 20-22. Rendering.
  InkView view_;
  bool changed_ = true;
  InkLayer layer_;
  // 23-24. The selection line.
  InkOutbox outbox_;
  std::string lastLine_;
  bool forcedPost_ = false;
};

// Whether `marks`' z values can be made to keep the list order with the moved ones re-spaced.
bool Spaced(std::vector<Mark>& marks, const std::vector<bool>& moved, std::int64_t& bottom, std::int64_t& top);

}  // namespace pexon::ink
