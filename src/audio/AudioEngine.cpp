/*
 * Wires the audio pieces into one process-wide engine. The timeline and record bridge live in the
 * engine itself, while the device context, output, microphone and mixer live in Impl and hold
 * references to them. initialize opens the device context once and then the playback output. start
 * runs the mixer, waits for preroll and starts the device, and shutdown stops capture, the device
 * and the mixer and closes the output. The platform hooks given by setPlatform are copied under a
 * mutex and read only when the context is initialised.
 */
#include "audio/AudioEngine.h"

#include <atomic>
#include <mutex>

#include "audio/Mixer.h"
#include "logging/Log.h"
#include "platform/Environment.h"

namespace pexon::audio {

using platform::audio::AudioContext;

struct AudioEngine::Impl {
  // The microphone gets `output`, and the mixer gets `output` and `mic`. Both are declared after
  // what they receive, so those are constructed first.
  Impl(AudioTimeline& timeline, RecordingBridge& bridge)
      : mic(timeline, bridge, output), mixer(timeline, bridge, output, mic) {}

  AudioContext context;
  // Set only after the context is initialised and its listed-microphone check is installed;
  // contextIfReady returns null until then.
  std::atomic<bool> contextInitialised{false};
  std::mutex platformMutex;
  AudioPlatform platform;
  PlaybackOutput output;
  MicCapture mic;
  Mixer mixer;

  AudioContext* contextIfReady() { return contextInitialised ? &context : nullptr; }
};

AudioEngine& AudioEngine::instance() {
  // Never deleted, so the destructor and its shutdown do not run at exit; only an explicit
  // shutdown stops the devices.
  static AudioEngine* engine = new AudioEngine();  // lives for the whole process
  return *engine;
}

// impl_ is declared after timeline_ and bridge_, so both exist when Impl binds references to them.
AudioEngine::AudioEngine() : timeline_(), impl_(std::make_unique<Impl>(timeline_, bridge_)) {
  timeline_.setSampleRate(kMixSampleRate);
  // While nothing plays into a device that discards its sound, the mixer sleeps.
  impl_->mixer.setIdleSleepAfter(kIdleTicksBeforeSleep);
  // Adding a source wakes the mixer from its idle sleep. The hook holds a raw pointer into impl_,
  // which lives as long as the engine.
  timeline_.setSourceAddedHook([mixer = &impl_->mixer] { mixer->wake(); });
}

AudioEngine::~AudioEngine() { shutdown(); }

void AudioEngine::setPlatform(AudioPlatform platform) {
  std::lock_guard<std::mutex> lock(impl_->platformMutex);
  impl_->platform = std::move(platform);
}

bool AudioEngine::initialize() {
  Impl& d = *impl_;
  // An open output marks a completed initialize. A repeat call reports success without touching
  // the context.
  if (d.output.isOpen()) {
    PEXON_WARN("audio", "[AudioEngine] Already initialized");
    return true;
  }
  // The context is initialised at most once. After a failed output open, a later call retries only
  // the output.
  if (!d.contextInitialised) {
    AudioPlatform platform;
    {
      std::lock_guard<std::mutex> lock(d.platformMutex);
      // The hooks are copied under the lock so a concurrent setPlatform cannot change them while
      // they are read.
      platform = d.platform;
    }
    // Without a backends hook an empty list is passed, leaving the order to the context.
    const std::vector<platform::audio::Backend> backends =
        platform.backends ? platform.backends() : std::vector<platform::audio::Backend>{};
    if (const int rc = d.context.init(backends); rc != 0) {
      PEXON_ERROR("audio", "[AudioEngine] ma_context_init failed: {}", rc);
      return false;
    }
    d.context.setCaptureSignal(platform.captureSignal);
    if (platform.isListedMicrophone) {
      d.mic.setListedCheck(platform.isListedMicrophone);
    } else {
      // Without a platform check, a microphone counts as listed when the context's capture-device
      // list holds its id. A failed listing counts as not listed.
      d.mic.setListedCheck([&context = d.context](const std::string& uid) {
        std::vector<platform::audio::CaptureDeviceInfo> devices;
        if (context.listCaptureDevices(devices) != 0) return false;
        for (const auto& device : devices) {
          if (device.id == uid) return true;
        }
        return false;
      });
    }
    d.contextInitialised = true;
    PEXON_INFO("audio", "[AudioEngine] Audio backend: {}", d.context.backendName());
  }
  // Once the output is open, the timeline gets the mix rate and the full output latency, which
  // sourceAudiblePlayhead later subtracts.
  if (!d.output.open(d.context)) return false;
  timeline_.setSampleRate(kMixSampleRate);
  timeline_.setOutputLatencyUs(audioOutputLatencyFullUs());
  return true;
}

bool AudioEngine::start() {
  Impl& d = *impl_;
  if (!d.output.isOpen()) return false;
  // start needs an open output; a mixer that is already running is left as it is.
  if (d.mixer.isRunning()) {
    PEXON_WARN("audio", "[AudioEngine] start() called while already running; ignoring (no-op)");
    return true;
  }
  // The mixer runs before the device starts so the output's preroll can fill. If the device then
  // fails, the mixer is stopped and the queued audio dropped, so a retry starts empty.
  d.mixer.start();
  d.output.awaitPreroll(300);
  if (!d.output.startDevice()) {
    d.mixer.stop();
    d.output.discardQueued();
    return false;
  }
  // Health figures and underruns are reset only once the device runs, clearing anything gathered
  // during start-up.
  d.mixer.health().reset(kOutputFifoFrames);
  d.output.resetUnderruns();
  PEXON_INFO("audio", "[AudioEngine] Playback started");
  return true;
}

void AudioEngine::shutdown() {
  Impl& d = *impl_;
  // Capture and monitoring stop even when the output never opened. After that the device stops
  // before the mixer, the queue is dropped and the output is closed.
  d.mic.stopRecording();
  d.mic.stopMonitoring();
  if (d.output.isOpen()) {
    d.output.stopDevice();
    d.mixer.stop();
    d.output.discardQueued();
  }
  d.output.close();
  // Clearing the ready flag makes contextIfReady return null and lets the next initialize run the
  // context init again.
  if (d.contextInitialised) {
    d.context.setCaptureSignal({});
    d.contextInitialised = false;
  }
  PEXON_INFO("audio", "[AudioEngine] Shutdown");
}

bool AudioEngine::startCapture(const std::string& deviceUid, RecordingBridge::Callback onBlock,
                               TimeUs<HostClockTag> startHostTime) {
  // The microphone receives a null context before initialize or after shutdown.
  return impl_->mic.startRecording(impl_->contextIfReady(), deviceUid, std::move(onBlock), startHostTime);
}

void AudioEngine::stopCapture() { impl_->mic.stopRecording(); }
bool AudioEngine::isCapturing() const { return impl_->mic.isRecording(); }
std::uint64_t AudioEngine::recordingAudioFramesDropped() const { return bridge_.droppedFrames(); }

bool AudioEngine::startMicMonitoring(const std::string& deviceUid) {
  return impl_->mic.startMonitoring(impl_->contextIfReady(), deviceUid);
}

void AudioEngine::stopMicMonitoring() { impl_->mic.stopMonitoring(); }

// Both report 0 while the output is closed.
int AudioEngine::sampleRate() const { return impl_->output.isOpen() ? kMixSampleRate : 0; }
int AudioEngine::channels() const { return impl_->output.isOpen() ? kMixChannels : 0; }

std::pair<std::int64_t, std::int64_t> AudioEngine::audioOutputLatencyUs() const { return impl_->output.latency(); }

// The full latency is the ring part plus the preroll part; for example, 10000 µs of ring and 20000
// µs of preroll give 30000 µs.
std::int64_t AudioEngine::audioOutputLatencyFullUs() const {
  const auto [ring, preroll] = impl_->output.latency();
  return ring + preroll;
}

const MicLevelTap& AudioEngine::micLevelTap() const { return impl_->mic.levelTap(); }

OutputFifoProbeSnapshot AudioEngine::outputFifoProbeSnapshot() const {
  OutputFifoProbeSnapshot s;
  // The snapshot keeps its defaults unless the A/V-sync probe is on and the output is open. The
  // mixer figures are separate relaxed loads, so they may come from different ticks.
  if (!AvSyncProbeEnabled() || !impl_->output.isOpen()) return s;
  const MixerHealth& h = impl_->mixer.health();
  s.enabled = true;
  s.maxTickGapUs = h.maxTickGapUs.load(std::memory_order_relaxed);
  s.minFifoFrames = h.minFifoFrames.load(std::memory_order_relaxed);
  s.underrunCallbacks = impl_->output.underrunCallbacks();
  s.mixClockLagUs = h.mixClockLagUs.load(std::memory_order_relaxed);
  s.maxLateUs = h.maxLateUs.load(std::memory_order_relaxed);
  s.lateTicks = h.lateTicks.load(std::memory_order_relaxed);
  s.skippedFrames = h.skippedFrames.load(std::memory_order_relaxed);
  return s;
}

// Logs the latency pair in milliseconds; for example, ring 12000 µs and preroll 8000 µs log
// out_full_ms=20.0, out_ring_ms=12.0 and fifo_fill_ms=8.0.
void AudioEngine::logLatencySnapshot(const char* phase) const {
  const auto [ring, preroll] = audioOutputLatencyUs();
  PEXON_INFO("audio",
             "[SYNC:RECTOGGLE] phase={} out_full_ms={:.1f} out_ring_ms={:.1f} fifo_fill_ms={:.1f} (present-time "
             "reconcile latency the compositor subtracts from the video target)",
             phase, static_cast<double>(ring + preroll) / 1000.0, static_cast<double>(ring) / 1000.0,
             static_cast<double>(preroll) / 1000.0);
}

}  // namespace pexon::audio
