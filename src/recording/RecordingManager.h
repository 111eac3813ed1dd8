#pragma once
// The engine's one recording controller. It records the composed picture and the record mix of
// one part at a time into "recording.mp4" in the folder the host names, with the audio integrity
// record "recording-integrity.json" beside it; takes the frame loop's composed frames as its
// IFrameRecorder; finishes each file on a "recording-finalize" thread; and reports progress and
// health. It also decides which microphone a recording uses, keeps that microphone warm while the
// capture devices want it, follows hot-plug changes, remembers the microphone used and publishes
// the microphone state to the device store.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/CaptureStats.h"
#include "device/DeviceStateStore.h"
#include "output/IFrameRecorder.h"
#include "recording/VideoEncoderCascade.h"
#include "recording/VideoFrameQueue.h"

namespace pexon::recording {
class PartAudioListener;
class UnfinishedPartJournal;
}
class FFmpegRecorder;

class RecordingManager : public IFrameRecorder {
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

  // A consistent snapshot of the running or last part.
  struct Status {
    bool isRecording = false;
    std::string recordingId;
    std::string partId;
    double partDurationMs = 0.0;
    std::int64_t cameraFramesCount = 0;
    std::int64_t loopFramesCount = 0;
    std::int64_t durationMs = 0;
    std::int64_t framesWritten = 0;
    std::string encoder;
    std::vector<pexon::recording::VideoEncoderCascade::Attempt> encoderFallbacks;
    int outputFps = 0;
    std::int64_t videoQueueDepth = 0;
    std::int64_t peakVideoQueueDepth = 0;
    std::int64_t videoFramesDropped = 0;
    std::uint64_t audioFramesDropped = 0;
    std::string file;
    std::string error;
    double measuredFps = 0.0;
    double cameraFps = 0.0;
    double loopFps = 0.0;
    std::int64_t cameraDropped = 0;
    std::string cameraFormat;
    bool isFinalizing = false;
    std::int64_t finalizeTotalFrames = 0;
    std::int64_t finalizeDrainedFrames = 0;
    std::string stopReason;
  };

  // The device id that records without a microphone; never opened for monitoring.
  static constexpr const char* kNoAudioTestDevice = "__pexon_test_no_audio_device__";

  // Where the microphones come from: the device queries start-up hands in, or a test's script.
  struct MicrophoneSource {
    std::function<std::vector<pexon::AudioDeviceInfo>()> enumerate;
    std::function<std::optional<std::string>()> whyNone;
  };

  // What the status shows when a part's file could not be written: this text and FFmpeg's cause.
  static constexpr const char* kWriteFailed = "The recording could not be written: ";

  // Throws std::invalid_argument for fps <= 0. The store may be null.
  RecordingManager(int fps, pexon::device::DeviceStateStore* store, MicrophoneSource microphones);
  // Stops a running part and waits until its file is finished.
  ~RecordingManager() override;
  RecordingManager(const RecordingManager&) = delete;
  RecordingManager& operator=(const RecordingManager&) = delete;

  void setConfig(const Config& config);
  Config config() const;

  // Start-up: parts are noted in `note` while they record; a part an earlier run left unfinished
  // is made playable and reported now. Call once, before the first part.
  void useUnfinishedPartJournal(const std::filesystem::path& note);

  // Starts a part; empty on success, otherwise the message for the user. `onStarting` (may be
  // empty) runs once the part's integrity record exists and before the encoder opens. Throws the
  // file-system error when the output folder cannot be created.
  std::string startRecording(const std::function<void()>& onStarting);
  // Returns at once; the file is finished on the "recording-finalize" thread. Does nothing unless
  // a part records.
  void stopRecording(StopReason reason) override;
  bool isRecording() const override;
  Status getStatus() const;
  void joinFinalizeThread();
  void waitForFinalize();
  // The record bus's callback.
  void writeAudioBlock(const float* samples, int frames, long long samplePosition);

  // Composed frames from the frame loop.
  std::uint64_t videoFrameEpoch() const override;
  void processVideoFrame(const cv::Mat& frame, pexon::PixelOrder order, std::int64_t hostPresentUs,
                         std::uint64_t epoch) override;
  std::uint64_t reserveAsyncVideoFrame(std::uint64_t epoch) override;
  void cancelAsyncVideoFrame(std::uint64_t epoch) override;
  void completeAsyncVideoFrame(const cv::Mat& frame, pexon::PixelOrder order, std::int64_t hostPresentUs,
                               std::uint64_t epoch) override;
  void abortPendingAsyncVideoFrames() override;
  // The host time the running or last part started at (the zero of its timestamps), and the last
  // timestamp handed to the encoder (-1 before the part's first frame).
  std::int64_t recordStartHostUs() const { return recordStartHostUs_.load(); }
  std::int64_t lastVideoPtsUs() const { return lastVideoPtsUs_.load(); }

  // Microphones.
  std::string resolveAudioDevice() const;
  bool openMic();
  void closeMic();
  bool startMicMonitoring();
  void selectAudioDevice(const std::string& id);
  std::string getSelectedAudioDevice() const;
  void setMicPreferences(const std::string& defaultMicrophone, const std::string& lastMicrophone);
  std::pair<std::string, std::string> getMicPreferences() const;
  void refreshAudioDevices();
  void publishAudioState(std::optional<std::vector<pexon::AudioDeviceInfo>> devices = std::nullopt);

 private:
  struct FinalizeJob;

  std::vector<pexon::AudioDeviceInfo> enumerate() const;
  std::string outputPathFor() const;
  void discardFailedStart();
  std::uint64_t droppedAudioFrames() const;
  std::uint64_t sealIntegrity();
  void watchWriteFailures();
  void finalizeRun(FinalizeJob job);
  // With the gate's mutex held.
  void stampAndWriteVideoFrame(const cv::Mat& frame, pexon::PixelOrder order, std::int64_t hostPresentUs);
  bool startMicMonitoringLocked();
  bool pinLiveMicrophone(const std::string& id, const std::vector<pexon::AudioDeviceInfo>& devices);

  int fps_;
  Config config_;
  mutable std::mutex configMutex_;
  std::mutex micMutex_;
  bool micWanted_ = false;
  pexon::device::DeviceStateStore* store_;
  MicrophoneSource microphones_;
  std::unique_ptr<FFmpegRecorder> recorder_;
  std::shared_ptr<pexon::recording::PartAudioListener> listener_;
  bool audioEnabled_ = false;
  std::string error_;
  mutable pexon::recording::VideoFrameGate gate_;
  std::string outputPath_;
  std::string stopReason_;
  std::int64_t stopDurationMs_ = 0;
  pexon::capture::Counters startCounters_;
  pexon::capture::Counters stopCounters_;
  bool stopCountersValid_ = true;
  std::string cameraFormat_;
  std::string recordingId_;
  std::string partId_;
  std::chrono::steady_clock::time_point startSteady_{};
  double elapsedMs_ = 0.0;
  std::thread finalizeThread_;
  std::atomic<std::int64_t> recordStartHostUs_{0};
  std::atomic<std::int64_t> lastVideoPtsUs_{-1};
  std::atomic<bool> firstVideoLogged_{false};
  std::atomic<bool> firstAudioLogged_{false};
  // Frames refused for a host-present time that is not positive, this part; counted with the
  // frames the queue dropped.
  std::atomic<std::int64_t> invalidPresentFrames_{0};
  std::atomic<bool> invalidPresentLogged_{false};
  std::unique_ptr<pexon::recording::UnfinishedPartJournal> journal_;
  // A failure found while the file is finished, after the stop (the finalize thread cannot take
  // the start/stop mutex).
  mutable std::mutex finalizeErrorMutex_;
  std::string finalizeError_;
  mutable std::mutex startStopMutex_;
  // A failed write ends its part from this thread: the writers must not wait for the stop.
  std::mutex watchMutex_;
  std::condition_variable watchWake_;
  bool writeFailurePending_ = false;
  bool watchStop_ = false;
  std::thread watchThread_;
};
