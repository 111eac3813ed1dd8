#pragma once
// The engine's main loop: runs the frame tick on the main thread until the process stop flag is
// set or repeated failures end it. Start-up fills one FrameLoopContext and hands it over; the loop
// only reads it. Pointers are not owned; the objects they name outlive the loop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pipeline/FrameBridges.h"

class ICameraBackend;
class ChromaKeyProcessor;
class CompositeEngine;
class PreloadManager;
class IFrameRecorder;
class IVirtualCamWriter;
class IPreviewSurface;
class IGPUCompositor;
struct GPUCompletedReadback;
struct GPUTextureHandle;
struct ChromaKeyParams;

namespace pexon::platform {
class Clock;
}
namespace pexon::sync {
class SceneSync;
}
namespace pexon::telemetry {
class PictureLosses;
class CameraKeyingFailures;
}  // namespace pexon::telemetry
namespace pexon::perf {
class Monitor;
}
namespace pexon::events {
class EngineEvents;
}

namespace pexon::frame {

class ICameraCanvas;
struct PublishedCameraView;

// A composed frame: the output picture and its kind, 0 a copy of the camera picture (BGRA, nothing
// composed), 1 composed (the CPU picture is current when a CPU copy was asked for), 2 composed on
// the GPU with its CPU picture arriving later as an asynchronous readback.
struct ComposedFrame {
  cv::Mat picture;
  std::int32_t kind = 0;
};

// Operations of the compositor, scene sync and the performance monitor that the tick reaches
// through callables. Each one that is empty is a step of the tick that does not run.
struct TickServices {
  std::function<bool()> processPendingScene;        // applies the newest pending scene; true when one was
  std::function<std::string()> cachedTemplateName;  // the cached template of the current scene
  std::function<void()> updateInk;                  // advances the ink layer for this frame
  std::function<bool()> hasFiniteAnimationsActive;  // a fade, transition or other ending animation runs
  std::function<bool()> hasActiveAnimations;        // any animation needs new frames
  std::function<void()> updateVideos;               // brings video layers up to date
  std::function<void()> updateCaptureSources;       // brings capture layers up to date
  std::function<IGPUCompositor*()> gpuCompositor;   // the compositor's GPU compositor, may be null
  std::function<std::uint64_t()> contentGeneration; // the compositor's content generation
  std::function<void(bool)> setCpuCopy;             // compose this frame with a CPU copy
  std::function<void(bool)> setNv12Readback;        // read this frame back as NV12
  // Composes the frame around the camera picture (CPU picture, GPU texture or null, keyed).
  std::function<ComposedFrame(const cv::Mat&, GPUTextureHandle*, bool)> composite;
  // The native texture of the last GPU composite and its size; null when there is none.
  std::function<void*(int&, int&)> lastGpuResultNativeTexture;
};

struct FrameLoopContext {
  std::uint32_t width = 0;     // output width in pixels
  std::uint32_t height = 0;    // output height
  std::int32_t fps = 30;       // target frame rate
  std::uint64_t printEvery = 30;  // log interval in frames (kept; the loop writes no periodic line)
  pexon::platform::Clock* clock = nullptr;           // required
  const std::atomic<bool>* stopFlag = nullptr;       // required: the process stop flag
  ICameraBackend* camera = nullptr;                  // required
  ChromaKeyProcessor* chromaKeyer = nullptr;         // required
  ICameraCanvas* cameraCanvas = nullptr;             // null: CPU pictures only
  std::string gpuName;                               // reported with camera delivery
  CompositeEngine* compositor = nullptr;             // required
  PreloadManager* preload = nullptr;                 // may be null
  IFrameRecorder* recorder = nullptr;                // may be null
  IVirtualCamWriter* vcamWriter = nullptr;           // may be null
  IPreviewSurface* previewSurface = nullptr;         // may be null
  pexon::sync::SceneSync* sceneSync = nullptr;       // pending-scene queue
  std::mutex* chromaLock = nullptr;                  // required: guards chromaSettings
  ChromaKeyParams* chromaSettings = nullptr;         // required
  const std::atomic<bool>* mirrorOff = nullptr;      // required
  const std::atomic<bool>* cameraOff = nullptr;      // null: the camera is always wanted
  PublishedCameraView* cameraView = nullptr;         // required
  SnapshotBridge* snapshotBridge = nullptr;          // may be null
  CameraSampleBridge* sampleBridge = nullptr;        // may be null
  const std::atomic<bool>* chromaPeek = nullptr;     // may be null
  pexon::telemetry::PictureLosses* pictureLossReporter = nullptr;           // required
  pexon::telemetry::CameraKeyingFailures* keyingFailureReporter = nullptr;  // required
  pexon::perf::Monitor* perfMonitor = nullptr;       // may be null
  std::shared_ptr<pexon::events::EngineEvents> engineEvents;  // "preview.saved" events
  TickServices services;
};

// The times of failed ticks within the last 10 s, oldest first.
class TickFailures {
 public:
  static constexpr std::size_t kMaxFailedTicks = 5;

  // Records a failed tick; true when the loop must end.
  bool Failed(std::chrono::steady_clock::time_point now);
  std::size_t Count() const { return times.size(); }

 private:
  std::deque<std::chrono::steady_clock::time_point> times;
};

// The text of an exception: what() of a standard exception, else a fixed text.
std::string CauseOf(std::exception_ptr error);

struct TickState;
struct TickInputs;

// What the tick hands to the frame outputs: the second half of a tick (deciding to compose,
// composing and handing the frame out), the delivery of a finished GPU readback, and the idle
// virtual-camera service of a tick that composes nothing.
struct TickOutputs {
  std::function<void(const FrameLoopContext&, TickState&, TickInputs&)> composeAndHandOut;
  std::function<void(const FrameLoopContext&, TickState&, const GPUCompletedReadback&)> deliverReadback;
  std::function<void(const FrameLoopContext&, TickState&)> serveIdleVirtualCamera;
};

// Runs ticks until the stop flag is set (false) or a failure ends the loop (true). Throws
// std::invalid_argument when a required part is missing; rethrows the exception of the fifth
// failed tick within 10 s when it is not a GPU or compositor failure.
bool RunFrameLoop(const FrameLoopContext& context);
// The same loop handing frames to the given outputs.
bool RunFrameLoopWith(const FrameLoopContext& context, const TickOutputs& outputs);

}  // namespace pexon::frame
