#pragma once
// The engine-wide state that belongs to no single subsystem. Start-up builds exactly one, on the
// stack of the engine body, and hands pointers to its members to the command server and the
// frame loop; it is destroyed last. Members are declared in construction order.
#include <atomic>
#include <memory>
#include <mutex>

#include "events/EngineEvents.h"
#include "camera/CameraState.h"
#include "chroma/ChromaKeyParams.h"
#include "chroma/PersonMatteReport.h"
#include "device/DeviceStateStore.h"
#include "pipeline/CameraView.h"
#include "pipeline/FrameBridges.h"

namespace pexon::sync {
class SceneSync;
}
class RecordingManager;
class PreloadManager;
namespace pexon::transcription {
class ParakeetTranscriber;
class LiveTranscriptions;
}  // namespace pexon::transcription

class AppContext {
 public:
  AppContext();
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;
  AppContext(AppContext&&) = delete;
  AppContext& operator=(AppContext&&) = delete;

  // Revisioned device and camera snapshots. First member: a pointer to the context also
  // serves as a pointer to the store.
  pexon::device::DeviceStateStore store;
  // Engine events; the command server streams them to the shell.
  std::shared_ptr<pexon::events::EngineEvents> engineEvents;
  // The camera's state machine; each new state is committed to `store` and published as a
  // "camera.state" engine event.
  pexon::camera::CameraStateTracker camera_state;
  // The person matte's size and drop state, streamed to subscribers.
  std::shared_ptr<PersonMatteReport> personMatteReport;
  // The engine-wide look of the camera picture: read each tick, written by the chroma commands
  // and start-up. Only touched under `chromaLock`.
  ChromaKeyParams chromaSettings;
  std::mutex chromaLock;
  // The flip switch: false means the camera picture is mirrored.
  std::atomic<bool> mirrorOff{false};
  // Camera zoom and pan, written by the zoom commands and read each tick.
  pexon::frame::PublishedCameraView cameraView;
  // JPEG captures of the composite, answered by the tick.
  pexon::frame::SnapshotBridge snapshotBridge;
  // Camera samples for key fitting, answered by the tick.
  pexon::frame::CameraSampleBridge sampleBridge;
  // While set the preview shows the drawn camera picture alone.
  std::atomic<bool> chromaPeek{false};
  // Scene requests on their way to the frame loop, over the process clock; its document thread
  // runs from here on.
  std::unique_ptr<pexon::sync::SceneSync> sceneSync;
  // The slide preloader: made and started by start-up once the compositor is up, stopped and
  // released by shutdown after the recorder.
  std::unique_ptr<PreloadManager> preload;
  // The recorder: made by start-up once the frame rate is known, released by shutdown. The
  // capture hooks and the microphone hot-plug refresh reach it here.
  std::unique_ptr<RecordingManager> recorder;
  // File transcription, one job at a time: made by start-up, cancelled and released by shutdown
  // right after the command server stops.
  std::unique_ptr<pexon::transcription::ParakeetTranscriber> transcriber;
  // Live transcriptions by output path: made by start-up, released by shutdown after the recorder.
  std::unique_ptr<pexon::transcription::LiveTranscriptions> liveTranscriptions;
};
