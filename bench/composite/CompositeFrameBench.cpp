// One composed frame of a realistic scene at 1920x1080 on the soft GPU, through the compositor
// engine: the camera picture uploaded from the CPU under a full-frame slide with a window for the
// presenter, a circular camera inset, two text tiles, and the readback of the result. Beside it,
// memcpy of one frame as the physical floor. Run with PEXON_SOFT_GPU_THREADS=2 to see a two-core
// machine.
//
// Animated frames beside them: a crossfade frame (the outgoing and the incoming slide drawn as two
// layer sets and blended) against a plain frame of the same slide, and a full-width marquee of
// four text tiles.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "composite/CompositeEngine.h"
#include "composite/Marquee.h"
#include "composite/sources/ImageSources.h"
#include "composite/sources/LiveSources.h"
#include "logging/Logging.h"
#include "main/factories/EngineGpu.h"
#include "composite/gpu/IGPUCompositor.h"

namespace {

constexpr int kW = 1920, kH = 1080;

cv::Mat Picture(int w, int h, int alpha) {
  cv::Mat m(h, w, CV_8UC4);
  cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(256));
  std::vector<cv::Mat> ch;
  cv::split(m, ch);
  if (alpha >= 0) ch[3].setTo(alpha);
  for (int c = 0; c < 3; ++c) cv::min(ch[c], ch[3], ch[c]);  // premultiplied
  cv::merge(ch, m);
  return m;
}

AssetLayer Layer(std::shared_ptr<ILayerSource> source, cv::Rect rect, int fit, int z) {
  AssetLayer layer;
  layer.layerId = "layer" + std::to_string(z);
  layer.x = rect.x, layer.y = rect.y, layer.width = rect.width, layer.height = rect.height;
  layer.fit = fit;
  layer.z = z;
  layer.source = std::move(source);
  return layer;
}

class Engine : public CompositeEngine {
 public:
  Engine() : CompositeEngine(ImageLoader()) {}
  using CompositeEngine::installLayerSet;
};

// The compositor engine on the soft GPU at 1920x1080, composing over an uploaded camera picture
// and reading every frame back.
struct BenchEngine {
  BenchEngine() {
    pexon::logging::InitializeLogging(pexon::logging::LogTo::Stdout);
    auto compositor = gpu->MakeCompositor();
    readback = compositor.get();
    engine.initialize(kW, kH, gpu->Device(), std::move(compositor));
  }
  void Frame() {
    engine.setReadbackRequested(true);
    auto result = engine.composite(camera, nullptr, true);
    auto pixels = readback->takeCompletedReadback(true);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(pixels);
  }

  std::unique_ptr<pexon::gpu::EngineGpu> gpu = pexon::gpu::OpenEngineGpu();
  Engine engine;
  IGPUCompositor* readback = nullptr;
  const cv::Mat camera = Picture(kW, kH, 255);
};

void BM_ComposeSceneWithReadback(benchmark::State& state) {
  BenchEngine bench;
  Engine& engine = bench.engine;
  auto frame = [&bench] { bench.Frame(); };

  // A slide with a transparent window where the presenter stands.
  cv::Mat slide = Picture(kW, kH, 255);
  slide(cv::Rect(1200, 200, 640, 800)).setTo(cv::Scalar::all(0));
  const std::vector<cv::Mat> titleTiles = {Picture(1400, 120, -1), Picture(600, 120, -1)};
  const std::vector<cv::Mat> captionTiles = {Picture(900, 60, -1)};
  std::vector<AssetLayer> layers;
  layers.push_back(Layer(std::make_shared<WebcamSource>(), {0, 0, kW, kH - 1}, 1, 0));
  layers.push_back(Layer(std::make_shared<ImageSource>(slide), {0, 0, kW, kH}, 0, 1));
  layers.push_back(Layer(std::make_shared<TextTileSource>(titleTiles, ScrollAxis::Horizontal), {80, 860, 1400, 120}, 0, 2));
  layers.push_back(Layer(std::make_shared<TextTileSource>(captionTiles, ScrollAxis::Horizontal), {80, 990, 900, 60}, 0, 3));
  AssetLayer inset = Layer(std::make_shared<WebcamSource>(), {1500, 60, 360, 360}, 1, 4);
  inset.circleClip = true;
  layers.push_back(inset);
  engine.installLayerSet(CompositeEngine::LayerSet::Of(layers));

  for (int i = 0; i < 6; ++i) frame();
  for (auto _ : state) frame();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComposeSceneWithReadback)->Unit(benchmark::kMillisecond)->UseRealTime();

// A storage folder with two full-frame slide pictures, and two scenes of one presentation that
// show them.
struct TwoSlides {
  TwoSlides() {
    char pattern[] = "/tmp/pexon-bench-XXXXXX";
    root = mkdtemp(pattern);
    setenv("PEXON_STORAGE_ROOT", root.c_str(), 1);
    for (const char* hash : {"slide_a", "slide_b"}) {
      std::filesystem::create_directories(root / "Resources" / hash);
      cv::imwrite((root / "Resources" / hash / "content.png").string(), Picture(kW, kH, 255));
    }
  }
  ~TwoSlides() {
    unsetenv("PEXON_STORAGE_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  static SceneData Scene(const std::string& id, const std::string& hash) {
    SceneLayer picture;
    picture.layerId = "slide";
    picture.fileType = "image";
    picture.resourceHash = hash;
    picture.resourceExt = "png";
    picture.width = kW, picture.height = kH, picture.fit = 2;
    SceneLayer camera;
    camera.layerId = "camera";
    camera.kind = LayerType::Webcam;
    camera.x = 1400, camera.y = 560, camera.width = 480, camera.height = 480, camera.zIndex = 1;
    camera.clipShape = "circle";
    SceneData scene;
    scene.presentationId = "bench";
    scene.id = id;
    scene.layers = {picture, camera};
    return scene;
  }
  std::filesystem::path root;
};

// Every measured frame is the first of a crossfade (arg 1) or a plain frame of the same scenes
// (arg 0); the scene changes between frames are not measured.
void BM_ComposeCrossfadeFrame(benchmark::State& state) {
  pexon::logging::InitializeLogging(pexon::logging::LogTo::Stdout);
  TwoSlides slides;
  BenchEngine bench;
  Engine& engine = bench.engine;
  auto frame = [&bench] { bench.Frame(); };
  const bool crossfade = state.range(0) == 1;
  const SceneData scenes[2] = {TwoSlides::Scene("a", "slide_a"), TwoSlides::Scene("b", "slide_b")};
  int next = 0;
  auto change = [&] {
    engine.updateAssets(scenes[next], {});
    next ^= 1;
    // A plain frame: let the crossfade run out first.
    if (!crossfade) {
      while (engine.transitionRunning()) frame();
    }
  };
  for (int i = 0; i < 4; ++i) change(), frame();
  for (auto _ : state) {
    state.PauseTiming();
    change();
    state.ResumeTiming();
    frame();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComposeCrossfadeFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A news ticker: four tiles, 2600 px of text, scrolling across the whole width.
void BM_ComposeMarqueeFrame(benchmark::State& state) {
  BenchEngine bench;
  Engine& engine = bench.engine;
  auto frame = [&bench] { bench.Frame(); };

  const std::vector<cv::Mat> tiles = {Picture(800, 80, -1), Picture(700, 80, -1), Picture(600, 80, -1),
                                      Picture(500, 80, -1)};
  auto source = std::make_shared<TextTileSource>(tiles, ScrollAxis::Horizontal);
  AssetLayer ticker = Layer(source, {0, 980, 2600, 80}, 0, 2);
  SceneLayer scene;
  scene.layerId = "ticker";
  scene.motionLoop = "scroll-h";
  scene.speed = 90;
  scene.gap = 200;
  ticker.marquee = pexon::text_scroll::MarqueeOf(scene, source->tileExtents(), cv::Size(kW, kH));
  // Over the same slide and camera inset as the plain frame above.
  AssetLayer inset = Layer(std::make_shared<WebcamSource>(), {1400, 560, 480, 480}, 0, 1);
  inset.circleClip = true;
  engine.installLayerSet(CompositeEngine::LayerSet::Of(
      {Layer(std::make_shared<ImageSource>(Picture(kW, kH, 255)), {0, 0, kW, kH}, 2, 0), inset, ticker}));

  for (int i = 0; i < 6; ++i) frame();
  for (auto _ : state) frame();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComposeMarqueeFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<uint8_t> from(size_t(kW) * kH * 4, 7), to(size_t(kW) * kH * 4);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(from.size()));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
