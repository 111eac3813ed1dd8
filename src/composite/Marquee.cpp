/*
 * Builds the shared scroll state of a text-overlay layer and, for each frame, cuts the endlessly
 * repeating strip of tiles into the pieces that show. MarqueeOf adds up the tile extents along the
 * scroll axis and records the gap, viewport and per-frame speed. It also builds a key from
 * everything that shapes the motion, so that layers describing the same scroll can share one
 * Marquee. period() gives the spacing between copies, and ComputeMarqueeSegments turns a start
 * offset and that period into tile pieces plus gap fillers, each with tile fractions t0 and t1.
 */
#include "composite/Marquee.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "logging/Log.h"
#include "presentation/SceneData.h"

namespace pexon::text_scroll {

namespace {
// Cap on the copies one call of ComputeMarqueeSegments walks through, so a tiny period cannot make
// the loop huge.
constexpr int64_t kMaxCopies = 129;
}

double Marquee::period() const {
  // A text shorter than the viewport still repeats only once per screen. With viewport 1920,
  // content 500 and gap 40 the period is 1920; with content 3000 it is 3040; it never drops below
  // 1.
  return std::max({double(viewport), contentLength + double(gap), 1.0});
}

std::shared_ptr<Marquee> MarqueeOf(const SceneLayer& layer, std::vector<int32_t> tileExtents, cv::Size outputSize) {
  auto marquee = std::make_shared<Marquee>();
  const bool horizontal = layer.motionLoop == "scroll-h";
  marquee->axis = horizontal ? 0 : 1;
  // Any direction string other than "ltr" (horizontal) or "down" (vertical) scrolls toward the
  // start.
  marquee->towardEnd = horizontal ? (layer.direction == "ltr" ? 1 : 0) : (layer.direction == "down" ? 1 : 0);
  double content = 0;
  for (const int32_t extent : tileExtents) {
    // Extents below 1 add nothing, so they do not lengthen the content.
    if (extent >= 1) content += extent;
  }
  const int32_t gap = std::max(layer.gap, 0);
  const int32_t viewport = std::max(horizontal ? outputSize.width : outputSize.height, 0);
  // Speed, sizes and tile count are all part of the key, so changing any of them yields a marquee
  // that is not shared with the running one.
  marquee->key = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", layer.layerId, layer.motionLoop,
                             marquee->towardEnd ? "toward-end" : "toward-start", layer.speed, content, gap,
                             tileExtents.size(), horizontal ? outputSize.width : outputSize.height);
  if (layer.speed < 1) {
    PEXON_WARN("composite", "Text-overlay scroll layer {} speed={} (<=0); marquee will not advance", layer.layerId,
               layer.speed);
  }
  marquee->tileExtents = std::move(tileExtents);
  marquee->contentLength = content;
  marquee->gap = gap;
  marquee->viewport = viewport;
  // Negative speeds become 0; for example, a layer speed of 60 gives 2.0 pixels per frame.
  marquee->speed = double(std::max(layer.speed, 0)) / 30.0;
  marquee->position = 0;
  return marquee;
}

std::vector<MarqueeSegment> ComputeMarqueeSegments(double start, double period, const std::vector<int32_t>& extents,
                                                   double viewport) {
  std::vector<MarqueeSegment> segments;
  if (extents.empty() || !(period >= 1)) return segments;
  std::vector<double> offsets;
  offsets.reserve(extents.size());
  double total = 0;
  for (const int32_t extent : extents) {
    // Unlike MarqueeOf, a single non-positive extent here yields no segments at all.
    if (extent <= 0) return segments;
    offsets.push_back(total);
    total += extent;
  }
  if (total < 1) return segments;

  // Truncated to 32 bits, as far-off copies never show anyway.
  const auto toInt = [](double v) {
    if (!(v == v)) return int32_t(0);
    return int32_t(std::clamp(v, -2147483648.0, 2147483647.0));
  };
  // Copy k covers base..base+total, so these are the lowest and highest k that can touch
  // 0..viewport. For start 0, period 1000, total 600 and viewport 1920 this gives first =
  // floor(-0.6) = -1 and last = ceil(1.92) = 2.
  const int64_t first = toInt(std::floor((-total - start) / period));
  const int64_t last = toInt(std::ceil((viewport - start) / period));
  if (last < first) return segments;
  // Walks at most kMaxCopies copies from `first`; any further copies are dropped.
  const int64_t end = first + std::min(last - first, kMaxCopies - 1);
  const size_t lastTile = extents.size() - 1;
  for (int64_t k = first; k <= end; ++k) {
    const double base = double(k) * period + start;
    for (size_t i = 0; i < extents.size(); ++i) {
      const double spanStart = base + offsets[i];
      const double spanEnd = spanStart + extents[i];
      const double from = std::max(spanStart, 0.0);
      const double to = std::min(spanEnd, viewport);
      // Pieces under one pixel long are skipped.
      if (to - from >= 1) {
        // t0 and t1 are the visible fractions of the tile. A tile of extent 200 starting at -50
        // gives from 0 and to 150, so t0 = 0.25 and t1 = 0.75.
        segments.push_back({int32_t(i), from, to - from, (from - spanStart) / extents[i], (to - spanStart) / extents[i]});
      }
    }
    // The gap after the text repeats the last column (or row) of the last tile.
    const double from = std::max(base + total, 0.0);
    const double to = std::min(base + period, viewport);
    if (to - from >= 1) {
      const double extent = extents[lastTile];
      // The range (extent-1)/extent..1 samples only the last pixel column or row; for extent 200
      // that is 0.995..1.
      segments.push_back({int32_t(lastTile), from, to - from, (extent - 1) / extent, 1.0});
    }
  }
  return segments;
}

}  // namespace pexon::text_scroll
