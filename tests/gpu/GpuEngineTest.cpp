#include <gtest/gtest.h>

#include <csignal>

#include "support/EngineProcess.h"

using namespace std::chrono_literals;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;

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
