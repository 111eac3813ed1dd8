/*
 * Keeps a provider's devices and their streams in plain lists until StartService, then publishes
 * them on a host::Host and gives each device and stream its host pointer and object id. Every
 * device and stream must be added before StartService, because AddDevice and AddStream refuse once
 * the provider or device is bound to a host. Stream and device calls load the host pointer
 * atomically and do nothing, or return an empty buffer, while it is null: before StartService and
 * after StopService. Counters and the last announced values are updated either way, so tests can
 * inspect what was sent.
 */
#include "linux_layer/CameraExtension.h"

namespace pexon::vcam_ext {

ExtensionStream::ExtensionStream(host::StreamDescription description, host::StreamSource& source)
    : description_(std::move(description)), source_(source) {}

// Counters and last values are recorded even with no host bound, so SentCount grows before
// StartService although nothing reaches a client.
void ExtensionStream::SendSampleBuffer(const host::SampleBuffer& sample, std::uint32_t discontinuity,
                                       std::uint64_t hostTimeNs) {
  sent_.fetch_add(1);
  lastDiscontinuity_.store(discontinuity);
  lastHostTimeNs_.store(hostTimeNs);
  // The host pointer is loaded once into h, so the null test and the call use the same pointer.
  if (host::Host* h = host_.load()) h->Send(id_.load(), sample, hostTimeNs, discontinuity);
}

host::ConsumedBuffer ExtensionStream::ConsumeSampleBuffer(const std::string& clientId) {
  host::Host* h = host_.load();
  // Before the service starts, or after it stops, a default-constructed ConsumedBuffer is returned
  // without asking the host.
  return h ? h->ConsumeSampleBuffer(id_.load(), clientId) : host::ConsumedBuffer{};
}

void ExtensionStream::NotifyScheduledOutputChanged(std::uint64_t sequenceNumber, std::uint64_t hostTimeNs) {
  scheduled_.fetch_add(1);
  if (host::Host* h = host_.load()) h->NotifyScheduledOutput(id_.load(), sequenceNumber, hostTimeNs);
}

ExtensionDevice::ExtensionDevice(host::DeviceDescription description, host::DeviceSource& source)
    : description_(std::move(description)), source_(source) {}

bool ExtensionDevice::AddStream(ExtensionStream& stream, std::string* error) {
  // Duplicates are found by address only, so two distinct streams with equal descriptions are both
  // accepted.
  for (const ExtensionStream* s : streams_) {
    if (s == &stream) {
      if (error) *error = "The stream was already added to the device";
      return false;
    }
  }
  // StartService walks streams_ only once, when it binds the device, so a stream added later would
  // never be published; hence the refusal.
  if (host_.load() != nullptr) {
    if (error) *error = "The device is already published";
    return false;
  }
  streams_.push_back(&stream);
  return true;
}

void ExtensionDevice::NotifyPropertiesChanged(const std::map<std::string, std::vector<std::uint8_t>>& properties) {
  std::vector<host::PropertyAddress> addresses;
  {
    // Values and addresses are gathered under the lock, and the host is told only after it is
    // released, so the host call never runs with mutex_ held.
    std::lock_guard lock(mutex_);
    ++announcements_;
    for (const auto& [name, value] : properties) {
      last_[name] = value;
      // Every value is stored, but only names that ParseCustomPropertyName accepts become
      // addresses; a map of three names of which one parses stores three values and notifies one
      // address.
      if (auto address = host::ParseCustomPropertyName(name)) addresses.push_back(*address);
    }
  }
  // With no parseable names the host hears nothing, although announcements_ was still incremented.
  if (host::Host* h = host_.load(); h != nullptr && !addresses.empty()) h->NotifyPropertiesChanged(id_.load(), addresses);
}

std::uint64_t ExtensionDevice::AnnouncementCount() const {
  std::lock_guard lock(mutex_);
  return announcements_;
}

std::vector<std::uint8_t> ExtensionDevice::LastAnnouncement(const std::string& property) const {
  std::lock_guard lock(mutex_);
  auto it = last_.find(property);
  return it == last_.end() ? std::vector<std::uint8_t>{} : it->second;
}

ExtensionProvider::ExtensionProvider(host::ProviderDescription description, host::ProviderSource& source)
    : description_(std::move(description)), source_(source) {}

ExtensionProvider::~ExtensionProvider() { StopService(); }

bool ExtensionProvider::AddDevice(ExtensionDevice& device, std::string* error) {
  for (const ExtensionDevice* d : devices_) {
    // Unlike AddStream, a device is also rejected when another one has the same uid.
    if (d == &device || d->description_.uid == device.description_.uid) {
      if (error) *error = "A device with this ID was already added";
      return false;
    }
  }
  if (host_) {
    if (error) *error = "The provider's service is already running";
    return false;
  }
  devices_.push_back(&device);
  return true;
}

bool ExtensionProvider::StartService(const std::string& hostName, std::string* error) {
  if (host_) {
    if (error) *error = "The service is already running";
    return false;
  }
  host_ = host::Host::Start(source_, description_, hostName, error);
  // On failure host_ stays null, so a later StartService may try again.
  if (!host_) return false;
  for (ExtensionDevice* device : devices_) {
    const host::ObjectId deviceId = host_->AddDevice(device->description_, device->source_);
    for (ExtensionStream* stream : device->streams_) {
      // Each stream gets its id before its host pointer, and streams before their device, so any
      // object whose host_ is non-null already has its id.
      stream->id_.store(host_->AddStream(deviceId, stream->description_, stream->source_));
      stream->host_.store(host_.get());
    }
    device->id_.store(deviceId);
    device->host_.store(host_.get());
  }
  return true;
}

void ExtensionProvider::StopService() {
  if (!host_) return;
  for (ExtensionDevice* device : devices_) {
    // Host pointers are cleared on every device and stream before the host is destroyed, so calls
    // that start after StopService returns find null and do nothing; ids keep their values.
    device->host_.store(nullptr);
    for (ExtensionStream* stream : device->streams_) stream->host_.store(nullptr);
  }
  host_.reset();
}

}  // namespace pexon::vcam_ext
