#pragma once
// What the frame tick does with a composed frame once it exists: finished asynchronous readbacks
// go to the recorder and the virtual camera (or are reported lost), virtual-camera write outcomes
// are accounted, snapshots and slide previews are encoded as JPEG, and the automatic slide
// preview is stored and announced on a short-lived thread of its own.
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
#include "spans/Spans.h"
#include "platform/gpu/GpuReadback.h"

class IFrameRecorder;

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

// The hand-over of one tick's frames. The tick builds it over its context and its state; the
// three counters are the tick's own and change only on the main thread.
struct FrameOutputs {
  pexon::platform::Clock& clock;
  IFrameRecorder* recorder = nullptr;           // null: nothing records
  IVirtualCamWriter* vcamWriter = nullptr;      // null: there is no virtual camera
  pexon::telemetry::PictureLosses* pictureLosses = nullptr;
  std::uint64_t& pendingReadbacks;  // recorder frames reserved for a readback not yet arrived
  bool& vcamSending;                // the virtual camera was fed since it last stopped
  bool& nv12Misfit;                 // an NV12 frame did not fit the camera and was logged

  // Delivers one finished readback to the recorder and the virtual camera, or reports it lost.
  void HandleReadback(const GPUCompletedReadback& readback);
  // The outcome of a write made this tick.
  void HandleWriteOutcome(VCamWrite outcome, std::int64_t presentUs);
  // The final result of a write, made now or earlier on the writer's own thread.
  void HandleWriteResult(VCamWrite outcome, std::int64_t presentUs, std::int64_t writtenAtUs);

 private:
  void RecordAge(pexon::perf::SpanId id, std::int64_t presentUs, std::int64_t ageUs) const;
  void ReportLoss(bool toCamera, const char* reason) const;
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
