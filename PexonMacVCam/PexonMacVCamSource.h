#pragma once
// The source stream "Pexon Virtual Cam" that applications watch: one format (1920x1080 '420v',
// BT.709, 1/30 s). It registers every client it authorises in the device's consumer registry and,
// while any client has it started, sends the placeholder card every 1/30 s unless the engine is
// feeding the sink stream (whose pictures are sent on this stream directly).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "PexonMacVCamPlaceholder.h"
#include "linux_layer/CameraExtension.h"
#include "linux_layer/Dispatch.h"

class PexonMacVCamDevice;

class PexonMacVCamSource : public pexon::vcam_host::StreamSource {
 public:
  PexonMacVCamSource(PexonMacVCamDevice* device, const std::string& streamID, const std::string& bundle);
  ~PexonMacVCamSource() override;

  pexon::vcam_ext::ExtensionStream& stream() { return *stream_; }

  // Stream properties (format, active format index and frame duration are answered by the host).
  std::int32_t SetProperty(const pexon::vcam_host::PropertyAddress& address, std::span<const std::uint8_t> data) override;
  bool AuthorizedToStart(const pexon::vcam_host::ClientInfo& client) override;
  std::int32_t StartStream(const pexon::vcam_host::ClientInfo& client) override;
  std::int32_t StopStream(const pexon::vcam_host::ClientInfo& client) override;

  bool timerRunning();
  // Timer ticks so far.
  std::uint64_t ticks() const { return ticks_.load(); }
  // Cancels the timer for good.
  void shutdown();

 private:
  void start();
  void stop();
  void tick();

  std::unique_ptr<pexon::vcam_ext::ExtensionStream> stream_;
  PexonMacVCamDevice* deviceWrapper_;
  pexon::vcam_ext::DispatchQueue timerQueue_{"pexon.app.mac-vcam-extension.source-timer"};
  std::unique_ptr<pexon::vcam_ext::DispatchTimer> timer_;  // only on the timer queue
  PexonMacVCamPlaceholder placeholder_;
  std::uint64_t sequenceNumber_ = 0;
  bool closed_ = false;
  std::atomic<std::uint64_t> ticks_{0};
};
