/*
 * Runs the frame tick over and over on the calling thread until the stop flag is set or failures
 * end the loop. The context is first checked for every required pointer. Then the tick state is
 * built and the capture stats get the camera format and a default route. After that, RunTick is
 * called with a pacing helper over the clock and camera. A camera canvas failure ends the loop at
 * once. GPU stalls, compositor failures and other exceptions are counted by TickFailures, and only
 * reaching its limit ends the loop.
 */
#include "pipeline/FrameLoop.h"

#include <stdexcept>

#include "camera/ICameraBackend.h"
#include "capture/CaptureStats.h"
#include "logging/EngineLog.h"
#include "logging/Log.h"
#include "pipeline/FramePaceIo.h"
#include "pipeline/FrameTick.h"
#include "platform/clock/Clock.h"
#include "platform/gpu/GpuTypes.h"

namespace pexon::frame {
namespace {

// The camera backend's name in the loop's start line.
constexpr const char* kCameraBackendName = "AVFoundation";
// The sliding window of TickFailures::Failed: a failed tick that is this old or older no longer
// counts.
constexpr auto kFailureWindow = std::chrono::seconds(10);

// Checks exactly the pointers the header marks required; the optional ones and engineEvents may
// stay null.
void CheckContext(const FrameLoopContext& c) {
  if (c.clock == nullptr || c.stopFlag == nullptr || c.camera == nullptr || c.chromaKeyer == nullptr ||
      c.compositor == nullptr || c.chromaLock == nullptr || c.chromaSettings == nullptr || c.mirrorOff == nullptr ||
      c.cameraView == nullptr || c.pictureLossReporter == nullptr || c.keyingFailureReporter == nullptr) {
    throw std::invalid_argument("RunFrameLoop: a part the loop needs is missing");
  }
}

// Logs a dropped tick and records it; true when the loop must end.
bool RecordFailure(const FrameLoopContext& context, TickState& state, const std::string& cause) {
  // Every dropped tick is logged, including those that do not end the loop.
  PEXON_ERROR("frame", "Frame loop tick {} failed and was dropped: {}", state.tickNumber, cause);
  // Failed records this failure's time and stays false while fewer than kMaxFailedTicks fall
  // within the window.
  if (!state.failures.Failed(context.clock->SteadyNow())) return false;
  PEXON_ERROR("frame", "{} frame loop ticks failed within {} s: the frame loop ends", TickFailures::kMaxFailedTicks,
              kFailureWindow.count());
  return true;
}

}  // namespace

// Appends now, then drops front entries at least kFailureWindow older than now. Example: failures
// at 0, 3, 6 and 9 s, then one at 10 s. The 0 s entry is exactly 10 s old and is dropped, so four
// remain and the loop goes on. A fifth failure at 9.5 s instead would leave five and end the loop.
bool TickFailures::Failed(std::chrono::steady_clock::time_point now) {
  times.push_back(now);
  while (!times.empty() && now - times.front() >= kFailureWindow) times.pop_front();
  return times.size() >= kMaxFailedTicks;
}

std::string CauseOf(std::exception_ptr error) {
  try {
    // A null pointer rethrows nothing and also ends with the fixed text.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "an exception that is not a std::exception";
}

bool RunFrameLoopWith(const FrameLoopContext& context, const TickOutputs& outputs) {
  CheckContext(context);
  TickState state(context, context.clock->NowUs());

  PEXON_INFO("frame", "Starting frame processing. CTRL+C to exit.");
  PEXON_INFO("frame", "Adaptive frame pacing: target {} ms/frame ({} FPS)", state.periodMs, context.fps);
  PEXON_INFO("frame", "Reading frames from {} camera...", kCameraBackendName);

  pexon::capture::SetCameraFormat(context.camera->getCurrentCameraFormat());
  pexon::capture::SetCameraRoute(pexon::capture::CameraRoute{});

  FrameLoopPaceIo io(context.clock, context.camera);
  bool failed = false;
  // The stop flag is read once per tick, so a stop is seen only between ticks.
  while (!failed && !context.stopFlag->load()) {
    try {
      RunTick(context, state, io, outputs);
    } catch (const CameraCanvasFailed& e) {
      PEXON_ERROR("frame", "Frame loop tick {}: {}{}", state.tickNumber, e.what(), pexon::engine_log::kEngineStops);
      failed = true;
    } catch (const pexon::gpu::GpuStalled& e) {
      if (RecordFailure(context, state, e.what())) {
        PEXON_ERROR("frame", "The GPU is stuck: {}{}", e.what(), pexon::engine_log::kEngineStops);
        failed = true;
      }
    } catch (const pexon::gpu::CompositorFailed& e) {
      if (RecordFailure(context, state, e.what())) {
        PEXON_ERROR("frame", "The compositor failed: {}{}", e.what(), pexon::engine_log::kEngineStops);
        failed = true;
      }
    } catch (...) {
      // Any other exception is counted the same way. At the limit it is rethrown out of the loop,
      // which skips the delivery finish below; otherwise the tick is dropped.
      if (RecordFailure(context, state, CauseOf(std::current_exception()))) throw;
    }
  }

  // Reached when the loop ends by the stop flag or by a GPU, compositor or canvas failure. The
  // delivery tracker closes with the final counts, fps and size.
  HandleDeliveryStep(state.delivery.Finish(context.clock->SteadyNow(), CurrentDeliveryCounts(context, state),
                                           {state.fps, state.width, state.height}));
  return failed;
}

}  // namespace pexon::frame
