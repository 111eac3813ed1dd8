#pragma once
// The hand-off of the newest camera frame from a camera backend's producing thread to the frame
// loop. It holds one frame: a newer frame replaces an older one whether or not it was taken, so
// a slow consumer always gets the newest picture. It also keeps the picture counters, because
// only it can tell a taken picture from one that was replaced or thrown away.
//
// No operation copies pixels: publish moves the frame in, takeNewer shares it out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "camera/CameraFrame.h"
#include "camera/PictureCounts.h"
#include "camera/WaitClock.h"

class CameraFrameMailbox {
 public:
  // Every member of a camera frame, followed by the producer's stamp.
  struct Delivery : CameraFrame {
    std::uint64_t stamp = 0;
  };

  explicit CameraFrameMailbox(pexon::device::WaitClock& clock = pexon::device::SteadyClock());

  CameraFrameMailbox(const CameraFrameMailbox&) = delete;
  CameraFrameMailbox& operator=(const CameraFrameMailbox&) = delete;

  // Makes the frame the held one (the old frame is released) and wakes all waiters.
  void publish(CameraFrame frame, std::uint64_t stamp);

  // Hands out the held frame when its version differs from `seen` and it holds a picture:
  // shares it into `out` and sets `seen` to its version. The mailbox keeps the frame.
  bool takeNewer(std::uint64_t& seen, Delivery& out);

  // Waits up to the timeout for a held picture newer than `seen`, ending early when `running`
  // turns false (noticed at the next wake or the deadline). Takes nothing.
  bool waitForNewer(std::uint64_t seen, std::chrono::microseconds timeout,
                    const std::atomic<bool>& running) const;
  bool waitForNewer(std::uint64_t seen, std::chrono::milliseconds timeout,
                    const std::atomic<bool>& running) const {
    return waitForNewer(seen, std::chrono::microseconds(timeout), running);
  }

  // Counts since the last startCounting.
  pexon::camera::PictureCounts countsSinceStart() const;
  // Counts since construction.
  pexon::camera::PictureCounts totals() const;
  // Makes the current counts the baseline of countsSinceStart.
  void startCounting();

  // The held frame is a placeholder that holds a picture.
  bool placeholderHeld() const;

  // Drops the held frame (a stopped camera offers no stale picture). Wakes nobody.
  void clear();

  void countArrival();
  void countGap(std::uint64_t missing);
  void countLoss(pexon::camera::PictureLoss loss);

 private:
  bool UntakenRealLocked() const;
  pexon::camera::PictureCounts ReadLocked() const;

  pexon::device::WaitClock& clock_;
  mutable std::mutex lock_;
  mutable std::condition_variable wake_;
  CameraFrame held_;
  std::uint64_t heldStamp_ = 0;
  std::uint64_t version_ = 0;
  std::uint64_t takenVersion_ = 0;
  pexon::camera::PictureCounts counts_;
  pexon::camera::PictureCounts baseline_;
};

// The consuming end of a mailbox for a camera backend: remembers the last version taken, so each
// frame is handed out once, and serialises concurrent takers.
class CameraFrameReader {
 public:
  // The newest frame not taken yet, with its producer's stamp; false when there is none.
  bool take(CameraFrameMailbox& mailbox, CameraFrame& frame, std::uint64_t& stamp) {
    CameraFrameMailbox::Delivery delivery;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (!mailbox.takeNewer(seen_, delivery)) return false;
    }
    stamp = delivery.stamp;
    frame = static_cast<CameraFrame&&>(std::move(delivery));
    return true;
  }

  // Waits up to the timeout for a frame this reader has not taken; see waitForNewer.
  bool waitForNew(const CameraFrameMailbox& mailbox, std::int64_t timeoutUs, const std::atomic<bool>& running) {
    std::uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(lock_);
      seen = seen_;
    }
    return mailbox.waitForNewer(seen, std::chrono::microseconds(timeoutUs), running);
  }

 private:
  std::mutex lock_;
  std::uint64_t seen_ = 0;
};
