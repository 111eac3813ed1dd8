#pragma once
// The two tick bridges of the engine: JPEG snapshots of the composed frame and camera samples.
#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <vector>

#include "pipeline/TickBridge.h"

namespace pexon::frame {

struct SnapshotSpec {
  std::int32_t quality = 85;  // JPEG quality
  std::int32_t maxSide = 0;   // longest side in pixels; 0 keeps the size
};

struct SnapshotJpeg {
  std::vector<std::uint8_t> jpeg;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct CameraSampleSpec {};

using SnapshotBridge = TickBridge<SnapshotSpec, SnapshotJpeg>;
using CameraSampleBridge = TickBridge<CameraSampleSpec, cv::Mat>;

}  // namespace pexon::frame
