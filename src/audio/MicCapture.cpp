/*
 * Drives the microphone device and feeds two consumers. The device can be opened alone for
 * monitoring or by a recording. startRecording reuses an open device with the same UID and
 * otherwise opens it, and stopMonitoring leaves it open while a recording runs. deviceMutex_
 * serialises opens, closes and start/stop calls, while the device thread's onBlock touches only
 * atomics, the gate and the tap. Each block updates the level ring. While the gate admits a
 * source, each block is also stamped from a host-time base plus the frames captured so far and
 * pushed into the timeline.
 */
#include "audio/MicCapture.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "logging/Log.h"
#include "platform/clock/HostTime.h"
#include "util/ClientText.h"

namespace pexon::audio {

using platform::audio::AudioContext;
using platform::audio::AudioDevice;
using platform::audio::Backend;
using platform::audio::DeviceConfig;
using platform::audio::DeviceId;
using platform::audio::DeviceType;

namespace {
// The longest a start call waits for deviceMutex_, which a slow device open can hold. The log
// lines quote it as 2 s.
constexpr auto kOpenWait = std::chrono::seconds(2);
// Interval of the drift log line in captured frames.
constexpr std::int64_t kDriftEveryFrames = 240000;  // 5 s at 48 kHz
constexpr const char* kStandInMicrophone = "stand-in-microphone";
}  // namespace

std::optional<DeviceId> CaptureDeviceIdForUid(Backend backend, const std::string& uid,
                                              const std::function<bool(const std::string&)>& isListed) {
  switch (backend) {
    case Backend::Alsa:
      // An ALSA name is rejected when empty, longer than 255 bytes or containing NUL, before the
      // listed check is asked.
      if (uid.empty() || uid.size() > 255 || uid.find('\0') != std::string::npos) return std::nullopt;
      // Without an installed check, no ALSA name can be addressed.
      if (!isListed || !isListed(uid)) return std::nullopt;
      return DeviceId::Named(uid);
    case Backend::Null:
      // The Null backend accepts only this one UID, which maps to the empty id.
      if (uid == kStandInMicrophone) return DeviceId{};
      return std::nullopt;
  }
  // Reached only for a backend value outside the cases above.
  return std::nullopt;
}

std::string PrintableDeviceId(std::string_view id) { return util::SanitizedText(id, 256); }

MicCapture::MicCapture(AudioTimeline& timeline, RecordingBridge& bridge, PlaybackOutput& output)
    : timeline_(timeline), bridge_(bridge), output_(output) {}

// Detaches any recording first, so the bridge is stopped and the timeline source removed before
// the device closes.
MicCapture::~MicCapture() {
  stopRecording();
  std::lock_guard<util::TimedMutex> lock(deviceMutex_);
  closeDeviceLocked();
}

void MicCapture::setListedCheck(std::function<bool(const std::string&)> isListed) {
  std::lock_guard<util::TimedMutex> lock(deviceMutex_);
  isListed_ = std::move(isListed);
}

bool MicCapture::isDeviceOpen() const {
  std::lock_guard<util::TimedMutex> lock(deviceMutex_);
  return deviceOpen_;
}

bool MicCapture::startRecording(AudioContext* context, const std::string& uid, OnBlock onBlock,
                                TimeUs<HostClockTag> recordStartHostTime) {
  std::unique_lock<util::TimedMutex> lock(deviceMutex_, std::defer_lock);
  // Gives up after kOpenWait rather than blocking the caller behind an open that holds the lock.
  if (!lock.try_lock_for(kOpenWait)) {
    PEXON_ERROR("audio", "[AudioEngine] startCapture('{}'): the mic is still being opened after {} s", PrintableDeviceId(uid), 2);
    return false;
  }
  if (recording_.load(std::memory_order_acquire)) {
    PEXON_WARN("audio", "[AudioEngine] Already capturing");
    return false;
  }
  // Both are reset so that the first admitted block of this recording sets a fresh host-time base
  // and timestamps count from zero frames.
  baseHostUs_.store(0, std::memory_order_release);
  capturedFrames_.store(0, std::memory_order_release);
  // A source id of 0 means no source, so each rollback below removes only a nonzero id.
  const std::uint32_t source = timeline_.addSource(kAudioRouteRecord);
  if (!bridge_.start(std::move(onBlock), recordStartHostTime.value)) {
    if (source != 0) timeline_.removeSource(source);
    return false;
  }
  // The running device is reused only when it was opened for this exact UID. Otherwise
  // runDeviceLocked closes it and opens the requested one.
  const bool warm = deviceOpen_ && openDeviceUid_ == uid;
  if (!warm) {
    if (context != nullptr && runDeviceLocked(*context, uid)) {
      PEXON_WARN("audio",
                 "[AudioEngine] startCapture cold-started the mic device '{}' (not warm: monitoring was off or "
                 "warmed a different mic) -- this record may show a transient live A/V hitch",
                 PrintableDeviceId(uid));
    } else {
      PEXON_ERROR("audio", "[AudioEngine] Failed to init capture device");
      bridge_.stop();
      if (source != 0) timeline_.removeSource(source);
      return false;
    }
  }
  // The baseline is taken once the device runs, so the drift line compares frames captured in this
  // recording with frames played since it began.
  playbackBaseline_.store(output_.renderedFrames(), std::memory_order_release);
  // recording_ is set before the gate opens. onBlock pushes to the timeline only once gate_.enter
  // admits this source.
  recording_.store(true, std::memory_order_release);
  gate_.open(source);
  PEXON_INFO("audio", "[AudioEngine] Capture started (separate device)");
  return true;
}

void MicCapture::stopRecording() {
  std::lock_guard<util::TimedMutex> lock(deviceMutex_);
  if (!recording_.load(std::memory_order_acquire)) return;
  recording_.store(false, std::memory_order_release);
  // Undoes startRecording in reverse order: the gate closes before the bridge stops and the source
  // is removed.
  const std::int64_t source = gate_.close("MicCapture");
  bridge_.stop();
  if (source != 0) timeline_.removeSource(static_cast<std::uint32_t>(source));
  PEXON_INFO("audio", "[AudioEngine] Capture stopped");
}

bool MicCapture::startMonitoring(AudioContext* context, const std::string& uid) {
  std::unique_lock<util::TimedMutex> lock(deviceMutex_, std::defer_lock);
  if (!lock.try_lock_for(kOpenWait)) {
    PEXON_ERROR("audio", "[AudioEngine] startMicMonitoring('{}'): the mic is still being opened after {} s", PrintableDeviceId(uid), 2);
    return false;
  }
  // The same UID is already open, so there is nothing to do, even during a recording.
  if (deviceOpen_ && openDeviceUid_ == uid) return true;
  // Opening a different microphone would close the device the recording is using.
  if (recording_.load(std::memory_order_acquire)) {
    PEXON_WARN("audio", "[AudioEngine] startMicMonitoring('{}') deferred: a recording is using the capture device",
               PrintableDeviceId(uid));
    return false;
  }
  if (context != nullptr && runDeviceLocked(*context, uid)) {
    PEXON_INFO("audio",
               "[AudioEngine] Mic monitoring started (warm; device='{}') -- the record toggle will now attach "
               "without a HAL restart",
               PrintableDeviceId(uid));
    return true;
  }
  PEXON_ERROR("audio", "[AudioEngine] startMicMonitoring: capture init failed for '{}'", PrintableDeviceId(uid));
  return false;
}

void MicCapture::stopMonitoring() {
  std::lock_guard<util::TimedMutex> lock(deviceMutex_);
  // Never closes a device that a recording still uses, and does nothing when no device is open.
  if (recording_.load(std::memory_order_acquire) || !deviceOpen_) return;
  closeDeviceLocked();
  PEXON_INFO("audio", "[AudioEngine] Mic monitoring stopped (capture device released)");
}

void MicCapture::closeDeviceLocked() {
  if (!deviceOpen_) return;
  device_.uninit();
  deviceOpen_ = false;
  openDeviceUid_.clear();
}

bool MicCapture::runDeviceLocked(AudioContext& context, const std::string& uid) {
  // Any open device is closed first, so every failure below leaves deviceOpen_ false and
  // openDeviceUid_ empty.
  closeDeviceLocked();
  DeviceConfig config;
  config.type = DeviceType::Capture;
  config.channels = kMixChannels;
  config.sampleRate = kMixSampleRate;
  config.periodMs = 10;
  config.lowPassOrder = 8;
  config.callback = &MicCapture::DataCallback;
  config.userData = this;
  // An empty UID skips the lookup and leaves captureId as DeviceConfig sets it.
  if (!uid.empty()) {
    const std::optional<DeviceId> id = CaptureDeviceIdForUid(context.backend(), uid, isListed_);
    if (!id) {
      PEXON_ERROR("audio", "[AudioEngine] Capture device '{}' cannot be addressed through the {} backend", PrintableDeviceId(uid),
                  context.backendName());
      return false;
    }
    PEXON_INFO("audio", "[AudioEngine] Capture device: {}", PrintableDeviceId(uid));
    config.captureId = *id;
  }
  if (const int rc = device_.init(context, config); rc != 0) {
    PEXON_ERROR("audio", "[AudioEngine] Capture device init failed: {}", rc);
    return false;
  }
  // The layer asks for no voice-processing bypass on either backend.
  PEXON_INFO("audio", "[AudioEngine] Capture device initialized: {} Hz, {} ch (internal: {} Hz, {} ch, period={}, raw={})",
             device_.sampleRate(), device_.channels(), device_.internalSampleRate(), device_.internalChannels(),
             device_.internalPeriodFrames(), false);
  // A rate mismatch is only logged; the device still runs.
  if (device_.internalSampleRate() != static_cast<std::uint32_t>(kMixSampleRate)) {
    PEXON_WARN("audio", "[AUDIO:CAPTURE_RATE] Internal capture rate {} Hz != requested {} Hz -- miniaudio resampling mic input!",
               device_.internalSampleRate(), kMixSampleRate);
  }
  if (const int rc = device_.start(); rc != 0) {
    PEXON_ERROR("audio", "[AudioEngine] Failed to start capture device: {}", rc);
    // A device that initialised but failed to start is released, so the device is never left
    // half-open.
    device_.uninit();
    return false;
  }
  deviceOpen_ = true;
  openDeviceUid_ = uid;
  return true;
}

void MicCapture::DataCallback(AudioDevice* device, float*, const float* input, std::uint32_t frames) {
  // Blocks without input are ignored and do not enter the gate.
  if (input == nullptr) return;
  static_cast<MicCapture*>(device->userData())->onBlock(input, frames);
}

void MicCapture::onBlock(const float* samples, std::uint32_t frames) {
  // enter returns the admitted source id, or 0 when none. The leave at the end pairs with it on
  // every path through the method.
  const std::int64_t admitted = gate_.enter();
  if (frames > 0) {
    // Samples are interleaved, so n counts every channel. For example, 480 frames in stereo give
    // 960 samples.
    const std::size_t n = static_cast<std::size_t>(frames) * kMixChannels;
    float peak = 0.0f;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const float v = samples[i];
      peak = std::max(peak, std::fabs(v));
      sum += static_cast<double>(v) * v;
    }
    // Single writer: a relaxed load of its own counter is enough. The release store below
    // publishes the slot to readers that load written with acquire.
    const std::uint64_t w = tap_.written.load(std::memory_order_relaxed);
    tap_.blocks[w % MicLevelTap::kBlocks].Store(
        LevelBlock{peak, static_cast<float>(sum / static_cast<double>(n)), frames});
    tap_.written.store(w + 1, std::memory_order_release);
  }
  if (admitted != 0) {
    std::int64_t base = baseHostUs_.load(std::memory_order_acquire);
    // A base of 0 means unset, so the first admitted block of a recording fixes it from the host
    // clock.
    if (base == 0) {
      base = HostTimeNowUs();
      baseHostUs_.store(base, std::memory_order_release);
    }
    const std::int64_t c0 = capturedFrames_.load(std::memory_order_acquire);
    // The timestamp comes from frames captured, not from arrival time. At 48 kHz, c0 = 96000
    // stamps the block 2,000,000 us after the base.
    const std::int64_t t = base + c0 * 1000000 / kMixSampleRate;
    const std::int64_t c1 = c0 + frames;
    capturedFrames_.store(c1, std::memory_order_release);
    timeline_.pushAudio(static_cast<std::uint32_t>(admitted), TimeUs<MediaClockTag>{t}, samples,
                        static_cast<int>(frames), kMixChannels, TimeUs<HostClockTag>{t}, 0);
    // Fires when the count crosses a multiple of kDriftEveryFrames, and c0 > 0 skips the first
    // block. For example, c0 239,760 and c1 240,240 cross 240,000.
    if (c0 > 0 && c0 / kDriftEveryFrames != c1 / kDriftEveryFrames) {
      const std::int64_t playback = output_.renderedFrames() - playbackBaseline_.load(std::memory_order_acquire);
      const std::int64_t drift = c1 - playback;
      const std::uint64_t w = tap_.written.load(std::memory_order_acquire);
      // written - 1 is the slot this call stored above.
      const float peak = w > 0 ? tap_.blocks[(w - 1) % MicLevelTap::kBlocks].Load().peak : 0.0f;
      PEXON_INFO("audio", "[SYNC:CAPTURE] captured={} playback={} drift={} ({:.1f}ms) peak={:.3f}", c1, playback,
                 drift, static_cast<double>(drift) * 1000.0 / kMixSampleRate, peak);
    }
  }
  gate_.leave();
}

}  // namespace pexon::audio
