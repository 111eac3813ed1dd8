/*
 * Builds and sends the telemetry of a camera outage, from the engine's fallback away from the
 * camera to its recovery. Began starts an outage with a fresh id, submits the fallback records and
 * the begin of a recovery operation, and raises a Sentry warning carrying a detail object. Ended
 * or Abandoned then closes that recovery operation and clears the id. The outage id is the only
 * state kept across calls; the builders above the class only shape JSON from a selection report.
 */
#include "telemetry/CameraFallbackReporter.h"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "error/SentryInit.h"
#include "logging/Log.h"
#include "telemetry/PerformanceJournal.h"
#include "telemetry/Submit.h"
#include "telemetry/UniqueId.h"

namespace pexon::telemetry {
namespace {

using pexon::camera::CameraSelectionReport;

// Caps on the detail arrays (entries) and on the joined dimension lists (characters).
constexpr std::size_t kMaxListed = 32;
constexpr std::size_t kMaxListText = 128;

std::string AttemptText(pexon::camera::CameraAttemptResult result) {
  return std::string(pexon::camera::CameraAttemptResultName(result));
}

std::string SavedText(const CameraSelectionReport& report) {
  return std::string(pexon::camera::SavedCameraLookupName(report.saved_camera));
}

std::string TriggerText(pexon::camera::CameraSelectionTrigger trigger) {
  return std::string(pexon::camera::CameraSelectionTriggerName(trigger));
}

nlohmann::json CameraObject(const CameraInfo& camera) {
  return {{"transport", std::string(CameraTransportName(camera.transport))}, {"id_hash", CameraIdHash(camera.unique_id)}};
}

}  // namespace

// The first matching cause wins: a stall, denied access, a missing saved camera, no attempts at
// all, then the first attempt's result.
std::string CameraFallbackReason(const CameraSelectionReport& report, bool stalled) {
  if (stalled) return "stalled";
  if (report.access_denied) return "access_denied";
  if (report.saved_camera == pexon::camera::SavedCameraLookup::Missing) return "missing";
  if (report.attempts.empty()) return "no_camera";
  return AttemptText(report.attempts.front().result);
}

nlohmann::json CameraFallbackShown(const CameraSelectionReport& report, bool stalled, const std::string& backendName,
                                   const std::string& outageId) {
  std::vector<std::string> transports;
  for (const auto& camera : report.cameras) transports.emplace_back(CameraTransportName(camera.transport));

  // A stalled selection reports zero attempts and leaves out the attempt list, the trigger and the
  // duration.
  nlohmann::json metrics = {
      {"cameras_count", report.cameras.size()},
      {"first_frame_wait_ms", report.first_frame_wait_ms},
      {"attempts_count", stalled ? 0 : report.attempts.size()},
  };
  nlohmann::json dimensions = {
      {"camera_backend", backendName},
      {"reason", CameraFallbackReason(report, stalled)},
      {"cameras", camera_fallback_detail::BoundedList(transports)},
      {"saved_camera", SavedText(report)},
  };
  nlohmann::json record = {
      {"measurement", "camera_fallback_shown"},
      {"operation_id", outageId},
      {"outcome", "failure"},
  };
  if (!stalled) {
    std::vector<std::string> attempts;
    for (const auto& attempt : report.attempts) attempts.push_back(AttemptText(attempt.result));
    dimensions["attempts"] = camera_fallback_detail::BoundedList(attempts);
    dimensions["trigger"] = TriggerText(report.trigger);
    record["duration_ms"] = report.selection_ms;
  }
  record["metrics"] = std::move(metrics);
  record["dimensions"] = std::move(dimensions);
  return record;
}

// Begin record of the recovery operation that shares the outage id.
nlohmann::json CameraRecoveredStart(const std::string& outageId, const std::string& backendName) {
  return {{"measurement", "camera_recovered"},
          {"operation_id", outageId},
          {"dimensions", {{"camera_backend", backendName}}}};
}

nlohmann::json CameraRecovered(const std::string& outageId, std::int64_t timeToRecoverMs, int retries,
                               pexon::camera::CameraSelectionTrigger trigger, const std::string& backendName) {
  // The recovery time appears both as the duration and as a metric.
  return {{"measurement", "camera_recovered"},
          {"operation_id", outageId},
          {"outcome", "success"},
          {"duration_ms", timeToRecoverMs},
          {"metrics", {{"time_to_recover_ms", timeToRecoverMs}, {"retries_count", retries}}},
          {"dimensions", {{"camera_backend", backendName}, {"trigger", TriggerText(trigger)}}}};
}

nlohmann::json CameraFallbackDetail(const CameraSelectionReport& report, bool stalled, const std::string& backendName) {
  nlohmann::json cameras = nlohmann::json::array();
  // Each camera carries only its transport and a hash of its unique id, and at most 32 are listed;
  // cameras_count still gives the full number.
  for (std::size_t i = 0; i < report.cameras.size() && i < kMaxListed; ++i) {
    cameras.push_back(CameraObject(report.cameras[i]));
  }
  nlohmann::json attempts = nlohmann::json::array();
  if (!stalled) {
    for (std::size_t i = 0; i < report.attempts.size() && i < kMaxListed; ++i) {
      nlohmann::json attempt = CameraObject(report.attempts[i].camera);
      attempt["result"] = AttemptText(report.attempts[i].result);
      attempts.push_back(std::move(attempt));
    }
  }
  nlohmann::json detail = {
      {"camera_backend", backendName},
      {"reason", CameraFallbackReason(report, stalled)},
      {"cameras", std::move(cameras)},
      {"attempts", std::move(attempts)},
      {"cameras_count", report.cameras.size()},
      {"saved_camera", SavedText(report)},
      {"access_denied", report.access_denied},
      {"first_frame_wait_ms", report.first_frame_wait_ms},
  };
  if (!stalled) {
    detail["attempts_count"] = report.attempts.size();
    detail["trigger"] = TriggerText(report.trigger);
    detail["selection_ms"] = report.selection_ms;
  }
  return detail;
}

std::string CameraIdHash(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 of the text, cut to its first 6 bytes as 12 lowercase hex digits; "unavailable" when
  // the digest fails or is shorter.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 6) {
    return "unavailable";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(12);
  for (int i = 0; i < 6; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

namespace camera_fallback_detail {

// Joins texts with commas within 128 characters, leaving room for a ",+N" tail that counts the
// texts left out, including the one that did not fit. E.g. 40 copies of "usb": the 31st makes 123
// characters, and with 9 left it needs 3 more, so 126 fits. The 32nd would make 127 plus 3, so the
// result is 31 entries then ",+9". An empty list gives "none", and a first text too long alone
// gives just "+N".
std::string BoundedList(const std::vector<std::string>& texts) {
  if (texts.empty()) return "none";
  std::string joined;
  const std::size_t n = texts.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::string candidate = joined.empty() ? texts[i] : joined + "," + texts[i];
    const std::size_t rest = n - i - 1;
    const std::size_t reserve = rest > 0 ? std::to_string(rest).size() + 2 : 0;
    if (candidate.size() + reserve > kMaxListText) {
      const std::string tail = "+" + std::to_string(n - i);
      return joined.empty() ? tail : joined + "," + tail;
    }
    joined = std::move(candidate);
  }
  return joined;
}

}  // namespace camera_fallback_detail

// The backend name is asked for at each report, so it reflects the backend current at that moment.
CameraFallbackReporter::CameraFallbackReporter(std::function<std::string()> backendName)
    : backend_name(std::move(backendName)) {}

void CameraFallbackReporter::Began(const CameraSelectionReport& report, bool stalled) {
  // An engine without a camera backend reports nothing and leaves the outage id as it was.
  if (report.no_camera_backend) {
    PEXON_INFO("camera", "camera_fallback_shown not reported: this engine has no camera");
    return;
  }
  const std::string backend = backend_name();
  // A new id replaces any earlier outage id, even one never ended.
  outage_id = benchmark::UniqueId();

  // Begin and failure records of the fallback operation, then the begin of the recovery operation
  // that Ended or Abandoned closes.
  Submit({{"measurement", "camera_fallback_shown"}, {"operation_id", outage_id}});
  Submit(CameraFallbackShown(report, stalled, backend, outage_id));
  Submit(CameraRecoveredStart(outage_id, backend));

  const nlohmann::json detail = CameraFallbackDetail(report, stalled, backend);
  const std::string reason = CameraFallbackReason(report, stalled);
  PEXON_WARN("camera", "camera_fallback_shown outage={} {}", outage_id, detail.dump());
  // Breadcrumb and event failures are logged and not rethrown; the records submitted above go out
  // either way.
  try {
    AddEngineBreadcrumb("camera", "camera_fallback_shown", {{"reason", reason}});
    nlohmann::json context = PerformanceJournal::Instance().CommonContext();
    // A null common context is sent as an empty object.
    if (context.is_null()) context = nlohmann::json::object();
    CaptureEngineEventWithStructuredExtras(
        "warning", "camera.fallback", "camera_fallback_shown: " + reason,
        {{"reason", reason}, {"camera_backend", backend}, {"outage_id", outage_id}},
        {{"camera_fallback", detail}, {"performance_context", std::move(context)}});
  } catch (const std::exception& e) {
    PEXON_ERROR("camera", "camera_fallback_shown not sent to Sentry: {}", e.what());
  }
}

void CameraFallbackReporter::Ended(std::int64_t timeToRecoverMs, int retries,
                                   pexon::camera::CameraSelectionTrigger trigger) {
  // Without an open outage there is nothing to report; clearing the id afterwards makes a repeated
  // call do nothing.
  if (outage_id.empty()) return;
  const nlohmann::json record = CameraRecovered(outage_id, timeToRecoverMs, retries, trigger, backend_name());
  Submit(record);
  PEXON_INFO("camera", "camera_recovered {}", record.dump());
  try {
    AddEngineBreadcrumb("camera", "camera_recovered",
                        {{"time_to_recover_ms", timeToRecoverMs}, {"trigger", TriggerText(trigger)}});
  } catch (const std::exception& e) {
    PEXON_ERROR("camera", "camera_recovered breadcrumb not added: {}", e.what());
  }
  outage_id.clear();
}

void CameraFallbackReporter::Abandoned(std::int64_t elapsedMs) {
  if (outage_id.empty()) return;
  // Reports the recovery operation as "cancelled" with the elapsed milliseconds, then forgets the
  // outage.
  Record("camera_recovered", outage_id, "cancelled", static_cast<double>(elapsedMs), nlohmann::json::object(),
         {{"camera_backend", backend_name()}});
  outage_id.clear();
}

}  // namespace pexon::telemetry
