#pragma once
// The ink mark and the geometry the board needs: turned boxes, distances, clipping, hit tests,
// sizing and placing text marks, fences that keep marks inside their page or frame, the outlines
// of the shape tools, ids for new marks and the painting of one mark.
//
// Frame pixels: x right, y down (doubles). A mark stores its points relative to its anchor
// rectangle (0 to 1 across) and every length as a fraction of that rectangle's width. Angles are
// radians; a positive angle turns clockwise on screen.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "ink/InkPaint.h"
#include "ink/InkText.h"

namespace pexon::ink {

struct Point {
  float x = 0;
  float y = 0;
  bool operator==(const Point&) const = default;
};

enum class Tool : std::int32_t { laser = 0, pen = 1, eraser = 2, text = 3, rectangle = 4, ellipse = 5, arrow = 6 };

struct SceneAnchor {
  std::string key;
  bool operator==(const SceneAnchor&) const = default;
};

struct PageAnchor {
  std::string key;
  bool keeps = false;
  bool operator==(const PageAnchor&) const = default;
};

using Anchor = std::variant<SceneAnchor, PageAnchor>;

struct PenShape {
  float width = 0;
  std::vector<Point> points;
  bool operator==(const PenShape&) const = default;
};

struct TextShape {
  float size = 0;
  std::string value;
  Point at;
  std::optional<float> width;
  std::optional<float> wrap;
  bool operator==(const TextShape&) const = default;
};

using Shape = std::variant<PenShape, TextShape>;

struct Mark {
  struct LaidOut {
    std::string text;
    double em = 0;
    std::optional<double> wrap;
    TextLayout layout;
  };

  std::string id;
  std::int64_t z = 0;
  Anchor anchor;
  Rgb color{};
  float angle = 0;
  Shape shape;
  mutable std::shared_ptr<const LaidOut> laidOut;

  // Compares everything but the layout cache.
  bool operator==(const Mark& other) const {
    return id == other.id && z == other.z && anchor == other.anchor && color == other.color &&
           angle == other.angle && shape == other.shape;
  }
};

struct TurnedBox {
  cv::Point2d center;
  double width = 0;
  double height = 0;
  double angle = 0;

  std::array<cv::Point2d, 4> Corners() const;
  cv::Point2d FromLocal(const cv::Point2d& p) const;
  cv::Point2d ToLocal(const cv::Point2d& p) const;
  bool Contains(const cv::Point2d& p) const;
  TurnedBox Padded(double pad) const;
  cv::Rect2d Bounds() const;
};

struct Overflow {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
};

struct Fence {
  cv::Rect2d box;
  cv::Rect2d limit;
  Overflow allowance;
};

// -1: the start (left) edge of a text box moves; anything else: the end edge.
enum class Along : int { start = -1, end = 1 };

enum class Handles : int { none = 0, corners = 1, all = 2, text = 3 };

struct SelectionLook {
  TurnedBox box;
  Handles handles = Handles::none;
  std::vector<TurnedBox> boxes;
};

// Ids for new marks: the prefix (at most 44 bytes) and a growing counter.
class MarkIds {
 public:
  explicit MarkIds(std::string prefix);
  std::string Next();

  const std::string& prefix() const { return prefix_; }
  std::uint64_t count() const { return count_; }

 private:
  std::string prefix_;
  std::uint64_t count_ = 0;
};

// Keys and anchors.
std::string SceneKey(std::string_view presentation, std::string_view scene);
std::string PageKey(std::string_view document, int page);
const std::string& KeyOf(const Anchor& anchor);
const PageAnchor* PageThatKeepsInk(const Anchor& anchor);

// Vectors and turned boxes.
cv::Point2d Turned(const cv::Point2d& v, double angle);
double NormalAngle(double angle);
TurnedBox BoxAround(const std::vector<TurnedBox>& boxes);

// Distances and clipping.
double DistanceToSegment(const cv::Point2d& p, const cv::Point2d& a, const cv::Point2d& b);
double DistanceBetweenSegments(const cv::Point2d& a1, const cv::Point2d& a2, const cv::Point2d& b1,
                               const cv::Point2d& b2);
double DistanceToPolygon(const cv::Point2d& a, const cv::Point2d& b, const std::vector<cv::Point2d>& polygon);
double DistanceToBox(const cv::Point2d& a, const cv::Point2d& b, const TurnedBox& box);
std::vector<cv::Point2d> ClippedTo(const std::vector<cv::Point2d>& polygon, const cv::Rect2d& rect);
std::optional<std::pair<cv::Point2d, cv::Point2d>> ClippedTo(const cv::Point2d& a, const cv::Point2d& b,
                                                             const cv::Rect2d& rect);

// Text marks only (std::bad_variant_access for a pen mark).
double EmOf(const Mark& mark, const cv::Rect2d& rect);
const TextLayout& LayoutOf(const Mark& mark, const cv::Rect2d& rect);
std::optional<double> WrapOf(const Mark& mark, const cv::Rect2d& rect);
std::pair<cv::Point2d, cv::Point2d> CaretOf(const Mark& mark, const cv::Rect2d& rect, std::size_t index);
void SetWidth(Mark& mark, const cv::Rect2d& rect, double widthPixels, Along along);
void PaintRange(cv::Mat& canvas, const cv::Point2d& origin, const Mark& mark, const cv::Rect2d& rect,
                std::size_t from, std::size_t to, const Rgb& color, double strength);

// Both kinds.
TurnedBox ContentOf(const Mark& mark, const cv::Rect2d& rect);
TurnedBox BoxOf(const Mark& mark, const cv::Rect2d& rect);
double PadOf(const Mark& mark, const cv::Rect2d& rect);
void Fit(Mark& mark, const cv::Rect2d& rect, const TurnedBox& box, double largestEm);
void MoveBy(Mark& mark, const cv::Rect2d& rect, const cv::Point2d& offset);
bool Shows(const Mark& mark, const cv::Rect2d& rect, const cv::Rect2d& visible);
bool Grabbed(const Mark& mark, const cv::Rect2d& rect, const cv::Rect2d& visible, const cv::Point2d& point,
             double tolerance);
bool Erased(const Mark& mark, const cv::Rect2d& rect, const cv::Rect2d& visible, const cv::Point2d& a,
            const cv::Point2d& b, double tolerance);
void PaintMark(cv::Mat& canvas, const cv::Point2d& origin, const Mark& mark, const cv::Rect2d& rect);
Mark Reanchored(const Mark& mark, const cv::Rect2d& from, const cv::Rect2d& to, const cv::Point2d& offset);

// Pen marks only (std::bad_variant_access for a text mark).
std::vector<cv::Point2d> PenPath(const Mark& mark, const cv::Rect2d& rect);

// Moves the marks, as a group and then one by one, to lie inside `rect`.
void PushInside(std::vector<Mark>& marks, const cv::Rect2d& rect);

// Fences.
Overflow OverflowOf(const cv::Rect2d& box, const cv::Rect2d& limit);
bool Within(const Overflow& overflow, const Overflow& allowance);
Overflow AllowanceOf(const cv::Rect2d& box, const cv::Rect2d& limit);
Fence FenceOf(const cv::Rect2d& box, const cv::Rect2d& limit);
cv::Point2d Fenced(cv::Point2d move, const std::vector<Fence>& fences);
cv::Point2d Inside(const cv::Rect2d& box, const cv::Rect2d& limit);
cv::Point2d Back(const cv::Rect2d& box, const cv::Rect2d& limit, const Overflow& allowance);
double LastAllowed(const std::function<bool(double)>& test);

// Shapes.
bool IsShape(Tool tool);
std::vector<cv::Point2d> ShapePath(Tool tool, const cv::Point2d& from, cv::Point2d to, bool square, double head);

}  // namespace pexon::ink
