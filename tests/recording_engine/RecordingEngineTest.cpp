// Recording over 127.0.0.1 with stand-in devices at 640x360, as a new user would: a part with the
// stand-in microphone, its status until the file is finished, ffprobe and ffmpeg on the result,
// the refusals, a video-only part with the test microphone, SIGTERM during a recording, a full
// disk mid-part, and SIGKILL at random moments of a part with the repair at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/EngineProcess.h"
#include "support/Loopback.h"
#include "support/Media.h"
#include "support/Processes.h"
#include "support/Sanitizers.h"
#include "support/Wait.h"

using pexon::test::ReadWholeFile;
using pexon::test::DecodeErrors;
using namespace std::chrono_literals;
using nlohmann::json;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;
namespace fs = std::filesystem;

namespace {

// The token every engine here is given through PEXON_TCP_AUTH_TOKEN and that Send adds to each
// request; the refusal test's last request leaves it out and must get "unauthorized".
constexpr const char* kToken = "T";

// A recording's sound: a build that keeps real time drops none. A sanitizer build encodes many
// times slower than real time and may drop sound it cannot keep up with; the integrity file then
// holds the count, the same as the finished status (when given) reports.
void ExpectSoundKept(const fs::path& dir, const json& status = json()) {
  // The integrity file is read before the branch so both kinds of build check the same text;
  // kSlowBuildFactor equal to 1 marks a build that keeps real time.
  const std::string text = ReadWholeFile(dir / "recording-integrity.json");
  if (pexon::test::kSlowBuildFactor == 1) {
    // An exact text comparison, so member order and spacing count as much as the zero.
    EXPECT_EQ(text, R"({"audio_frames_dropped":0})");
    // value with a null default makes a missing member compare as null, which fails against 0
    // instead of passing by default.
    if (!status.is_null()) EXPECT_EQ(status.value("audio_frames_dropped", json()), 0) << status.dump();
    return;
  }
  // Parsing without exceptions turns malformed text into a discarded value, which the is_object
  // check rejects while printing the raw text.
  const json file = json::parse(text, nullptr, false);
  // A fatal assertion in this helper returns from the helper only; the calling test goes on but is
  // marked failed.
  ASSERT_TRUE(file.is_object() && file.size() == 1 && file["audio_frames_dropped"].is_number_unsigned()) << text;
  // On a slow build any count is allowed, but the finished status must report the same count the
  // file holds.
  if (!status.is_null()) EXPECT_EQ(status.value("audio_frames_dropped", json()), file["audio_frames_dropped"]) << status.dump();
}

std::string Shell(const std::string& command) { return pexon::test::ShellOutput(command); }

json Probe(const fs::path& file) {
  // Like the shared helper's Probe but without -show_format; unparsable output becomes a discarded
  // value, which callers catch with is_object.
  return json::parse(Shell("ffprobe -v error -show_streams -show_packets -of json '" + file.string() + "'"), nullptr,
                     false);
}

std::vector<json> StreamsOf(const json& probe, const std::string& type) {
  std::vector<json> found;
  // Copies of the matching streams in ffprobe's order; a stream without codec_type never matches
  // because the default is the empty string.
  for (const json& stream : probe["streams"]) {
    if (stream.value("codec_type", "") == type) found.push_back(stream);
  }
  return found;
}

// One engine process per object, started with Options; the destructor sends SIGTERM and waits up
// to 30 s, so an engine ends with its test even after a failed fatal assertion.
struct Engine {
  // `home` (with its storage folder) is shared by engines that follow one another; empty: a fresh one.
  explicit Engine(const fs::path& home = {}) : process(Options(home)) { port = pexon::test::ListeningPort(process); }
  ~Engine() {
    process.Signal(SIGTERM);
    process.Wait(30s);
  }
  static EngineOptions Options(const fs::path& home = {}) {
    EngineOptions options;
    options.home = home;
    options.args = {"--fps", "30"};
    options.env["PEXON_DEVICES"] = "stand-in";
    options.env["PEXON_TCP_AUTH_TOKEN"] = kToken;
    options.env["PEXON_RESOLUTION"] = "640x360";
    return options;
  }
  std::string Send(const std::string& action, json extra = json::object()) {
    // extra is taken by value, so adding action and auth_token leaves the caller's object
    // untouched; the request is one JSON line ended by a newline.
    extra["action"] = action;
    extra["auth_token"] = kToken;
    // The raw reply text is returned so tests can compare refusals as exact strings, member order
    // included.
    return pexon::test::AskEngine(process, port, extra.dump() + "\n");
  }
  json Ask(const std::string& action, json extra = json::object()) {
    return json::parse(Send(action, std::move(extra)), nullptr, false);
  }
  void StartDevices() {
    // The engine refuses START_RECORDING with "devices are off" until this has run.
    ASSERT_EQ(Ask("DEVICES_START")["success"], true);
    // Devices count as ready only when the snapshot's camera_state object reports state "live".
    ASSERT_TRUE(pexon::test::Eventually([&] {
      const json snapshot = Ask("GET_DEVICE_SNAPSHOT");
      return snapshot.contains("camera_state") && snapshot["camera_state"].is_object() &&
             snapshot["camera_state"].value("state", "") == "live";
    })) << process.Stdout();
  }
  // Polls the status until the part is finished.
  json AwaitFinished() {
    json status;
    pexon::test::Eventually(
        [&] {
          // Holds the last reply, which is returned even when the deadline passes, so callers must
          // check its fields themselves.
          status = Ask("RECORDING_STATUS");
          // Both members default to true, so a missing member or a non-JSON reply counts as still
          // running.
          return status.value("is_finalizing", true) == false && status.value("is_recording", true) == false;
        },
        60s);
    return status;
  }
  EngineProcess process;
  int port = 0;
};

// How far what a broken-off part plays may end before the moment it broke off: 2 s, stretched for a
// sanitizer build, whose encoder falls behind real time.
constexpr double kPlayedSlackSeconds = 2.0 * pexon::test::kSlowBuildFactor;

// The log lines that contain `text`.
std::vector<std::string> LinesWith(const std::string& log, const std::string& text) {
  std::vector<std::string> found;
  // Splits on newlines; the tests use the count of matches to check that something was logged
  // exactly once.
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Seconds of each stream type the file plays, as ffprobe reads them.
std::map<std::string, double> PlayedSeconds(const fs::path& file) {
  std::map<std::string, double> seconds;
  // csv=p=0 prints one "type,duration" line per stream, for example "video,4.033333" gives
  // seconds["video"] = 4.033333.
  std::istringstream in(Shell("ffprobe -v error -show_entries stream=codec_type,duration -of csv=p=0 '" +
                              file.string() + "'"));
  for (std::string line; std::getline(in, line);) {
    const std::size_t comma = line.find(',');
    // Lines without a comma are skipped; a later stream of the same type overwrites an earlier
    // one.
    if (comma == std::string::npos) continue;
    // atof yields 0 for a duration ffprobe cannot give, such as N/A, which then fails the
    // played-time checks.
    seconds[line.substr(0, comma)] = std::atof(line.c_str() + comma + 1);
  }
  return seconds;
}

// The types of an MP4's top-level boxes.
std::vector<std::string> TopBoxes(const fs::path& file) {
  const std::string bytes = ReadWholeFile(file);
  std::vector<std::string> types;
  // The loop ends once fewer than 8 bytes remain, or when a box's size runs past the end of the
  // file.
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    // Each box starts with a 32-bit big-endian size; bytes 00 00 00 20 followed by "ftyp" give a
    // 32-byte ftyp box, and the next box starts 32 bytes later.
    const std::size_t size = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    // Sizes 0 (box runs to the end of the file) and 1 (64-bit size follows) stop the walk, so such
    // a box and anything after it are not listed.
    if (size < 8) break;
    types.push_back(bytes.substr(at + 4, 4));
    at += size;
  }
  return types;
}

// A tmpfs of `size` mounted at `at` for the life of the object.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at);
    const std::string options = std::string("size=") + size;
    // Mounting needs privilege; on failure the errno text is kept in why_ and the full-disk test
    // skips instead of failing.
    if (::mount("pexon-test", at.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    // A lazy detach, so the unmount goes through even if something still holds a file open inside
    // it.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

TEST(RecordingEngine, ANewUserRecordsAPartAndPlaysIt) {
  Engine e;
  ASSERT_GT(e.port, 0) << e.process.Stdout();
  pexon::test::TempDir out;
  const fs::path dir = out.path() / "part-1";
  const json start = {{"output_dir", dir.string()}, {"recording_id", "rec-1"}, {"part_id", "part-1"}};

  // Refused before the devices start, with no file created; the exact text also fixes the member
  // order of this refusal.
  EXPECT_EQ(e.Send("START_RECORDING", start), R"({"success":false,"error":"devices are off"})");
  EXPECT_FALSE(fs::exists(dir / "recording.mp4"));
  e.StartDevices();

  const json started = e.Ask("START_RECORDING", start);
  ASSERT_EQ(started["success"], true) << started.dump() << e.process.Stdout();
  // The integrity file exists from the start with a null count; the finished part replaces it with
  // a number, as ExpectSoundKept checks.
  EXPECT_EQ(ReadWholeFile(dir / "recording-integrity.json"), R"({"audio_frames_dropped":null})");
  EXPECT_EQ(started["file"], (dir / "recording.mp4").string());
  EXPECT_EQ(started["encoder"], "libx264 (CPU)");
  EXPECT_EQ(started["encoder_fallbacks"], json::array());
  EXPECT_EQ(started["recording_id"], "rec-1");
  EXPECT_EQ(started["part_id"], "part-1");
  // A second start while one runs is refused; note this reply puts error before success, unlike
  // the devices-off one.
  EXPECT_EQ(e.Send("START_RECORDING", start), R"({"error":"a recording is already running","success":false})");

  // About 4 s of recording.
  ASSERT_TRUE(pexon::test::Eventually([&] {
    const json recording = e.Ask("RECORDING_STATUS");
    // Both limits must hold: at 30 fps, 4 s is about 120 frames, well past 60.
    return recording.value("duration_ms", 0) >= 4000 && recording.value("frames_written", 0) > 60;
  }, 60s));
  // Stopping answers at once with finalizing true; the file is finished later, which AwaitFinished
  // waits for.
  const json stopped = e.Ask("STOP_RECORDING");
  EXPECT_EQ(stopped["success"], true) << stopped.dump();
  EXPECT_EQ(stopped["recording"], false);
  EXPECT_EQ(stopped["finalizing"], true);
  EXPECT_EQ(stopped["file"], (dir / "recording.mp4").string());
  // Once stopped, a further stop is refused with "Not recording".
  EXPECT_EQ(e.Send("STOP_RECORDING"), R"({"success":false,"error":"Not recording"})");

  const json status = e.AwaitFinished();
  EXPECT_EQ(status["stop_reason"], "requested") << status.dump();
  EXPECT_EQ(status["recording_id"], "rec-1");
  EXPECT_EQ(status["part_id"], "part-1");
  EXPECT_EQ(status["file"], status["current_file"]);
  EXPECT_FALSE(status.contains("error")) << status.dump();
  const std::int64_t written = status.value("frames_written", 0);
  EXPECT_GT(written, 60);
  ExpectSoundKept(dir, status);

  const std::string log = e.process.Stdout();
  EXPECT_NE(log.find("[AudioEngine] Capture started (separate device)"), std::string::npos);
  EXPECT_EQ(log.find("cold-started the mic device"), std::string::npos);
  EXPECT_NE(log.find("[SYNC:CAMERA] recording stopped: measured_fps="), std::string::npos);

  const json probe = Probe(dir / "recording.mp4");
  ASSERT_TRUE(probe.is_object());
  const std::vector<json> video = StreamsOf(probe, "video");
  const std::vector<json> audio = StreamsOf(probe, "audio");
  ASSERT_EQ(video.size(), 1u);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(video[0]["codec_name"], "h264");
  EXPECT_EQ(video[0]["width"], 640);
  EXPECT_EQ(video[0]["height"], 360);
  EXPECT_EQ(video[0]["has_b_frames"], 0);
  EXPECT_EQ(video[0]["color_space"], "bt709");
  EXPECT_EQ(video[0]["color_range"], "tv");
  EXPECT_EQ(audio[0]["codec_name"], "aac");
  EXPECT_EQ(audio[0]["sample_rate"], "48000");
  EXPECT_EQ(audio[0]["channels"], 2);
  std::vector<json> videoPackets;
  for (const json& packet : probe["packets"]) {
    if (packet["stream_index"] == video[0]["index"]) videoPackets.push_back(packet);
  }
  // Each written frame is one video packet, so the packet count must equal frames_written from the
  // status.
  EXPECT_EQ(static_cast<std::int64_t>(videoPackets.size()), written);
  ASSERT_FALSE(videoPackets.empty());
  EXPECT_EQ(videoPackets[0]["pts"], 0);
  // The first video packet starts at pts 0 and is a keyframe, its flags beginning with K.
  EXPECT_EQ(videoPackets[0].value("flags", "").substr(0, 1), "K");

  // The picture is the stand-in camera's colour bars: many colours across one row.
  const fs::path png = out.path() / "first.png";
  // The first frame goes to a PNG, and crop=640:1:0:90 then takes the row at y 90 as 640 × 3 =
  // 1920 RGB bytes.
  Shell("ffmpeg -v error -y -i '" + (dir / "recording.mp4").string() + "' -frames:v 1 '" + png.string() + "'");
  ASSERT_TRUE(fs::exists(png));
  const std::string row = Shell("ffmpeg -v error -i '" + png.string() +
                              "' -vf crop=640:1:0:90 -f rawvideo -pix_fmt rgb24 -");
  ASSERT_EQ(row.size(), 640u * 3);
  std::set<int> colours;
  // Samples x = 20, 111, 202, 293, 384, 475 and 566, seven points; each colour is cut to 3 bits
  // per channel, so (255,255,0) becomes 7<<6 | 7<<3 | 0 = 504.
  for (int x = 20; x < 640; x += 91) {
    const auto* p = reinterpret_cast<const unsigned char*>(row.data()) + x * 3;
    colours.insert(((p[0] >> 5) << 6) | ((p[1] >> 5) << 3) | (p[2] >> 5));
  }
  EXPECT_GE(colours.size(), 5u);

  // The stand-in microphone's tone peaks near -12 dBFS.
  const std::string volume = Shell("ffmpeg -v info -i '" + (dir / "recording.mp4").string() +
                                 "' -vn -af volumedetect -f null -");
  std::smatch peak;
  // The regex takes a signed decimal after max_volume, for example -12.3, which must lie within
  // 1.5 dB of -12.
  ASSERT_TRUE(std::regex_search(volume, peak, std::regex("max_volume: (-?[0-9.]+) dB"))) << volume;
  EXPECT_NEAR(std::stod(peak[1].str()), -12.0, 1.5);

  // The test microphone records video only.
  const fs::path videoOnly = out.path() / "part-2";
  // A second part in the same engine, after the first has finished, continuing from the end of
  // part-1.
  const json second = e.Ask("START_RECORDING", {{"output_dir", videoOnly.string()},
                                                {"recording_id", "rec-1"},
                                                {"part_id", "part-2"},
                                                {"audio_device_id", "__pexon_test_no_audio_device__"},
                                                {"continue_from", {{"part_id", "part-1"}, {"at", "end"}}}});
  ASSERT_EQ(second["success"], true) << second.dump();
  // The stop is sent only after this start-gate line appears, so the part being checked really
  // began recording.
  ASSERT_TRUE(e.process.WaitForStdout("[SYNC:OBS] start gate not reached within 2000000us", 60s)) << e.process.Stdout();
  EXPECT_EQ(e.Ask("STOP_RECORDING")["success"], true);
  EXPECT_EQ(e.AwaitFinished()["audio_frames_dropped"], 0);
  const std::string after = e.process.Stdout();
  const std::size_t gate = after.find("[SYNC:OBS] start gate not reached within 2000000us");
  ASSERT_NE(gate, std::string::npos);
  // Only the text from the gate line's start to its newline is searched, so have_audio=false must
  // belong to that one line.
  EXPECT_NE(after.substr(gate, after.find('\n', gate) - gate).find("have_audio=false"), std::string::npos);
  // The engine recorded part-1 itself, so continuing from it must not bring the warning about an
  // unknown part.
  EXPECT_EQ(after.find("continues part part-1, which this engine did not record"), std::string::npos);
  const json probe2 = Probe(videoOnly / "recording.mp4");
  EXPECT_EQ(StreamsOf(probe2, "video").size(), 1u) << probe2.dump();
  EXPECT_EQ(StreamsOf(probe2, "audio").size(), 0u);
  // With no sound to drop, the count is 0 on every build, so the exact text is expected even on a
  // slow one.
  EXPECT_EQ(ReadWholeFile(videoOnly / "recording-integrity.json"), R"({"audio_frames_dropped":0})");
}

TEST(RecordingEngine, MalformedStartsAreRefusedBeforeAnythingChanges) {
  Engine e;
  ASSERT_GT(e.port, 0) << e.process.Stdout();
  e.StartDevices();
  pexon::test::TempDir out;
  const json base = {{"output_dir", (out.path() / "x").string()}};
  // A regular file, so a folder requested beneath it fails with "Not a directory".
  std::ofstream(out.path() / "blocker") << "a file, not a folder";
  struct Row {
    const char* name;
    json extra;
    std::string error;
  };
  // Each row is merged into base with update, which is how the last row replaces output_dir.
  const std::vector<Row> rows = {
      {"at neither start nor end", {{"continue_from", {{"part_id", "a"}, {"at", "middle"}}}},
       R"(continue_from.at must be "start" or "end")"},
      {"continue_from not an object", {{"continue_from", "a"}},
       R"(continue_from must be {"part_id": string, "at": "start"|"end"})"},
      {"recording id with a space", {{"recording_id", "rec 1"}}, "performance identifier is invalid"},
      {"recording id of 161 characters", {{"recording_id", std::string(161, 'r')}}, "performance identifier is invalid"},
      {"part id with a slash", {{"part_id", "../p"}}, "performance identifier is invalid"},
      {"live transcript without output", {{"live_transcript", {{"model", "m.bin"}}}},
       R"(live_transcript must be {"model": string, "output": string})"},
      {"an output folder that cannot be made", {{"output_dir", (out.path() / "blocker" / "x").string()}},
       "the output folder could not be created: Not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json request = base;
    // update overwrites base's members with the row's, keeping the others.
    request.update(row.extra);
    const json reply = e.Ask("START_RECORDING", request);
    EXPECT_EQ(reply["success"], false) << reply.dump();
    EXPECT_NE(reply.value("error", "").find(row.error), std::string::npos) << reply.dump();
    // No refusal may echo the requested output path back to the caller.
    EXPECT_EQ(reply.value("error", "").find(out.path().string()), std::string::npos) << reply.dump();
    EXPECT_FALSE(fs::exists(out.path() / "x" / "recording.mp4"));
  }
  // 160 characters is still an identifier; a live transcript whose model does not load fails on
  // its own while the part records.
  json request = base;
  // 160 characters is accepted, one fewer than the 161 refused above.
  request["recording_id"] = std::string(160, 'r');
  const std::string transcript = (out.path() / "t.json").string();
  // The model path does not load here; the part must still start and record.
  request["live_transcript"] = {{"model", "/models/parakeet.bin"}, {"output", transcript}};
  const json reply = e.Ask("START_RECORDING", request);
  EXPECT_EQ(reply["success"], true) << reply.dump();
  json live;
  EXPECT_TRUE(pexon::test::Eventually(
      [&] {
        live = e.Ask("LIVE_TRANSCRIPTION_STATUS", {{"transcript", transcript}});
        return live.value("state", "") == "failed";
      },
      60s))
      << live.dump();
  // The transcript reports its own failure while RECORDING_STATUS still shows the part recording.
  EXPECT_NE(live.value("error", "").find("the speech model did not load"), std::string::npos) << live.dump();
  EXPECT_EQ(e.Ask("RECORDING_STATUS")["is_recording"], true);
  EXPECT_EQ(e.Ask("STOP_RECORDING")["success"], true);
  e.AwaitFinished();
  // Without the token nothing is reported.
  EXPECT_EQ(pexon::test::AskEngine(e.process, e.port, R"({"action":"RECORDING_STATUS"})" "\n"),
            R"({"success":false,"error":"unauthorized"})");
}

TEST(RecordingEngine, SigtermDuringARecordingStillFinishesTheFile) {
  pexon::test::TempDir out;
  const fs::path dir = out.path() / "part";
  std::string log;
  {
    Engine e;
    ASSERT_GT(e.port, 0) << e.process.Stdout();
    e.StartDevices();
    ASSERT_EQ(e.Ask("START_RECORDING", {{"output_dir", dir.string()}})["success"], true);
    // 30 frames is about 1 s at 30 fps, so the file has content when the signal arrives.
    ASSERT_TRUE(pexon::test::Eventually([&] { return e.Ask("RECORDING_STATUS").value("frames_written", 0) >= 30; }, 60s));
    e.process.Signal(SIGTERM);
    const auto status = e.process.Wait(60s);
    ASSERT_TRUE(status.has_value());
    // SIGTERM must lead to a normal exit with code 0 within 60 s, the recording finished first.
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    log = e.process.Stdout();
  }
  EXPECT_NE(log.find("Stopping active recording..."), std::string::npos) << log;
  EXPECT_NE(log.find("Recording stopped. File: " + (dir / "recording.mp4").string()), std::string::npos);
  // No status is passed, since the engine is gone; only the integrity file is checked.
  ExpectSoundKept(dir);
  const json probe = Probe(dir / "recording.mp4");
  ASSERT_TRUE(probe.is_object());
  EXPECT_EQ(StreamsOf(probe, "video").size(), 1u);
  EXPECT_EQ(StreamsOf(probe, "audio").size(), 1u);
}

TEST(RecordingEngine, AFullDiskEndsThePartReportsItOnceAndKeepsWhatWasRecorded) {
  pexon::test::TempDir out;
  // 384 KiB fills within seconds at 640x360, so the part runs out of space without a stop being
  // sent.
  SmallFileSystem small(out.path() / "small", "384k");
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << small.why();
  // Declared after small, so the engine is stopped and waited for before the tmpfs is detached.
  Engine e;
  ASSERT_GT(e.port, 0) << e.process.Stdout();
  e.StartDevices();
  const fs::path dir = out.path() / "small" / "part";
  const json started = e.Ask("START_RECORDING", {{"output_dir", dir.string()}});
  ASSERT_EQ(started["success"], true) << started.dump() << e.process.Stdout();

  json status;
  // The part ends on its own; 120 s allows for a slow build reaching the limit.
  ASSERT_TRUE(pexon::test::Eventually(
      [&] {
        status = e.Ask("RECORDING_STATUS");
        return !status.value("is_recording", true) && !status.value("is_finalizing", true);
      },
      120s))
      << status.dump();
  const std::string cause = "The recording could not be written: No space left on device";
  EXPECT_EQ(status["stop_reason"], "write_failed") << status.dump();
  EXPECT_EQ(status["error"], cause);
  // A stop after the failure returns the write failure's cause as its error.
  EXPECT_EQ(e.Send("STOP_RECORDING"), R"({"error":")" + cause + R"(","success":false})");
  // The count stays null, as it was written at start.
  EXPECT_EQ(ReadWholeFile(dir / "recording-integrity.json"), R"({"audio_frames_dropped":null})");

  // One line at error, and no retries after it.
  const std::string log = e.process.Stdout();
  const std::vector<std::string> failures = LinesWith(log, "Writing the recording failed, the part ends: ");
  ASSERT_EQ(failures.size(), 1u) << log;
  EXPECT_NE(failures[0].find("[error]"), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find("No space left on device (" + (dir / "recording.mp4").string() + ")"), std::string::npos);
  // No other line anywhere in the log mentions the full disk, so the failure was reported exactly
  // once and not retried.
  EXPECT_EQ(LinesWith(log, "No space left on device").size(), 1u) << log;

  // What was recorded up to the failure plays, with its sound.
  const fs::path file = dir / "recording.mp4";
  EXPECT_EQ(DecodeErrors(file), "");
  const std::map<std::string, double> played = PlayedSeconds(file);
  // For example, 3.5 s recorded with a 2 s slack means each stream must play at least 1.5 s.
  const double recorded = status.value("part_duration_ms", 0.0) / 1000.0;
  EXPECT_GE(recorded, 1.0) << status.dump();
  ASSERT_TRUE(played.count("video") && played.count("audio")) << Shell("ffprobe '" + file.string() + "' 2>&1");
  EXPECT_GE(played.at("video"), recorded - kPlayedSlackSeconds);
  EXPECT_GE(played.at("audio"), recorded - kPlayedSlackSeconds);
}

TEST(RecordingEngine, AKilledEngineLeavesAPartThatPlaysToWithinTwoSecondsOfTheKill) {
  pexon::test::TempDir out;
  pexon::test::TempDir home;
  // The seed is traced so a failing run can be replayed with the same kill moments.
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // A kill moment between 2 s and just under 10 s into the part, drawn afresh for each run.
  std::uniform_int_distribution<int> moment(2000, 9999);  // of a 10 s part
  const std::string reported = "A recording part was left unfinished by the last run: ";
  fs::path previous;
  // Runs 0 to 2 are killed; run 3 stops normally, and every run from 1 on checks the repair of the
  // run before it.
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // All runs share home, so each start finds the parts left by earlier runs.
    Engine e(home.path());
    ASSERT_GT(e.port, 0) << e.process.Stdout();
    if (!previous.empty()) {
      // The start repairs the part the kill left and says so once; earlier parts stay quiet.
      ASSERT_TRUE(e.process.WaitForStdout(reported + previous.string(), 30s)) << e.process.Stdout();
      EXPECT_EQ(LinesWith(e.process.Stdout(), reported).size(), 1u) << e.process.Stdout();
      EXPECT_EQ(DecodeErrors(previous), "");
    }
    e.StartDevices();
    const fs::path dir = out.path() / ("part-" + std::to_string(run));
    ASSERT_EQ(e.Ask("START_RECORDING", {{"output_dir", dir.string()}})["success"], true) << e.process.Stdout();
    const fs::path file = dir / "recording.mp4";
    if (run == 3) {
      // A part stopped as usual after a repair is the regular file, its record sealed.
      ASSERT_TRUE(pexon::test::Eventually([&] { return e.Ask("RECORDING_STATUS").value("duration_ms", 0) >= 2000; }, 60s));
      EXPECT_EQ(e.Ask("STOP_RECORDING")["success"], true);
      e.AwaitFinished();
      // A normally stopped part has its moov box after mdat, in the file's top level.
      EXPECT_EQ(TopBoxes(file), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
      ExpectSoundKept(dir);
      // The part's folder holds exactly the two files checked here: recording.mp4 and the
      // integrity file.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
      break;
    }
    const int killAtMs = moment(random);
    std::int64_t recordedMs = 0;
    ASSERT_TRUE(pexon::test::Eventually(
        [&] {
          // The default is a 64-bit zero, so the value is read as a 64-bit integer.
          recordedMs = e.Ask("RECORDING_STATUS").value("duration_ms", std::int64_t{0});
          return recordedMs >= killAtMs;
        },
        60s));
    e.process.Signal(SIGKILL);
    const auto ended = e.process.Wait(30s);
    ASSERT_TRUE(ended.has_value());
    // The process must have ended by the signal, not by exiting on its own.
    EXPECT_TRUE(ended->signaled);

    SCOPED_TRACE("killed after " + std::to_string(recordedMs) + " ms");
    // A killed engine never writes the count, so it stays the null written at start.
    EXPECT_EQ(ReadWholeFile(dir / "recording-integrity.json"), R"({"audio_frames_dropped":null})");
    EXPECT_EQ(DecodeErrors(file), "");
    const std::map<std::string, double> played = PlayedSeconds(file);
    ASSERT_TRUE(played.count("video") && played.count("audio")) << Shell("ffprobe '" + file.string() + "' 2>&1");
    // For example, killed after 5200 ms with a 2 s slack, each stream must play at least 3.2 s.
    EXPECT_GE(played.at("video"), recordedMs / 1000.0 - kPlayedSlackSeconds);
    EXPECT_GE(played.at("audio"), recordedMs / 1000.0 - kPlayedSlackSeconds);
    // Remembered so the next run's start can be checked for this part's repair.
    previous = file;
  }
}

}  // namespace
