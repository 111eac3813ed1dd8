/*
 * Implements the provider the host talks to. The constructor creates the extension provider, then
 * the device with its streams, and registers the device, ending the process if that fails. Client
 * connects are only logged here, because viewers register themselves through the source stream.
 * Disconnects are forwarded so the device drops that client from its registry.
 */
#include "PexonMacVCamProvider.h"

#include <cstdlib>

#include "linux_layer/UnifiedLog.h"

using pexon::vcam_ext::LogLevel;
namespace host = pexon::vcam_host;

namespace {
constexpr const char* kCategory = "Provider";
}

PexonMacVCamProvider::PexonMacVCamProvider(const std::string& sourceUUID, const std::string& sinkUUID,
                                           const std::string& bundle) {
  provider_ = std::make_unique<pexon::vcam_ext::ExtensionProvider>(
      host::ProviderDescription{"Pexon Camera Extension", "Pexon"}, *this);
  device_ = std::make_unique<PexonMacVCamDevice>(this, sourceUUID, sinkUUID, bundle);
  std::string error;
  if (!provider_->AddDevice(device_->device(), &error)) {
    pexon::vcam_ext::Log(kCategory, LogLevel::Fault, "Failed to add device: " + error);
    std::exit(1);
  }
}

PexonMacVCamProvider::~PexonMacVCamProvider() {
  // Timers first, then the service (which stops what its clients started), then the device.
  device_->shutdown();
  provider_->StopService();
}

std::int32_t PexonMacVCamProvider::SetProperty(const host::PropertyAddress&, std::span<const std::uint8_t>) {
  return host::kStatusOk;  // accepted, nothing changes
}

void PexonMacVCamProvider::ClientConnected(const host::ClientInfo&) {
  pexon::vcam_ext::Log(kCategory, LogLevel::Info, "Client connected");
}

void PexonMacVCamProvider::ClientDisconnected(const host::ClientInfo& client) {
  pexon::vcam_ext::Log(kCategory, LogLevel::Info, "Client disconnected");
  device_->clientDisconnected(client.id);
}
