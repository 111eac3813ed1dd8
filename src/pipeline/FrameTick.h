#pragma once
// One frame tick: pacing to the next deadline (on the camera's own frames when the camera runs at
// the output rate), taking the newest camera frame, camera delivery bookkeeping, the main run
// loop, the pending scene, the camera picture with its no-camera fallback and reload watchdog,
// the scene-settle test and the planning of this frame's outputs; then the second half composes
// and hands the frame out. TickState lives on the frame loop's stack; nothing else sees it.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "camera/CameraFrame.h"
#include "capture/CaptureStats.h"
#include "chroma/ChromaKeyParams.h"
#include "spans/Spans.h"
#include "pipeline/AutoPreview.h"
#include "pipeline/CameraPicture.h"
#include "pipeline/CameraView.h"
#include "pipeline/FrameBridges.h"
#include "pipeline/FrameLoop.h"
#include "telemetry/CameraDelivery.h"
#include "telemetry/CameraFallbackReporter.h"

namespace pexon::frame {

class TickPaceIo;

using SteadyTime = std::chrono::steady_clock::time_point;

// Gaps between the retries of the cameras while the no-camera picture shows, in milliseconds.
inline constexpr std::array<std::int64_t, 4> kCameraRetryGaps = {5000, 10000, 30000, 60000};

// When the next frame is due and whether the tick paces on the camera's frames.
struct TickPace {
  std::int64_t deadlineUs = 0;
  std::int64_t paceUs = 0;
  bool waitForCamera = false;
};

// The camera's frame timing as seen in the frames taken.
struct CameraCadence {
  std::uint64_t lastSeq = 0;
  std::int64_t lastCaptureUs = 0;
  bool valid = false;
  double intervalUs = 0.0;
  bool intervalValid = false;
};

// The no-camera picture episode.
struct CameraFallback {
  SteadyTime lastFrameAt{};
  bool showing = false;
  SteadyTime nextRetryAt{};
  std::uint64_t retryIndex = 0;
  bool reloadRequested = false;
  SteadyTime since{};
  std::uint32_t retries = 0;
  bool reloadBeforeShowing = false;
};

// What a composed frame was made of.
struct DrawRecord {
  std::uint64_t contentGeneration = 0;
  ChromaKeyParams chroma;
  CameraView view;
  std::uint64_t personMatteRuns = 0;
  bool chromaPeek = false;
};

// The previous composed frame.
struct LastDraw {
  DrawRecord draw;
  bool valid = false;
  std::uint64_t previewGeneration = 0;
  bool presented = false;
};

struct TickState {
  // Builds the start state over the context; `nowUs` is the host time at loop start.
  TickState(const FrameLoopContext& context, std::int64_t nowUs);
  TickState(const TickState&) = delete;
  TickState& operator=(const TickState&) = delete;

  bool releasePicture = false;
  CameraPicture picture;
  std::int64_t lastPresentUs = 0;
  double periodMs = 0.0;
  std::int64_t periodUs = 0;
  TickPace pace;
  bool asyncReadback = false;
  std::uint64_t cameraSeq = 0;
  std::optional<double> composeCostMs;
  std::optional<std::int64_t> lastPaceUs;
  CameraCadence cadence;
  std::uint64_t frameNumber = 0;
  std::uint64_t tickNumber = 0;
  std::int32_t fps = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool recording = false;
  std::string cameraFormat;
  std::uint8_t decodePath = 0;
  pexon::capture::CameraRoute route;
  pexon::telemetry::CameraDeliveryCounts counts;
  pexon::telemetry::CameraDeliveryRecord delivery;
  CameraFallback fallback;
  pexon::telemetry::CameraFallbackReporter fallbackReporter;
  ChromaKeyParams chroma;
  std::uint64_t viewGeneration = 0;
  LastDraw lastDraw;
  AutoPreviewCaptureState autoPreview;
  AutoPreviewPending autoPreviewPending;
  std::uint64_t pendingReadbacks = 0;
  bool vcamSending = false;
  bool nv12Misfit = false;
  TickFailures failures;
};

// The frame mark of the performance monitor. Destroyed while the frame is open (an early end or
// an exception), it ends the frame at the clock's steady now.
class TickFrame {
 public:
  explicit TickFrame(pexon::platform::Clock& clock) : clock(&clock) {}
  ~TickFrame();
  TickFrame(const TickFrame&) = delete;
  TickFrame& operator=(const TickFrame&) = delete;

  // Marks the frame as begun at `at` (BeginFrame is the caller's).
  void Open(double targetFps, SteadyTime at);
  // Ends the frame at `at` with `kind` unless it has already ended.
  void End(SteadyTime at);
  bool IsOpen() const { return begin != SteadyTime{} && end == SteadyTime{}; }
  SteadyTime Begin() const { return begin; }
  SteadyTime EndTime() const { return end; }

  pexon::perf::FrameKind kind = pexon::perf::FrameKind::Skipped;

 private:
  pexon::platform::Clock* clock;
  double fps = 0.0;
  SteadyTime begin{};
  SteadyTime end{};
};

// What one tick holds besides TickState; the first half fills it, the second half reads it.
struct TickInputs {
  explicit TickInputs(pexon::platform::Clock& clock) : frameMark(clock) {}

  std::int64_t now = 0;
  CameraFrame frame;         // the camera frame taken this tick, if any
  std::uint64_t frameSeq = 0;  // its sequence number
  bool gotNew = false;       // a new camera frame was taken
  bool waited = false;       // pacing waited on the camera
  bool late = false;         // the tick began at or after its deadline
  bool slept = false;        // pacing slept until the deadline
  bool sceneApplied = false;
  std::uint64_t epoch = 0;   // recording epoch, 0 when not recording
  bool vcamTakes = false;
  bool nv12 = false;
  bool needPixels = false;
  bool cpuOut = false;
  std::string templateName;  // the cached template's name
  std::vector<SnapshotBridge::RequestPtr> snapshotRequests;  // failed at the end if unanswered
  TickFrame frameMark;
};

// Runs one tick: the first half, then the outputs' second half when the camera picture holds a
// picture. Snapshot requests taken and still open when the tick ends, by any path, are failed.
void RunTick(const FrameLoopContext& context, TickState& state, TickPaceIo& io, const TickOutputs& outputs);

// The first half of a tick. False when the tick ends here (no camera picture held; the outputs'
// idle service has run).
bool BeginTick(const FrameLoopContext& context, TickState& state, TickPaceIo& io, const TickOutputs& outputs,
               TickInputs& inputs);

// The engine's frame outputs (TickOutputs of RunFrameLoop):
// the tick's second half: decides whether to compose, composes and hands the frame out, and ends
// the frame;
void ComposeAndHandOut(const FrameLoopContext& context, TickState& state, TickInputs& inputs);
// hands one finished asynchronous readback (or its loss report) to the outputs;
void DeliverReadback(const FrameLoopContext& context, TickState& state, const GPUCompletedReadback& readback);
// serves the outputs in a tick that composes nothing: the virtual camera's write results are
// taken and sending to it stops when it was fed.
void ServeIdleOutputs(const FrameLoopContext& context, TickState& state);

// Handles a camera delivery step: logs its periods and terminal observations, submits every
// observation.
void HandleDeliveryStep(const pexon::telemetry::CameraDeliveryRecord::Step& step);

// The tick's running delivery counters completed with the camera's picture totals and the last
// processed frame.
pexon::telemetry::CameraDeliveryCounts CurrentDeliveryCounts(const FrameLoopContext& context, const TickState& state);

// Whether the camera picture holds a picture the tick can draw.
bool HoldsPicture(const CameraPicture& picture);

}  // namespace pexon::frame
