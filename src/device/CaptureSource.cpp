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
