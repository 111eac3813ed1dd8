#pragma once
// Reports a camera stage leaving the GPU (the GPU decoder of camera JPEGs) once per stage, reason
// and decoder, and nothing more once the GPU device was reported removed.
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "camera/CameraGpuFallback.h"
#include "telemetry/ReporterSinks.h"

namespace pexon::telemetry {

// "open_failed", "decoder_error", "device_removed", "no_picture"; any other value "decoder_error".
const char* GpuFallbackReasonText(GpuFallbackReason reason);

class CameraGpuFallbackReporter : public CameraGpuFallbacks {
 public:
  using SentryWarning = telemetry::SentryWarning;

  struct Destinations {
    JournalPairDestination journal;
    SentryDestination sentry;
  };

  struct Engine {
    std::string gpu_name = "none";
    std::string gpu_driver;
    std::function<std::string()> camera_backend;
    std::function<std::string()> camera_format;
    std::function<std::int32_t()> device_removed_reason;  // 0 while the device is present
  };

  CameraGpuFallbackReporter(Destinations destinations, Engine engine);

  // Any thread.
  void Report(const CameraGpuFallback& fallback) override;

 private:
  void Send(CameraGpuFallback fallback, std::int32_t deviceCode);

  Destinations destinations_;
  Engine engine_;
  std::mutex mutex_;
  std::set<std::string> reported_;
  bool device_removed_ = false;
};

// The terminal record of one fallback.
nlohmann::json CameraGpuFallbackResult(const CameraGpuFallback& fallback, const std::string& cameraBackend,
                                       const std::string& gpuName, const std::string& operationId);

// The engine's destinations: the journal and crash reporting.
CameraGpuFallbackReporter::Destinations EngineCameraGpuFallbackDestinations();

}  // namespace pexon::telemetry
