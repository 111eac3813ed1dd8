// The intake of one 1920x1080 display picture under an Xvfb the benchmark starts: the grab over
// shared memory, the fit (a frame of the canvas size passes as it is), the slot copy and the
// texture upload, beside one memcpy of a frame of the same size. A frame at 30 fps has 33 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "device/screen/SCKCaptureSource.h"
#include "platform/gpu/MetalDevice.h"
#include "platform/screen/x11/X11Connection.h"
#include "platform/screen/x11/X11ScreenServer.h"
#include "support/XServer.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<unsigned char> from(static_cast<std::size_t>(kWidth) * kHeight * 4, 7);
  std::vector<unsigned char> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(from.size()));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

void BM_DisplayIntake(benchmark::State& state) {
  pexon::test::XServer x(kWidth, kHeight);
  if (!x.ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  setenv("DISPLAY", x.name().c_str(), 1);
  MetalDevice gpu;
  gpu.initialize();
  SCKCaptureSource source(pexon::screen::X11ScreenServer::Create());
  if (!source.initializeMonitor(&gpu, 0, kWidth, kHeight)) {
    state.SkipWithError("the display could not be initialized");
    return;
  }
  pexon::screen::x11::Connection connection;
  cv::Mat grabbed;
  for (auto _ : state) {
    if (!connection.grab(connection.root(), 0, 0, kWidth, kHeight, grabbed)) {
      state.SkipWithError("grab failed");
      break;
    }
    source.onFrameReceived(grabbed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 4);
  source.shutdown();
  unsetenv("DISPLAY");
}
BENCHMARK(BM_DisplayIntake)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
