/*
 * Keeps the geometry of ink marks (pen strokes and texts), whose points and sizes are stored as
 * fractions of their anchor's rect, so nearly every function takes that rect and converts to
 * pixels. A mark's content box (ContentOf) padded by half its stroke width (PadOf) gives its box
 * (BoxOf), and the hit tests, erasing, fitting and fences all build on that box. Text layout is
 * cached on the mark and rebuilt only when its text, em or wrap width change. Fences measure how
 * far a box overflows a limit rect, clamp moves so it overflows no further, and move it back after
 * it grows. ShapePath builds the point paths of rectangles, ellipses and arrows.
 */
#include "ink/InkMark.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace pexon::ink {

namespace {

// Upper bound in pixels for a text's em, applied by EmOf.
constexpr double kLargestEm = 16384;
// Line height in ems, used for a caret's bottom end.
constexpr double kLineHeight = 1.25;

// Its sign tells on which side of a the vector b lies; 0 when parallel.
double Cross(const cv::Point2d& a, const cv::Point2d& b) { return a.x * b.y - a.y * b.x; }

cv::Point2d ToPixels(const Point& p, const cv::Rect2d& rect) {
  return {rect.x + p.x * rect.width, rect.y + p.y * rect.height};
}

Point ToRelative(const cv::Point2d& p, const cv::Rect2d& rect) {
  // Needs a rect with nonzero width and height.
  return {static_cast<float>((p.x - rect.x) / rect.width), static_cast<float>((p.y - rect.y) / rect.height)};
}

// Union of rectangles where an empty one never enlarges it and an empty union is replaced.
cv::Rect2d UnionOf(const cv::Rect2d& sum, const cv::Rect2d& next) {
  // A default cv::Rect2d has zero size, so folding from it starts with the first non-empty rect.
  if (next.width <= 0 || next.height <= 0) return sum;
  if (sum.width <= 0 || sum.height <= 0) return next;
  return sum | next;
}

// The text box's size (fixed width or the layout's) of a text mark.
cv::Size_<double> TextBoxSize(const Mark& mark, const cv::Rect2d& rect) {
  const TextShape& text = std::get<TextShape>(mark.shape);
  const cv::Size_<double> laidOut = LayoutOf(mark, rect).size();
  // Height always comes from the layout; a fixed width replaces only the width.
  return {text.width ? *text.width * rect.width : laidOut.width, laidOut.height};
}

TurnedBox TextBox(const Mark& mark, const cv::Rect2d& rect) {
  const TextShape& text = std::get<TextShape>(mark.shape);
  const cv::Size_<double> size = TextBoxSize(mark, rect);
  const cv::Point2d corner = ToPixels(text.at, rect);
  // text.at is the top-left corner before turning, so the box turns about that corner: a 100×40
  // box turned π/2 has its centre at (−20, 50) from the corner.
  return TurnedBox{corner + Turned({size.width / 2, size.height / 2}, mark.angle), size.width, size.height,
                   mark.angle};
}

std::vector<cv::Point2d> Polygon(const TurnedBox& box) {
  const auto corners = box.Corners();
  return {corners.begin(), corners.end()};
}

// The pieces of a pen mark's path that lie in `visible`.
std::vector<std::pair<cv::Point2d, cv::Point2d>> VisibleSegments(const Mark& mark, const cv::Rect2d& rect,
                                                                 const cv::Rect2d& visible) {
  std::vector<cv::Point2d> path = PenPath(mark, rect);
  // A one-point stroke becomes a zero-length segment so a dot can still be hit and erased.
  if (path.size() == 1) path.push_back(path.front());
  std::vector<std::pair<cv::Point2d, cv::Point2d>> segments;
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (auto piece = ClippedTo(path[i - 1], path[i], visible)) segments.push_back(*piece);
  }
  return segments;
}

bool InsideRect(const cv::Point2d& p, const cv::Rect2d& r) {
  // Edges count as inside.
  return p.x >= r.x && p.x <= r.x + r.width && p.y >= r.y && p.y <= r.y + r.height;
}

}  // namespace

// ---- ids and keys

MarkIds::MarkIds(std::string prefix) : prefix_(std::move(prefix)) {
  if (prefix_.size() > 44) throw std::invalid_argument("MarkIds: prefix too long for an ink id");
}

// Each call returns the prefix followed by the counter after increasing it.
std::string MarkIds::Next() { return prefix_ + std::to_string(++count_); }

std::string SceneKey(std::string_view presentation, std::string_view scene) {
  std::string key(presentation);
  key += '/';
  key += scene;
  // E.g. presentation "p" and scene "s" give "p/s".
  return key;
}

std::string PageKey(std::string_view document, int page) {
  std::string key(document);
  key += '#';
  key += std::to_string(page);
  // E.g. page 3 of "doc" gives "doc#3".
  return key;
}

const std::string& KeyOf(const Anchor& anchor) {
  // Each anchor alternative has a key; it is returned by reference into the anchor.
  return std::visit([](const auto& a) -> const std::string& { return a.key; }, anchor);
}

const PageAnchor* PageThatKeepsInk(const Anchor& anchor) {
  const PageAnchor* page = std::get_if<PageAnchor>(&anchor);
  // Null for other anchors and for pages whose keeps flag is false.
  return page && page->keeps ? page : nullptr;
}

// ---- turned boxes

cv::Point2d Turned(const cv::Point2d& v, double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  // With y pointing down, a positive angle turns clockwise on screen: (1, 0) turned by π/2 becomes
  // (0, 1).
  return {v.x * c - v.y * s, v.x * s + v.y * c};
}

double NormalAngle(double angle) {
  constexpr double kTwoPi = 2 * std::numbers::pi;
  // fmod keeps the sign, so r is within (−2π, 2π) and one fold brings it into (−π, π]: 3π/2 gives
  // −π/2, and −π gives π.
  double r = std::fmod(angle, kTwoPi);
  if (r <= -std::numbers::pi) r += kTwoPi;
  if (r > std::numbers::pi) r -= kTwoPi;
  return r;
}

std::array<cv::Point2d, 4> TurnedBox::Corners() const {
  const double w = width / 2, h = height / 2;
  // Top-left, top-right, bottom-right, bottom-left in the box's own frame, turned about the
  // centre.
  return {center + Turned({-w, -h}, angle), center + Turned({w, -h}, angle), center + Turned({w, h}, angle),
          center + Turned({-w, h}, angle)};
}

cv::Point2d TurnedBox::FromLocal(const cv::Point2d& p) const { return center + Turned(p, angle); }

cv::Point2d TurnedBox::ToLocal(const cv::Point2d& p) const { return Turned(p - center, -angle); }

bool TurnedBox::Contains(const cv::Point2d& p) const {
  const cv::Point2d d = ToLocal(p);
  return std::abs(d.x) <= width / 2 && std::abs(d.y) <= height / 2;
}

TurnedBox TurnedBox::Padded(double pad) const { return {center, width + 2 * pad, height + 2 * pad, angle}; }

cv::Rect2d TurnedBox::Bounds() const {
  const auto corners = Corners();
  double x0 = corners[0].x, x1 = x0, y0 = corners[0].y, y1 = y0;
  for (const auto& c : corners) {
    x0 = std::min(x0, c.x);
    x1 = std::max(x1, c.x);
    y0 = std::min(y0, c.y);
    y1 = std::max(y1, c.y);
  }
  // A 100×50 box turned π/2 gives a rect 50 wide and 100 high around the same centre.
  return {x0, y0, x1 - x0, y1 - y0};
}

TurnedBox BoxAround(const std::vector<TurnedBox>& boxes) {
  cv::Rect2d sum;
  for (const auto& box : boxes) sum = UnionOf(sum, box.Bounds());
  // Unturned; an empty list gives a zero box at the origin.
  return {{sum.x + sum.width / 2, sum.y + sum.height / 2}, sum.width, sum.height, 0};
}

// ---- distances and clipping

double DistanceToSegment(const cv::Point2d& p, const cv::Point2d& a, const cv::Point2d& b) {
  const cv::Point2d d = b - a;
  const double length2 = d.dot(d);
  // The projection is clamped to the segment's ends; a zero-length segment measures to a.
  double t = length2 == 0 ? 0 : (p - a).dot(d) / length2;
  t = std::clamp(t, 0.0, 1.0);
  return cv::norm(p - (a + t * d));
}

double DistanceBetweenSegments(const cv::Point2d& a1, const cv::Point2d& a2, const cv::Point2d& b1,
                               const cv::Point2d& b2) {
  const double s1 = Cross(b2 - b1, a1 - b1), s2 = Cross(b2 - b1, a2 - b1);
  const double s3 = Cross(a2 - a1, b1 - a1), s4 = Cross(a2 - a1, b2 - a1);
  // Only a proper crossing, each segment's ends strictly on both sides of the other, gives 0 here;
  // touching or collinear cases fall to the endpoint distances, which are 0 when an end lies on
  // the other segment.
  const bool crossing = ((s1 > 0 && s2 < 0) || (s1 < 0 && s2 > 0)) && ((s3 > 0 && s4 < 0) || (s3 < 0 && s4 > 0));
  if (crossing) return 0;
  return std::min({DistanceToSegment(a1, b1, b2), DistanceToSegment(a2, b1, b2), DistanceToSegment(b1, a1, a2),
                   DistanceToSegment(b2, a1, a2)});
}

double DistanceToPolygon(const cv::Point2d& a, const cv::Point2d& b, const std::vector<cv::Point2d>& polygon) {
  // An empty polygon counts as touching.
  if (polygon.empty()) return 0;
  const std::size_t n = polygon.size();
  // A point is inside when no two edges see it on opposite sides, which holds for convex polygons
  // of either winding, such as boxes and their clips.
  auto inside = [&](const cv::Point2d& p) {
    bool positive = false, negative = false;
    for (std::size_t i = 0; i < n; ++i) {
      const double c = Cross(polygon[(i + 1) % n] - polygon[i], p - polygon[i]);
      positive = positive || c > 0;
      negative = negative || c < 0;
    }
    return !(positive && negative);
  };
  if (inside(a) || inside(b)) return 0;
  // Starts with the closing edge from the last point to the first.
  double best = DistanceBetweenSegments(a, b, polygon[n - 1], polygon[0]);
  for (std::size_t i = 0; i + 1 < n; ++i) best = std::min(best, DistanceBetweenSegments(a, b, polygon[i], polygon[i + 1]));
  return best;
}

double DistanceToBox(const cv::Point2d& a, const cv::Point2d& b, const TurnedBox& box) {
  return DistanceToPolygon(a, b, Polygon(box));
}

// Clips against the four sides in turn, keeping inside points and adding one where an edge crosses
// a side; a polygon wholly outside comes back empty.
std::vector<cv::Point2d> ClippedTo(const std::vector<cv::Point2d>& polygon, const cv::Rect2d& rect) {
  // One pass per edge: keep(p) says whether p is inside, cut(p, q) where the edge pq meets it.
  auto pass = [](const std::vector<cv::Point2d>& in, auto keep, auto cut) {
    std::vector<cv::Point2d> out;
    const std::size_t n = in.size();
    for (std::size_t i = 0; i < n; ++i) {
      const cv::Point2d& p = in[i];
      const cv::Point2d& q = in[(i + 1) % n];
      const bool pIn = keep(p), qIn = keep(q);
      if (pIn) out.push_back(p);
      if (pIn != qIn) out.push_back(cut(p, q));
    }
    return out;
  };
  auto atX = [](double x) {
    return [x](const cv::Point2d& p, const cv::Point2d& q) {
      // Only called for edges with one end on each side of x, so q.x − p.x is not zero.
      return cv::Point2d(x, p.y + (q.y - p.y) * (x - p.x) / (q.x - p.x));
    };
  };
  auto atY = [](double y) {
    return [y](const cv::Point2d& p, const cv::Point2d& q) {
      return cv::Point2d(p.x + (q.x - p.x) * (y - p.y) / (q.y - p.y), y);
    };
  };
  const double left = rect.x, right = rect.x + rect.width, top = rect.y, bottom = rect.y + rect.height;
  std::vector<cv::Point2d> out = pass(polygon, [&](const cv::Point2d& p) { return p.x >= left; }, atX(left));
  out = pass(out, [&](const cv::Point2d& p) { return p.x <= right; }, atX(right));
  out = pass(out, [&](const cv::Point2d& p) { return p.y >= top; }, atY(top));
  out = pass(out, [&](const cv::Point2d& p) { return p.y <= bottom; }, atY(bottom));
  return out;
}

std::optional<std::pair<cv::Point2d, cv::Point2d>> ClippedTo(const cv::Point2d& a, const cv::Point2d& b,
                                                             const cv::Rect2d& rect) {
  // t0 and t1 bound the part of a + t·d inside the rect: sides with p < 0 are entered and raise
  // t0, sides with p > 0 are left and lower t1.
  double t0 = 0, t1 = 1;
  const cv::Point2d d = b - a;
  // Each side as (p, q): the segment enters or leaves where p t = q.
  const double p[4] = {-d.x, d.x, -d.y, d.y};
  const double q[4] = {a.x - rect.x, rect.x + rect.width - a.x, a.y - rect.y, rect.y + rect.height - a.y};
  for (int side = 0; side < 4; ++side) {
    // A segment parallel to a side is either wholly outside it or not limited by it.
    if (p[side] == 0) {
      if (q[side] < 0) return std::nullopt;
      continue;
    }
    const double t = q[side] / p[side];
    if (p[side] < 0) t0 = std::max(t0, t);
    else t1 = std::min(t1, t);
  }
  // E.g. (−10, 5) to (10, 5) against (0, 0, 20, 20): the left side gives t0 = 0.5, the right
  // side's 1.5 leaves t1 at 1, so the result is (0, 5) to (10, 5).
  if (t0 > t1) return std::nullopt;
  return std::make_pair(a + t0 * d, a + t1 * d);
}

// ---- text marks

double EmOf(const Mark& mark, const cv::Rect2d& rect) {
  // The size is a fraction of the rect width: 0.02 on a 1000 px page is a 20 px em.
  return std::min(static_cast<double>(std::get<TextShape>(mark.shape).size) * rect.width, kLargestEm);
}

std::optional<double> WrapOf(const Mark& mark, const cv::Rect2d& rect) {
  const TextShape& text = std::get<TextShape>(mark.shape);
  // A fixed width wins over a wrap; zero or negative means no wrapping.
  const std::optional<float> taken = text.width ? text.width : text.wrap;
  if (taken && *taken > 0) return static_cast<double>(*taken) * rect.width;
  return std::nullopt;
}

const TextLayout& LayoutOf(const Mark& mark, const cv::Rect2d& rect) {
  const TextShape& text = std::get<TextShape>(mark.shape);
  const double em = EmOf(mark, rect);
  const std::optional<double> wrap = WrapOf(mark, rect);
  const auto& cached = mark.laidOut;
  // The cache is reused only while em, wrap and text all match; copies of a mark share it until
  // one rebuilds.
  if (cached && cached->em == em && cached->wrap == wrap && cached->text == text.value) return cached->layout;
  auto fresh = std::make_shared<Mark::LaidOut>();
  fresh->text = text.value;
  fresh->em = em;
  fresh->wrap = wrap;
  fresh->layout = LayOutText(text.value, em, wrap);
  // The returned reference lives in the shared cache entry, which the next rebuild on this mark
  // replaces.
  mark.laidOut = std::move(fresh);
  return mark.laidOut->layout;
}

std::pair<cv::Point2d, cv::Point2d> CaretOf(const Mark& mark, const cv::Rect2d& rect, std::size_t index) {
  const TextLayout& layout = LayoutOf(mark, rect);
  const TurnedBox box = TextBox(mark, rect);
  const cv::Point_<double> caret = layout.CaretAt(index);
  // Layout positions start at the box's top-left, so half the box is taken off before turning; the
  // caret spans from its line's top to one line height below.
  const double x = caret.x - box.width / 2;
  return {box.FromLocal({x, caret.y - box.height / 2}),
          box.FromLocal({x, caret.y + kLineHeight * layout.em() - box.height / 2})};
}

void SetWidth(Mark& mark, const cv::Rect2d& rect, double widthPixels, Along along) {
  TextShape& text = std::get<TextShape>(mark.shape);
  const double old = text.width ? *text.width * rect.width : LayoutOf(mark, rect).size().width;
  text.width = static_cast<float>(widthPixels / rect.width);
  // At the start edge the corner moves by the width change along the turned x axis so the end edge
  // stays put: 200 → 150 px moves it 50 px forward.
  if (along == Along::start) {
    const cv::Point2d move = Turned({old - widthPixels, 0}, mark.angle);
    text.at.x = static_cast<float>(text.at.x + move.x / rect.width);
    text.at.y = static_cast<float>(text.at.y + move.y / rect.height);
  }
}

void PaintRange(cv::Mat& canvas, const cv::Point2d& origin, const Mark& mark, const cv::Rect2d& rect,
                std::size_t from, std::size_t to, const Rgb& color, double strength) {
  const TextLayout& layout = LayoutOf(mark, rect);
  const TurnedBox box = TextBox(mark, rect);
  const double W = box.width, H = box.height;
  std::vector<std::vector<cv::Point_<double>>> quads;
  for (const auto& r : layout.RangeRects(from, to)) {
    // Each range rect becomes four page points like the text box, shifted so origin is the canvas
    // corner.
    quads.push_back({box.FromLocal({r.x - W / 2, r.y - H / 2}) - origin,
                     box.FromLocal({r.x + r.width - W / 2, r.y - H / 2}) - origin,
                     box.FromLocal({r.x + r.width - W / 2, r.y + r.height - H / 2}) - origin,
                     box.FromLocal({r.x - W / 2, r.y + r.height - H / 2}) - origin});
  }
  FillOver(canvas, quads, color, strength);
}

// ---- both kinds

TurnedBox ContentOf(const Mark& mark, const cv::Rect2d& rect) {
  if (std::holds_alternative<TextShape>(mark.shape)) return TextBox(mark, rect);
  const PenShape& pen = std::get<PenShape>(mark.shape);
  // An empty stroke gets a zero box at the rect's corner.
  if (pen.points.empty()) return {{rect.x, rect.y}, 0, 0, mark.angle};
  cv::Point2d lo = ToPixels(pen.points[0], rect), hi = lo;
  for (const auto& p : pen.points) {
    const cv::Point2d q = ToPixels(p, rect);
    lo.x = std::min(lo.x, q.x);
    lo.y = std::min(lo.y, q.y);
    hi.x = std::max(hi.x, q.x);
    hi.y = std::max(hi.y, q.y);
  }
  // Spans the stored, unturned points and takes the mark's angle, matching PenPath turning them
  // about this same centre.
  return {(lo + hi) / 2, hi.x - lo.x, hi.y - lo.y, mark.angle};
}

double PadOf(const Mark& mark, const cv::Rect2d& rect) {
  // Half the stroke width in pixels, so the box covers the stroke's edge; texts have none.
  if (const PenShape* pen = std::get_if<PenShape>(&mark.shape)) return pen->width * rect.width * 0.5;
  return 0;
}

TurnedBox BoxOf(const Mark& mark, const cv::Rect2d& rect) { return ContentOf(mark, rect).Padded(PadOf(mark, rect)); }

std::vector<cv::Point2d> PenPath(const Mark& mark, const cv::Rect2d& rect) {
  const PenShape& pen = std::get<PenShape>(mark.shape);
  std::vector<cv::Point2d> path;
  path.reserve(pen.points.size());
  if (pen.points.empty()) return path;
  cv::Point2d lo = ToPixels(pen.points[0], rect), hi = lo;
  for (const auto& p : pen.points) {
    path.push_back(ToPixels(p, rect));
    lo.x = std::min(lo.x, path.back().x);
    lo.y = std::min(lo.y, path.back().y);
    hi.x = std::max(hi.x, path.back().x);
    hi.y = std::max(hi.y, path.back().y);
  }
  const cv::Point2d m = (lo + hi) / 2;
  // Points are stored unturned and only turned here, about the middle of their bounds.
  for (auto& p : path) p = m + Turned(p - m, mark.angle);
  return path;
}

void MoveBy(Mark& mark, const cv::Rect2d& rect, const cv::Point2d& offset) {
  // The pixel offset becomes fractions of the rect, added to every stored point.
  const float dx = static_cast<float>(offset.x / rect.width), dy = static_cast<float>(offset.y / rect.height);
  if (TextShape* text = std::get_if<TextShape>(&mark.shape)) {
    text->at.x += dx;
    text->at.y += dy;
    return;
  }
  for (auto& p : std::get<PenShape>(mark.shape).points) {
    p.x += dx;
    p.y += dy;
  }
}

void Fit(Mark& mark, const cv::Rect2d& rect, const TurnedBox& box, double largestEm) {
  const TurnedBox content = ContentOf(mark, rect);
  mark.angle = static_cast<float>(NormalAngle(box.angle));
  if (TextShape* text = std::get_if<TextShape>(&mark.shape)) {
    // Text scales by height only, never above largestEm unless already larger: 50 px content into
    // a 100 px box doubles size 0.02 to 0.04 if the cap allows.
    if (content.height > 0 && content.height != box.height) {
      const double old = text->size;
      const double wanted = box.height * old / content.height;
      const double size = std::min(wanted, std::max(largestEm / rect.width, old));
      const double ratio = size / old;
      // Width and wrap scale with the size so lines break in the same places.
      if (text->width) text->width = static_cast<float>(*text->width * ratio);
      if (text->wrap) text->wrap = static_cast<float>(*text->wrap * ratio);
      text->size = static_cast<float>(size);
    }
    const cv::Size_<double> size = TextBoxSize(mark, rect);
    // The corner is found from the box centre with the new size, so the text is centred on the
    // target box.
    const cv::Point2d corner = box.center - Turned({size.width / 2, size.height / 2}, box.angle);
    text->at = ToRelative(corner, rect);
    return;
  }
  PenShape& pen = std::get<PenShape>(mark.shape);
  // Each axis scales about the content centre; a flat axis keeps factor 1.
  const double sx = content.width > 1e-9 ? box.width / content.width : 1.0;
  const double sy = content.height > 1e-9 ? box.height / content.height : 1.0;
  for (auto& p : pen.points) {
    const cv::Point2d q = ToPixels(p, rect) - content.center;
    p = ToRelative(box.center + cv::Point2d(q.x * sx, q.y * sy), rect);
  }
}

Mark Reanchored(const Mark& mark, const cv::Rect2d& from, const cv::Rect2d& to, const cv::Point2d& offset) {
  Mark copy = mark;
  // Sizes keep their pixel size: moving from a 500 px wide rect to a 1000 px one halves them, and
  // points keep their pixel place plus offset.
  const double s = from.width / to.width;
  auto map = [&](const Point& p) { return ToRelative(ToPixels(p, from) + offset, to); };
  if (TextShape* text = std::get_if<TextShape>(&copy.shape)) {
    text->size = static_cast<float>(text->size * s);
    if (text->width) text->width = static_cast<float>(*text->width * s);
    if (text->wrap) text->wrap = static_cast<float>(*text->wrap * s);
    text->at = map(text->at);
  } else {
    PenShape& pen = std::get<PenShape>(copy.shape);
    pen.width = static_cast<float>(pen.width * s);
    for (auto& p : pen.points) p = map(p);
  }
  return copy;
}

void PushInside(std::vector<Mark>& marks, const cv::Rect2d& rect) {
  if (marks.empty()) return;
  cv::Rect2d group;
  for (const auto& mark : marks) group = UnionOf(group, BoxOf(mark, rect).Bounds());
  // The group moves first so marks keep their relative places when it fits; each mark is then
  // nudged in alone if it still sticks out.
  const cv::Point2d groupMove = Inside(group, rect);
  for (auto& mark : marks) MoveBy(mark, rect, groupMove);
  for (auto& mark : marks) MoveBy(mark, rect, Inside(BoxOf(mark, rect).Bounds(), rect));
}

bool Shows(const Mark& mark, const cv::Rect2d& rect, const cv::Rect2d& visible) {
  return !ClippedTo(Polygon(BoxOf(mark, rect)), visible).empty();
}

bool Grabbed(const Mark& mark, const cv::Rect2d& rect, const cv::Rect2d& visible, const cv::Point2d& point,
             double tolerance) {
  // Points outside visible never grab, so a mark cannot be grabbed where the view hides it.
  if (!InsideRect(point, visible)) return false;
  if (std::holds_alternative<TextShape>(mark.shape)) return TextBox(mark, rect).Contains(point);
  // Strokes grab within tolerance plus half the stroke width of a visible piece.
  const double reach = tolerance + PadOf(mark, rect);
  for (const auto& [a, b] : VisibleSegments(mark, rect, visible)) {
    if (DistanceToSegment(point, a, b) <= reach) return true;
  }
  return false;
}

bool Erased(const Mark& mark, const cv::Rect2d& rect, const cv::Rect2d& visible, const cv::Point2d& a,
            const cv::Point2d& b, double tolerance) {
  if (std::holds_alternative<TextShape>(mark.shape)) {
    const std::vector<cv::Point2d> clipped = ClippedTo(Polygon(TextBox(mark, rect)), visible);
    // A text is erased when the eraser's path comes within tolerance of the visible part of its
    // box.
    return !clipped.empty() && DistanceToPolygon(a, b, clipped) <= tolerance;
  }
  const double reach = tolerance + PadOf(mark, rect);
  for (const auto& [p, q] : VisibleSegments(mark, rect, visible)) {
    if (DistanceBetweenSegments(a, b, p, q) <= reach) return true;
  }
  return false;
}

void PaintMark(cv::Mat& canvas, const cv::Point2d& origin, const Mark& mark, const cv::Rect2d& rect) {
  if (std::holds_alternative<TextShape>(mark.shape)) {
    const TextLayout& layout = LayoutOf(mark, rect);
    const TurnedBox box = TextBox(mark, rect);
    PaintText(canvas, layout,
              {box.center.x - box.width / 2 - origin.x, box.center.y - box.height / 2 - origin.y}, mark.angle,
              mark.color);
    return;
  }
  std::vector<cv::Point2d> path = PenPath(mark, rect);
  for (auto& p : path) p -= origin;
  PaintPen(canvas, path, std::get<PenShape>(mark.shape).width * rect.width, mark.color);
}

// ---- fences

Overflow OverflowOf(const cv::Rect2d& box, const cv::Rect2d& limit) {
  // Per side, how far box sticks out beyond limit, 0 where it doesn't: x −5, width 20 against
  // 0..10 gives 5 left and 5 right.
  return {std::max(limit.x - box.x, 0.0), std::max(limit.y - box.y, 0.0),
          std::max(box.x + box.width - (limit.x + limit.width), 0.0),
          std::max(box.y + box.height - (limit.y + limit.height), 0.0)};
}

bool Within(const Overflow& o, const Overflow& allowance) {
  // The 0.01 px slack keeps rounding from failing a box exactly at its allowance.
  return o.left <= allowance.left + 0.01 && o.top <= allowance.top + 0.01 && o.right <= allowance.right + 0.01 &&
         o.bottom <= allowance.bottom + 0.01;
}

Overflow AllowanceOf(const cv::Rect2d& box, const cv::Rect2d& limit) {
  const Overflow o = OverflowOf(box, limit);
  // The current overflow less the same slack becomes what may be kept.
  return {std::max(o.left - 0.01, 0.0), std::max(o.top - 0.01, 0.0), std::max(o.right - 0.01, 0.0),
          std::max(o.bottom - 0.01, 0.0)};
}

Fence FenceOf(const cv::Rect2d& box, const cv::Rect2d& limit) { return {box, limit, AllowanceOf(box, limit)}; }

cv::Point2d Fenced(cv::Point2d move, const std::vector<Fence>& fences) {
  for (const Fence& f : fences) {
    // Low bounds are at most 0 and high bounds at least 0, so staying put is always allowed. E.g.
    // x 90, width 10 in 0..100 with no allowance allows x moves from −90 to 0.
    const double loX = std::min(0.0, f.limit.x - f.allowance.left - f.box.x);
    const double hiX = std::max(0.0, f.limit.x + f.limit.width + f.allowance.right - (f.box.x + f.box.width));
    const double loY = std::min(0.0, f.limit.y - f.allowance.top - f.box.y);
    const double hiY = std::max(0.0, f.limit.y + f.limit.height + f.allowance.bottom - (f.box.y + f.box.height));
    move.x = std::clamp(move.x, loX, hiX);
    // Each fence narrows the move in turn, so the result fits all of them.
    move.y = std::clamp(move.y, loY, hiY);
  }
  return move;
}

cv::Point2d Inside(const cv::Rect2d& box, const cv::Rect2d& limit) {
  auto axis = [](double pos, double size, double limitPos, double limitSize) {
    // A box larger than the limit is centred on it, otherwise clamped within: x 95, width 10 in
    // 0..100 lands at 90, an offset of −5.
    const double placed = size > limitSize ? limitPos + (limitSize - size) / 2
                                           : std::clamp(pos, limitPos, limitPos + limitSize - size);
    return placed - pos;
  };
  return {axis(box.x, box.width, limit.x, limit.width), axis(box.y, box.height, limit.y, limit.height)};
}

cv::Point2d Back(const cv::Rect2d& box, const cv::Rect2d& limit, const Overflow& allowance) {
  const Overflow o = OverflowOf(box, limit);
  auto axis = [](double pos, double size, double limitPos, double limitSize, double overLow, double overHigh,
                 double allowLow, double allowHigh) {
    // The high side goes first: the box moves back by its excess over the allowance, no further
    // than its low side may go. E.g. 30 px right overflow with 10 allowed moves it 20 px left if
    // there is room.
    if (overHigh > allowHigh + 0.01) return -std::min(overHigh - allowHigh, std::max(pos - (limitPos - allowLow), 0.0));
    if (overLow > allowLow + 0.01) {
      // Otherwise excess on the low side moves it forward, limited the same way by the high side.
      return std::min(overLow - allowLow, std::max(limitPos + limitSize + allowHigh - (pos + size), 0.0));
    }
    return 0.0;
  };
  return {axis(box.x, box.width, limit.x, limit.width, o.left, o.right, allowance.left, allowance.right),
          axis(box.y, box.height, limit.y, limit.height, o.top, o.bottom, allowance.top, allowance.bottom)};
}

double LastAllowed(const std::function<bool(double)>& test) {
  // test(0) is never called here; the search assumes the test passes up to some fraction and fails
  // beyond it.
  if (test(1.0)) return 1.0;
  double lo = 0, hi = 1;
  // 16 halvings give the last passing fraction to within 1/65536, or 0 if no tried fraction
  // passed.
  for (int i = 0; i < 16; ++i) {
    const double mid = (lo + hi) / 2;
    if (test(mid)) lo = mid;
    else hi = mid;
  }
  return lo;
}

// ---- shapes

bool IsShape(Tool tool) { return tool == Tool::rectangle || tool == Tool::ellipse || tool == Tool::arrow; }

std::vector<cv::Point2d> ShapePath(Tool tool, const cv::Point2d& from, cv::Point2d to, bool square, double head) {
  if (!IsShape(tool)) throw std::invalid_argument("ShapePath: the tool draws no shape");
  // Square snaps an arrow's direction to 15° steps at the same length, and gives rectangles and
  // ellipses equal sides of the larger extent in the dragged direction.
  if (square) {
    if (tool == Tool::arrow) {
      constexpr double kStep = std::numbers::pi / 12;
      const double direction = std::round(std::atan2(to.y - from.y, to.x - from.x) / kStep) * kStep;
      const double length = cv::norm(to - from);
      to = from + length * cv::Point2d(std::cos(direction), std::sin(direction));
    } else {
      const double dx = to.x - from.x, dy = to.y - from.y;
      const double side = std::max(std::abs(dx), std::abs(dy));
      to = from + cv::Point2d(std::copysign(side, dx), std::copysign(side, dy));
    }
  }
  // A zero-size shape is a single point.
  if (to == from) return {from};
  switch (tool) {
    case Tool::rectangle: {
      const cv::Point2d c1(to.x, from.y), c3(from.x, to.y);
      // Taken in pairs the points are the four sides; as one path the repeated points add no
      // length.
      return {from, c1, c1, to, to, c3, c3, from};
    }
    case Tool::ellipse: {
      const cv::Point2d m = (from + to) / 2, r = (to - from) / 2;
      std::vector<cv::Point2d> points;
      // 72 points 5° apart, plus the first again to close it.
      points.reserve(73);
      for (int i = 0; i < 72; ++i) {
        const double theta = 2 * std::numbers::pi * i / 72;
        points.push_back(m + cv::Point2d(r.x * std::cos(theta), r.y * std::sin(theta)));
      }
      points.push_back(points.front());
      return points;
    }
    default: {
      constexpr double kWing = 25.0 * std::numbers::pi / 180.0;
      const double theta = std::atan2(to.y - from.y, to.x - from.x);
      // Wings are at most half the shaft long and spread 25° either side of it.
      const double l = std::min(0.5 * cv::norm(to - from), head);
      const cv::Point2d wing1 = to - l * cv::Point2d(std::cos(theta + kWing), std::sin(theta + kWing));
      const cv::Point2d wing2 = to - l * cv::Point2d(std::cos(theta - kWing), std::sin(theta - kWing));
      return {from, to, to, wing1, wing1, to, to, wing2};
    }
  }
}

}  // namespace pexon::ink
