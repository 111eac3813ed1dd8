/*
 * Gives the capture source interface its default answers: GPU textures as picture memory, no
 * audio, and an audio callback that is ignored. It also names window placements and provides two
 * pure helpers. Those helpers re-find a window or a monitor from stored identifiers in freshly
 * enumerated lists.
 */
#include "device/CaptureSource.h"

ICaptureSource::~ICaptureSource() = default;

int ICaptureSource::pictureMemory() const {
  return static_cast<int>(CapturePictureMemory::kGpuTextures);
}

bool ICaptureSource::hasAudio() const { return false; }

void ICaptureSource::setAudioBufferCallback(AudioBufferCallback) {}

const char* WindowPlacementName(WindowPlacement placement) {
  switch (placement) {
    case WindowPlacement::kFullscreen: return "fullscreen";
    case WindowPlacement::kDesktop: return "desktop";
    case WindowPlacement::kMinimized: return "minimized";
    default: return "current";
  }
}

namespace pexon::capture_platform {

namespace {

// kExact compares bytes; every other value folds only ASCII A to Z, so "Chrome" equals "chrome"
// but non-ASCII letters must match exactly; strings of different lengths never match.
bool SameProcess(const std::string& a, const std::string& b, ProcessNameMatch match) {
  if (match == ProcessNameMatch::kExact) return a == b;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> PickReplacementWindow(const std::vector<WindowInfo>& windows,
                                                 const std::string& title,
                                                 const std::string& processName,
                                                 ProcessNameMatch match) {
  const WindowInfo* byProcess = nullptr;
  const WindowInfo* byTitle = nullptr;
  // One pass: a window matching both returns at once; otherwise the first process match and the
  // first title match are kept, and the process match wins. For example, with windows A (title T)
  // and B (process P), title T and process P give B.
  for (const auto& window : windows) {
    const bool processMatches =
        !processName.empty() && SameProcess(processName, window.processName, match);
    const bool titleMatches = !title.empty() && title == window.title;
    if (processMatches && titleMatches) return window.handleId;
    if (processMatches && !byProcess) byProcess = &window;
    if (titleMatches && !byTitle) byTitle = &window;
  }
  if (byProcess) return byProcess->handleId;
  if (byTitle) return byTitle->handleId;
  return std::nullopt;
}

int MatchMonitor(const std::string& deviceId, const std::string& name,
                 const std::vector<MonitorInfo>& monitors) {
  // The name search runs only when the device id is empty or no monitor has it; the value returned
  // is the monitor's own index field, not its position in the vector.
  if (!deviceId.empty()) {
    for (const auto& monitor : monitors) {
      if (monitor.deviceId == deviceId) return monitor.index;
    }
  }
  if (!name.empty()) {
    for (const auto& monitor : monitors) {
      if (monitor.friendlyName == name) return monitor.index;
    }
  }
  return -1;
}

}  // namespace pexon::capture_platform
