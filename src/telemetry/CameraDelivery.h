#pragma once
// How well camera pictures reach the frame loop. The tick feeds the record once per tick with its
// running counters; the record cuts them into 10-second windows ("[SYNC:CAMERA]" log lines) and
// into operations ("camera_delivery" observations) that last from the moment the camera is
// wanted until it is turned off, its setup changes, 15 minutes pass or the engine stops. The
// record neither logs nor submits: every call returns a Step for the caller to log and submit.
// Used by the frame loop's thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "camera/PictureCounts.h"

namespace pexon::telemetry {

// The tick's running counters.
struct CameraDeliveryCounts {
  std::uint64_t cameraFrames = 0;      // camera pictures taken
  std::uint64_t loopFrames = 0;        // the loop's last processed frame number
  std::uint64_t dropped = 0;           // camera pictures lost
  std::uint64_t frameWaits = 0;        // waits for a camera frame
  std::uint64_t frameWaitHits = 0;     // waits that ended with a frame
  double frameWaitMs = 0.0;            // time spent in those waits
  std::uint64_t skippedNoCadence = 0;  // late-frame waits skipped: no camera cadence known
  std::uint64_t skippedNoSlack = 0;    // skipped: no time left before the deadline
  std::uint64_t skippedNotDue = 0;     // skipped: the next camera frame is not due in time
  std::uint64_t skippedLate = 0;       // skipped: the expected frame is already late
  pexon::camera::PictureCounts totals;
};

// The difference of two readings over a duration; fields that went backwards read 0.
struct CameraDeliveryPeriod {
  double durationMs = 0.0;
  std::uint64_t cameraFrames = 0;
  std::uint64_t loopFrames = 0;
  std::uint64_t dropped = 0;
  std::uint64_t frameWaits = 0;
  std::uint64_t frameWaitHits = 0;
  double frameWaitMs = 0.0;
  std::uint64_t skippedNoCadence = 0;
  std::uint64_t skippedNoSlack = 0;
  std::uint64_t skippedNotDue = 0;
  std::uint64_t skippedLate = 0;
  pexon::camera::PictureCounts totals;

  static CameraDeliveryPeriod Between(const CameraDeliveryCounts& earlier, const CameraDeliveryCounts& later,
                                      double durationMs);
  double CameraFps() const;
  double LoopFps() const;
};

struct CameraDeliverySetup {
  std::string format;
  std::string backend;
  std::string decode;
  std::string canvas;
  std::string gpuName;
  bool operator==(const CameraDeliverySetup&) const = default;
};

struct CameraDeliveryOutput {
  std::int32_t fps = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

enum class CameraDeliveryEnd : std::int32_t { camera_off = 0, setup_changed = 1, checkpoint = 2, engine_stopped = 3 };

// "camera_off", "setup_changed", "checkpoint", "engine_stopped"; any other value "camera_off".
const char* Name(CameraDeliveryEnd end);

class CameraDeliveryRecord {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Step {
    std::vector<CameraDeliveryPeriod> periods;  // closed windows, to log
    std::vector<nlohmann::json> observations;   // begin and terminal observations, to submit
  };

  explicit CameraDeliveryRecord(std::function<std::string()> idSource);

  Step Update(TimePoint now, bool cameraWanted, const CameraDeliveryCounts& counts, const CameraDeliverySetup& setup,
              const CameraDeliveryOutput& output);
  // Ends an open operation with "engine_stopped"; an empty step when none is open.
  Step Finish(TimePoint now, const CameraDeliveryCounts& counts, const CameraDeliveryOutput& output);

  bool IsOpen() const { return open; }
  const std::string& OperationId() const { return operationId; }
  const CameraDeliverySetup& Setup() const { return setup; }

 private:
  void Open(Step& step, TimePoint at, const CameraDeliveryCounts& counts, const CameraDeliverySetup& newSetup);
  void ChangeSetup(Step& step, const CameraDeliveryOutput& output);
  void CloseWindow(Step& step, TimePoint now, const CameraDeliveryCounts& counts, bool full);
  void Send(Step& step, TimePoint now, const CameraDeliveryCounts& counts, const CameraDeliveryOutput& output,
            CameraDeliveryEnd end);

  std::function<std::string()> idSource;
  bool open = false;
  std::string operationId;
  CameraDeliverySetup setup;
  TimePoint periodStart{};
  CameraDeliveryCounts periodCounts;
  TimePoint windowStart{};
  CameraDeliveryCounts windowCounts;
  std::uint64_t windowsCount = 0;
  double worstWindowCameraFps = 0.0;
  std::uint64_t worstWindowDropped = 0;
  TimePoint lastAt{};
  CameraDeliveryCounts lastCounts;
  bool setupChangePending = false;
  CameraDeliverySetup pendingSetup;
  TimePoint pendingAt{};
  CameraDeliveryCounts pendingCounts;
  TimePoint pendingSince{};
};

// The "[SYNC:CAMERA] ..." line of one period.
std::string CameraDeliveryLogLine(const CameraDeliveryPeriod& period);

}  // namespace pexon::telemetry
