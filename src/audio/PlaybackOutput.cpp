/*
 * Opens a playback device at the mix geometry, with an output FIFO that the mixer fills through
 * write and the device's real-time callback drains through render. open refuses any device whose
 * rate or channel count differs from the mix, resets the render and underrun counters, and records
 * the device ring latency from its period geometry. close stops and releases the device before it
 * clears the open flag and resets the FIFO. Device start, stop and state queries take
 * deviceMutex_, while the FIFO calls are guarded only by the open flag. awaitPreroll polls the
 * FIFO fill so the device can start with audio already queued.
 */
#include "audio/PlaybackOutput.h"

#include <algorithm>
#include <cstring>

#include "logging/Log.h"
#include "platform/Environment.h"

namespace pexon::audio {

using platform::audio::AudioDevice;
using platform::audio::DeviceConfig;
using platform::audio::DeviceType;

PlaybackOutput::PlaybackOutput(platform::Clock& clock) : clock_(clock) {}
PlaybackOutput::~PlaybackOutput() { close(); }

// Latency is periodFrames × periods × 1e6 / rate, with zero periods counted as one: 480 frames × 3
// periods at 48000 Hz gives 1440000000 / 48000 = 30000 us. A zero rate or period, or a product
// that would truncate below 1 us, returns 10000 us instead.
std::int64_t PlaybackOutput::RingLatencyUs(std::uint32_t periodFrames, std::uint32_t periods,
                                           std::uint32_t rate) {
  const std::int64_t product =
      static_cast<std::int64_t>(periodFrames) * std::max<std::uint32_t>(periods, 1) * 1000000;
  if (rate == 0 || periodFrames == 0 || product < static_cast<std::int64_t>(rate)) return 10000;
  return product / rate;
}

bool PlaybackOutput::open(platform::audio::AudioContext& context) {
  // Opening twice succeeds without touching anything, and the probe flag is read only on a fresh
  // open.
  if (isOpen()) return true;
  probeEnabled_ = AvSyncProbeEnabled();
  DeviceConfig config;
  config.type = DeviceType::Playback;
  config.channels = kMixChannels;
  config.sampleRate = kMixSampleRate;
  config.periodMs = 10;
  config.lowPassOrder = 8;
  config.callback = &PlaybackOutput::DataCallback;
  config.userData = this;
  if (const int rc = device_.init(context, config); rc != 0) {
    PEXON_ERROR("audio", "[AudioEngine] Playback device init failed: {}", rc);
    return false;
  }
  // The FIFO and the copy in render assume the device takes kMixChannels interleaved floats at
  // kMixSampleRate with no conversion, so any other geometry releases the device and fails.
  if (device_.sampleRate() != static_cast<std::uint32_t>(kMixSampleRate) ||
      device_.channels() != static_cast<std::uint32_t>(kMixChannels)) {
    PEXON_ERROR("audio",
                "[AudioEngine] Unsupported device geometry: got {} Hz, {} ch but require {} Hz, {} ch "
                "(FIFO<->device rate/channel conversion is a deferred follow-up, not implemented this "
                "stage). Failing init.",
                device_.sampleRate(), device_.channels(), kMixSampleRate, kMixChannels);
    device_.uninit();
    return false;
  }
  // This failure also releases the device, so a failed open leaves nothing initialised.
  if (const int rc = fifo_.init(kMixChannels, kOutputFifoFrames); rc != 0) {
    PEXON_ERROR("audio", "[AudioEngine] Output FIFO init failed: {}", rc);
    device_.uninit();
    return false;
  }
  // open_ is stored last with release, so a thread that sees isOpen() true also sees the FIFO and
  // the reset counters. discards_ is true only for the Null backend.
  renderedFrames_.store(0, std::memory_order_release);
  underrunCallbacks_.store(0, std::memory_order_relaxed);
  discards_.store(context.backend() == platform::audio::Backend::Null, std::memory_order_release);
  open_.store(true, std::memory_order_release);
  PEXON_INFO("audio", "[AudioEngine] Output FIFO initialized: {} frames ({} ch), preroll {} frames",
             kOutputFifoFrames, kMixChannels, kOutputPrerollFrames);
  PEXON_INFO("audio", "[AudioEngine] Playback device: {} Hz, {} ch (internal: {} Hz, {} ch, period={}, periods={})",
             device_.sampleRate(), device_.channels(), device_.internalSampleRate(),
             device_.internalChannels(), device_.internalPeriodFrames(), device_.internalPeriods());
  // The requested rate can match while the hardware side runs at another rate; the device then
  // resamples, and that is only warned about.
  if (device_.internalSampleRate() != static_cast<std::uint32_t>(kMixSampleRate)) {
    PEXON_WARN("audio", "[AUDIO:RATE_MISMATCH] Requested {} Hz but device runs at {} Hz -- resampling with 8th-order LPF",
               kMixSampleRate, device_.internalSampleRate());
  }
  // The latency uses the hardware side's period geometry, not the requested 10 ms period.
  const std::int64_t b = RingLatencyUs(device_.internalPeriodFrames(), device_.internalPeriods(),
                                       device_.internalSampleRate());
  ringLatencyUs_.store(b, std::memory_order_relaxed);
  prerollLatencyUs_.store(kPrerollLatencyUs, std::memory_order_relaxed);
  PEXON_INFO("audio",
             "[AudioEngine] Output ring latency (latency B) = {} us; +FIFO preroll {} us -> timeline output latency = {} us",
             b, kPrerollLatencyUs, b + kPrerollLatencyUs);
  return true;
}

void PlaybackOutput::close() {
  if (!isOpen()) return;
  // The order matters: the device is stopped and released first, and only then is the open flag
  // cleared and the FIFO reset.
  stopDevice();
  {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    device_.uninit();
  }
  open_.store(false, std::memory_order_release);
  fifo_.reset();
}

bool PlaybackOutput::startDevice() {
  std::lock_guard<std::mutex> lock(deviceMutex_);
  if (const int rc = device_.start(); rc != 0) {
    PEXON_ERROR("audio", "[AudioEngine] Playback start failed: {}", rc);
    return false;
  }
  return true;
}

bool PlaybackOutput::deviceStarted() const {
  std::lock_guard<std::mutex> lock(deviceMutex_);
  return device_.isStarted();
}

void PlaybackOutput::stopDevice() {
  std::lock_guard<std::mutex> lock(deviceMutex_);
  // Stopping a device that is not started does nothing and logs nothing.
  if (!device_.isStarted()) return;
  device_.stop();
  PEXON_INFO("audio", "[AudioEngine] Playback stopped");
}

// Polls every 2 ms until the FIFO holds kOutputPrerollFrames (3072 frames, 64 ms) or timeoutMs
// passes, and returns in either case. With a timeout of 0 it checks the fill once and then
// returns.
void PlaybackOutput::awaitPreroll(int timeoutMs) {
  const auto start = clock_.SteadyNow();
  for (;;) {
    const std::uint32_t readable = queuedFrames();
    if (readable >= kOutputPrerollFrames) {
      PEXON_INFO("audio", "[AudioEngine] Output FIFO prerolled: {} frames", readable);
      return;
    }
    if (clock_.SteadyNow() - start >= std::chrono::milliseconds(timeoutMs)) {
      PEXON_WARN("audio", "[AudioEngine] Output FIFO preroll timed out at {} of {} frames; starting device anyway",
                 readable, kOutputPrerollFrames);
      return;
    }
    clock_.SleepUs(2000);
  }
}

// A closed output reports zero for both counts, and write below then accepts nothing.
std::uint32_t PlaybackOutput::queuedFrames() const { return isOpen() ? fifo_.readableFrames() : 0; }
std::uint32_t PlaybackOutput::writableFrames() const { return isOpen() ? fifo_.writableFrames() : 0; }

std::uint32_t PlaybackOutput::write(const float* samples, std::uint32_t frames) {
  if (!isOpen()) return 0;
  // Returns the count the FIFO accepted, which the caller has to check.
  return fifo_.write(samples, frames);
}

void PlaybackOutput::discardQueued() {
  if (!isOpen()) return;
  // Skips only what is readable at this moment; frames written after that count is taken stay
  // queued.
  fifo_.skip(fifo_.readableFrames());
}

// Runs on the device thread, and userData is the PlaybackOutput set in open. A null output buffer
// still advances renderedFrames_, so that count keeps following device time.
void PlaybackOutput::DataCallback(AudioDevice* device, float* output, const float*, std::uint32_t frames) {
  auto* self = static_cast<PlaybackOutput*>(device->userData());
  if (output != nullptr) {
    self->render(output, frames);
  } else {
    self->renderedFrames_.fetch_add(frames, std::memory_order_acq_rel);
  }
}

void PlaybackOutput::render(float* out, std::uint32_t frames) {
  std::uint32_t copied = 0;
  // acquireRead can hand back less than asked, so the copy loops until the request is filled or
  // the FIFO is empty. For example, 480 frames requested with 300 before the wrap come as 300 and
  // then 180.
  while (copied < frames) {
    const float* region = nullptr;
    const std::uint32_t n = fifo_.acquireRead(frames - copied, &region);
    if (n == 0) break;
    std::memcpy(out + static_cast<std::size_t>(copied) * kMixChannels, region,
                static_cast<std::size_t>(n) * kMixChannels * sizeof(float));
    fifo_.commitRead(n);
    copied += n;
  }
  // A short read is padded with zeros for the missing tail, and counted as an underrun only when
  // the probe is enabled.
  if (copied < frames) {
    if (probeEnabled_) underrunCallbacks_.fetch_add(1, std::memory_order_relaxed);
    std::memset(out + static_cast<std::size_t>(copied) * kMixChannels, 0,
                static_cast<std::size_t>(frames - copied) * kMixChannels * sizeof(float));
  }
  // The full request is counted, zeros included, so renderedFrames_ measures frames played rather
  // than frames taken from the FIFO.
  renderedFrames_.fetch_add(frames, std::memory_order_acq_rel);
}

}  // namespace pexon::audio
