#pragma once
// The virtual-camera writer: finds the camera extension's device by its fixed UID over the
// camera host, starts its sink stream and enqueues one sample per composed frame. It also keeps
// the camera's status (who watches, the last error). All operations except the four status
// queries run on one thread (the "vcam-write" thread of VCamWriteThread).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "output/IVirtualCamWriter.h"
#include "output/vcam/CameraPixels.h"
#include "platform/clock/Clock.h"
#include "platform/gpu/soft/SoftGpu.h"

class MacVCamWriterImpl;

class MacVCamWriter final : public IVirtualCamWriter {
 public:
  // `hostName` is the camera host's socket name (see vcam_host::HostName).
  explicit MacVCamWriter(pexon::platform::Clock& clock, std::string hostName = {});
  ~MacVCamWriter() override;

  bool Create(std::uint32_t width, std::uint32_t height, std::int32_t fps) override;
  VCamWrite WriteFrame(const std::uint8_t* pixels, pexon::PixelOrder order, std::int64_t timestampUs) override;
  bool TakesFrames() const override { return true; }
  bool AcceptsNv12() const override { return false; }
  std::vector<Written> TakeWritten() override { return {}; }
  void StopSending() override;
  bool Resize(std::uint32_t width, std::uint32_t height, std::int32_t fps) override;
  void MaybeReconnect() override;
  void RefreshConsumersThrottled() override;
  void Close() override;
  std::atomic<bool>& active_flag() override { return active_; }
  nlohmann::json Consumers() const override;
  bool VCamInUse() const override;
  nlohmann::json VCamError() const override;

  // Logs the error, keeps it as the status's host error and reports a new code once.
  void SetLastError(const std::string& code, const std::string& detail);

 private:
  bool Connect();
  VCamWrite FailAfterError(const std::string& code, const std::string& detail);

  std::unique_ptr<MacVCamWriterImpl> impl_;
  std::atomic<bool> active_{false};
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::int32_t fps_ = 0;
};
