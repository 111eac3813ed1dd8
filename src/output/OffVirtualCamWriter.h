#pragma once
// The virtual-camera writer of a device mode without a virtual camera: it writes nothing and
// names the reason wherever a caller shows an error.
#include <string>

#include "output/IVirtualCamWriter.h"

class OffVirtualCamWriter final : public IVirtualCamWriter {
 public:
  explicit OffVirtualCamWriter(std::string reason) : reason_(std::move(reason)) {}

  bool Create(std::uint32_t width, std::uint32_t height, std::int32_t fps) override;
  VCamWrite WriteFrame(const std::uint8_t*, pexon::PixelOrder, std::int64_t) override {
    return VCamWrite::Inactive;
  }
  bool TakesFrames() const override { return false; }
  bool AcceptsNv12() const override { return false; }
  std::vector<Written> TakeWritten() override { return {}; }
  void StopSending() override {}
  bool Resize(std::uint32_t, std::uint32_t, std::int32_t) override { return false; }
  void MaybeReconnect() override {}
  void RefreshConsumersThrottled() override {}
  void Close() override {}
  std::atomic<bool>& active_flag() override { return active_; }
  bool VCamInUse() const override { return false; }
  nlohmann::json VCamError() const override;

  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
  std::atomic<bool> active_{false};
};
