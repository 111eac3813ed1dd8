/*
 * Holds at most one camera picture per tick and draws it with the shared geometry. The picture is
 * either an uploaded GPU canvas picture or a CPU BGRA frame. Take chooses the route: a canvas
 * upload when a canvas exists and the frame holds a picture, a by-reference hold for a BGRA
 * picture over a native buffer, otherwise a CPU copy or conversion. Draw runs the canvas, then the
 * optional keyer, then, if keying fails, a second canvas draw that mirrors. Canvas refusals throw
 * CameraCanvasFailed; CPU failures only drop the frame.
 */
#include "pipeline/CameraPicture.h"

#include "chroma/ChromaKeyProcessor.h"
#include "logging/Log.h"
#include "spans/Spans.h"

namespace pexon::frame {

namespace {

// Any layout other than packed BGRA is read from the layout's planes, not from `picture`.
bool HasRawPlanes(const CameraFrame& frame) { return frame.layout.type != pexon::camera::kPixelBgra; }

cv::Size FrameSize(const CameraFrame& frame) {
  // GPU and raw-plane frames carry their size in the layout; only packed BGRA CPU frames have a
  // sized cv::Mat.
  if (frame.gpuTexture || HasRawPlanes(frame)) return {frame.layout.width, frame.layout.height};
  return frame.picture.size();
}

}  // namespace

ICameraCanvas::~ICameraCanvas() = default;

bool ICameraCanvas::ReadGpuPicture(const CameraFrame&, cv::Mat&, pexon::camera::PixelLayout&,
                                   std::string& reason) {
  reason = "the " + Name() + " camera canvas draws no GPU camera pictures";
  return false;
}

CameraPicture::CameraPicture(ICameraCanvas* canvasIn,
                             pexon::telemetry::CameraKeyingFailures* keyingFailures)
    : canvas(canvasIn), keying(keyingFailures) {}

bool CameraPicture::Take(const CameraFrame& frame) {
  if (canvas != nullptr && frame.holdsPicture()) {
    onGpu = false;
    std::string reason;
    bool uploaded = false;
    try {
      uploaded = canvas->Upload(frame, reason);
    } catch (const pexon::gpu::GpuStalled&) {
      throw;
    } catch (const std::exception& e) {
      reason = e.what();
    }
    // Fail never returns, so the counters and GPU state below are set only after a successful
    // upload.
    if (!uploaded) Fail(reason);
    uploads += 1;
    onGpu = true;
    gpuSize = FrameSize(frame);
    gpuPlaceholder = frame.isPlaceholder != 0;
    // The CPU copy is released so that Held() is empty on the GPU path.
    held.reset();
    return true;
  }
  if (!frame.nativeBuffer || HasRawPlanes(frame)) {
    // A GPU texture that no canvas took cannot be drawn on the CPU, so it is dropped.
    if (!frame.gpuTexture) return KeepOnCpu(frame);
    return Drop(frame, "a GPU camera picture reached the CPU route");
  }
  // A picture over a native buffer: taken by reference, no pixels copied.
  onGpu = false;
  held = frame;
  return true;
}

void CameraPicture::Release() {
  held.reset();
  onGpu = false;
}

bool CameraPicture::KeepOnCpu(const CameraFrame& frame) {
  onGpu = false;
  // The conversion must not write into a camera buffer the held picture still views.
  if (held.nativeBuffer && !HasRawPlanes(held)) held.reset();
  std::string reason;
  bool ok = false;
  if (HasRawPlanes(frame)) {
    ok = converter.ToBgra(frame.layout, held.picture, reason);
  } else {
    frame.picture.copyTo(held.picture);
    ok = !held.picture.empty();
  }
  if (!ok) return Drop(frame, reason.empty() ? "no pixels" : reason);
  held.nativeBuffer.reset();
  held.gpuTexture.reset();
  held.layout = pexon::camera::PixelLayout{};
  held.isPlaceholder = frame.isPlaceholder;
  held.timestamp = frame.timestamp;
  held.decodePath = frame.decodePath;
  return true;
}

bool CameraPicture::Drop(const CameraFrame& frame, const std::string& reason) {
  held.reset();
  onGpu = false;
  drops += 1;
  // Logs only when drops is a power of two (1, 2, 4, 8, ...), so a steady run of drops does not
  // flood the log.
  if ((drops & (drops - 1)) == 0) {
    const cv::Size size = FrameSize(frame);
    PEXON_ERROR("camera", "Dropped a {} camera frame of {}x{}: {} ({} so far)",
                pexon::camera::PixelLayoutName(frame.layout.type), size.width, size.height, reason,
                drops);
  }
  return false;
}

void CameraPicture::Fail(const std::string& reason) const {
  throw CameraCanvasFailed("the GPU camera canvas (" + canvas->Name() + ") failed: " + reason +
                           " (camera frames it took: " + std::to_string(uploads) + ")");
}

DrawnCamera CameraPicture::Draw(cv::Size output, const CameraView& view,
                                const ChromaKeyParams& params, ChromaKeyProcessor& processor) {
  DrawnCamera drawn;
  // Nothing taken since the last release: there is no picture to draw.
  if (!onGpu && (held.picture.empty() || output.width <= 0 || output.height <= 0)) return drawn;

  // A placeholder picture is never keyed, zoomed or mirrored.
  const bool placeholder = onGpu ? gpuPlaceholder : held.isPlaceholder != 0;
  bool want = false;
  if (!placeholder) {
    if (params.greenScreen == GreenScreenMode::None) {
      want = params.beautyPreset != BeautyPreset::Off || !params.isColorCorrectionIdentity();
    } else {
      want = true;
    }
  }
  const bool tryKey = keying.Tries(want, params, output);

  CameraFrame work;
  {
    pexon::perf::Span span(pexon::perf::SpanId::CameraPrep);
    // When keying is tried, mirroring is left to the keyer; if keying fails, the canvas is drawn
    // again below with the mirror.
    DrawCanvas(output, view, placeholder, !params.mirrorOff && !placeholder && !tryKey, drawn, work);
  }
  bool keyed = false;
  if (tryKey) {
    pexon::perf::Span span(pexon::perf::SpanId::Chroma);
    keyed = onGpu ? keying.ProcessTexture(drawn.texture, params, processor)
                  : keying.Process(work, params, processor);
    if (keyed) {
      drawn.texture = processor.getOutputHandle();
    } else if (!placeholder && !params.mirrorOff) {
      // The keyer would have mirrored; the unkeyed picture is mirrored by the canvas instead.
      DrawCanvas(output, view, placeholder, true, drawn, work);
    }
  }
  drawn.keyed = keyed;
  // This is set whenever keying was wanted but did not happen, including when Tries declined to
  // try it.
  drawn.keyingMissed = want && !keyed;
  if (!onGpu) drawn.picture = work.picture;
  return drawn;
}

void CameraPicture::DrawCanvas(cv::Size output, const CameraView& view, bool noZoom, bool mirror,
                               DrawnCamera& drawn, CameraFrame& work) {
  // This must be the size of the picture actually taken, because CpuCameraCanvas asserts that its
  // source matches the geometry's.
  const cv::Size source = onGpu ? gpuSize : held.picture.size();
  const CameraCanvasGeometry geometry = PlaceCamera(output, source, view, noZoom, mirror);

  // Warns once for the life of this CameraPicture, at the first size mismatch.
  if (!letterboxTold && source != output) {
    letterboxTold = true;
    PEXON_WARN("camera",
               "Camera delivering {}x{} but output expects {}x{} - aspect-preserving resize with "
               "letterbox",
               source.width, source.height, output.width, output.height);
  }

  if (onGpu) {
    drawn.texture = GPUTextureHandle{};
    std::string reason;
    bool ok = false;
    try {
      ok = canvas->Draw(geometry, reason);
    } catch (const pexon::gpu::GpuStalled&) {
      throw;
    } catch (const std::exception& e) {
      reason = e.what();
    }
    if (!ok) Fail(reason);
    drawn.texture = canvas->Output();
    // A Draw that reports success but leaves a null output texture is still treated as a canvas
    // failure.
    if (drawn.texture.native == nullptr) Fail("the GPU canvas drew no picture");
    return;
  }

  // work starts with held's frame fields and pixels; cpuCanvas returns held.picture itself when no
  // letterbox, zoom or mirror is needed.
  work = held;
  cv::Mat result = cpuCanvas.Draw(held.picture, geometry);
  // If the canvas produced a new picture, work no longer views the camera buffer and drops that
  // reference; otherwise it keeps sharing held's pixels and buffer.
  if (result.data != held.picture.data) {
    work.picture = result;
    work.nativeBuffer.reset();
  }
}

}  // namespace pexon::frame
