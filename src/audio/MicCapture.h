#pragma once
// The microphone device. It can run without recording ("warm", monitoring) so that a recording
// only attaches the running microphone to the record bus. While attached, each captured block
// is stamped on the capture clock and pushed into the timeline as a record-only source; whenever
// the device runs each block also feeds the level tap.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/AdmissionGate.h"
#include "util/TimedMutex.h"
#include "audio/AudioTimeline.h"
#include "audio/PlaybackOutput.h"
#include "audio/RecordingBridge.h"
#include "platform/audio/AudioDevice.h"
#include "util/TimeUs.h"

namespace pexon::audio {

// One measured microphone block.
struct LevelBlock {
  float peak = 0.0f;        // largest |sample| over both channels
  float meanSquare = 0.0f;  // sum of squares / (frames * 2)
  std::uint32_t frames = 0;
};

// One slot of the level ring. A reader that fell far behind can be lapped by the writer while
// it copies a slot, so the fields are atomics; `written` orders them, hence relaxed.
struct LevelSlot {
  std::atomic<float> peak{0.0f};
  std::atomic<float> meanSquare{0.0f};
  std::atomic<std::uint32_t> frames{0};

  void Store(const LevelBlock& block) {
    peak.store(block.peak, std::memory_order_relaxed);
    meanSquare.store(block.meanSquare, std::memory_order_relaxed);
    frames.store(block.frames, std::memory_order_relaxed);
  }
  LevelBlock Load() const {
    return LevelBlock{peak.load(std::memory_order_relaxed), meanSquare.load(std::memory_order_relaxed),
                      frames.load(std::memory_order_relaxed)};
  }
};

// The microphone level ring: one writer (the capture callback) fills blocks[written % 256] and
// then advances `written` with release; readers load `written` with acquire before the slots,
// and again after copying them to drop any slot the writer may have reused meanwhile.
struct MicLevelTap {
  static constexpr std::uint32_t kBlocks = 256;
  std::array<LevelSlot, kBlocks> blocks{};
  std::atomic<std::uint64_t> written{0};
};

// The device layer's id for a microphone UID on this backend; none when the backend cannot
// address it. ALSA: a PCM name of at most 255 bytes that `listedIds` holds (an ALSA name can
// define plugins that read or write files, so only listed names are opened). Null: only the
// stand-in microphone, as the default device.
std::optional<platform::audio::DeviceId> CaptureDeviceIdForUid(
    platform::audio::Backend backend, const std::string& uid,
    const std::function<bool(const std::string&)>& isListed);

// A device id as it may appear in a log line: ids come from requests, so control characters are
// escaped and the text is cut at 256 bytes; ordinary ids are unchanged.
std::string PrintableDeviceId(std::string_view id);

class MicCapture {
 public:
  using OnBlock = RecordingBridge::Callback;

  MicCapture(AudioTimeline& timeline, RecordingBridge& bridge, PlaybackOutput& output);
  ~MicCapture();
  MicCapture(const MicCapture&) = delete;
  MicCapture& operator=(const MicCapture&) = delete;

  bool startRecording(platform::audio::AudioContext* context, const std::string& deviceUid,
                      OnBlock onBlock, TimeUs<HostClockTag> recordStartHostTime);
  void stopRecording();
  bool startMonitoring(platform::audio::AudioContext* context, const std::string& deviceUid);
  void stopMonitoring();

  bool isRecording() const { return recording_.load(std::memory_order_acquire); }
  bool isDeviceOpen() const;
  const MicLevelTap& levelTap() const { return tap_; }
  std::int64_t capturedFrames() const { return capturedFrames_.load(std::memory_order_acquire); }
  std::int64_t admittedSource() const { return gate_.admitted(); }

  // How the capture device id of a UID is checked against the listed microphones (ALSA only).
  void setListedCheck(std::function<bool(const std::string&)> isListed);

  static void DataCallback(platform::audio::AudioDevice* device, float* output, const float* input,
                           std::uint32_t frames);
  // Device thread: level, timeline push and drift line for one captured block.
  void onBlock(const float* samples, std::uint32_t frames);

 private:
  bool runDeviceLocked(platform::audio::AudioContext& context, const std::string& uid);
  void closeDeviceLocked();

  AudioTimeline& timeline_;
  RecordingBridge& bridge_;
  PlaybackOutput& output_;

  mutable util::TimedMutex deviceMutex_;
  platform::audio::AudioDevice device_;
  bool deviceOpen_ = false;
  std::string openDeviceUid_;
  std::function<bool(const std::string&)> isListed_;

  std::atomic<bool> recording_{false};
  AdmissionGate gate_;
  std::atomic<std::int64_t> baseHostUs_{0};
  std::atomic<std::int64_t> capturedFrames_{0};
  std::atomic<std::int64_t> playbackBaseline_{0};
  MicLevelTap tap_;
};

}  // namespace pexon::audio
