#include "pipeline/FrameOutputs.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "events/EngineEvents.h"
#include "logging/Log.h"
#include "output/IFrameRecorder.h"
#include "platform/clock/Clock.h"
#include "presentation/ManifestStorage.h"
#include "telemetry/PictureLossReporter.h"
#include "platform/SignalStack.h"

namespace pexon::frame {
namespace {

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

void FrameOutputs::RecordAge(pexon::perf::SpanId id, std::int64_t presentUs, std::int64_t ageUs) const {
  // The steady time of the presentation: now on the steady clock, less the age on the host clock.
  const std::int64_t ageNowNs = (clock.NowUs() - presentUs) * 1000;
  pexon::perf::RecordLatency(id, SteadyNs(clock.SteadyNow()) - ageNowNs, ageUs * 1000);
}

void FrameOutputs::ReportLoss(bool toCamera, const char* reason) const {
  if (pictureLosses == nullptr) return;
  pexon::telemetry::PictureLoss loss;
  loss.output = toCamera ? pexon::telemetry::PictureLossOutput::VirtualCamera
                         : pexon::telemetry::PictureLossOutput::Recording;
  loss.reason = reason;
  pictureLosses->Report(loss);
}

void FrameOutputs::HandleReadback(const GPUCompletedReadback& readback) {
  const GPUReadbackMeta& meta = readback.meta;
  const auto order = static_cast<pexon::PixelOrder>(meta.pixelOrder);
  if (readback.loss != pexon::gpu::kReadbackDelivered) {
    const char* reason = pexon::gpu::ReadbackLossName(readback.loss);
    if (meta.toRecorder && recorder != nullptr) {
      if (pendingReadbacks > 0) --pendingReadbacks;
      recorder->cancelAsyncVideoFrame(meta.recorderToken);
      RecordAge(pexon::perf::SpanId::RecordLost, meta.frameTimeUs, clock.NowUs() - meta.frameTimeUs);
      ReportLoss(false, reason);
    }
    if ((meta.toCameraPixels || meta.toCameraNv12) && vcamWriter != nullptr) {
      RecordAge(pexon::perf::SpanId::VcamLost, meta.frameTimeUs, clock.NowUs() - meta.frameTimeUs);
      ReportLoss(true, reason);
    }
    return;
  }
  if (meta.toRecorder && recorder != nullptr) {
    pexon::perf::Span span(pexon::perf::SpanId::RecordEnqueue);
    if (pendingReadbacks > 0) --pendingReadbacks;
    recorder->completeAsyncVideoFrame(readback.pixels, order, meta.frameTimeUs, meta.recorderToken);
  }
  if (meta.toCameraPixels && vcamWriter != nullptr) {
    pexon::perf::Span span(pexon::perf::SpanId::VcamWrite);
    vcamWriter->MaybeReconnect();
    const VCamWrite outcome = vcamWriter->WriteFrame(readback.pixels.data, order, meta.frameTimeUs);
    HandleWriteOutcome(outcome, meta.frameTimeUs);
  } else if (meta.toCameraNv12 && vcamWriter != nullptr) {
    pexon::perf::Span span(pexon::perf::SpanId::VcamWrite);
    const cv::Mat& nv12 = readback.nv12;
    bool filled = false;
    const VCamWrite outcome = vcamWriter->WriteNv12Frame(
        [&nv12, &filled](std::uint8_t* destination, std::uint32_t rowWidth, std::uint32_t height) {
          if (nv12.empty() || static_cast<int>(rowWidth) != nv12.cols ||
              static_cast<int>(height * 3 / 2) != nv12.rows) {
            return false;
          }
          const std::size_t rowBytes = static_cast<std::size_t>(nv12.cols);
          for (int row = 0; row < nv12.rows; ++row) {
            std::memcpy(destination + row * rowBytes, nv12.ptr(row), rowBytes);
          }
          filled = true;
          return true;
        },
        meta.frameTimeUs);
    if (!filled && !nv12Misfit) {
      PEXON_WARN("frame", "VCam: the GPU's {}x{} NV12 frame did not fit the camera; it shows its placeholder",
                 nv12.cols, nv12.rows * 2 / 3);
    }
    nv12Misfit = !filled;
    HandleWriteOutcome(outcome, meta.frameTimeUs);
  }
}

void FrameOutputs::HandleWriteOutcome(VCamWrite outcome, std::int64_t presentUs) {
  if (outcome == VCamWrite::Delivered || outcome == VCamWrite::Queued) vcamSending = true;
  HandleWriteResult(outcome, presentUs, clock.NowUs());
}

void FrameOutputs::HandleWriteResult(VCamWrite outcome, std::int64_t presentUs, std::int64_t writtenAtUs) {
  if (outcome == VCamWrite::Delivered) {
    RecordAge(pexon::perf::SpanId::VcamFrameAge, presentUs, writtenAtUs - presentUs);
    return;
  }
  const char* reason = WriteLossName(outcome);
  if (reason == nullptr) return;
  RecordAge(pexon::perf::SpanId::VcamLost, presentUs, writtenAtUs - presentUs);
  ReportLoss(true, reason);
  if (outcome == VCamWrite::WrongSize && vcamSending) {
    vcamSending = false;
    if (vcamWriter != nullptr) vcamWriter->StopSending();
  }
}

std::optional<SnapshotJpeg> EncodePreview(const cv::Mat& picture, bool bgra, int quality, int maxSide,
                                          std::string_view tag) {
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
    const std::vector<int> params = {cv::IMWRITE_JPEG_QUALITY, std::clamp(quality, 1, 100)};
    if (!cv::imencode(".jpg", bgr, out.jpeg, params) || out.jpeg.empty()) return std::nullopt;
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
  AutoPreviewPending taken = std::move(pending);
  pending.Clear();
  std::optional<SnapshotJpeg> encoded = EncodePreview(picture, bgra, 85, 640, "ENGINE_AUTO_CAPTURE_PREVIEW");
  if (!encoded) {
    PEXON_WARN("slide", "ENGINE_AUTO_CAPTURE_PREVIEW encode failed: pid={} sid={}", taken.presentationId,
               taken.sceneId);
    return;
  }
  std::thread([taken = std::move(taken), jpeg = std::move(encoded->jpeg), events]() mutable {
    pexon::platform::EnsureSignalStack();
    PersistAutoPreview(std::move(taken), std::move(jpeg), events);
  }).detach();
}

void AnswerSnapshots(SnapshotBridge& bridge, const std::vector<SnapshotBridge::RequestPtr>& requests,
                     const cv::Mat& picture, bool bgra) {
  for (const auto& request : requests) {
    bridge.Complete(request, EncodePreview(picture, bgra, request->spec.quality, request->spec.maxSide,
                                           "CAPTURE_SLIDE_PREVIEW"));
  }
}

}  // namespace pexon::frame
