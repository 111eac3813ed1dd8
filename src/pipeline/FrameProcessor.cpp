/*
 * Keys camera pictures and latches keying failures. Tries decides before each attempt whether
 * keying runs. Process (CPU frame) and ProcessTexture (GPU texture) run the keyer and pass the
 * outcome to Settle, which either closes an open reported episode or builds, logs, reports and
 * latches the failure. The told flag marks a reported episode that is still open; Settle, Tries,
 * CameraReleased and EndTold close it as not asked or keyed again. GpuStalled is always rethrown
 * to the caller, and any other exception becomes a latched failure.
 */
#include "pipeline/FrameProcessor.h"

#include "chroma/ChromaKeyProcessor.h"
#include "logging/Log.h"
#include "telemetry/CameraKeyingFailureReporter.h"

namespace pexon::frame {

namespace {

// With no green screen only the color key is skipped. Latching and reporting still use the
// caller's params, not this working copy.
ChromaKeyParams WorkParams(const ChromaKeyParams& params) {
  ChromaKeyParams work = params;
  if (params.greenScreen == GreenScreenMode::None) work.skipColorKey = 1;
  return work;
}

}  // namespace

// Returns false only when keying is wanted and this exact look already failed at this size.
// viewGeneration is zeroed before comparing, as Settle zeroes it when latching, so a camera view
// change alone does not retry. Example: latched at 1280x720; the same params with a new
// viewGeneration give false, while a 1920x1080 picture unlatches and gives true.
bool FrameProcessor::Tries(bool want, const ChromaKeyParams& params, cv::Size size) {
  if (want && latched && size == latchedSize) {
    ChromaKeyParams current = params;
    current.viewGeneration = 0;
    if (current == latchedParams) return false;
  }
  // Any other case drops the latch. Swapping with a temporary string frees the text's storage, and
  // Failure() reads empty again.
  if (latched) {
    latched = false;
    std::string().swap(failureText);
  }
  if (want) return true;
  // Keying is not wanted: an open reported episode ends as not asked.
  if (told) {
    told = false;
    if (keyingFailures != nullptr) keyingFailures->NotAsked();
  }
  return false;
}

bool FrameProcessor::Process(CameraFrame& frame, const ChromaKeyParams& params,
                             ChromaKeyProcessor& processor) {
  const ChromaKeyParams work = WorkParams(params);
  const cv::Size size(frame.picture.cols, frame.picture.rows);
  bool keyed = false;
  bool threw = false;
  std::string thrown;
  // GpuStalled is rethrown to the caller. Every other exception is kept as text so Settle latches
  // it as KeyerThrew.
  try {
    keyed = RunGpuChroma(frame, work, processor);
  } catch (const pexon::gpu::GpuStalled&) {
    throw;
  } catch (const std::exception& e) {
    threw = true;
    thrown = e.what();
  } catch (...) {
    threw = true;
    thrown = "unknown exception";
  }
  // The caller's params are passed, not the working copy, so the latch matches what Tries compares
  // on later calls.
  return Settle(keyed, threw, thrown, params, size, "cpu", processor);
}

bool FrameProcessor::ProcessTexture(const GPUTextureHandle& texture, const ChromaKeyParams& params,
                                    ChromaKeyProcessor& processor) {
  const ChromaKeyParams work = WorkParams(params);
  const cv::Size size(texture.width, texture.height);
  bool keyed = false;
  bool threw = false;
  std::string thrown;
  try {
    keyed = processor.processTexture(texture, work);
  } catch (const pexon::gpu::GpuStalled&) {
    throw;
  } catch (const std::exception& e) {
    threw = true;
    thrown = e.what();
  } catch (...) {
    threw = true;
    thrown = "unknown exception";
  }
  return Settle(keyed, threw, thrown, params, size, "gpu", processor);
}

bool FrameProcessor::Settle(bool keyed, bool threw, const std::string& thrown,
                            const ChromaKeyParams& params, cv::Size size, const char* canvasName,
                            const ChromaKeyProcessor& processor) {
  using pexon::telemetry::CameraKeyingFailureReason;
  // Success closes an open episode. It ends as not asked when no green screen was requested (only
  // the skip ran), otherwise as keyed again.
  if (keyed) {
    if (told) {
      told = false;
      if (keyingFailures != nullptr) {
        if (params.greenScreen == GreenScreenMode::None) {
          keyingFailures->NotAsked();
        } else {
          keyingFailures->KeyedAgain();
        }
      }
    }
    return true;
  }

  std::string reason;
  CameraKeyingFailureReason failureReason;
  // Reason precedence: thrown text first, then the backend's own failure text when a backend
  // exists, then fixed text for a keyer that never started.
  if (threw) {
    reason = thrown;
    failureReason = CameraKeyingFailureReason::KeyerThrew;
  } else if (processor.hasBackend()) {
    reason = processor.failure();
    failureReason = CameraKeyingFailureReason::KeyerFailed;
  } else {
    reason = "the GPU keyer did not start";
    failureReason = CameraKeyingFailureReason::KeyerNotStarted;
  }

  const std::string mode(GreenScreenName(params.greenScreen));
  failureText = "keying the " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                " camera picture (green screen " + mode + ") failed";
  if (!reason.empty()) failureText += ": " + reason;
  PEXON_ERROR("frame",
              "Keying the camera picture failed (green_screen={}, {}x{}, similarity={}, "
              "smoothness={}, contrast={}){}{}; the camera is shown unkeyed until the green "
              "screen's settings or the picture's size change",
              mode, size.width, size.height, params.similarity, params.smoothness, params.contrast,
              reason.empty() ? "" : ": ", reason);

  // An episode opens only when a reporter is set. Without one, told stays false and nothing is
  // closed later.
  if (keyingFailures != nullptr) {
    pexon::telemetry::CameraKeyingFailure failure;
    failure.reason = failureReason;
    failure.green_screen = mode;
    failure.width = size.width;
    failure.height = size.height;
    failure.camera_canvas = canvasName;
    failure.why = reason;
    keyingFailures->Failed(failure);
    told = true;
  }

  // Zeroing viewGeneration here keeps the latch comparable with the zeroed copy Tries builds.
  latchedParams = params;
  latchedParams.viewGeneration = 0;
  latchedSize = size;
  latched = true;
  return false;
}

bool FrameProcessor::RunGpuChroma(CameraFrame& frame, const ChromaKeyParams& params,
                                  ChromaKeyProcessor& processor) {
  // A BGRA native buffer is keyed directly first. When that returns false, the CPU picture is
  // keyed instead.
  if (frame.nativeBuffer && frame.layout.type == pexon::camera::kPixelBgra) {
    if (processor.processPixelBuffer(frame.nativeBuffer.get(), frame.nativeBuffer, params)) return true;
  }
  // A non-continuous Mat (for example a region of a larger one) is copied into the reused scratch
  // so RawImage gets one contiguous block. The native buffer is dropped because it no longer
  // matches the picture.
  if (!frame.picture.isContinuous()) {
    frame.picture.copyTo(scratch);
    frame.picture = scratch;
    frame.nativeBuffer.reset();
  }
  RawImage image;
  image.data = frame.picture.data;
  image.width = frame.picture.cols;
  image.height = frame.picture.rows;
  image.channels = static_cast<std::uint32_t>(frame.picture.channels());
  // The image borrows the Mat's pixels, which must stay alive until process returns.
  image.ownsData = false;
  return processor.process(image, params);
}

void FrameProcessor::CameraReleased() {
  if (!told) return;
  told = false;
  if (keyingFailures != nullptr) keyingFailures->NotAsked();
}

// Closes an open episode: keyed again when keying succeeded, not asked otherwise. With no
// reporter, the flag is still cleared.
void FrameProcessor::EndTold(bool keyed) {
  if (!told) return;
  told = false;
  if (keyingFailures == nullptr) return;
  if (keyed) {
    keyingFailures->KeyedAgain();
  } else {
    keyingFailures->NotAsked();
  }
}

// The static empty string lets a reference be returned while nothing is latched.
const std::string& FrameProcessor::Failure() const {
  static const std::string kEmpty;
  return latched ? failureText : kEmpty;
}

}  // namespace pexon::frame
