/*
 * Implements the public device layer on top of the backends. AudioContext records the chosen
 * backend and the Null capture signal; AudioDevice::init builds a Null or ALSA backend device from
 * the context and the config; start and stop go through DeviceBackend's shared thread control.
 * Null device geometry comes from a test override, else from environment variables. The required
 * order is context init, device init, start, then stop or uninit; device init and the destructor
 * both uninit first, and the getters return 0 without a backend.
 */
#include "platform/audio/AudioDevice.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "logging/Log.h"
#include "platform/audio/DeviceBackend.h"
#include "platform/SignalStack.h"

namespace pexon::platform::audio {

const char* BackendName(Backend backend) { return backend == Backend::Alsa ? "ALSA" : "Null"; }

DeviceId DeviceId::Named(std::string_view name) {
  DeviceId id;
  // Copies at most 255 bytes and always terminates, so a 300-byte name keeps its first 255; an
  // empty name gives the all-zero default id.
  const std::size_t n = std::min(name.size(), sizeof(id.name) - 1);
  std::memcpy(id.name, name.data(), n);
  id.name[n] = '\0';
  return id;
}

namespace {

std::mutex g_geometryMutex;
std::optional<NullDeviceGeometry> g_geometryOverride;

// An unset or empty variable is skipped silently. Otherwise the whole text must parse as base 10
// within [lo, hi]: "48000x" fails on the trailing text and "500" on the 1000 lower bound, and in
// both cases out keeps its value and a warning is logged.
void ReadGeometryValue(const char* name, std::uint32_t lo, std::uint32_t hi, std::uint32_t& out) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
    PEXON_WARN("audio", "[AudioDevice] Ignoring {}: not a number from {} to {}", name, lo, hi);
    return;
  }
  out = static_cast<std::uint32_t>(v);
}

}  // namespace

void SetNullDeviceGeometryForTesting(std::optional<NullDeviceGeometry> geometry) {
  std::lock_guard<std::mutex> lock(g_geometryMutex);
  g_geometryOverride = geometry;
}

NullDeviceGeometry NullDeviceGeometryInEffect() {
  {
    std::lock_guard<std::mutex> lock(g_geometryMutex);
    // An override replaces all six values; the lock is released before the environment is read,
    // and each variable is checked on its own.
    if (g_geometryOverride) return *g_geometryOverride;
  }
  NullDeviceGeometry g;
  ReadGeometryValue("PEXON_NULL_AUDIO_INTERNAL_RATE", 1000, 384000, g.internalRate);
  ReadGeometryValue("PEXON_NULL_AUDIO_INTERNAL_CHANNELS", 1, 32, g.internalChannels);
  ReadGeometryValue("PEXON_NULL_AUDIO_PERIOD_FRAMES", 16, 192000, g.internalPeriodFrames);
  ReadGeometryValue("PEXON_NULL_AUDIO_PERIODS", 1, 64, g.internalPeriods);
  ReadGeometryValue("PEXON_NULL_AUDIO_CLIENT_RATE", 1000, 384000, g.clientRate);
  ReadGeometryValue("PEXON_NULL_AUDIO_CLIENT_CHANNELS", 1, 32, g.clientChannels);
  return g;
}

AudioContext::AudioContext() = default;
AudioContext::~AudioContext() = default;

int AudioContext::init(const std::vector<Backend>& backends) {
  // Takes the first listed backend without probing it; an empty list means ALSA.
  const std::vector<Backend> order = backends.empty() ? std::vector<Backend>{Backend::Alsa} : backends;
  if (order.empty()) return -EINVAL;
  backend_ = order.front();
  if (backend_ == Backend::Alsa) AlsaRouteLibraryMessages();
  initialised_ = true;
  return 0;
}

void AudioContext::setCaptureSignal(CaptureSignal signal) {
  // Null devices copy the signal when they are created, so a new signal reaches only devices
  // initialised afterwards.
  std::lock_guard<std::mutex> lock(mutex_);
  captureSignal_ = std::move(signal);
}

CaptureSignal AudioContext::captureSignal() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return captureSignal_;
}

int AudioContext::listCaptureDevices(std::vector<CaptureDeviceInfo>& out) const {
  out.clear();
  if (!initialised_) return -EINVAL;
  if (backend_ == Backend::Null) return 0;
  return AlsaListCaptureDevices(out);
}

int DeviceBackend::start() {
  // Does nothing while started. beforeStart runs first, so a failed prepare leaves no thread. The
  // stop flag is cleared before the thread exists so run does not exit at once. If thread creation
  // fails, the negated system error is returned and started_ stays false.
  if (isStarted()) return 0;
  if (const int rc = beforeStart(); rc < 0) return rc;
  stopRequested_.store(false, std::memory_order_release);
  try {
    thread_ = std::thread([this] {
      pexon::platform::EnsureSignalStack();
      run();
    });
  } catch (const std::system_error& e) {
    return -e.code().value();
  }
  started_.store(true, std::memory_order_release);
  return 0;
}

int DeviceBackend::stop() {
  if (!isStarted()) return 0;
  // Raises the flag that run polls, then joins; afterStop therefore never overlaps the loop, and
  // no callback runs after this returns.
  stopRequested_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
  afterStop();
  started_.store(false, std::memory_order_release);
  return 0;
}

AudioDevice::AudioDevice() = default;
AudioDevice::~AudioDevice() { uninit(); }

int AudioDevice::init(AudioContext& context, const DeviceConfig& config) {
  uninit();
  // A context that is not initialised, a null callback, or a zero channel count, rate or period
  // gives -EINVAL with no backend. A backend error also leaves backend_ empty.
  if (!context.initialised() || config.callback == nullptr || config.channels == 0 ||
      config.sampleRate == 0 || config.periodMs == 0) {
    return -EINVAL;
  }
  config_ = config;
  int rc = 0;
  if (context.backend() == Backend::Null) {
    backend_ = MakeNullDevice(this, config_, context.captureSignal(), rc);
  } else {
    backend_ = MakeAlsaDevice(this, config_, rc);
  }
  if (rc != 0) backend_.reset();
  return rc;
}

int AudioDevice::start() { return backend_ ? backend_->start() : -EINVAL; }
int AudioDevice::stop() { return backend_ ? backend_->stop() : -EINVAL; }

void AudioDevice::uninit() {
  if (backend_) {
    // Joins the device thread before the backend object is destroyed.
    backend_->stop();
    backend_.reset();
  }
}

bool AudioDevice::isStarted() const { return backend_ && backend_->isStarted(); }
std::uint32_t AudioDevice::sampleRate() const { return backend_ ? backend_->clientRate : 0; }
std::uint32_t AudioDevice::channels() const { return backend_ ? backend_->clientChannels : 0; }
std::uint32_t AudioDevice::internalSampleRate() const { return backend_ ? backend_->internalRate : 0; }
std::uint32_t AudioDevice::internalChannels() const {
  return backend_ ? backend_->internalChannels : 0;
}
std::uint32_t AudioDevice::internalPeriodFrames() const {
  return backend_ ? backend_->internalPeriodFrames : 0;
}
std::uint32_t AudioDevice::internalPeriods() const { return backend_ ? backend_->internalPeriods : 0; }

}  // namespace pexon::platform::audio
