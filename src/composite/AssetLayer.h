#pragma once
// A layer of a scene made ready to compose: its prepared pixels or per-frame source, its place in
// the output, and what the compositor derives from the scene layer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "composite/LowerThirdBarProvider.h"
#include "config/TemplateConfig.h"

class ILayerSource;
class VideoReveal;
namespace pexon::text_scroll {
class Marquee;
}

struct AssetLayer {
  // Where a document page's ink is drawn.
  struct InkPage {
    std::string pageKey;  // resource hash, "#", page number
    int32_t contentX = 0, contentY = 0, contentWidth = 0, contentHeight = 0;
    bool whiteboard = false;
  };

  // 8-bit BGRA, premultiplied; empty for camera, video and capture layers and for a bar whose
  // picture is missing
  cv::Mat picture;
  int32_t x = 0, y = 0, width = 0, height = 0;
  int32_t z = 0;
  std::string layerId;
  std::optional<InkPage> inkPage;
  bool hiddenWithoutKey = false;
  int32_t fit = 0;  // 0 contain, 1 cover, 2 fill
  bool circleClip = false;
  bool mirror = false;
  std::optional<LowerThirdBarSpec> bar;
  // The bar state frozen into an outgoing layer of a crossfade, drawn instead of the live one.
  std::optional<LowerThirdBarProvider::BarAnim> barAnimOverride;
  bool countdown = false;
  int64_t countdownTargetMs = 0;
  std::string countdownDisplay = "hms";
  int32_t valueBoxX = 0, valueBoxY = 0, valueBoxWidth = 0, valueBoxHeight = 0;
  int32_t glyphCellWidth = 0, glyphCellHeight = 0;
  std::string glyphs;
  std::shared_ptr<ILayerSource> glyphAtlas;
  std::shared_ptr<pexon::text_scroll::Marquee> marquee;
  std::vector<LayerVariant> variants;
  std::shared_ptr<ILayerSource> source;
  std::shared_ptr<VideoReveal> reveal;
  std::shared_ptr<VideoReveal> inheritedReveal;
};
