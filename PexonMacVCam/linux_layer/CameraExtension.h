#pragma once
// The camera extension framework on this system: a provider with its devices and streams, kept
// until the service starts and then published on the camera host (the provider side of
// platform/vcam_host). Streams send samples to their watching clients, take samples out of the
// sink queues of their clients and report scheduled output; devices announce property changes.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vcam_host/VCamHost.h"

namespace pexon::vcam_ext {

namespace host = pexon::vcam_host;

class ExtensionStream {
 public:
  ExtensionStream(host::StreamDescription description, host::StreamSource& source);

  const host::StreamDescription& Description() const { return description_; }
  host::StreamSource& Source() const { return source_; }
  // The stream's object id on the host; 0 until the service started.
  host::ObjectId Id() const { return id_.load(); }

  // Sends a sample to every client that has this stream started (nobody before the service starts).
  void SendSampleBuffer(const host::SampleBuffer& sample, std::uint32_t discontinuity, std::uint64_t hostTimeNs);
  // The oldest sample the client enqueued into this sink stream (none before the service starts).
  host::ConsumedBuffer ConsumeSampleBuffer(const std::string& clientId);
  void NotifyScheduledOutputChanged(std::uint64_t sequenceNumber, std::uint64_t hostTimeNs);

  // What was sent so far: count, and the last sample's discontinuity and host time.
  std::uint64_t SentCount() const { return sent_.load(); }
  std::uint32_t LastDiscontinuity() const { return lastDiscontinuity_.load(); }
  std::uint64_t LastHostTimeNs() const { return lastHostTimeNs_.load(); }
  std::uint64_t ScheduledOutputCount() const { return scheduled_.load(); }

 private:
  friend class ExtensionProvider;
  host::StreamDescription description_;
  host::StreamSource& source_;
  std::atomic<host::Host*> host_{nullptr};
  std::atomic<host::ObjectId> id_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint32_t> lastDiscontinuity_{0};
  std::atomic<std::uint64_t> lastHostTimeNs_{0};
  std::atomic<std::uint64_t> scheduled_{0};
};

class ExtensionDevice {
 public:
  ExtensionDevice(host::DeviceDescription description, host::DeviceSource& source);

  const host::DeviceDescription& Description() const { return description_; }
  host::ObjectId Id() const { return id_.load(); }
  // False with a reason when the stream is already on a device or the service has started.
  bool AddStream(ExtensionStream& stream, std::string* error);

  // Tells the clients that these properties changed. The values are what the device holds at
  // the time; clients read them again. Every announcement is kept for tests.
  void NotifyPropertiesChanged(const std::map<std::string, std::vector<std::uint8_t>>& properties);
  std::uint64_t AnnouncementCount() const;
  std::vector<std::uint8_t> LastAnnouncement(const std::string& property) const;

 private:
  friend class ExtensionProvider;
  host::DeviceDescription description_;
  host::DeviceSource& source_;
  std::vector<ExtensionStream*> streams_;
  std::atomic<host::Host*> host_{nullptr};
  std::atomic<host::ObjectId> id_{0};
  mutable std::mutex mutex_;
  std::uint64_t announcements_ = 0;
  std::map<std::string, std::vector<std::uint8_t>> last_;
};

class ExtensionProvider {
 public:
  ExtensionProvider(host::ProviderDescription description, host::ProviderSource& source);
  // Stops the service first.
  ~ExtensionProvider();

  bool AddDevice(ExtensionDevice& device, std::string* error);
  // Binds the host name and publishes every device with its streams; false with a reason when
  // the name is taken (another extension of this user runs) or the service already runs.
  bool StartService(const std::string& hostName, std::string* error);
  void StopService();
  host::Host* Host() const { return host_.get(); }

 private:
  host::ProviderDescription description_;
  host::ProviderSource& source_;
  std::vector<ExtensionDevice*> devices_;
  std::unique_ptr<host::Host> host_;
};

}  // namespace pexon::vcam_ext
