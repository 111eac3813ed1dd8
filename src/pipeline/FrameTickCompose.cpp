// The second half of the frame tick: whether anything changed since the last composed frame, the
// keyed camera picture, the composite, the hand-out of the frame to its outputs (the preview, the
// recorder and the virtual camera), the readbacks, snapshots and the automatic slide preview, and
// the end of the frame. Also the delivery of finished readbacks and the outputs' idle service the
// first half calls.
#include <chrono>
#include <mutex>
#include <utility>

#include <opencv2/core.hpp>

#include "chroma/ChromaKeyProcessor.h"
#include "logging/Log.h"
#include "output/IVirtualCamWriter.h"
#include "spans/Spans.h"
#include "pipeline/FrameOutputs.h"
#include "pipeline/FrameTick.h"
#include "output/IFrameRecorder.h"
#include "platform/InstrumentedBuild.h"
#include "platform/clock/Clock.h"
#include "output/IPreviewSurface.h"
#include "pipeline/IFrameCompositor.h"
#include "pipeline/IFrameOutput.h"

namespace pexon::frame {
namespace {

using perf::Span;
using perf::SpanId;

// Whether the CPU pixels of this frame exist now, arrive later, or were not asked for.
enum class Readback { Ready = 0, Pending = 1, None = 2 };

// Stretched in sanitizer builds, whose software GPU takes many times as long for a frame.
constexpr std::chrono::milliseconds kDrainTimeout{250 * platform::kSlowBuildFactor};
constexpr std::int64_t kEmptyFrameBackoffUs = 5000;

bool SameView(const CameraView& a, const CameraView& b) {
  return a.zoom == b.zoom && a.panX == b.panX && a.panY == b.panY;
}

FrameOutputs OutputsOf(const FrameLoopContext& context, TickState& state, bool presenting = false) {
  return FrameOutputs({*context.clock, context.previewSurface, presenting, context.recorder, context.vcamWriter,
                       context.pictureLossReporter, state.fps},
                      {state.pendingReadbacks, state.vcamSending, state.nv12Misfit, state.width, state.height});
}

std::int64_t SteadyNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// This frame's own readback, when it arrived during the drain.
struct OwnReadback {
  bool arrived = false;
  cv::Mat pixels;
  pexon::PixelOrder order = pexon::PixelOrder::Rgba;
};

// Hands every completed readback to the outputs and waits, up to 250 ms, for what this frame
// still needs: its own pixels, or the recorder's outstanding frames after the recording stopped.
OwnReadback DrainReadbacks(const FrameLoopContext& context, TickState& state, IFrameReadbacks& gpu,
                           FrameOutputs& outputs, std::int64_t presentUs, bool waitOwn, bool waitRecorder,
                           std::uint64_t epoch) {
  Span span(SpanId::ReadbackDrain);
  OwnReadback own;
  const auto deadline = context.clock->SteadyNow() + kDrainTimeout;
  for (;;) {
    while (std::optional<GPUCompletedReadback> readback = gpu.TakeCompletedReadback()) {
      outputs.HandleReadback(*readback);
      if (readback->meta.frameTimeUs == presentUs) {
        own.arrived = true;
        if (!readback->pixels.empty()) {
          own.pixels = std::move(readback->pixels);
          own.order = static_cast<pexon::PixelOrder>(readback->meta.pixelOrder);
        }
      }
    }
    const bool waiting = (waitOwn && !own.arrived) || (waitRecorder && state.pendingReadbacks != 0);
    if (!waiting) break;
    if (!gpu.WaitForReadback(deadline)) {
      PEXON_WARN("frame",
                 "The GPU did not finish within {} ms: the snapshot fails and the recording's last pictures are "
                 "dropped",
                 kDrainTimeout.count());
      if (epoch == 0 && state.pendingReadbacks != 0) {
        state.pendingReadbacks = 0;
        if (context.recorder != nullptr) context.recorder->abortPendingAsyncVideoFrames();
      }
      break;
    }
  }
  return own;
}

// The compositor keeps three readbacks in flight and makes room for a fourth by dropping the
// oldest, finished or not. When the GPU runs behind the frame rate, the oldest finishes while the
// next composite waits for it and would be dropped every time: wait for it here instead and hand
// it out, so a slow GPU slows the frames down rather than losing all of them. The wait lasts as
// long as this drain and the composite's own wait for the slot together; on a GPU stalled longer
// the composite reports the stall itself.
void MakeRoomForReadback(const FrameLoopContext& context, IFrameReadbacks& gpu, FrameOutputs& outputs) {
  if (gpu.ReadbacksInFlight() < pexon::gpu::kReadbackRingDepth) return;
  Span span(SpanId::ReadbackDrain);
  if (!gpu.WaitForReadback(context.clock->SteadyNow() + 2 * kDrainTimeout)) return;
  while (std::optional<GPUCompletedReadback> readback = gpu.TakeCompletedReadback()) {
    outputs.HandleReadback(*readback);
  }
}

}  // namespace

void DeliverReadback(const FrameLoopContext& context, TickState& state, const GPUCompletedReadback& readback) {
  OutputsOf(context, state).HandleReadback(readback);
}


void ServeIdleOutputs(const FrameLoopContext& context, TickState& state) { OutputsOf(context, state).Idle(); }

void ComposeAndHandOut(const FrameLoopContext& context, TickState& state, TickInputs& inputs) {
  platform::Clock& clock = *context.clock;
  IFrameCompositor& compositor = *context.compositor;
  IPreviewSurface* preview = context.previewSurface;

  // Inputs of this frame.
  DrawRecord current;
  current.contentGeneration = compositor.ContentGeneration();
  {
    std::lock_guard<std::mutex> lock(context.cameraView->mutex);
    current.view = context.cameraView->view;
  }
  const bool sameView = !inputs.gotNew && state.lastDraw.valid && SameView(state.lastDraw.draw.view, current.view);
  if (!sameView) ++state.viewGeneration;
  state.chroma.viewGeneration = state.viewGeneration;
  current.chroma = state.chroma;
  if (state.chroma.greenScreen == GreenScreenMode::Virtual) {
    context.chromaKeyer->advancePersonMatte();
    current.personMatteRuns = context.chromaKeyer->personMatteRuns();
  }
  current.chromaPeek = context.chromaPeek != nullptr && context.chromaPeek->load();
  const bool presenting = preview != nullptr && preview->isPresenting();
  const std::uint64_t previewGeneration = preview != nullptr ? preview->stateGeneration() : 0;

  // Skip test: an idle engine composes nothing.
  const LastDraw& last = state.lastDraw;
  bool compose = inputs.epoch != 0 || inputs.sceneApplied || inputs.gotNew || inputs.vcamTakes ||
                 inputs.needPixels || state.pendingReadbacks != 0 || !last.valid ||
                 last.draw.contentGeneration != current.contentGeneration || !(last.draw.chroma == current.chroma) ||
                 !SameView(last.draw.view, current.view) || last.draw.personMatteRuns != current.personMatteRuns ||
                 last.draw.chromaPeek != current.chromaPeek ||
                 (presenting && (!last.presented || last.previewGeneration != previewGeneration));
  if (!compose && compositor.HasActiveAnimations()) compose = true;
  if (!compose) {
    ServeIdleOutputs(context, state);
    SetLastPresentPtsUs(clock.NowUs());
    SetLastFrameProcessed(state.tickNumber);
    ++state.tickNumber;
    return;
  }

  const std::uint64_t tick = state.tickNumber;
  if (tick <= 2) {
    PEXON_INFO("frame", "[DIAG] Frame {} drawing the camera picture (template='{}', greenScreen={})", tick,
               inputs.templateName, ::GreenScreenName(state.chroma.greenScreen));
  }

  // Draw the keyed camera picture.
  DrawnCamera drawn =
      state.picture.Draw(cv::Size(state.width, state.height), current.view, state.chroma, *context.chromaKeyer);
  const bool keyed = state.chroma.greenScreen != GreenScreenMode::None && !drawn.keyingMissed;
  const bool hasTexture = drawn.texture.native != nullptr;
  if (tick <= 2) PEXON_INFO("frame", "[DIAG] Frame {} entering composite (gpu={})", tick, hasTexture);

  // Present time, and how old the camera picture is at it.
  const std::int64_t presentUs = clock.NowUs();
  if (inputs.gotNew && inputs.frame.timestamp > 0) {
    const std::int64_t ageNs = (presentUs - inputs.frame.timestamp) * 1000;
    perf::RecordLatency(SpanId::CameraPresentAge, SteadyNs(clock.SteadyNow()) - ageNs, ageNs);
  }

  // Compose. Before an asynchronous composite the outputs mark in the readback record what they
  // take of its readback; when no readback comes of it, they give back what they reserved.
  FrameOutputs outputs = OutputsOf(context, state, presenting);
  const OutputPlan plan{inputs.epoch, inputs.vcamTakes, inputs.nv12};
  IFrameReadbacks* gpu = compositor.Readbacks();
  ComposedFrame result;
  Readback readback = Readback::Ready;
  {
    Span span(SpanId::Composite);
    GPUReadbackMeta meta;
    bool reserved = false;
    if (state.asyncReadback) {
      if (gpu != nullptr) MakeRoomForReadback(context, *gpu, outputs);
      meta.frameTimeUs = presentUs;
      meta.pixelOrder = static_cast<std::int32_t>(pexon::PixelOrder::Rgba);
      outputs.Reserve(plan, meta);
      reserved = gpu != nullptr && gpu->SetNextReadbackMeta(meta);
      if (!reserved) outputs.Release(meta);
    }
    result = compositor.Compose(drawn.picture, hasTexture ? &drawn.texture : nullptr, keyed);
    if (result.kind == ComposedKind::ReadbackPending) {
      readback = Readback::Pending;
    } else if (result.kind == ComposedKind::Composed && !inputs.cpuOut) {
      readback = Readback::None;
    }
    if (reserved && readback != Readback::Pending) outputs.Release(meta);
  }
  const bool composed = result.kind != ComposedKind::CameraCopy;
  cv::Mat& frame = result.picture;

  // Hand the frame out: the preview shows it at once, by its GPU picture when it has one; the
  // recorder and the virtual camera take its pixels when they are current, else its readback.
  {
    OutputFrame out;
    out.presentUs = presentUs;
    out.order = composed ? pexon::PixelOrder::Rgba : pexon::PixelOrder::Bgra;
    out.picture = &frame;
    out.pixelsNow = readback == Readback::Ready;
    out.plan = plan;
    out.composed = composed;
    if (presenting) {
      if (current.chromaPeek && drawn.keyed) {
        out.texture = drawn.texture.native;
        out.textureWidth = drawn.texture.width;
        out.textureHeight = drawn.texture.height;
      } else if (composed) {
        out.texture = compositor.LastComposedTexture(out.textureWidth, out.textureHeight);
      }
    }
    outputs.HandOut(out);
  }

  // Remember what this frame was made of.
  state.lastDraw.draw = current;
  state.lastDraw.valid = true;
  state.lastDraw.previewGeneration = previewGeneration;
  state.lastDraw.presented = outputs.Presented();
  SetLastPresentPtsUs(presentUs);

  // Collect readbacks: this frame's own when its pixels are needed, and the recorder's last ones
  // once the recording stopped.
  OwnReadback own;
  if (state.asyncReadback && gpu != nullptr) {
    own = DrainReadbacks(context, state, *gpu, outputs, presentUs, inputs.needPixels && readback == Readback::Pending,
                         inputs.epoch == 0 && state.pendingReadbacks != 0, inputs.epoch);
  }

  // Snapshots and the automatic slide preview.
  if (inputs.needPixels) {
    Span span(SpanId::Snapshot);
    const bool fromReadback = readback == Readback::Pending;
    const cv::Mat& image = fromReadback ? own.pixels : frame;
    const bool bgra = fromReadback ? own.order == pexon::PixelOrder::Bgra : !composed;
    if (context.snapshotBridge != nullptr) AnswerSnapshots(*context.snapshotBridge, inputs.snapshotRequests, image, bgra);
    if (state.autoPreviewPending.armed) HandOffAutoPreview(image, bgra, state.autoPreviewPending, context.engineEvents);
  }

  if (tick <= 2) {
    PEXON_INFO("frame", "[DIAG] Frame {} composite done: {}x{} type={} ch={}", tick, frame.cols, frame.rows,
               frame.type(), frame.channels());
  }
  inputs.frameMark.kind = inputs.gotNew ? perf::FrameKind::New : perf::FrameKind::Held;

  if (frame.empty()) {
    PEXON_WARN("composite", "composite returned empty frame");
    if (inputs.frameMark.IsOpen()) inputs.frameMark.End(clock.SteadyNow());
    clock.SleepUs(kEmptyFrameBackoffUs);
    return;
  }

  state.width = frame.cols;
  state.height = frame.rows;
  SetLastFrameProcessed(tick);
  if (tick <= 2) PEXON_INFO("frame", "[DIAG] Frame {} fully processed", tick);

  ++state.tickNumber;
  inputs.frameMark.End(clock.SteadyNow());
  if (inputs.gotNew) {
    const double costMs =
        std::chrono::duration<double, std::milli>(inputs.frameMark.EndTime() - inputs.frameMark.Begin()).count();
    state.composeCostMs = state.composeCostMs ? 0.9 * *state.composeCostMs + 0.1 * costMs : costMs;
  }
}

}  // namespace pexon::frame
