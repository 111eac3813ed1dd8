/*
 * Runs camera MJPG samples through an ordered chain of JPEG decoders, opening stages only when
 * needed and moving down the chain when the active one fails. Decode hands each sample to the
 * active decoder; a hard failure demotes it and retries the same sample on the next one, while a
 * run of samples without a picture makes a standby decoder try the sample and take over if it
 * succeeds. Stages are consumed by index and never reopened, so the chain only moves forward. GPU
 * stages that fail to open, fail, or give no pictures are reported to the fallback telemetry when
 * a sink exists.
 */
#include "pixels/CameraJpegDecoder.h"

#include <cstdlib>

#include "camera/CameraGpuFallback.h"
#include "logging/Log.h"

namespace pexon::video {

using pexon::camera::PictureLoss;
using pexon::telemetry::GpuFallbackReason;

IJpegDecoder::~IJpegDecoder() = default;

// Auto puts the GPU stages ahead of the CPU stage, Gpu and Cpu keep one side only, and any other
// choice, DirectShow among them, yields an empty chain, so the decoder starts with none active.
std::vector<CameraJpegDecoder::Stage> CameraJpegDecoder::Chain(JpegDecoderChoice choice,
                                                               std::vector<Stage> gpuStages,
                                                               Stage cpuStage) {
  std::vector<Stage> stages;
  switch (choice) {
    case JpegDecoderChoice::Auto:
      stages = std::move(gpuStages);
      stages.push_back(std::move(cpuStage));
      break;
    case JpegDecoderChoice::Gpu:
      stages = std::move(gpuStages);
      break;
    case JpegDecoderChoice::Cpu:
      stages.push_back(std::move(cpuStage));
      break;
    default:
      break;
  }
  return stages;
}

CameraJpegDecoder::CameraJpegDecoder(
    std::vector<Stage> stagesIn, std::function<void(const std::string&)> onActiveIn,
    std::shared_ptr<pexon::telemetry::CameraGpuFallbacks> gpuFallbacksIn)
    : stages(std::move(stagesIn)),
      onActive(std::move(onActiveIn)),
      gpuFallbacks(std::move(gpuFallbacksIn)) {
  // Opens the first stage that works; with none, every later Decode drops its sample as NoDecoder.
  bool gpu = false;
  auto first = OpenNext(gpu);
  if (first) {
    Activate(std::move(first), gpu);
  } else {
    PEXON_ERROR("camera", "No camera JPEG decoder could be opened; the camera's MJPG frames are dropped");
  }
}

CameraJpegDecoder::~CameraJpegDecoder() = default;

std::string CameraJpegDecoder::ActiveName() const { return active ? active->Name() : std::string(); }

// Advances `next` past each stage it tries, so a stage that failed to open is not tried again;
// returns null with `gpu` false once the chain is exhausted.
std::unique_ptr<IJpegDecoder> CameraJpegDecoder::OpenNext(bool& gpu) {
  while (next < stages.size()) {
    const Stage& stage = stages[next++];
    std::string reason;
    std::unique_ptr<IJpegDecoder> decoder = stage.factory ? stage.factory(reason) : nullptr;
    if (decoder) {
      gpu = stage.gpu;
      return decoder;
    }
    if (reason.empty()) reason = "no reason given";
    PEXON_WARN("camera", "Camera JPEG decoder {} is unavailable: {}", stage.name, reason);
    if (stage.gpu) ReportGpuFallback(GpuFallbackReason::OpenFailed, stage.name, 0, reason);
  }
  gpu = false;
  return nullptr;
}

void CameraJpegDecoder::Activate(std::unique_ptr<IJpegDecoder> decoder, bool gpu) {
  active = std::move(decoder);
  // Counters restart for the new decoder, so the no-picture run and the picture count reported on
  // fallback are its own; onActive hears the new name, or an empty one when nothing is left.
  activeIsGpu = gpu && active != nullptr;
  decoded = 0;
  noPictureRun = 0;
  droppedSincePicture = 0;
  if (active) PEXON_INFO("camera", "Camera JPEG decoder: {} ({})", active->Name(), active->Details());
  if (onActive) onActive(active ? active->Name() : std::string());
}

bool CameraJpegDecoder::Decode(const std::uint8_t* sample, std::size_t size, CameraFrame& frame,
                               JpegLoss& loss) {
  loss = JpegLoss{};
  // The same sample is retried after each demotion until a decoder gives something other than a
  // hard failure or none is left.
  for (;;) {
    if (!active) return Drop(size, "no camera JPEG decoder is left", PictureLoss::NoDecoder, loss);
    std::string reason;
    const JpegDecodeResult result = active->Decode(sample, size, frame, reason);
    if (result == JpegDecodeResult::DecoderFailed || result == JpegDecodeResult::DeviceRemoved) {
      Demote(result, reason);
      continue;
    }
    if (result == JpegDecodeResult::Picture) return Decoded(frame);
    // With kNoPictureRun of N, the first N - 1 pictureless samples in a row are dropped and
    // counted; the Nth resets the run and goes to TryNext, which asks a standby decoder.
    const std::int32_t before = noPictureRun;
    noPictureRun += 1;
    if (before < kNoPictureRun - 1) {
      droppedSincePicture += 1;
      return Drop(size, reason, PictureLoss::DecodeFailed, loss);
    }
    noPictureRun = 0;
    return TryNext(sample, size, frame, reason, loss);
  }
}

void CameraJpegDecoder::Demote(JpegDecodeResult result, const std::string& reason) {
  const std::string name = active->Name();
  if (activeIsGpu) {
    ReportGpuFallback(result == JpegDecodeResult::DeviceRemoved ? GpuFallbackReason::DeviceRemoved
                                                                : GpuFallbackReason::DecoderError,
                      name, decoded, reason);
  }
  std::unique_ptr<IJpegDecoder> following;
  bool followingIsGpu = false;
  // A standby already opened by TryNext is used before a new stage is opened.
  if (standby) {
    following = std::move(standby);
    followingIsGpu = standbyIsGpu;
    standbyIsGpu = false;
  } else {
    following = OpenNext(followingIsGpu);
  }
  if (following) {
    PEXON_WARN("camera", "Camera JPEG decoder {} failed ({}); moving to {}", name, reason,
               following->Name());
  } else {
    PEXON_ERROR("camera",
                "Camera JPEG decoder {} failed ({}) and no other is left; the camera's MJPG frames "
                "are dropped",
                name, reason);
  }
  Activate(std::move(following), followingIsGpu);
}

bool CameraJpegDecoder::TryNext(const std::uint8_t* sample, std::size_t size, CameraFrame& frame,
                                const std::string& reason, JpegLoss& loss) {
  // The drops of this run are reported only if the standby takes over; the count restarts either
  // way.
  const std::uint64_t dropped = droppedSincePicture;
  droppedSincePicture = 0;
  // The standby stays open when it also gives no picture, so the next run reuses it; a hard
  // failure discards it.
  if (!standby) {
    standby = OpenNext(standbyIsGpu);
    if (!standby) return Drop(size, reason, PictureLoss::DecodeFailed, loss);
  }
  std::string standbyReason;
  const JpegDecodeResult result = standby->Decode(sample, size, frame, standbyReason);
  if (result == JpegDecodeResult::DecoderFailed || result == JpegDecodeResult::DeviceRemoved) {
    PEXON_WARN("camera", "Camera JPEG decoder {} failed ({}); staying with {}", standby->Name(),
               standbyReason, active->Name());
    standby.reset();
    standbyIsGpu = false;
    return Drop(size, reason, PictureLoss::DecodeFailed, loss);
  }
  if (result != JpegDecodeResult::Picture) return Drop(size, reason, PictureLoss::DecodeFailed, loss);

  PEXON_WARN("camera",
             "Camera JPEG decoder {} gave no picture for {} samples in a row (last: {}), and {} "
             "decodes them; moving to {}",
             active->Name(), kNoPictureRun, reason, standby->Name(), standby->Name());
  if (activeIsGpu) ReportGpuFallback(GpuFallbackReason::NoPicture, active->Name(), decoded, reason);
  const bool gpu = standbyIsGpu;
  standbyIsGpu = false;
  Activate(std::move(standby), gpu);
  // The sample the standby decoded becomes this call's frame, and the loss tells how many samples
  // the old decoder dropped before the switch.
  loss.droppedBeforeSwitch = dropped;
  return Decoded(frame);
}

bool CameraJpegDecoder::Drop(std::size_t size, const std::string& reason, PictureLoss pictureLoss,
                             JpegLoss& loss) {
  loss.reason = pictureLoss;
  drops += 1;
  // Logs on the 1st, 2nd, 4th, 8th drop and so on, since only powers of two give zero when masked
  // with drops - 1.
  if ((drops & (drops - 1)) == 0) {
    PEXON_WARN("camera", "Dropped a {}-byte camera JPEG: {} ({} so far)", size, reason, drops);
  }
  return false;
}

bool CameraJpegDecoder::Decoded(CameraFrame& frame) {
  decoded += 1;
  noPictureRun = 0;
  droppedSincePicture = 0;
  // Marks the frame with whether the active decoder is a GPU stage.
  frame.decodePath = activeIsGpu ? pexon::camera::kDecodeGpu : pexon::camera::kDecodeCpu;
  return true;
}

void CameraJpegDecoder::ReportGpuFallback(GpuFallbackReason reason, const std::string& name,
                                          std::uint64_t pictures, const std::string& why) {
  // Without a fallback sink, reports are skipped.
  if (!gpuFallbacks) return;
  pexon::telemetry::CameraGpuFallback fallback;
  fallback.stage = pexon::telemetry::GpuFallbackStage::Decode;
  fallback.reason = reason;
  fallback.gpu_decoder = name;
  fallback.gpu_pictures_count = pictures;
  fallback.why = why;
  gpuFallbacks->Report(fallback);
}

// A null or empty value means auto; an unknown value also falls back to auto, with `reason` saying
// so.
JpegDecoderChoice ParseJpegDecoderChoice(const char* text, std::string& reason) {
  const std::string value = text != nullptr ? text : "";
  if (value.empty() || value == "auto") return JpegDecoderChoice::Auto;
  if (value == "gpu") return JpegDecoderChoice::Gpu;
  if (value == "cpu") return JpegDecoderChoice::Cpu;
  if (value == "directshow") return JpegDecoderChoice::DirectShow;
  reason = "PEXON_CAMERA_JPEG_DECODER=" + value + " is not auto, gpu, cpu or directshow; using auto";
  return JpegDecoderChoice::Auto;
}

JpegDecoderChoice JpegDecoderChoiceFromEnvironment() {
  // The variable is read, and any warning logged, once per process; later changes to the
  // environment are not seen.
  static const JpegDecoderChoice choice = [] {
    std::string reason;
    const JpegDecoderChoice parsed = ParseJpegDecoderChoice(std::getenv("PEXON_CAMERA_JPEG_DECODER"), reason);
    if (!reason.empty()) PEXON_WARN("camera", "{}", reason);
    return parsed;
  }();
  return choice;
}

}  // namespace pexon::video
