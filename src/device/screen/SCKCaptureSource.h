#pragma once
// The screen and window capture source of the real device mode. One stream of the screen server
// per source delivers pictures already scaled to the fitted size; each is placed into a
// canvas-sized BGRA picture in one of three slots and uploaded into that slot's GPU texture,
// which the compositor draws without copying. A captured window that is not on screen gets no
// stream pictures; while that lasts the source polls and takes screenshots instead.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "device/CaptureSource.h"
#include "device/DeviceMode.h"
#include "platform/gpu/MetalTextureSource.h"
#include "platform/gpu/soft/SoftGpu.h"
#include "platform/screen/ScreenServer.h"

class SerialWorker;

namespace pexon::capture_platform {

// One buffer of sound as the stream hands it over.
struct SoundSampleBuffer {
  static constexpr std::uint32_t kFormatIsFloat = 1u;  // bit 0 of formatFlags

  double sampleRate = 0;
  std::uint32_t channels = 0;
  std::uint32_t bitsPerChannel = 0;
  std::uint32_t formatFlags = 0;
  std::int64_t frames = 0;
  // One buffer with every channel interleaved, or one buffer per channel; none when the samples
  // could not be reached.
  std::vector<std::vector<std::uint8_t>> buffers;
  // Presentation time as value / timescale; none when not valid.
  std::optional<std::pair<std::int64_t, std::int32_t>> presentationTime;
};

// (w, h) content fitted into a canvas W x H: the size the stream delivers.
cv::Size FittedStreamSize(double contentWidth, double contentHeight, int canvasWidth,
                          int canvasHeight);
// Where content of (cw, ch) sits on a canvas W x H.
ContentViewport ContentViewportFor(int captureWidth, int captureHeight, int canvasWidth,
                                   int canvasHeight);
// The leading decimal digits of a handle as a window number; 0 when there are none or they do
// not fit 32 bits.
std::uint32_t WindowNumberOf(const std::string& handle);

struct SCKStreamOutputDelegate;

}  // namespace pexon::capture_platform

class SCKCaptureSource final : public ICaptureSource, public pexon::gpu::MetalTextureSource {
 public:
  // Poll timer of window sources, and how long a silent stream counts as live.
  static constexpr std::int64_t kPollIntervalNs = 66666666;
  static constexpr std::int64_t kStreamFreshNs = 250000000;

  explicit SCKCaptureSource(std::shared_ptr<pexon::screen::ScreenServer> server);
  ~SCKCaptureSource() override;
  SCKCaptureSource(const SCKCaptureSource&) = delete;
  SCKCaptureSource& operator=(const SCKCaptureSource&) = delete;

  bool initializeMonitor(IGPUDevice* gpu, int monitorIndex, int canvasWidth,
                         int canvasHeight) override;
  bool initializeWindow(IGPUDevice* gpu, const std::string& windowHandle, int canvasWidth,
                        int canvasHeight) override;
  void startCapture() override;
  void pauseCapture() override;
  void shutdown() override;
  int state() const override { return state_.load(); }
  int refreshState() override;
  int pictureMemory() const override {
    return static_cast<int>(CapturePictureMemory::kGpuTextures);
  }
  cv::Mat getLatestFrame() const override;
  bool hasNewFrame() const override { return newPicture_.load(); }
  bool isTargetAlive() const override;
  std::uint64_t frameSeq() const override { return frameSeq_.load(); }
  int canvasWidth() const override { return canvasWidth_; }
  int canvasHeight() const override { return canvasHeight_; }
  CaptureTargetKind targetKind() const override { return kind_; }
  int captureWidth() const override { return captureWidth_.load(); }
  int captureHeight() const override { return captureHeight_.load(); }
  ContentViewport contentViewport() const override;
  bool hasAudio() const override { return hasAudio_.load(); }
  void setAudioBufferCallback(AudioBufferCallback callback) override;

  // The texture of the published slot (no reference passed); null without a GPU device.
  void* getLatestMetalTexture() const override;
  int publishedSlot() const { return (writeIndex_.load() + 2) % 3; }

  // Called on the output worker.
  void onFrameReceived(const cv::Mat& bgra);
  void onAudioReceived(const pexon::capture_platform::SoundSampleBuffer& buffer);
  void onStreamStopped();

  static pexon::devices::Permission CheckScreenRecordingPermission(
      pexon::screen::ScreenServer& server);
  static pexon::devices::Permission RequestScreenRecordingPermission(
      pexon::screen::ScreenServer& server);

  static std::vector<MonitorInfo> enumerateMonitors(pexon::screen::ScreenServer& server);
  static std::vector<WindowInfo> enumerateWindows(pexon::screen::ScreenServer& server,
                                                  const std::string& excludeHandle);
  static std::optional<std::string> resolveWindow(pexon::screen::ScreenServer& server,
                                                  const std::string& handle,
                                                  const std::string& title,
                                                  const std::string& processName);
  static int resolveMonitor(const std::string& deviceId, const std::string& name,
                            const std::vector<MonitorInfo>& monitors);

 private:
  bool attachStream(const pexon::screen::Target& target, const pexon::screen::StreamConfig& config);
  void allocatePictures(IGPUDevice* gpu, int canvasWidth, int canvasHeight);
  void stopStream();
  void releaseTextures();

  // The platform objects.
  std::shared_ptr<pexon::screen::ScreenServer> server_;
  std::unique_ptr<pexon::screen::Stream> stream_;
  std::optional<pexon::screen::Target> filter_;
  pexon::screen::StreamConfig streamConfig_;
  pexon::screen::StreamConfig screenshotConfig_;
  std::shared_ptr<pexon::capture_platform::SCKStreamOutputDelegate> output_;
  std::shared_ptr<SerialWorker> outputQueue_;
  std::mutex audioMutex_;
  AudioBufferCallback audioCallback_;

  CaptureTargetKind kind_ = CaptureTargetKind::kMonitor;
  int canvasWidth_ = 0;
  int canvasHeight_ = 0;
  std::atomic<int> captureWidth_{0};
  std::atomic<int> captureHeight_{0};

  std::atomic<int> state_{0};
  std::mutex lifecycleMutex_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> hasAudio_{false};

  // Three pictures; a slot's guard is held while it is written or copied, so a reader never
  // sees a half-written picture however far the writer laps it.
  std::array<cv::Mat, 3> slots_;
  mutable std::array<std::mutex, 3> slotGuards_;
  std::atomic<int> writeIndex_{0};
  mutable std::atomic<bool> newPicture_{false};
  std::atomic<std::uint64_t> frameSeq_{0};
  std::array<pexon::soft::Ref<pexon::soft::Texture>, 3> textures_;
  pexon::soft::Device* metalDevice_ = nullptr;  // not owned

  int monitorIndex_ = -1;
  std::uint32_t displayId_ = 0;
  std::uint32_t windowId_ = 0;
};
