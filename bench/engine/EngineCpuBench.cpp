// CPU use of a running engine process, read from /proc: an idle engine over 10 s (nothing
// changes, so it should compose nothing and use next to no CPU), and a started engine at
// 1920x1080 with the stand-in camera, keying on and a stored slide shown, per composed frame, and
// the camera alone, not recording and recording, beside one memcpy of a frame; and the whole
// session (a playing video over a whiteboard with ink, while recording) beside the ffmpeg CLI
// encoding the frames it recorded; and the keyed frame with a video slide beside the decoder's
// own work on the same file.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/TemplateConfig.h"
#include "presentation/PresentationRepository.h"
#include "support/EngineProcess.h"
#include "support/Loopback.h"
#include "support/PlainDecode.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kToken = "bench-token";

// User plus system CPU seconds of a process.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

json Ask(int port, json request) {
  request["auth_token"] = kToken;
  const std::string reply = pexon::test::SendToEngine(port, request.dump() + "\n");
  return json::parse(reply.empty() ? "null" : reply);
}

pexon::test::EngineOptions Options(const pexon::test::TempDir& home) {
  pexon::test::EngineOptions options;
  // PEXON_BENCH_ENGINE runs another build's engine (a before-and-after comparison) under this
  // benchmark's set-up.
  const char* other = std::getenv("PEXON_BENCH_ENGINE");
  options.binary = other != nullptr && *other != '\0' ? other : PEXON_ENGINE_BINARY;
  options.home = home.path();
  options.storage = home.path() / "storage";
  options.env["PEXON_TCP_AUTH_TOKEN"] = kToken;
  options.env["PEXON_RESOLUTION"] = "1920x1080";
  return options;
}

// Starts the engine's devices once it runs its frame loop.
bool StartDevices(pexon::test::EngineProcess& engine, int port) {
  if (!engine.WaitForStdout("Starting frame processing. CTRL+C to exit.", 60s)) {
    std::fprintf(stderr, "the engine did not reach its frame loop:\n%s\n", engine.Stdout().c_str());
    return false;
  }
  const json reply = Ask(port, {{"action", "DEVICES_START"}});
  if (reply.is_object() && reply.value("success", false)) return true;
  std::fprintf(stderr, "DEVICES_START: %s\n", reply.dump().c_str());
  return false;
}

// The engine's command port once its devices run; 0 (and the benchmark skipped) otherwise.
int PortWithDevicesStarted(benchmark::State& state, pexon::test::EngineProcess& engine) {
  const int port = pexon::test::ListeningPort(engine);
  if (port == 0 || !StartDevices(engine, port)) {
    state.SkipWithError("the engine did not start its devices");
    return 0;
  }
  return port;
}

// A new presentation with one template2 slide, made through the commands: its id and the slide's.
std::pair<std::string, std::string> NewSlide(int port, const std::string& title) {
  const json deck = Ask(port, {{"action", "CREATE_PRESENTATION"}, {"title", title}});
  const std::string pid = deck.is_object() ? deck["presentation"].value("id", "") : "";
  const json added = Ask(port, {{"action", "ADD_SLIDE"}, {"pid", pid}, {"template", "template2"}});
  return {pid, added.is_object() ? added["slide"].value("id", "") : ""};
}

json VideoLayer(const std::string& hash) {
  return {{"file_type", "video"}, {"file_name", "clip.mp4"}, {"resource_hash", hash}, {"resource_ext", "mp4"}};
}

// Measures the engine's CPU over 5 s against the frames PERF_SUMMARY counts composed in that
// window (the iteration time is the CPU per frame), with the window's rate and its skipped and
// late ticks (run it under `taskset -c 0,1` for the 2-core check), then stops the engine.
void MeasurePerFrame(benchmark::State& state, pexon::test::EngineProcess& engine, int port) {
  std::this_thread::sleep_for(2s);  // past the start-up scene
  for (auto _ : state) {
    const double before = CpuSeconds(engine.pid());
    std::this_thread::sleep_for(5s);
    const double used = CpuSeconds(engine.pid()) - before;
    const json summary = Ask(port, {{"action", "PERF_SUMMARY"}, {"window_ms", 5000}});
    const json window = summary.is_object() && summary.contains("summary") ? summary["summary"] : json::object();
    const double frames = window.value("new_frames", 0.0);
    state.SetIterationTime(frames > 0 ? used / frames : 0.0);
    state.counters["composed_frames"] = frames;
    // Whether it keeps up: ticks the loop let pass (skipped) or finished late, and the rate.
    state.counters["fps"] = window.value("fps", 0.0);
    state.counters["skipped_frames"] = window.value("skipped_frames", 0.0);
    state.counters["late_frames"] = window.value("late_frames", 0.0);
    state.counters["cpu_percent"] = used / 5.0 * 100.0;
    state.counters["cpu_ms_per_frame"] = frames > 0 ? used / frames * 1e3 : 0.0;
  }
  engine.Signal(SIGTERM);
  engine.Wait(20s);
}

void BM_IdleEngineCpu(benchmark::State& state) {
  pexon::test::TempDir home;
  pexon::test::EngineProcess engine(Options(home));
  if (pexon::test::ListeningPort(engine) == 0) {
    state.SkipWithError("the engine did not start");
    return;
  }
  std::this_thread::sleep_for(2s);  // past the start-up scene
  for (auto _ : state) {
    const double before = CpuSeconds(engine.pid());
    std::this_thread::sleep_for(10s);
    const double used = CpuSeconds(engine.pid()) - before;
    state.SetIterationTime(10.0);
    state.counters["cpu_percent"] = used / 10.0 * 100.0;
  }
  engine.Signal(SIGTERM);
  engine.Wait(20s);
}
BENCHMARK(BM_IdleEngineCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// CPU per composed frame of a started engine: keyed with a stored slide shown, or the camera
// alone (keying off, no slide), also while it records a part with the stand-in microphone.
void StartedEnginePerFrame(benchmark::State& state, bool keyedWithSlide, bool recording = false) {
  pexon::test::TempDir home;
  pexon::test::EngineOptions options = Options(home);
  std::filesystem::create_directories(options.storage);
  if (!keyedWithSlide) {
    pexon::test::EngineProcess engine(options);
    const int port = PortWithDevicesStarted(state, engine);
    if (port == 0) return;
    if (recording) {
      const json started =
          Ask(port, {{"action", "START_RECORDING"}, {"output_dir", (home.path() / "recording").string()}});
      if (!started.is_object() || !started.value("success", false)) {
        state.SkipWithError("the recording did not start");
        return;
      }
    }
    MeasurePerFrame(state, engine, port);
    return;
  }
  std::ofstream(options.storage / ".session.json") << R"({"chroma_key":{"green_screen":"kit"}})";
  if (!TemplateConfigManager::getInstance().loadFromFile(PEXON_BENCH_TEMPLATES)) {
    state.SkipWithError("no template configuration");
    return;
  }
  ::setenv("PEXON_STORAGE_ROOT", options.storage.c_str(), 1);
  PresentationRepository repository;
  auto deck = repository.Create("Bench deck");
  std::optional<SceneData> slide;
  if (deck) slide = repository.AddScene(deck->id, "template2");
  ::unsetenv("PEXON_STORAGE_ROOT");
  if (!deck || !slide) {
    state.SkipWithError("the slide could not be stored");
    return;
  }

  pexon::test::EngineProcess engine(options);
  const int port = PortWithDevicesStarted(state, engine);
  if (port == 0) return;
  // The shell places the camera once it knows the frame; here it covers the frame, as the peer's
  // overlay does.
  const json placed = Ask(port, {{"action", "SET_SCENE_PLACEMENT"},
                                 {"pid", deck->id},
                                 {"sid", slide->id},
                                 {"slots", json::array()},
                                 {"webcam", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}});
  if (!placed.is_object() || !placed.value("success", false)) {
    state.SkipWithError("the camera could not be placed");
    return;
  }
  const json shown =
      Ask(port, {{"action", "SLIDE"}, {"presentation_id", deck->id}, {"slide_id", slide->id}, {"await_outcome", true}});
  if (shown.value("outcome", "") != "applied") {
    state.SkipWithError("the slide was not applied");
    return;
  }
  if (engine.Stdout().find("has no rect yet") != std::string::npos) {
    state.SkipWithError("a layer of the slide is not placed");
    return;
  }
  MeasurePerFrame(state, engine, port);
}

void BM_StartedEngineWithSlidePerFrame(benchmark::State& state) { StartedEnginePerFrame(state, true); }
void BM_StartedEngineCameraOnlyPerFrame(benchmark::State& state) { StartedEnginePerFrame(state, false); }
void BM_StartedEngineRecordingPerFrame(benchmark::State& state) { StartedEnginePerFrame(state, false, true); }

BENCHMARK(BM_StartedEngineWithSlidePerFrame)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartedEngineCameraOnlyPerFrame)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartedEngineRecordingPerFrame)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The whole session at 1920x1080: a slide with a playing video over a whiteboard with its kept
// ink, while a part records with the stand-in microphone. Its figure stands beside the camera-only
// one above. The recording it made is then encoded again by the ffmpeg CLI with libx264 at the
// recorder's settings: the CLI's encode CPU per frame (decode and encode, less decode alone)
// beside the session's own recording cost (recording minus camera-only, same run).
double ChildCpuSeconds(const std::string& command) {
  const auto before = [] {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double start = before();
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return -1.0;
  return before() - start;
}

// The slide's video as the resource `hash`: the file PEXON_BENCH_VIDEO names (the peer script's,
// so both sides decode the same file), else ten seconds of a moving 1920x1080 picture with sound
// made by the CLI. Returns the file, empty when there is none.
std::filesystem::path MakeVideoResource(const std::filesystem::path& resources, const std::string& hash) {
  const std::filesystem::path file = resources / hash / "content.mp4";
  std::filesystem::create_directories(file.parent_path());
  std::error_code error;
  if (const char* given = std::getenv("PEXON_BENCH_VIDEO"); given != nullptr && *given != '\0') {
    return std::filesystem::copy_file(given, file, error) ? file : std::filesystem::path();
  }
  if (ChildCpuSeconds("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i "
                      "sine=frequency=440:sample_rate=48000 -t 10 -c:v libx264 -pix_fmt yuv420p -c:a aac '" +
                      file.string() + "'") < 0) {
    return {};
  }
  return file;
}

void BM_WholeSessionPerFrame(benchmark::State& state) {
  pexon::test::TempDir home;
  pexon::test::EngineOptions options = Options(home);
  const std::filesystem::path resources = options.storage / "Resources";
  const std::string video = "fedcba9876543210fedcba9876543210";
  const std::string board = "b0a4db0a4db0a4d0";
  std::filesystem::create_directories(resources / board);
  if (MakeVideoResource(resources, video).empty()) {
    state.SkipWithError("the ffmpeg CLI did not make the video");
    return;
  }
  if (ChildCpuSeconds("ffmpeg -v error -y -f lavfi -i color=white:size=1920x1080 -frames:v 1 '" +
                      (resources / board / "page-01.png").string() + "'") < 0) {
    state.SkipWithError("the ffmpeg CLI did not make the page");
    return;
  }
  std::ofstream(resources / board / "ink.json")
      << R"({"version":2,"marks":[{"kind":"pen","page":1,"rgb":[255,0,0],"angle":0,"width":0.01,)"
         R"("points":[0.1,0.2,0.3,0.4,0.5,0.3,0.7,0.6,0.9,0.5]}]})";

  pexon::test::EngineProcess engine(options);
  const int port = PortWithDevicesStarted(state, engine);
  if (port == 0) return;
  const auto [pid, sid] = NewSlide(port, "Bench session");
  const json layers[] = {
      Ask(port, {{"action", "SET_LAYER"}, {"pid", pid}, {"sid", sid}, {"layer_id", "background"},
                 {"layer", {{"file_type", "whiteboard"}, {"file_name", "board.png"}, {"resource_hash", board},
                            {"resource_ext", "png"}, {"meta", {{"is_multipage", true}, {"page_count", 1}}}}}}),
      Ask(port, {{"action", "SET_LAYER"}, {"pid", pid}, {"sid", sid}, {"layer_id", "main"}, {"layer", VideoLayer(video)}}),
  };
  for (const json& layer : layers) {
    if (!layer.is_object() || !layer.value("success", false)) {
      state.SkipWithError("the slide could not be built");
      return;
    }
  }
  const json shown =
      Ask(port, {{"action", "SLIDE"}, {"presentation_id", pid}, {"slide_id", sid}, {"await_outcome", true}});
  const std::filesystem::path recording = home.path() / "recording";
  const json started = Ask(port, {{"action", "START_RECORDING"}, {"output_dir", recording.string()}});
  if (shown.value("outcome", "") != "applied" || !started.is_object() || !started.value("success", false)) {
    state.SkipWithError("the slide or the recording did not start");
    return;
  }
  // Loops the video for as long as the measurement runs.
  Ask(port, {{"action", "VIDEO_SET_LOOP"}, {"layer_id", "main"}, {"enabled", true}, {"pid", pid}, {"sid", sid}});
  MeasurePerFrame(state, engine, port);

  // The CLI on the frames the engine recorded, with the recorder's libx264 settings.
  const std::string input = "'" + (recording / "recording.mp4").string() + "'";
  const double decode = ChildCpuSeconds("ffmpeg -v error -threads 1 -i " + input + " -an -f null -");
  const double both = ChildCpuSeconds("ffmpeg -v error -threads 1 -i " + input +
                                      " -an -c:v libx264 -preset veryfast -tune zerolatency -b:v 6250k -bf 0 -g 60 "
                                      "-pix_fmt yuv420p -f null -");
  const std::string frames = [&] {
    std::string out;
    if (FILE* pipe = ::popen(("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                              "stream=nb_read_packets -of csv=p=0 " + input).c_str(), "r")) {
      char buf[64] = {};
      if (std::fgets(buf, sizeof(buf), pipe) != nullptr) out = buf;
      ::pclose(pipe);
    }
    return out;
  }();
  const double count = std::atof(frames.c_str());
  if (decode >= 0 && both >= 0 && count > 0) {
    state.counters["ffmpeg_cli_x264_encode_ms_per_frame"] = (both - decode) / count * 1e3;
    state.counters["recorded_frames"] = count;
  }
}
BENCHMARK(BM_WholeSessionPerFrame)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The keyed frame with a video slide: the camera keyed and placed over the whole frame, as in the
// keyed frame with a slide, and a looping 1920x1080 H.264 video in the slide's main slot (scaled to
// 1200x675). Beside it, in the same run, the decoder's own work: a plain libavcodec loop over the
// same file in this process, its CPU per frame as `decoder_cpu_ms_per_frame`. What the video
// layer adds is this figure less the keyed frame with a slide and less the decoder.
void BM_StartedEngineWithVideoSlidePerFrame(benchmark::State& state) {
  pexon::test::TempDir home;
  pexon::test::EngineOptions options = Options(home);
  std::filesystem::create_directories(options.storage);
  std::ofstream(options.storage / ".session.json") << R"({"chroma_key":{"green_screen":"kit"}})";
  const std::string video = "0123456789abcdef0123456789abcdef";
  const std::filesystem::path file = MakeVideoResource(options.storage / "Resources", video);
  if (file.empty()) {
    state.SkipWithError("no video file");
    return;
  }
  pexon::test::EngineProcess engine(options);
  const int port = PortWithDevicesStarted(state, engine);
  if (port == 0) return;
  const auto [pid, sid] = NewSlide(port, "Bench video");
  const json layer =
      Ask(port, {{"action", "SET_LAYER"}, {"pid", pid}, {"sid", sid}, {"layer_id", "main"}, {"layer", VideoLayer(video)}});
  const json placed = Ask(port, {{"action", "SET_SCENE_PLACEMENT"},
                                 {"pid", pid},
                                 {"sid", sid},
                                 {"slots", json::array({{{"layer_id", "main"}, {"x", 80}, {"y", 135}, {"width", 1200},
                                                         {"height", 675}, {"fit", "contain"}}})},
                                 {"webcam", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}});
  const json shown =
      Ask(port, {{"action", "SLIDE"}, {"presentation_id", pid}, {"slide_id", sid}, {"await_outcome", true}});
  if (!layer.value("success", false) || !placed.value("success", false) || shown.value("outcome", "") != "applied") {
    state.SkipWithError("the video slide could not be shown");
    return;
  }
  Ask(port, {{"action", "VIDEO_SET_LOOP"}, {"layer_id", "main"}, {"enabled", true}, {"pid", pid}, {"sid", sid}});
  if (engine.Stdout().find("has no rect yet") != std::string::npos) {
    state.SkipWithError("a layer of the slide is not placed");
    return;
  }
  MeasurePerFrame(state, engine, port);
  const pexon::bench::PlainDecode decoded = pexon::bench::DecodeWithLibavcodec(file.string());
  if (decoded.ok) state.counters["decoder_cpu_ms_per_frame"] = decoded.CpuMsPerFrame();
}
BENCHMARK(BM_StartedEngineWithVideoSlidePerFrame)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FrameMemcpy(benchmark::State& state) {
  std::vector<unsigned char> from(1920u * 1080u * 4u, 7), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
  }
}
BENCHMARK(BM_FrameMemcpy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
