#pragma once
// The process-wide owner of live sound: the device context, the playback output with its FIFO,
// the microphone, the mixer thread, the timeline every source pushes into and the record bus.
// Mix format: 32-bit float, interleaved stereo, 48000 Hz, blocks of 480 frames.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/AudioTimeline.h"
#include "audio/MicCapture.h"
#include "audio/PlaybackOutput.h"
#include "audio/RecordingBridge.h"
#include "platform/audio/AudioDevice.h"
#include "util/AudioRecords.h"
#include "util/TimeUs.h"

namespace pexon::audio {

// What the device mode gives the audio context: its backend list (empty: the system's order,
// ALSA), the sound of Null capture devices, and which microphone ids are listed now.
struct AudioPlatform {
  std::function<std::vector<platform::audio::Backend>()> backends;
  platform::audio::CaptureSignal captureSignal;
  std::function<bool(const std::string&)> isListedMicrophone;
};

class AudioEngine {
 public:
  static AudioEngine& instance();

  // Start-up hands the device mode's choices over before `initialize`.
  void setPlatform(AudioPlatform platform);

  bool initialize();
  bool start();
  void shutdown();

  bool startCapture(const std::string& deviceUid, RecordingBridge::Callback onBlock,
                    TimeUs<HostClockTag> startHostTime);
  void stopCapture();
  bool isCapturing() const;
  std::uint64_t recordingAudioFramesDropped() const;
  bool startMicMonitoring(const std::string& deviceUid);
  void stopMicMonitoring();

  AudioTimeline& timeline() { return timeline_; }
  int sampleRate() const;
  int channels() const;
  std::pair<std::int64_t, std::int64_t> audioOutputLatencyUs() const;
  std::int64_t audioOutputLatencyFullUs() const;
  const MicLevelTap& micLevelTap() const;
  OutputFifoProbeSnapshot outputFifoProbeSnapshot() const;
  void logLatencySnapshot(const char* phase) const;

  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

 private:
  AudioEngine();
  ~AudioEngine();

  AudioTimeline timeline_;
  RecordingBridge bridge_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pexon::audio
