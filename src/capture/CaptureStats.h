#pragma once
#include <atomic>
#include <cstdint>
#include <string>

// Process-wide figures of the picture pipeline: written by the frame loop, read anywhere.
namespace pexon::frame {
std::uint64_t GetLastFrameProcessed();
void SetLastFrameProcessed(std::uint64_t frame);
std::int64_t GetLastPresentPtsUs();
void SetLastPresentPtsUs(std::int64_t ptsUs);
std::uint64_t GetCameraFrameCount();
std::uint64_t GetCameraDropCount();
}  // namespace pexon::frame

namespace pexon::capture {

// How camera pictures are decoded and drawn, and why GPU keying failed (empty when it did not).
struct CameraRoute {
  std::string decodePath;
  std::string canvas;
  std::string keyingFailure;
};

struct Counters {
  std::uint64_t cameraFrames = 0;
  std::uint64_t cameraDropped = 0;
  std::uint64_t lastFrameProcessed = 0;
};

struct Rates {
  double cameraFps = 0.0;
  double loopFps = 0.0;
  double measuredFps = 0.0;
  std::uint64_t dropped = 0;
};

void NoteCameraPictures(std::uint64_t frames, std::uint64_t dropped);
std::uint64_t CameraFrameCount();
std::uint64_t CameraDropCount();

void SetCameraFormat(const std::string& format);
std::string CameraFormat();

void SetCameraRoute(const CameraRoute& route);
CameraRoute CurrentCameraRoute();

Counters Sample();
double FpsOver(std::int64_t count, std::int64_t durationMs);
Rates ComputeRates(const Counters& start, const Counters& now, std::int64_t elapsedMs,
                   std::int64_t recordedFrames);

}  // namespace pexon::capture
