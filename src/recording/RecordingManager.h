#pragma once
// The engine's one recording controller. This part of it decides which microphone a recording
// uses, keeps that microphone warm while the capture devices want it, follows hot-plug changes,
// remembers the microphone used and publishes the microphone state to the device store.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/DeviceStateStore.h"
#include "recording/VideoFrameQueue.h"

namespace pexon::recording {
class PartAudioListener;
}

class RecordingManager {
 public:
  struct Config {
    std::string forceEncoder;
    std::string audioDeviceId;
    std::string defaultMicrophone;
    std::string lastMicrophone;
    std::string outputDir;
    std::string recordingId;
    std::string partId;
    std::shared_ptr<pexon::recording::PartAudioListener> partListener;
  };

  // The device id that records without a microphone; never opened for monitoring.
  static constexpr const char* kNoAudioTestDevice = "__pexon_test_no_audio_device__";

  // Where the microphones come from; the device factories unless a test scripts them.
  struct MicrophoneSource {
    std::function<std::vector<pexon::AudioDeviceInfo>()> enumerate;
    std::function<std::optional<std::string>()> whyNone;
  };

  // Throws std::invalid_argument for fps <= 0. The store may be null.
  RecordingManager(int fps, pexon::device::DeviceStateStore* store);
  RecordingManager(int fps, pexon::device::DeviceStateStore* store, MicrophoneSource microphones);
  ~RecordingManager();
  RecordingManager(const RecordingManager&) = delete;
  RecordingManager& operator=(const RecordingManager&) = delete;

  void setConfig(const Config& config);
  Config config() const;
  bool isRecording() const;

  // Microphones.
  std::string resolveAudioDevice() const;
  bool openMic();
  void closeMic();
  bool startMicMonitoring();
  void selectAudioDevice(const std::string& id);
  std::string getSelectedAudioDevice() const;
  void setMicPreferences(const std::string& defaultMicrophone, const std::string& lastMicrophone);
  std::pair<std::string, std::string> getMicPreferences() const;
  static std::vector<pexon::AudioDeviceInfo> listAudioDevices();
  void refreshAudioDevices();
  void publishAudioState(std::optional<std::vector<pexon::AudioDeviceInfo>> devices = std::nullopt);

 private:
  std::vector<pexon::AudioDeviceInfo> enumerate() const;
  bool startMicMonitoringLocked();
  bool pinLiveMicrophone(const std::string& id, const std::vector<pexon::AudioDeviceInfo>& devices);

  int fps_;
  Config config_;
  mutable std::mutex configMutex_;
  std::mutex micMutex_;
  bool micWanted_ = false;
  pexon::device::DeviceStateStore* store_;
  MicrophoneSource microphones_;
  pexon::recording::VideoFrameGate gate_;
};
