#pragma once
// The chroma family of commands: chroma-key updates, the person matte's stream and measurement,
// the chroma peek, the camera flip and the camera view (zoom and pan).
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "pipeline/CameraView.h"
#include "tcp/CommandTable.h"

class PersonMatteReport;
namespace cv {
class Mat;
}
namespace pexon::frame {
struct CameraSampleSpec;
template <typename Spec, typename Result>
class TickBridge;
using CameraSampleBridge = TickBridge<CameraSampleSpec, cv::Mat>;
}  // namespace pexon::frame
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

// SET_UP_KEY: six camera samples through the bridge (500 ms each, `pause` between requests),
// fitted with FitKey. The reply names the verdict and, on a fit, the fitted key; the first
// sample that does not come ends the command with an error reply.
std::string SetUpKeyReply(pexon::frame::CameraSampleBridge* bridge, std::chrono::milliseconds pause);

// Registers the family on the table, in its fixed order.
void AddChromaCommands(CommandTable& table, const ServerScope& scope);
void AddChromaCommands(CommandTable& table, const ServerScope& scope, CameraSettingsStore store);

}  // namespace pexon::tcp
