#pragma once
// A camera extension in miniature for tests: one device under the engine's UID with a sink and
// a source stream, a consumers property whose payload the test sets, and counters of what the
// clients asked of it.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

#include "platform/vcam_host/VCamHost.h"

namespace pexon::test {

inline std::string UniqueHostName(const std::string& what) {
  static std::atomic<int> n{0};
  return "pexon.test." + what + "." + std::to_string(::getpid()) + "." + std::to_string(n.fetch_add(1));
}

class TestProvider : public vcam_host::ProviderSource,
                     public vcam_host::DeviceSource,
                     public vcam_host::StreamSource {
 public:
  TestProvider(std::uint32_t pixelFormat, std::int32_t width, std::int32_t height, bool publishConsumers = true,
               std::uint32_t queueSize = 4)
      : name(UniqueHostName("vcam")), publishConsumers_(publishConsumers) {
    host = vcam_host::Host::Start(*this, {"Pexon", "Pexon"}, name);
    device = host->AddDevice({"3D52AB0C-5234-4863-A6D9-693F0938BC05", "Pexon Camera", "Pexon", 0}, *this);
    vcam_host::StreamDescription sinkDesc;
    sinkDesc.direction = 0;
    sinkDesc.name = "sink";
    sinkDesc.format = {pixelFormat, width, height, {}};
    sinkDesc.sinkBufferQueueSize = queueSize;
    sink = host->AddStream(device, sinkDesc, *this);
    vcam_host::StreamDescription sourceDesc = sinkDesc;
    sourceDesc.direction = 1;
    sourceDesc.name = "source";
    source = host->AddStream(device, sourceDesc, *this);
  }

  // Device: the consumers property.
  // The host's thread serves from the members below: it stops before they go.
  ~TestProvider() override { host.reset(); }
  TestProvider(const TestProvider&) = delete;
  TestProvider& operator=(const TestProvider&) = delete;

  bool HasProperty(const vcam_host::PropertyAddress& a) const override {
    return publishConsumers_ && a.selector == vcam_host::FourCC("pxcn");
  }
  std::optional<std::vector<std::uint8_t>> GetProperty(const vcam_host::PropertyAddress& a) const override {
    if (!HasProperty(a)) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (!nextReads_.empty()) {
      const std::string once = nextReads_.front();
      nextReads_.erase(nextReads_.begin());
      return std::vector<std::uint8_t>(once.begin(), once.end());
    }
    return std::vector<std::uint8_t>(payload_.begin(), payload_.end());
  }
  void SetPayload(const std::string& payload) {
    std::lock_guard lock(mutex_);
    payload_ = payload;
  }
  // The next reads of the property, one each, before it answers with the payload again (a
  // payload that changes between a reader's size query and its read).
  void QueueReads(std::vector<std::string> reads) {
    std::lock_guard lock(mutex_);
    nextReads_ = std::move(reads);
  }

  // Streams.
  bool AuthorizedToStart(const vcam_host::ClientInfo&) override { return authorize.load(); }
  std::int32_t StartStream(const vcam_host::ClientInfo&) override {
    starts.fetch_add(1);
    return startStatus.load();
  }
  std::int32_t StopStream(const vcam_host::ClientInfo&) override {
    stops.fetch_add(1);
    return vcam_host::kStatusOk;
  }
  void ClientDisconnected(const vcam_host::ClientInfo&) override { disconnected.fetch_add(1); }

  std::string FirstClient() const {
    auto clients = host->Clients();
    return clients.empty() ? std::string() : clients[0].id;
  }

  std::string name;
  std::unique_ptr<vcam_host::Host> host;
  vcam_host::ObjectId device = 0, sink = 0, source = 0;
  std::atomic<bool> authorize{true};
  std::atomic<std::int32_t> startStatus{0};
  std::atomic<int> starts{0}, stops{0}, disconnected{0};

 private:
  bool publishConsumers_;
  mutable std::mutex mutex_;
  std::string payload_ = R"({"v":2,"streaming":false,"consumers":[]})";
  mutable std::vector<std::string> nextReads_;  // taken by the const reads
};

}  // namespace pexon::test
