#include "device/standin/StandInCamera.h"

#include <stdexcept>

#include "camera/CameraState.h"
#include "device/DeviceStateStore.h"
#include "logging/Log.h"
#include "platform/clock/Clock.h"

using pexon::camera::NoCameraReason;

CameraInfo StandInCamera::Info() {
  CameraInfo info;
  info.index = 0;
  info.name = kName;
  info.unique_id = kUniqueId;
  info.transport = 0;
  info.suspended = false;
  return info;
}

StandInCamera::StandInCamera(pexon::device::DeviceStateStore* store,
                             pexon::camera::CameraStateTracker* tracker,
                             pexon::platform::Clock& clock, PictureSource pictureSource)
    : store_(store),
      tracker_(tracker),
      clock_(clock),
      pictureSource_(std::move(pictureSource)),
      pacer_(clock) {
  // The store sees the camera listed, but not selected, from construction on.
  PublishDeviceState();
}

StandInCamera::~StandInCamera() { stop(); }

void StandInCamera::setDesiredResolution(int width, int height) {
  // Values are only stored here; start reads them, so a change takes effect at the next start.
  if (width < 7 || height < 8) {
    throw std::invalid_argument("StandInCamera: the resolution must be at least 7x8");
  }
  desiredWidth_.store(width);
  desiredHeight_.store(height);
}

void StandInCamera::setDesiredFps(int fps) {
  if (fps <= 0) throw std::invalid_argument("StandInCamera: the frame rate must be positive");
  desiredFps_.store(fps);
}

void StandInCamera::start() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  // A start while running is ignored and keeps the current size and rate.
  if (running_.load()) return;
  // Fixed here, before the pacer starts, because ticks read it without a lock.
  activeSize_ = cv::Size(desiredWidth_.load(), desiredHeight_.load());
  const int fps = desiredFps_.load();
  PEXON_INFO("camera", "Camera: the stand-in, {}x{} at {} fps", activeSize_.width,
             activeSize_.height, fps);
  if (tracker_) tracker_->Opening(kUniqueId, false);
  mailbox_.startCounting();
  // Stamps restart each run; fetch_add returns the old value, so the first published stamp is 1.
  stampCounter_.store(0);
  {
    std::lock_guard<std::mutex> frame(frameMutex_);
    // running_ and firstPicturePending_ change together under frameMutex_, so a fallback picture
    // sees both or neither.
    running_.store(true);
    firstPicturePending_ = true;
  }
  // The selection is published before the first picture can make the camera "live", so no
  // snapshot shows a live camera without its selected device.
  PublishDeviceState();
  // The period is in microseconds: 30 fps gives 1000000 / 30 = 33333 µs. setDesiredFps keeps fps
  // positive, so the division cannot be by zero.
  pacer_.Start(1000000 / fps, [this](std::uint64_t tick) { ShowPicture(tick); });
}

void StandInCamera::stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  {
    std::lock_guard<std::mutex> frame(frameMutex_);
    // Cleared under frameMutex_, so writeFallbackImage, which checks it under the same lock,
    // publishes nothing once stop has passed this point.
    running_.store(false);
  }
  pacer_.Stop();
  mailbox_.clear();
  PublishDeviceState();
}

void StandInCamera::ShowPicture(std::uint64_t tick) {
  // Drawn before frameMutex_ is taken, so drawing does not hold up stop or a fallback picture.
  cv::Mat picture = pictures_.Next(tick, activeSize_);
  std::lock_guard<std::mutex> frame(frameMutex_);
  const std::int64_t now = clock_.NowUs();
  // The first picture of each run, or the first after a fallback, is reported to the tracker once.
  if (firstPicturePending_) {
    firstPicturePending_ = false;
    if (tracker_) tracker_->FirstPicture();
  }
  mailbox_.countArrival();
  CameraFrame out;
  out.picture = std::move(picture);
  out.layout.type = pexon::camera::kPixelBgra;
  out.layout.width = out.picture.cols;
  out.layout.height = out.picture.rows;
  out.timestamp = now;
  out.isPlaceholder = 0;
  mailbox_.publish(std::move(out), stampCounter_.fetch_add(1) + 1);
}

bool StandInCamera::tryGetLatestCameraFrame(CameraFrame& frame, std::uint64_t& stamp) {
  return reader_.take(mailbox_, frame, stamp);
}

bool StandInCamera::waitForNewFrame(std::int64_t timeoutUs) { return reader_.waitForNew(mailbox_, timeoutUs, running_); }

pexon::camera::PictureCounts StandInCamera::pictureCounts() const {
  return mailbox_.countsSinceStart();
}

pexon::camera::PictureCounts StandInCamera::pictureTotals() const { return mailbox_.totals(); }

bool StandInCamera::switchCameraByUniqueId(const std::string& uniqueId) {
  if (uniqueId == kUniqueId) return true;
  if (!running_.load()) {
    SetError(kCameraErrorNotFound,
             "No camera with unique id " + uniqueId + ": the stand-in is the only one");
  }
  return false;
}

CameraResolutionResult StandInCamera::switchCameraByHints(const CameraSelectionHints& hints) {
  CameraResolutionResult result;
  const bool byId = hints.unique_id == kUniqueId;
  // A match by id wins; a match by name alone is reported as recovered by name.
  if (byId || hints.camera_name == kName) {
    result.found = true;
    result.index = 0;
    result.name = kName;
    result.unique_id = kUniqueId;
    result.recovered_by_name = !byId;
    return result;
  }
  if (!running_.load()) {
    SetError(kCameraErrorNotFound, "No camera matches the saved one: the stand-in is the only one");
  }
  // Unmatched hints return the result as default-constructed.
  return result;
}

pexon::camera::CameraSelectionReport StandInCamera::lastSelection() const {
  pexon::camera::CameraSelectionReport report;
  report.cameras = {Info()};
  // The report always shows the one listed camera delivered on its only attempt, running or not.
  report.attempts = {
      pexon::camera::CameraAttempt{Info(), pexon::camera::CameraAttemptResult::Delivered}};
  return report;
}

void StandInCamera::writeFallbackImage(NoCameraReason reason) {
  std::lock_guard<std::mutex> frame(frameMutex_);
  // A fallback while stopped does nothing, not even a tracker report.
  if (!running_.load()) return;
  if (tracker_) tracker_->NoPicture(reason);
  // Re-armed so the next tick tells the tracker that real pictures are back.
  firstPicturePending_ = true;
  std::optional<CameraFrame> picture = pictureSource_();
  // The source may give no picture, in which case only the tracker hears of it. A published
  // fallback takes the next stamp, so readers see it as a new frame.
  if (picture) mailbox_.publish(std::move(*picture), stampCounter_.fetch_add(1) + 1);
}

LastCameraError StandInCamera::GetLastCameraError() const { return lastError_.get(); }

void StandInCamera::SetError(CameraErrorCode code, const std::string& message) {
  lastError_.set(code, message);
  PublishDeviceState();
}

void StandInCamera::ClearError() {
  lastError_.clear();
  PublishDeviceState();
}

void StandInCamera::PublishDeviceState() {
  if (!store_) return;
  const LastCameraError error = GetLastCameraError();
  pexon::device::CameraSlice slice;
  slice.cameras = {Info()};
  // A selection is published only while running.
  if (running_.load()) slice.selected = pexon::device::CameraIdentity{kUniqueId, kName};
  if (error.set) slice.error = pexon::device::DeviceError{error.code, error.message};
  store_->CommitCameras(std::move(slice));
}
