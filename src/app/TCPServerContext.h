#pragma once
// What command handlers may reach: non-owning pointers into the engine's objects, the command
// token and the flags they read. Filled once by start-up before the command server starts and
// read-only afterwards; the server keeps its own copy. Any pointer may be null.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class AppContext;
class ICameraBackend;
class ChromaKeyProcessor;
struct ChromaKeyParams;
class PersonMatteReport;
class CompositeEngine;
class PreloadManager;
class IPreviewSurface;
class RecordingManager;
class IVirtualCamWriter;
class ScenePartTimelines;

namespace pexon::device {
class CaptureDevices;
class DeviceQueries;
}

namespace pexon::sync {
class SceneSync;
}

namespace pexon::transcription {
class LiveTranscriptions;
class ParakeetTranscriber;
}

namespace pexon::perf {
class Monitor;
}
namespace pexon::events {
class EngineEvents;
}
namespace pexon::frame {
struct PublishedCameraView;
struct SnapshotSpec;
struct SnapshotJpeg;
struct CameraSampleSpec;
template <typename Spec, typename Result>
class TickBridge;
}  // namespace pexon::frame
namespace cv {
class Mat;
}
namespace pexon::frame {
using SnapshotBridge = TickBridge<SnapshotSpec, SnapshotJpeg>;
using CameraSampleBridge = TickBridge<CameraSampleSpec, cv::Mat>;
}  // namespace pexon::frame

struct TCPServerContext {
  ICameraBackend* camera = nullptr;                   // the camera backend
  AppContext* app = nullptr;                          // the application context
  std::mutex* chromaLock = nullptr;                   // guards `chromaSettings`
  ChromaKeyParams* chromaSettings = nullptr;          // the engine-wide chroma-key settings
  ChromaKeyProcessor* chromaKeyer = nullptr;          // the chroma-key processor
  std::shared_ptr<PersonMatteReport> personMatteReport;  // owning copy of the context's report
  std::atomic<bool>* mirrorOff = nullptr;             // the engine-wide mirror-off flag
  pexon::device::CaptureDevices* captureDevices = nullptr;  // the capture-devices worker
  pexon::device::DeviceQueries* deviceQueries = nullptr;  // camera, microphone and screen queries
  CompositeEngine* compositor = nullptr;              // the compositor: the shown scene
  PreloadManager* preload = nullptr;                  // the slide preloader
  pexon::frame::PublishedCameraView* cameraView = nullptr;  // published camera zoom and pan
  pexon::frame::SnapshotBridge* snapshotBridge = nullptr;   // JPEG snapshots from the frame loop
  IPreviewSurface* previewSurface = nullptr;          // the preview shared with the shell
  pexon::frame::CameraSampleBridge* sampleBridge = nullptr;  // camera samples from the frame loop
  std::atomic<bool>* chromaPeek = nullptr;            // the chroma-peek switch
  pexon::sync::SceneSync* sceneSync = nullptr;        // scene requests for the frame loop
  pexon::perf::Monitor* perfMonitor = nullptr;        // the frame performance monitor
  RecordingManager* recorder = nullptr;               // the recording manager
  ScenePartTimelines* partTimelines = nullptr;        // recorded-part scene timelines
  std::shared_ptr<pexon::events::EngineEvents> engineEvents;  // the engine event queue
  std::atomic<bool>* vcamActive = nullptr;            // the virtual-camera writer's active flag
  IVirtualCamWriter* vcamWriter = nullptr;            // the virtual-camera writer
  // The file transcriber: one transcription job at a time.
  pexon::transcription::ParakeetTranscriber* transcriber = nullptr;
  // The live-transcription registry; without one START_RECORDING records without a live
  // transcript.
  pexon::transcription::LiveTranscriptions* liveTranscriptions = nullptr;
  std::string authToken;  // the command token; empty when the environment gives none
};
