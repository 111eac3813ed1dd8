// Saving the camera flip and view to the devices file for the next start.
#include "session/SessionConfig.h"
#include "tcp/ChromaCommands.h"

namespace pexon::tcp {

CameraSettingsStore DevicesFileStore() {
  CameraSettingsStore store;
  store.saveView = [](const pexon::frame::CameraView& view) {
    return SessionConfigLoader::UpdateCameraZoom(view.zoom, view.panX, view.panY);
  };
  // The flip is the engine's mirror-off flag: flipped means the picture is shown unmirrored.
  store.saveFlip = [](bool flip) {
    return SessionConfigLoader::UpdateCameraOrientation(flip ? CameraOrientation::kUnmirrored
                                                             : CameraOrientation::kSelfieMirror);
  };
  return store;
}

}  // namespace pexon::tcp
