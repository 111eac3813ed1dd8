#pragma once
// The capture source of a device mode without screen capture: every target is refused with the
// reason, and the source picker gets the reason in place of each picture.
#include <string>
#include <vector>

#include "device/CaptureSource.h"

class OffCaptureSource final : public ICaptureSource {
 public:
  explicit OffCaptureSource(std::string reason) : reason_(std::move(reason)) {}

  bool initializeMonitor(IGPUDevice* gpu, int monitorIndex, int canvasWidth,
                         int canvasHeight) override;
  bool initializeWindow(IGPUDevice* gpu, const std::string& windowHandle, int canvasWidth,
                        int canvasHeight) override;
  void startCapture() override {}
  void pauseCapture() override {}
  void shutdown() override {}
  int state() const override { return static_cast<int>(CaptureState::kStopped); }
  int refreshState() override { return static_cast<int>(CaptureState::kStopped); }
  int pictureMemory() const override {
    return static_cast<int>(CapturePictureMemory::kGpuTextures);
  }
  cv::Mat getLatestFrame() const override { return {}; }
  bool hasNewFrame() const override { return false; }
  bool isTargetAlive() const override { return false; }
  std::uint64_t frameSeq() const override { return 0; }
  int canvasWidth() const override { return 0; }
  int canvasHeight() const override { return 0; }
  CaptureTargetKind targetKind() const override { return CaptureTargetKind::kMonitor; }
  int captureWidth() const override { return 0; }
  int captureHeight() const override { return 0; }
  ContentViewport contentViewport() const override { return {}; }
  bool hasAudio() const override { return false; }
  void setAudioBufferCallback(AudioBufferCallback) override {}

  // One refusal per requested monitor index or window handle, in order.
  static std::vector<pexon::capture_platform::SourceThumbnail> pictureMonitors(
      const std::vector<int>& monitorIndexes, const std::string& reason);
  static std::vector<pexon::capture_platform::SourceThumbnail> pictureWindows(
      const std::vector<std::string>& windowHandles, const std::string& reason);

 private:
  std::string reason_;
};
