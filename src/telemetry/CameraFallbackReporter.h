#pragma once
// Reports the outages during which the frame loop shows the no-camera picture: once when one
// begins ("camera_fallback_shown", a warning line, a breadcrumb and a crash-report warning), and
// once when a camera delivers again or the camera is switched off ("camera_recovered"). Camera
// names and unique ids never leave the engine: cameras are described by their transport and a
// short hash of their unique id. Used by the frame loop's thread only; no lock.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "camera/CameraRecords.h"

namespace pexon::telemetry {

class CameraFallbackReporter {
 public:
  explicit CameraFallbackReporter(std::function<std::string()> backendName);

  // Starts an outage and reports it; `stalled` when the camera had delivered frames before.
  void Began(const pexon::camera::CameraSelectionReport& report, bool stalled);
  // Reports the recovery of the open outage and closes it.
  void Ended(std::int64_t timeToRecoverMs, int retries, pexon::camera::CameraSelectionTrigger trigger);
  // Reports the open outage as cancelled (the camera was switched off) and closes it.
  void Abandoned(std::int64_t elapsedMs);

  // The open outage's operation id; empty when none is open.
  const std::string& OutageId() const { return outage_id; }

 private:
  std::function<std::string()> backend_name;
  std::string outage_id;
};

// The reason an outage is reported with.
std::string CameraFallbackReason(const pexon::camera::CameraSelectionReport& report, bool stalled);
// The "camera_fallback_shown" terminal record.
nlohmann::json CameraFallbackShown(const pexon::camera::CameraSelectionReport& report, bool stalled,
                                   const std::string& backendName, const std::string& outageId);
// The "camera_recovered" start.
nlohmann::json CameraRecoveredStart(const std::string& outageId, const std::string& backendName);
// The "camera_recovered" terminal record of a recovery.
nlohmann::json CameraRecovered(const std::string& outageId, std::int64_t timeToRecoverMs, int retries,
                               pexon::camera::CameraSelectionTrigger trigger, const std::string& backendName);
// The structured description of a failed selection, for the log and the crash report.
nlohmann::json CameraFallbackDetail(const pexon::camera::CameraSelectionReport& report, bool stalled,
                                    const std::string& backendName);
// 12 lowercase hexadecimal digits of the SHA-256 of the text; "unavailable" when it fails.
std::string CameraIdHash(const std::string& text);

namespace camera_fallback_detail {
// The texts joined with ",", kept within 128 characters with a "+k" tail for those left out;
// "none" for an empty list.
std::string BoundedList(const std::vector<std::string>& texts);
}  // namespace camera_fallback_detail

}  // namespace pexon::telemetry
