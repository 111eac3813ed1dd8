/*
 * Drives one camera through a single action thread. Switches and reloads are queued as requests,
 * run one at a time on that thread, and answered through a one-shot promise that the waiting
 * caller may give up on. At launch and on re-selection the thread tries cameras in saved priority
 * order, opening each through a time-bounded opener and waiting a fixed time for a first picture;
 * it shows a fallback picture when none works. Capture callbacks wrap or copy pixel buffers into
 * frames published to a mailbox that readers take from. The device list, error record, report and
 * gap counter each have their own mutex, and changes are pushed to the device state store.
 */
#include "device/camera/AVFoundationCamera.h"

#include <exception>
#include <utility>

#include "camera/CameraState.h"
#include "device/CameraSelector.h"
#include "device/DeviceStateStore.h"
#include "device/camera/BoundedSessionOpener.h"
#include "device/linux/V4L2HotplugMonitor.h"
#include "device/off/NoCameraPicture.h"
#include "logging/Log.h"
#include "spans/Spans.h"
#include "platform/MainRunLoop.h"
#include "platform/Threads.h"
#include "platform/clock/Clock.h"
#include "platform/gpu/soft/SoftGpu.h"
#include "session/SessionConfig.h"

using pexon::camera::ActionAnswer;
using pexon::camera::CameraActionQueue;
using pexon::camera::CameraActionRequest;
using pexon::camera::CameraAttempt;
using pexon::camera::CameraAttemptResult;
using pexon::camera::CameraSelectionReport;
using pexon::camera::CameraSelectionTrigger;
using pexon::camera::MacCameraDevice;
using pexon::camera::NoCameraReason;
using pexon::camera::PictureLoss;

namespace {

constexpr const char* kLog = "camera";

// Maps the code recorded during a failed open to the result kept in the selection report. Both
// in-use codes count as InUse, and any other code, including kCameraErrorNone, counts as
// OpenFailed.
CameraAttemptResult ClassifyFailedOpen(CameraErrorCode code) {
  switch (code) {
    case kCameraErrorInUse:
    case kCameraErrorInUseOther:
      return CameraAttemptResult::InUse;
    case kCameraErrorAccessDenied:
      return CameraAttemptResult::AccessDenied;
    case kCameraErrorNotFound:
      return CameraAttemptResult::Missing;
    default:
      return CameraAttemptResult::OpenFailed;
  }
}

// Adds one report entry for each listed camera whose index matches, so an index not in cameras
// adds nothing.
void AddAttempt(CameraSelectionReport& report, const std::vector<CameraInfo>& cameras, int index,
                CameraAttemptResult result) {
  for (const auto& camera : cameras) {
    if (camera.index == index) report.attempts.push_back(CameraAttempt{camera, result});
  }
}

}  // namespace

namespace pexon::camera {

// state_ moves from 0 to exactly one of 1 (answered) or 2 (abandoned). The compare-exchange lets
// only the first of give and abandon win, so the promise is set at most once and never after the
// waiter has given up.
bool ActionAnswer::give(bool outcome) {
  int expected = 0;
  if (!state_.compare_exchange_strong(expected, 1)) return false;
  promise_.set_value(outcome);
  return true;
}

// A false return means give already won, so a value is ready in the future.
bool ActionAnswer::abandon() {
  int expected = 0;
  return state_.compare_exchange_strong(expected, 2);
}

void CameraActionQueue::push(CameraActionRequest request) {
  std::vector<std::shared_ptr<ActionAnswer>> superseded;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new switch removes every queued switch, so only the latest pick runs, while reloads keep
    // their place. Example: [switch A, reload, switch B] plus switch C becomes [reload, switch C],
    // and A and B are answered false.
    if (request.kind == CameraActionRequest::kSwitch) {
      for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->kind == CameraActionRequest::kSwitch) {
          if (it->done) superseded.push_back(it->done);
          it = queue_.erase(it);
        } else {
          ++it;
        }
      }
    }
    queue_.push_back(std::move(request));
  }
  wake_.notify_one();
  // Superseded waiters are answered after the queue lock is released, so no promise is set while
  // mutex_ is held.
  for (auto& answer : superseded) answer->give(false);
}

std::optional<CameraActionRequest> CameraActionQueue::pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  CameraActionRequest request = std::move(queue_.front());
  queue_.pop_front();
  return request;
}

bool CameraActionQueue::waitForAction(std::chrono::milliseconds timeout,
                                      const std::atomic<bool>& running) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns once a request is queued, running turns false, or the timeout passes. stop relies on
  // the notify_all in cancelPending to end this wait early.
  wake_.wait_for(lock, timeout, [&] { return !queue_.empty() || !running.load(); });
  return !queue_.empty();
}

void CameraActionQueue::cancelPending() {
  std::deque<CameraActionRequest> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The queue is swapped out under the lock and answered outside it, so a give never runs with
    // mutex_ held.
    taken.swap(queue_);
  }
  for (auto& request : taken) {
    if (request.done) request.done->give(false);
  }
  wake_.notify_all();
}

// Removes a request only while it is still queued. It returns false once the action thread has
// popped the request, which tells the caller the request is running or done.
bool CameraActionQueue::withdraw(const std::shared_ptr<ActionAnswer>& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->done == answer) {
      queue_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace pexon::camera

// Each open is bounded by openBoundMs through BoundedSessionOpener. An empty pictureSource is
// replaced with NoCameraPicture, so writeFallbackImage always has a source to call.
AVFoundationCamera::AVFoundationCamera(
    std::unique_ptr<pexon::camera::MacCaptureSessionOpener> opener,
    pexon::device::DeviceStateStore* store, pexon::camera::CameraStateTracker* tracker,
    pexon::platform::Clock& clock, int openBoundMs, PictureSource pictureSource,
    RequestWaits waits)
    : opener_(std::make_unique<pexon::camera::BoundedSessionOpener>(
          std::move(opener), std::chrono::milliseconds(openBoundMs))),
      store_(store),
      tracker_(tracker),
      clock_(clock),
      pictureSource_(pictureSource ? std::move(pictureSource)
                                   : PictureSource(&pexon::camera::NoCameraPicture)),
      waits_(waits) {}

// stop joins the action thread first, so no action is touching session_ when it is released.
// Pending pick saves are flushed before the hotplug monitor is destroyed.
AVFoundationCamera::~AVFoundationCamera() {
  stop();
  session_.reset();
  pickSaver_.flush();
  hotplug_.reset();
}

// ---- start-up, start and stop ---------------------------------------------------------------

bool AVFoundationCamera::initialize() {
  std::string message;
  // Devices are listed only when permission is Granted; otherwise the list stays empty. The method
  // returns true either way, and any problem goes to the error record and the store.
  const pexon::camera::CameraPermission permission = opener_->permission(message);
  std::vector<MacCameraDevice> listed;
  if (permission == pexon::camera::CameraPermission::Granted) listed = opener_->list();
  recordStartupStatus(pexon::camera::DecideCameraInit(permission, !listed.empty()), message);
  {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    devices_ = std::move(listed);
  }
  publishDeviceState();
  return true;
}

void AVFoundationCamera::recordStartupStatus(CameraErrorCode code, const std::string& message) {
  // Only these two decisions leave an error. Any other code records nothing here.
  if (code == kCameraErrorNoCamera) {
    PEXON_WARN(kLog,
               "No cameras found during initialization; starting without a camera and awaiting "
               "runtime selection");
    SetError(kCameraErrorNoCamera, "No cameras found");
  } else if (code == kCameraErrorAccessDenied) {
    PEXON_WARN(kLog,
               "Camera permission unavailable; starting without a camera so the permission gate "
               "can recover: {}",
               message);
    SetError(kCameraErrorAccessDenied, message);
  }
}

void AVFoundationCamera::start() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  if (running_.load()) {
    PEXON_WARN(kLog, "Already running");
    return;
  }
  // running_ is set before the thread starts because the thread's loop exits as soon as it reads
  // false.
  running_.store(true);
  actionThread_ = std::thread([this] { actionThreadFunc(); });
  PEXON_INFO(kLog, "Action thread started");
}

void AVFoundationCamera::stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  if (!running_.load()) return;
  PEXON_INFO(kLog, "Stopping action thread...");
  running_.store(false);
  // The first cancel answers waiting callers false and wakes the action thread from waitForAction.
  // The second, after the join, answers requests pushed while the thread was winding down, which
  // would otherwise never be popped.
  actions_.cancelPending();
  if (actionThread_.joinable()) actionThread_.join();
  actions_.cancelPending();
  PEXON_INFO(kLog, "Stopped");
}

void AVFoundationCamera::setDesiredResolution(int width, int height) {
  desiredWidth_.store(width);
  desiredHeight_.store(height);
  PEXON_INFO(kLog, "  Capture resolution: {}x{}", width, height);
}

void AVFoundationCamera::setDesiredFps(int fps) {
  // A non-positive rate becomes 30 fps. The stored width, height and rate are read at the next
  // open, not applied to a running session.
  desiredFps_.store(fps <= 0 ? 30 : fps);
  PEXON_INFO(kLog, "  Capture frame rate: {} fps", desiredFps_.load());
}

// ---- the action thread ----------------------------------------------------------------------

void AVFoundationCamera::actionThreadFunc() {
  pexon::platform::NameCurrentThread("avf-camera", true);
  try {
    // The launch selection runs on this thread before any queued action, so requests made during
    // start-up wait behind it.
    activateWithPriority(getAvailableCameras(), CameraSelectionTrigger::Launch, std::string());
    publishDeviceState();
    PEXON_INFO(kLog, "  Action thread running");
    while (running_.load()) {
      // The 100 ms wait bounds how late a stop is noticed when no wake arrives.
      if (actions_.waitForAction(std::chrono::milliseconds(100), running_)) runPendingActions();
    }
    // The camera is closed on the same thread that opened it, before the thread exits.
    deactivateCurrentCamera();
    publishDeviceState();
    PEXON_INFO(kLog, "Action thread exiting normally");
  } catch (const std::exception& e) {
    PEXON_ERROR(kLog, "FATAL exception in action thread: {}", e.what());
  } catch (...) {
    PEXON_ERROR(kLog, "FATAL unknown exception in action thread");
  }
}

// Drains the queue one request at a time and stops between requests once running_ is false. A
// request of any other kind is answered false.
void AVFoundationCamera::runPendingActions() {
  while (running_.load()) {
    std::optional<CameraActionRequest> request = actions_.pop();
    if (!request) return;
    PEXON_INFO(kLog, "Processing action from queue");
    if (request->kind == CameraActionRequest::kSwitch) {
      runSwitch(*request);
    } else if (request->kind == CameraActionRequest::kReload) {
      runReload(*request);
    } else if (request->done) {
      request->done->give(false);
    }
  }
}

// Returns true without reopening when the device at index is already the active one. The entry is
// copied under deviceMutex_, so a concurrent reload cannot change it during the open.
bool AVFoundationCamera::activateCamera(int index) {
  MacCameraDevice device;
  {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    if (index < 0 || index >= static_cast<int>(devices_.size())) {
      PEXON_ERROR(kLog, "Invalid camera index: {}", index);
      return false;
    }
    device = devices_[static_cast<std::size_t>(index)];
    if (!activeUniqueId_.empty() && device.unique_id == activeUniqueId_) return true;
  }
  if (tracker_) {
    tracker_->Opening(device.unique_id, lastTrigger_.load() == CameraSelectionTrigger::UserSelect);
  }
  // The old session is closed before the new one opens. awaitingFirstPicture_ is set so that the
  // next real frame through publishFrame reports FirstPicture to the tracker.
  deactivateCurrentCamera();
  mailbox_.startCounting();
  awaitingFirstPicture_.store(true);
  const pexon::camera::CaptureRequest request{desiredWidth_.load(), desiredHeight_.load(),
                                              desiredFps_.load()};
  session_ = opener_->open(device, request, *this);
  // On failure the previous camera is already closed, so nothing is active.
  if (!session_) return false;
  setActiveCameraState(device.name, device.unique_id);
  capturing_.store(true);
  ClearError();
  return true;
}

// Resets everything tied to one session. framesPublished_ returns to 0, so waitForFirstFrame needs
// a frame from the next session, and the gap counter is reset until startFramePeriod supplies a
// new period.
void AVFoundationCamera::deactivateCurrentCamera() {
  session_.reset();
  capturing_.store(false);
  clearActiveCameraState();
  framesPublished_.store(0);
  mailbox_.clear();
  std::lock_guard<std::mutex> lock(gapMutex_);
  gapCounter_.SetPeriod(0);
  gapCounter_.Reset();
}

bool AVFoundationCamera::waitForFirstFrame() {
  // Succeeds once a frame has been published and the mailbox holds no placeholder. It also ends
  // early when running_ turns false, which is returned as failure so callers can check running_ to
  // tell a stop from a silent camera.
  const bool ended = clock_.PollFor(kFirstPictureWait, [this] {
    return !running_.load() || (framesPublished_.load() > 0 && !mailbox_.placeholderHeld());
  });
  return ended && running_.load();
}

bool AVFoundationCamera::activateWithPriority(const std::vector<CameraInfo>& cameras,
                                              CameraSelectionTrigger trigger,
                                              const std::string& previousUniqueId) {
  const auto started = std::chrono::steady_clock::now();
  const CameraPriorityResult priority =
      CameraSelector::BuildPriorityList(SessionConfigLoader::GetDevicesPath(), cameras);

  CameraSelectionReport report;
  report.trigger = trigger;
  report.cameras = cameras;
  report.saved_camera = priority.saved_camera;
  report.access_denied = !opener_->accessGranted();
  report.no_camera_backend = false;
  report.first_frame_wait_ms = static_cast<std::int32_t>(kFirstPictureWait.count());
  lastTrigger_.store(trigger);

  bool picture = false;
  bool closing = false;
  // Tries cameras in the saved priority order until one delivers a picture, recording each outcome
  // in the report. Example: for order [2, 0] with camera 2 busy, 2 is recorded as InUse, then 0 as
  // Delivered if a frame arrives within kFirstPictureWait.
  for (const int index : priority.order) {
    if (!running_.load()) {
      closing = true;
      break;
    }
    PEXON_INFO(kLog, "Trying camera [{}]", index);
    {
      std::lock_guard<std::mutex> lock(errorMutex_);
      // attemptError_ is cleared before each try, so the code taken after a failed open belongs to
      // this attempt only.
      attemptError_ = kCameraErrorNone;
    }
    if (!activateCamera(index)) {
      PEXON_WARN(kLog, "Camera [{}] failed to activate, skipping", index);
      AddAttempt(report, cameras, index, ClassifyFailedOpen(takeAttemptError()));
      continue;
    }
    if (waitForFirstFrame()) {
      AddAttempt(report, cameras, index, CameraAttemptResult::Delivered);
      PEXON_INFO(kLog, "Camera [{}] delivering frames", index);
      picture = true;
      break;
    }
    if (!running_.load()) {
      closing = true;
      break;
    }
    PEXON_WARN(kLog, "Camera [{}] produced no frames in {}ms", index, kFirstPictureWait.count());
    AddAttempt(report, cameras, index, CameraAttemptResult::NoFrameWithinWait);
  }
  // Running out of candidates while stopping also counts as closing, so no report or fallback
  // picture is produced during shutdown.
  if (!picture && !running_.load()) closing = true;

  if (closing) {
    PEXON_INFO(kLog, "Camera selection ended: the camera is closing");
    return false;
  }
  report.selection_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
  // The reason is computed before the report is moved into lastSelection_.
  const NoCameraReason reason = pexon::camera::NoCameraReasonFor(report, previousUniqueId);
  setLastSelection(std::move(report));
  if (picture) return true;
  PEXON_WARN(kLog, "No camera available, showing fallback image");
  writeFallbackImage(reason);
  return false;
}

bool AVFoundationCamera::requestSwitch(const std::string& uniqueId) {
  PEXON_INFO(kLog, "Switch camera request: {}", uniqueId);
  auto answer = std::make_shared<ActionAnswer>();
  actions_.push(CameraActionRequest{CameraActionRequest::kSwitch, uniqueId, answer,
                                    CameraSelectionTrigger::UserSelect});
  // Each path reads the future at most once, as get on a std::future allows.
  const auto deadline = std::chrono::steady_clock::now() + waits_.switchWait;
  if (answer->future().wait_until(deadline) == std::future_status::ready) {
    return answer->future().get();
  }
  // A switch that has not started is taken back, so the caller told "false" never finds the
  // camera switched later. One that is running finishes, but its pick is kept only when its
  // caller still waits for it.
  const bool withdrawn = actions_.withdraw(answer);
  // If withdraw fails, the action thread already has the request, and abandon settles the race
  // with give. Winning means the late outcome is discarded and its pick never saved; losing means
  // give already set a value, which is returned below.
  if (withdrawn || answer->abandon()) {
    PEXON_ERROR(kLog, "Switch request timed out for {}", uniqueId);
    return false;
  }
  return answer->future().get();
}

bool AVFoundationCamera::switchCameraByUniqueId(const std::string& uniqueId) {
  // Only a camera in the current list is queued. The error is set only while nothing captures, so
  // a missing saved id does not overwrite the state of a working stream.
  if (indexOfCamera(uniqueId) >= 0) return requestSwitch(uniqueId);
  PEXON_WARN(kLog,
             "Saved camera id not in current device list: '{}' (USB topology likely shifted; "
             "caller will name-fallback)",
             uniqueId);
  if (!isCapturing()) {
    SetError(kCameraErrorNotFound, uniqueId.empty()
                                       ? "No camera identifier provided"
                                       : "Saved camera not found (unplugged or renamed)");
  }
  return false;
}

CameraResolutionResult AVFoundationCamera::switchCameraByHints(const CameraSelectionHints& hints) {
  if (hints.unique_id.empty() && hints.camera_name.empty()) {
    if (!isCapturing()) SetError(kCameraErrorNotFound, "No camera identifier or name provided");
    return CameraResolutionResult{};
  }
  const std::vector<CameraInfo> cameras = getAvailableCameras();
  CameraResolutionResult result = pexon::camera::ResolveCameraByHints(cameras, hints);
  if (result.found) {
    // A resolved camera that fails to switch is reported as not found, and recovered_by_name is
    // cleared to match.
    if (!requestSwitch(result.unique_id)) {
      result.found = false;
      result.recovered_by_name = false;
    }
    return result;
  }
  if (!isCapturing()) SetError(kCameraErrorNotFound, "Saved camera not found");
  PEXON_INFO(kLog, "Camera resolver miss (id_hint='{}', name_hint='{}', cameras={}, capturing={})",
             hints.unique_id, hints.camera_name, cameras.size(), isCapturing());
  return result;
}

bool AVFoundationCamera::reloadCameras() {
  PEXON_INFO(kLog, "Reload cameras request");
  auto answer = std::make_shared<ActionAnswer>();
  actions_.push(CameraActionRequest{CameraActionRequest::kReload, std::string(), answer,
                                    CameraSelectionTrigger::UserSelect});
  const auto deadline = std::chrono::steady_clock::now() + waits_.reloadWait;
  // A reload is never withdrawn from the queue. A timed-out reload still runs later, but its give
  // fails because abandon already won, so its outcome is dropped.
  if (answer->future().wait_until(deadline) == std::future_status::ready ||
      !answer->abandon()) {
    return answer->future().get();
  }
  PEXON_ERROR(kLog, "Reload cameras timed out");
  return false;
}

void AVFoundationCamera::requestReloadAsync(CameraSelectionTrigger trigger) {
  // No answer is attached and nothing is queued once stopped, so the caller never waits.
  if (!running_.load()) return;
  actions_.push(CameraActionRequest{CameraActionRequest::kReload, std::string(), nullptr, trigger});
}

void AVFoundationCamera::runSwitch(CameraActionRequest& request) {
  bool outcome = false;
  try {
    PEXON_INFO(kLog, "Processing SWITCH action to {}", request.unique_id);
    // The previous id is read before activateCamera closes that camera, so a failed switch can
    // reopen it.
    const std::string previous = getCurrentCameraUniqueId();
    const int index = indexOfCamera(request.unique_id);
    lastTrigger_.store(request.trigger);
    bool opened = false;
    if (index >= 0) {
      opened = activateCamera(index);
    } else {
      PEXON_ERROR(kLog, "Camera {} is no longer connected", request.unique_id);
    }
    // An opened camera counts as success even when no frame arrives within the wait; only the log
    // records that.
    if (opened) {
      outcome = true;
      if (!waitForFirstFrame()) {
        PEXON_WARN(kLog, "Camera {} produced no frames in {}ms", request.unique_id,
                   kFirstPictureWait.count());
      }
      PEXON_INFO(kLog, "Camera switched successfully");
    } else if (!previous.empty() && previous != request.unique_id) {
      PEXON_ERROR(kLog, "Failed to switch camera, restoring previous camera {}", previous);
      const LastCameraError failed = GetLastCameraError();
      if (activateCamera(indexOfCamera(previous))) {
        if (failed.set) SetError(failed.code, failed.message);
      } else {
        PEXON_ERROR(kLog, "Failed to restore previous camera {}", previous);
      }
    }
  } catch (const std::exception& e) {
    PEXON_ERROR(kLog, "Exception during switch: {}", e.what());
  }
  publishDeviceState();
  // A request without a waiter counts as answered. The pick is remembered only when the waiter
  // accepted the outcome, so a caller told false after a timeout never has this camera saved.
  const bool answered = !request.done || request.done->give(outcome);
  if (outcome && answered) {
    std::string name;
    {
      std::lock_guard<std::mutex> lock(deviceMutex_);
      name = activeName_;
    }
    pickSaver_.post([name, id = request.unique_id] { CameraSelector::RememberPick(name, id); });
  }
}

void AVFoundationCamera::runReload(CameraActionRequest& request) {
  bool outcome = false;
  try {
    PEXON_INFO(kLog, "Processing RELOAD action");
    std::vector<MacCameraDevice> listed = opener_->list();
    const std::string current = getCurrentCameraUniqueId();
    // The stream is kept only when the current camera is capturing real frames, not a placeholder,
    // and the new list still has it unsuspended. A fallback picture or a suspended device forces
    // re-selection.
    bool keep = !current.empty() && isCapturing() && !mailbox_.placeholderHeld();
    if (keep) {
      keep = false;
      for (const auto& device : listed) {
        if (device.unique_id == current && !device.suspended) keep = true;
      }
    }
    const std::vector<CameraInfo> cameras = pexon::camera::ToCameraInfoList(listed);
    {
      std::lock_guard<std::mutex> lock(deviceMutex_);
      // devices_ is replaced before any re-selection because activateCamera reads entries from it.
      devices_ = std::move(listed);
    }
    PEXON_INFO(kLog, "Reloaded {} camera(s)", cameras.size());
    if (keep) {
      PEXON_INFO(kLog, "Active camera still present, keeping stream");
      outcome = true;
    } else {
      PEXON_INFO(kLog, "Active camera gone or none active, re-selecting");
      deactivateCurrentCamera();
      outcome = activateWithPriority(cameras, request.trigger, current);
    }
  } catch (const std::exception& e) {
    PEXON_ERROR(kLog, "Exception during reload: {}", e.what());
    outcome = false;
  }
  publishDeviceState();
  if (request.done) request.done->give(outcome);
}

// ---- device state ---------------------------------------------------------------------------

std::vector<CameraInfo> AVFoundationCamera::getAvailableCameras() const {
  std::lock_guard<std::mutex> lock(deviceMutex_);
  return pexon::camera::ToCameraInfoList(devices_);
}

int AVFoundationCamera::getCameraCount() const {
  std::lock_guard<std::mutex> lock(deviceMutex_);
  return static_cast<int>(devices_.size());
}

// Returns the device's own index field rather than its position in devices_, and -1 for an empty
// or unknown id.
int AVFoundationCamera::indexOfCamera(const std::string& uniqueId) const {
  if (uniqueId.empty()) return -1;
  std::lock_guard<std::mutex> lock(deviceMutex_);
  for (const auto& device : devices_) {
    if (device.unique_id == uniqueId) return device.index;
  }
  return -1;
}

std::string AVFoundationCamera::getCurrentCameraUniqueId() const {
  std::lock_guard<std::mutex> lock(deviceMutex_);
  return activeUniqueId_;
}

int AVFoundationCamera::getCurrentCameraIndex() const {
  return indexOfCamera(getCurrentCameraUniqueId());
}

void AVFoundationCamera::setActiveCameraState(const std::string& name,
                                              const std::string& uniqueId) {
  std::lock_guard<std::mutex> lock(deviceMutex_);
  activeName_ = name;
  activeUniqueId_ = uniqueId;
}

void AVFoundationCamera::clearActiveCameraState() {
  std::lock_guard<std::mutex> lock(deviceMutex_);
  activeName_.clear();
  activeUniqueId_.clear();
}

void AVFoundationCamera::setLastSelection(CameraSelectionReport report) {
  std::lock_guard<std::mutex> lock(reportMutex_);
  lastSelection_ = std::move(report);
}

CameraSelectionReport AVFoundationCamera::lastSelection() const {
  std::lock_guard<std::mutex> lock(reportMutex_);
  return lastSelection_;
}

CameraSelectionTrigger AVFoundationCamera::lastTrigger() const { return lastTrigger_.load(); }

// The device snapshot and the error are read under their own mutexes, one after the other.
// SetError and ClearError call this only after releasing errorMutex_, so the two locks are never
// held together here.
void AVFoundationCamera::publishDeviceState() {
  if (!store_) return;
  pexon::device::CameraSlice slice;
  {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    slice.cameras = pexon::camera::ToCameraInfoList(devices_);
    if (!activeUniqueId_.empty()) {
      slice.selected = pexon::device::CameraIdentity{activeUniqueId_, activeName_};
    }
  }
  const LastCameraError error = GetLastCameraError();
  if (error.set) slice.error = pexon::device::DeviceError{error.code, error.message};
  store_->CommitCameras(std::move(slice));
}

void AVFoundationCamera::setHotplugCallback(std::function<void()> callback) {
  // Any existing monitor is destroyed before a new one starts. An empty callback just turns
  // hotplug watching off.
  hotplug_.reset();
  if (!callback) return;
  hotplug_ = std::make_unique<pexon::camera::CameraHotplugMonitorMac>(std::move(callback));
  hotplug_->Start();
}

// ---- the error record -----------------------------------------------------------------------

LastCameraError AVFoundationCamera::GetLastCameraError() const {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return lastError_.set ? lastError_ : LastCameraError{};
}

void AVFoundationCamera::SetError(CameraErrorCode code, const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    lastError_ = LastCameraError{true, code, message};
    // attemptError_ is set as well, so activateWithPriority can classify a failed open. ClearError
    // leaves it untouched.
    attemptError_ = code;
  }
  PEXON_WARN(kLog, "SetError: code={} msg={}", static_cast<int>(code), message);
  publishDeviceState();
}

void AVFoundationCamera::ClearError() {
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    lastError_ = LastCameraError{};
  }
  publishDeviceState();
}

CameraErrorCode AVFoundationCamera::takeAttemptError() {
  std::lock_guard<std::mutex> lock(errorMutex_);
  // The read and the reset happen in one step, so each code is classified once.
  return std::exchange(attemptError_, kCameraErrorNone);
}

void AVFoundationCamera::reportError(CameraErrorCode code, const std::string& message) {
  SetError(code, message);
}

// ---- samples and frames ---------------------------------------------------------------------

std::uint64_t AVFoundationCamera::observeGap(std::optional<std::int64_t> timeUs) {
  std::lock_guard<std::mutex> lock(gapMutex_);
  return gapCounter_.Observe(timeUs);
}

void AVFoundationCamera::startFramePeriod(std::int64_t periodUs) {
  std::lock_guard<std::mutex> lock(gapMutex_);
  gapCounter_.SetPeriod(periodUs);
  gapCounter_.Reset();
}

void AVFoundationCamera::deliverPixelBuffer(pexon::camera::CapturePixelBuffer* buffer,
                                            std::optional<std::int64_t> timeUs) {
  // Frames are stamped with this clock's time on arrival. The sample's timeUs only feeds gap
  // counting.
  const std::int64_t now = clock_.NowUs();
  mailbox_.countArrival();
  if (const std::uint64_t gap = observeGap(timeUs); gap > 0) mailbox_.countGap(gap);

  CameraFrame frame;
  // The zero-copy wrap is tried first. The copy below is the fallback, and its warning is logged
  // only once per camera object.
  if (buffer != nullptr && pexon::camera::WrapPixelBufferAsCameraFrame(buffer, frame)) {
    frame.layout.width = frame.picture.cols;
    frame.layout.height = frame.picture.rows;
    frame.timestamp = now;
    publishFrame(std::move(frame));
    return;
  }
  if (!wrapFailureLogged_.exchange(true)) {
    PEXON_WARN(kLog, "Zero-copy wrap failed (format {} / lock); falling back to frame copy",
               buffer != nullptr ? buffer->PixelFormat() : 0u);
  }
  if (buffer != nullptr) {
    bool copied = false;
    {
      pexon::perf::Span span(pexon::perf::SpanId::CameraConvert);
      if (buffer->Lock()) {
        const int width = buffer->Width();
        const int height = buffer->Height();
        std::uint8_t* base = buffer->BaseAddress(0);
        const std::size_t step = buffer->BytesPerRow(0);
        // Four bytes a pixel within the buffer's own rows; narrower rows would read outside it.
        if (height >= 1 && width >= 1 && base != nullptr &&
            step >= static_cast<std::size_t>(width) * 4) {
          frame.reset();
          // clone copies the pixels out, so the buffer can be unlocked right after.
          frame.picture = cv::Mat(height, width, CV_8UC4, base, step).clone();
          frame.layout.width = width;
          frame.layout.height = height;
          copied = true;
        }
        buffer->Unlock();
      }
    }
    if (copied) {
      frame.timestamp = now;
      publishFrame(std::move(frame));
      return;
    }
  }
  // A null buffer, or one that could not be locked or copied, counts as a wrap failure, and no
  // frame is published.
  mailbox_.countLoss(PictureLoss::WrapFailed);
}

void AVFoundationCamera::dropSample(PictureLoss loss, std::optional<std::int64_t> timeUs) {
  // A dropped sample still passes through gap tracking, so a gap before it is still counted.
  if (const std::uint64_t gap = observeGap(timeUs); gap > 0) mailbox_.countGap(gap);
  mailbox_.countLoss(loss);
}

void AVFoundationCamera::publishFrame(CameraFrame frame) {
  const bool placeholder = frame.isPlaceholder != 0;
  // Stamps start at 1 and rise by one per published frame, placeholders included.
  // waitForFirstFrame reads the same counter.
  const std::uint64_t stamp = framesPublished_.fetch_add(1) + 1;
  mailbox_.publish(std::move(frame), stamp);
  // exchange lets FirstPicture reach the tracker once per open, and only for a real frame.
  if (!placeholder && awaitingFirstPicture_.exchange(false) && tracker_) tracker_->FirstPicture();
}

void AVFoundationCamera::writeFallbackImage(NoCameraReason reason) {
  // The flag is cleared so the placeholder does not count as a first picture, then set again so a
  // later real frame still reports one. capturing_ is true while the placeholder shows, and
  // runReload then re-selects because the mailbox holds a placeholder.
  awaitingFirstPicture_.store(false);
  if (tracker_) tracker_->NoPicture(reason);
  std::optional<CameraFrame> picture = pictureSource_();
  if (picture) {
    publishFrame(std::move(*picture));
    awaitingFirstPicture_.store(true);
    SetError(kCameraErrorNotConnected, "No camera connected");
    capturing_.store(true);
  } else {
    awaitingFirstPicture_.store(true);
  }
}

bool AVFoundationCamera::tryGetLatestCameraFrame(CameraFrame& frame, std::uint64_t& stamp) {
  return reader_.take(mailbox_, frame, stamp);
}

bool AVFoundationCamera::waitForNewFrame(std::int64_t timeoutUs) {
  return reader_.waitForNew(mailbox_, timeoutUs, running_);
}

pexon::camera::PictureCounts AVFoundationCamera::pictureCounts() const {
  return mailbox_.countsSinceStart();
}

pexon::camera::PictureCounts AVFoundationCamera::pictureTotals() const { return mailbox_.totals(); }

bool AVFoundationCamera::takeOwnedFrame(cv::Mat& picture, std::uint64_t& stamp) {
  CameraFrame frame;
  if (!reader_.take(mailbox_, frame, stamp)) return false;
  // A native BGRA frame is cloned so the caller owns pixels independent of the capture buffer.
  // Other frames are handed over as they are.
  if (frame.nativeBuffer && frame.layout.type == pexon::camera::kPixelBgra) {
    picture = frame.picture.clone();
  } else {
    picture = frame.picture;
  }
  return true;
}

bool AVFoundationCamera::tryGetLatestFrame(cv::Mat& picture, std::uint64_t& stamp) {
  return takeOwnedFrame(picture, stamp);
}

bool AVFoundationCamera::waitForFrame(cv::Mat& picture, std::uint64_t& stamp, int timeoutMs) {
  // Milliseconds are converted to the microseconds the reader takes.
  if (!reader_.waitForNew(mailbox_, static_cast<std::int64_t>(timeoutMs) * 1000, running_)) {
    return false;
  }
  return takeOwnedFrame(picture, stamp);
}

// ---- class-level services -------------------------------------------------------------------

bool AVFoundationCamera::CheckCameraPermission(pexon::camera::MacCaptureSessionOpener& opener) {
  return opener.accessGranted();
}

bool AVFoundationCamera::RequestCameraPermission(pexon::camera::MacCaptureSessionOpener& opener) {
  // Nobody is asked on this system: access is what the device nodes allow.
  return opener.accessGranted();
}

std::optional<pexon::camera::VideoEffects> AVFoundationCamera::ReadActiveVideoEffects(
    const std::string&) {
  // No effects are read here, and the id is ignored.
  return std::nullopt;
}

void AVFoundationCamera::ShowVideoEffectsPanel() {
  // Only a log line is posted to the main thread; no panel is opened by this code.
  pexon::platform::PostToMainThread([] {
    PEXON_INFO(kLog, "SHOW_VIDEO_EFFECTS: panel requested on the main queue");
  });
}
