#pragma once
// The frame tick's view of time and of the camera's frame arrivals: read the host clock, wait for
// the camera's next frame, sleep. The frame loop builds one over the process clock and the camera
// backend; tests give the tick their own.
#include <cstdint>

class ICameraBackend;

namespace pexon::platform {
class Clock;
}

namespace pexon::frame {

class TickPaceIo {
 public:
  virtual ~TickPaceIo() = default;
  // Host clock now, in microseconds.
  virtual std::int64_t NowUs() = 0;
  // True when a camera frame newer than the last one handed out arrived within the timeout.
  virtual bool WaitForNewFrame(std::int64_t timeoutUs) = 0;
  virtual void SleepUs(std::int64_t us) = 0;
};

class FrameLoopPaceIo final : public TickPaceIo {
 public:
  // Neither is owned; both must outlive the adapter.
  FrameLoopPaceIo(pexon::platform::Clock* clock, ICameraBackend* camera) : clock(clock), camera(camera) {}

  std::int64_t NowUs() override;
  bool WaitForNewFrame(std::int64_t timeoutUs) override;
  void SleepUs(std::int64_t us) override;

 private:
  pexon::platform::Clock* clock;
  ICameraBackend* camera;
};

// Waits through the clock for the camera's next frame: the camera's own wait does the blocking,
// for at most `timeoutUs`. True when a frame arrived.
bool WaitForCameraFrame(pexon::platform::Clock& clock, ICameraBackend& camera, std::int64_t timeoutUs);

}  // namespace pexon::frame
