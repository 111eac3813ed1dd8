// The ink board's layer and the stream's parser, each beside its floor.
//   BM_RenderStrokesWithLaser: 1000 pen strokes of 500 points on a 1920x1080 frame with a fading
//     laser trail, so the layer is rebuilt on every call; floor BM_CopyFrame (one memcpy of a
//     1920x1080 BGRA frame).
//   BM_RenderUnchanged: the same strokes without a trail, nothing changed: one comparison of views;
//     floor BM_CopyFrame.
//   BM_ParseExtend: ParseInkLine of a 512-point "extend"; floor BM_JsonParseExtend
//     (nlohmann::json::parse of the same line).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ink/InkBoard.h"
#include "ink/InkStream.h"

namespace {

using namespace pexon::ink;

const std::string kScene = SceneKey("p", "s");
const SteadyTime kT0 = SteadyTime{} + std::chrono::seconds(1000);
const InkView kView{kScene, {}, {1920, 1080}};

std::unique_ptr<InkBoard> BoardOfStrokes(bool laser) {
  auto board = std::make_unique<InkBoard>(nullptr);
  board->Render(kView, kT0);
  for (int s = 0; s < 1000; ++s) {
    Mark mark;
    mark.id = "s" + std::to_string(s);
    mark.anchor = SceneAnchor{kScene};
    mark.color = {std::uint8_t(s), 40, 200};
    PenShape pen{0.003f, {}};
    const float y0 = 0.05f + 0.9f * float(s % 100) / 100, x0 = 0.05f + 0.08f * float(s / 100);
    for (int i = 0; i < 500; ++i) {
      const float t = float(i) / 499;
      pen.points.push_back({x0 + 0.08f * t, y0 + 0.01f * std::sin(t * 12.f)});
    }
    mark.shape = std::move(pen);
    board->AddMark(std::move(mark));
  }
  if (laser) {
    board->Post(Begin{Tool::laser, "laser", {255, 0, 0}, 0.004f, kScene, {0.2f, 0.5f}});
    std::vector<Point> trail;
    for (int i = 0; i < 100; ++i) trail.push_back({0.2f + 0.006f * float(i), 0.5f + 0.1f * std::sin(float(i) / 10)});
    board->Post(Extend{"laser", trail, false, false});
  }
  board->Update(kT0);
  board->Render(kView, kT0);
  return board;
}

void BM_RenderStrokesWithLaser(benchmark::State& state) {
  auto board = BoardOfStrokes(true);
  const SteadyTime now = kT0 + std::chrono::milliseconds(100);
  std::uint64_t revision = board->layer().revision;
  for (auto _ : state) {
    benchmark::DoNotOptimize(board->Render(kView, now).pixels.data);
  }
  if (board->layer().revision - revision != std::uint64_t(state.iterations())) state.SkipWithError("not rebuilt");
}

void BM_RenderUnchanged(benchmark::State& state) {
  auto board = BoardOfStrokes(false);
  const std::uint64_t revision = board->layer().revision;
  for (auto _ : state) {
    benchmark::DoNotOptimize(board->Render(kView, kT0).revision);
  }
  if (board->layer().revision != revision) state.SkipWithError("rebuilt");
}

void BM_CopyFrame(benchmark::State& state) {
  std::vector<unsigned char> from(1920 * 1080 * 4, 7), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
}

std::string ExtendLine() {
  std::string points;
  for (int i = 0; i < 512; ++i) {
    points += (i ? "," : "") + std::to_string(0.25 + i * 0.001) + "," + std::to_string(0.75 - i * 0.0005);
  }
  return R"({"type":"extend","id":"stroke-42","points":[)" + points + "]}";
}

void BM_ParseExtend(benchmark::State& state) {
  const std::string line = ExtendLine();
  for (auto _ : state) {
    auto parsed = ParseInkLine(line);
    if (!parsed.message) state.SkipWithError("refused");
    benchmark::DoNotOptimize(parsed);
  }
}

void BM_JsonParseExtend(benchmark::State& state) {
  const std::string line = ExtendLine();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(line));
}

}  // namespace

BENCHMARK(BM_RenderStrokesWithLaser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseExtend)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonParseExtend)->Unit(benchmark::kMicrosecond);
