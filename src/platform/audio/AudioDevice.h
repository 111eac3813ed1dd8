#pragma once
// The engine's audio device layer: a context that picks a backend (ALSA for the machine's own
// devices, Null for the stand-in and off device modes and for CI) and capture or playback
// devices that call a data callback on a thread of their own, one period at a time.
//
// Result codes are 0, or the negative error number of the failing call (errno or ALSA's).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexon::platform::audio {

enum class Backend { Null, Alsa };
const char* BackendName(Backend backend);

enum class DeviceType { Capture, Playback };

// A device id: a NUL-terminated name of at most 255 bytes; all zero is the default device.
struct DeviceId {
  char name[256] = {};
  static DeviceId Named(std::string_view name);  // cut to 255 bytes
  bool isDefault() const { return name[0] == '\0'; }
};

class AudioDevice;
// Called on the device's thread: playback fills `output`, capture reads `input`; both hold
// `frames` interleaved float frames of the device's client-side channel count.
using DataCallback = void (*)(AudioDevice* device, float* output, const float* input,
                              std::uint32_t frames);

// The sound a Null capture device delivers: fills `frames` frames of `channels` floats.
using CaptureSignal = std::function<void(float* out, std::uint32_t frames, std::uint32_t channels)>;

struct CaptureDeviceInfo {
  std::string id;           // the PCM name to open
  std::string description;  // what the system calls it, lines separated by '\n'
  bool isDefault = false;
};

struct DeviceConfig {
  DeviceType type = DeviceType::Playback;
  std::uint32_t channels = 2;         // f32 samples, interleaved
  std::uint32_t sampleRate = 48000;
  std::uint32_t periodMs = 10;
  std::uint32_t lowPassOrder = 8;     // resampler anti-aliasing filter order
  DataCallback callback = nullptr;
  void* userData = nullptr;
  DeviceId captureId;                 // capture only; default device when all zero
};

// What a Null device reports and delivers. The defaults are the real ones; tests change them to
// reach the mismatch paths of the code above.
struct NullDeviceGeometry {
  std::uint32_t internalRate = 48000;
  std::uint32_t internalChannels = 2;
  std::uint32_t internalPeriodFrames = 480;
  std::uint32_t internalPeriods = 3;
  std::uint32_t clientRate = 48000;
  std::uint32_t clientChannels = 2;
};
// Replaces (or, with none, restores) the geometry of Null devices initialised from now on.
void SetNullDeviceGeometryForTesting(std::optional<NullDeviceGeometry> geometry);
// The geometry in effect: the one set in code, else the environment's test values
// (PEXON_NULL_AUDIO_INTERNAL_RATE, _INTERNAL_CHANNELS, _PERIOD_FRAMES, _PERIODS, _CLIENT_RATE,
// _CLIENT_CHANNELS; a missing or out-of-range value keeps its default), else the defaults.
NullDeviceGeometry NullDeviceGeometryInEffect();

class AudioContext {
 public:
  AudioContext();
  ~AudioContext();
  AudioContext(const AudioContext&) = delete;
  AudioContext& operator=(const AudioContext&) = delete;

  // Takes the first backend of the list that works here (empty: the default order, ALSA).
  int init(const std::vector<Backend>& backends);
  bool initialised() const { return initialised_; }
  Backend backend() const { return backend_; }
  const char* backendName() const { return BackendName(backend_); }

  // The capture sound of Null devices started from now on (none: silence).
  void setCaptureSignal(CaptureSignal signal);
  CaptureSignal captureSignal() const;

  // The capture devices of the backend (Null: none).
  int listCaptureDevices(std::vector<CaptureDeviceInfo>& out) const;

 private:
  bool initialised_ = false;
  Backend backend_ = Backend::Null;
  mutable std::mutex mutex_;
  CaptureSignal captureSignal_;
};

class DeviceBackend;

class AudioDevice {
 public:
  AudioDevice();
  ~AudioDevice();  // uninit
  AudioDevice(const AudioDevice&) = delete;
  AudioDevice& operator=(const AudioDevice&) = delete;

  int init(AudioContext& context, const DeviceConfig& config);
  int start();
  int stop();  // returns once no callback runs any more
  void uninit();
  bool isStarted() const;

  void* userData() const { return config_.userData; }
  const DeviceConfig& config() const { return config_; }

  // Client side: what the callback sees.
  std::uint32_t sampleRate() const;
  std::uint32_t channels() const;
  // Hardware side.
  std::uint32_t internalSampleRate() const;
  std::uint32_t internalChannels() const;
  std::uint32_t internalPeriodFrames() const;
  std::uint32_t internalPeriods() const;

 private:
  DeviceConfig config_;
  std::unique_ptr<DeviceBackend> backend_;
};

// Pacing of the Null device thread on absolute deadlines: how many callbacks are due at `nowNs`
// for the deadline `deadlineNs`, and the next deadline. On time: one callback. Late: the due
// periods back to back, at most 3; later than that one callback and the schedule re-anchors at
// now + one period.
struct NullPaceStep {
  int callbacks = 0;
  std::int64_t nextDeadlineNs = 0;
  bool reanchored = false;
};
NullPaceStep NullPace(std::int64_t deadlineNs, std::int64_t nowNs, std::int64_t periodNs);

}  // namespace pexon::platform::audio
