#pragma once
// Reports GPU keyer failures on the camera picture once per reason and green screen, and follows
// one recovery episode from the first reported failure until keying works again or is no longer
// asked for.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/clock/Clock.h"
#include "telemetry/ReporterSinks.h"

namespace pexon::telemetry {

enum class CameraKeyingFailureReason : std::int32_t { KeyerNotStarted = 0, KeyerFailed = 1, KeyerThrew = 2 };

// "keyer_not_started", "keyer_failed", "keyer_threw"; any other value "keyer_failed".
const char* CameraKeyingFailureReasonText(CameraKeyingFailureReason reason);

struct CameraKeyingFailure {
  CameraKeyingFailureReason reason = CameraKeyingFailureReason::KeyerFailed;
  std::string green_screen;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::string camera_canvas;  // "cpu" for the CPU picture path
  std::string why;            // free text, crash report only
};

class CameraKeyingFailures {
 public:
  virtual ~CameraKeyingFailures() = default;
  virtual void Failed(const CameraKeyingFailure& failure) = 0;
  virtual void KeyedAgain() = 0;
  virtual void NotAsked() = 0;
};

// No lock: its only client is the camera picture's keying step on the frame loop's thread.
class CameraKeyingFailureReporter : public CameraKeyingFailures {
 public:
  using SentryWarning = telemetry::SentryWarning;

  struct Destinations {
    JournalRecordDestination start;
    JournalRecordDestination finish;
    SentryDestination sentry;
  };

  struct Engine {
    std::string gpu_name;
    std::string gpu_driver;
    platform::Clock* clock = nullptr;  // not owned; must not be null
  };

  struct Open {
    std::string operation_id;
    nlohmann::json dimensions;
    std::int64_t started = 0;  // steady-clock nanoseconds
  };

  // Throws std::invalid_argument "CameraKeyingFailureReporter needs a clock" without a clock.
  CameraKeyingFailureReporter(Destinations destinations, Engine engine);

  void Failed(const CameraKeyingFailure& failure) override;
  void KeyedAgain() override;
  void NotAsked() override;

  // {"reason": ..., "green_screen": ...}
  static nlohmann::json Dimensions(const CameraKeyingFailure& failure);

 private:
  void Close(bool keyed);
  std::int64_t SteadyNanos() const;

  Destinations destinations_;
  Engine engine_;
  std::set<std::string> reported_;
  std::optional<Open> open_;
};

CameraKeyingFailureReporter::Destinations EngineCameraKeyingFailureDestinations();

}  // namespace pexon::telemetry
