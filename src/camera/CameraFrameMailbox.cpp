/*
 * Implements the one-frame mailbox under a single mutex. publish replaces the held frame and bumps
 * `version_`. takeNewer copies the held frame out when the caller's seen version differs.
 * waitForNewer sleeps on `wake_` through the injected clock. `takenVersion_` records the last
 * version anyone took, so the counters can tell a taken picture from one replaced or cleared
 * untaken. Each count read recomputes `waiting`, and countsSinceStart subtracts the baseline that
 * startCounting captured.
 */
#include "camera/CameraFrameMailbox.h"

using pexon::camera::PictureCounts;
using pexon::camera::PictureLoss;

CameraFrameMailbox::CameraFrameMailbox(pexon::device::WaitClock& clock) : clock_(clock) {}

// True when the held frame is a real camera picture no reader has taken yet; placeholders and
// empty frames are never counted as lost. Callers must hold `lock_`.
bool CameraFrameMailbox::UntakenRealLocked() const {
  return version_ != takenVersion_ && held_.holdsPicture() && !held_.isPlaceholder;
}

void CameraFrameMailbox::publish(CameraFrame frame, std::uint64_t stamp) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Judged before the move, so the frame being replaced is tested, not the incoming one.
    if (UntakenRealLocked()) ++counts_.Loss(PictureLoss::Replaced);
    if (!frame.isPlaceholder) ++counts_.published;
    held_ = std::move(frame);
    heldStamp_ = stamp;
    ++version_;
  }
  // Notified after the lock is released, so woken waiters do not block straight away on `lock_`.
  wake_.notify_all();
}

bool CameraFrameMailbox::takeNewer(std::uint64_t& seen, Delivery& out) {
  std::lock_guard<std::mutex> lock(lock_);
  if (version_ == seen || !held_.holdsPicture()) return false;
  // Only the first take of a version counts: a second reader taking the same version finds
  // `takenVersion_` already equal and leaves `taken` unchanged.
  if (version_ != takenVersion_ && !held_.isPlaceholder) ++counts_.taken;
  static_cast<CameraFrame&>(out) = held_;
  out.stamp = heldStamp_;
  seen = version_;
  takenVersion_ = version_;
  return true;
}

bool CameraFrameMailbox::waitForNewer(std::uint64_t seen, std::chrono::microseconds timeout,
                                      const std::atomic<bool>& running) const {
  std::unique_lock<std::mutex> lock(lock_);
  const auto deadline = clock_.Now() + timeout;
  auto ready = [&] { return version_ != seen && held_.holdsPicture(); };
  while (!ready() && running.load()) {
    // Leaving the loop at the deadline still runs the final check below, so a picture published
    // just before the deadline is reported.
    if (!clock_.WaitUntil(wake_, lock, deadline)) break;
  }
  return ready() && running.load();
}

PictureCounts CameraFrameMailbox::ReadLocked() const {
  PictureCounts copy = counts_;
  // `waiting` is never stored in `counts_`; it is 1 or 0, recomputed on each read.
  copy.waiting = UntakenRealLocked() ? 1 : 0;
  return copy;
}

PictureCounts CameraFrameMailbox::countsSinceStart() const {
  std::lock_guard<std::mutex> lock(lock_);
  return ReadLocked().Since(baseline_);
}

PictureCounts CameraFrameMailbox::totals() const {
  std::lock_guard<std::mutex> lock(lock_);
  return ReadLocked();
}

void CameraFrameMailbox::startCounting() {
  std::lock_guard<std::mutex> lock(lock_);
  baseline_ = ReadLocked();
}

bool CameraFrameMailbox::placeholderHeld() const {
  std::lock_guard<std::mutex> lock(lock_);
  return held_.holdsPicture() && held_.isPlaceholder;
}

void CameraFrameMailbox::clear() {
  std::lock_guard<std::mutex> lock(lock_);
  if (UntakenRealLocked()) ++counts_.Loss(PictureLoss::Closed);
  held_.reset();
  // `version_` is left unchanged; takeNewer refuses the now empty frame, so no reader gets a stale
  // picture.
  heldStamp_ = 0;
}

void CameraFrameMailbox::countArrival() {
  std::lock_guard<std::mutex> lock(lock_);
  ++counts_.arrived;
}

void CameraFrameMailbox::countGap(std::uint64_t missing) {
  std::lock_guard<std::mutex> lock(lock_);
  counts_.camera_gap += missing;
}

void CameraFrameMailbox::countLoss(PictureLoss loss) {
  std::lock_guard<std::mutex> lock(lock_);
  const auto index = static_cast<std::size_t>(loss);
  // A loss kind at or beyond kPictureLossKinds is dropped without counting.
  if (index < pexon::camera::kPictureLossKinds) ++counts_.lost[index];
}

