/*
 * Implements the capture source that refuses everything. Both initializers log the stored reason
 * with the requested monitor index or window handle and then fail. The two static helpers turn
 * each requested target into one thumbnail that carries the given reason, so a picker can show why
 * nothing is captured.
 */
#include "device/off/OffCaptureSource.h"

#include "logging/Log.h"

using pexon::capture_platform::SourceThumbnail;

bool OffCaptureSource::initializeMonitor(IGPUDevice*, int monitorIndex, int, int) {
  PEXON_WARN("composite", "Screen capture is unavailable ({}): monitor {} not captured", reason_,
             monitorIndex);
  return false;
}

bool OffCaptureSource::initializeWindow(IGPUDevice*, const std::string& windowHandle, int, int) {
  PEXON_WARN("composite", "Screen capture is unavailable ({}): window {} not captured", reason_,
             windowHandle);
  return false;
}

std::vector<SourceThumbnail> OffCaptureSource::pictureMonitors(
    const std::vector<int>& monitorIndexes, const std::string& reason) {
  std::vector<SourceThumbnail> out;
  // Each entry carries the index as text, an empty picture, false and the shared reason.
  for (int index : monitorIndexes) out.push_back({std::to_string(index), {}, false, reason});
  return out;
}

std::vector<SourceThumbnail> OffCaptureSource::pictureWindows(
    const std::vector<std::string>& windowHandles, const std::string& reason) {
  std::vector<SourceThumbnail> out;
  for (const auto& handle : windowHandles) out.push_back({handle, {}, false, reason});
  return out;
}
