/*
 * Manages the virtual-camera connection. Connect goes from a live host client to the device, its
 * sink stream and pixel format, the buffer queue, the started stream and a buffer pool, then
 * starts the consumer poller and sets the active flag. Any failure after the device is found
 * records an error and releases what was set up. WriteFrame fills a pooled buffer, enqueues it as
 * a sample, and maps the result to a VCamWrite that depends on whether anyone watches. Two
 * throttles pace reconnect attempts (2000 ms) and consumer polls (500 ms). Close, unlike the
 * impl's Release, also clears the configured size, which stops MaybeReconnect.
 */
#include "output/vcam/MacVCamWriter.h"

#include <mutex>

#include "error/SentryInit.h"
#include "logging/Log.h"
#include "output/vcam/MacVCamConsumers.h"
#include "platform/vcam_host/VCamHost.h"

namespace host = pexon::vcam_host;
using pexon::soft::PixelBuffer;
using pexon::soft::PixelBufferPool;
using pexon::soft::Ref;


namespace {

// "Call at most once per interval": the first call passes and arms the throttle.
struct Throttle {
  pexon::platform::Clock* clock;
  std::int64_t intervalMs;
  std::int64_t lastNs = 0;
  bool armed = false;

  std::int64_t NowNs() const { return clock->SteadyNow().time_since_epoch().count(); }
  // Starts an interval without passing. Create arms the reconnect throttle, so MaybeReconnect
  // waits a full interval after the first attempt.
  void Arm() {
    lastNs = NowNs();
    armed = true;
  }
  // Passes when the throttle is unarmed or the interval has run out. With 2000 ms and the last
  // pass at 0 s, a call at 1.5 s fails, and a call at 2.1 s passes and restarts the interval.
  bool Pass() {
    const std::int64_t now = NowNs();
    if (armed && now - lastNs < intervalMs * 1'000'000) return false;
    armed = true;
    lastNs = now;
    return true;
  }
};

std::string FormatText(std::uint32_t code) { return pexon::soft::FourCCText(code); }

}  // namespace

class MacVCamWriterImpl {
 public:
  MacVCamWriterImpl(pexon::platform::Clock& clock, std::string hostName)
      : hostName(hostName.empty() ? host::HostName() : std::move(hostName)),
        poller(&status),
        reconnect{&clock, 2000},
        consumers{&clock, 500},
        clock(clock) {}
  ~MacVCamWriterImpl() { Release(); }

  void StartSink() {
    const std::int32_t s = client ? client->StartStream(deviceId, streamId) : host::kStatusNoHost;
    if (s != 0) PEXON_WARN("general", "  MacVCam: CMIODeviceStartStream failed with status {}", s);
    sinkRunning = s == 0;
  }
  void StopSink() {
    const std::int32_t s = client ? client->StopStream(deviceId, streamId) : host::kStatusNoHost;
    if (s != 0) PEXON_WARN("general", "  MacVCam: CMIODeviceStopStream failed with status {}", s);
    sinkRunning = false;
  }

  // Stopping the poller first keeps refreshes from reading a device that is being torn down.
  // Clearing the consumer state makes inUse false. The client is kept, so Connect reuses it while
  // it is alive.
  void Release() {
    poller.stop();
    status.clearConsumerState();
    if (sinkRunning) StopSink();
    queue.reset();
    pool.reset();
    deviceId = 0;
    streamId = 0;
    pixelFormat = 0;
  }

  std::string hostName;
  std::unique_ptr<host::Client> client;
  host::ObjectId deviceId = 0;
  host::ObjectId streamId = 0;
  std::shared_ptr<host::SimpleQueue> queue;
  std::uint32_t pixelFormat = 0;
  Ref<PixelBufferPool> pool;
  bool sinkRunning = false;
  pexon::mac_vcam::VCamStatus status;
  pexon::mac_vcam::ConsumerPoller poller;
  Throttle reconnect;
  Throttle consumers;
  std::uint32_t lookupFailures = 0;
  pexon::platform::Clock& clock;
};

MacVCamWriter::MacVCamWriter(pexon::platform::Clock& clock, std::string hostName)
    : impl_(std::make_unique<MacVCamWriterImpl>(clock, std::move(hostName))) {}

MacVCamWriter::~MacVCamWriter() {
  impl_->Release();
  active_.store(false);
  width_ = height_ = 0;
  fps_ = 0;
  impl_.reset();
}

void MacVCamWriter::SetLastError(const std::string& code, const std::string& detail) {
  // The status holds the error before the log line says it, so whoever reads the line and then
  // asks for the status finds it there.
  const bool changed = impl_->status.setHostError(code, detail);
  PEXON_WARN("general", "[VCAM] error code={} detail={}", code, detail);
  if (changed) CaptureVCamError(code, detail, "host");
}

bool MacVCamWriter::Connect() {
  MacVCamWriterImpl& d = *impl_;
  // 1. The device with our UID, over a live connection to the camera host.
  if (!d.client || !d.client->Alive()) {
    d.poller.stop();
    // The poller holds the old client's raw pointer, so it is stopped before that client is
    // replaced.
    d.client = host::Client::Connect(d.hostName);
  }
  const host::ObjectId device = d.client ? d.client->FindDevice(pexon::mac_vcam::kDeviceUid) : 0;
  // 2. Not listed: the fifth consecutive failure, and only that one, sets the error.
  if (device == 0) {
    // The counter is checked before it increments. Failures 1 to 4 (values 0 to 3) stay silent,
    // failure 5 (value 4) sets the error, and later ones stay silent until a found device resets
    // the counter.
    if (d.lookupFailures++ == 4) {
      SetLastError("device_not_found", "Camera Extension device not listed after " + std::to_string(5) +
                                           " attempts (extension not activated?)");
    }
    return false;
  }
  d.lookupFailures = 0;
  d.deviceId = device;
  // 3. The sink stream.
  for (host::ObjectId id : d.client->ReadObjectList(device, host::kDeviceStreams)) {
    std::vector<std::uint8_t> dir;
    // The first stream whose 4-byte direction value reads all zero is taken as the sink.
    if (d.client->GetPropertyData(id, host::PropertyAddress{host::kStreamDirection}, 4, dir) == 0 && dir.size() == 4 &&
        dir[0] == 0 && dir[1] == 0 && dir[2] == 0 && dir[3] == 0) {
      d.streamId = id;
      break;
    }
  }
  if (d.streamId == 0) {
    SetLastError("no_sink_stream", "No sink stream found on extension device");
    d.Release();
    return false;
  }
  // 4. Its pixel format, which must fit the configured size.
  std::optional<host::FormatDescription> format;
  {
    std::uint32_t size = 0;
    std::vector<std::uint8_t> bytes;
    if (d.client->GetPropertyDataSize(d.streamId, host::PropertyAddress{host::kStreamFormat}, size) == 0 &&
        d.client->GetPropertyData(d.streamId, host::PropertyAddress{host::kStreamFormat}, size, bytes) == 0) {
      format = host::DecodeFormat(bytes);
    }
  }
  // 'BGRA' takes any size, and '420v' only even sizes; for example, 1281x720 fails on a '420v'
  // sink.
  if (!format || !pexon::mac_vcam::CanFillCameraPixelBuffer(format->mediaSubtype, width_, height_)) {
    SetLastError("sink_format_unsupported", "Cannot write " + std::to_string(width_) + "x" + std::to_string(height_) +
                                                " frames in the sink's pixel format '" +
                                                (format ? FormatText(format->mediaSubtype) : std::string("unknown")) +
                                                "'");
    d.Release();
    return false;
  }
  d.pixelFormat = format->mediaSubtype;
  // 5. The sink's queue.
  d.queue = d.client->CopyBufferQueue(d.streamId);
  if (!d.queue) {
    SetLastError("sink_queue_failed", "Failed to connect to sink queue");
    d.Release();
    return false;
  }
  // 6. Start the sink.
  d.StartSink();
  if (!d.sinkRunning) {
    SetLastError("sink_start_failed", "Failed to start sink stream (frames will not be consumed)");
    d.Release();
    return false;
  }
  // 7. The buffer pool, surface-backed so frames travel without copies.
  d.pool = PixelBufferPool::Create(std::int32_t(width_), std::int32_t(height_), d.pixelFormat, 3, true);
  if (!d.pool) {
    SetLastError("pixel_pool_failed", "Failed to create pixel buffer pool");
    d.Release();
    return false;
  }
  // 8. Consumers, then active.
  d.poller.start(d.client.get(), d.deviceId);
  // Unarming lets the first RefreshConsumersThrottled after connecting poll at once. Clearing the
  // host error lets the status fall back to the extension's error.
  d.consumers.armed = false;
  d.status.clearHostError();
  active_.store(true);
  return true;
}

bool MacVCamWriter::Create(std::uint32_t width, std::uint32_t height, std::int32_t fps) {
  width_ = width;
  height_ = height;
  fps_ = fps;
  impl_->reconnect.Arm();
  const bool connected = Connect();
  if (connected) {
    PEXON_INFO("general", "  MacVCam connected: {}x{} @{} FPS, pixel format '{}'", width, height, fps,
               FormatText(impl_->pixelFormat));
  } else {
    PEXON_WARN("general",
               "  MacVCam: Camera Extension device not found (extension may not be activated yet) -- will keep retrying");
  }
  return connected;
}

VCamWrite MacVCamWriter::FailAfterError(const std::string& code, const std::string& detail) {
  SetLastError(code, detail);
  // Read before Release, because Release clears the consumer state and inUse would then read
  // false.
  const bool watched = impl_->status.inUse();
  impl_->Release();
  active_.store(false);
  return watched ? VCamWrite::WriteFailed : VCamWrite::Unwatched;
}

VCamWrite MacVCamWriter::WriteFrame(const std::uint8_t* pixels, pexon::PixelOrder order, std::int64_t timestampUs) {
  MacVCamWriterImpl& d = *impl_;
  if (!active_.load() || !d.queue || pixels == nullptr) return VCamWrite::Inactive;
  if (!d.sinkRunning) {
    // After StopSending, the sink is restarted here on the next frame.
    d.StartSink();
    if (!d.sinkRunning) return FailAfterError("sink_start_failed", "Failed to start the sink stream again after a stop");
  }
  const bool watched = d.status.inUse();
  const VCamWrite failed = watched ? VCamWrite::WriteFailed : VCamWrite::Unwatched;
  // A full queue drops this frame before any buffer is taken, and the connection is kept.
  if (d.queue->Full()) return watched ? VCamWrite::CameraBusy : VCamWrite::Unwatched;
  Ref<PixelBuffer> buffer = d.pool->CreatePixelBuffer();
  // When the pool yields no buffer, only this frame fails; the connection stays up.
  if (!buffer) return failed;
  if (!pexon::mac_vcam::FillCameraPixelBuffer(buffer.get(), pixels, order)) {
    buffer.reset();
    return FailAfterError("frame_fill_failed",
                          "Could not write a frame in pixel format '" + FormatText(d.pixelFormat) + "'");
  }
  host::SampleBuffer sample;
  sample.pixelBuffer = buffer;
  // Times are in microseconds over a timescale of 1,000,000. A non-positive timestamp falls back
  // to the clock. The duration is 1/fps, or 1/30 when fps is not positive.
  sample.presentationTime = timestampUs > 0 ? host::Time{timestampUs, 1'000'000} : host::Time{d.clock.NowUs(), 1'000'000};
  sample.duration = host::Time{1, fps_ > 0 ? fps_ : 30};
  sample.format.mediaSubtype = d.pixelFormat;
  sample.format.width = buffer->Width();
  sample.format.height = buffer->Height();
  // These are the same BT.709 tags that the '420v' fill attaches to the buffer.
  if (d.pixelFormat == pexon::soft::kFourCC_420v) {
    sample.format.extensions = {{host::kAttachmentYCbCrMatrix, host::kItuR709},
                                {host::kAttachmentColorPrimaries, host::kItuR709},
                                {host::kAttachmentTransferFunction, host::kItuR709}};
  }
  const std::int32_t status = d.client->Enqueue(d.streamId, d.queue, sample);
  if (status == 0) return watched ? VCamWrite::Delivered : VCamWrite::Unwatched;
  // A non-zero status with the host still alive keeps the connection, and only this frame is lost.
  if (!d.client->Alive()) {
    // The extension went away: drop the connection so MaybeReconnect finds it again.
    d.Release();
    active_.store(false);
  }
  if (!watched) return VCamWrite::Unwatched;
  return status == host::kStatusQueueFull ? VCamWrite::CameraBusy : VCamWrite::WriteFailed;
}

void MacVCamWriter::StopSending() {
  // Only the sink stops; active stays set, so the next WriteFrame starts the sink again.
  if (active_.load() && impl_->sinkRunning) impl_->StopSink();
}

bool MacVCamWriter::Resize(std::uint32_t width, std::uint32_t height, std::int32_t fps) {
  Close();
  return Create(width, height, fps);
}

void MacVCamWriter::MaybeReconnect() {
  // Reconnects only while inactive and with a configured size. Close zeroes the size, which ends
  // the retries.
  if (active_.load() || width_ == 0 || height_ == 0) return;
  if (!impl_->reconnect.Pass()) return;
  if (Connect()) {
    PEXON_INFO("general", "  MacVCam reconnected: {}x{} @{} FPS, pixel format '{}'", width_, height_, fps_,
               FormatText(impl_->pixelFormat));
  }
}

void MacVCamWriter::RefreshConsumersThrottled() {
  if (!active_.load()) return;
  // The poll itself runs on the poller's worker, not on this thread.
  if (impl_->consumers.Pass()) impl_->poller.poll();
}

void MacVCamWriter::Close() {
  impl_->Release();
  active_.store(false);
  width_ = height_ = 0;
  fps_ = 0;
}

nlohmann::json MacVCamWriter::Consumers() const { return impl_->status.consumers(); }
bool MacVCamWriter::VCamInUse() const { return impl_->status.inUse(); }
nlohmann::json MacVCamWriter::VCamError() const { return impl_->status.error(); }
