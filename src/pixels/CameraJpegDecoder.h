#pragma once
// Decoding of a camera's MJPG samples: decoder stages (GPU decoders first, the CPU decoder last)
// in an ordered chain with demotion on decoder failure, a standby decoder tried after a run of
// samples without a picture, and loss accounting. Used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "camera/CameraFrame.h"
#include "camera/PictureCounts.h"

namespace pexon::telemetry {
class CameraGpuFallbacks;
enum class GpuFallbackReason : std::int32_t;
}  // namespace pexon::telemetry

namespace pexon::video {

enum class JpegDecoderChoice : std::int32_t { Auto = 0, Gpu = 1, Cpu = 2, DirectShow = 3 };

enum class JpegDecodeResult : std::int32_t {
  Picture = 0,
  NoPicture = 1,      // this sample only
  DecoderFailed = 2,
  DeviceRemoved = 3,
};

// What a dropped sample counts as.
struct JpegLoss {
  pexon::camera::PictureLoss reason = pexon::camera::PictureLoss::DecodeFailed;
  // Samples dropped before a standby decoder took over; set only when one took over.
  std::uint64_t droppedBeforeSwitch = 0;
};

// One decoder stage.
class IJpegDecoder {
 public:
  virtual ~IJpegDecoder();
  virtual const std::string& Name() const = 0;
  // One line on how it decodes.
  virtual std::string Details() const = 0;
  virtual JpegDecodeResult Decode(const std::uint8_t* bytes, std::size_t size, CameraFrame& frame,
                                  std::string& reason) = 0;
};

class CameraJpegDecoder {
 public:
  struct Stage {
    std::string name;
    // Opens the decoder; null with a reason when it cannot.
    std::function<std::unique_ptr<IJpegDecoder>(std::string& reason)> factory;
    bool gpu = false;  // failures are reported as GPU fallbacks
  };

  static constexpr int kNoPictureRun = 5;

  // auto: GPU stages then the CPU stage; gpu: GPU stages only; cpu: the CPU stage only;
  // directshow and anything else: no stage (the camera platform decodes).
  static std::vector<Stage> Chain(JpegDecoderChoice choice, std::vector<Stage> gpuStages,
                                  Stage cpuStage);

  CameraJpegDecoder(std::vector<Stage> stages, std::function<void(const std::string&)> onActive,
                    std::shared_ptr<pexon::telemetry::CameraGpuFallbacks> gpuFallbacks);
  ~CameraJpegDecoder();
  CameraJpegDecoder(const CameraJpegDecoder&) = delete;
  CameraJpegDecoder& operator=(const CameraJpegDecoder&) = delete;

  // True with the frame filled; false when the sample is dropped (`loss` says how it counts).
  bool Decode(const std::uint8_t* sample, std::size_t size, CameraFrame& frame, JpegLoss& loss);
  // Empty without an active decoder.
  std::string ActiveName() const;
  std::uint64_t Drops() const { return drops; }

 private:
  std::unique_ptr<IJpegDecoder> OpenNext(bool& gpu);
  void Activate(std::unique_ptr<IJpegDecoder> decoder, bool gpu);
  void Demote(JpegDecodeResult result, const std::string& reason);
  bool TryNext(const std::uint8_t* sample, std::size_t size, CameraFrame& frame,
               const std::string& reason, JpegLoss& loss);
  bool Drop(std::size_t size, const std::string& reason, pexon::camera::PictureLoss pictureLoss,
            JpegLoss& loss);
  bool Decoded(CameraFrame& frame);
  void ReportGpuFallback(pexon::telemetry::GpuFallbackReason reason, const std::string& name,
                         std::uint64_t pictures, const std::string& why);

  std::vector<Stage> stages;
  std::uint64_t next = 0;
  std::function<void(const std::string&)> onActive;
  std::shared_ptr<pexon::telemetry::CameraGpuFallbacks> gpuFallbacks;
  std::unique_ptr<IJpegDecoder> active;
  bool activeIsGpu = false;
  std::uint64_t decoded = 0;
  std::int32_t noPictureRun = 0;
  std::uint64_t droppedSincePicture = 0;
  std::unique_ptr<IJpegDecoder> standby;
  bool standbyIsGpu = false;
  std::uint64_t drops = 0;
};

// A null text counts as empty. "", "auto", "gpu", "cpu", "directshow" (exact); anything else is
// auto with the reason set.
JpegDecoderChoice ParseJpegDecoderChoice(const char* text, std::string& reason);
// PEXON_CAMERA_JPEG_DECODER, read and parsed once per process (a bad value warns once).
JpegDecoderChoice JpegDecoderChoiceFromEnvironment();

}  // namespace pexon::video
