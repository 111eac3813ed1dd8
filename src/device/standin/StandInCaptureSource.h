/*
 * Declares a capture source that needs no real device: it reports CPU pictures exactly the size of
 * the canvas, no audio, and a target that never goes away. The static members describe and resolve
 * the single screen and window on offer without an instance. Two mutexes split the state:
 * controlMutex_ guards starting, pausing and shutting down, and pictureMutex_ guards the latest
 * picture and its new-picture flag, which the const getters read. The frame sequence is atomic and
 * is read without either mutex.
 */
#pragma once
// The capture source of the stand-in device mode: one screen and one window that draw moving
// colour bars at 30 pictures a second into CPU pictures of the canvas size.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/CaptureSource.h"
#include "device/standin/StandInPicture.h"

class StandInCaptureSource final : public ICaptureSource {
 public:
  static constexpr int kPicturesPerSecond = 30;
  // One period in microseconds: 1,000,000 / 30 = 33333.3, truncated to 33333.
  static constexpr std::int64_t kPeriodUs = 33333;

  static MonitorInfo Screen();
  static WindowInfo Window();

  explicit StandInCaptureSource(pexon::platform::Clock& clock);
  ~StandInCaptureSource() override;

  // Throw std::invalid_argument for a canvas below 7 x 8.
  bool initializeMonitor(IGPUDevice* gpu, int monitorIndex, int canvasWidth,
                         int canvasHeight) override;
  bool initializeWindow(IGPUDevice* gpu, const std::string& windowHandle, int canvasWidth,
                        int canvasHeight) override;
  void startCapture() override;
  void pauseCapture() override;
  void shutdown() override;
  int state() const override;
  // Nothing outside the process can change the state, so refreshing only reads it.
  int refreshState() override { return state(); }
  int pictureMemory() const override {
    return static_cast<int>(CapturePictureMemory::kCpuPictures);
  }
  cv::Mat getLatestFrame() const override;
  bool hasNewFrame() const override;
  bool isTargetAlive() const override { return true; }
  std::uint64_t frameSeq() const override { return frameSeq_.load(); }
  int canvasWidth() const override;
  int canvasHeight() const override;
  CaptureTargetKind targetKind() const override;
  // Pictures are never scaled, so the capture size is the canvas size.
  int captureWidth() const override { return canvasWidth(); }
  int captureHeight() const override { return canvasHeight(); }
  ContentViewport contentViewport() const override;
  bool hasAudio() const override { return false; }
  // There is no sound to deliver, so the callback is discarded.
  void setAudioBufferCallback(AudioBufferCallback) override {}

  static std::vector<MonitorInfo> enumerateMonitors();
  static std::vector<WindowInfo> enumerateWindows(const std::string& excludeHandle);
  static std::optional<std::string> resolveWindow(const std::string& handle,
                                                  const std::string& title,
                                                  const std::string& processName);
  static int resolveMonitor(const std::string& deviceId, const std::string& name,
                            const std::vector<MonitorInfo>& monitors);
  static std::vector<pexon::capture_platform::SourceThumbnail> pictureMonitors(
      const std::vector<int>& monitorIndexes, cv::Size maximum);
  static std::vector<pexon::capture_platform::SourceThumbnail> pictureWindows(
      const std::vector<std::string>& windowHandles, cv::Size maximum);

 private:
  void Initialize(CaptureTargetKind kind, bool exists, const std::string& id, int width,
                  int height);
  void ShowPicture(std::uint64_t tick);

  pexon::platform::Clock& clock_;
  std::mutex controlMutex_;
  // Mutable so const getters such as getLatestFrame can lock it.
  mutable std::mutex pictureMutex_;
  CaptureState state_ = CaptureState::kUninitialized;
  CaptureTargetKind kind_ = CaptureTargetKind::kMonitor;
  int canvasWidth_ = 0;
  int canvasHeight_ = 0;
  std::uint64_t nextTick_ = 0;
  cv::Mat latest_;
  bool newPicture_ = false;
  // Atomic so frameSeq() can be read from any thread without pictureMutex_.
  std::atomic<std::uint64_t> frameSeq_{0};
  pexon::standin::Pacer pacer_;
};
