// One presenting session, driven only through the command port and the preview module as the
// desktop shell drives it: the engine and the camera extension with stand-in devices, a
// presentation built with the presentation commands (a picture, a video and a whiteboard slide),
// each slide shown, the preview attached from Node.js, a recorded part with a live transcript
// over the stand-in microphone, a document converted by LibreOffice, then SIGTERM. Afterwards
// the files are checked with the tools a user has, and nothing of the engine may be left.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/Base64Decode.h"
#include "support/EngineProcess.h"
#include "support/Loopback.h"
#include "support/Processes.h"
#include "support/Sanitizers.h"
#include "support/Wait.h"

using namespace std::chrono_literals;
using nlohmann::json;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;
using pexon::test::Eventually;
using pexon::test::LiveProcessesInGroup;
using pexon::test::StdinMode;
using pexon::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "session-tok-51";
constexpr const char* kPicture = "0123456789abcdef0123456789abcdef";
constexpr const char* kVideo = "fedcba9876543210fedcba9876543210";
constexpr const char* kBoard = "b0a4db0a4db0a4d0";
constexpr int kFps = 30;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Position of the first line at or after `from` that contains `text`, or -1.
long LineOf(const std::vector<std::string>& lines, const std::string& text, long from = 0) {
  for (std::size_t i = static_cast<std::size_t>(std::max(from, 0L)); i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
  }
  return -1;
}

struct Session {
  explicit Session(EngineOptions options) : engine(std::move(options)) { port = pexon::test::ListeningPort(engine); }
  std::string Send(json request, std::chrono::milliseconds timeout = 30s) {
    request["auth_token"] = kToken;
    return pexon::test::AskEngine(engine, port, request.dump() + "\n", timeout);
  }
  json Ask(json request, std::chrono::milliseconds timeout = 30s) {
    return json::parse(Send(std::move(request), timeout), nullptr, false);
  }
  // The composite of the shown slide, decoded.
  cv::Mat Composite(const std::string& pid, const std::string& sid) {
    const json capture = Ask({{"action", "CAPTURE_COMPOSITE_JPEG"}, {"presentation_id", pid}, {"scene_id", sid}});
    if (!capture.value("success", false)) return {};
    return cv::imdecode(pexon::test::FromBase64(capture.at("image_data").get<std::string>()), cv::IMREAD_COLOR);
  }
  EngineProcess engine;
  int port = 0;
};

// The mean absolute difference of two pictures of one size, over all channels.
double Difference(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || a.size() != b.size()) return -1;
  const cv::Scalar mean = cv::mean(cv::abs(a - b) + cv::abs(b - a));
  return (mean[0] + mean[1] + mean[2]) / 3.0;
}

std::string FlatText(const std::string& sentence) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0")"
         R"( xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2")"
         R"( office:mimetype="application/vnd.oasis.opendocument.text"><office:body><office:text><text:p>)" +
         sentence + "</text:p></office:text></office:body></office:document>";
}

const std::regex kLogLine(
    R"(^\[\d\d:\d\d:\d\d\.\d{3}\] \[\d+\] \[(trace|debug|info|warning|error|critical)\] )"
    R"(\[(general|frame|tcp|composite|chroma|slide|preload|perf|video|audio|recording|transcription|camera)\] )"
    R"(\[[^\]:]+:\d+\] .*$)");

}  // namespace

TEST(EngineSession, APresenterShowsRecordsTranscribesConvertsAndStops) {
  TempDir home;
  const fs::path storage = home.path() / "storage";
  const fs::path work = home.path() / "work";
  fs::create_directories(work);

  // What the shell places in the storage folder before it names the resources in a slide.
  const auto resource = [&](const std::string& hash) {
    fs::create_directories(storage / "Resources" / hash);
    return storage / "Resources" / hash;
  };
  ASSERT_TRUE(cv::imwrite((resource(kPicture) / "content.png").string(), cv::Mat(90, 160, CV_8UC3, cv::Scalar(0, 0, 255))));
  // A moving picture with sound, made by the ffmpeg CLI as a user's own clip.
  const fs::path clip = resource(kVideo) / "content.mp4";
  pexon::test::ShellOutput("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-t 8 -c:v libx264 -pix_fmt yuv420p -c:a aac '" + clip.string() + "'");
  ASSERT_TRUE(fs::exists(clip));
  ASSERT_TRUE(cv::imwrite((resource(kBoard) / "page-01.png").string(), cv::Mat(90, 160, CV_8UC3, cv::Scalar::all(255))));
  fs::copy_file(std::string(PARAKEET_TEST_MODELS) + "/script_hello.bin", work / "tiny.bin");

  // The camera extension, as the operating system would have it running.
  const std::string host = "pexon.test.session." + std::to_string(::getpid());
  EngineOptions extensionOptions;
  extensionOptions.binary = PEXON_MACVCAM_BIN;
  extensionOptions.env["PEXON_VCAM_HOST"] = host;
  EngineProcess extension(extensionOptions);
  ASSERT_TRUE(extension.WaitForStderr("Device: Device created", 30s)) << extension.Stderr();

  // The engine as the shell starts it: its lifeline on standard input, a token, a source context
  // for the journal, the fonts for ink text.
  EngineOptions options;
  options.home = home.path();
  options.storage = storage;
  options.stdinMode = StdinMode::Pipe;
  options.args = {"--fps", std::to_string(kFps), "--font-dir", PEXON_FONT_DIR};
  options.env["PEXON_PARENT_LIFELINE"] = "stdin";
  options.env["PEXON_TCP_AUTH_TOKEN"] = kToken;
  options.env["PEXON_RESOLUTION"] = "640x360";
  options.env["PEXON_VCAM_HOST"] = host;
  options.env["PEXON_PERFORMANCE_SOURCE_CONTEXT"] =
      R"({"context":{"app":"desktop","app_version":"1.2.3","arch":"x64","build_number":42,"environment":"test","os_version":"Debian 12","platform":"linux"},"distinct_id":"user-1"})";
  auto session = std::make_unique<Session>(options);
  Session& e = *session;
  ASSERT_GT(e.port, 0) << e.engine.Stdout();
  const pid_t enginePid = e.engine.pid();

  ASSERT_EQ(e.Ask({{"action", "DEVICES_START"}}).value("success", false), true);
  ASSERT_TRUE(Eventually([&] {
    const json snapshot = e.Ask({{"action", "GET_DEVICE_SNAPSHOT"}});
    return snapshot.contains("camera_state") && snapshot["camera_state"].is_object() &&
           snapshot["camera_state"].value("state", "") == "live";
  }, 60s)) << e.engine.Stdout();
  const json vcam = e.Ask({{"action", "VCAM_STATUS"}});
  EXPECT_TRUE(vcam.is_object() && vcam.contains("virtual_camera_active")) << vcam.dump();

  // The presentation, through the presentation commands only.
  const json created = e.Ask({{"action", "CREATE_PRESENTATION"}, {"title", "Session"}});
  ASSERT_EQ(created.value("success", false), true) << created.dump();
  const std::string pid = created["presentation"]["id"];
  const auto addSlide = [&] {
    const json added = e.Ask({{"action", "ADD_SLIDE"}, {"pid", pid}, {"template", "template2"}});
    EXPECT_EQ(added.value("success", false), true) << added.dump();
    return added["slide"].value("id", std::string());
  };
  const auto setLayer = [&](const std::string& sid, const std::string& layerId, const json& layer) {
    const json set = e.Ask({{"action", "SET_LAYER"}, {"pid", pid}, {"sid", sid}, {"layer_id", layerId}, {"layer", layer}});
    EXPECT_EQ(set.value("success", false), true) << set.dump();
  };
  const auto fullFrame = [&](const std::string& sid) {
    const json placed = e.Ask({{"action", "SET_SCENE_PLACEMENT"}, {"pid", pid}, {"sid", sid},
                               {"slots", json::array({{{"layer_id", "main"}, {"x", 0}, {"y", 0}, {"width", 640},
                                                       {"height", 360}, {"fit", "contain"}}})}});
    EXPECT_EQ(placed.value("success", false), true) << placed.dump();
  };
  const std::string pictureSlide = addSlide();
  setLayer(pictureSlide, "main",
           {{"file_type", "image"}, {"file_name", "red.png"}, {"resource_hash", kPicture}, {"resource_ext", "png"}});
  fullFrame(pictureSlide);
  const std::string videoSlide = addSlide();
  setLayer(videoSlide, "main",
           {{"file_type", "video"}, {"file_name", "clip.mp4"}, {"resource_hash", kVideo}, {"resource_ext", "mp4"}});
  fullFrame(videoSlide);
  const std::string boardSlide = addSlide();
  setLayer(boardSlide, "main",
           {{"file_type", "whiteboard"}, {"file_name", "board.png"}, {"resource_hash", kBoard}, {"resource_ext", "png"},
            {"meta", {{"is_multipage", true}, {"page_count", 1}, {"current_page", 1}}}});
  fullFrame(boardSlide);
  ASSERT_FALSE(HasFailure());

  // The preview, attached from Node.js as the shell does; it takes frames while the session runs.
  const json attached = e.Ask({{"action", "PREVIEW_ATTACH"}, {"mirror", 0}});
  ASSERT_EQ(attached.value("success", false), true) << attached.dump();
  ASSERT_EQ(attached.value("pid", 0), enginePid);
  EngineOptions nodeOptions;
  nodeOptions.binary = PEXON_NODE_BIN;
  nodeOptions.args = {PEXON_PREVIEW_SCRIPT};
  nodeOptions.env["PEXON_PREVIEW_MODULE"] = PEXON_PREVIEW_MODULE;
#ifdef PEXON_NODE_PRELOAD
  nodeOptions.env["LD_PRELOAD"] = PEXON_NODE_PRELOAD;
  nodeOptions.env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
  nodeOptions.env["PEXON_ENGINE_PID"] = std::to_string(enginePid);
  nodeOptions.env["PEXON_PREVIEW_FRAMES"] = "20";
  EngineProcess shell(nodeOptions);

  // A recorded part with its live transcript.
  const fs::path partDir = work / "recording" / "part-1";
  const fs::path transcript = work / "recording" / "transcript.json";
  fs::create_directories(transcript.parent_path());
  const json started = e.Ask({{"action", "START_RECORDING"},
                              {"output_dir", partDir.string()},
                              {"recording_id", "rec-1"},
                              {"part_id", "part-1"},
                              {"live_transcript", {{"model", (work / "tiny.bin").string()}, {"output", transcript.string()}}}});
  ASSERT_EQ(started.value("success", false), true) << started.dump() << e.engine.Stdout();
  EXPECT_EQ(started.value("encoder", ""), "libx264 (CPU)");

  // Each slide, shown and awaited, and the composite the engine makes of it.
  const json cameraOnly = e.Ask({{"action", "AUTOMATION_STATE"}});
  std::map<std::string, cv::Mat> composites;
  for (const std::string& sid : {pictureSlide, videoSlide, boardSlide}) {
    SCOPED_TRACE(sid);
    const json slide = {{"action", "SLIDE"}, {"presentation_id", pid}, {"slide_id", sid}, {"await_outcome", true}};
    ASSERT_EQ(e.Send(slide), R"({"outcome":"applied","skipped":false,"success":true})") << e.engine.Stdout();
    if (sid == videoSlide) {
      ASSERT_TRUE(e.engine.WaitForStdout("Opened video for layer main off the frame loop in ", 30s)) << e.engine.Stdout();
    }
    cv::Mat picture;
    ASSERT_TRUE(Eventually([&] {
      picture = e.Composite(pid, sid);
      if (picture.empty()) return false;
      if (sid != pictureSlide) return true;
      const cv::Vec3b centre = picture.at<cv::Vec3b>(picture.rows / 2, picture.cols / 2);
      return centre[2] > 200 && centre[1] < 60 && centre[0] < 60;
    }, 30s)) << e.engine.Stdout();
    EXPECT_EQ(picture.cols, 640);
    EXPECT_EQ(picture.rows, 360);
    composites[sid] = picture;
    if (sid == videoSlide) {
      // The video plays: its composite moves on from one capture to the next.
      EXPECT_TRUE(Eventually([&] { return Difference(e.Composite(pid, sid), picture) > 0.5; }, 20s));
    }
  }
  EXPECT_EQ(cameraOnly.value("scene_id", "?"), "");

  // A pen stroke across the whiteboard page, drawn from the page over INK_STREAM.
  pexon::test::LoopbackClient page(e.port);
  ASSERT_TRUE(page.Write(json{{"action", "INK_STREAM"}, {"auth_token", kToken}}.dump() + "\n"));
  ASSERT_EQ(page.ReadLine(), R"({"success":true})");
  const std::string onBoard = R"("presentation":")" + pid + R"(","scene":")" + boardSlide + "\"";
  ASSERT_TRUE(page.Write(R"({"type":"begin","tool":"pen","id":"s1","color":"#0000ff","width":0.01,)" + onBoard +
                         R"(,"x":0.2,"y":0.5})" "\n"));
  ASSERT_TRUE(page.Write(R"({"type":"extend","id":"s1","points":[0.5,0.5,0.8,0.5]})" "\n"));
  ASSERT_TRUE(page.Write(R"({"type":"end","id":"s1"})" "\n"));
  // The stroke's band of the frame (y = 0.5, x from 0.2 to 0.8) changes; the page lies over the camera.
  const cv::Rect band(140, 176, 360, 9);
  EXPECT_TRUE(Eventually([&] {
    const cv::Mat after = e.Composite(pid, boardSlide);
    return after.size() == composites[boardSlide].size() && Difference(after(band), composites[boardSlide](band)) > 30.0;
  }, 30s)) << e.engine.Stdout();
  page.Close();
  EXPECT_TRUE(e.engine.WaitForStdout("INK_STREAM: closed", 10s));
  EXPECT_GT(Difference(composites[pictureSlide], composites[videoSlide]), 10.0);
  EXPECT_GT(Difference(composites[pictureSlide], composites[boardSlide]), 10.0);
  EXPECT_GT(Difference(composites[videoSlide], composites[boardSlide]), 10.0);
  const json shown = e.Ask({{"action", "AUTOMATION_STATE"}});
  EXPECT_EQ(shown.value("scene_id", ""), boardSlide) << shown.dump();

  // The stand-in microphone's signal reaches the live transcription while the part records.
  json live;
  ASSERT_TRUE(Eventually([&] {
    live = e.Ask({{"action", "LIVE_TRANSCRIPTION_STATUS"}, {"transcript", transcript.string()}});
    return live.value("heard_ms", 0) >= 1000;
  }, 90s)) << live.dump();
  ASSERT_TRUE(Eventually([&] {
    const json recording = e.Ask({{"action", "RECORDING_STATUS"}});
    return recording.value("duration_ms", 0) >= 3000 && recording.value("frames_written", 0) > 30;
  }, 60s));
  const json stopped = e.Ask({{"action", "STOP_RECORDING"}});
  ASSERT_EQ(stopped.value("success", false), true) << stopped.dump();
  json status;
  ASSERT_TRUE(Eventually([&] {
    status = e.Ask({{"action", "RECORDING_STATUS"}});
    return status.value("is_finalizing", true) == false && status.value("is_recording", true) == false;
  }, 60s)) << status.dump();
  EXPECT_EQ(status.value("stop_reason", ""), "requested") << status.dump();
  // A sanitizer build runs the encoders many times slower than real time, and the recording may
  // then drop sound it cannot keep up with; it still reports the same count in both places.
  const std::int64_t audioDropped = status.value("audio_frames_dropped", std::int64_t{-1});
  if (pexon::test::kSlowBuildFactor == 1) {
    EXPECT_EQ(audioDropped, 0);
  }
  const std::int64_t framesWritten = status.value("frames_written", std::int64_t{0});
  const double recordedSeconds = status.value("duration_ms", 0.0) / 1000.0;
  EXPECT_GT(framesWritten, 30);
  ASSERT_TRUE(Eventually([&] {
    live = e.Ask({{"action", "LIVE_TRANSCRIPTION_STATUS"}, {"transcript", transcript.string()}});
    return live.value("state", "") != "transcribing";
  }, 120s)) << live.dump();
  EXPECT_EQ(live.value("state", ""), "complete") << live.dump();

  // A document, converted to PDF by LibreOffice.
  const fs::path document = work / "notes.fodt";
  std::ofstream(document) << FlatText("Notes of the session");
  const fs::path converted = work / "converted";
  const std::string conversion =
      e.Send({{"action", "CONVERT"}, {"inputPath", document.string()}, {"outputDir", converted.string()}}, 5min);
  EXPECT_EQ(conversion, R"({"outputPath":")" + (converted / "notes.pdf").string() + R"(","success":true})")
      << e.engine.Stdout();
  EXPECT_EQ(pexon::test::ReadWholeFile(converted / "notes.pdf").substr(0, 5), "%PDF-");

  // The journal holds the session's observations.
  std::set<std::string> measurements;
  EXPECT_TRUE(Eventually([&] {
    const json page = e.Ask({{"action", "PERFORMANCE_OBSERVATIONS"}});
    for (const json& record : page.value("records", json::array())) {
      measurements.insert(record.value("measurement", ""));
    }
    for (const char* wanted : {"video_open", "video_first_frame", "recording_part", "document_conversion_attempt"}) {
      if (measurements.count(wanted) == 0) return false;
    }
    return true;
  }, 30s)) << json(measurements).dump();

  // The preview received the engine's frames in order.
  const auto shellStatus = shell.Wait(150s);
  ASSERT_TRUE(shellStatus.has_value());
  EXPECT_EQ(shellStatus->code, 0) << shell.Stdout() << shell.Stderr();
  const json received = json::parse(shell.Stdout(), nullptr, false);
  ASSERT_TRUE(received.is_object()) << shell.Stdout() << shell.Stderr();
  EXPECT_GE(received.value("frames", 0), 20);
  EXPECT_EQ(received.value("increasing", false), true);
  EXPECT_EQ(received["first"].value("width", 0), 640);
  EXPECT_EQ(received["first"].value("height", 0), 360);
  EXPECT_EQ(received.value("released", 0), received.value("frames", -1));

  // The shell quits: SIGTERM, the ordered stop, "Exit." and status 0.
  const std::string launched = e.engine.Stdout();
  std::smatch sofficeMatch;
  const bool sawSoffice = std::regex_search(launched, sofficeMatch, std::regex(R"(\[Converter\] Process launched \(PID=(\d+))"));
  e.engine.Signal(SIGTERM);
  const auto ended = e.engine.Wait(60s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->exited);
  EXPECT_EQ(ended->code, 0) << e.engine.Stdout();
  const std::string out = e.engine.Stdout();
  const auto lines = Lines(out);
  const long listenerStopped = LineOf(lines, "TCP listener stopped");
  const long cameraStops = LineOf(lines, "Stopping AVFoundation camera...");
  const long exitLine = LineOf(lines, "Exit.");
  EXPECT_GE(listenerStopped, 0) << out;
  EXPECT_GT(cameraStops, listenerStopped);
  EXPECT_GT(exitLine, cameraStops);
  EXPECT_GT(LineOf(lines, "Program completed normally", exitLine), exitLine);
  EXPECT_EQ(out.find("Stopping active recording..."), std::string::npos) << "the part was stopped before";
  // Every line of a named logger has the engine's pattern (the speech worker's lines carry
  // "[speech process]" after theirs); lines that do not open with "[" continue a message of
  // several lines or are the speech runtime's own.
  for (const std::string& line : lines) {
    if (line.rfind("the engine listens on 127.0.0.1:", 0) == 0 || line.rfind('[', 0) != 0) continue;
    EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
  }
  EXPECT_NE(out.find("Total errors logged: 0"), std::string::npos) << out;

  // The recording: H.264 without B-frames and AAC, as long as its frames.
  const fs::path mp4 = partDir / "recording.mp4";
  const json probe = json::parse(
      pexon::test::ShellOutput("ffprobe -v error -show_streams -show_entries packet=stream_index,pts,dts,flags -of json '" + mp4.string() + "'"),
      nullptr, false);
  ASSERT_TRUE(probe.is_object()) << mp4;
  json video, audio;
  for (const json& stream : probe["streams"]) {
    if (stream.value("codec_type", "") == "video") video = stream;
    if (stream.value("codec_type", "") == "audio") audio = stream;
  }
  ASSERT_TRUE(video.is_object() && audio.is_object()) << probe["streams"].dump();
  EXPECT_EQ(video.value("codec_name", ""), "h264");
  EXPECT_EQ(video.value("has_b_frames", -1), 0);
  EXPECT_EQ(audio.value("codec_name", ""), "aac");
  // Within a frame; a sanitizer build, whose frames come late, may end a few frames short.
  EXPECT_NEAR(std::stod(video.value("duration", "0")), recordedSeconds,
              (1.0 / kFps + 1e-3) * pexon::test::kSlowBuildFactor)
      << status.dump();
  std::int64_t videoPackets = 0;
  std::int64_t lastPts = -1;
  bool ordered = true;
  for (const json& packet : probe["packets"]) {
    if (packet.value("stream_index", -1) != video.value("index", -2)) continue;
    ++videoPackets;
    const std::int64_t pts = packet.value("pts", std::int64_t{-1});
    ordered = ordered && pts > lastPts && packet.value("dts", std::int64_t{-2}) == pts;  // no reordering: no B-frames
    lastPts = pts;
  }
  EXPECT_EQ(videoPackets, framesWritten);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(pexon::test::ReadWholeFile(partDir / "recording-integrity.json"),
            R"({"audio_frames_dropped":)" + std::to_string(audioDropped) + "}");

  // The stroke, kept with its document.
  const std::string ink = pexon::test::ReadWholeFile(storage / "Resources" / kBoard / "ink.json");
  EXPECT_EQ(ink.rfind(R"({"marks":[{"angle":0.0,"kind":"pen","page":1,"points":[)", 0), 0u) << ink;
  EXPECT_TRUE(ink.size() > 12 && ink.substr(ink.size() - 12) == R"("version":2})") << ink;

  // The transcript of the part.
  const json written = json::parse(pexon::test::ReadWholeFile(transcript), nullptr, false);
  ASSERT_TRUE(written.is_object()) << pexon::test::ReadWholeFile(transcript);
  EXPECT_EQ(written.value("model", ""), "tiny");
  EXPECT_TRUE(written.contains("segments") && written["segments"].is_array());

  // Nothing of the engine is left: no process of its group (the speech worker), no LibreOffice,
  // no shared memory or semaphore of its preview, no socket named after it, no temporary file,
  // and nothing written into the folder it ran in.
  EXPECT_TRUE(Eventually([&] { return LiveProcessesInGroup(enginePid).empty(); }, 10s));
  if (sawSoffice) {
    const int soffice = std::stoi(sofficeMatch[1].str());
    EXPECT_TRUE(Eventually([&] { return LiveProcessesInGroup(soffice).empty(); }, 10s));
  }
  const std::string pidText = std::to_string(enginePid);
  for (const fs::directory_entry& entry : fs::directory_iterator("/dev/shm")) {
    EXPECT_EQ(entry.path().filename().string().find("PxNP_" + pidText), std::string::npos) << entry.path();
  }
  for (const std::string& line : Lines(pexon::test::ReadWholeFile("/proc/net/unix"))) {
    EXPECT_EQ(line.find("pexon.preview.surfaces." + pidText), std::string::npos) << line;
  }
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(home.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << entry.path();
  }
  EXPECT_FALSE(fs::exists(home.path() / "recording-integrity.json"));
  EXPECT_FALSE(fs::exists(home.path() / "recording.mp4"));

  extension.Signal(SIGTERM);
  EXPECT_TRUE(extension.Wait(30s).has_value());
}
