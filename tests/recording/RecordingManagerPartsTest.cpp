// The recording manager recording parts with a real recorder at a small size: its refusals and
// what each leaves behind, the integrity record, identifiers, the output folder, the part's
// listener, the frame intake with its epochs and timestamps, the status and the telemetry.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "audio/AudioEngine.h"
#include "device/DeviceStateStore.h"
#include "platform/clock/HostTime.h"
#include "recording/PartAudioListener.h"
#include "recording/RecordingManager.h"
#include "recording/RecordingTestSupport.h"
#include "support/JournalFolder.h"
#include "telemetry/PerformanceJournal.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/Media.h"

using pexon::test::CountLinesContaining;
using pexon::test::HasLineContaining;
using pexon::test::LogCapture;
using pexon::test::ReadWholeFile;

namespace fs = std::filesystem;
using nlohmann::json;
using pexon::AudioDeviceInfo;
using namespace recording_test;

namespace {

// The only microphone id the audio platform lists (see SetUp), and the one device the default list
// in Make offers, so any other id, such as "unlisted-mic", is one the platform does not list.
constexpr const char* kStandIn = "stand-in-microphone";
constexpr const char* kNoAudio = RecordingManager::kNoAudioTestDevice;
// Exported as PEXON_PERFORMANCE_SOURCE_CONTEXT in SetUpTestSuite, before the performance journal
// is initialized.
constexpr const char* kSource =
    R"({"context":{"app":"desktop","app_version":"1.2.3","arch":"x64","build_number":42,"environment":"test","os_version":"Debian 12","platform":"linux"},"distinct_id":"user-1"})";

// Records the calls a part makes; `Written` can be held back to keep the part finalizing.
class CallRecorder : public pexon::recording::PartAudioListener {
 public:
  // Each call adds one entry, so a second Started would show up in Calls().
  void Started() override { Add("Started"); }
  // Counts only calls that carry frames, and adds a "Hear" entry only when the last entry is not
  // already "Hear". Any run of audio buffers therefore collapses to one entry, which keeps the
  // call list comparable to {"Started", "Hear", "Ended", "Written"}.
  void Hear(const float*, int frames, long long) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (frames > 0) ++heard_;
    if (calls_.empty() || calls_.back() != "Hear") calls_.push_back("Hear");
  }
  void Ended() override { Add("Ended"); }
  // Records the call and its origin before it blocks, so a test that polls Calls().back() ==
  // "Written" sees it while the part is still held in finalizing. The wait releases the mutex, so
  // the other accessors keep working until ReleaseWritten clears the hold.
  void Written(std::optional<std::int64_t> origin) override {
    std::unique_lock<std::mutex> lock(mutex_);
    calls_.push_back("Written");
    origin_ = origin;
    cv_.wait(lock, [this] { return !holdWritten_; });
  }
  // Takes effect only if set before the stop; once Written has passed its wait, a later hold
  // changes nothing for that part.
  void HoldWritten() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdWritten_ = true;
  }
  // The flag is cleared under the lock and the notify comes after the lock is released, so the
  // waiter in Written can wake and reacquire the mutex at once.
  void ReleaseWritten() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      holdWritten_ = false;
    }
    cv_.notify_all();
  }
  // Returns a copy, so a caller can inspect it while the part's threads keep appending.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  int Heard() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }
  std::optional<std::int64_t> Origin() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return origin_;
  }

 private:
  void Add(const char* call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  // Mutable so the const accessors can lock it too.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  int heard_ = 0;
  // Read by Written's wait predicate; true keeps the part finalizing.
  bool holdWritten_ = false;
  std::optional<std::int64_t> origin_;
};

// Every test shares one journal file, but each gets its own scratch folder, storage root and
// freshly configured audio engine.
class RecordingParts : public ::testing::Test {
 protected:
  // Runs once per suite, so Terminals must filter by part id to tell tests apart in the shared
  // journal.
  static void SetUpTestSuite() {
    UseSmallResolution();
    journalDir_ = ScratchDir("journal");
    ::setenv("PEXON_PERFORMANCE_SOURCE_CONTEXT", kSource, 1);
    pexon::telemetry::PerformanceJournal::Instance().Initialize(journalDir_ / "telemetry" / "native-performance.jsonl");
  }
  // Removes the journal folder once, after the last test of the suite.
  static void TearDownTestSuite() { pexon::test::RemoveJournalFolder(journalDir_); }

  // The scratch folder is named after the current test. The audio platform offers only the Null
  // backend and lists only kStandIn, which is how an unlisted id fails to start its microphone.
  void SetUp() override {
    dir_ = ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ::setenv("PEXON_STORAGE_ROOT", (dir_ / "storage").c_str(), 1);
    pexon::audio::AudioPlatform platform;
    platform.backends = [] { return std::vector<pexon::platform::audio::Backend>{pexon::platform::audio::Backend::Null}; };
    platform.isListedMicrophone = [](const std::string& id) { return id == kStandIn; };
    pexon::audio::AudioEngine::instance().setPlatform(platform);
    ASSERT_TRUE(pexon::audio::AudioEngine::instance().initialize());
    ASSERT_TRUE(pexon::audio::AudioEngine::instance().start());
  }
  // The manager is destroyed first, while the audio engine is still running, and the scratch
  // folder is removed last.
  void TearDown() override {
    manager_.reset();
    pexon::audio::AudioEngine::instance().shutdown();
    fs::remove_all(dir_);
  }

  RecordingManager& Make(std::vector<AudioDeviceInfo> devices = {{kStandIn, "Stand-in microphone", "null", true}}) {
    manager_ = std::make_unique<RecordingManager>(
        30, &store_,
        RecordingManager::MicrophoneSource{[devices] { return devices; }, [] { return std::optional<std::string>(); }});
    return *manager_;
  }

  // An empty folder leaves outputDir empty, which the manager treats as the working folder.
  // Otherwise the part writes into dir_/folder, under the fixed ids rec-1 and part-1.
  RecordingManager::Config ConfigFor(const std::string& mic, const std::string& folder = "out") {
    RecordingManager::Config config;
    config.audioDeviceId = mic;
    config.outputDir = folder.empty() ? std::string() : (dir_ / folder).string();
    config.recordingId = "rec-1";
    config.partId = "part-1";
    return config;
  }

  // The path a part's file is expected at, given the same folder argument as ConfigFor.
  fs::path Out(const std::string& name, const std::string& folder = "out") const { return dir_ / folder / name; }

  // A part at the test microphone, already recording.
  void StartVideoOnly(RecordingManager& manager, std::shared_ptr<CallRecorder> listener = nullptr) {
    RecordingManager::Config config = ConfigFor(kNoAudio);
    config.partListener = std::move(listener);
    manager.setConfig(config);
    // A fatal assertion inside this void helper returns only from the helper; the calling test
    // keeps running unless it checks for the failure.
    ASSERT_EQ(manager.startRecording({}), "");
  }

  // Each frame carries the current host time and the manager's current epoch, so the running part
  // accepts it. The picture is a solid 4-channel image at the small test size.
  static void Feed(RecordingManager& manager, int frames) {
    const cv::Mat picture(kHeight, kWidth, CV_8UC4, cv::Scalar(30, 120, 200, 255));
    for (int i = 0; i < frames; ++i) {
      manager.processVideoFrame(picture, pexon::PixelOrder::Bgra, pexon::audio::HostTimeNowUs(),
                                manager.videoFrameEpoch());
    }
  }

  // Idle means neither recording nor finalizing. The WaitFor result is returned so callers can
  // ASSERT on it.
  static bool WaitIdle(RecordingManager& manager) {
    return WaitFor([&] {
      const RecordingManager::Status status = manager.getStatus();
      return !status.isRecording && !status.isFinalizing;
    });
  }

  // The journal's terminal observations of `measurement` for `part`.
  static std::vector<json> Terminals(const std::string& measurement, const std::string& part) {
    // Re-reads the whole journal on every call. Lines that do not parse to an object are skipped,
    // because parse with exceptions off returns a non-object.
    std::vector<json> found;
    std::ifstream in(journalDir_ / "telemetry" / "native-performance.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      const json record = json::parse(line, nullptr, false);
      if (!record.is_object()) continue;
      // An observation is either nested under "observation" or is the record itself; only records
      // with an "outcome" count as terminal.
      const json& observation = record.contains("observation") ? record["observation"] : record;
      if (observation.value("measurement", "") == measurement && observation.contains("outcome") &&
          observation.value("part_id", "") == part) {
        found.push_back(observation);
      }
    }
    return found;
  }
  // Keeps the latest terminal observation. If the wait runs out, the result stays null, which is
  // why callers ASSERT is_object first.
  static json AwaitTerminal(const std::string& measurement, const std::string& part) {
    json result;
    WaitFor([&] {
      const auto all = Terminals(measurement, part);
      if (all.empty()) return false;
      result = all.back();
      return true;
    });
    return result;
  }

  // Static inline, so one journal path is shared by SetUpTestSuite, TearDownTestSuite and the
  // static Terminals.
  static inline fs::path journalDir_;
  fs::path dir_;
  pexon::device::DeviceStateStore store_;
  std::unique_ptr<RecordingManager> manager_;
};

TEST_F(RecordingParts, ARecordedPartLeavesAFileASealedIntegrityRecordAndItsListenerCalls) {
  RecordingManager& manager = Make();
  auto listener = std::make_shared<CallRecorder>();
  RecordingManager::Config config = ConfigFor(kStandIn);
  config.partListener = listener;
  manager.setConfig(config);
  LogCapture log("recording");

  // The integrity record already exists at start with a null count; the stop seals it with the
  // real count (0 below).
  ASSERT_EQ(manager.startRecording({}), "");
  EXPECT_EQ(ReadWholeFile(Out("recording-integrity.json")), R"({"audio_frames_dropped":null})");
  EXPECT_TRUE(manager.isRecording());
  // The epoch is non-zero only while the part runs, and goes back to 0 once stopRecording returns.
  EXPECT_NE(manager.videoFrameEpoch(), 0u);
  // Sound reaches the listener while frames come in.
  ASSERT_TRUE(WaitFor([&] {
    // One frame per poll, so audio heard and frames written grow together until both pass 5.
    Feed(manager, 1);
    return listener->Heard() > 5 && manager.getStatus().framesWritten > 5;
  }));
  manager.stopRecording(IFrameRecorder::StopReason::Requested);
  EXPECT_FALSE(manager.isRecording());
  EXPECT_EQ(manager.videoFrameEpoch(), 0u);
  // The file, the sealed record and the Written call are only checked once finalizing ends.
  ASSERT_TRUE(WaitIdle(manager));

  EXPECT_EQ(ReadWholeFile(Out("recording-integrity.json")), R"({"audio_frames_dropped":0})");
  const std::vector<std::string> calls = listener->Calls();
  // Hear appears once, however many buffers arrived, because CallRecorder collapses consecutive
  // Hear calls.
  EXPECT_EQ(calls, (std::vector<std::string>{"Started", "Hear", "Ended", "Written"}));
  EXPECT_TRUE(listener->Origin().has_value());
  // Each recorder logs its epoch exactly once for the part.
  EXPECT_EQ(CountLinesContaining(log.Lines(), "[SYNC:AEPOCH] audio recorder epoch:"), 1);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "[SYNC:VEPOCH] video recorder epoch:"), 1);
  EXPECT_TRUE(HasLineContaining(log.Lines(), "info|Recording stopped. File: " + Out("recording.mp4").string()));

  const json probe = Probe(Out("recording.mp4"));
  ASSERT_TRUE(probe.is_object());
  std::vector<std::string> codecs;
  // Stream codecs are sorted so the check does not depend on the container's stream order.
  for (const json& stream : probe["streams"]) codecs.push_back(stream.value("codec_name", ""));
  std::sort(codecs.begin(), codecs.end());
  EXPECT_EQ(codecs, (std::vector<std::string>{"aac", "h264"}));
}

TEST_F(RecordingParts, RefusalsSayWhyAndLeaveWhatTheyShould) {
  // Recording, then finalizing (held by the listener's Written), then a start that joins.
  {
    RecordingManager& manager = Make();
    auto listener = std::make_shared<CallRecorder>();
    // StartVideoOnly leaves the part recording, so the next start is refused and the running part
    // is untouched.
    StartVideoOnly(manager, listener);
    EXPECT_EQ(manager.startRecording({}), "a recording is already running");
    EXPECT_TRUE(manager.isRecording());

    Feed(manager, 3);
    // The hold is set before the stop, so finalizing blocks inside the listener's Written.
    listener->HoldWritten();
    manager.stopRecording(IFrameRecorder::StopReason::Requested);
    // Written has been reached, so the part is now parked in finalizing.
    ASSERT_TRUE(WaitFor([&] { return listener->Calls().back() == "Written"; }));
    EXPECT_TRUE(manager.getStatus().isFinalizing);
    bool called = false;
    // This refusal never invokes the start callback, unlike the microphone failure in the next
    // test.
    EXPECT_EQ(manager.startRecording([&] { called = true; }),
              "the previous recording is still being finished: start again once it is");
    EXPECT_FALSE(called);
    manager.stopRecording(IFrameRecorder::StopReason::Requested);  // nothing while finalizing
    EXPECT_TRUE(manager.getStatus().isFinalizing);
    listener->ReleaseWritten();
    // Releasing Written lets finalizing finish, after which the same manager starts a new part.
    ASSERT_TRUE(WaitIdle(manager));
    manager.setConfig(ConfigFor(kNoAudio));
    EXPECT_EQ(manager.startRecording({}), "");
    manager.stopRecording(IFrameRecorder::StopReason::Requested);
  }
  // No microphone at all.
  {
    // No devices offered and no microphone id, so the start is refused before any part exists.
    RecordingManager& manager = Make({});
    manager.setConfig(ConfigFor(""));
    EXPECT_EQ(manager.startRecording({}), "no microphone found: connect a microphone to record");
    EXPECT_FALSE(fs::exists(Out("recording-integrity.json", "out")) && manager.isRecording());
    EXPECT_EQ(manager.getStatus().file, "");
  }
  // The integrity record cannot be written: a folder stands in its place.
  {
    RecordingManager& manager = Make();
    // A folder sitting at the integrity record's path makes creating the record fail.
    fs::create_directories(Out("recording-integrity.json", "blocked"));
    manager.setConfig(ConfigFor(kNoAudio, "blocked"));
    bool called = false;
    EXPECT_EQ(manager.startRecording([&] { called = true; }),
              "the recording's audio integrity report could not be created");
    EXPECT_FALSE(called);
    EXPECT_FALSE(manager.isRecording());
    // The status already names the part's mp4 path, yet no mp4 was created.
    EXPECT_EQ(manager.getStatus().file, Out("recording.mp4", "blocked").string());
    EXPECT_FALSE(fs::exists(Out("recording.mp4", "blocked")));
  }
}

TEST_F(RecordingParts, AMicrophoneThatDoesNotStartEndsThePartAsAFailure) {
  RecordingManager& manager = Make();
  auto listener = std::make_shared<CallRecorder>();
  // "unlisted-mic" is not accepted by the platform's isListedMicrophone, so audio capture fails.
  RecordingManager::Config config = ConfigFor("unlisted-mic");
  config.partId = "part-mic";
  config.partListener = listener;
  manager.setConfig(config);
  LogCapture log("recording");
  bool called = false;
  EXPECT_EQ(manager.startRecording([&] { called = true; }),
            "the microphone 'unlisted-mic' did not start: check that it is connected and that Pexon may use it");
  // Here the callback is invoked even though the start fails.
  EXPECT_TRUE(called);
  EXPECT_FALSE(manager.isRecording());
  EXPECT_EQ(manager.videoFrameEpoch(), 0u);
  EXPECT_FALSE(fs::exists(Out("recording.mp4")));
  // The integrity record was created with a null count before the microphone failed, and stays
  // that way.
  EXPECT_EQ(ReadWholeFile(Out("recording-integrity.json")), R"({"audio_frames_dropped":null})");
  EXPECT_EQ(manager.getStatus().file, "");
  // The listener gets no calls at all, not even Started.
  EXPECT_TRUE(listener->Calls().empty());
  EXPECT_TRUE(HasLineContaining(log.Lines(), "error|startRecording: audio capture failed for device 'unlisted-mic'"));

  // The failed part still writes a terminal recording_part observation, with zero frames written.
  const json part = AwaitTerminal("recording_part", "part-mic");
  ASSERT_TRUE(part.is_object());
  EXPECT_EQ(part["outcome"], "failure");
  EXPECT_EQ(part["dimensions"]["reason"], "microphone_start_failed");
  EXPECT_EQ(part["metrics"]["frames_written_count"], 0);

  // The manager records again afterwards.
  manager.setConfig(ConfigFor(kNoAudio));
  // A failed microphone start leaves no state behind that blocks the next start.
  EXPECT_EQ(manager.startRecording({}), "");
}

TEST_F(RecordingParts, AnEncoderThatDoesNotOpenRemovesTheFileAndReportsTheFailure) {
  ::setenv("PEXON_RESOLUTION", "321x240", 1);
  // The cached resolution config is reset so the 321x240 size takes effect for this start.
  ResetResolutionConfigCacheForTest();
  RecordingManager& manager = Make();
  RecordingManager::Config config = ConfigFor(kNoAudio);
  config.partId = "part-enc";
  manager.setConfig(config);
  LogCapture log("recording");
  const std::string result = manager.startRecording({});
  // The small resolution is restored right after the start, before any expectation can fail, so
  // later tests are unaffected.
  UseSmallResolution();

  // Both encoders in the list were tried, which matches attempt_count 2 below.
  EXPECT_EQ(result, "the video encoder did not open: All encoders failed (tried: libx264, openh264)");
  EXPECT_FALSE(manager.isRecording());
  EXPECT_FALSE(fs::exists(Out("recording.mp4")));
  // As with the microphone failure, the integrity record exists with a null count while the mp4 is
  // removed.
  EXPECT_EQ(ReadWholeFile(Out("recording-integrity.json")), R"({"audio_frames_dropped":null})");
  EXPECT_TRUE(HasLineContaining(log.Lines(), "error|Failed to initialize recorder: All encoders failed"));
  const json encoder = AwaitTerminal("recording_encoder", "part-enc");
  ASSERT_TRUE(encoder.is_object());
  EXPECT_EQ(encoder["outcome"], "failure");
  EXPECT_EQ(encoder["dimensions"]["encoder"], "none");
  EXPECT_EQ(encoder["metrics"]["attempt_count"], 2);
}

TEST_F(RecordingParts, EmptyIdentifiersAreFreshAndAnEmptyFolderIsTheWorkingFolder) {
  RecordingManager& manager = Make();
  // An empty folder argument gives an empty outputDir; clearing both ids asks the manager to
  // generate them.
  RecordingManager::Config config = ConfigFor(kNoAudio, "");
  config.recordingId.clear();
  config.partId.clear();
  manager.setConfig(config);
  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  const fs::path previous = fs::current_path();
  // The working folder changes before the start, so the relative fallback path resolves inside
  // work.
  fs::current_path(work);
  LogCapture log("recording");
  // The path stays relative, as the host gave none: the part ends in the same working folder.
  struct BackTo {
    // Restores the previous working folder when the test leaves this scope, even through a failed
    // ASSERT.
    fs::path folder;
    ~BackTo() { fs::current_path(folder); }
  } back{previous};
  const std::string result = manager.startRecording({});
  ASSERT_EQ(result, "");
  EXPECT_TRUE(HasLineContaining(log.Lines(), "warning|outputDir not set by host -- falling back to current directory"));
  // The reported file stays relative ("./recording.mp4"), while the file itself appears in work.
  EXPECT_EQ(manager.getStatus().file, "./recording.mp4");
  EXPECT_EQ(ReadWholeFile(work / "recording-integrity.json"), R"({"audio_frames_dropped":null})");
  EXPECT_TRUE(fs::exists(work / "recording.mp4"));

  const RecordingManager::Status status = manager.getStatus();
  // Generated ids are 32 lowercase hex characters, and the recording and part ids differ.
  const std::regex fresh("^[0-9a-f]{32}$");
  EXPECT_TRUE(std::regex_match(status.recordingId, fresh)) << status.recordingId;
  EXPECT_TRUE(std::regex_match(status.partId, fresh)) << status.partId;
  EXPECT_NE(status.recordingId, status.partId);
  Feed(manager, 2);
  manager.stopRecording(IFrameRecorder::StopReason::Requested);
  ASSERT_TRUE(WaitIdle(manager));
  // The working folder is still work here, so the sealed record is found at the same path.
  EXPECT_EQ(ReadWholeFile(work / "recording-integrity.json"), R"({"audio_frames_dropped":0})");
}

TEST_F(RecordingParts, StatusFollowsThePartThroughItsStates) {
  RecordingManager& manager = Make();
  {
    // A new manager reports empty strings and zero counts before any part.
    const RecordingManager::Status before = manager.getStatus();
    EXPECT_FALSE(before.isRecording);
    EXPECT_FALSE(before.isFinalizing);
    EXPECT_EQ(before.recordingId, "");
    EXPECT_EQ(before.file, "");
    EXPECT_EQ(before.stopReason, "");
    EXPECT_EQ(before.durationMs, 0);
    EXPECT_EQ(before.measuredFps, 0.0);
    EXPECT_EQ(before.cameraFramesCount, 0);
  }
  auto listener = std::make_shared<CallRecorder>();
  StartVideoOnly(manager, listener);
  ASSERT_TRUE(WaitFor([&] {
    Feed(manager, 1);
    // Frames keep coming until the reported duration reaches 300 ms, so there is a running
    // duration to compare with later ones.
    return manager.getStatus().durationMs >= 300;
  }));
  const RecordingManager::Status running = manager.getStatus();
  EXPECT_TRUE(running.isRecording);
  EXPECT_EQ(running.recordingId, "rec-1");
  EXPECT_EQ(running.partId, "part-1");
  // With no forced encoder, libx264 opens first, so no fallbacks are listed.
  EXPECT_EQ(running.encoder, "libx264 (CPU)");
  EXPECT_TRUE(running.encoderFallbacks.empty());
  EXPECT_EQ(running.outputFps, 30);
  EXPECT_EQ(running.audioFramesDropped, 0u);
  EXPECT_EQ(running.stopReason, "");
  EXPECT_GT(running.partDurationMs, 0.0);

  // Finalizing, held open by the listener: the duration never drops below the stop's.
  Feed(manager, 60);
  // Held before the stop, so the reads below see the part finalizing.
  listener->HoldWritten();
  manager.stopRecording(IFrameRecorder::StopReason::Requested);
  // Read straight after stopRecording returns: no longer recording, already finalizing, and the
  // reason is set.
  const RecordingManager::Status stopping = manager.getStatus();
  EXPECT_FALSE(stopping.isRecording);
  EXPECT_TRUE(stopping.isFinalizing);
  EXPECT_EQ(stopping.stopReason, "requested");
  EXPECT_GE(stopping.durationMs, running.durationMs);
  ASSERT_TRUE(WaitFor([&] { return listener->Calls().back() == "Written"; }));
  const RecordingManager::Status drained = manager.getStatus();
  EXPECT_TRUE(drained.isFinalizing);
  EXPECT_GE(drained.durationMs, stopping.durationMs);
  // By the time Written runs, every queued frame has been drained.
  EXPECT_EQ(drained.finalizeDrainedFrames, drained.finalizeTotalFrames);
  listener->ReleaseWritten();
  ASSERT_TRUE(WaitIdle(manager));

  const RecordingManager::Status after = manager.getStatus();
  EXPECT_EQ(after.stopReason, "requested");
  // The finalize total goes back to 0 once the part is idle; the other fields keep the last part's
  // values.
  EXPECT_EQ(after.finalizeTotalFrames, 0);
  EXPECT_GT(after.framesWritten, 60);
  EXPECT_GT(after.durationMs, 0);
  EXPECT_EQ(after.file, Out("recording.mp4").string());
  // The camera frame count is frozen at the stop, so two reads agree.
  EXPECT_EQ(manager.getStatus().cameraFramesCount, after.cameraFramesCount);  // frozen at the stop
  manager.stopRecording(IFrameRecorder::StopReason::Requested);  // nothing while idle
  // A stop while idle leaves the last part's stop reason in place.
  EXPECT_EQ(manager.getStatus().stopReason, "requested");
}

TEST_F(RecordingParts, APartWhoseFileCannotBeWrittenEndsAtTheFirstFailureAndKeepsWhatItRecorded) {
  RecordingManager& manager = Make();
  LogCapture log("recording");
  StartVideoOnly(manager);
  const fs::path file = Out("recording.mp4");
  // The size right after start, before any fragment; growth past it means a fragment reached the
  // file.
  const std::uintmax_t header = fs::file_size(file);
  // Frames at the camera's pace until a fragment is in the file. A fragment holds a second of
  // frames: how many that is depends on how fast this machine feeds them.
  const auto firstSecondEnds = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Counts only feeds made within one second of firstSecondEnds being set, the span a first
  // fragment covers.
  int fedInTheFirstSecond = 0;
  const auto feedPaced = [&] {
    if (std::chrono::steady_clock::now() < firstSecondEnds) ++fedInTheFirstSecond;
    Feed(manager, 1);
    // About 33 ms per frame keeps the pace near 30 frames per second.
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  };
  ASSERT_TRUE(WaitFor([&] {
    feedPaced();
    return fs::file_size(file) > header;
  }));

  // From now on the file may not grow: its next fragment fails to write.
  rlimit before{};
  // The original limit is saved so it can be restored whatever the outcome.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // With SIGXFSZ ignored, a write past the limit fails with "File too large" instead of ending the
  // process.
  const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit held = before;
  // One byte past the current size, so the next fragment cannot fit.
  held.rlim_cur = fs::file_size(file) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &held), 0);
  const bool ended = WaitFor([&] {
    feedPaced();
    return !manager.isRecording();
  });
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previousHandler);
  // Checked only after the limit and handler are restored, so a failure cannot leave the process
  // limited.
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WaitIdle(manager));

  const RecordingManager::Status status = manager.getStatus();
  EXPECT_EQ(status.stopReason, "write_failed");
  EXPECT_EQ(status.error, "The recording could not be written: File too large");
  // Exactly one error line: the part ends at the first failed write rather than logging each later
  // one.
  EXPECT_EQ(CountLinesContaining(log.Lines(), "error|"), 1);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "error|Writing the recording failed, the part ends: File too large (" + file.string() + ")"), 1);
  EXPECT_TRUE(HasLineContaining(log.Lines(), "info|Stopping recording (async finalize, reason=write_failed)..."));
  // A write failure leaves the integrity record with a null count, unlike a requested stop, which
  // seals it with 0.
  EXPECT_EQ(ReadWholeFile(Out("recording-integrity.json")), R"({"audio_frames_dropped":null})");
  EXPECT_EQ(pexon::test::DecodeErrors(file), "");
  const json probe = Probe(file);
  ASSERT_TRUE(probe.is_object());
  // What was written before the failure is kept: at least half of the first second's frames.
  EXPECT_GE(probe["packets"].size(), static_cast<std::size_t>(fedInTheFirstSecond / 2));
  // Guards the bound above: with one frame or fewer, fedInTheFirstSecond / 2 would be 0 and prove
  // nothing.
  EXPECT_GT(fedInTheFirstSecond, 1);
  // A stop afterwards finds nothing to stop; the status keeps the failure.
  manager.stopRecording(IFrameRecorder::StopReason::Requested);
  // A stop after the failure does nothing, so the status keeps write_failed.
  EXPECT_EQ(manager.getStatus().stopReason, "write_failed");
}

TEST_F(RecordingParts, FramesAreStampedStrictlyIncreasingFromThePartsStart) {
  struct Row {
    const char* name;
    std::vector<std::int64_t> offsetsUs;  // host-present time minus the part's start
    std::vector<std::int64_t> expectedPts;
  };
  // Equal present times are pushed 1 µs apart (5000, 5001); a time before the start is clamped to
  // 0, and a second early one becomes 1 to stay above it.
  const std::vector<Row> rows = {
      {"two frames presented in the same microsecond", {5000, 5000}, {5000, 5001}},
      {"a frame presented before the start", {-1000}, {0}},
      {"frames before the start, then after it", {-1000, -400, 2000}, {0, 1, 2000}},
  };
  RecordingManager& manager = Make();
  const cv::Mat picture(kHeight, kWidth, CV_8UC4, cv::Scalar(10, 20, 30, 255));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row runs as its own part, so the last pts starts again at -1.
    StartVideoOnly(manager);
    EXPECT_EQ(manager.lastVideoPtsUs(), -1);
    // Offsets are added to the part's recorded start, so the expected pts equal the offsets once
    // they are past the start.
    const std::int64_t start = manager.recordStartHostUs();
    for (std::size_t i = 0; i < row.offsetsUs.size(); ++i) {
      manager.processVideoFrame(picture, pexon::PixelOrder::Bgra, start + row.offsetsUs[i], manager.videoFrameEpoch());
      EXPECT_EQ(manager.lastVideoPtsUs(), row.expectedPts[i]) << "frame " << i;
    }
    manager.stopRecording(IFrameRecorder::StopReason::Requested);
    ASSERT_TRUE(WaitIdle(manager));
  }
}

TEST_F(RecordingParts, FrameTokensAndSlots) {
  RecordingManager& manager = Make();
  const cv::Mat picture(kHeight, kWidth, CV_8UC4, cv::Scalar(10, 20, 30, 255));
  LogCapture log("recording");
  const std::string released = "async video tail: pending readback slot(s) were dropped before delivery";

  StartVideoOnly(manager);
  const std::uint64_t epoch = manager.videoFrameEpoch();
  ASSERT_NE(epoch, 0u);
  // An epoch that is not the running part's gets no slot; 0 means refused.
  EXPECT_EQ(manager.reserveAsyncVideoFrame(epoch + 1), 0u);  // not the running part's

  // reserve(0) takes no slot; with nothing in flight an abort logs nothing.
  EXPECT_EQ(manager.reserveAsyncVideoFrame(0), 0u);
  // With no slot in flight, the abort reports nothing.
  manager.abortPendingAsyncVideoFrames();
  EXPECT_EQ(CountLinesContaining(log.Lines(), released), 0);

  // cancel(0) frees nothing: the slot is still in flight for the abort.
  EXPECT_EQ(manager.reserveAsyncVideoFrame(epoch), epoch);
  // A cancel with token 0 matches no slot, so the reserved one is still there for the abort to
  // report.
  manager.cancelAsyncVideoFrame(0);
  manager.abortPendingAsyncVideoFrames();
  // The log count is cumulative, so 1 means this abort reported its dropped slot.
  EXPECT_EQ(CountLinesContaining(log.Lines(), released), 1);

  // An empty completed frame still frees its slot; a cancelled one too.
  EXPECT_EQ(manager.reserveAsyncVideoFrame(epoch), epoch);
  // An empty picture still completes its slot without writing a frame.
  manager.completeAsyncVideoFrame(cv::Mat(), pexon::PixelOrder::Bgra, pexon::audio::HostTimeNowUs(), epoch);
  EXPECT_EQ(manager.reserveAsyncVideoFrame(epoch), epoch);
  manager.cancelAsyncVideoFrame(epoch);
  manager.abortPendingAsyncVideoFrames();
  // The count stays 1: both slots were freed, so this abort had nothing to report.
  EXPECT_EQ(CountLinesContaining(log.Lines(), released), 1);

  // A completed frame is written.
  const std::int64_t before = manager.lastVideoPtsUs();
  EXPECT_EQ(manager.reserveAsyncVideoFrame(epoch), epoch);
  // An Rgba completion is written like a synchronous frame and advances the pts.
  manager.completeAsyncVideoFrame(picture, pexon::PixelOrder::Rgba, pexon::audio::HostTimeNowUs(), epoch);
  EXPECT_GT(manager.lastVideoPtsUs(), before);

  // Two readbacks that never arrive: the stop waits its 250 ms and abandons them. One of them
  // arrives in the next part and is refused.
  const std::uint64_t stale = manager.reserveAsyncVideoFrame(epoch);
  // Two slots stay in flight, and no readback ever completes them.
  EXPECT_EQ(manager.reserveAsyncVideoFrame(epoch), epoch);
  manager.stopRecording(IFrameRecorder::StopReason::Requested);
  // While finalizing, no new slots are handed out.
  EXPECT_EQ(manager.reserveAsyncVideoFrame(epoch), 0u);  // finalizing: no new slots
  ASSERT_TRUE(WaitIdle(manager));
  // The stop waits for the two in-flight slots, gives up, and logs that both were abandoned.
  EXPECT_EQ(CountLinesContaining(log.Lines(), "warning|stop: async video tail flush timed out -- 2 in-flight frame(s) abandoned"), 1);

  StartVideoOnly(manager);
  const std::uint64_t next = manager.videoFrameEpoch();
  // A new part gets a new epoch, so the old token no longer matches.
  ASSERT_NE(next, stale);
  manager.completeAsyncVideoFrame(picture, pexon::PixelOrder::Bgra, pexon::audio::HostTimeNowUs(), stale);
  // The stale readback is refused, so the new part still has no pts.
  EXPECT_EQ(manager.lastVideoPtsUs(), -1);
  EXPECT_TRUE(HasLineContaining(log.Lines(), "warning|async video tail: dropped readback with invalid session token (frame epoch " +
                               std::to_string(stale) + " != current " + std::to_string(next) + ")"));
  // A synchronous frame of the old part is dropped without a word.
  manager.processVideoFrame(picture, pexon::PixelOrder::Bgra, pexon::audio::HostTimeNowUs(), stale);
  // A synchronous frame with the old epoch is refused too, but without a log line.
  EXPECT_EQ(manager.lastVideoPtsUs(), -1);
}

TEST_F(RecordingParts, AFrameWithoutAUsablePresentTimeIsDroppedAndThePartGoesOn) {
  RecordingManager& manager = Make();
  const cv::Mat picture(kHeight, kWidth, CV_8UC4, cv::Scalar(10, 20, 30, 255));
  LogCapture log("recording");
  StartVideoOnly(manager);
  const std::uint64_t epoch = manager.videoFrameEpoch();
  // Zero and negative present times are both unusable.
  for (const std::int64_t present : {std::int64_t{0}, std::int64_t{-5}}) {
    manager.processVideoFrame(picture, pexon::PixelOrder::Bgra, present, epoch);
  }
  EXPECT_EQ(manager.lastVideoPtsUs(), -1);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "error|stampAndWriteVideoFrame: invalid host-present timestamp 0"), 1);
  // Only the first bad timestamp is logged, though both frames are counted as dropped.
  EXPECT_EQ(CountLinesContaining(log.Lines(), "invalid host-present timestamp"), 1);  // once per part
  EXPECT_TRUE(manager.isRecording());
  EXPECT_EQ(manager.getStatus().videoFramesDropped, 2);

  manager.processVideoFrame(picture, pexon::PixelOrder::Bgra, pexon::audio::HostTimeNowUs(), epoch);
  // A frame with a real host time is accepted afterwards, and the part keeps recording.
  EXPECT_GE(manager.lastVideoPtsUs(), 0);
  manager.stopRecording(IFrameRecorder::StopReason::Requested);
  ASSERT_TRUE(WaitIdle(manager));
  // Only that last frame was written.
  EXPECT_EQ(manager.getStatus().framesWritten, 1);
}

TEST_F(RecordingParts, TelemetryRecordsTheEncoderChoiceAndThePart) {
  RecordingManager& manager = Make();
  // The default cascade opens libx264 at once.
  {
    RecordingManager::Config config = ConfigFor(kNoAudio);
    config.partId = "part-tel-1";
    manager.setConfig(config);
    // With no forced encoder, one attempt opens libx264 and no fallback is recorded.
    ASSERT_EQ(manager.startRecording({}), "");
    Feed(manager, 5);
    manager.stopRecording(IFrameRecorder::StopReason::Requested);
    ASSERT_TRUE(WaitIdle(manager));
    const json encoder = AwaitTerminal("recording_encoder", "part-tel-1");
    ASSERT_TRUE(encoder.is_object());
    EXPECT_EQ(encoder["outcome"], "success");
    EXPECT_EQ(encoder["recording_id"], "rec-1");
    EXPECT_EQ(encoder["metrics"]["attempt_count"], 1);
    EXPECT_EQ(encoder["dimensions"]["fallback"], false);
    EXPECT_EQ(encoder["dimensions"]["driver_outdated"], false);
    EXPECT_EQ(encoder["dimensions"]["encoder"], "libx264 (CPU)");

    const json part = AwaitTerminal("recording_part", "part-tel-1");
    ASSERT_TRUE(part.is_object());
    EXPECT_EQ(part["outcome"], "success");
    EXPECT_EQ(part["operation_id"], "part-tel-1");
    // The exact set of part metrics; the size check below also rules out any extra ones.
    const std::vector<std::string> metrics = {
        "period_ms",          "frames_written_count",  "camera_frames_count",        "loop_frames_count",
        "camera_dropped_count", "video_frames_dropped_count", "audio_frames_dropped_count",
        "peak_video_queue_depth_count", "capture_fps", "loop_fps", "encode_fps", "target_fps",
        "playback_duration_ms"};
    // The part dump is printed on mismatch to show which metric is extra or missing.
    ASSERT_EQ(part["metrics"].size(), metrics.size()) << part.dump();
    for (const std::string& metric : metrics) EXPECT_TRUE(part["metrics"].contains(metric)) << metric;
    EXPECT_EQ(part["metrics"]["frames_written_count"], 5);
    EXPECT_EQ(part["metrics"]["target_fps"], 30);
    EXPECT_EQ(part["dimensions"]["encoder"], "libx264 (CPU)");
  }
  // Forcing openh264, which this build lacks, falls back to libx264.
  {
    RecordingManager::Config config = ConfigFor(kNoAudio);
    config.partId = "part-tel-2";
    // Forcing an encoder the build cannot open costs one failed attempt and then falls back,
    // giving two attempts and a reason code.
    config.forceEncoder = "openh264";
    manager.setConfig(config);
    ASSERT_EQ(manager.startRecording({}), "");
    manager.stopRecording(IFrameRecorder::StopReason::Requested);
    ASSERT_TRUE(WaitIdle(manager));
    const json encoder = AwaitTerminal("recording_encoder", "part-tel-2");
    ASSERT_TRUE(encoder.is_object());
    EXPECT_EQ(encoder["outcome"], "success");
    EXPECT_EQ(encoder["metrics"]["attempt_count"], 2);
    EXPECT_EQ(encoder["dimensions"]["fallback"], true);
    // The reason code names the forced encoder and why it was passed over.
    EXPECT_EQ(encoder["dimensions"]["reason_codes"], "openh264:unavailable");
  }
}

}  // namespace
