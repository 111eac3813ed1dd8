// The recording operations of the recording manager: starting a part, stopping it, finishing its
// file on the "recording-finalize" thread, the integrity record and the status snapshot.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "audio/AudioEngine.h"
#include "logging/Log.h"
#include "platform/Threads.h"
#include "platform/clock/HostTime.h"
#include "recording/FFmpegRecorder.h"
#include "recording/PartAudioListener.h"
#include "recording/RecordingManager.h"
#include "recording/UnfinishedPartJournal.h"
#include "telemetry/PerformanceObservation.h"
#include "telemetry/Submit.h"
#include "telemetry/UniqueId.h"

namespace fs = std::filesystem;
using nlohmann::json;
using pexon::recording::VideoFrameGate;

namespace {

// Drives one recording part from start to finished file. startRecording, under the start/stop
// mutex, checks the gate state, writes a null integrity record and a journal note, opens the
// encoder through the recorder, reports which encoder opened and why others failed, then opens the
// video gate and starts microphone capture that feeds writeAudioBlock. stopRecording moves the
// gate to finalizing, stops audio, seals the integrity record with the dropped count and hands a
// FinalizeJob copy of the part's values to a thread running finalizeRun. finalizeRun drains the
// gate, finishes the file, records the part's telemetry and returns the gate to idle, while
// getStatus reads the same members under the same mutex.
constexpr const char* kLog = "recording";
constexpr const char* kIntegrityFile = "recording-integrity.json";
// Longest joined list of encoder reason codes that is sent as it is; startRecording replaces a
// longer list with one summary code.
constexpr std::size_t kLongestReasonCodes = 128;
// How long finalizeRun lets video frames already in flight through the gate finish before it
// abandons them.
constexpr auto kTailLimit = std::chrono::milliseconds(250);

// Milliseconds since a steady-clock point, with a fraction; used for telemetry durations and the
// live part duration.
double MsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The whole record, truncated first; true when the stream reports no failure once closed.
bool WriteIntegrity(const std::string& outputPath, const std::string& valueText) {
  // The record sits beside the part file, one per output directory. Writing null marks it unsealed
  // and a number seals it: outputPath '/r/recording.mp4' gives '/r/recording-integrity.json'
  // holding {"audio_frames_dropped":12}.
  const fs::path path = fs::path(outputPath).parent_path() / kIntegrityFile;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << "{\"audio_frames_dropped\":" << valueText << "}";
  out.close();
  return !out.fail();
}

// A camera format as a telemetry category: "unknown" when it is empty or has nothing usable.
std::string CameraFormatCategory(const std::string& format) {
  return pexon::telemetry::TelemetryCategory(format, 128, "unknown");
}

// The encoder label as a telemetry category, or "none" when nothing in it is usable.
std::string EncoderCategory(const std::string& label) {
  return pexon::telemetry::TelemetryCategory(label, 128, "none");
}

// Difference of two counters, clamped at zero so a counter that went backwards gives 0 instead of
// wrapping: Minus(9, 5) is 4 and Minus(5, 9) is 0.
std::int64_t Minus(std::uint64_t later, std::uint64_t earlier) {
  return later > earlier ? static_cast<std::int64_t>(later - earlier) : 0;
}

}  // namespace

// The part's values as stop saw them, handed by value to the finalize thread, which runs without
// the start/stop mutex.
struct RecordingManager::FinalizeJob {
  std::string outputPath;
  std::uint64_t audioDropped = 0;
  std::string recordingId;
  std::string partId;
  double elapsedMs = 0.0;
  pexon::capture::Counters start;
  pexon::capture::Counters stop;
  std::string cameraFormat;
  // Set when stop already had an error, so the part is reported as failed even if finishing the
  // file succeeds.
  bool hadError = false;
  bool sealed = true;  // the integrity record holds the dropped count
  // Kept so Written can still reach the listener after stop; finalizeRun resets it once the
  // listener has been told.
  std::shared_ptr<pexon::recording::PartAudioListener> listener;
};

// Every part in a directory uses the same name, recording.mp4. An empty outputDir falls back to
// the working directory, and the directory is created if it is missing.
std::string RecordingManager::outputPathFor() const {
  std::string dir = config().outputDir;
  if (dir.empty()) {
    PEXON_WARN(kLog, "outputDir not set by host -- falling back to current directory");
    dir = ".";
  }
  fs::create_directories(dir);
  return (fs::path(dir) / "recording.mp4").string();
}

// Undoes a start that recorded nothing usable. It deletes the partial file, ends the journal note
// so the next launch does not try to recover it, and clears outputPath_ so status shows no file. A
// failed deletion is only logged.
void RecordingManager::discardFailedStart() {
  std::error_code ec;
  fs::remove(outputPath_, ec);
  if (ec) {
    PEXON_WARN(kLog, "Could not delete '{}' of the recording that did not start: {}", outputPath_, ec.message());
  }
  if (journal_) journal_->End();
  outputPath_.clear();
}

// Zero for a part recorded without audio; otherwise the audio engine's count of frames dropped
// while recording.
std::uint64_t RecordingManager::droppedAudioFrames() const {
  return audioEnabled_ ? pexon::audio::AudioEngine::instance().recordingAudioFramesDropped() : 0;
}

// Replaces the null written at start with the dropped count. A failed write sets error_, which
// later marks the part's telemetry as a failure, but the count is still returned for the finalize
// job.
std::uint64_t RecordingManager::sealIntegrity() {
  const std::uint64_t dropped = droppedAudioFrames();
  if (!WriteIntegrity(outputPath_, std::to_string(dropped))) {
    error_ = "The recording's audio integrity could not be confirmed";
    PEXON_ERROR(kLog, "{}: {} ({} frames lost)", error_, outputPath_, dropped);
  }
  return dropped;
}

// Returns an empty string on success and a reason for the user otherwise. onStarting runs only
// after the state and microphone checks and after the integrity record and journal note are
// written, just before the encoder opens.
std::string RecordingManager::startRecording(const std::function<void()>& onStarting) {
  std::lock_guard<std::mutex> lock(startStopMutex_);
  const std::uint8_t state = gate_.state.load();
  // Start is refused rather than waiting: the part stays finalizing until finalizeRun sets the
  // state to idle.
  if (state == VideoFrameGate::kFinalizing) {
    PEXON_WARN(kLog, "Start refused: the previous recording is still being finished");
    return "the previous recording is still being finished: start again once it is";
  }
  if (state == VideoFrameGate::kRecording) {
    PEXON_WARN(kLog, "Already recording");
    return "a recording is already running";
  }
  // The state turns idle before finalizeRun has fully returned, so the thread may still be running
  // its last lines; joining here makes sure it is done before recorder_ is initialized again.
  if (finalizeThread_.joinable()) finalizeThread_.join();

  const std::string device = resolveAudioDevice();
  if (device.empty()) {
    PEXON_ERROR(kLog, "startRecording: no microphone found");
    return "no microphone found: connect a microphone to record";
  }

  outputPath_ = outputPathFor();
  stopReason_.clear();
  error_.clear();
  {
    std::lock_guard<std::mutex> errorLock(finalizeErrorMutex_);
    finalizeError_.clear();
  }
  // The null record is written before anything records, so a crash at any later point leaves an
  // unsealed record for RecoverAtStart to find. If it cannot be written, start stops here, before
  // the journal note exists.
  if (!WriteIntegrity(outputPath_, "null")) return "the recording's audio integrity report could not be created";
  if (journal_) journal_->Begin(outputPath_);
  if (onStarting) onStarting();
  PEXON_INFO(kLog, "Starting recording to: {}", outputPath_);

  const Config config = this->config();
  FFmpegRecorder::Config recorderConfig;
  recorderConfig.fps = fps_;
  // Input and output audio are set to the same format: 48 kHz stereo at gain 1.0.
  // writeAudioBlock's first-block log also assumes 48 kHz when it turns sample positions into
  // microseconds.
  recorderConfig.audioSampleRate = 48000;
  recorderConfig.audioChannels = 2;
  recorderConfig.audioGain = 1.0f;
  recorderConfig.audioInputSampleRate = 48000;
  recorderConfig.audioInputChannels = 2;
  recorderConfig.outputPath = outputPath_;
  recorderConfig.preferredEncoder = config.forceEncoder;

  // Ids from the host config are used as given; otherwise each start draws fresh ones.
  recordingId_ = config.recordingId.empty() ? pexon::benchmark::UniqueId() : config.recordingId;
  partId_ = config.partId.empty() ? pexon::benchmark::UniqueId() : config.partId;
  listener_ = config.partListener;
  elapsedMs_ = 0.0;
  // Sampled here and marked valid so a status read while the encoder opens shows the part with no
  // frames; the counters are sampled again once the encoder is open.
  startCounters_ = stopCounters_ = pexon::capture::Sample();
  stopCountersValid_ = true;
  {
    // The gate stays closed while the encoder opens. The epoch moves on, and the in-flight count
    // starts again from zero for this part.
    std::lock_guard<std::mutex> gateLock(gate_.mutex);
    ++gate_.epoch;
    gate_.inFlight = 0;
    gate_.accepting = false;
  }

  const auto encoderStart = std::chrono::steady_clock::now();
  const std::string encoderOperation = pexon::benchmark::UniqueId();
  // Submitted before initialize under a fresh operation id, which Record below reuses when it
  // reports the outcome.
  pexon::telemetry::Submit({{"measurement", "recording_encoder"},
                            {"operation_id", encoderOperation},
                            {"recording_id", recordingId_},
                            {"part_id", partId_}});
  const bool opened = recorder_->initialize(recorderConfig);
  const std::vector<pexon::recording::VideoEncoderCascade::Attempt> attempts = recorder_->attempts();
  std::string reasonCodes;
  bool driverOutdated = false;
  // Joins each failed attempt as encoder:code, e.g. "nvenc:driver_too_old,qsv:no_device", and
  // notes whether any attempt blamed an old driver.
  for (const auto& attempt : attempts) {
    if (!reasonCodes.empty()) reasonCodes += ",";
    reasonCodes += attempt.encoder + ":" + attempt.code;
    driverOutdated = driverOutdated || attempt.code == "driver_too_old";
  }
  if (reasonCodes.size() > kLongestReasonCodes) reasonCodes = "multiple_encoder_failures";
  const std::string encoderLabel = recorder_->encoderLabel();
  json encoderDimensions = {{"encoder", opened ? EncoderCategory(encoderLabel) : std::string("none")},
                            {"fallback", !reasonCodes.empty()},
                            {"driver_outdated", driverOutdated}};
  // A category is never empty: without a failed attempt there are no reason codes to name.
  if (!reasonCodes.empty()) encoderDimensions["reason_codes"] = pexon::telemetry::TelemetryCategory(reasonCodes, 128, "unknown");
  // attempt_count is the failed attempts plus the one that opened: two failures and then a success
  // give 3, while two failures and no success give 2.
  pexon::telemetry::Record("recording_encoder", encoderOperation, opened ? "success" : "failure",
                           MsSince(encoderStart),
                           {{"attempt_count", static_cast<std::int64_t>(attempts.size()) + (opened ? 1 : 0)}},
                           std::move(encoderDimensions), recordingId_, partId_);

  if (!opened) {
    const std::string why = recorder_->lastError();
    PEXON_ERROR(kLog, "Failed to initialize recorder: {}", why);
    discardFailedStart();
    return "the video encoder did not open: " + why;
  }

  // Per-part runtime state is reset only after the encoder has opened. startSteady_ and the start
  // counters are taken now, so the part's duration and frame rates leave out encoder setup.
  stopDurationMs_ = 0;
  lastVideoPtsUs_.store(-1);
  firstVideoLogged_.store(false);
  firstAudioLogged_.store(false);
  invalidPresentFrames_.store(0);
  invalidPresentLogged_.store(false);
  recordStartHostUs_.store(pexon::audio::HostTimeNowUs());
  startSteady_ = std::chrono::steady_clock::now();
  elapsedMs_ = 0.0;
  startCounters_ = stopCounters_ = pexon::capture::Sample();
  // False while recording: getStatus then samples live counters instead of stopCounters_.
  stopCountersValid_ = false;
  cameraFormat_ = pexon::capture::CameraFormat();

  pexon::telemetry::Submit({{"measurement", "recording_part"},
                            {"operation_id", partId_},
                            {"recording_id", recordingId_},
                            {"part_id", partId_},
                            {"dimensions",
                             {{"encoder", EncoderCategory(encoderLabel)},
                              {"camera_format", CameraFormatCategory(cameraFormat_)}}}});
  {
    // The gate begins accepting frames, under its mutex, only after every per-part field above has
    // been set.
    std::lock_guard<std::mutex> gateLock(gate_.mutex);
    gate_.accepting = true;
    gate_.state.store(VideoFrameGate::kRecording);
  }

  // The no-audio test device records video only: no capture starts and dropped audio counts as
  // zero.
  audioEnabled_ = device != kNoAudioTestDevice;
  if (audioEnabled_) {
    // Capture is anchored to the host time stored as the recording start, the same instant that
    // writeAudioBlock's first-block log measures from.
    const bool capturing = pexon::audio::AudioEngine::instance().startCapture(
        device, [this](const float* samples, int frames, long long position) { writeAudioBlock(samples, frames, position); },
        pexon::HostTimeUs(recordStartHostUs_.load()));
    if (!capturing) {
      // The microphone failed after the gate had opened. The gate is abandoned, the counters are
      // frozen so status shows no frames, and the recorder is finalized before the file is
      // deleted.
      gate_.AbandonStart();
      startCounters_ = stopCounters_ = pexon::capture::Sample();
      stopCountersValid_ = true;
      recorder_->finalize();
      PEXON_ERROR(kLog, "startRecording: audio capture failed for device '{}'",
                  pexon::audio::PrintableDeviceId(device));
      discardFailedStart();
      pexon::telemetry::Record("recording_part", partId_, "failure", MsSince(startSteady_),
                               {{"frames_written_count", 0}, {"camera_frames_count", 0}, {"loop_frames_count", 0}},
                               {{"reason", "microphone_start_failed"}}, recordingId_, partId_);
      // The listener was never told Started, so it is dropped without Ended or Written.
      listener_.reset();
      return "the microphone '" + device + "' did not start: check that it is connected and that Pexon may use it";
    }
  }

  PEXON_INFO(kLog, "Recording started (with audio mixing)");
  if (listener_) listener_->Started();
  pexon::audio::AudioEngine::instance().logLatencySnapshot("start");
  return {};
}

// Called from the audio engine's capture callback for each block of the part.
void RecordingManager::writeAudioBlock(const float* samples, int frames, long long samplePosition) {
  if (frames <= 0 || samples == nullptr || !recorder_) return;
  // exchange lets only the first block of each part log its timing, since start resets the flag.
  // samplePosition * 1000000 / 48000 turns a sample index into microseconds at 48 kHz: position
  // 96000 gives 2000000.
  if (!firstAudioLogged_.exchange(true)) {
    const std::int64_t start = recordStartHostUs_.load();
    const std::int64_t now = pexon::audio::HostTimeNowUs();
    const double leadMs = start > 0 ? static_cast<double>(now - start) / 1000.0 : 0.0;
    PEXON_INFO(kLog,
               "[SYNC:AEPOCH] audio recorder epoch: block_pts_us={} sample_position={} rec_start_host_us={} "
               "host_now_us={} arrival_lead_ms={:+.1f}",
               samplePosition * 1000000 / 48000, samplePosition, start, now, leadMs);
  }
  recorder_->writeAudioBlock(samples, frames, samplePosition);
  // Set at start and cleared only when no bus runs: the record bus has drained before Ended.
  if (const auto& listener = listener_) listener->Hear(samples, frames, samplePosition);
}

void RecordingManager::stopRecording(StopReason reason) {
  std::lock_guard<std::mutex> lock(startStopMutex_);
  // Only a part that is recording can stop; a stop in any other state is ignored.
  if (gate_.state.load() != VideoFrameGate::kRecording) return;
  // A write failure ends the part it happened in, and only that one; a part that failed before
  // the user stopped it is reported as failed either way.
  const std::string failure = recorder_->writeFailure();
  // So a WriteFailed request stops a part only when its recorder reports a failure, and a user
  // stop during a failure still gets the write_failed reason.
  if (reason == StopReason::WriteFailed && failure.empty()) return;
  stopReason_ = failure.empty() ? "requested" : "write_failed";
  if (!failure.empty()) error_ = kWriteFailed + failure;
  PEXON_INFO(kLog, "Stopping recording (async finalize, reason={})...", stopReason_);
  pexon::audio::AudioEngine& audio = pexon::audio::AudioEngine::instance();
  audio.logLatencySnapshot("stop");
  // Duration, counters and elapsed time are frozen at stop, so status while finalizing and the
  // finalize telemetry measure up to the stop and not up to the end of draining.
  stopDurationMs_ = recorder_->getRecordingDurationUs() / 1000;
  stopCounters_ = pexon::capture::Sample();
  stopCountersValid_ = true;
  elapsedMs_ = MsSince(startSteady_);
  if (cameraFormat_.empty()) cameraFormat_ = pexon::capture::CameraFormat();
  {
    std::lock_guard<std::mutex> gateLock(gate_.mutex);
    // From here startRecording refuses and a second stopRecording returns at once.
    gate_.state.store(VideoFrameGate::kFinalizing);
  }
  // Capture stops and the listener hears Ended before the record is sealed, so the dropped count
  // it writes is taken after capture has ended.
  if (audioEnabled_) audio.stopCapture();
  if (listener_) listener_->Ended();
  // The integrity record of a failed part keeps its null: nothing confirms what it holds.
  const std::uint64_t dropped = failure.empty() ? sealIntegrity() : droppedAudioFrames();
  // Normally start has already joined it; joining again means the assignment below never replaces
  // a joinable thread.
  if (finalizeThread_.joinable()) finalizeThread_.join();

  FinalizeJob job;
  job.outputPath = outputPath_;
  job.audioDropped = dropped;
  job.recordingId = recordingId_;
  job.partId = partId_;
  job.elapsedMs = elapsedMs_;
  job.start = startCounters_;
  job.stop = stopCounters_;
  job.cameraFormat = cameraFormat_;
  // hadError also carries a failure from sealIntegrity just above.
  job.hadError = !error_.empty();
  job.sealed = failure.empty();
  job.listener = listener_;
  // The thread captures this, so the manager must outlive it; joinFinalizeThread or
  // waitForFinalize is how a caller waits for it.
  finalizeThread_ = std::thread([this, job = std::move(job)]() mutable { finalizeRun(std::move(job)); });
}

// Runs on its own thread without the start/stop mutex. The state stays finalizing until the end,
// which keeps start and stop from acting on the part meanwhile.
void RecordingManager::finalizeRun(FinalizeJob job) {
  pexon::platform::NameCurrentThread("recording-finalize");
  // Waits up to kTailLimit for in-flight video frames, then closes the gate and returns how many
  // frames were still unfinished.
  const int abandoned = gate_.CloseAfterTail(kTailLimit);
  if (abandoned > 0) {
    PEXON_WARN(kLog, "stop: async video tail flush timed out -- {} in-flight frame(s) abandoned", abandoned);
  }
  recorder_->finalize();
  const std::string failure = recorder_->writeFailure();
  if (!failure.empty()) {
    {
      std::lock_guard<std::mutex> errorLock(finalizeErrorMutex_);
      // Kept apart from error_, which start and stop set under their own mutex; getStatus shows it
      // only when error_ is empty.
      finalizeError_ = kWriteFailed + failure;
    }
    // The stop sealed the record before the file failed to finish: it no longer claims the part.
    if (job.sealed && !WriteIntegrity(job.outputPath, "null")) {
      PEXON_ERROR(kLog, "The integrity record of the part that failed could not be reset: {}", job.outputPath);
    }
  }

  // A part fails if stop saw an error, the recorder reports one, or finishing the file failed.
  const bool failed = job.hadError || !recorder_->lastError().empty() || !failure.empty();
  const double seconds = job.elapsedMs / 1000.0;
  // Rates over the part's wall-clock length: 1800 frames in 60000 ms give 30 fps, and a
  // zero-length part gives 0 instead of dividing by zero.
  const auto perSecond = [seconds](std::int64_t count) { return seconds > 0 ? static_cast<double>(count) / seconds : 0.0; };
  const std::int64_t written = recorder_->framesWritten();
  const std::int64_t cameraFrames = Minus(job.stop.cameraFrames, job.start.cameraFrames);
  const std::int64_t loopFrames = Minus(job.stop.lastFrameProcessed, job.start.lastFrameProcessed);
  // The larger of the saved queue peak and the live one.
  const std::int64_t peak =
      std::max<std::int64_t>(recorder_->savedPeakDepth(), static_cast<std::int64_t>(recorder_->queuePeakDepth()));
  json metrics = {{"period_ms", job.elapsedMs},
                  {"frames_written_count", written},
                  {"camera_frames_count", cameraFrames},
                  {"loop_frames_count", loopFrames},
                  {"camera_dropped_count", Minus(job.stop.cameraDropped, job.start.cameraDropped)},
                  {"video_frames_dropped_count", recorder_->droppedFrames() + invalidPresentFrames_.load()},
                  {"audio_frames_dropped_count", job.audioDropped},
                  {"peak_video_queue_depth_count", peak},
                  {"capture_fps", perSecond(cameraFrames)},
                  {"loop_fps", perSecond(loopFrames)},
                  {"encode_fps", perSecond(written)},
                  {"target_fps", recorder_->fps()},
                  {"playback_duration_ms", recorder_->fileDurationUs() / 1000}};
  pexon::telemetry::Record("recording_part", job.partId, failed ? "failure" : "success", job.elapsedMs,
                           std::move(metrics),
                           {{"encoder", EncoderCategory(recorder_->encoderLabel())},
                            {"camera_format", CameraFormatCategory(job.cameraFormat)}},
                           job.recordingId, job.partId);
  if (job.listener) {
    // The listener learns where the file's media starts, or gets nullopt when the recorder set no
    // origin.
    const std::int64_t origin = recorder_->mediaOriginUs();
    job.listener->Written(origin == FFmpegRecorder::kNoOrigin ? std::nullopt : std::optional<std::int64_t>(origin));
    job.listener.reset();
  }
  // Before the state turns idle: the next part's note must not go with this one's.
  if (journal_) journal_->End();
  {
    std::lock_guard<std::mutex> gateLock(gate_.mutex);
    // The last change of state: from here a new start is allowed.
    gate_.state.store(VideoFrameGate::kIdle);
  }
  PEXON_INFO(kLog, "Recording stopped. File: {}", job.outputPath);
  PEXON_INFO(kLog, "Frames written: {}", recorder_->framesWritten());
}

void RecordingManager::joinFinalizeThread() {
  // The finalize thread never takes the start/stop mutex, so joining under it cannot deadlock;
  // holding it keeps a concurrent stop from replacing the thread being joined.
  std::lock_guard<std::mutex> lock(startStopMutex_);
  if (finalizeThread_.joinable()) finalizeThread_.join();
}

void RecordingManager::waitForFinalize() { joinFinalizeThread(); }

// Takes the start/stop mutex, so it never sees a start or stop half done; while finalizing,
// recorder values are read live as the file drains.
RecordingManager::Status RecordingManager::getStatus() const {
  std::lock_guard<std::mutex> lock(startStopMutex_);
  Status status;
  const std::uint8_t state = gate_.state.load();
  status.isRecording = state == VideoFrameGate::kRecording;
  status.isFinalizing = state == VideoFrameGate::kFinalizing;
  status.recordingId = recordingId_;
  status.partId = partId_;
  status.file = outputPath_;
  // An error from start or stop takes precedence over one from finalizing.
  status.error = error_;
  if (status.error.empty()) {
    std::lock_guard<std::mutex> errorLock(finalizeErrorMutex_);
    status.error = finalizeError_;
  }
  status.stopReason = stopReason_;
  // Live while recording; otherwise the wall-clock length frozen at stop.
  status.partDurationMs = status.isRecording ? MsSince(startSteady_) : elapsedMs_;
  status.audioFramesDropped =
      audioEnabled_ ? pexon::audio::AudioEngine::instance().recordingAudioFramesDropped() : 0;

  status.encoder = recorder_->encoderLabel();
  status.encoderFallbacks = recorder_->attempts();
  status.outputFps = recorder_->fps();
  status.videoQueueDepth = static_cast<std::int64_t>(recorder_->queueDepth());
  status.peakVideoQueueDepth =
      std::max<std::int64_t>(recorder_->savedPeakDepth(), static_cast<std::int64_t>(recorder_->queuePeakDepth()));
  status.videoFramesDropped = recorder_->droppedFrames() + invalidPresentFrames_.load();
  status.framesWritten = recorder_->framesWritten();
  if (status.isRecording) {
    status.durationMs = recorder_->getRecordingDurationUs() / 1000;
  } else if (status.isFinalizing) {
    // While finalizing, the larger of the length at stop and what the file holds so far, so the
    // duration shown does not drop back while the file is written.
    status.durationMs = std::max<std::int64_t>(stopDurationMs_, recorder_->fileDurationUs() / 1000);
    status.finalizeTotalFrames = recorder_->finalizeTotalFrames();
    status.finalizeDrainedFrames = recorder_->finalizeDrainedFrames();
  } else {
    status.durationMs = recorder_->fileDurationUs() / 1000;
  }

  // The frozen stop counters once valid, else a fresh sample, so rates move while recording and
  // stay fixed after stop.
  const pexon::capture::Counters now = stopCountersValid_ ? stopCounters_ : pexon::capture::Sample();
  const pexon::capture::Rates rates =
      pexon::capture::ComputeRates(startCounters_, now, status.durationMs, status.framesWritten);
  status.cameraFps = rates.cameraFps;
  status.loopFps = rates.loopFps;
  status.measuredFps = rates.measuredFps;
  status.cameraDropped = static_cast<std::int64_t>(rates.dropped);
  // recordingId_ is empty until the first start, and until then the frame counts keep their
  // defaults.
  if (!recordingId_.empty()) {
    status.cameraFramesCount = Minus(now.cameraFrames, startCounters_.cameraFrames);
    status.loopFramesCount = Minus(now.lastFrameProcessed, startCounters_.lastFrameProcessed);
  }
  status.cameraFormat = cameraFormat_.empty() ? pexon::capture::CameraFormat() : cameraFormat_;
  return status;
}
