#pragma once
// Layout templates, the output canvas and the extras catalog, read once at start-up from
// template_config.json beside the executable. After the load the store is read-only.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/LayoutConstants.h"

enum class LayerType : std::int32_t { Content = 0, Webcam = 1 };

enum class SlotRole : std::int32_t { None = 0, Main = 1, Second = 2, Backdrop = 3, Background = 4 };

enum class LayerFit : std::int32_t { Contain = 0, Cover = 1 };

struct CanvasConfig {
  int width = 0;
  int height = 0;
};

// A conditional override of one template layer ("no_chroma": the layer list used while the
// chroma key is off).
struct LayerVariant {
  std::string when;
  std::optional<int> width;
  std::optional<int> height;
  std::optional<int> x;
  std::optional<int> y;
  std::optional<int> z_index;
  std::optional<bool> visible;
};

struct SizePresetOption {
  int width = 0;
  int height = 0;
  std::optional<std::pair<int, int>> portrait;  // width, height
  std::optional<std::pair<int, int>> square;    // width, height
};

struct PositionPreset {
  std::string default_option;
  int padding = pexon::layout::kDefaultAnchorPadding;
  bool options_are_list = false;
  std::vector<std::string> option_list;
  std::map<std::string, std::pair<std::optional<int>, std::optional<int>>> option_map;  // x, y
};

struct LayerPresets {
  std::string size_default;
  std::map<std::string, SizePresetOption> size_options;
  PositionPreset position;
  bool has_position = false;
  std::string orientation_default;
  std::vector<std::string> orientation_options;
  std::string aspect_default;
  std::map<std::string, std::pair<int, int>> aspect_options;  // width, height
  std::string shape_default;
  std::vector<std::string> shape_options;
  bool flip = false;
};

struct PortraitGeometry {
  int width = 0;
  int height = 0;
  std::optional<int> x;
  std::optional<int> y;
};

// One layer (slot) of a template, or one extras entry.
struct LayerConfig {
  std::string id;
  LayerType type = LayerType::Content;
  std::string label;
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  int z_index = 0;
  LayerFit fit = LayerFit::Contain;
  std::vector<LayerVariant> variants;
  LayerPresets presets;
  std::optional<PortraitGeometry> portrait;
  bool chroma_only = false;
  SlotRole role = SlotRole::None;
};

// One named layout alternative: layer id -> property -> value.
struct LayoutPresetOption {
  std::map<std::string, std::map<std::string, int>> layers;
};

struct TemplateConfig {
  std::string name;
  std::string preview_image;
  std::vector<LayerConfig> layers;
  std::string layout_default;
  std::map<std::string, LayoutPresetOption> layout_options;
};

class TemplateConfigManager {
 public:
  using TemplateMap = std::unordered_map<std::string, TemplateConfig>;
  using ExtrasMap = std::unordered_map<std::string, LayerConfig>;

  static TemplateConfigManager& getInstance();

  TemplateConfigManager(const TemplateConfigManager&) = delete;
  TemplateConfigManager& operator=(const TemplateConfigManager&) = delete;

  // Replaces the content from the file; false (after logging why) when it cannot be used.
  bool loadFromFile(const std::filesystem::path& path);

  std::optional<TemplateConfig> getTemplateConfig(const std::string& name) const;
  const TemplateConfig* getTemplateConfigPtr(const std::string& name) const;
  const TemplateMap& getAllTemplates() const { return m_templates; }
  CanvasConfig getCanvasConfig() const { return m_canvas; }
  const LayerConfig* getExtrasLayerConfigPtr(const std::string& id) const;
  const ExtrasMap& getAllExtras() const { return m_extras; }

  // Template names are looked up without their first underscore: "template_2" -> "template2".
  static std::string normalizeTemplateName(const std::string& name);

  static LayerType stringToLayerType(const std::string& text);
  static std::string layerTypeToString(LayerType type);
  static SlotRole stringToSlotRole(const std::string& text);
  static std::string slotRoleToString(SlotRole role);

 private:
  TemplateConfigManager() = default;

  TemplateMap m_templates;
  ExtrasMap m_extras;
  CanvasConfig m_canvas;
};

// The client description of one template (template list and template change replies).
nlohmann::json TemplateToJson(const std::string& key, const TemplateConfig& config);
