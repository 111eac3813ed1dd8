#pragma once
// Scrolling text: a strip of text tiles that runs endlessly across the whole output width or
// height, and the visible pieces of that strip for one frame.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

struct SceneLayer;

namespace pexon::text_scroll {

// Shared by the layers that show it; layers of consecutive scenes with equal keys share one, so
// the text keeps its place across the scene change.
struct Marquee {
  std::string key;
  int32_t axis = 0;        // 0 horizontal, 1 vertical
  int32_t towardEnd = 0;   // 1: rightwards or downwards; 0: leftwards or upwards
  std::vector<int32_t> tileExtents;
  double contentLength = 0;
  int32_t gap = 0;
  int32_t viewport = 0;
  double speed = 0;     // pixels per composed frame
  double position = 0;  // distance scrolled so far

  // The distance between two copies of the text, at least 1.
  double period() const;
};

// One visible piece of the strip: a part of one tile placed on the output axis.
struct MarqueeSegment {
  int32_t tile = 0;
  double start = 0;
  double length = 0;
  double t0 = 0;
  double t1 = 0;
};

// The marquee of a scene layer with motion "scroll-h" or "scroll-v", its tiles' extents along the
// axis and the output size. A speed below 1 is logged; such a marquee stands still.
std::shared_ptr<Marquee> MarqueeOf(const SceneLayer& layer, std::vector<int32_t> tileExtents, cv::Size outputSize);

// The visible pieces when the first copy of the text starts at `start` and copies repeat every
// `period` pixels along a path of `viewport` pixels; ordered by copy, then tile, the gap last. At
// most 129 copies.
std::vector<MarqueeSegment> ComputeMarqueeSegments(double start, double period, const std::vector<int32_t>& extents,
                                                   double viewport);

}  // namespace pexon::text_scroll
