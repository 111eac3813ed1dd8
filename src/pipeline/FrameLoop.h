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
class IFrameRecorder;
class IVirtualCamWriter;
class IPreviewSurface;
struct GPUCompletedReadback;
struct ChromaKeyParams;

namespace pexon::platform {
class Clock;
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
class IFrameCompositor;
struct PublishedCameraView;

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
  IFrameCompositor* compositor = nullptr;            // required
  IFrameRecorder* recorder = nullptr;                // may be null
  IVirtualCamWriter* vcamWriter = nullptr;           // may be null
  IPreviewSurface* previewSurface = nullptr;         // may be null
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
// composing and handing the frame out), the delivery of a finished GPU readback, and the outputs'
// service of a tick that composes nothing.
struct TickOutputs {
  std::function<void(const FrameLoopContext&, TickState&, TickInputs&)> composeAndHandOut;
  std::function<void(const FrameLoopContext&, TickState&, const GPUCompletedReadback&)> deliverReadback;
  std::function<void(const FrameLoopContext&, TickState&)> serveIdleOutputs;
};

// Runs ticks until the stop flag is set (false) or a failure ends the loop (true). Throws
// std::invalid_argument when a required part is missing; rethrows the exception of the fifth
// failed tick within 10 s when it is not a GPU or compositor failure.
bool RunFrameLoop(const FrameLoopContext& context);
// The same loop handing frames to the given outputs.
bool RunFrameLoopWith(const FrameLoopContext& context, const TickOutputs& outputs);

}  // namespace pexon::frame
