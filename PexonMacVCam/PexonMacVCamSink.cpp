/*
 * Runs the input side of the camera. AuthorizedToStart admits only clients of the same effective
 * user and remembers the last one. On the first start, StartStream starts a 90 Hz timer on
 * consumeQueue_ that drains that client's queue through consumeOne. consumeOne forwards each
 * buffer to the source stream and acknowledges it. mutex_ guards the counter, client, timer and
 * closed_ flag, and both shutdown and StopStream destroy the timer only after releasing the lock.
 */
#include "PexonMacVCamSink.h"

#include <unistd.h>

#include <fmt/format.h>

#include "PexonMacVCamDevice.h"
#include "PexonMacVCamSource.h"
#include "linux_layer/UnifiedLog.h"

using pexon::vcam_ext::LogLevel;
namespace host = pexon::vcam_host;

namespace {
constexpr const char* kCategory = "Sink";

host::StreamDescription SinkDescription() {
  host::StreamDescription d = pexonCameraStreamDescription(0, "Pexon Virtual Cam Input");
  d.sinkBufferQueueSize = 3;
  d.buffersRequiredForStartup = 1;
  return d;
}
}  // namespace

PexonMacVCamSink::PexonMacVCamSink(PexonMacVCamDevice* device, const std::string& streamID) : deviceWrapper_(device) {
  stream_ = std::make_unique<pexon::vcam_ext::ExtensionStream>(SinkDescription(), *this);
  pexon::vcam_ext::Log(kCategory, LogLevel::Info,
                       fmt::format("Sink stream created (id={})", pexon::vcam_ext::Private(streamID)));
}

PexonMacVCamSink::~PexonMacVCamSink() { shutdown(); }

void PexonMacVCamSink::shutdown() {
  std::unique_ptr<pexon::vcam_ext::DispatchTimer> timer;
  {
    std::lock_guard lock(mutex_);
    // closed_ keeps startConsuming from creating a new timer after shutdown.
    closed_ = true;
    timer = std::move(consumeTimer_);
  }
  // Destroyed outside the lock so mutex_ is not held while the timer is torn down.
  timer.reset();
}

std::int32_t PexonMacVCamSink::SetProperty(const host::PropertyAddress&, std::span<const std::uint8_t>) {
  return host::kStatusOk;  // accepted, nothing changes
}

bool PexonMacVCamSink::AuthorizedToStart(const host::ClientInfo& client) {
  // Whoever feeds the sink decides what every viewer takes for the user's camera.
  if (client.uid != ::geteuid()) {
    pexon::vcam_ext::Log(kCategory, LogLevel::Error,
                         fmt::format("Sink stream: refused a client of another user (uid={})", client.uid));
    return false;
  }
  std::lock_guard lock(mutex_);
  // The most recently authorized client is the one whose buffers StartStream will consume.
  client_ = client;
  return true;
}

std::int32_t PexonMacVCamSink::StartStream(const host::ClientInfo&) {
  std::string clientID;
  std::uint32_t n = 0;
  {
    std::lock_guard lock(mutex_);
    if (sinkStreamingCounter_ != UINT32_MAX) ++sinkStreamingCounter_;
    n = sinkStreamingCounter_;
    if (client_) clientID = client_->id;
  }
  pexon::vcam_ext::Log(kCategory, LogLevel::Info, fmt::format("Sink stream: startStream (sinks={})", n));
  // The counter has already been raised, so a start without a recorded client still counts but
  // starts no consumer.
  if (clientID.empty()) {
    pexon::vcam_ext::Log(kCategory, LogLevel::Error, "Sink stream: startStream called without client");
    return host::kStatusOk;
  }
  // Only the first start creates the consumer; later starts just count.
  if (n == 1) {
    startConsuming(clientID);
    deviceWrapper_->setSinkStreaming(true);
  }
  return host::kStatusOk;
}

std::int32_t PexonMacVCamSink::StopStream(const host::ClientInfo&) {
  std::unique_ptr<pexon::vcam_ext::DispatchTimer> timer;
  std::uint32_t n = 0;
  {
    std::lock_guard lock(mutex_);
    // Example: counter 2 becomes 1 and the timer keeps running; counter 1 or 0 becomes 0 and the
    // timer is taken out to be destroyed below.
    if (sinkStreamingCounter_ > 1) {
      n = --sinkStreamingCounter_;
    } else {
      sinkStreamingCounter_ = 0;
      timer = std::move(consumeTimer_);
    }
  }
  if (n == 0) {
    pexon::vcam_ext::Log(kCategory, LogLevel::Info, "Sink stream: stopStream (sinks=0, stopping consumer)");
    timer.reset();
    deviceWrapper_->setSinkStreaming(false);
  } else {
    pexon::vcam_ext::Log(kCategory, LogLevel::Info, fmt::format("Sink stream: stopStream (sinks={})", n));
  }
  return host::kStatusOk;
}

bool PexonMacVCamSink::consuming() const {
  std::lock_guard lock(mutex_);
  return consumeTimer_ != nullptr;
}

std::uint32_t PexonMacVCamSink::streamingCount() const {
  std::lock_guard lock(mutex_);
  return sinkStreamingCounter_;
}

void PexonMacVCamSink::startConsuming(const std::string& clientID) {
  {
    std::lock_guard lock(mutex_);
    if (consumeTimer_ || closed_) return;
    consumeTimer_ = std::make_unique<pexon::vcam_ext::DispatchTimer>(
        consumeQueue_, std::chrono::nanoseconds(1'000'000'000 / 90), [this, clientID] { consumeOne(clientID); });
    consumeTimer_->Resume();
  }
  pexon::vcam_ext::Log(kCategory, LogLevel::Info, "Sink: started consuming buffers from client");
}

void PexonMacVCamSink::consumeOne(const std::string& clientID) {
  host::ConsumedBuffer consumed = stream_->ConsumeSampleBuffer(clientID);
  // Nothing waiting: the tick ends without acknowledging anything.
  if (!consumed.sample) return;
  // Host time in nanoseconds (the whole-second form would give a second's buffers one time).
  const std::uint64_t now = host::HostTimeNs();
  // Forwarded as it came, with the engine's own time.
  if (deviceWrapper_->isStreaming()) {
    // A sample whose time cannot be converted is not forwarded, and neither is any sample while
    // nobody watches the source.
    if (const auto hostTime = hostTimeNanoseconds(consumed.sample->presentationTime)) {
      deviceWrapper_->source().stream().SendSampleBuffer(*consumed.sample, host::kDiscontinuityNone, *hostTime);
    }
  }
  // Every consumed buffer is acknowledged with its sequence number and the consume time, whether
  // or not it was forwarded.
  stream_->NotifyScheduledOutputChanged(consumed.sequenceNumber, now);
}

std::optional<std::uint64_t> PexonMacVCamSink::hostTimeNanoseconds(const host::Time& time) {
  if (!time.valid() || time.value < 0) return std::nullopt;
  // 128-bit math avoids overflow: value is below 2^63 and 1e9 below 2^30. Example: value 90 at
  // timescale 30 gives 3000000000 ns.
  const unsigned __int128 ns = (unsigned __int128)std::uint64_t(time.value) * 1'000'000'000u / std::uint32_t(time.timescale);
  if (ns > UINT64_MAX) return std::nullopt;
  return std::uint64_t(ns);
}
