#pragma once
// The chroma family of commands: chroma-key updates, the person matte's stream and measurement,
// the chroma peek, the camera flip and the camera view (zoom and pan).
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "pipeline/CameraView.h"
#include "tcp/CommandTable.h"

class PersonMatteReport;
struct PersonMatteMeasurement;

namespace pexon::tcp {

// A change of the camera view; an absent field keeps the current value.
struct CameraViewChange {
  std::optional<float> zoom;
  std::optional<float> pan_x;
  std::optional<float> pan_y;
};

struct AppliedCameraView {
  pexon::frame::CameraView view;
  bool persisted = false;
};

// The camera view as the commands change it: the published view is the one truth, saved for the
// next start through the persist callback. Its own lock is taken before the view's.
class CameraViewSettings {
 public:
  using Persist = std::function<bool(const pexon::frame::CameraView&)>;

  CameraViewSettings(pexon::frame::PublishedCameraView* view, Persist persist);

  bool HasView() const { return view_ != nullptr; }
  // The published view; zoom 1 and pans 0 without one.
  pexon::frame::CameraView Read() const;
  // Merges, refuses non-finite values (nothing), clamps zoom to [1, 3] and pans to [-1, 1],
  // publishes and persists. The caller makes sure there is a published view.
  std::optional<AppliedCameraView> Apply(const CameraViewChange& change);

 private:
  pexon::frame::PublishedCameraView* view_;
  Persist persist_;
  mutable std::mutex mutex_;
};

// Where the flip and the camera view are saved for the next start. An absent callback saves
// nothing (the change stays live and is reported as not saved).
struct CameraSettingsStore {
  std::function<bool(const pexon::frame::CameraView&)> saveView;
  std::function<bool(bool flip)> saveFlip;
};

// The engine's store: the devices file.
CameraSettingsStore DevicesFileStore();

// Width and height of "person_matte_start" (0 x 0 when absent). Throws std::invalid_argument
// "person_matte_start must be [width, height] in pixels, got <value>" when malformed.
std::pair<int, int> ParsePersonMatteStart(const nlohmann::json& request);

// {dropped, engine, model, size}.
nlohmann::json BuildPersonMatteStateJson(bool dropped, int width, int height, const std::string& engine,
                                         const std::vector<std::string>& models);
// {full, measured, most_ms, runs_ms, start, success}.
nlohmann::json BuildPersonMatteMeasurementJson(const PersonMatteMeasurement& measurement);

// Registers the family on the table, in its fixed order.
void AddChromaCommands(CommandTable& table, const ServerScope& scope);
void AddChromaCommands(CommandTable& table, const ServerScope& scope, CameraSettingsStore store);

}  // namespace pexon::tcp
