#pragma once
// The one camera device the extension publishes, "Pexon Virtual Cam": it owns the source stream
// that applications watch, the sink stream the engine feeds, and the consumer registry that it
// publishes as the custom property "4cc_pxcn_glob_0000".
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linux_layer/CameraExtension.h"
#include "linux_layer/Dispatch.h"
#include "output/vcam/CameraPixels.h"

class PexonMacVCamProvider;
class PexonMacVCamSource;
class PexonMacVCamSink;

// The device's fixed UUID: the one the engine's virtual-camera writer looks for.
inline constexpr const char* kPexonVCamDeviceUUID = pexon::mac_vcam::kDeviceUid;
// The consumers property.
inline constexpr const char* kPexonConsumersProperty = "4cc_pxcn_glob_0000";

// A UUID in its usual text form (36 characters with hyphens), upper-case; nullopt when `text` is not one.
std::optional<std::string> PexonParseUuid(const std::string& text);

// The stream format both streams offer: 'width'x'height' '420v' with BT.709 matrix, primaries
// and transfer function.
pexon::vcam_host::FormatDescription pexonCameraFormatDescription(std::int32_t width, std::int32_t height);

// A stream of the device: one format (1920x1080 '420v' BT.709), index 0, 1/30 s per frame.
pexon::vcam_host::StreamDescription pexonCameraStreamDescription(std::uint32_t direction, const std::string& name);

// System uptime in seconds, without the time asleep.
double PexonUptimeSeconds();

class PexonMacVCamDevice : public pexon::vcam_host::DeviceSource {
 public:
  // `bundle` is the extension's bundle folder (for the placeholder's logo).
  PexonMacVCamDevice(PexonMacVCamProvider* provider, const std::string& sourceUUID, const std::string& sinkUUID,
                     const std::string& bundle);
  ~PexonMacVCamDevice() override;

  pexon::vcam_ext::ExtensionDevice& device() { return *device_; }
  PexonMacVCamSource& source() { return *source_; }
  PexonMacVCamSink& sink() { return *sink_; }

  // Device properties (transport, model and name are answered by the host from the description).
  bool HasProperty(const pexon::vcam_host::PropertyAddress& address) const override;
  std::optional<std::vector<std::uint8_t>> GetProperty(const pexon::vcam_host::PropertyAddress& address) const override;
  std::int32_t SetProperty(const pexon::vcam_host::PropertyAddress& address, std::span<const std::uint8_t> data) override;

  // The consumer registry.
  void clientConnected(const std::string& clientID, const std::string& signingID, pid_t pid);
  void clientDisconnected(const std::string& clientID);
  std::uint32_t sourceStreamStarted();
  std::uint32_t sourceStreamStopped();
  bool isStreaming();
  bool isSinkStreaming();
  void setSinkStreaming(bool streaming);
  std::vector<std::uint8_t> buildConsumersData();

  // Stops both streams' timers for good (before the service goes away).
  void shutdown();

  // Where "since" values come from; tests set a clock of their own.
  void setUptimeSourceForTesting(std::function<double()> uptime) { uptime_ = std::move(uptime); }

 private:
  struct ConsumerInfo {
    std::string clientID;
    std::string signingID;
    pid_t pid = 0;
    double since = 0;
  };
  void announceConsumers();

  std::unique_ptr<pexon::vcam_ext::ExtensionDevice> device_;
  // The registry, touched only on its queue.
  std::map<std::string, ConsumerInfo> consumers_;
  std::uint32_t sourceStreams_ = 0;
  bool sinkStreaming_ = false;
  pexon::vcam_ext::DispatchQueue registryQueue_{"pexon.app.mac-vcam-extension.consumer-registry"};
  std::function<double()> uptime_ = PexonUptimeSeconds;
  PexonMacVCamProvider* providerWrapper_;  // never used after construction
  std::unique_ptr<PexonMacVCamSource> source_;
  std::unique_ptr<PexonMacVCamSink> sink_;
};
