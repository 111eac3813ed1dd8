/*
 * Adapts the clock and camera to the frame pacer: now, sleep, and a wait for a new camera frame in
 * which the clock drives the camera's own bounded wait.
 */
#include "pipeline/FramePaceIo.h"

#include "camera/ICameraBackend.h"
#include "platform/clock/Clock.h"

namespace pexon::frame {

bool WaitForCameraFrame(pexon::platform::Clock& clock, ICameraBackend& camera, std::int64_t timeoutUs) {
  return clock.WaitForEvent(timeoutUs, [&camera](std::int64_t us) { return camera.waitForNewFrame(us); });
}

std::int64_t FrameLoopPaceIo::NowUs() { return clock->NowUs(); }

bool FrameLoopPaceIo::WaitForNewFrame(std::int64_t timeoutUs) { return WaitForCameraFrame(*clock, *camera, timeoutUs); }

void FrameLoopPaceIo::SleepUs(std::int64_t us) { clock->SleepUs(us); }

}  // namespace pexon::frame
