/*
 * Implements the virtual camera device and its consumer registry. The constructor builds the
 * source and sink streams and attaches both to an extension device. The source then reports
 * viewers and stream starts and stops here, and the sink reports whether it is being fed. The
 * registry state (consumers_, sourceStreams_, sinkStreaming_) is read and written only inside
 * registryQueue_.Sync. Every connect, disconnect, source start or source stop pushes a freshly
 * built JSON payload of the consumers property to the host.
 */
#include "PexonMacVCamDevice.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "PexonMacVCamSink.h"
#include "PexonMacVCamSource.h"
#include "linux_layer/UnifiedLog.h"

using pexon::vcam_ext::LogLevel;
namespace host = pexon::vcam_host;

namespace {
constexpr const char* kCategory = "Device";

host::PropertyAddress ConsumersAddress() {
  // Parsed on the first call and reused afterwards; the parse result is dereferenced directly, so
  // kPexonConsumersProperty must stay a name the parser accepts.
  static const host::PropertyAddress address = *host::ParseCustomPropertyName(kPexonConsumersProperty);
  return address;
}
}  // namespace

std::optional<std::string> PexonParseUuid(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  std::string out = text;
  // Hyphens must sit at positions 8, 13, 18 and 23 and every other character must be a hex digit;
  // valid input comes back upper-cased, e.g. "123e4567-e89b-12d3-a456-426614174000" becomes
  // "123E4567-E89B-12D3-A456-426614174000".
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? out[i] != '-' : !std::isxdigit(static_cast<unsigned char>(out[i]))) return std::nullopt;
    out[i] = char(std::toupper(static_cast<unsigned char>(out[i])));
  }
  return out;
}

host::FormatDescription pexonCameraFormatDescription(std::int32_t width, std::int32_t height) {
  return host::FormatDescription{pexon::soft::kFourCC_420v, width, height,
                                 {{host::kAttachmentYCbCrMatrix, host::kItuR709},
                                  {host::kAttachmentColorPrimaries, host::kItuR709},
                                  {host::kAttachmentTransferFunction, host::kItuR709}}};
}

host::StreamDescription pexonCameraStreamDescription(std::uint32_t direction, const std::string& name) {
  host::StreamDescription d;
  d.direction = direction;
  d.name = name;
  d.format = pexonCameraFormatDescription(1920, 1080);
  d.formatIndex = 0;
  d.frameDuration = {1, 30};
  return d;
}

double PexonUptimeSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Example: tv_sec 5 and tv_nsec 250000000 give 5.25 seconds.
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

PexonMacVCamDevice::PexonMacVCamDevice(PexonMacVCamProvider* provider, const std::string& sourceUUID,
                                       const std::string& sinkUUID, const std::string& bundle)
    : providerWrapper_(provider) {
  // Source and sink are built before device_ because their streams must exist to be added to it;
  // until device_ is set, announceConsumers does nothing.
  source_ = std::make_unique<PexonMacVCamSource>(this, sourceUUID, bundle);
  sink_ = std::make_unique<PexonMacVCamSink>(this, sinkUUID);
  device_ = std::make_unique<pexon::vcam_ext::ExtensionDevice>(
      host::DeviceDescription{kPexonVCamDeviceUUID, "Pexon Virtual Cam", "Pexon Virtual Camera", host::FourCC("virt")},
      *this);
  for (pexon::vcam_ext::ExtensionStream* stream : {&source_->stream(), &sink_->stream()}) {
    std::string error;
    // A stream that cannot be attached ends the whole process with status 1 instead of running
    // with a partial device.
    if (!device_->AddStream(*stream, &error)) {
      pexon::vcam_ext::Log(kCategory, LogLevel::Fault, "Failed to add stream: " + error);
      std::exit(1);
    }
  }
  pexon::vcam_ext::Log(kCategory, LogLevel::Info,
                       fmt::format("Device created: Pexon Virtual Cam (id={})", pexon::vcam_ext::Private(kPexonVCamDeviceUUID)));
}

PexonMacVCamDevice::~PexonMacVCamDevice() { shutdown(); }

void PexonMacVCamDevice::shutdown() {
  if (source_) source_->shutdown();
  if (sink_) sink_->shutdown();
}

bool PexonMacVCamDevice::HasProperty(const host::PropertyAddress& address) const {
  return address == ConsumersAddress();
}

std::optional<std::vector<std::uint8_t>> PexonMacVCamDevice::GetProperty(const host::PropertyAddress& address) const {
  if (!(address == ConsumersAddress())) return std::nullopt;
  // buildConsumersData is non-const because it runs on registryQueue_, hence the const_cast; the
  // payload is rebuilt on every read, not cached.
  return const_cast<PexonMacVCamDevice*>(this)->buildConsumersData();
}

std::int32_t PexonMacVCamDevice::SetProperty(const host::PropertyAddress&, std::span<const std::uint8_t>) {
  return host::kStatusOk;  // accepted, nothing changes
}

void PexonMacVCamDevice::clientConnected(const std::string& clientID, const std::string& signingID, pid_t pid) {
  // A client that connects again under the same ID replaces its entry, so its "since" restarts at
  // the current uptime.
  registryQueue_.Sync([&] { consumers_[clientID] = ConsumerInfo{clientID, signingID, pid, uptime_()}; });
  pexon::vcam_ext::Log(kCategory, LogLevel::Info,
                       fmt::format("Consumer connected: id={} signing_id={} pid={}", clientID, signingID, pid));
  announceConsumers();
}

void PexonMacVCamDevice::clientDisconnected(const std::string& clientID) {
  std::optional<ConsumerInfo> removed;
  registryQueue_.Sync([&] {
    auto it = consumers_.find(clientID);
    // An unknown ID changes nothing and logs nothing, but the payload is still announced below.
    if (it == consumers_.end()) return;
    removed = it->second;
    consumers_.erase(it);
  });
  if (removed) {
    pexon::vcam_ext::Log(kCategory, LogLevel::Info,
                         fmt::format("Consumer disconnected: id={} signing_id={}", removed->clientID, removed->signingID));
  }
  announceConsumers();
}

std::uint32_t PexonMacVCamDevice::sourceStreamStarted() {
  std::uint32_t n = 0;
  // Saturates at the largest count instead of wrapping to 0.
  registryQueue_.Sync([&] { n = sourceStreams_ = sourceStreams_ == UINT32_MAX ? UINT32_MAX : sourceStreams_ + 1; });
  announceConsumers();
  return n;
}

std::uint32_t PexonMacVCamDevice::sourceStreamStopped() {
  std::uint32_t n = 0;
  // Never drops below 0: a stop without a matching start leaves the count at 0.
  registryQueue_.Sync([&] { n = sourceStreams_ = sourceStreams_ == 0 ? 0 : sourceStreams_ - 1; });
  announceConsumers();
  return n;
}

bool PexonMacVCamDevice::isStreaming() {
  bool streaming = false;
  registryQueue_.Sync([&] { streaming = sourceStreams_ != 0; });
  return streaming;
}

bool PexonMacVCamDevice::isSinkStreaming() {
  bool streaming = false;
  registryQueue_.Sync([&] { streaming = sinkStreaming_; });
  return streaming;
}

void PexonMacVCamDevice::setSinkStreaming(bool streaming) {
  registryQueue_.Sync([&] { sinkStreaming_ = streaming; });
}

std::vector<std::uint8_t> PexonMacVCamDevice::buildConsumersData() {
  bool streaming = false;
  std::vector<ConsumerInfo> snapshot;
  registryQueue_.Sync([&] {
    streaming = sourceStreams_ != 0;
    // The registry is copied under the queue so sorting and JSON encoding happen outside it; the
    // map already yields entries in ID order.
    for (const auto& [id, info] : consumers_) snapshot.push_back(info);
  });
  nlohmann::ordered_json consumers = nlohmann::ordered_json::array();
  // Consumers are listed only while at least one source stream runs; otherwise the payload is
  // {"v":2,"streaming":false,"consumers":[]}.
  if (streaming) {
    // Primary order: by "since", then by the UUID string.
    std::stable_sort(snapshot.begin(), snapshot.end(), [](const ConsumerInfo& a, const ConsumerInfo& b) {
      if (a.since != b.since) return a.since < b.since;
      // Example: two consumers with since 12.5 are ordered by the lower ID first, and one with
      // since 3.0 comes before both.
      return a.clientID < b.clientID;
    });
    for (const ConsumerInfo& info : snapshot) {
      consumers.push_back(nlohmann::ordered_json{
          {"id", info.clientID}, {"signing_id", info.signingID}, {"pid", std::int64_t(info.pid)}, {"since", info.since}});
    }
  }
  const nlohmann::ordered_json payload{{"v", 2}, {"streaming", streaming}, {"consumers", std::move(consumers)}};
  try {
    // dump throws on strings that are not valid UTF-8, such as a malformed signing ID; the caller
    // then gets an empty byte vector.
    const std::string text = payload.dump();
    return std::vector<std::uint8_t>(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    pexon::vcam_ext::Log(kCategory, LogLevel::Error, fmt::format("Failed to encode consumers payload: {}", e.what()));
    return {};
  }
}

void PexonMacVCamDevice::announceConsumers() {
  if (!device_) return;
  // The payload is built at the moment of the call, so the announced bytes match the registry as
  // it is now.
  device_->NotifyPropertiesChanged({{kPexonConsumersProperty, buildConsumersData()}});
}
