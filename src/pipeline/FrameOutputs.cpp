/*
 * Implements the three frame outputs, the accounting of their lost frames, and the JPEG helpers.
 * FrameOutputs keeps only the outputs whose part exists, in the order preview, recorder, virtual
 * camera, and every call walks them in that order. A tick either hands out a frame whose pixels
 * are current, or reserves readback places before an asynchronous composite. In the second case it
 * later passes the finished readback through HandleReadback, whose non-null readback pointer sends
 * each output down its readback path. Snapshots and the automatic slide preview are encoded here,
 * and the slide preview is stored on a detached thread.
 */
#include "pipeline/FrameOutputs.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "events/EngineEvents.h"
#include "pixels/ImageFile.h"
#include "logging/Log.h"
#include "output/IFrameRecorder.h"
#include "output/IPreviewSurface.h"
#include "platform/clock/Clock.h"
#include "presentation/ManifestStorage.h"
#include "telemetry/PictureLossReporter.h"
#include "platform/SignalStack.h"

namespace pexon::frame {
namespace {

// Only the outcomes that lose a frame have a name; every other outcome gives null, which
// HandleWriteResult treats as no loss.
const char* WriteLossName(VCamWrite outcome) {
  switch (outcome) {
    case VCamWrite::CameraBusy: return "camera_busy";
    case VCamWrite::WrongSize: return "wrong_size";
    case VCamWrite::WriteFailed: return "write_failed";
    default: return nullptr;
  }
}

std::int64_t SteadyNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Moves a host-clock presentation time onto the steady clock. For example, NowUs 5000000 and
// presentUs 4990000 give 10000 µs, which is 10000000 ns to subtract from the steady now. The age
// is also passed in ns.
void OutputAccounting::RecordAge(pexon::perf::SpanId id, std::int64_t presentUs, std::int64_t ageUs) const {
  // The steady time of the presentation: now on the steady clock, less the age on the host clock.
  const std::int64_t ageNowNs = (clock.NowUs() - presentUs) * 1000;
  pexon::perf::RecordLatency(id, SteadyNs(clock.SteadyNow()) - ageNowNs, ageUs * 1000);
}

void OutputAccounting::ReportLoss(bool toCamera, const char* reason) const {
  // Without a reporter, losses are only recorded as ages, never reported.
  if (pictureLosses == nullptr) return;
  pexon::telemetry::PictureLoss loss;
  loss.output = toCamera ? pexon::telemetry::PictureLossOutput::VirtualCamera
                         : pexon::telemetry::PictureLossOutput::Recording;
  loss.reason = reason;
  pictureLosses->Report(loss);
}

// --- Preview --------------------------------------------------------------------------------------

void PreviewOutput::Take(const OutputFrame& frame) {
  // Readbacks are ignored, and so is every frame while the surface is missing or not presenting.
  // The GPU texture is tried first. The CPU picture is used only when the texture did not present
  // and the pixels are current. frame.picture is always dereferenced.
  if (frame.readback != nullptr || !presenting_ || surface_ == nullptr) return;
  pexon::perf::Span span(pexon::perf::SpanId::PreviewPresent);
  if (frame.texture != nullptr) {
    presented_ = surface_->presentNativeTexture(frame.texture, frame.textureWidth, frame.textureHeight);
  }
  const cv::Mat& picture = *frame.picture;
  if (!presented_ && frame.pixelsNow && !picture.empty()) {
    presented_ = surface_->presentCpuFrame(picture.data, picture.cols, picture.rows, picture.step[0],
                                           frame.order == pexon::PixelOrder::Bgra);
  }
}

// --- Recorder -------------------------------------------------------------------------------------

void RecorderOutput::Reserve(const OutputPlan& plan, GPUReadbackMeta& meta) {
  // An epoch of 0 reserves nothing, matching Take, which also skips epoch-0 frames.
  if (plan.epoch == 0) return;
  // A token of 0 means the recorder gave no place; the frame is then neither marked for the
  // recorder nor counted as pending.
  const std::uint64_t token = recorder_->reserveAsyncVideoFrame(plan.epoch);
  meta.recorderToken = token;
  meta.toRecorder = token != 0;
  if (token != 0) ++pendingReadbacks_;
}

void RecorderOutput::Release(const GPUReadbackMeta& meta) {
  if (!meta.toRecorder) return;
  // The pending count is kept from going below zero before the token is cancelled.
  if (pendingReadbacks_ > 0) --pendingReadbacks_;
  recorder_->cancelAsyncVideoFrame(meta.recorderToken);
}

void RecorderOutput::Take(const OutputFrame& frame) {
  if (frame.readback == nullptr) {
    // This is the direct path: only current pixels with a recording epoch are enqueued.
    if (!frame.pixelsNow || frame.plan.epoch == 0) return;
    pexon::perf::Span span(pexon::perf::SpanId::RecordEnqueue);
    recorder_->processVideoFrame(*frame.picture, frame.order, frame.presentUs, frame.plan.epoch);
    return;
  }
  const GPUCompletedReadback& readback = *frame.readback;
  const GPUReadbackMeta& meta = readback.meta;
  if (!meta.toRecorder) return;
  // A lost readback gives its place back. It records the age from frame time to now as a recording
  // loss and reports it under the GPU's loss name.
  if (readback.loss != pexon::gpu::kReadbackDelivered) {
    Release(meta);
    accounting_.RecordAge(pexon::perf::SpanId::RecordLost, meta.frameTimeUs, accounting_.clock.NowUs() - meta.frameTimeUs);
    accounting_.ReportLoss(false, pexon::gpu::ReadbackLossName(readback.loss));
    return;
  }
  pexon::perf::Span span(pexon::perf::SpanId::RecordEnqueue);
  // A delivered readback uses up its reservation before the recorder completes the frame under its
  // token.
  if (pendingReadbacks_ > 0) --pendingReadbacks_;
  recorder_->completeAsyncVideoFrame(readback.pixels, frame.order, meta.frameTimeUs, meta.recorderToken);
}

// --- Virtual camera -------------------------------------------------------------------------------

void VirtualCameraOutput::Reserve(const OutputPlan& plan, GPUReadbackMeta& meta) {
  // Plain pixels are read back for the camera only when it takes frames and does not use NV12. The
  // NV12 mark follows plan.nv12 alone.
  meta.toCameraPixels = plan.vcamTakes && !plan.nv12;
  meta.toCameraNv12 = plan.nv12;
}

void VirtualCameraOutput::Take(const OutputFrame& frame) {
  if (frame.readback != nullptr) {
    TakeReadback(*frame.readback);
    return;
  }
  const cv::Mat& picture = *frame.picture;
  if (picture.empty()) return;
  // A picture whose size differs from the counters' size resizes the writer first. The counters
  // are read-only here, so they are not updated.
  if (picture.cols != width_ || picture.rows != height_) {
    writer_->Resize(static_cast<std::uint32_t>(picture.cols), static_cast<std::uint32_t>(picture.rows), fps_);
  }
  pexon::perf::Span span(pexon::perf::SpanId::VcamWrite);
  // Earlier write results are accounted before this tick's write.
  Serve();
  if (frame.plan.vcamTakes) {
    writer_->MaybeReconnect();
    // An NV12 camera takes a composed frame from its readback.
    if ((!frame.plan.nv12 || !frame.composed) && frame.pixelsNow) {
      HandleWriteOutcome(writer_->WriteFrame(picture.data, frame.order, frame.presentUs), frame.presentUs);
    }
  } else if (sending_) {
    sending_ = false;
    writer_->StopSending();
  }
}

// A tick with no frame still accounts earlier writes and refreshes consumers, and it stops a
// camera that was sending.
void VirtualCameraOutput::Idle() {
  pexon::perf::Span span(pexon::perf::SpanId::VcamWrite);
  Serve();
  if (sending_) {
    sending_ = false;
    writer_->StopSending();
  }
}

void VirtualCameraOutput::Serve() {
  // Writes finished on the writer's thread are accounted with their own write time, not with now.
  for (const IVirtualCamWriter::Written& written : writer_->TakeWritten()) {
    HandleWriteResult(written.result, written.timestamp_us, written.written_at_us);
  }
  writer_->RefreshConsumersThrottled();
}

void VirtualCameraOutput::TakeReadback(const GPUCompletedReadback& readback) {
  const GPUReadbackMeta& meta = readback.meta;
  if (readback.loss != pexon::gpu::kReadbackDelivered) {
    // A loss counts only for readbacks marked for the camera.
    if (meta.toCameraPixels || meta.toCameraNv12) {
      accounting_.RecordAge(pexon::perf::SpanId::VcamLost, meta.frameTimeUs, accounting_.clock.NowUs() - meta.frameTimeUs);
      accounting_.ReportLoss(true, pexon::gpu::ReadbackLossName(readback.loss));
    }
    return;
  }
  if (meta.toCameraPixels) {
    pexon::perf::Span span(pexon::perf::SpanId::VcamWrite);
    writer_->MaybeReconnect();
    const VCamWrite outcome =
        writer_->WriteFrame(readback.pixels.data, static_cast<pexon::PixelOrder>(meta.pixelOrder), meta.frameTimeUs);
    HandleWriteOutcome(outcome, meta.frameTimeUs);
  } else if (meta.toCameraNv12) {
    pexon::perf::Span span(pexon::perf::SpanId::VcamWrite);
    const cv::Mat& nv12 = readback.nv12;
    bool filled = false;
    // The fill copies only when the plane matches the destination, which has height*3/2 rows of
    // rowWidth bytes. For a 1280x720 frame that is 1280 columns by 1080 rows. An empty or
    // mismatched matrix returns false and fills nothing.
    const VCamWrite outcome = writer_->WriteNv12Frame(
        [&nv12, &filled](std::uint8_t* destination, std::uint32_t rowWidth, std::uint32_t height) {
          if (nv12.empty() || static_cast<int>(rowWidth) != nv12.cols ||
              static_cast<int>(height * 3 / 2) != nv12.rows) {
            return false;
          }
          const std::size_t rowBytes = static_cast<std::size_t>(nv12.cols);
          for (int row = 0; row < nv12.rows; ++row) {
            // Copies row by row through ptr so that padding in the source rows is skipped. The
            // destination is written packed, at rowWidth bytes per row.
            std::memcpy(destination + row * rowBytes, nv12.ptr(row), rowBytes);
          }
          filled = true;
          return true;
        },
        meta.frameTimeUs);
    // nv12Misfit_ makes an unfilled frame log only once until a frame fills again; for example,
    // 1080 rows print as height 720.
    if (!filled && !nv12Misfit_) {
      PEXON_WARN("frame", "VCam: the GPU's {}x{} NV12 frame did not fit the camera; it shows its placeholder",
                 nv12.cols, nv12.rows * 2 / 3);
    }
    nv12Misfit_ = !filled;
    HandleWriteOutcome(outcome, meta.frameTimeUs);
  }
}

// Delivered or Queued marks the camera as sending. The result is then accounted with now as its
// write time.
void VirtualCameraOutput::HandleWriteOutcome(VCamWrite outcome, std::int64_t presentUs) {
  if (outcome == VCamWrite::Delivered || outcome == VCamWrite::Queued) sending_ = true;
  HandleWriteResult(outcome, presentUs, accounting_.clock.NowUs());
}

void VirtualCameraOutput::HandleWriteResult(VCamWrite outcome, std::int64_t presentUs, std::int64_t writtenAtUs) {
  // Only Delivered records a frame age; Queued and unnamed outcomes record nothing.
  if (outcome == VCamWrite::Delivered) {
    accounting_.RecordAge(pexon::perf::SpanId::VcamFrameAge, presentUs, writtenAtUs - presentUs);
    return;
  }
  const char* reason = WriteLossName(outcome);
  if (reason == nullptr) return;
  accounting_.RecordAge(pexon::perf::SpanId::VcamLost, presentUs, writtenAtUs - presentUs);
  accounting_.ReportLoss(true, reason);
  // A wrong-size write also stops a sending camera.
  if (outcome == VCamWrite::WrongSize && sending_) {
    sending_ = false;
    writer_->StopSending();
  }
}

// --- The outputs of one tick ----------------------------------------------------------------------

FrameOutputs::FrameOutputs(const Parts& parts, const Counters& counters)
    : accounting_{parts.clock, parts.pictureLosses},
      preview_(parts.preview, parts.presenting),
      recorder_(parts.recorder, accounting_, counters.pendingReadbacks),
      camera_(parts.vcamWriter, accounting_, counters.vcamSending, counters.nv12Misfit, counters.width,
              counters.height, parts.fps) {
  // count_ ends between 0 and 3, and the order here fixes the order in which the outputs are
  // served.
  if (parts.preview != nullptr) outputs_[count_++] = &preview_;
  if (parts.recorder != nullptr) outputs_[count_++] = &recorder_;
  if (parts.vcamWriter != nullptr) outputs_[count_++] = &camera_;
}

void FrameOutputs::Reserve(const OutputPlan& plan, GPUReadbackMeta& meta) {
  for (std::size_t i = 0; i < count_; ++i) outputs_[i]->Reserve(plan, meta);
}

void FrameOutputs::Release(const GPUReadbackMeta& meta) {
  for (std::size_t i = 0; i < count_; ++i) outputs_[i]->Release(meta);
}

void FrameOutputs::HandOut(const OutputFrame& frame) {
  for (std::size_t i = 0; i < count_; ++i) outputs_[i]->Take(frame);
}

void FrameOutputs::HandleReadback(const GPUCompletedReadback& readback) {
  OutputFrame frame;
  // Time and pixel order come from the readback's meta, and picture points at the readback's
  // pixels.
  frame.presentUs = readback.meta.frameTimeUs;
  frame.order = static_cast<pexon::PixelOrder>(readback.meta.pixelOrder);
  frame.picture = &readback.pixels;
  frame.readback = &readback;
  HandOut(frame);
}

void FrameOutputs::Idle() {
  for (std::size_t i = 0; i < count_; ++i) outputs_[i]->Idle();
}

std::optional<SnapshotJpeg> EncodePreview(const cv::Mat& picture, bool bgra, int quality, int maxSide,
                                          std::string_view tag) {
  // The picture is converted to BGR and then scaled by maxSide over its longest side. For example,
  // 1920x1080 with maxSide 640 gives scale 1/3 and a 640x360 result. A maxSide of 0, or one not
  // below the longest side, keeps the size.
  if (picture.empty()) return std::nullopt;
  try {
    cv::Mat bgr;
    cv::cvtColor(picture, bgr, bgra ? cv::COLOR_BGRA2BGR : cv::COLOR_RGBA2BGR);
    const int longest = std::max(bgr.rows, bgr.cols);
    if (maxSide > 0 && maxSide < longest) {
      const double scale = static_cast<double>(maxSide) / static_cast<double>(longest);
      cv::Mat scaled;
      cv::resize(bgr, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
      bgr = std::move(scaled);
    }
    SnapshotJpeg out;
    if (!pexon::image::EncodeJpeg(bgr, quality, out.jpeg)) return std::nullopt;
    out.width = bgr.cols;
    out.height = bgr.rows;
    return out;
  } catch (const std::exception& e) {
    PEXON_WARN("frame", "{} encode failed: {}", tag, e.what());
  } catch (...) {
    PEXON_WARN("frame", "{} encode failed: unknown exception", tag);
  }
  return std::nullopt;
}

void PersistAutoPreview(AutoPreviewPending pending, std::vector<std::uint8_t> jpeg,
                        std::shared_ptr<pexon::events::EngineEvents> events) {
  // The same millisecond wall-clock time serves as both the stored time and the event timestamp. A
  // failed save logs and publishes nothing.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  ManifestStorage storage;
  if (!storage.SavePreview(pending.presentationId, pending.sceneId, jpeg, now)) {
    PEXON_WARN("slide", "ENGINE_AUTO_CAPTURE_PREVIEW failed: pid={} sid={}", pending.presentationId,
               pending.sceneId);
    return;
  }
  PEXON_INFO("slide", "ENGINE_AUTO_CAPTURE_PREVIEW: pid={} sid={} bytes={}", pending.presentationId,
             pending.sceneId, jpeg.size());
  if (events) {
    events->Publish({{"event", "preview.saved"},
                     {"presentation_id", pending.presentationId},
                     {"scene_id", pending.sceneId},
                     {"timestamp", now}});
  }
}

void HandOffAutoPreview(const cv::Mat& picture, bool bgra, AutoPreviewPending& pending,
                        const std::shared_ptr<pexon::events::EngineEvents>& events) {
  // The pending preview is taken and cleared before encoding, so it is disarmed even when encoding
  // fails. The encoding uses quality 85 with a 640-pixel cap.
  AutoPreviewPending taken = std::move(pending);
  pending.Clear();
  std::optional<SnapshotJpeg> encoded = EncodePreview(picture, bgra, 85, 640, "ENGINE_AUTO_CAPTURE_PREVIEW");
  if (!encoded) {
    PEXON_WARN("slide", "ENGINE_AUTO_CAPTURE_PREVIEW encode failed: pid={} sid={}", taken.presentationId,
               taken.sceneId);
    return;
  }
  // The detached thread owns the pending preview, the JPEG bytes and its own events pointer, so it
  // needs nothing from this frame. It sets up its signal stack before any work.
  std::thread([taken = std::move(taken), jpeg = std::move(encoded->jpeg), events]() mutable {
    pexon::platform::EnsureSignalStack();
    PersistAutoPreview(std::move(taken), std::move(jpeg), events);
  }).detach();
}

void AnswerSnapshots(SnapshotBridge& bridge, const std::vector<SnapshotBridge::RequestPtr>& requests,
                     const cv::Mat& picture, bool bgra) {
  for (const auto& request : requests) {
    // Each request is encoded separately with its own quality and size. A failed encoding
    // completes the request with nullopt.
    bridge.Complete(request, EncodePreview(picture, bgra, request->spec.quality, request->spec.maxSide,
                                           "CAPTURE_SLIDE_PREVIEW"));
  }
}

}  // namespace pexon::frame
