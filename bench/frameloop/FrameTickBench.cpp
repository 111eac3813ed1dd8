// What one frame tick costs an idle engine, pacing sleep left out (the test clock's sleep only
// moves its time): with the camera off, and with a camera picture held while nothing changes.
#include <benchmark/benchmark.h>

#include "frameloop/FrameLoopFakes.h"
#include "pipeline/FramePaceIo.h"

namespace {

using frameloop_test::LoopRig;

void BM_IdleTickCameraOff(benchmark::State& bench) {
  LoopRig rig;
  rig.cameraOff = true;
  rig.camera.running = false;
  pexon::frame::TickState state(rig.context, rig.clock.NowUs());
  pexon::frame::FrameLoopPaceIo io(&rig.clock, &rig.camera);
  for (auto _ : bench) pexon::frame::RunTick(rig.context, state, io, rig.outputs);
  bench.counters["composed"] = rig.composed;
}
BENCHMARK(BM_IdleTickCameraOff);

void BM_IdleTickPictureHeld(benchmark::State& bench) {
  LoopRig rig;
  pexon::frame::TickState state(rig.context, rig.clock.NowUs());
  pexon::frame::FrameLoopPaceIo io(&rig.clock, &rig.camera);
  pexon::frame::RunTick(rig.context, state, io, rig.outputs);  // takes one picture
  rig.camera.stopAtUs = rig.clock.NowUs();                     // then no camera frame ever comes
  for (auto _ : bench) {
    state.fallback.lastFrameAt = rig.clock.SteadyNow();  // keeps the no-frame watchdog quiet
    pexon::frame::RunTick(rig.context, state, io, rig.outputs);
  }
}
BENCHMARK(BM_IdleTickPictureHeld);

}  // namespace

BENCHMARK_MAIN();
