// The ink layer: one premultiplied BGRA picture over the part of the frame that shows ink (marks,
// fading laser trails, the selection, the marquee, the caret, the hover), kept while nothing
// changes; and the painting of the selection's look.
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "ink/InkBoard.h"

namespace pexon::ink {
namespace {

// A trail point fades linearly from full strength to nothing over this many seconds.
constexpr double kTrailSeconds = 0.7;

struct LaserPass {
  double widthFactor;
  double alpha;
  bool lightened;
};
// The three passes are a wide faint halo, a full-width core and a thin lightened centre. Each pass
// runs over every trail before the next pass starts, so all cores lie above all halos.
constexpr LaserPass kLaserPasses[] = {{2.6, 0.28, false}, {1.0, 1.0, false}, {0.35, 0.9, true}};

Rgb Lightened(const Rgb& c) {
  Rgb out{};
  // Moves each channel 85% of the way to white. For example, 100 becomes 100 + 155*0.85 = 231.75,
  // which rounds to 232.
  for (std::size_t i = 0; i < 3; ++i) out[i] = std::uint8_t(std::lround(c[i] + (255 - c[i]) * 0.85));
  return out;
}

// A growing union of rectangles; rectangles without area add nothing.
struct Extent {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool any = false;

  void Add(const cv::Rect2d& r) {
    // Empty intersections, such as a mark clipped away entirely, must not stretch the union.
    if (!(r.width > 0 && r.height > 0)) return;
    if (!any) {
      left = r.x, top = r.y, right = r.x + r.width, bottom = r.y + r.height, any = true;
      return;
    }
    left = std::min(left, r.x), top = std::min(top, r.y);
    right = std::max(right, r.x + r.width), bottom = std::max(bottom, r.y + r.height);
  }
};

cv::Rect2d Grown(const cv::Rect2d& r, double by) { return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}; }

cv::Rect2d Around(const cv::Point2d& p, double half) { return {p.x - half, p.y - half, 2 * half, 2 * half}; }

// Whole pixels covering `r`.
cv::Rect Outwards(const cv::Rect2d& r) {
  // Floors the start and ceils the end. For example, x 1.2 with width 3 covers pixels 1 to 5,
  // giving width 4.
  const int x0 = int(std::floor(r.x)), y0 = int(std::floor(r.y));
  const int x1 = int(std::ceil(r.x + r.width)), y1 = int(std::ceil(r.y + r.height));
  return {x0, y0, x1 - x0, y1 - y0};
}

double Fade(SteadyTime now, SteadyTime time) {
  // Goes negative once a point is older than kTrailSeconds. For example, a point 0.35 s old has a
  // fade of 0.5.
  return 1.0 - std::chrono::duration<double>(now - time).count() / kTrailSeconds;
}

struct DrawnMark {
  // Marks are gathered in a first pass so that the layer's full extent is known before the picture
  // is allocated.
  const Mark* mark;
  AnchorPlacement placement;
  cv::Rect2d extent;
};

}  // namespace

// ---- Selection look painting

std::array<cv::Point, 4> FixedCorners(const TurnedBox& box, const cv::Point_<double>& origin) {
  const auto corners = box.Corners();
  std::array<cv::Point, 4> fixed;
  // Corners are moved into picture coordinates by subtracting the picture's frame origin.
  for (std::size_t i = 0; i < 4; ++i) fixed[i] = Fixed(corners[i] - origin);
  return fixed;
}

void PaintOutline(cv::Mat& target, const cv::Point_<double>& origin, const TurnedBox& box, double width) {
  const auto corners = FixedCorners(box, origin);
  const cv::Point* points = corners.data();
  const int count = 4;
  cv::polylines(target, &points, &count, 1, true, Premultiplied(kSelectionBlue, 1), Thickness(width), cv::LINE_AA, 4);
}

void PaintSelection(cv::Mat& target, const cv::Point_<double>& origin, const SelectionLook& look, double s) {
  // Individual member outlines are drawn only when the selection holds more than one box.
  if (look.boxes.size() > 1) {
    for (const TurnedBox& box : look.boxes) PaintOutline(target, origin, box, s);
  }
  PaintOutline(target, origin, look.box, 1.5 * s);
  for (const Handle& handle : HandlesOf(look.handles)) {
    const cv::Point2d centre = HandleCentre(look.box, handle, s);
    // Turn handles are white discs ringed in blue. Every other handle is a white 12*s square
    // turned with the box.
    if (handle.turn) {
      const int radius = int(std::lround(6 * s * 16));
      cv::circle(target, Fixed(centre - origin), radius, Premultiplied(kWhite, 1), cv::FILLED, cv::LINE_AA, 4);
      cv::circle(target, Fixed(centre - origin), radius, Premultiplied(kSelectionBlue, 1), Thickness(1.5 * s),
                 cv::LINE_AA, 4);
    } else {
      const TurnedBox square{centre, 12 * s, 12 * s, look.box.angle};
      const auto corners = FixedCorners(square, origin);
      cv::fillConvexPoly(target, corners.data(), 4, Premultiplied(kWhite, 1), cv::LINE_AA, 4);
      PaintOutline(target, origin, square, 1.5 * s);
    }
  }
}

void PaintMarquee(cv::Mat& target, const cv::Point_<double>& origin, const cv::Rect_<double>& rect, double s) {
  const long left = std::lround(rect.x - origin.x), top = std::lround(rect.y - origin.y);
  const long right = std::lround(rect.x + rect.width - origin.x), bottom = std::lround(rect.y + rect.height - origin.y);
  const cv::Rect region =
      cv::Rect(int(left), int(top), int(right - left), int(bottom - top)) & cv::Rect(0, 0, target.cols, target.rows);
  if (!region.empty()) {
    cv::Mat tinted = target(region);
    // Because the pixels are premultiplied, scaling by 0.9 and adding blue at 0.1 composites a 10%
    // blue tint over the region.
    tinted.convertTo(tinted, -1, 0.9);
    cv::add(tinted, Premultiplied(kSelectionBlue, 0.1), tinted);
  }
  const TurnedBox box{{rect.x + rect.width / 2, rect.y + rect.height / 2}, rect.width, rect.height, 0};
  PaintOutline(target, origin, box, s);
}

void PaintHover(cv::Mat& target, const cv::Point_<double>& origin, const TurnedBox& box, double s) {
  PaintOutline(target, origin, box.Padded(8 * s), s);
}

// ---- The layer

const InkLayer& InkBoard::Render(const InkView& view, SteadyTime now) {
  // Ink that pages keep is loaded only when the set of pages changes.
  const bool samePages = view.pages == view_.pages;
  if (!samePages) LoadKeptInk(view);
  // While any trail is still visible, every call repaints, so the trails keep fading even when
  // nothing else changes.
  const bool fading =
      std::any_of(trails_.begin(), trails_.end(), [&](const Trail& t) { return Visible(t, now); });
  if (!changed_ && view == view_ && !fading) return layer_;

  changed_ = false;
  // The board's own view may be passed back in; the guard skips copying it onto itself.
  if (&view != &view_) {
    view_.scene = view.scene;
    view_.pages = view.pages;
  }
  view_.frame = view.frame;

  // The selection is pruned before its look is computed and posted.
  PruneSelection();
  const std::optional<SelectionLook> look = Look();
  PostSelection(look);

  const double W = view_.frame.width, H = view_.frame.height;
  const double s = Scale();
  Extent extent;

  std::vector<DrawnMark> drawn;
  for (const Mark& mark : marks_) {
    const auto placement = Place(mark.anchor, view_);
    if (!placement) continue;
    const bool text = std::holds_alternative<TextShape>(mark.shape);
    // Text pads by 0.3 em plus 2 pixels, and pen marks by 2 pixels. For example, an em of 20 pads
    // by 8. The result is clipped to the placement's visible rectangle.
    const double pad = text ? 0.3 * EmOf(mark, placement->rect) + 2 : 2;
    const cv::Rect2d bounds = Grown(BoxOf(mark, placement->rect).Bounds(), pad) & cv::Rect2d(placement->visible);
    if (!(bounds.width > 0 && bounds.height > 0)) continue;
    drawn.push_back({&mark, *placement, bounds});
    extent.Add(bounds);
  }

  std::vector<const Trail*> live;
  for (const Trail& trail : trails_) {
    // A trail counts only if it is on the current scene, has points, and its newest point is
    // younger than kTrailLife.
    if (trail.key != view_.scene || trail.points.empty() || now - trail.points.back().time >= kTrailLife) continue;
    live.push_back(&trail);
    // Trail widths are fractions of the frame width. The widest pass is 2.6 times the width, so
    // its half is 1.3 times, plus 2 pixels for antialiasing.
    const double half = trail.width * W * 1.3 + 2;
    for (const TimedPoint& p : trail.points) {
      if (Fade(now, p.time) > 0) extent.Add(Around({p.at.x * W, p.at.y * H}, half));
    }
  }

  if (look) extent.Add(BoundsOf(*look, s));

  std::optional<cv::Rect2d> marquee;
  if (gesture_ && gesture_->kind == Gesture::Kind::marquee) {
    const cv::Point2d a = gesture_->start, b = gesture_->last;
    // The marquee is normalised from its start and last points, whatever the direction of the
    // drag.
    marquee = cv::Rect2d(std::min(a.x, b.x), std::min(a.y, b.y), std::abs(a.x - b.x), std::abs(a.y - b.y));
    extent.Add(Grown(*marquee, 2));
  }

  const Mark* edited = editing_ ? Find(editing_->id) : nullptr;
  std::optional<AnchorPlacement> editedPlacement;
  std::optional<std::pair<cv::Point2d, cv::Point2d>> caret;
  if (edited) editedPlacement = Place(edited->anchor, view_);
  // A caret is shown only for a text mark that is being edited and is placed in the current view.
  if (edited && editedPlacement && std::holds_alternative<TextShape>(edited->shape)) {
    caret = CaretOf(*edited, editedPlacement->rect, editing_->caret);
    extent.Add(Around(caret->first, 2 * s + 2));
    extent.Add(Around(caret->second, 2 * s + 2));
  }

  std::optional<TurnedBox> hoverBox;
  if (hover_) {
    const cv::Point2d at = FramePixels(hover_->at);
    extent.Add(Around(at, 24 * s + 2));
    if (hover_->tool == Tool::text) {
      const Mark* under = TextUnder(at);
      // The hover box is skipped for the text mark currently being edited.
      if (under && !(editing_ && under->id == editing_->id)) {
        hoverBox = BoxOf(*under, Place(under->anchor, view_)->rect);
        extent.Add(Grown(hoverBox->Padded(8 * s).Bounds(), 2));
      }
    }
  }

  cv::Rect R;
  if (extent.any) {
    // The picture covers only the dirty extent, rounded outward and clipped to the frame.
    R = Outwards({extent.left, extent.top, extent.right - extent.left, extent.bottom - extent.top}) &
        cv::Rect(0, 0, view_.frame.width, view_.frame.height);
  }
  if (!extent.any || R.empty()) {
    // When nothing needs drawing, the revision moves only if a picture existed before, so
    // consumers see one change.
    if (!layer_.pixels.empty()) {
      layer_.pixels = cv::Mat();
      layer_.place = cv::Rect();
      ++layer_.revision;
    }
    return layer_;
  }

  cv::Mat picture(R.size(), CV_8UC4, cv::Scalar::all(0));
  const cv::Point2d origin(R.x, R.y);

  for (const DrawnMark& d : drawn) {
    // Each mark paints into a sub-view limited to its placement's visible rectangle, which clips
    // it to its page or frame.
    const cv::Rect region = d.placement.visible & R;
    if (region.empty()) continue;
    const Mark& mark = *d.mark;
    cv::Mat part = picture(region - R.tl());
    const cv::Point2d partOrigin(region.x, region.y);
    // The highlight of the selected text range goes down before the glyphs, so the text is drawn
    // over it. It appears only when the caret and the anchor differ.
    if (editing_ && editing_->id == mark.id && editing_->caret != editing_->anchor &&
        std::holds_alternative<TextShape>(mark.shape)) {
      PaintRange(part, partOrigin, mark, d.placement.rect, std::min(editing_->caret, editing_->anchor),
                 std::max(editing_->caret, editing_->anchor), kSelectionBlue, 0.3);
    }
    const bool swept = std::any_of(erasings_.begin(), erasings_.end(),
                                   [&](const Erasing& e) { return e.swept.count(mark.id) > 0; });
    // A mark swept by an ongoing erase is painted into its own picture and laid over the layer at
    // 0.2 opacity, so it shows as faded.
    if (swept) {
      const cv::Rect sub = Outwards(d.extent) & R & d.placement.visible;
      if (sub.empty()) continue;
      cv::Mat faded(sub.size(), CV_8UC4, cv::Scalar::all(0));
      PaintMark(faded, cv::Point2d(sub.x, sub.y), mark, d.placement.rect);
      cv::Mat target = picture(sub - R.tl());
      PaintOver(target, faded, 0.2);
    } else {
      PaintMark(part, partOrigin, mark, d.placement.rect);
    }
  }

  for (const LaserPass& pass : kLaserPasses) {
    for (const Trail* trail : live) {
      const Rgb color = pass.lightened ? Lightened(trail->color) : trail->color;
      const int thickness = Thickness(trail->width * W * pass.widthFactor);
      // Trail points are stored as fractions of the frame, so x is scaled by W and y by H.
      auto at = [&](const TimedPoint& p) { return Fixed(cv::Point2d(p.at.x * W - R.x, p.at.y * H - R.y)); };
      for (std::size_t i = 0; i < trail->points.size(); ++i) {
        const TimedPoint& p = trail->points[i];
        const double fade = Fade(now, p.time);
        if (fade <= 0) continue;
        // The first point draws a zero-length line from itself, which makes a dot. Each segment
        // takes its alpha from the fade of its end point.
        const cv::Point from = at(i == 0 ? p : trail->points[i - 1]);
        cv::line(picture, from, at(p), Premultiplied(color, fade * pass.alpha), thickness, cv::LINE_AA, 4);
      }
    }
  }

  // The overlays follow the marks and trails in this order: selection, marquee, hover box, caret,
  // and finally the tool cursor on top.
  if (look) PaintSelection(picture, origin, *look, s);
  if (marquee) PaintMarquee(picture, origin, *marquee, s);
  if (hoverBox) PaintHover(picture, origin, *hoverBox, s);
  if (caret) {
    // The caret is drawn in the edited mark's own colour, 2*s thick.
    cv::line(picture, Fixed(caret->first - origin), Fixed(caret->second - origin), Premultiplied(edited->color, 1),
             Thickness(2 * s), cv::LINE_AA, 4);
  }
  if (hover_) {
    const cv::Point centre = Fixed(FramePixels(hover_->at) - origin);
    auto disc = [&](double radius, const Rgb& color, double alpha, int thickness) {
      cv::circle(picture, centre, int(std::lround(radius * 16)), Premultiplied(color, alpha), thickness, cv::LINE_AA,
                 4);
    };
    // Each tool has its own cursor, and any other tool draws none. The eraser has a dark ring
    // under a thinner white one.
    switch (hover_->tool) {
      case Tool::laser:
        disc(16.2 * s, hover_->color, 0.3, cv::FILLED);
        disc(9 * s, hover_->color, 1, cv::FILLED);
        break;
      case Tool::pen:
        disc(9.5 * s, kWhite, 0.9, cv::FILLED);
        disc(6.5 * s, hover_->color, 1, cv::FILLED);
        break;
      case Tool::eraser:
        disc(12 * s, kDark, 0.8, Thickness(3.5 * s));
        disc(12 * s, kWhite, 1, Thickness(1.5 * s));
        break;
      default:
        break;
    }
  }

  // The revision is bumped so that consumers can tell a new picture from the cached one.
  layer_.pixels = picture;
  layer_.place = R;
  ++layer_.revision;
  return layer_;
}

}  // namespace pexon::ink
