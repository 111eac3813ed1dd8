// Every start-up failure that can be arranged on this machine, one engine run each: the line the
// engine writes and the status it ends with, or, for the failures it survives, that it still
// reaches its command port and stops with 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <fstream>

#include "support/EngineProcess.h"
#include "support/Loopback.h"

using namespace std::chrono_literals;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;
using pexon::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The built engine copied into `folder` with its configuration and every shader library except
// `without`.
fs::path EngineWithout(const fs::path& folder, const std::string& without) {
  const fs::path built = EngineProcess::Binary();
  fs::create_directories(folder);
  fs::copy_file(built, folder / built.filename());
  fs::copy_file(built.parent_path() / "template_config.json", folder / "template_config.json");
  for (const fs::directory_entry& entry : fs::directory_iterator(built.parent_path())) {
    const fs::path name = entry.path().filename();
    if (name.extension() == ".metallib" && name.stem() != without) fs::copy(entry.path(), folder / name);
  }
  return folder / built.filename();
}

struct Row {
  const char* cause;
  // Arranges the cause in a fresh home (its storage folder is <home>/storage).
  std::function<void(const fs::path& home, EngineOptions& options)> arrange;
  // The status of an engine that stops by itself; -1 for one that runs on until SIGTERM (then 0).
  int status;
  std::string line;
};

}  // namespace

TEST(StartUpFailures, EachCauseEndsWithItsStatusAndLine) {
  const std::vector<Row> rows = {
      {"relative storage root",
       [](const fs::path&, EngineOptions& o) { o.env["PEXON_STORAGE_ROOT"] = "relative/storage"; }, 108,
       "INVALID ARGUMENT: PEXON_STORAGE_ROOT must be an absolute path"},
      {"lock file that cannot be opened",
       [](const fs::path& home, EngineOptions&) { fs::create_directories(home / "storage" / "engine.lock"); }, 105,
       "RUNTIME ERROR: could not open "},
      {"template configuration unreadable",
       [](const fs::path& home, EngineOptions& o) {
         o.binary = EngineWithout(home / "engine", "none");
         fs::remove(home / "engine" / "template_config.json");
       },
       1, "Failed to load template_config.json from: "},
      {"value flag without its value", [](const fs::path&, EngineOptions& o) { o.args = {"--fps"}; }, 1,
       "Usage: [--fps F] [--print-every N] [--legacy-vcam] [--font-dir DIR]"},
      {"unknown device mode", [](const fs::path&, EngineOptions& o) { o.env["PEXON_DEVICES"] = "webcam"; }, 108,
       "INVALID ARGUMENT: PEXON_DEVICES=webcam: expected real, stand-in or off"},
      {"no GPU", [](const fs::path&, EngineOptions& o) { o.env["PEXON_SOFT_GPU_NO_DEVICE"] = "1"; }, 114,
       "GPU UNAVAILABLE: no Metal device"},
      {"compositor without its blend library",
       [](const fs::path& home, EngineOptions& o) { o.binary = EngineWithout(home / "engine", "CompositeBlend"); },
       114, "FATAL: CompositeEngine init failed: "},
      {"command port setting that is not a port",
       [](const fs::path&, EngineOptions& o) { o.env["CPP_CAMERA_TCP_PORT"] = "65536"; }, 4,
       "The host cannot reach the engine without its TCP port; stopping the engine"},
      // The engine survives these and says so.
      {"journal folder that is a file",
       [](const fs::path& home, EngineOptions&) {
         fs::create_directories(home / "storage");
         std::ofstream(home / "storage" / "telemetry") << "not a folder";
       },
       -1, "Native performance telemetry suspended until storage recovery succeeds: "},
      {"no font folder", [](const fs::path&, EngineOptions&) {}, -1, "No --font-dir: ink text will not show"},
      {"saved virtual green screen without a person matte",
       [](const fs::path& home, EngineOptions&) {
         fs::create_directories(home / "storage");
         std::ofstream(home / "storage" / ".session.json") << R"({"chroma_key":{"green_screen":"virtual"}})";
       },
       -1, "Session green_screen is virtual but the person matte cannot run ("},
      {"saved matte outside the frame",
       [](const fs::path& home, EngineOptions&) {
         fs::create_directories(home / "storage");
         std::ofstream(home / "storage" / ".session.json")
             << R"({"chroma_key":{"green_screen":"kit","matte_enabled":true,"matte_quad":[0,0,2,0,2,1,0,1]}})";
       },
       -1, "; starting with Auto-fill off"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cause);
    TempDir home;
    EngineOptions options;
    options.home = home.path();
    row.arrange(home.path(), options);
    EngineProcess engine(options);
    if (row.status >= 0) {
      const auto status = engine.Wait(30s);
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(status->exited);
      EXPECT_EQ(status->code, row.status) << engine.Stdout();
      EXPECT_NE(engine.Stdout().find(row.line), std::string::npos) << engine.Stdout();
      // Only a command server that did not start still leads to the frame loop and the ordered
      // stop; every other failure returns before anything runs.
      EXPECT_EQ(engine.Stdout().find("Exit.") != std::string::npos, row.status == 4) << engine.Stdout();
      continue;
    }
    EXPECT_GT(pexon::test::ListeningPort(engine), 0) << engine.Stdout();
    EXPECT_NE(engine.Stdout().find(row.line), std::string::npos) << engine.Stdout();
    engine.Signal(SIGTERM);
    const auto status = engine.Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << engine.Stdout();
  }
}

// Another process holds the lock: the engine says once that it waits, gives up after 11 s and
// ends with 5 before it builds anything.
TEST(StartUpFailures, HeldInstanceLockEndsWithFive) {
  TempDir home;
  fs::create_directories(home.path() / "storage");
  const fs::path lockPath = home.path() / "storage" / "engine.lock";
  const int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EngineOptions options;
  options.home = home.path();
  EngineProcess engine(options);
  const auto status = engine.Wait(40s);
  ::close(held);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 5);
  EXPECT_NE(engine.Stdout().find("another engine holds " + lockPath.string()), std::string::npos) << engine.Stdout();
  EXPECT_EQ(engine.Stdout().find("  Output: "), std::string::npos) << "the command line is never read";
}

// The ordered stop after the frame loop, whatever ended it, and the status of that end: SIGTERM
// ends with 0; a GPU failure on the frame loop (its command buffers fail once the camera runs)
// ends the loop at once with 114. Both stop the command server before the camera, log "Exit."
// after both, and only then say how the program ended.
TEST(EngineShutdown, StopsInOrderWithTheStatusOfWhatEndedIt) {
  struct Case {
    const char* end;
    bool gpuFails;
    int status;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", false, 0, "Program completed normally"},
      {"GPU failure on the frame loop", true, 114, "Program exited with error code 114"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    EngineOptions options;
    options.env["PEXON_TCP_AUTH_TOKEN"] = "stop-tok";
    options.env["PEXON_RESOLUTION"] = "320x180";
    if (c.gpuFails) options.env["PEXON_SOFT_GPU_FAIL_NEXT"] = "1000000";
    EngineProcess engine(options);
    const int port = pexon::test::ListeningPort(engine);
    ASSERT_GT(port, 0) << engine.Stdout();
    const std::string started =
        pexon::test::AskEngine(engine, port, R"({"action":"DEVICES_START","auth_token":"stop-tok"})" "\n");
    EXPECT_NE(started.find("\"success\":true"), std::string::npos) << started;
    if (!c.gpuFails) {
      ASSERT_TRUE(engine.WaitForStdout("[Devices] On: camera and mic", 30s)) << engine.Stdout();
      engine.Signal(SIGTERM);
    }
    const auto status = engine.Wait(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, c.status) << engine.Stdout();
    const std::string out = engine.Stdout();
    const auto listener = out.find("TCP listener stopped");
    const auto camera = out.find("Stopping AVFoundation camera...");
    const auto exitLine = out.find("Exit.");
    ASSERT_NE(listener, std::string::npos) << out;
    ASSERT_NE(camera, std::string::npos) << out;
    ASSERT_NE(exitLine, std::string::npos) << out;
    EXPECT_LT(listener, camera);
    EXPECT_LT(camera, exitLine);
    const auto last = out.find(c.last);
    ASSERT_NE(last, std::string::npos) << out;
    EXPECT_GT(last, exitLine);
  }
}
