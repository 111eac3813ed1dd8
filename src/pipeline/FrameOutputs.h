#pragma once
// What the frame tick does with a composed frame once it exists: the frame outputs (the preview,
// the recorder and the virtual camera) take it, or its readback when that arrives, by one path;
// lost frames and virtual-camera write outcomes are accounted; snapshots and slide previews are
// encoded as JPEG, and the automatic slide preview is stored and announced on a short-lived
// thread of its own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "output/IVirtualCamWriter.h"
#include "pipeline/AutoPreview.h"
#include "pipeline/FrameBridges.h"
#include "pipeline/IFrameOutput.h"
#include "spans/Spans.h"
#include "platform/gpu/GpuReadback.h"

class IFrameRecorder;
class IPreviewSurface;

namespace pexon::platform {
class Clock;
}
namespace pexon::telemetry {
class PictureLosses;
}
namespace pexon::events {
class EngineEvents;
}

namespace pexon::frame {

// What the recorder and the virtual camera's hand-over count of lost frames and frame ages.
struct OutputAccounting {
  pexon::platform::Clock& clock;
  pexon::telemetry::PictureLosses* pictureLosses = nullptr;

  // The age of a frame presented at `presentUs`, measured as `ageUs`.
  void RecordAge(pexon::perf::SpanId id, std::int64_t presentUs, std::int64_t ageUs) const;
  void ReportLoss(bool toCamera, const char* reason) const;
};

// The preview: shows this tick's frame by its GPU picture, or else by its CPU picture when that is
// current. Readbacks are not for it.
class PreviewOutput final : public IFrameOutput {
 public:
  // `presenting` is the surface's state as the tick saw it.
  PreviewOutput(IPreviewSurface* surface, bool presenting) : surface_(surface), presenting_(presenting) {}
  void Take(const OutputFrame& frame) override;
  // This tick's frame was presented.
  bool Presented() const { return presented_; }

 private:
  IPreviewSurface* surface_;
  bool presenting_;
  bool presented_ = false;
};

// The recorder: takes this tick's frame when its pixels are current, and otherwise reserves a
// place for the frame's readback, completed when it arrives and given back when it is lost or
// never comes. `pendingReadbacks` counts the reserved places.
class RecorderOutput final : public IFrameOutput {
 public:
  RecorderOutput(IFrameRecorder* recorder, const OutputAccounting& accounting, std::uint64_t& pendingReadbacks)
      : recorder_(recorder), accounting_(accounting), pendingReadbacks_(pendingReadbacks) {}
  void Reserve(const OutputPlan& plan, GPUReadbackMeta& meta) override;
  void Release(const GPUReadbackMeta& meta) override;
  void Take(const OutputFrame& frame) override;

 private:
  IFrameRecorder* recorder_;
  const OutputAccounting& accounting_;
  std::uint64_t& pendingReadbacks_;
};

// The virtual camera: written with this tick's frame when its pixels are current and it does not
// take the NV12 readback, otherwise with the readback (BGRA/RGBA pixels or an NV12 fill); resized
// to the frame's size; its write results are accounted each tick and sending stops once it no
// longer takes frames.
class VirtualCameraOutput final : public IFrameOutput {
 public:
  // `sending`: the camera was fed since it last stopped; `nv12Misfit`: an NV12 frame did not fit
  // and was logged; `width` and `height`: the size it was made for.
  VirtualCameraOutput(IVirtualCamWriter* writer, const OutputAccounting& accounting, bool& sending, bool& nv12Misfit,
                      const std::int32_t& width, const std::int32_t& height, std::int32_t fps)
      : writer_(writer),
        accounting_(accounting),
        sending_(sending),
        nv12Misfit_(nv12Misfit),
        width_(width),
        height_(height),
        fps_(fps) {}
  void Reserve(const OutputPlan& plan, GPUReadbackMeta& meta) override;
  void Take(const OutputFrame& frame) override;
  void Idle() override;

  // The outcome of a write made now.
  void HandleWriteOutcome(VCamWrite outcome, std::int64_t presentUs);
  // The final result of a write, made now or earlier on the writer's own thread.
  void HandleWriteResult(VCamWrite outcome, std::int64_t presentUs, std::int64_t writtenAtUs);

 private:
  void TakeReadback(const GPUCompletedReadback& readback);
  // Accounts the results of earlier writes and refreshes who watches.
  void Serve();

  IVirtualCamWriter* writer_;
  const OutputAccounting& accounting_;
  bool& sending_;
  bool& nv12Misfit_;
  const std::int32_t& width_;
  const std::int32_t& height_;
  std::int32_t fps_;
};

// The frame loop's outputs for one tick: the preview, the recorder and the virtual camera (each
// may be missing), over the tick's counters, which change only on the main thread.
class FrameOutputs {
 public:
  struct Parts {
    pexon::platform::Clock& clock;
    IPreviewSurface* preview = nullptr;         // null: nothing previews
    bool presenting = false;                    // the preview surface presents
    IFrameRecorder* recorder = nullptr;         // null: nothing records
    IVirtualCamWriter* vcamWriter = nullptr;    // null: there is no virtual camera
    pexon::telemetry::PictureLosses* pictureLosses = nullptr;
    std::int32_t fps = 30;
  };
  // The tick's counters the outputs keep.
  struct Counters {
    std::uint64_t& pendingReadbacks;  // recorder frames reserved for a readback not yet arrived
    bool& vcamSending;                // the virtual camera was fed since it last stopped
    bool& nv12Misfit;                 // an NV12 frame did not fit the camera and was logged
    const std::int32_t& width;        // the size the virtual camera was made or last resized for
    const std::int32_t& height;
  };

  FrameOutputs(const Parts& parts, const Counters& counters);
  FrameOutputs(const FrameOutputs&) = delete;
  FrameOutputs& operator=(const FrameOutputs&) = delete;

  // Before an asynchronous composite: each output marks what it takes of the readback.
  void Reserve(const OutputPlan& plan, GPUReadbackMeta& meta);
  // The readback of `meta` will not come: what the outputs reserved for it is given back.
  void Release(const GPUReadbackMeta& meta);
  // Hands one frame to every output.
  void HandOut(const OutputFrame& frame);
  // Hands one finished readback (or its loss report) to every output.
  void HandleReadback(const GPUCompletedReadback& readback);
  // A tick that composed nothing.
  void Idle();

  bool Presented() const { return preview_.Presented(); }
  VirtualCameraOutput& Camera() { return camera_; }

 private:
  OutputAccounting accounting_;
  PreviewOutput preview_;
  RecorderOutput recorder_;
  VirtualCameraOutput camera_;
  IFrameOutput* outputs_[3];
  std::size_t count_ = 0;
};

// A BGR JPEG of a BGRA (bgra true) or RGBA picture, scaled down so that its longer side is at most
// `maxSide` when that is positive; quality is clamped to 1..100. Nothing for an empty picture or a
// failed encoding (logged under `tag`).
std::optional<SnapshotJpeg> EncodePreview(const cv::Mat& picture, bool bgra, int quality, int maxSide,
                                          std::string_view tag);

// Stores the preview of a slide and announces it as a "preview.saved" event. The body of the
// detached writer thread; `events` may be null.
void PersistAutoPreview(AutoPreviewPending pending, std::vector<std::uint8_t> jpeg,
                        std::shared_ptr<pexon::events::EngineEvents> events);

// Encodes the picture for the armed preview and starts its writer thread (or logs that it could
// not be encoded); the pending preview is cleared either way. A thread that cannot be started
// raises std::system_error.
void HandOffAutoPreview(const cv::Mat& picture, bool bgra, AutoPreviewPending& pending,
                        const std::shared_ptr<pexon::events::EngineEvents>& events);

// Answers every snapshot request with a JPEG of the picture (or fails it when none can be made).
void AnswerSnapshots(SnapshotBridge& bridge, const std::vector<SnapshotBridge::RequestPtr>& requests,
                     const cv::Mat& picture, bool bgra);

}  // namespace pexon::frame
