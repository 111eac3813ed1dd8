#pragma once
// The values that carry presentations through the engine: a presentation manifest in memory
// (PresentationData), one slide as a scene (SceneData) and one layer of a scene (SceneLayer).
// They are plain values: copies are deep and independent, and they cross threads only as copies.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/TemplateConfig.h"
#include "config/LayoutConstants.h"

// One enter or exit phase of a layer's motion.
struct MotionPhase {
  std::string effect;
  std::int32_t durationMs = 300;
  std::string easing;
  std::int32_t delayMs = 0;
};

// One pre-rendered tile of a tiled text layer.
struct TextTile {
  std::string file;
  std::int32_t w = 0;
  std::int32_t h = 0;
};

struct SceneLayer {
  // Identity and kind.
  std::string layerId;
  LayerType kind = LayerType::Content;
  bool generated = false;
  std::string variant;
  std::string label;
  std::string source;
  std::string generatedKind;
  std::string mode;
  bool isLowerThird = false;
  std::string generatedSnapshot;

  // Placement in canvas pixels and stacking.
  bool hasPlacement = true;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t zIndex = 0;
  std::int32_t fit = 0;  // 0 contain, 1 cover, 2 fill
  std::vector<LayerVariant> variants;
  bool chromaOnly = false;

  // Presets.
  std::string sizePreset;
  std::string positionPreset;
  std::string orientationPreset;
  std::string aspectPreset;
  std::string shapePreset;
  std::string clipShape;
  bool flipH = false;
  bool loopEnabled = true;

  // Motion of generated layers.
  MotionPhase enter;
  MotionPhase exit;
  std::string motionLoop;
  std::int32_t speed = 0;
  std::string direction;
  std::int32_t gap = 0;

  // Data binding.
  bool hasBinding = false;
  std::string feedId;
  std::string format;
  std::string refresh;

  // Text tiles.
  std::vector<TextTile> tiles;
  std::int32_t tilesLength = 0;
  std::string tilesAxis;

  // Countdown.
  bool hasCountdown = false;
  std::int64_t targetEpochMs = 0;
  std::string countdownDisplay;
  std::int32_t valueBoxX = 0;
  std::int32_t valueBoxY = 0;
  std::int32_t valueBoxWidth = 0;
  std::int32_t valueBoxHeight = 0;
  std::string countdownColor;
  std::string glyphResourceHash;
  std::wstring glyphAtlasPath;
  std::int32_t cellW = 0;
  std::int32_t cellH = 0;
  std::string glyphs;

  // Size of the layer's picture.
  std::int32_t pictureWidth = 0;
  std::int32_t pictureHeight = 0;

  // Content.
  std::string fileType;
  std::string fileName;
  std::string resourceHash;
  std::string resourceExt;
  std::string generatedContentKey;
  bool isMultipage = false;
  std::int32_t currentPage = 0;
  std::int32_t pageCount = 0;
  std::map<std::int32_t, std::int32_t> pageClips;  // page -> number of videos on it
  std::int32_t currentClip = 0;
  std::wstring assetPath;

  // Captures.
  std::string monitorDeviceId;
  std::string monitorGdiName;
  std::string monitorFriendlyName;
  std::string windowHandleId;
  std::string windowTitle;
  std::string windowProcessName;

  // Names the layer's prepared pixels; defined with the compositor.
  std::string cacheKey() const;
};

struct SceneData {
  std::string type;
  std::string presentationId;
  std::string id;
  std::string templateName;
  std::vector<SceneLayer> layers;
  std::string layoutPreset;
  std::string webcamSizePreset;
  std::string webcamPositionPreset;
  std::string webcamAspectPreset;
  std::string webcamShapePreset;
  bool hasWebcamRect = false;
  std::int32_t webcamX = 0;
  std::int32_t webcamY = 0;
  std::int32_t webcamWidth = 0;
  std::int32_t webcamHeight = 0;
  std::string notes;
  std::string presenterScript;
  std::string parkedLayersJson;
  // Generated entries that cannot be shown: the position in `layers` they stood at and the
  // entry as compact JSON text, written back unchanged.
  std::vector<std::pair<std::size_t, std::string>> keptGeneratedEntries;
};

struct PresentationData {
  std::string id;
  std::string title;
  double createdAt = 0;
  double updatedAt = 0;
  double lastOpenedAt = 0;
  std::vector<SceneData> slides;
  std::vector<std::string> tagIds;
  std::string resolution;
  std::string scope = "library";
  std::string sessionId;
  std::string workflowPolicy = "standard";
  std::string lowerThirdStyle;
  std::string lowerThirdLayout;
};
