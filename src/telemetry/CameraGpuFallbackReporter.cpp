/*
 * Reports each case of a camera stage leaving the GPU decoder at most once per stage, reason and
 * decoder. Report folds in the engine's device-removed code, removes duplicates under the mutex
 * and hands the case to Send outside the lock. Send builds the terminal record, logs it, gives the
 * journal a start and terminal pair, and, when a crash-report destination is set, sends a warning
 * with a detail object. Once a device-removed case has passed, every later report is dropped.
 * EngineCameraGpuFallbackDestinations connects both destinations to the shared submission helpers.
 */
#include "telemetry/CameraGpuFallbackReporter.h"

#include <cstdio>

#include "logging/Log.h"
#include "telemetry/UniqueId.h"

namespace pexon::telemetry {
namespace {

constexpr const char* kMeasurement = "camera_gpu_fallback";
constexpr const char* kStage = "decode";

}  // namespace

const char* GpuFallbackReasonText(GpuFallbackReason reason) {
  switch (reason) {
    case GpuFallbackReason::OpenFailed: return "open_failed";
    case GpuFallbackReason::DeviceRemoved: return "device_removed";
    case GpuFallbackReason::NoPicture: return "no_picture";
    default: return "decoder_error";
  }
}

CameraGpuFallbackReporter::CameraGpuFallbackReporter(Destinations destinations, Engine engine)
    : destinations_(std::move(destinations)), engine_(std::move(engine)) {}

void CameraGpuFallbackReporter::Report(const CameraGpuFallback& fallback) {
  // Copied because the reason may be overwritten below while the caller's value stays as it was.
  CameraGpuFallback copy = fallback;
  std::int32_t deviceCode = 0;
  // The callback is optional. A nonzero code overrides the caller's reason, so a failure seen
  // while the device is gone is recorded as device_removed, and the code is kept for the crash
  // report.
  if (engine_.device_removed_reason) {
    const std::int32_t code = engine_.device_removed_reason();
    if (code != 0) {
      copy.reason = GpuFallbackReason::DeviceRemoved;
      deviceCode = code;
    }
  }
  // For example "decode|open_failed|" followed by the decoder's name; it is the deduplication key.
  const std::string key = std::string(kStage) + "|" + GpuFallbackReasonText(copy.reason) + "|" + copy.gpu_decoder;
  {
    std::lock_guard lock(mutex_);
    // After a device removal has been let through, every report stops, including ones with keys
    // not seen before.
    if (device_removed_) return;
    // insert returns false in .second when the key was already reported.
    if (!reported_.insert(key).second) return;
    if (copy.reason == GpuFallbackReason::DeviceRemoved) device_removed_ = true;
  }
  // Sending runs outside the lock, so the destination callbacks never run while the mutex is held.
  Send(std::move(copy), deviceCode);
}

nlohmann::json CameraGpuFallbackResult(const CameraGpuFallback& fallback, const std::string& cameraBackend,
                                       const std::string& gpuName, const std::string& operationId) {
  return {{"measurement", kMeasurement},
          {"operation_id", operationId},
          {"outcome", "failure"},
          {"metrics", {{"gpu_pictures_count", fallback.gpu_pictures_count}}},
          {"dimensions",
           {{"stage", kStage},
            {"reason", GpuFallbackReasonText(fallback.reason)},
            {"gpu_decoder", fallback.gpu_decoder},
            {"camera_backend", cameraBackend},
            {"gpu_name", gpuName}}}};
}

void CameraGpuFallbackReporter::Send(CameraGpuFallback fallback, std::int32_t deviceCode) {
  // A missing callback gives "unknown", and so does an empty format text.
  const std::string backend = engine_.camera_backend ? engine_.camera_backend() : "unknown";
  std::string format = engine_.camera_format ? engine_.camera_format() : "";
  if (format.empty()) format = "unknown";
  // One new id per case joins the journal start, the terminal and the crash-report detail.
  const std::string operationId = benchmark::UniqueId();
  const char* reason = GpuFallbackReasonText(fallback.reason);

  const nlohmann::json terminal = CameraGpuFallbackResult(fallback, backend, engine_.gpu_name, operationId);
  PEXON_INFO("camera", "camera_gpu_fallback sent: {}", detail::CompactJson(terminal));
  if (destinations_.journal) {
    destinations_.journal({{"measurement", kMeasurement}, {"operation_id", operationId}}, terminal);
  }
  // The log line and the journal records above are sent even when there is no crash-report
  // destination.
  if (!destinations_.sentry) return;

  nlohmann::json detail = {{"stage", kStage},
                           {"reason", reason},
                           {"gpu_decoder", fallback.gpu_decoder},
                           {"why", fallback.why},
                           {"gpu_pictures_count", fallback.gpu_pictures_count},
                           {"gpu_name", engine_.gpu_name},
                           {"gpu_driver", detail::DriverText(engine_.gpu_driver)},
                           {"camera_backend", backend},
                           {"camera_format", format},
                           {"operation_id", operationId}};
  if (deviceCode != 0) {
    char code[16];
    // The 32-bit pattern is printed as 8 uppercase hex digits, for example -1 becomes
    // "0xFFFFFFFF". "0x" plus 8 digits plus the terminator fits in the 16-byte buffer.
    std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(static_cast<std::uint32_t>(deviceCode)));
    detail["device_removed_reason"] = code;
  }
  SentryWarning warning;
  warning.message = std::string(kMeasurement) + ": " + kStage + " " + reason + " " + fallback.gpu_decoder;
  warning.fields = {{"stage", kStage}, {"reason", reason}, {"gpu_decoder", fallback.gpu_decoder},
                    {"camera_backend", backend}};
  warning.extras = {{kMeasurement, std::move(detail)}};
  destinations_.sentry(warning);
}

CameraGpuFallbackReporter::Destinations EngineCameraGpuFallbackDestinations() {
  CameraGpuFallbackReporter::Destinations destinations;
  destinations.journal = [](const nlohmann::json& start, const nlohmann::json& terminal) {
    detail::SubmitStartAndTerminal(start, terminal);
  };
  destinations.sentry = [](const SentryWarning& warning) {
    // Static, so these field names and the route are built only once for the whole process.
    static constexpr const char* kCrumb[] = {"stage", "reason", "gpu_decoder"};
    static constexpr detail::SentryRoute kRoute{kMeasurement, "camera", kCrumb, std::size(kCrumb),
                                                "camera.gpu_fallback", "camera"};
    detail::SendToSentry(kRoute, warning);
  };
  return destinations;
}

}  // namespace pexon::telemetry
