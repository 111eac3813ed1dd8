#pragma once
// The camera of the real device mode. One action thread ("avf-camera") does all opening and
// closing, fed by a small queue of switch and reload requests; callers on other threads wait
// for their request's answer with a time limit. Every open goes through the bounded opener.
// Samples arrive through the sink side on the session's capture thread and reach the frame
// loop through the frame mailbox.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera/CameraFrameMailbox.h"
#include "camera/ICameraBackend.h"
#include "camera/PictureCounts.h"
#include "device/camera/MacCaptureSession.h"
#include "platform/SerialWorker.h"

namespace pexon::device {
class DeviceStateStore;
}
namespace pexon::camera {
class CameraStateTracker;
class CameraHotplugMonitorMac;
}
namespace pexon::platform {
class Clock;
}

namespace pexon::camera {

// The answer of one queued request. It is given exactly once: by the action thread with the
// outcome, or false by a newer switch or a stop; a caller that stopped waiting abandons it, and
// then nobody answers.
class ActionAnswer {
 public:
  ActionAnswer() : future_(promise_.get_future()) {}
  // True when this call answered; false when the request was answered or abandoned already.
  bool give(bool outcome);
  // True when the caller gave up before any answer; false when an answer is there to read.
  bool abandon();
  std::future<bool>& future() { return future_; }

 private:
  std::atomic<int> state_{0};  // 0 open, 1 answered, 2 abandoned
  std::promise<bool> promise_;
  std::future<bool> future_;
};

struct CameraActionRequest {
  static constexpr std::int32_t kSwitch = 1;
  static constexpr std::int32_t kReload = 2;
  std::int32_t kind = kSwitch;
  std::string unique_id;
  std::shared_ptr<ActionAnswer> done;  // may be null
  CameraSelectionTrigger trigger = CameraSelectionTrigger::UserSelect;
};

class CameraActionQueue {
 public:
  // A new switch replaces every queued switch (their callers get false); reloads never merge.
  void push(CameraActionRequest request);
  std::optional<CameraActionRequest> pop();
  // Waits up to the time-out while the queue is empty and `running` holds; true when a request
  // is queued.
  bool waitForAction(std::chrono::milliseconds timeout, const std::atomic<bool>& running);
  // Takes every request out and answers each false.
  void cancelPending();
  // Takes the request with this answer out when it is still queued (it has not started).
  bool withdraw(const std::shared_ptr<ActionAnswer>& answer);

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<CameraActionRequest> queue_;
};

// How long callers of the camera wait for their requests.
struct CameraRequestWaits {
  std::chrono::milliseconds switchWait{8000};
  std::chrono::milliseconds reloadWait{10000};
};

}  // namespace pexon::camera

class AVFoundationCamera final : public ICameraBackend, public pexon::camera::MacCaptureSink {
 public:
  // The no-camera picture; none when it cannot be had.
  using PictureSource = std::function<std::optional<CameraFrame>()>;

  using RequestWaits = pexon::camera::CameraRequestWaits;

  static constexpr std::chrono::milliseconds kFirstPictureWait{3000};

  // Store and tracker may be null. The opener is wrapped in a bounded opener with `openBoundMs`.
  // An empty picture source reads the no-camera picture beside the executable.
  AVFoundationCamera(std::unique_ptr<pexon::camera::MacCaptureSessionOpener> opener,
                     pexon::device::DeviceStateStore* store,
                     pexon::camera::CameraStateTracker* tracker, pexon::platform::Clock& clock,
                     int openBoundMs, PictureSource pictureSource = {},
                     RequestWaits waits = RequestWaits());
  ~AVFoundationCamera() override;

  AVFoundationCamera(const AVFoundationCamera&) = delete;
  AVFoundationCamera& operator=(const AVFoundationCamera&) = delete;

  // ICameraBackend
  bool initialize() override;
  void start() override;
  void stop() override;
  void setDesiredResolution(int width, int height) override;
  void setDesiredFps(int fps) override;
  bool tryGetLatestCameraFrame(CameraFrame& frame, std::uint64_t& stamp) override;
  bool waitForNewFrame(std::int64_t timeoutUs) override;
  pexon::camera::PictureCounts pictureCounts() const override;
  pexon::camera::PictureCounts pictureTotals() const override;
  std::vector<CameraInfo> getAvailableCameras() const override;
  bool switchCameraByUniqueId(const std::string& uniqueId) override;
  CameraResolutionResult switchCameraByHints(const CameraSelectionHints& hints) override;
  bool reloadCameras() override;
  void requestReloadAsync(pexon::camera::CameraSelectionTrigger trigger) override;
  pexon::camera::CameraSelectionReport lastSelection() const override;
  pexon::camera::CameraSelectionTrigger lastTrigger() const override;
  int getCurrentCameraIndex() const override;
  std::string getCurrentCameraUniqueId() const override;
  bool isCapturing() const override { return capturing_.load(); }
  int getCameraCount() const override;
  void writeFallbackImage(pexon::camera::NoCameraReason reason) override;
  void setHotplugCallback(std::function<void()> callback) override;
  LastCameraError GetLastCameraError() const override;
  void SetError(CameraErrorCode code, const std::string& message) override;
  void ClearError() override;

  // MacCaptureSink (the session's capture thread; reportError on the opening thread)
  void startFramePeriod(std::int64_t periodUs) override;
  void deliverPixelBuffer(pexon::camera::CapturePixelBuffer* buffer,
                          std::optional<std::int64_t> timeUs) override;
  void dropSample(pexon::camera::PictureLoss loss, std::optional<std::int64_t> timeUs) override;
  void reportError(CameraErrorCode code, const std::string& message) override;

  // Queues a switch and waits for its outcome (false after the switch wait).
  bool requestSwitch(const std::string& uniqueId);
  // The list position of the camera with that identifier; -1 when none or empty.
  int indexOfCamera(const std::string& uniqueId) const;

  // The picture alone: shares it, or copies it out of a held pixel buffer.
  bool tryGetLatestFrame(cv::Mat& picture, std::uint64_t& stamp);
  bool waitForFrame(cv::Mat& picture, std::uint64_t& stamp, int timeoutMs);
  bool placeholderShowing() const { return mailbox_.placeholderHeld(); }

  // Returns the attempt error and sets it to 0.
  CameraErrorCode takeAttemptError();

  // Class-level services: no camera object needed.
  static bool CheckCameraPermission(pexon::camera::MacCaptureSessionOpener& opener);
  static bool RequestCameraPermission(pexon::camera::MacCaptureSessionOpener& opener);
  // None: this system has no video effects of its own.
  static std::optional<pexon::camera::VideoEffects> ReadActiveVideoEffects(
      const std::string& uniqueId);
  // Queues the panel job on the main thread's run loop and returns at once.
  static void ShowVideoEffectsPanel();

 private:
  void actionThreadFunc();
  void runPendingActions();
  bool activateCamera(int index);
  void deactivateCurrentCamera();
  bool activateWithPriority(const std::vector<CameraInfo>& cameras,
                            pexon::camera::CameraSelectionTrigger trigger,
                            const std::string& previousUniqueId);
  // Polls until a real picture came after the open or the camera stops.
  bool waitForFirstFrame();
  void runSwitch(pexon::camera::CameraActionRequest& request);
  void runReload(pexon::camera::CameraActionRequest& request);
  void publishDeviceState();
  void recordStartupStatus(CameraErrorCode code, const std::string& message);
  void setActiveCameraState(const std::string& name, const std::string& uniqueId);
  void clearActiveCameraState();
  void setLastSelection(pexon::camera::CameraSelectionReport report);
  void publishFrame(CameraFrame frame);
  bool takeOwnedFrame(cv::Mat& picture, std::uint64_t& stamp);
  std::uint64_t observeGap(std::optional<std::int64_t> timeUs);

  std::unique_ptr<pexon::camera::MacCaptureSessionOpener> opener_;
  pexon::device::DeviceStateStore* store_;
  pexon::camera::CameraStateTracker* tracker_;
  pexon::platform::Clock& clock_;
  PictureSource pictureSource_;
  RequestWaits waits_;

  std::unique_ptr<pexon::camera::MacCaptureSession> session_;  // action thread only

  mutable std::mutex deviceMutex_;
  std::vector<pexon::camera::MacCameraDevice> devices_;
  std::string activeName_;
  std::string activeUniqueId_;

  std::atomic<int> desiredWidth_{0};
  std::atomic<int> desiredHeight_{0};
  std::atomic<int> desiredFps_{30};
  std::atomic<bool> running_{false};
  std::atomic<bool> capturing_{false};
  std::atomic<bool> awaitingFirstPicture_{false};
  std::atomic<std::uint64_t> framesPublished_{0};
  std::atomic<bool> wrapFailureLogged_{false};
  std::atomic<pexon::camera::CameraSelectionTrigger> lastTrigger_{
      pexon::camera::CameraSelectionTrigger::Launch};

  mutable std::mutex errorMutex_;
  LastCameraError lastError_;
  CameraErrorCode attemptError_ = kCameraErrorNone;

  mutable std::mutex reportMutex_;
  pexon::camera::CameraSelectionReport lastSelection_;

  CameraFrameMailbox mailbox_;
  CameraFrameReader reader_;

  std::mutex gapMutex_;
  pexon::camera::CameraGapCounter gapCounter_;

  pexon::camera::CameraActionQueue actions_;
  std::mutex lifecycleMutex_;  // start and stop
  std::thread actionThread_;
  SerialWorker pickSaver_{"camera-pick-save"};

  std::unique_ptr<pexon::camera::CameraHotplugMonitorMac> hotplug_;
};
