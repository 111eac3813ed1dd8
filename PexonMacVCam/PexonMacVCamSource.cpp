/*
 * Serves the camera stream that applications watch. Every client that asks to start is registered
 * with the device and allowed. StartStream and StopStream run start and stop on timerQueue_, where
 * the device's stream count decides whether a 30 Hz timer runs. Each tick, on that same queue,
 * sends the placeholder card unless the sink is being fed. closed_, timer_ and sequenceNumber_ are
 * touched only on timerQueue_.
 */
#include "PexonMacVCamSource.h"

#include <fmt/format.h>

#include "PexonMacVCamDevice.h"
#include "linux_layer/UnifiedLog.h"

using pexon::vcam_ext::LogLevel;
namespace host = pexon::vcam_host;

namespace {
constexpr const char* kCategory = "Source";
constexpr std::uint32_t kTimeDiscontinuity = 2;
}  // namespace

PexonMacVCamSource::PexonMacVCamSource(PexonMacVCamDevice* device, const std::string& streamID, const std::string& bundle)
    : deviceWrapper_(device), placeholder_(1920, 1080, bundle) {
  stream_ = std::make_unique<pexon::vcam_ext::ExtensionStream>(pexonCameraStreamDescription(1, "Pexon Virtual Cam"), *this);
  pexon::vcam_ext::Log(kCategory, LogLevel::Info,
                       fmt::format("Source stream created (id={})", pexon::vcam_ext::Private(streamID)));
}

PexonMacVCamSource::~PexonMacVCamSource() { shutdown(); }

void PexonMacVCamSource::shutdown() {
  // Runs on timerQueue_ so it cannot interleave with start, stop or a tick; closed_ then keeps
  // start from creating another timer.
  timerQueue_.Sync([this] {
    closed_ = true;
    timer_.reset();
  });
}

std::int32_t PexonMacVCamSource::SetProperty(const host::PropertyAddress& address, std::span<const std::uint8_t> data) {
  if (address.selector == host::kStreamFormatIndex && data.size() == 4) {
    // Little-endian: bytes 01 00 00 00 give index 1. The value is only logged.
    const std::uint32_t index = std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8 | std::uint32_t(data[2]) << 16 |
                                std::uint32_t(data[3]) << 24;
    pexon::vcam_ext::Log(kCategory, LogLevel::Info, fmt::format("Consumer requested format index {}", index));
  }
  return host::kStatusOk;  // the stream keeps its one format
}

bool PexonMacVCamSource::AuthorizedToStart(const host::ClientInfo& client) {
  // This system has no code signing: every client is listed without a signing identifier.
  deviceWrapper_->clientConnected(client.id, "", client.pid);
  return true;
}

std::int32_t PexonMacVCamSource::StartStream(const host::ClientInfo&) {
  timerQueue_.Sync([this] { start(); });
  return host::kStatusOk;
}

std::int32_t PexonMacVCamSource::StopStream(const host::ClientInfo&) {
  timerQueue_.Sync([this] { stop(); });
  return host::kStatusOk;
}

bool PexonMacVCamSource::timerRunning() {
  bool running = false;
  timerQueue_.Sync([&] { running = timer_ != nullptr; });
  return running;
}

void PexonMacVCamSource::start() {
  const std::uint32_t n = deviceWrapper_->sourceStreamStarted();
  pexon::vcam_ext::Log(kCategory, LogLevel::Info, fmt::format("Source stream: startStream (consumers={})", n));
  // Only the first start creates the timer; a start after shutdown still counts but creates none.
  if (n != 1 || closed_) return;
  // Resetting the sequence makes the first placeholder after each start carry kTimeDiscontinuity.
  sequenceNumber_ = 0;
  timer_ = std::make_unique<pexon::vcam_ext::DispatchTimer>(timerQueue_, std::chrono::nanoseconds(1'000'000'000 / 30),
                                                            [this] { tick(); });
  timer_->Resume();
}

void PexonMacVCamSource::stop() {
  const std::uint32_t n = deviceWrapper_->sourceStreamStopped();
  pexon::vcam_ext::Log(kCategory, LogLevel::Info, fmt::format("Source stream: stopStream (consumers={})", n));
  // The timer stops only when the last viewer has stopped.
  if (n == 0) timer_.reset();
}

void PexonMacVCamSource::tick() {
  ticks_.fetch_add(1);
  // While the engine feeds the sink, the sink sends its pictures on this stream.
  if (deviceWrapper_->isSinkStreaming()) return;
  const std::uint64_t now = host::HostTimeNs();
  // The presentation time is the tick's host time in nanoseconds, e.g. 5250000000 at timescale
  // 1000000000 for 5.25 s.
  auto sample = placeholder_.sampleBuffer(host::Time{std::int64_t(now), 1'000'000'000});
  if (!sample) return;
  // The host time is the tick's own time in nanoseconds (not whole seconds, which would give
  // every placeholder of one second the same time).
  stream_->SendSampleBuffer(*sample, sequenceNumber_ == 0 ? kTimeDiscontinuity : host::kDiscontinuityNone, now);
  ++sequenceNumber_;
}
