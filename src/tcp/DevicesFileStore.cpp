// Saving the camera flip and view to the devices file for the next start.
#include "tcp/ChromaCommands.h"

namespace pexon::tcp {

// The devices file's writer is not part of the engine yet: until it is, changes stay live and
// the commands report them as not saved.
CameraSettingsStore DevicesFileStore() { return CameraSettingsStore{}; }

}  // namespace pexon::tcp
