#pragma once
// The capture commands of the output family: a JPEG of the composed frame for the desktop shell
// (CAPTURE_COMPOSITE_JPEG) and a stored slide preview (CAPTURE_SLIDE_PREVIEW).
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/FrameBridges.h"

namespace pexon::tcp {

// A JPEG of the composed frame, or the reason there is none.
struct CompositeJpegCapture {
  std::vector<std::uint8_t> jpeg;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::string error;  // empty on success
};

// How long a capture waits for the frame loop to answer.
inline constexpr long kCaptureTimeoutMs = 750;

// Asks the next frame tick for a JPEG at this quality (clamped to 1..100), its longer side at
// most `maxDim` when that is positive. Errors: "snapshot unavailable" (no bridge), "snapshot
// failed", "snapshot timeout", "server shutting down".
CompositeJpegCapture CaptureCompositeJpeg(pexon::frame::SnapshotBridge* bridge, int quality, int maxDim);

}  // namespace pexon::tcp
