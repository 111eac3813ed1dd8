/*
 * Runs the first half of a frame tick and the tick wrapper. BeginTick runs fixed steps in order:
 * release, clock-jump check, finishing due readbacks, pacing, taking the newest camera frame with
 * an optional short late wait, the pace point, opening the perf frame, recording state, camera
 * bookkeeping, the main run loop, the scene, the camera picture step and output planning. It
 * returns false when no picture is held. TickState carries pacing, cadence, fallback and telemetry
 * across ticks; TickInputs holds one tick's values. RunTick calls the outputs' second half only
 * after BeginTick returns true, and fails unanswered snapshot requests on every exit.
 */
#include "pipeline/FrameTick.h"

#include <algorithm>
#include <mutex>

#include "camera/ICameraBackend.h"
#include "chroma/ChromaKeyProcessor.h"
#include "logging/Log.h"
#include "output/IVirtualCamWriter.h"
#include "perf/FrameMonitor.h"
#include "pipeline/CameraSamples.h"
#include "pipeline/FramePaceIo.h"
#include "output/IFrameRecorder.h"
#include "pipeline/IFrameCompositor.h"
#include "platform/MainRunLoop.h"
#include "platform/clock/Clock.h"
#include "platform/clock/HostTime.h"
#include "telemetry/Submit.h"

namespace pexon::frame {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Tolerance given to ClassifyClockJump; any non-normal jump re-anchors the pacing deadline to now.
constexpr std::int64_t kClockJumpToleranceUs = 2'000'000;
// Upper bound, in microseconds, on the late-frame wait and on how far past the due time it may
// reach.
constexpr std::int64_t kLateWaitCapUs = 8000;
// Without frames for longer than this, and with no no-camera picture showing, the watchdog reloads
// the cameras.
constexpr auto kNoFramesReload = std::chrono::seconds(5);
// A shown scene must stay unchanged, with no finite animations, this long before it counts as
// settled.
constexpr auto kSceneSettle = milliseconds(400);
// The no-camera reason of a camera that delivered no frame within its wait.
constexpr auto kFrozenReason = pexon::camera::NoCameraReason::Frozen;

// Absolute nanoseconds for the perf monitor; the late wait uses only differences of two values.
std::int64_t Ns(SteadyTime t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

std::int64_t WholeMs(SteadyTime::duration d) { return duration_cast<milliseconds>(d).count(); }

const char* DecodeName(std::uint8_t path) {
  switch (path) {
    case pexon::camera::kDecodeCpu: return "cpu";
    case pexon::camera::kDecodeGpu: return "gpu";
    default: return "none";
  }
}

// The route is compared field by field so the capture route is republished only when something
// changed.
bool SameRoute(const pexon::capture::CameraRoute& a, const pexon::capture::CameraRoute& b) {
  return a.decodePath == b.decodePath && a.canvas == b.canvas && a.keyingFailure == b.keyingFailure;
}

// Step 3: hands readbacks that finished before the deadline to the outputs.
void FinishEarlierReadbacks(const FrameLoopContext& context, TickState& state, const TickOutputs& outputs,
                            TickInputs& in) {
  if (!state.asyncReadback) return;
  pexon::platform::Clock& clock = *context.clock;
  // The pace deadline is mapped onto the steady clock as now plus the microseconds left, clamped
  // at zero so a late tick only collects readbacks that are already done. Example: deadline
  // 16,000, now 10,000 gives waits of up to 6 ms.
  const SteadyTime deadline =
      clock.SteadyNow() + std::chrono::microseconds(std::max<std::int64_t>(state.pace.deadlineUs - in.now, 0));
  // Readbacks() is fetched again each round. The loop ends when there is no readbacks object or a
  // wait reaches the deadline without a completion.
  for (IFrameReadbacks* gpu = context.compositor->Readbacks(); gpu != nullptr && gpu->WaitForReadback(deadline);
       gpu = context.compositor->Readbacks()) {
    pexon::perf::Span span(pexon::perf::SpanId::IdleHandoff);
    while (auto readback = gpu->TakeCompletedReadback()) {
      if (outputs.deliverReadback) outputs.deliverReadback(context, state, *readback);
    }
  }
  // The waits took time, so now is refreshed before Pace uses it.
  in.now = clock.NowUs();
}

// Entry time, entry deadline and the time after pacing, kept for Lateness.
struct PaceResult {
  std::int64_t now0 = 0;
  std::int64_t deadline0 = 0;
  std::int64_t tAfter = 0;
};

// Step 4: waits for the camera's frame or sleeps until the deadline.
PaceResult Pace(TickState& state, TickPaceIo& io, TickInputs& in) {
  TickPace& pace = state.pace;
  PaceResult r{in.now, pace.deadlineUs, in.now};
  // The camera wait may reach half a period past the deadline, so a slightly late frame still
  // paces the tick. Example: deadline 100,000, pace 33,333, now 90,000 gives timeout 26,666.
  const std::int64_t timeout = pace.deadlineUs + pace.paceUs / 2 - in.now;
  if (pace.waitForCamera && timeout > 0) {
    in.waited = true;
    const bool came = io.WaitForNewFrame(timeout);
    const std::int64_t t = io.NowUs();
    // Only time past the later of the deadline and the entry time counts as waiting.
    const std::int64_t overshoot = std::max<std::int64_t>(t - std::max(pace.deadlineUs, in.now), 0);
    // A missed frame turns camera pacing off until TakeNewFrame locks it again.
    pace.waitForCamera = came;
    state.counts.frameWaits += 1;
    state.counts.frameWaitMs += static_cast<double>(overshoot) / 1000.0;
    if (came) {
      state.counts.frameWaitHits += 1;
      // On a hit the deadline advances one period, sleeping is skipped, and in.now keeps its entry
      // value.
      pace.deadlineUs += pace.paceUs;
      r.tAfter = t;
      return r;
    }
    in.now = t;
  }
  // On time, the tick sleeps to the deadline and advances it one period, keeping a fixed cadence.
  // When late, the deadline is re-anchored a full period past now rather than queuing catch-up
  // ticks. Example: deadline 100,000, now 105,000, pace 33,333 gives next deadline 138,333.
  in.late = pace.deadlineUs <= in.now;
  if (!in.late) {
    io.SleepUs(pace.deadlineUs - in.now);
    in.slept = true;
    in.now = io.NowUs();
    pace.deadlineUs += pace.paceUs;
  } else {
    pace.deadlineUs = in.now + pace.paceUs;
  }
  r.tAfter = in.now;
  return r;
}

bool TakeFrame(const FrameLoopContext& context, TickState& state, TickInputs& in) {
  // The backend gets a copy of the last taken sequence and writes back the new one.
  // state.cameraSeq is updated later, in TakeNewFrame.
  std::uint64_t seq = state.cameraSeq;
  in.gotNew = context.camera->tryGetLatestCameraFrame(in.frame, seq);
  if (in.gotNew) in.frameSeq = seq;
  return in.gotNew;
}

// Step 6: a short wait for a camera frame that is due before the deadline.
void LateFrameWait(const FrameLoopContext& context, TickState& state, TickPaceIo& io, TickInputs& in) {
  auto& counts = state.counts;
  const std::int64_t t3 = io.NowUs();
  std::int64_t slack = 0;
  // Slack is the time left before the deadline after the expected compose cost. It stays 0 when
  // late or when no cost is known. Example: deadline 200,000, now 190,000, cost 4 ms gives slack
  // 6,000.
  if (!in.late && state.composeCostMs) {
    slack = state.pace.deadlineUs - (t3 + static_cast<std::int64_t>(*state.composeCostMs * 1000.0));
  }
  // Slack is also bounded by 1.15 periods after the last pace point. Example: last pace 170,000,
  // period 33,333 gives 18,332, so the slack of 6,000 stands.
  if (state.lastPaceUs) {
    slack = std::min(slack, *state.lastPaceUs - t3 + static_cast<std::int64_t>(static_cast<double>(state.periodUs) * 1.15));
  }
  // The skip checks run in this order, and each skip bumps only its own counter.
  if (!(state.cadence.valid && state.cadence.intervalValid)) {
    counts.skippedNoCadence += 1;
    return;
  }
  const std::int64_t cap = std::min(slack, kLateWaitCapUs);
  if (slack <= 0) {
    counts.skippedNoSlack += 1;
    return;
  }
  // Microseconds until the next expected capture; negative when it is overdue. Capture timestamps
  // and io.NowUs are treated as one time base.
  const std::int64_t due =
      state.cadence.lastCaptureUs + static_cast<std::int64_t>(state.cadence.intervalUs) - t3;
  if (due > cap) {
    counts.skippedNotDue += 1;
    return;
  }
  // The wait reaches up to 8 ms past the due time but never beyond the cap. Example: due 2,000,
  // cap 6,000 gives min(10,000, 6,000) = 6,000. A frame overdue by 8 ms or more gives a timeout of
  // zero or less.
  const std::int64_t timeout = std::min(due + kLateWaitCapUs, cap);
  if (timeout <= 0) {
    counts.skippedLate += 1;
    return;
  }
  pexon::platform::Clock& clock = *context.clock;
  const SteadyTime started = clock.SteadyNow();
  const bool came = WaitForCameraFrame(clock, *context.camera, timeout);
  // Waited time is measured on the steady clock.
  const double waitedMs = static_cast<double>(Ns(clock.SteadyNow()) - Ns(started)) / 1e6;
  // A hit counts only when the take really produced a newer frame.
  if (came) TakeFrame(context, state, in);
  counts.frameWaits += 1;
  counts.frameWaitMs += waitedMs;
  if (in.gotNew) counts.frameWaitHits += 1;
}

// Step 8: why this frame is late, for the performance monitor.
pexon::perf::FramePacing Lateness(const TickState& state, const TickInputs& in, const PaceResult& r) {
  // startLate is how late the tick entered pacing; overshoot is how far past the deadline pacing
  // ended. fetch is the time from the end of pacing to this tick's pace point, set in step 7
  // before this runs. The camera is blamed for fetch, plus overshoot when pacing waited on it;
  // otherwise overshoot is blamed on the wake. The largest part wins, with ties going to Work,
  // then Camera. Example: waited, overshoot 3,000, fetch 500 gives Camera.
  const std::int64_t startLate = std::max<std::int64_t>(r.now0 - r.deadline0, 0);
  const std::int64_t overshoot = std::max<std::int64_t>(r.tAfter - std::max(r.deadline0, r.now0), 0);
  const std::int64_t fetch = std::max<std::int64_t>(state.lastPaceUs.value_or(0) - std::max(r.tAfter, r.deadline0), 0);
  const std::int64_t cameraPart = fetch + (in.waited ? overshoot : 0);
  const std::int64_t sleepPart = in.waited ? 0 : overshoot;
  pexon::perf::FramePacing pacing;
  if (startLate == 0 && cameraPart == 0 && sleepPart == 0) {
    pacing.late_by = pexon::perf::LateBy::Other;
  } else if (startLate >= cameraPart && startLate >= sleepPart) {
    pacing.late_by = pexon::perf::LateBy::Work;
  } else if (cameraPart >= sleepPart) {
    pacing.late_by = pexon::perf::LateBy::Camera;
  } else {
    pacing.late_by = pexon::perf::LateBy::Wake;
  }
  // Set only after a sleep: microseconds from the deadline to the wake, converted to ns; -1
  // otherwise.
  pacing.wake_late_ns = in.slept ? (r.tAfter - r.deadline0) * 1000 : -1;
  return pacing;
}

// Steps 10 to 12: capture statistics and the camera delivery record.
void CameraBookkeeping(const FrameLoopContext& context, TickState& state) {
  ICameraBackend& camera = *context.camera;
  const SteadyTime steadyNow = context.clock->SteadyNow();
  // The camera is wanted unless the off flag is set.
  const bool wanted = !(context.cameraOff != nullptr && context.cameraOff->load());
  const auto totals = camera.pictureTotals();
  pexon::capture::NoteCameraPictures(totals.taken, totals.Lost());
  std::string format = camera.getCurrentCameraFormat();
  if (format != state.cameraFormat) {
    state.cameraFormat = std::move(format);
    pexon::capture::SetCameraFormat(state.cameraFormat);
  }

  // The route carries the latched keying failure text, so a new failure or its clearing
  // republishes the route.
  pexon::capture::CameraRoute route{DecodeName(state.decodePath), state.picture.OnGpu() ? "gpu" : "cpu",
                                    state.picture.Keying().Failure()};
  if (!SameRoute(route, state.route)) {
    state.route = route;
    pexon::capture::SetCameraRoute(state.route);
  }

  const pexon::telemetry::CameraDeliveryCounts counts = CurrentDeliveryCounts(context, state);
  const pexon::telemetry::CameraDeliverySetup setup{state.cameraFormat, camera.captureBackendId(),
                                                    state.route.decodePath, state.route.canvas, context.gpuName};
  // The delivery record is updated every tick; the returned step's periods are logged and its
  // observations submitted.
  HandleDeliveryStep(state.delivery.Update(steadyNow, wanted, counts, setup, {state.fps, state.width, state.height}));
}

void ResetCadence(TickState& state) { state.cadence = CameraCadence{}; }

// Step 15 with a new frame: cadence, camera-locked pacing and the no-camera episode.
void TakeNewFrame(const FrameLoopContext& context, TickState& state, TickInputs& in) {
  ICameraBackend& camera = *context.camera;
  const CameraFrame& frame = in.frame;
  if (context.sampleBridge != nullptr) {
    CameraView view;
    {
      // The lock is held only while copying the view; samples are answered from the copy.
      std::lock_guard<std::mutex> lock(context.cameraView->mutex);
      view = context.cameraView->view;
    }
    AnswerCameraSamples(*context.sampleBridge, frame, view, cv::Size(state.width, state.height),
                        context.cameraCanvas);
  }
  state.picture.Take(frame);
  // Placeholder frames leave the decode path unchanged.
  if (frame.isPlaceholder == 0) state.decodePath = frame.decodePath;

  CameraCadence& cadence = state.cadence;
  // A frame without a positive capture time resets the cadence.
  if (frame.timestamp <= 0) {
    ResetCadence(state);
  } else {
    if (cadence.valid) {
      if (in.frameSeq > cadence.lastSeq && frame.timestamp > cadence.lastCaptureUs) {
        // The timestamp gap is divided by the sequence gap, so skipped frames do not inflate the
        // interval. Example: seq 10 to 12 over 66,666 us gives 33,333. Within 1.5 times the
        // current estimate the value is smoothed 90/10; outside it, the estimate is replaced.
        const double interval = static_cast<double>(frame.timestamp - cadence.lastCaptureUs) /
                                static_cast<double>(in.frameSeq - cadence.lastSeq);
        if (cadence.intervalValid && interval >= cadence.intervalUs / 1.5 && interval <= cadence.intervalUs * 1.5) {
          cadence.intervalUs = 0.9 * cadence.intervalUs + 0.1 * interval;
        } else {
          cadence.intervalUs = interval;
        }
        cadence.intervalValid = true;
      } else {
        // A sequence or timestamp that did not advance invalidates the interval.
        cadence.intervalValid = false;
      }
    }
    cadence.lastSeq = in.frameSeq;
    cadence.lastCaptureUs = frame.timestamp;
    cadence.valid = true;
  }

  // Camera-locked pacing applies only when the interval is 0.95 to 1.1 times the output period.
  // The deadline then becomes the next expected capture, and Pace waits on the camera. Example:
  // pace 33,333 and interval 33,400 give a ratio of about 1.002 and lock; a 16,667 us camera gives
  // 0.5 and free-runs.
  const double ratio = state.pace.paceUs > 0 ? cadence.intervalUs / static_cast<double>(state.pace.paceUs) : 0.0;
  if (cadence.valid && cadence.intervalValid && ratio >= 0.95 && ratio <= 1.1) {
    state.pace.deadlineUs = cadence.lastCaptureUs + static_cast<std::int64_t>(cadence.intervalUs);
    state.pace.waitForCamera = true;
  } else {
    state.pace.waitForCamera = false;
  }
  // Stored so the next take asks only for a newer frame.
  state.cameraSeq = in.frameSeq;

  CameraFallback& fallback = state.fallback;
  const SteadyTime t = context.clock->SteadyNow();
  fallback.lastFrameAt = t;
  const bool wasShowing = fallback.showing;
  // A no-camera episode lasts while placeholder frames arrive. On its start the first retry is
  // scheduled, and the episode records whether the watchdog had requested a reload before it
  // began.
  fallback.showing = frame.isPlaceholder != 0;
  if (fallback.showing && !wasShowing) {
    fallback.retryIndex = 0;
    fallback.nextRetryAt = t + milliseconds(kCameraRetryGaps[0]);
    fallback.since = t;
    fallback.retries = 0;
    fallback.reloadBeforeShowing = fallback.reloadRequested;
    fallback.reloadRequested = false;
    state.fallbackReporter.Began(camera.lastSelection(), fallback.reloadBeforeShowing);
  } else if (!fallback.showing) {
    fallback.reloadRequested = false;
    if (wasShowing) {
      state.fallbackReporter.Ended(WholeMs(t - fallback.since), static_cast<int>(fallback.retries),
                                   camera.lastTrigger());
    }
  }
  const LastCameraError error = camera.GetLastCameraError();
  if (error.code == 7 || error.code == kCameraErrorNotFound) camera.ClearError();
}

// Step 15 without a new frame.
void NoNewFrame(const FrameLoopContext& context, TickState& state) {
  ICameraBackend& camera = *context.camera;
  CameraFallback& fallback = state.fallback;
  // Camera off: the picture is released and the sequence and cadence reset, so the first frame
  // after turning it back on is taken fresh. The keying episode closes as not asked, the reporter
  // gets Abandoned, and the fallback state is reset.
  if (context.cameraOff != nullptr && context.cameraOff->load()) {
    if (HoldsPicture(state.picture)) {
      state.picture.Release();
      state.cameraSeq = 0;
      ResetCadence(state);
    }
    state.picture.Keying().CameraReleased();
    state.fallbackReporter.Abandoned(WholeMs(context.clock->SteadyNow() - fallback.since));
    fallback = CameraFallback{};
    return;
  }
  // With no picture held, neither retries nor the watchdog run.
  if (!HoldsPicture(state.picture)) return;
  const SteadyTime t = context.clock->SteadyNow();
  if (fallback.showing) {
    if (t >= fallback.nextRetryAt) {
      // Retry gaps back off 5 s, 10 s, 30 s, then stay at 60 s because the index stops at the last
      // entry.
      fallback.retryIndex = std::min<std::uint64_t>(fallback.retryIndex + 1, kCameraRetryGaps.size() - 1);
      fallback.nextRetryAt = t + milliseconds(kCameraRetryGaps[fallback.retryIndex]);
      fallback.retries += 1;
      PEXON_INFO("camera", "No-camera picture still showing, retrying the cameras");
      camera.requestReloadAsync(pexon::camera::CameraSelectionTrigger::AutoRetry);
    }
  } else if (t - fallback.lastFrameAt > kNoFramesReload) {
    // Resetting lastFrameAt spaces watchdog reloads at least 5 s apart. reloadRequested lets the
    // next episode record that a reload came first. The picture is released at step 1 of the next
    // tick.
    fallback.lastFrameAt = t;
    fallback.reloadRequested = true;
    PEXON_WARN("camera", "No camera frames for >5s, attempting reload");
    camera.writeFallbackImage(kFrozenReason);
    camera.requestReloadAsync(pexon::camera::CameraSelectionTrigger::AutoRetry);
    state.releasePicture = true;
    state.cameraSeq = 0;
    ResetCadence(state);
  }
}

// Step 18: the look, the scene-settle test and the outputs this frame needs.
void PlanOutputs(const FrameLoopContext& context, TickState& state, TickInputs& in) {
  IFrameCompositor& compositor = *context.compositor;
  pexon::perf::Span span(pexon::perf::SpanId::SceneUpdate);
  in.templateName = compositor.TemplateName();
  {
    std::lock_guard<std::mutex> lock(*context.chromaLock);
    // The settings are copied under their lock; the mirror flag is read separately from its
    // atomic.
    state.chroma = *context.chromaSettings;
  }
  state.chroma.mirrorOff = context.mirrorOff->load();
  in.epoch = context.recorder != nullptr ? context.recorder->videoFrameEpoch() : 0;
  in.vcamTakes = context.vcamWriter != nullptr && context.vcamWriter->TakesFrames();

  const ShownScene scene = compositor.Shown();
  AutoPreviewCaptureState& shown = state.autoPreview;
  const SteadyTime now = context.clock->SteadyNow();
  // A change of scene identity restarts the settle timer, clears any pending auto-preview and
  // marks the compositor unsettled.
  if (scene.renderRevision != shown.sceneKeyA || scene.sceneEpoch != shown.sceneKeyB) {
    shown = AutoPreviewCaptureState{scene.renderRevision, scene.sceneEpoch, scene.presentationId, scene.sceneId,
                                    now, false, false};
    state.autoPreviewPending.Clear();
    compositor.SetSceneSettled(false);
  }
  const bool finite = compositor.HasFiniteAnimations();
  const SteadyTime t = context.clock->SteadyNow();
  // Settled needs a nonzero render revision, known presentation and scene ids, no finite
  // animations, and 400 ms since the scene appeared.
  const bool settled = shown.sceneKeyA != 0 && !shown.presentationId.empty() && !shown.sceneId.empty() && !finite &&
                       t - shown.startedAt >= kSceneSettle;
  if (settled != shown.settled) {
    shown.settled = settled;
    compositor.SetSceneSettled(settled);
  }
  // Auto-preview arms once per shown scene, and never while the no-camera picture shows.
  if (!state.fallback.showing && settled && !shown.armed) {
    shown.armed = true;
    state.autoPreviewPending.Arm(shown);
  }

  if (context.snapshotBridge != nullptr) in.snapshotRequests = context.snapshotBridge->TakeRequests();
  in.needPixels = !in.snapshotRequests.empty() || state.autoPreviewPending.armed;
  IFrameReadbacks* gpu = compositor.Readbacks();
  // NV12 is used only when the virtual camera takes frames, accepts NV12 and the readbacks can
  // produce it.
  in.nv12 = in.vcamTakes && context.vcamWriter->AcceptsNv12() && gpu != nullptr && gpu->CanReadBackNv12();
  // A CPU copy is needed when recording, when pixels are requested, or when the virtual camera
  // takes frames but not as NV12.
  in.cpuOut = in.epoch != 0 || in.needPixels || (in.vcamTakes && !in.nv12);
  compositor.SetCpuCopy(in.cpuOut);
}

}  // namespace

pexon::telemetry::CameraDeliveryCounts CurrentDeliveryCounts(const FrameLoopContext& context, const TickState& state) {
  // The running tick counters, completed with the camera's totals and the capture stats' last
  // processed frame.
  pexon::telemetry::CameraDeliveryCounts counts = state.counts;
  const auto totals = context.camera->pictureTotals();
  counts.cameraFrames = totals.taken;
  counts.loopFrames = pexon::capture::Sample().lastFrameProcessed;
  counts.dropped = totals.Lost();
  counts.totals = totals;
  return counts;
}

// fps is clamped to at least 1 before dividing. Example: fps 30 gives periodMs 33.333 and periodUs
// 33,333.
TickState::TickState(const FrameLoopContext& context, std::int64_t nowUs)
    : picture(context.cameraCanvas, context.keyingFailureReporter),
      lastPresentUs(nowUs),
      periodMs(1000.0 / static_cast<double>(std::max(context.fps, 1))),
      periodUs(static_cast<std::int64_t>(periodMs * 1000.0)),
      fps(context.fps),
      width(static_cast<std::int32_t>(context.width)),
      height(static_cast<std::int32_t>(context.height)),
      cameraFormat(context.camera->getCurrentCameraFormat()),
      delivery(&pexon::telemetry::NewId),
      fallbackReporter([camera = context.camera] { return camera->captureBackendId(); }) {
  // The deadline starts at now, so the first tick finds itself late and anchors its cadence from
  // there.
  pace.deadlineUs = nowUs;
  pace.paceUs = periodUs;
  IFrameReadbacks* gpu = context.compositor->Readbacks();
  // Whether readbacks are asynchronous is decided once, here.
  asyncReadback = gpu != nullptr && gpu->AsyncReadback();
}

TickFrame::~TickFrame() {
  // Ends a frame still open at destruction, so an early return or an exception still closes the
  // perf frame.
  if (IsOpen()) End(clock->SteadyNow());
}

void TickFrame::Open(double targetFps, SteadyTime at) {
  fps = targetFps;
  begin = at;
  // Clearing end makes IsOpen true, provided `at` is not the zero time point.
  end = SteadyTime{};
}

void TickFrame::End(SteadyTime at) {
  // Ending twice is ignored, so the destructor does not end a frame again.
  if (!IsOpen()) return;
  end = at;
  pexon::perf::EndFrame(kind, fps, Ns(at));
}

bool HoldsPicture(const CameraPicture& picture) { return picture.OnGpu() || picture.Held().holdsPicture(); }

void HandleDeliveryStep(const pexon::telemetry::CameraDeliveryRecord::Step& step) {
  for (const auto& period : step.periods) PEXON_INFO("frame", "{}", pexon::telemetry::CameraDeliveryLogLine(period));
  for (const auto& observation : step.observations) {
    // Only observations with an outcome are logged; every observation is submitted.
    if (observation.is_object() && observation.contains("outcome")) {
      PEXON_INFO("frame", "[SYNC:CAMERA] camera_delivery sent: {}", observation.dump());
    }
    pexon::telemetry::Submit(observation);
  }
}

bool BeginTick(const FrameLoopContext& context, TickState& state, TickPaceIo& io, const TickOutputs& outputs,
               TickInputs& in) {
  pexon::platform::Clock& clock = *context.clock;
  IFrameCompositor& compositor = *context.compositor;

  // 1. Release on request.
  if (state.releasePicture) {
    state.picture.Release();
    state.releasePicture = false;
  }

  // 2. Clock jump.
  in.now = io.NowUs();
  // The jump is measured from the previous tick's time. Re-anchoring the deadline to now stops
  // Pace from sleeping across a backward jump or bursting after a gap.
  const auto [kind, delta] =
      pexon::audio::ClassifyClockJump(state.lastPresentUs, in.now, state.periodUs, kClockJumpToleranceUs);
  if (kind != pexon::audio::ClockJumpKind::Normal) {
    PEXON_WARN("frame", "[SYNC:DISCONT] present clock {} delta={}us -- re-anchoring present cadence to now",
               kind == pexon::audio::ClockJumpKind::Backward ? "BACKWARD" : "GAP", delta);
    state.pace.deadlineUs = in.now;
  }
  state.lastPresentUs = in.now;

  // 3. Finish earlier readbacks; 4. pace; 5. take the camera frame; 6. late-frame wait.
  FinishEarlierReadbacks(context, state, outputs, in);
  const PaceResult paced = Pace(state, io, in);
  TakeFrame(context, state, in);
  // The short wait runs only when pacing did not wait on the camera and the take found nothing
  // new.
  if (!in.gotNew && !in.waited) LateFrameWait(context, state, io, in);

  // 7. Pace point.
  state.lastPaceUs = io.NowUs();
  state.frameNumber += 1;

  // 8. Open the frame.
  const pexon::perf::FramePacing pacing = Lateness(state, in, paced);
  const SteadyTime begin = clock.SteadyNow();
  pexon::perf::BeginFrame(state.frameNumber, Ns(begin), pacing);
  in.frameMark.Open(static_cast<double>(state.fps), begin);

  // 9. Recording state.
  const bool recording = context.recorder != nullptr && context.recorder->videoFrameEpoch() != 0;
  // The perf monitor hears only changes of recording state.
  if (recording != state.recording) {
    state.recording = recording;
    if (context.perfMonitor != nullptr) context.perfMonitor->SetRecording(recording);
  }

  // 10 to 12. Camera statistics, route and delivery.
  CameraBookkeeping(context, state);

  // 13. Main run loop.
  {
    pexon::perf::Span span(pexon::perf::SpanId::MessagePump);
    pexon::platform::RunMainRunLoopOnce();
  }

  // 14. Scene.
  {
    pexon::perf::Span span(pexon::perf::SpanId::SceneApply);
    in.sceneApplied = compositor.ApplyPendingScene();
    compositor.UpdateInk();
  }

  // 15. Camera picture.
  {
    pexon::perf::Span span(pexon::perf::SpanId::CameraTake);
    if (in.gotNew) {
      TakeNewFrame(context, state, in);
    } else {
      NoNewFrame(context, state);
    }
  }

  // 16. Nothing to draw.
  if (!HoldsPicture(state.picture)) {
    if (outputs.serveIdleOutputs) outputs.serveIdleOutputs(context, state);
    return false;
  }

  // 17. First frames.
  if (state.tickNumber <= 2) {
    const cv::Size size = state.picture.PictureSize();
    PEXON_INFO("frame", "[DIAG] Frame {} received: {}x{}", state.tickNumber, size.width, size.height);
  }

  // 18. The look, the scene and the outputs of this frame.
  PlanOutputs(context, state, in);
  // NV12 readback is chosen only when no CPU copy is needed.
  compositor.SetNv12Readback(!in.cpuOut && in.nv12);

  // 19. Video and capture layers.
  {
    pexon::perf::Span span(pexon::perf::SpanId::VideoUpdate);
    compositor.UpdateVideos();
    compositor.UpdateCaptureSources();
  }
  return true;
}

void RunTick(const FrameLoopContext& context, TickState& state, TickPaceIo& io, const TickOutputs& outputs) {
  TickInputs in(*context.clock);
  // Whatever way the tick ends, the snapshot requests it took and did not answer are failed.
  struct FailOpenSnapshots {
    SnapshotBridge* bridge;
    std::vector<SnapshotBridge::RequestPtr>& requests;
    ~FailOpenSnapshots() {
      if (bridge == nullptr) return;
      for (const auto& request : requests) bridge->Complete(request, std::nullopt);
    }
  } failOpen{context.snapshotBridge, in.snapshotRequests};

  if (!BeginTick(context, state, io, outputs, in)) return;
  if (outputs.composeAndHandOut) outputs.composeAndHandOut(context, state, in);
}

}  // namespace pexon::frame
