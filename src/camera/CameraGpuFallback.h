#pragma once
// A camera stage leaving the GPU (the GPU decoder of camera JPEGs), and the sink the decoding chain
// reports it to. Telemetry's reporter is the sink the engine hands in.
#include <cstdint>
#include <string>

namespace pexon::telemetry {

enum class GpuFallbackStage : std::int32_t { Decode = 0 };

enum class GpuFallbackReason : std::int32_t { OpenFailed = 0, DecoderError = 1, DeviceRemoved = 2, NoPicture = 3 };

struct CameraGpuFallback {
  GpuFallbackStage stage = GpuFallbackStage::Decode;
  GpuFallbackReason reason = GpuFallbackReason::OpenFailed;
  std::string gpu_decoder;
  std::uint64_t gpu_pictures_count = 0;  // pictures delivered before the fallback
  std::string why;                       // free text, crash report only
};

class CameraGpuFallbacks {
 public:
  virtual ~CameraGpuFallbacks() = default;
  virtual void Report(const CameraGpuFallback& fallback) = 0;
};

}  // namespace pexon::telemetry
