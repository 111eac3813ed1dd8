/*
 * Turns the frame loop's running camera counters into logged periods and operation observations.
 * Update runs once per tick and opens an operation when the camera becomes wanted. It ends the
 * operation when the camera is no longer wanted, once a changed setup has held for a second, or at
 * the 15-minute checkpoint, and cuts it into windows of about 10 s; Finish ends it at engine stop.
 * Open and Send bracket each operation, CloseWindow produces the periods and the worst-window
 * figures Send reports, and every emitted item goes into the returned Step.
 */
#include "telemetry/CameraDelivery.h"

#include <algorithm>

#include <fmt/format.h>

#include "telemetry/PerformanceObservation.h"

namespace pexon::telemetry {
namespace {

using Nanos = std::chrono::nanoseconds;

constexpr Nanos kWindow{10'000'000'000};
constexpr Nanos kOperation{900'000'000'000};
constexpr Nanos kSetupSettle{1'000'000'000};

// Counter growth; a counter that went back, e.g. from 10 to 7, gives 0 instead of wrapping around.
std::uint64_t Gain(std::uint64_t earlier, std::uint64_t later) { return later > earlier ? later - earlier : 0; }

double Millis(Nanos d) { return static_cast<double>(d.count()) / 1e6; }

constexpr const char* kMeasurement = "camera_delivery";

}  // namespace

CameraDeliveryPeriod CameraDeliveryPeriod::Between(const CameraDeliveryCounts& earlier,
                                                   const CameraDeliveryCounts& later, double durationMs) {
  CameraDeliveryPeriod p;
  p.durationMs = durationMs;
  p.cameraFrames = Gain(earlier.cameraFrames, later.cameraFrames);
  p.loopFrames = Gain(earlier.loopFrames, later.loopFrames);
  p.dropped = Gain(earlier.dropped, later.dropped);
  p.frameWaits = Gain(earlier.frameWaits, later.frameWaits);
  p.frameWaitHits = Gain(earlier.frameWaitHits, later.frameWaitHits);
  p.frameWaitMs = later.frameWaitMs > earlier.frameWaitMs ? later.frameWaitMs - earlier.frameWaitMs : 0.0;
  p.skippedNoCadence = Gain(earlier.skippedNoCadence, later.skippedNoCadence);
  p.skippedNoSlack = Gain(earlier.skippedNoSlack, later.skippedNoSlack);
  p.skippedNotDue = Gain(earlier.skippedNotDue, later.skippedNotDue);
  p.skippedLate = Gain(earlier.skippedLate, later.skippedLate);
  p.totals = later.totals.Since(earlier.totals);
  return p;
}

double CameraDeliveryPeriod::CameraFps() const {
  // Frames per second over the period, e.g. 300 frames in 10000 ms give 30; a zero or negative
  // duration gives 0.
  return durationMs <= 0.0 ? 0.0 : static_cast<double>(cameraFrames) * 1000.0 / durationMs;
}

double CameraDeliveryPeriod::LoopFps() const {
  return durationMs <= 0.0 ? 0.0 : static_cast<double>(loopFrames) * 1000.0 / durationMs;
}

const char* Name(CameraDeliveryEnd end) {
  switch (end) {
    case CameraDeliveryEnd::setup_changed: return "setup_changed";
    case CameraDeliveryEnd::checkpoint: return "checkpoint";
    case CameraDeliveryEnd::engine_stopped: return "engine_stopped";
    default: return "camera_off";
  }
}

CameraDeliveryRecord::CameraDeliveryRecord(std::function<std::string()> idSource) : idSource(std::move(idSource)) {}

CameraDeliveryRecord::Step CameraDeliveryRecord::Update(TimePoint now, bool cameraWanted,
                                                        const CameraDeliveryCounts& counts,
                                                        const CameraDeliverySetup& newSetup,
                                                        const CameraDeliveryOutput& output) {
  Step step;
  if (cameraWanted) {
    if (!open) {
      Open(step, now, counts, newSetup);
    } else if (newSetup == setup) {
      setupChangePending = false;
    } else {
      // A setup seen for the first time starts the settle clock and remembers the previous tick's
      // time and counters as the point where the old operation would end. A different new setup
      // restarts it, and a return to the current setup cancels it.
      if (!(setupChangePending && newSetup == pendingSetup)) {
        setupChangePending = true;
        pendingSetup = newSetup;
        pendingAt = lastAt;
        pendingCounts = lastCounts;
        pendingSince = now;
      }
      // The change takes effect only after the new setup has held for 1 s, so a short-lived setup
      // report does not split the operation.
      if (now - pendingSince >= kSetupSettle) ChangeSetup(step, output);
    }
  } else if (open) {
    Send(step, now, counts, output, CameraDeliveryEnd::camera_off);
  }

  // A window closes once it is longer than 10 s. At 15 minutes the operation is sent as a
  // checkpoint and reopened under a new id with a copy of the same setup.
  if (open && now - windowStart > kWindow) {
    CloseWindow(step, now, counts, true);
    if (now - periodStart >= kOperation) {
      const CameraDeliverySetup same = setup;
      Send(step, now, counts, output, CameraDeliveryEnd::checkpoint);
      Open(step, now, counts, same);
    }
  }
  // This tick's time and counters become the end point for a setup change first seen on the next
  // tick.
  lastAt = now;
  lastCounts = counts;
  return step;
}

CameraDeliveryRecord::Step CameraDeliveryRecord::Finish(TimePoint now, const CameraDeliveryCounts& counts,
                                                        const CameraDeliveryOutput& output) {
  Step step;
  if (open) Send(step, now, counts, output, CameraDeliveryEnd::engine_stopped);
  return step;
}

// Starts an operation at the given point: a new id, fresh period and window baselines, cleared
// worst-window figures and a begin observation holding only the measurement and id.
void CameraDeliveryRecord::Open(Step& step, TimePoint at, const CameraDeliveryCounts& counts,
                                const CameraDeliverySetup& newSetup) {
  open = true;
  setupChangePending = false;
  operationId = idSource();
  setup = newSetup;
  periodStart = windowStart = at;
  periodCounts = windowCounts = counts;
  windowsCount = 0;
  worstWindowCameraFps = 0.0;
  worstWindowDropped = 0;
  step.observations.push_back({{"measurement", kMeasurement}, {"operation_id", operationId}});
}

void CameraDeliveryRecord::ChangeSetup(Step& step, const CameraDeliveryOutput& output) {
  setupChangePending = false;
  // When no picture was taken between the operation start and the change point, the operation just
  // adopts the new setup and keeps its id.
  if (pendingCounts.totals.taken == periodCounts.totals.taken) {
    setup = pendingSetup;
    return;
  }
  TimePoint endAt = pendingAt;
  CameraDeliveryCounts endCounts = pendingCounts;
  // A change point before the current window start is moved to that start, so the ended operation
  // does not end before a window already cut from it. The new operation begins at that same point
  // and with those counters, not at now.
  if (pendingAt < windowStart) {
    endAt = windowStart;
    endCounts = windowCounts;
  }
  const CameraDeliverySetup next = pendingSetup;
  Send(step, endAt, endCounts, output, CameraDeliveryEnd::setup_changed);
  Open(step, endAt, endCounts, next);
}

void CameraDeliveryRecord::CloseWindow(Step& step, TimePoint now, const CameraDeliveryCounts& counts, bool full) {
  // The window start moves to now even when the duration is empty or negative, and such a window
  // is not logged. Only full windows count toward the worst figures: the first full window sets
  // the worst fps, and lower ones replace it.
  const CameraDeliveryPeriod period = CameraDeliveryPeriod::Between(windowCounts, counts, Millis(now - windowStart));
  windowStart = now;
  windowCounts = counts;
  if (period.durationMs <= 0.0) return;
  step.periods.push_back(period);
  if (full) {
    const double fps = period.CameraFps();
    if (windowsCount == 0 || worstWindowCameraFps > fps) worstWindowCameraFps = fps;
    worstWindowDropped = std::max(worstWindowDropped, period.dropped);
    ++windowsCount;
  }
}

void CameraDeliveryRecord::Send(Step& step, TimePoint now, const CameraDeliveryCounts& counts,
                                const CameraDeliveryOutput& output, CameraDeliveryEnd end) {
  // The last window counts as full only when it reached 10 s.
  CloseWindow(step, now, counts, now - windowStart >= kWindow);
  const CameraDeliveryPeriod p = CameraDeliveryPeriod::Between(periodCounts, counts, Millis(now - periodStart));

  nlohmann::json metrics = nlohmann::json::object();
  metrics["period_ms"] = p.durationMs;
  metrics["camera_frames_count"] = p.cameraFrames;
  metrics["loop_frames_count"] = p.loopFrames;
  metrics["camera_dropped_count"] = p.dropped;
  metrics["frame_wait_count"] = p.frameWaits;
  metrics["frame_wait_hit_count"] = p.frameWaitHits;
  metrics["frame_wait_ms"] = p.frameWaitMs;
  metrics["skipped_no_cadence_count"] = p.skippedNoCadence;
  metrics["skipped_no_slack_count"] = p.skippedNoSlack;
  metrics["skipped_not_due_count"] = p.skippedNotDue;
  metrics["skipped_late_count"] = p.skippedLate;
  metrics["camera_fps"] = p.CameraFps();
  metrics["loop_fps"] = p.LoopFps();
  metrics["windows_count"] = windowsCount;
  // Without any full window, the whole period's fps and dropped count are reported as the worst
  // window's.
  metrics["worst_window_camera_fps"] = windowsCount > 0 ? worstWindowCameraFps : p.CameraFps();
  metrics["worst_window_camera_dropped_count"] = windowsCount > 0 ? worstWindowDropped : p.dropped;
  metrics["target_fps"] = output.fps;
  metrics["width_count"] = output.width;
  metrics["height_count"] = output.height;
  metrics["camera_sent_count"] = p.totals.arrived + p.totals.OsDropped();
  metrics["camera_gap_count"] = p.totals.camera_gap;
  for (std::size_t kind = 0; kind < pexon::camera::kPictureLossKinds; ++kind) {
    const auto loss = static_cast<pexon::camera::PictureLoss>(kind);
    metrics[fmt::format("camera_lost_{}_count", pexon::camera::PictureLossName(loss))] = p.totals.lost[kind];
  }

  nlohmann::json dimensions = {
      {"camera_format", TelemetryCategory(setup.format, 128, "unknown")},
      {"camera_backend", setup.backend},
      {"camera_decode", setup.decode},
      {"camera_canvas", setup.canvas},
      {"gpu_name", setup.gpuName},
      {"reason", Name(end)},
  };

  step.observations.push_back({{"measurement", kMeasurement},
                               {"operation_id", operationId},
                               {"outcome", "success"},
                               {"duration_ms", p.durationMs},
                               {"metrics", std::move(metrics)},
                               {"dimensions", std::move(dimensions)}});
  // Clears open, so a later wanted tick starts a new operation unless the caller reopens at once.
  open = false;
}

std::string CameraDeliveryLogLine(const CameraDeliveryPeriod& p) {
  std::string lostBy;
  for (std::size_t kind = 0; kind < pexon::camera::kPictureLossKinds; ++kind) {
    if (p.totals.lost[kind] == 0) continue;
    if (!lostBy.empty()) lostBy += ',';
    lostBy += fmt::format("{}:{}", pexon::camera::PictureLossName(static_cast<pexon::camera::PictureLoss>(kind)),
                          p.totals.lost[kind]);
  }
  // Kinds with no lost pictures are left out and the rest are joined as kind:count pairs; all zero
  // gives "none". The average wait is the wait time over the wait count, e.g. 50 ms over 20 waits
  // is 2.50, and 0 without waits.
  if (lostBy.empty()) lostBy = "none";
  const double waitAvg = p.frameWaits == 0 ? 0.0 : p.frameWaitMs / static_cast<double>(p.frameWaits);
  return fmt::format(
      "[SYNC:CAMERA] {:.1f}s camera_fps={:.1f} loop_fps={:.1f} dropped={} waits={} hits={} wait_avg_ms={:.2f} "
      "no_wait=nocadence:{},noslack:{},notdue:{},late:{} sent={} lost_by={} camera_gap={}",
      p.durationMs / 1000.0, p.CameraFps(), p.LoopFps(), p.dropped, p.frameWaits, p.frameWaitHits, waitAvg,
      p.skippedNoCadence, p.skippedNoSlack, p.skippedNotDue, p.skippedLate, p.totals.arrived + p.totals.OsDropped(),
      lostBy, p.totals.camera_gap);
}

}  // namespace pexon::telemetry
