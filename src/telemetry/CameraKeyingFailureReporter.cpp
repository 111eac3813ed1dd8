/*
 * Reports keyer failures and follows one recovery episode. Failed skips a reason and green-screen
 * pair it has already seen, sends a "camera_keying_failed" start and terminal, opens a
 * "camera_keying_recovered" start on the first failure of an episode, and sends a crash-report
 * warning. KeyedAgain and NotAsked close the open episode as success or cancelled, timing it with
 * the injected steady clock. The set of seen pairs is never cleared, so a pair reported once opens
 * no episode again, even after a recovery.
 */
#include "telemetry/CameraKeyingFailureReporter.h"

#include <stdexcept>

#include "logging/Log.h"
#include "telemetry/UniqueId.h"

namespace pexon::telemetry {
namespace {
constexpr const char* kFailed = "camera_keying_failed";
constexpr const char* kRecovered = "camera_keying_recovered";
}  // namespace

const char* CameraKeyingFailureReasonText(CameraKeyingFailureReason reason) {
  switch (reason) {
    case CameraKeyingFailureReason::KeyerNotStarted: return "keyer_not_started";
    case CameraKeyingFailureReason::KeyerThrew: return "keyer_threw";
    default: return "keyer_failed";
  }
}

CameraKeyingFailureReporter::CameraKeyingFailureReporter(Destinations destinations, Engine engine)
    : destinations_(std::move(destinations)), engine_(std::move(engine)) {
  // SteadyNanos dereferences the clock without a check, so a missing clock is refused here
  // instead.
  if (engine_.clock == nullptr) throw std::invalid_argument("CameraKeyingFailureReporter needs a clock");
}

nlohmann::json CameraKeyingFailureReporter::Dimensions(const CameraKeyingFailure& failure) {
  // Kept in Open and repeated on both the start and the terminal of the recovery record.
  return {{"reason", CameraKeyingFailureReasonText(failure.reason)}, {"green_screen", failure.green_screen}};
}

std::int64_t CameraKeyingFailureReporter::SteadyNanos() const {
  // Nanoseconds since the clock's own epoch; only differences between two readings are used.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(engine_.clock->SteadyNow().time_since_epoch()).count();
}

void CameraKeyingFailureReporter::Failed(const CameraKeyingFailure& failure) {
  const char* reason = CameraKeyingFailureReasonText(failure.reason);
  // The key looks like "keyer_threw|" followed by the green screen's name; a repeat returns before
  // anything is sent.
  if (!reported_.insert(std::string(reason) + "|" + failure.green_screen).second) return;

  const std::string operationId = benchmark::UniqueId();
  // For example width 1920 and height 1080 give "1920x1080".
  const std::string pictureSize = std::to_string(failure.width) + "x" + std::to_string(failure.height);
  const nlohmann::json terminal = {{"measurement", kFailed},
                                   {"operation_id", operationId},
                                   {"outcome", "failure"},
                                   {"metrics", nlohmann::json::object()},
                                   {"dimensions",
                                    {{"reason", reason},
                                     {"green_screen", failure.green_screen},
                                     {"picture_size", pictureSize},
                                     {"camera_canvas", failure.camera_canvas},
                                     {"gpu_name", engine_.gpu_name}}}};
  PEXON_INFO("frame", "camera_keying_failed sent: {}", detail::CompactJson(terminal));
  if (destinations_.start) destinations_.start({{"measurement", kFailed}, {"operation_id", operationId}});
  if (destinations_.finish) destinations_.finish(terminal);

  // Only the first reported failure opens an episode. A later failure with another key sends its
  // own failure record, but the recovery keeps the first failure's id and dimensions.
  if (!open_) {
    // The recovery record reuses the failure's operation id under a different measurement name.
    open_ = Open{operationId, Dimensions(failure), SteadyNanos()};
    if (destinations_.start) {
      destinations_.start(
          {{"measurement", kRecovered}, {"operation_id", operationId}, {"dimensions", open_->dimensions}});
    }
  }

  // Without a crash-report destination, the failure records and the recovery start are still sent.
  if (!destinations_.sentry) return;
  SentryWarning warning;
  warning.message = std::string(kFailed) + ": " + reason + " " + failure.green_screen;
  warning.fields = {{"reason", reason},
                    {"green_screen", failure.green_screen},
                    {"picture_size", pictureSize},
                    {"camera_canvas", failure.camera_canvas}};
  warning.extras = {{kFailed,
                     {{"reason", reason},
                      {"green_screen", failure.green_screen},
                      {"picture_size", pictureSize},
                      {"camera_canvas", failure.camera_canvas},
                      {"why", failure.why},
                      {"gpu_name", engine_.gpu_name},
                      {"gpu_driver", detail::DriverText(engine_.gpu_driver)},
                      {"operation_id", operationId}}}};
  destinations_.sentry(warning);
}

void CameraKeyingFailureReporter::KeyedAgain() { Close(true); }

void CameraKeyingFailureReporter::NotAsked() { Close(false); }

void CameraKeyingFailureReporter::Close(bool keyed) {
  // With no open episode this does nothing, so it may be called repeatedly.
  if (!open_) return;
  // Integer division truncates, for example 2,999,999 ns gives 2 ms.
  const std::int64_t durationMs = (SteadyNanos() - open_->started) / 1'000'000;
  nlohmann::json metrics = nlohmann::json::object();
  // Only a success carries time_to_recover_ms; a cancelled episode has duration_ms alone.
  if (keyed) metrics["time_to_recover_ms"] = durationMs;
  const nlohmann::json terminal = {{"measurement", kRecovered},
                                   {"operation_id", open_->operation_id},
                                   {"outcome", keyed ? "success" : "cancelled"},
                                   {"duration_ms", durationMs},
                                   {"metrics", std::move(metrics)},
                                   {"dimensions", open_->dimensions}};
  PEXON_INFO("frame", "camera_keying_recovered sent: {}", detail::CompactJson(terminal));
  if (destinations_.finish) destinations_.finish(terminal);
  // Cleared only after sending, so the next failure with a key not yet seen can open a new
  // episode.
  open_.reset();
}

CameraKeyingFailureReporter::Destinations EngineCameraKeyingFailureDestinations() {
  CameraKeyingFailureReporter::Destinations destinations;
  // Starts and terminals both go through the same single-record submission.
  destinations.start = [](const nlohmann::json& record) { detail::SubmitRecord(record); };
  destinations.finish = [](const nlohmann::json& record) { detail::SubmitRecord(record); };
  destinations.sentry = [](const SentryWarning& warning) {
    static constexpr const char* kCrumb[] = {"reason", "green_screen", "picture_size"};
    static constexpr detail::SentryRoute kRoute{kFailed, "camera", kCrumb, std::size(kCrumb), "camera.keying_failed",
                                                "frame"};
    detail::SendToSentry(kRoute, warning);
  };
  return destinations;
}

}  // namespace pexon::telemetry
