// The page's stream and a resize step, each beside its floor.
//   BM_ServeExtendLines: 64 "extend" lines of 512 points each (and a closing begin/end pair to see
//     them all arrive) sent over a socket pair through ServeInkStream into a board's queue; floor
//     BM_ParseExtendLines (ParseInkLine of the same 64 lines alone).
//   BM_ResizeTwentyTexts: one resize drag step over 20 selected text marks (up to 17 fit tries);
//     floor BM_LayOutTwentyTexts (LayOutText of those 20 texts once).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ink/InkBoard.h"
#include "ink/InkStream.h"
#include "ink/InkText.h"

namespace {

using namespace pexon::ink;

const std::string kScene = SceneKey("p", "s");
const SteadyTime kT0 = SteadyTime{} + std::chrono::seconds(1000);
const InkView kView{kScene, {}, {1920, 1080}};
constexpr int kLines = 64;

std::string ExtendLine(int n) {
  std::string line = R"({"type":"extend","id":"x)" + std::to_string(n) + R"(","points":[)";
  for (int i = 0; i < 512; ++i) {
    line += (i ? "," : "") + std::to_string(0.1 + 0.001 * i) + "," + std::to_string(0.5 + 0.0001 * i);
  }
  return line + "]}\n";
}

void BM_ServeExtendLines(benchmark::State& state) {
  InkBoard board(nullptr);
  board.Render(kView, kT0);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::atomic<bool> running{true};
  std::thread server([&] { ServeInkStream(fds[0], {}, board, running); });
  // The page side drains what the writer sends so it never blocks.
  std::thread drain([&] {
    char sink[4096];
    while (::recv(fds[1], sink, sizeof sink, 0) > 0) {
    }
  });
  std::string lines;
  for (int i = 0; i < kLines; ++i) lines += ExtendLine(i);
  std::uint64_t round = 0;
  for (auto _ : state) {
    const std::string id = "m" + std::to_string(++round);
    const std::string batch = lines + R"({"type":"begin","tool":"pen","id":")" + id +
                              R"(","color":"#ff0000","width":0.005,"presentation":"p","scene":"s","x":0.5,"y":0.5})"
                              "\n" R"({"type":"end","id":")" + id + "\"}\n";
    for (std::size_t sent = 0; sent < batch.size();) {
      const ssize_t n = ::send(fds[1], batch.data() + sent, batch.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += std::size_t(n);
    }
    do {
      board.Update(kT0);
    } while (!board.Find(id));
  }
  running = false;
  server.join();
  ::shutdown(fds[1], SHUT_RDWR);
  drain.join();
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(lines.size()));
}

void BM_ParseExtendLines(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < kLines; ++i) {
    lines.push_back(ExtendLine(i));
    lines.back().pop_back();
  }
  std::size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size() + 1;
  for (auto _ : state) {
    for (const auto& line : lines) benchmark::DoNotOptimize(ParseInkLine(line));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

std::string TextOf(int i) { return "label " + std::to_string(i) + " with a few words"; }

void LoadFonts() { LoadInkFonts(PEXON_INK_FONT_DIR); }

void BM_ResizeTwentyTexts(benchmark::State& state) {
  LoadFonts();
  InkBoard board(nullptr);
  board.Render(kView, kT0);
  for (int i = 0; i < 20; ++i) {
    board.Post(TextPaste{"t" + std::to_string(i), {0, 0, 0}, 0.015f, TextOf(i), kScene,
                         {0.1f + 0.2f * float(i % 4), 0.1f + 0.15f * float(i / 4)}});
  }
  board.Post(SelectAll{});
  board.Update(kT0);
  board.Render(kView, kT0);
  const auto look = board.Look();
  if (!look) {
    state.SkipWithError("nothing selected");
    return;
  }
  // The bottom-right corner, dragged far outwards so the fences cut every try short.
  const cv::Point2d corner = HandleCentre(look->box, {1, 1, false}, 1);
  const auto at = [](cv::Point2d p) { return Point{float(p.x / 1920), float(p.y / 1080)}; };
  board.Apply(Grab{at(corner), kScene, false, false, ""}, kT0);
  bool out = false;
  for (auto _ : state) {
    out = !out;
    board.Apply(Drag{at(corner + (out ? cv::Point2d(600, 500) : cv::Point2d(-40, -30))), false}, kT0);
  }
  board.Apply(Drop{}, kT0);
}

void BM_LayOutTwentyTexts(benchmark::State& state) {
  LoadFonts();
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) texts.push_back(TextOf(i));
  for (auto _ : state) {
    for (const auto& text : texts) benchmark::DoNotOptimize(LayOutText(text, 0.015 * 1920, std::nullopt));
  }
}

}  // namespace

BENCHMARK(BM_ServeExtendLines)->UseRealTime();
BENCHMARK(BM_ParseExtendLines);
BENCHMARK(BM_ResizeTwentyTexts);
BENCHMARK(BM_LayOutTwentyTexts);
