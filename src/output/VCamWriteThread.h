#pragma once
// Keeps the virtual-camera writer off the frame loop's thread. The wrapped camera is called only
// on the "vcam-write" thread; the frame loop hands over each composed frame and gets `Queued` at
// once, and the final result of every frame comes back later through TakeWritten. When frames
// come faster than the camera takes them the newest one wins: a frame still waiting is replaced
// and recorded as `CameraBusy`. Create and Close wait for the camera; everything else returns
// at once. Status queries go straight to the camera, which answers them from any thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "output/IVirtualCamWriter.h"
#include "platform/clock/Clock.h"

class VCamWriteThread final : public IVirtualCamWriter {
 public:
  // One frame waiting for the camera; its buffer is reused through the spare list.
  struct Frame {
    std::vector<std::uint8_t> bytes;
    bool nv12 = false;
    pexon::PixelOrder order = pexon::PixelOrder::Bgra;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int64_t timestamp = 0;  // microseconds
  };

  // One request for the worker.
  struct Asked {
    enum Kind : std::int32_t { kCreate = 0, kFrame = 1, kStopSending = 2, kResize = 3, kClose = 4 };
    std::int32_t kind = kCreate;
    std::unique_ptr<Frame> frame;  // frame requests only
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t fps = 0;
  };

  // Throws std::invalid_argument "VCamWriteThread needs a camera" for a null camera; a thread
  // that cannot start throws std::system_error.
  VCamWriteThread(std::unique_ptr<IVirtualCamWriter> camera, pexon::platform::Clock& clock);
  // Serves what is queued, closes the camera, ends the thread and destroys the camera.
  ~VCamWriteThread() override;

  VCamWriteThread(const VCamWriteThread&) = delete;
  VCamWriteThread& operator=(const VCamWriteThread&) = delete;

  bool Create(std::uint32_t width, std::uint32_t height, std::int32_t fps) override;
  VCamWrite WriteFrame(const std::uint8_t* pixels, pexon::PixelOrder order,
                       std::int64_t timestampUs) override;
  bool TakesFrames() const override { return camera_->TakesFrames(); }
  bool AcceptsNv12() const override { return camera_->AcceptsNv12(); }
  VCamWrite WriteNv12Frame(const Nv12Fill& fill, std::int64_t timestampUs) override;
  std::vector<Written> TakeWritten() override;
  void StopSending() override;
  bool Resize(std::uint32_t width, std::uint32_t height, std::int32_t fps) override;
  void MaybeReconnect() override;
  void RefreshConsumersThrottled() override;
  void Close() override;
  std::atomic<bool>& active_flag() override { return camera_->active_flag(); }
  nlohmann::json Consumers() const override;
  bool VCamInUse() const override { return camera_->VCamInUse(); }
  nlohmann::json VCamError() const override;

 private:
  using Queue = std::deque<Asked>;

  bool AskAndWait(Asked asked);
  // Queues a frame, replacing one still waiting; the caller holds `lock_`.
  void QueueFrame(std::unique_ptr<Frame> frame);
  // A frame buffer from the spare list, or a new one; the caller holds `lock_`.
  std::unique_ptr<Frame> SpareFrame();
  // The first waiting frame request, or the end; the caller holds `lock_`.
  Queue::iterator FrameWaiting();
  void Run();
  // Calls the camera for one request, without the lock; a frame request's result.
  VCamWrite Answer(Asked& asked);

  std::unique_ptr<IVirtualCamWriter> camera_;
  pexon::platform::Clock& clock_;
  // Written by the thread that calls Create or Resize, read by the frame loop without the lock.
  std::atomic<std::uint32_t> width_{0};
  std::atomic<std::uint32_t> height_{0};

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable answered_;
  Queue requests_;
  bool reconnectWanted_ = false;
  bool refreshWanted_ = false;
  bool stopping_ = false;
  std::uint64_t answeredCount_ = 0;
  std::uint64_t askedCount_ = 0;
  bool lastAnswer_ = false;
  std::vector<std::unique_ptr<Frame>> spareFrames_;
  std::vector<Written> written_;
  std::thread thread_;
};
