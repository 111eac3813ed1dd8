// One frame tick of playing video layers at 1920x1080 on the soft GPU: the per-tick video update
// (each layer's due picture into its slot) and the composition with its readback, with one and
// with two playing 1920x1080 files. Decoding runs on the files' own threads (measured by the media
// benchmarks). Beside them, memcpy of one frame as the floor. The file is made by the ffmpeg CLI
// on first use.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "composite/CompositeEngine.h"
#include "composite/gpu/IGPUCompositor.h"
#include "logging/Logging.h"
#include "main/factories/EngineGpu.h"
#include "platform/gpu/IGPUDevice.h"
#include "session/SessionConfig.h"

namespace {

constexpr int kW = 1920, kH = 1080;

std::string MediaFile() {
  static const std::string path = [] {
    const auto file = std::filesystem::temp_directory_path() / "pexon-bench-video-1080.mp4";
    if (!std::filesystem::exists(file)) {
      const std::string command =
          "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=20 "
          "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 '" + file.string() + "'";
      if (std::system(command.c_str()) != 0) return std::string();
    }
    return file.string();
  }();
  return path;
}

SceneLayer VideoLayer(const std::string& id, cv::Rect r) {
  SceneLayer l;
  l.layerId = id;
  l.resourceHash = "bench";
  l.resourceExt = "mp4";
  l.fileType = "video";
  l.fileName = "bench.mp4";
  l.assetPath = SessionConfigLoader::Utf8ToWide(MediaFile());
  l.x = r.x, l.y = r.y, l.width = r.width, l.height = r.height;
  l.fit = 2;
  return l;
}

void VideoTick(benchmark::State& state) {
  pexon::logging::InitializeLogging(pexon::logging::LogTo::Stdout);
  if (MediaFile().empty()) {
    state.SkipWithError("ffmpeg could not make the media file");
    return;
  }
  auto gpu = pexon::gpu::OpenEngineGpu();
  CompositeEngine engine({});
  engine.initialize(kW, kH, gpu->Device(), gpu->MakeCompositor());
  SceneData scene;
  scene.presentationId = "bench";
  scene.id = "s";
  scene.layers.push_back(VideoLayer("a", {0, 0, kW, kH}));
  if (state.range(0) == 2) scene.layers.push_back(VideoLayer("b", {kW / 2, kH / 2, kW / 2, kH / 2}));
  engine.updateAssets(scene, {});
  engine.waitForVideoOpens();
  // Until every layer shows pictures.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline &&
         engine.getVideoState(state.range(0) == 2 ? "b" : "a").positionMs < 500) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  IGPUCompositor* readback = engine.gpuCompositor();
  for (auto _ : state) {
    engine.updateVideos();
    auto result = engine.composite(cv::Mat(), nullptr, true);
    auto pixels = readback->takeCompletedReadback(true);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(pixels);
  }
  engine.clearCache({}, {}, std::nullopt);
}
BENCHMARK(VideoTick)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void MemcpyFrame(benchmark::State& state) {
  std::vector<unsigned char> a(size_t(kW) * kH * 4, 1), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(MemcpyFrame)->Unit(benchmark::kMillisecond);

}  // namespace
