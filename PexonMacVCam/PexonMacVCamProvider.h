#pragma once
// The provider "Pexon Camera Extension" by "Pexon": the one object the camera host reaches the
// extension through. It owns the device and hears clients connect and disconnect.
#include <memory>
#include <string>

#include "PexonMacVCamDevice.h"
#include "linux_layer/CameraExtension.h"

class PexonMacVCamProvider : public pexon::vcam_host::ProviderSource {
 public:
  PexonMacVCamProvider(const std::string& sourceUUID, const std::string& sinkUUID, const std::string& bundle);
  ~PexonMacVCamProvider() override;

  pexon::vcam_ext::ExtensionProvider& provider() { return *provider_; }
  PexonMacVCamDevice& device() { return *device_; }

  std::int32_t SetProperty(const pexon::vcam_host::PropertyAddress& address, std::span<const std::uint8_t> data) override;
  void ClientConnected(const pexon::vcam_host::ClientInfo& client) override;
  void ClientDisconnected(const pexon::vcam_host::ClientInfo& client) override;

 private:
  std::unique_ptr<pexon::vcam_ext::ExtensionProvider> provider_;
  std::unique_ptr<PexonMacVCamDevice> device_;
};
