/*
 * Runs the built engine as a child process and checks the GPU start-up step through its stdout and
 * exit status. With a GPU it reports the device, starts the keyer and exits with code 0 on
 * SIGTERM. Without a device, or without the camera canvas or keyer shader libraries, start-up ends
 * with code 114. For the shader cases, EngineWithShaders makes a private copy of the binary beside
 * only the chosen .metallib files.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "support/EngineProcess.h"

using namespace std::chrono_literals;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;

// Waits first for the device line, then checks the hardware line that comes before it, then waits
// for the keyer line, before sending SIGTERM.
TEST(EngineGpuStep, ReportsTheGpuAndRunsOn) {
  EngineProcess engine;
  ASSERT_TRUE(engine.WaitForStdout("MetalDevice: initialized on 'Pexon Soft GPU'", 15s)) << engine.Stdout();
  EXPECT_NE(engine.Stdout().find("  Hardware: Metal GPU: Pexon Soft GPU"), std::string::npos);
  // The camera canvas opened and the keyer started with their shader libraries.
  ASSERT_TRUE(engine.WaitForStdout("MetalChromaKey: initialized successfully", 15s)) << engine.Stdout();
  engine.Signal(SIGTERM);
  auto status = engine.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

// The environment variable makes the software GPU report no device. Start-up then prints the
// hardware, cause and policy lines and exits with 114.
TEST(EngineGpuStep, NoGpuEndsStartUpWith114) {
  EngineOptions options;
  options.env["PEXON_SOFT_GPU_NO_DEVICE"] = "1";
  EngineProcess engine(options);
  auto status = engine.Wait(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 114);
  const std::string out = engine.Stdout();
  EXPECT_NE(out.find("  Hardware: No Metal GPU available"), std::string::npos) << out;
  EXPECT_NE(out.find("GPU UNAVAILABLE: no Metal device (No Metal GPU available)"), std::string::npos) << out;
  EXPECT_NE(out.find("The engine draws only on the GPU; it stops without one"), std::string::npos) << out;
}

namespace {

// An engine copied into a folder of its own with only some of its shader libraries.
std::filesystem::path EngineWithShaders(const pexon::test::TempDir& dir, std::initializer_list<const char*> shaders) {
  // The binary, template_config.json and each named shader are copied from the build folder.
  // copy_file throws if a source is absent or a target already exists, so each case needs a fresh
  // TempDir.
  const std::filesystem::path built = EngineProcess::Binary();
  const std::filesystem::path folder = dir.path() / "engine";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(built, folder / built.filename());
  std::filesystem::copy_file(built.parent_path() / "template_config.json", folder / "template_config.json");
  for (const char* shader : shaders) {
    const std::string file = std::string(shader) + ".metallib";
    std::filesystem::copy_file(built.parent_path() / file, folder / file);
  }
  return folder / built.filename();
}

}  // namespace

// Without CameraCanvas the canvas fails first and nothing is logged before the fatal line. Without
// BeautyPass the keyer logs its load failure, then start-up stops.
TEST(EngineGpuStep, MissingCanvasOrKeyerShadersEndStartUpWith114) {
  struct Case {
    std::initializer_list<const char*> shaders;
    const char* logged;
    const char* fatal;
  };
  const Case cases[] = {
      {{"ChromaKeyCompute", "BeautyPass", "BeautySmoothBase"}, "",
       "GPU UNAVAILABLE: the Metal camera canvas did not open: cannot load the camera canvas shader "
       "CameraCanvas.metallib: "},
      {{"CameraCanvas", "ChromaKeyCompute", "BeautySmoothBase"}, "MetalChromaKey: failed to load BeautyPass library: ",
       "GPU UNAVAILABLE: the Metal chroma keyer did not start (see the log above)"},
  };
  for (const Case& c : cases) {
    pexon::test::TempDir dir;
    EngineOptions options;
    options.binary = EngineWithShaders(dir, c.shaders);
    EngineProcess engine(options);
    auto status = engine.Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 114);
    const std::string out = engine.Stdout();
    // For the first case `logged` is empty; find("") returns 0, so the check always passes.
    EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    EXPECT_NE(out.find(c.fatal), std::string::npos) << out;
  }
}
