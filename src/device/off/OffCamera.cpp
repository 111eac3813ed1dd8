/*
 * Implements the camera used when there is none. start publishes a single placeholder frame into
 * the mailbox, and callers take or wait for it through the frame reader. The device state store
 * receives only the error slot, on construction and on every error change. stop clears the mailbox
 * along with the running and capturing flags.
 */
#include "device/off/OffCamera.h"

#include "camera/CameraState.h"
#include "device/DeviceStateStore.h"
#include "logging/Log.h"
#include "device/off/NoCameraPicture.h"

using pexon::camera::NoCameraReason;

OffCamera::OffCamera(std::string reason, pexon::device::DeviceStateStore* store,
                     pexon::camera::CameraStateTracker* tracker, PictureSource pictureSource)
    : reason_(std::move(reason)),
      store_(store),
      tracker_(tracker),
      pictureSource_(pictureSource ? std::move(pictureSource)
                                   : PictureSource(&pexon::camera::NoCameraPicture)) {
  PublishDeviceState();
}

void OffCamera::start() {
  PEXON_INFO("camera", "Camera: unavailable ({})", reason_);
  running_.store(true);
  writeFallbackImage(NoCameraReason::Unavailable);
}

void OffCamera::stop() {
  running_.store(false);
  capturing_.store(false);
  mailbox_.clear();
}

bool OffCamera::tryGetLatestCameraFrame(CameraFrame& frame, std::uint64_t& stamp) {
  return reader_.take(mailbox_, frame, stamp);
}

// The wait also receives running_, which start sets and stop clears.
bool OffCamera::waitForNewFrame(std::int64_t timeoutUs) { return reader_.waitForNew(mailbox_, timeoutUs, running_); }

pexon::camera::PictureCounts OffCamera::pictureCounts() const { return mailbox_.countsSinceStart(); }

pexon::camera::PictureCounts OffCamera::pictureTotals() const { return mailbox_.totals(); }

pexon::camera::CameraSelectionReport OffCamera::lastSelection() const {
  pexon::camera::CameraSelectionReport report;
  report.no_camera_backend = true;
  return report;
}

void OffCamera::writeFallbackImage(NoCameraReason) {
  // The tracker is told NoCameraReason::Unavailable before the picture is read. Without a picture
  // nothing is published and capturing_ stays false.
  if (tracker_) tracker_->NoPicture(NoCameraReason::Unavailable);
  std::optional<CameraFrame> picture = pictureSource_();
  if (!picture) return;
  // The frame gets the next stamp: 1 on the first call, because fetch_add returns the value before
  // the increment.
  mailbox_.publish(std::move(*picture), stampCounter_.fetch_add(1) + 1);
  // Setting the not-connected error with the off reason also publishes the device state again.
  SetError(kCameraErrorNotConnected, reason_);
  capturing_.store(true);
}

LastCameraError OffCamera::GetLastCameraError() const { return lastError_.get(); }

void OffCamera::SetError(CameraErrorCode code, const std::string& message) {
  lastError_.set(code, message);
  PublishDeviceState();
}

void OffCamera::ClearError() {
  lastError_.clear();
  PublishDeviceState();
}

void OffCamera::PublishDeviceState() {
  // Without a store nothing is published. The slice carries an error only while one is set, so
  // ClearError commits a slice with no error.
  if (!store_) return;
  const LastCameraError error = GetLastCameraError();
  pexon::device::CameraSlice slice;
  if (error.set) slice.error = pexon::device::DeviceError{error.code, error.message};
  store_->CommitCameras(std::move(slice));
}
