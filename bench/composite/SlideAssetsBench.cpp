// Showing a slide of four 4000x3000 JPEG photos after the preloader prepared them, beside the same
// slide cold; and one capture-source update with four screen captures, beside one copy of a
// 1920x1080 BGRA frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "BenchPhoto.h"
#include "composite/CompositeEngine.h"
#include "presentation/SceneData.h"

namespace {

// A storage folder with four photo-like 4000x3000 JPEGs in Resources/photo<i>/content.jpg.
const std::filesystem::path& Storage() {
  // The lambda runs once per process because `root` is a function-local static, so the four photos
  // are written and the storage root is set on the first call only; later calls return the same
  // path.
  static const std::filesystem::path root = [] {
    // The folder sits at a fixed place under the temp directory and is never removed, so each new
    // process writes the four JPEGs over the same files.
    const auto dir = std::filesystem::temp_directory_path() / "pexon-bench-slide-assets";
    for (int i = 0; i < 4; ++i) {
      const auto folder = dir / "Resources" / ("photo" + std::to_string(i));
      std::filesystem::create_directories(folder);
      bench_photo::WritePhotoJpeg(folder / "content.jpg");
    }
    // The variable is exported with overwrite, so it replaces any storage root already in the
    // environment for the rest of the process, and only after all four photos exist.
    setenv("PEXON_STORAGE_ROOT", dir.c_str(), 1);
    return dir;
  }();
  return root;
}

SceneData PhotoSlide() {
  // Called only for its side effect: the photos and the storage root must exist before the scene
  // names them.
  Storage();
  SceneData scene;
  scene.type = "SLIDE";
  scene.presentationId = "bench";
  scene.id = "photos";
  for (int i = 0; i < 4; ++i) {
    SceneLayer layer;
    layer.layerId = "photo" + std::to_string(i);
    // The hash equals the layer id, "photo0" to "photo3", which matches the Resources/photo<i>
    // folders that Storage writes, and "jpg" matches their content.jpg.
    layer.resourceHash = layer.layerId;
    layer.resourceExt = "jpg";
    layer.fileType = "image";
    layer.fileName = layer.layerId + ".jpg";
    // The four layers tile the 1920x1080 frame as a 2x2 grid of 960x540 quarters; for example, i =
    // 3 gives x = 960, y = 540 and zIndex 13.
    layer.x = (i % 2) * 960, layer.y = (i / 2) * 540, layer.width = 960, layer.height = 540, layer.zIndex = 10 + i;
    scene.layers.push_back(layer);
  }
  return scene;
}

// arg 1: the pictures were prepared by a preload first; arg 0: cold. Each run decodes four large
// photos, so a few iterations are enough.
void BM_ShowPhotoSlide(benchmark::State& state) {
  const SceneData scene = PhotoSlide();
  const bool preloaded = state.range(0) == 1;
  for (auto _ : state) {
    // A new engine is built each iteration, so the cold case (arg 0) never benefits from an
    // earlier run's prepared pictures; building it and preloading are outside the timing.
    state.PauseTiming();
    auto engine = std::make_unique<CompositeEngine>(CompositeEngine::ImageLoader());
    if (preloaded && !engine->preloadAssets(scene, {})) state.SkipWithError("preload incomplete");
    state.ResumeTiming();
    // Only updateAssets is timed, and any nonzero result counts as a failed slide.
    if (engine->updateAssets(scene, {}) != 0) state.SkipWithError("slide not applied");
    // The engine is destroyed with timing paused, so its teardown is not in the figure.
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ShowPhotoSlide)->Arg(1)->Arg(0)->ArgName("preloaded")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A capture that is always running and has a new frame on every look.
class RunningCapture : public ICaptureSource {
 public:
  bool initializeMonitor(IGPUDevice*, int, int, int) override { return true; }
  bool initializeWindow(IGPUDevice*, const std::string&, int, int) override { return true; }
  // The state goes to 2 on start, 1 on pause and 0 on shutdown, and it starts at 1.
  void startCapture() override { state_ = 2; }
  void pauseCapture() override { state_ = 1; }
  void shutdown() override { state_ = 0; }
  int state() const override { return state_; }
  int refreshState() override { return state_; }
  cv::Mat getLatestFrame() const override { return {}; }
  bool hasNewFrame() const override { return true; }
  bool isTargetAlive() const override { return true; }
  // `seq_` is mutable and atomic, so this const method can count up on every call (1, 2, 3, …);
  // together with hasNewFrame always being true, every update sees a fresh frame.
  std::uint64_t frameSeq() const override { return ++seq_; }
  int canvasWidth() const override { return 1920; }
  int canvasHeight() const override { return 1080; }
  CaptureTargetKind targetKind() const override { return CaptureTargetKind::kMonitor; }
  int captureWidth() const override { return 1920; }
  int captureHeight() const override { return 1080; }
  ContentViewport contentViewport() const override { return {}; }
  bool hasAudio() const override { return false; }
  void setAudioBufferCallback(AudioBufferCallback) override {}

 private:
  std::atomic<int> state_{1};
  mutable std::atomic<std::uint64_t> seq_{0};
};

void BM_UpdateFourCaptures(benchmark::State& state) {
  CompositeEngine engine{CompositeEngine::ImageLoader()};
  std::vector<MonitorInfo> monitors;
  // Four 1920x1080 monitors with device ids disp-0 to disp-3; the sixth field is true for the
  // first one only.
  for (int i = 0; i < 4; ++i) monitors.push_back({i, "disp-" + std::to_string(i), "Display", 1920, 1080, i == 0, {}, {}});
  CompositeEngine::CapturePlatform platform;
  platform.createSource = [] { return std::make_unique<RunningCapture>(); };
  // The lambda captures its own copy of the list, so each enumeration returns the same four
  // entries.
  platform.enumerateMonitors = [monitors] { return monitors; };
  platform.resolveMonitor = [](const std::string& id, const std::string& name, const std::vector<MonitorInfo>& list) {
    return pexon::capture_platform::MatchMonitor(id, name, list);
  };
  // A window handle resolves to itself, and the other two arguments are ignored.
  platform.resolveWindow = [](const std::string& handle, const std::string&, const std::string&) {
    return std::optional<std::string>(handle);
  };
  platform.now = [] { return std::chrono::steady_clock::now(); };
  engine.bindCapturePlatform(std::move(platform));
  SceneData scene;
  scene.type = "SLIDE";
  scene.presentationId = "bench";
  scene.id = "screens";
  for (int i = 0; i < 4; ++i) {
    SceneLayer layer;
    layer.layerId = "screen" + std::to_string(i);
    layer.fileType = "screen";
    layer.fileName = "Screen";
    // Each layer names a different monitor, so the scene should yield four captures, which is
    // checked just below.
    layer.monitorDeviceId = monitors[size_t(i)].deviceId;
    layer.x = (i % 2) * 960, layer.y = (i / 2) * 540, layer.width = 960, layer.height = 540, layer.zIndex = 10 + i;
    scene.layers.push_back(layer);
  }
  if (engine.updateAssets(scene, {}) != 0) state.SkipWithError("slide not applied");
  if (engine.captureRuntimeSnapshot().captures.size() != 4) state.SkipWithError("captures not made");
  // Only the per-tick capture update is timed, in microseconds.
  for (auto _ : state) engine.updateCaptureSources();
}
BENCHMARK(BM_UpdateFourCaptures)->Unit(benchmark::kMicrosecond);

// The floor: one copy of a 1920x1080 BGRA frame.
void BM_CopyBgraFrame(benchmark::State& state) {
  std::vector<uint8_t> from(size_t(1920) * 1080 * 4, 7), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyBgraFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
