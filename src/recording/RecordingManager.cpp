/*
 * Runs the manager's lifetime and its microphone handling. The constructor starts a watch thread
 * that turns a write failure reported by the recorder into a stop, and the destructor ends that
 * thread before stopping any part and joining the finalize thread. The microphone choice lives in
 * config_ under configMutex_. Monitoring opens only while micWanted_ is set under micMutex_, and
 * most changes end by publishing the microphone state to the device store.
 */
#include "recording/RecordingManager.h"

#include <stdexcept>

#include "audio/AudioEngine.h"
#include "device/MicrophoneSelector.h"
#include "logging/Log.h"
#include "platform/Threads.h"
#include "recording/FFmpegRecorder.h"
#include "recording/UnfinishedPartJournal.h"
#include "session/SessionConfig.h"

namespace {

MicrophonePreferences PreferencesOf(const RecordingManager::Config& config) {
  return MicrophonePreferences{config.defaultMicrophone, config.lastMicrophone};
}

}  // namespace

RecordingManager::RecordingManager(int fps, pexon::device::DeviceStateStore* store, MicrophoneSource microphones)
    : fps_(fps), store_(store), microphones_(std::move(microphones)) {
  // fps_ later divides the frame count in the drift log of stampAndWriteVideoFrame, so zero or a
  // negative rate is refused here.
  if (fps <= 0) {
    throw std::invalid_argument("RecordingManager: fps must be positive, got " + std::to_string(fps));
  }
  recorder_ = std::make_unique<FFmpegRecorder>();
  // The handler only raises a flag and notifies, so the thread reporting the failure returns at
  // once; the stop itself runs on watchThread_.
  recorder_->setWriteFailureHandler([this] {
    {
      std::lock_guard<std::mutex> lock(watchMutex_);
      writeFailurePending_ = true;
    }
    watchWake_.notify_all();
  });
  watchThread_ = std::thread([this] { watchWriteFailures(); });
}

RecordingManager::~RecordingManager() {
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    watchStop_ = true;
  }
  watchWake_.notify_all();
  // The watch thread is joined before the final stop, so no WriteFailed stop can run beside this
  // one; joining the finalize thread last waits until that stop's file is finished.
  watchThread_.join();
  stopRecording(StopReason::Requested);
  joinFinalizeThread();
}

void RecordingManager::watchWriteFailures() {
  pexon::platform::NameCurrentThread("recording-watch");
  std::unique_lock<std::mutex> lock(watchMutex_);
  for (;;) {
    // When both are set, the stop wins: a failure flagged during shutdown is left to the
    // destructor's own stop.
    watchWake_.wait(lock, [this] { return writeFailurePending_ || watchStop_; });
    if (watchStop_) return;
    writeFailurePending_ = false;
    // The lock is released across the stop so the failure handler never blocks on it; a failure
    // flagged meanwhile causes one more stopRecording, which does nothing unless a part records.
    lock.unlock();
    stopRecording(StopReason::WriteFailed);
    lock.lock();
  }
}

void RecordingManager::useUnfinishedPartJournal(const std::filesystem::path& note) {
  journal_ = std::make_unique<pexon::recording::UnfinishedPartJournal>(note);
  journal_->RecoverAtStart();
}

void RecordingManager::setConfig(const Config& config) {
  std::lock_guard<std::mutex> lock(configMutex_);
  config_ = config;
}

RecordingManager::Config RecordingManager::config() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return config_;
}

bool RecordingManager::isRecording() const {
  std::lock_guard<std::mutex> lock(gate_.mutex);
  return gate_.state.load() == pexon::recording::VideoFrameGate::kRecording;
}

std::vector<pexon::AudioDeviceInfo> RecordingManager::enumerate() const {
  return microphones_.enumerate ? microphones_.enumerate() : std::vector<pexon::AudioDeviceInfo>{};
}

std::string RecordingManager::resolveAudioDevice() const {
  const Config config = this->config();
  // An explicitly chosen device wins; otherwise the best listed device is chosen by the default
  // and last-used preferences.
  if (!config.audioDeviceId.empty()) return config.audioDeviceId;
  return MicrophoneSelector::SelectBestDevice(enumerate(), PreferencesOf(config));
}

bool RecordingManager::startMicMonitoringLocked() {
  const std::string device = resolveAudioDevice();
  // The no-audio test device is never monitored, and nothing is published for it.
  if (device == kNoAudioTestDevice) return false;
  // An empty result means no microphone could be chosen.
  if (device.empty()) {
    PEXON_WARN("recording", "No microphone found: recording is unavailable until one is connected");
    publishAudioState();
    return false;
  }
  const bool ok = pexon::audio::AudioEngine::instance().startMicMonitoring(device);
  std::vector<pexon::AudioDeviceInfo> devices = enumerate();
  if (ok) {
    // Only a device that actually opened is pinned as both the selected and last-used microphone.
    pinLiveMicrophone(device, devices);
    PEXON_INFO("recording", "Mic monitoring warm-started (device='{}')",
               pexon::audio::PrintableDeviceId(device));
  } else {
    PEXON_WARN("recording",
               "Mic monitoring warm-start failed (device='{}'); the first recording may show a transient live A/V hitch",
               pexon::audio::PrintableDeviceId(device));
  }
  // The list enumerated above is reused rather than enumerated again.
  publishAudioState(std::move(devices));
  return ok;
}

bool RecordingManager::openMic() {
  std::lock_guard<std::mutex> lock(micMutex_);
  micWanted_ = true;
  return startMicMonitoringLocked();
}

void RecordingManager::closeMic() {
  std::lock_guard<std::mutex> lock(micMutex_);
  micWanted_ = false;
  pexon::audio::AudioEngine::instance().stopMicMonitoring();
}

bool RecordingManager::startMicMonitoring() {
  std::lock_guard<std::mutex> lock(micMutex_);
  // While the microphone is not wanted, nothing opens, but the current selection is still
  // published.
  if (micWanted_) return startMicMonitoringLocked();
  publishAudioState();
  return false;
}

bool RecordingManager::pinLiveMicrophone(const std::string& id, const std::vector<pexon::AudioDeviceInfo>& devices) {
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    config_.audioDeviceId = id;
    config_.lastMicrophone = id;
  }
  const std::optional<pexon::AudioDeviceInfo> listed = MicrophoneSelector::FindDeviceById(devices, id);
  // The saved name is empty when the device is not in the list.
  return SessionConfigLoader::UpdateMicSelection(id, listed ? listed->name : std::string());
}

void RecordingManager::selectAudioDevice(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    config_.audioDeviceId = id;
    config_.lastMicrophone = id;
  }
  // An empty id clears the selection without starting monitoring.
  if (!id.empty()) {
    startMicMonitoring();
  } else {
    publishAudioState();
  }
}

std::string RecordingManager::getSelectedAudioDevice() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return config_.audioDeviceId;
}

void RecordingManager::setMicPreferences(const std::string& defaultMicrophone, const std::string& lastMicrophone) {
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    config_.defaultMicrophone = defaultMicrophone;
    config_.lastMicrophone = lastMicrophone;
  }
  publishAudioState();
}

std::pair<std::string, std::string> RecordingManager::getMicPreferences() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return {config_.defaultMicrophone, config_.lastMicrophone};
}

void RecordingManager::refreshAudioDevices() {
  std::vector<pexon::AudioDeviceInfo> devices = enumerate();
  const Config config = this->config();
  const std::string next = SelectMicAfterHotplug(devices, config.audioDeviceId, PreferencesOf(config));
  if (next == config.audioDeviceId) {
    publishAudioState(std::move(devices));
    return;
  }
  // A change found during a recording is only published; config keeps the old id.
  if (isRecording()) {  // a recording never switches microphones
    publishAudioState(std::move(devices));
    return;
  }
  if (!next.empty()) {
    selectAudioDevice(next);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    config_.audioDeviceId.clear();
  }
  publishAudioState(std::move(devices));
}

void RecordingManager::publishAudioState(std::optional<std::vector<pexon::AudioDeviceInfo>> devices) {
  if (store_ == nullptr) return;
  std::vector<pexon::AudioDeviceInfo> list = devices ? std::move(*devices) : enumerate();
  const Config config = this->config();
  pexon::device::MicrophoneSlice slice;
  // A listed selection shows its listed name; an unlisted one falls back to the last-used name
  // from the saved devices file, which may be empty.
  if (auto listed = MicrophoneSelector::FindDeviceById(list, config.audioDeviceId);
      listed && !config.audioDeviceId.empty()) {
    slice.selected = pexon::device::MicrophoneIdentity{listed->id, listed->name};
  } else if (!config.audioDeviceId.empty()) {
    std::string name;
    if (const auto saved = SessionConfigLoader::Load(SessionConfigLoader::GetDevicesPath())) {
      name = saved->last_used_mic_name;
    }
    slice.selected = pexon::device::MicrophoneIdentity{config.audioDeviceId, name};
  }
  // The default microphone is shown only while it is listed.
  if (auto listed = MicrophoneSelector::FindDeviceById(list, config.defaultMicrophone);
      listed && !config.defaultMicrophone.empty()) {
    slice.default_mic = pexon::device::MicrophoneIdentity{listed->id, listed->name};
  }
  slice.unavailable = microphones_.whyNone ? microphones_.whyNone() : std::nullopt;
  slice.microphones = std::move(list);
  store_->CommitMicrophones(std::move(slice));
}
