// The compositor's start-up step in the engine: bound to the soft GPU, or fatal without its kernels.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "support/EngineProcess.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;
using pexon::test::TempDir;

TEST(CompositorStartUp, BindsTheCompositorToTheGpu) {
  // Starts the engine binary; the start-up must report GPU compositing on the soft GPU within 15
  // s.
  EngineProcess engine;
  ASSERT_TRUE(engine.WaitForStdout("GPU compositing enabled on Pexon Soft GPU", 15s)) << engine.Stdout();
  EXPECT_NE(engine.Stdout().find("MetalCompositor: initialized (1920x1080, max texture dim 16384)"),
            std::string::npos);
  EXPECT_NE(engine.Stdout().find("MetalCompositor: NV12->RGBA pipeline initialized"), std::string::npos);
  // SIGTERM must lead to a normal exit with code 0 within 10 s.
  engine.Signal(SIGTERM);
  auto status = engine.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

TEST(CompositorStartUp, MissingBlendLibraryEndsStartUpWith114) {
  // The engine in a folder of its own with its template configuration and every shader library
  // but the compositor's blend kernels.
  TempDir dir;
  const fs::path binary = dir.path() / "pexon-engine";
  // Copies the binary, the template configuration and each .metallib next to it except
  // CompositeBlend.metallib, so the blend kernels are the only library missing.
  fs::copy_file(EngineProcess::Binary(), binary);
  fs::copy_file(PEXON_TEMPLATE_CONFIG, dir.path() / "template_config.json");
  for (const auto& entry : fs::directory_iterator(EngineProcess::Binary().parent_path())) {
    if (entry.path().extension() == ".metallib" && entry.path().filename() != "CompositeBlend.metallib") {
      fs::copy_file(entry.path(), dir.path() / entry.path().filename());
    }
  }
  EngineOptions options;
  // Runs the copy instead of the built binary, so the engine finds only the libraries in the
  // temporary folder.
  options.binary = binary;
  EngineProcess engine(options);
  auto status = engine.Wait(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  // With the blend library missing, the process ends on its own with code 114, without any signal.
  EXPECT_EQ(status->code, 114);
  const std::string out = engine.Stdout();
  EXPECT_NE(out.find("MetalCompositor: failed to load shader library: "), std::string::npos) << out;
  EXPECT_NE(out.find("FATAL: CompositeEngine init failed: GPU compositor initialization failed on Pexon Soft GPU"),
            std::string::npos)
      << out;
  // Start-up ends before compositing is ever reported as enabled.
  EXPECT_EQ(out.find("GPU compositing enabled"), std::string::npos);
}
