// The transcription commands in a running engine, whose file jobs run in speech-worker children
// started from the engine's own executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "support/EngineProcess.h"
#include "support/Loopback.h"
#include "support/Processes.h"
#include "support/TokenEngine.h"
#include "support/Wait.h"
#include "support/Files.h"

using pexon::test::ReadWholeFile;
using namespace std::chrono_literals;
using nlohmann::json;
using pexon::test::EngineOptions;
using pexon::test::Eventually;

namespace {

// The token the engine is started with. Requests sent with false as Send's second argument are
// answered as unauthorized.
constexpr const char* kToken = "transcribe-tok-3";

struct RunningEngine : pexon::test::TokenEngine {
  explicit RunningEngine(EngineOptions options = {}) : TokenEngine(std::move(options), kToken) {}
  json Status() { return json::parse(Send({{"action", "TRANSCRIPTION_STATUS"}})); }
  // The job's status once it has ended.
  json Ended() {
    // Polls the status for up to 60 s until it is complete, failed or cancelled. If that never
    // happens, the last status seen is returned and the caller's checks fail on it.
    json status;
    Eventually(
        [&] {
          status = Status();
          const std::string s = status.value("status", "");
          return s == "complete" || s == "failed" || s == "cancelled";
        },
        60s);
    return status;
  }
};

// True only when the shell command exits with 0.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

TEST(TranscriptionEngine, FileJobsEndCompleteFailedOrCancelled) {
  pexon::test::TempDir media;
  const auto dir = media.path();
  // The test model is copied as tiny.bin, so the model name recorded in transcripts is "tiny".
  std::filesystem::copy_file(std::string(PARAKEET_TEST_MODELS) + "/script_hello.bin", dir / "tiny.bin");
  const std::string wav = (dir / "talk" / "speech.wav").string();
  const std::string longWav = (dir / "long" / "tone.wav").string();
  const std::string video = (dir / "video.mp4").string();
  std::filesystem::create_directories(dir / "talk");
  std::filesystem::create_directories(dir / "long");
  // Speaks the sentence into a WAV, then pads it to 3 s and resamples it to 16 kHz mono. That
  // gives the audio_duration_ms of 3000 expected below.
  ASSERT_TRUE(Shell("espeak-ng -w '" + (dir / "s.wav").string() + "' 'Hello world, this is a test.' && ffmpeg -nostdin -loglevel error -y -i '" +
                  (dir / "s.wav").string() + "' -af apad=whole_dur=3 -ar 16000 -ac 1 '" + wav + "'"));
  // A 120 s tone, long enough that its job is still running when it is cancelled.
  ASSERT_TRUE(Shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=300:sample_rate=16000:duration=120 '" + longWav + "'"));
  // A short video with no audio track (-an), for the extraction failure below.
  ASSERT_TRUE(Shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=duration=1:size=64x64:rate=10 -c:v mpeg4 -an '" + video + "'"));
  { std::ofstream(dir / "talk" / "transcript.json") << "an older transcript"; }

  EngineOptions options;
  // The worker flag comes with other arguments here, so the engine runs as an engine.
  options.args = {"--speech-worker", "--fps", "30"};
  RunningEngine e(options);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  // "--speech-worker" with more arguments is no worker: the engine runs and says it ignored it.
  EXPECT_TRUE(e.engine.WaitForStdout("Arg ignored: --speech-worker", 5s));
  EXPECT_TRUE(e.engine.WaitForStdout("ParakeetTranscriber initialized", 5s));

  // Before any job the status is idle with an empty operation id.
  EXPECT_EQ(e.Status(), json::parse(R"({"operation_id":"","status":"idle"})"));
  EXPECT_EQ(e.Send({{"action", "TRANSCRIPTION_STATUS"}}, false), R"({"success":false,"error":"unauthorized"})");

  // A 3 s recording with the tiny model: complete, and its transcript replaces the old one.
  const std::string model = (dir / "tiny.bin").string();
  EXPECT_EQ(e.Send({{"action", "START_TRANSCRIPTION"}, {"file", wav}, {"model", model}, {"operation_id", "op-1"}}),
            R"({"operation_id":"op-1","success":true})");
  json status = e.Ended();
  EXPECT_EQ(status.at("status"), "complete") << status;
  EXPECT_EQ(status.at("operation_id"), "op-1");
  // A completed job reports progress 1.0 along with its result.
  EXPECT_EQ(status.at("progress"), 1.0);
  EXPECT_EQ(status.at("audio_duration_ms"), 3000.0);
  EXPECT_TRUE(status.at("duration_ms").is_number());
  EXPECT_TRUE(status.at("result").at("full_text").is_string());
  EXPECT_TRUE(status.at("result").at("segments").is_array());
  const std::string text = ReadWholeFile(dir / "talk" / "transcript.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}');
  const json transcript = json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : transcript.items()) keys.push_back(key);
  // The transcript keys are exactly these five, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "duration_ms", "model", "segments", "version"}));
  EXPECT_EQ(transcript.at("model"), "tiny");
  EXPECT_EQ(transcript.at("version"), 1);
  // Checks the file's exact layout: the first key on its own line after a two-space indent.
  EXPECT_EQ(text.substr(0, 17), "{\n  \"created_at\":");
  // The file's segments equal those reported in the status.
  EXPECT_EQ(transcript.at("segments"), status.at("result").at("segments"));

  // Without an operation id the engine makes one.
  const json fresh = json::parse(e.Send({{"action", "START_TRANSCRIPTION"}, {"file", longWav}, {"model", model}}));
  // The generated id has 32 characters.
  EXPECT_EQ(fresh.at("operation_id").get<std::string>().size(), 32u);
  // A second job while the first loads is refused, and the first can be cancelled.
  EXPECT_EQ(e.Send({{"action", "START_TRANSCRIPTION"}, {"file", wav}, {"model", model}}),
            R"({"success":false,"error":"Transcription already in progress"})");
  EXPECT_EQ(e.Send({{"action", "CANCEL_TRANSCRIPTION"}}), R"({"success":true})");
  status = e.Ended();
  EXPECT_EQ(status.at("status"), "cancelled") << status;
  // A cancelled job keeps duration_ms but drops progress and result.
  EXPECT_TRUE(status.contains("duration_ms"));
  EXPECT_FALSE(status.contains("progress"));
  EXPECT_FALSE(status.contains("result"));

  // A model file that is not there.
  const std::string missing = (dir / "absent.bin").string();
  // The start is accepted; the failure shows only in the job's end status.
  e.Send({{"action", "START_TRANSCRIPTION"}, {"file", wav}, {"model", missing}});
  status = e.Ended();
  EXPECT_EQ(status.at("status"), "failed");
  EXPECT_EQ(status.at("error"), "Failed to load the Parakeet model");
  EXPECT_TRUE(e.engine.WaitForStdout("No model file at " + missing, 5s));

  // A FIFO as the model is refused without being opened (an open would wait for a writer for
  // good), and the next job starts.
  const std::string fifo = (dir / "model.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  e.Send({{"action", "START_TRANSCRIPTION"}, {"file", wav}, {"model", fifo}});
  status = e.Ended();
  EXPECT_EQ(status.at("status"), "failed");
  EXPECT_EQ(status.at("error"), "Failed to load the Parakeet model: the model is not a regular file");
  EXPECT_TRUE(e.engine.WaitForStdout("The speech model is not a regular file: " + fifo, 5s));

  // A file without sound.
  e.Send({{"action", "START_TRANSCRIPTION"}, {"file", video}, {"model", model}});
  status = e.Ended();
  EXPECT_EQ(status.at("status"), "failed");
  EXPECT_EQ(status.at("error"), "Failed to extract audio from " + video);
  EXPECT_TRUE(e.engine.WaitForStdout("No audio stream in: " + video, 5s));

  // A bad operation id is refused before anything starts.
  const std::string refused = e.Send({{"action", "START_TRANSCRIPTION"}, {"file", wav}, {"model", model}, {"operation_id", "a b"}});
  // The id "a b" holds a space and is refused, so the status still shows the previous failed job.
  EXPECT_NE(refused.find("performance identifier is invalid"), std::string::npos) << refused;
  EXPECT_EQ(e.Status().at("status"), "failed");
}

TEST(TranscriptionEngine, LiveTranscriptStatusNeedsAPath) {
  RunningEngine e;
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  // A transcript that is not a string is refused with an explanation.
  const json refused = json::parse(e.Send({{"action", "LIVE_TRANSCRIPTION_STATUS"}, {"transcript", 7}}));
  EXPECT_FALSE(refused.at("success").get<bool>());
  EXPECT_NE(refused.at("error").get<std::string>().find("transcript must be the path of a live transcript"),
            std::string::npos);
  // An unknown transcript path is reported as unknown, and cancelling it succeeds with nothing
  // cancelled.
  EXPECT_EQ(e.Send({{"action", "LIVE_TRANSCRIPTION_STATUS"}, {"transcript", "/tmp/none/transcript.json"}}),
            R"({"state":"unknown"})");
  EXPECT_EQ(e.Send({{"action", "CANCEL_LIVE_TRANSCRIPTION"}, {"transcript", "/tmp/none/transcript.json"}}),
            R"({"cancelled":false,"success":true})");
  EXPECT_EQ(e.Send({{"action", "CANCEL_LIVE_TRANSCRIPTION"}, {"transcript", "/tmp/x"}}, false),
            R"({"success":false,"error":"unauthorized"})");
}

// A part recorded with a live transcript: the transcription follows the part and writes its
// transcript once the part's file is done; a start the recorder refuses takes its live
// transcription with it.
TEST(TranscriptionEngine, ALiveTranscriptFollowsARecordedPart) {
  pexon::test::TempDir media;
  const auto dir = media.path();
  std::filesystem::copy_file(std::string(PARAKEET_TEST_MODELS) + "/script_hello.bin", dir / "tiny.bin");
  const std::string model = (dir / "tiny.bin").string();
  const std::string transcript = (dir / "live" / "transcript.json").string();
  const std::string refusedTranscript = (dir / "refused" / "transcript.json").string();
  std::filesystem::create_directories(dir / "live");
  std::filesystem::create_directories(dir / "refused");

  EngineOptions options;
  options.args = {"--fps", "30"};
  options.env["PEXON_RESOLUTION"] = "320x180";
  RunningEngine e(options);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  // Devices must run before a recording can start.
  ASSERT_NE(e.Send({{"action", "DEVICES_START"}}).find("\"success\":true"), std::string::npos);

  const json started = json::parse(e.Send({{"action", "START_RECORDING"},
                                           {"output_dir", (dir / "part").string()},
                                           {"live_transcript", {{"model", model}, {"output", transcript}}}}));
  ASSERT_EQ(started.value("success", false), true) << started.dump();
  const auto liveStatus = [&](const std::string& path) {
    return json::parse(e.Send({{"action", "LIVE_TRANSCRIPTION_STATUS"}, {"transcript", path}}));
  };
  // The live transcription starts together with the recording.
  EXPECT_EQ(liveStatus(transcript).value("state", ""), "transcribing");

  // Refused while the first part records: the second live transcription is cancelled at once.
  const json refused = json::parse(e.Send({{"action", "START_RECORDING"},
                                           {"output_dir", (dir / "other").string()},
                                           {"live_transcript", {{"model", model}, {"output", refusedTranscript}}}}));
  EXPECT_EQ(refused.value("error", ""), "a recording is already running") << refused.dump();
  // The refused start cancels its own live transcription, and it never writes that transcript.
  EXPECT_TRUE(Eventually([&] { return liveStatus(refusedTranscript).value("state", "") == "cancelled"; }, 30s));

  json heard;
  ASSERT_TRUE(Eventually(
      [&] {
        heard = liveStatus(transcript);
        // Waits until at least 1000 ms of the recording has reached the live transcription, so the
        // stop comes after real audio.
        return heard.value("heard_ms", 0) >= 1000;
      },
      60s))
      << heard.dump();
  ASSERT_NE(e.Send({{"action", "STOP_RECORDING"}}).find("\"success\":true"), std::string::npos);

  json ended;
  ASSERT_TRUE(Eventually(
      [&] {
        ended = liveStatus(transcript);
        // After the stop, waits up to 120 s for the live transcription to leave the transcribing
        // state.
        return ended.value("state", "") != "transcribing";
      },
      120s))
      << ended.dump();
  EXPECT_EQ(ended.value("state", ""), "complete") << ended.dump();
  // The nullptr callback and false turn off exceptions, so text that is not JSON yields a
  // discarded value; is_object then fails and shows the file.
  const json written = json::parse(ReadWholeFile(transcript), nullptr, false);
  ASSERT_TRUE(written.is_object()) << ReadWholeFile(transcript);
  EXPECT_EQ(written.value("model", ""), "tiny");
  EXPECT_TRUE(written.at("segments").is_array()) << written.dump();
  EXPECT_FALSE(std::filesystem::exists(refusedTranscript));
}

// Killed in the middle of a job, the engine takes its speech worker with it.
TEST(TranscriptionEngine, AKilledEngineLeavesNoSpeechWorkerBehind) {
  pexon::test::TempDir media;
  const auto dir = media.path();
  std::filesystem::copy_file(std::string(PARAKEET_TEST_MODELS) + "/script_hello.bin", dir / "tiny.bin");
  const std::string longWav = (dir / "tone.wav").string();
  ASSERT_TRUE(Shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=300:sample_rate=16000:duration=120 '" +
                    longWav + "'"));
  RunningEngine e;
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  ASSERT_EQ(e.Send({{"action", "START_TRANSCRIPTION"}, {"file", longWav}, {"model", (dir / "tiny.bin").string()},
                    {"operation_id", "op-killed"}}),
            R"({"operation_id":"op-killed","success":true})");
  std::vector<pexon::test::ProcessEntry> children;
  ASSERT_TRUE(Eventually([&] {
    // Waits until the job has started at least one descendant process of the engine.
    children = pexon::test::DescendantsOf(e.engine.pid());
    return !children.empty();
  }));
  // SIGKILL ends the engine at once; every process recorded above must then be gone within 2 s.
  e.engine.Signal(SIGKILL);
  EXPECT_TRUE(Eventually([&] { return pexon::test::StillRunning(children).empty(); }, 2s))
      << pexon::test::StillRunning(children).size() << " of the engine's processes still run";
}
