#pragma once
// The sink stream "Pexon Virtual Cam Input" that the engine feeds. While the engine has it
// started, a timer takes one buffer every 1/90 s out of the engine's queue, sends it unchanged on
// the source stream while any application watches, and reports it back as scheduled output.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "linux_layer/CameraExtension.h"
#include "linux_layer/Dispatch.h"

class PexonMacVCamDevice;

class PexonMacVCamSink : public pexon::vcam_host::StreamSource {
 public:
  PexonMacVCamSink(PexonMacVCamDevice* device, const std::string& streamID);
  ~PexonMacVCamSink() override;

  pexon::vcam_ext::ExtensionStream& stream() { return *stream_; }

  std::int32_t SetProperty(const pexon::vcam_host::PropertyAddress& address, std::span<const std::uint8_t> data) override;
  // Only a client of this extension's own user may feed the camera.
  bool AuthorizedToStart(const pexon::vcam_host::ClientInfo& client) override;
  std::int32_t StartStream(const pexon::vcam_host::ClientInfo& client) override;
  std::int32_t StopStream(const pexon::vcam_host::ClientInfo& client) override;

  // A presentation time in host nanoseconds; none when it is invalid, negative or does not fit.
  static std::optional<std::uint64_t> hostTimeNanoseconds(const pexon::vcam_host::Time& time);

  bool consuming() const;
  std::uint32_t streamingCount() const;
  // Cancels the consume timer for good.
  void shutdown();

 private:
  void startConsuming(const std::string& clientID);
  void consumeOne(const std::string& clientID);

  std::unique_ptr<pexon::vcam_ext::ExtensionStream> stream_;
  PexonMacVCamDevice* deviceWrapper_;
  mutable std::mutex mutex_;  // counter, client and timer
  std::uint32_t sinkStreamingCounter_ = 0;
  std::optional<pexon::vcam_host::ClientInfo> client_;
  bool closed_ = false;
  pexon::vcam_ext::DispatchQueue consumeQueue_{"pexon.app.mac-vcam-extension.sink-consume"};
  std::unique_ptr<pexon::vcam_ext::DispatchTimer> consumeTimer_;
};
