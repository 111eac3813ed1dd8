// The preview in a running engine with stand-in devices: attach answers the engine's pid, frames
// rise in the notify block, hide, mirror, detach and re-attach, and SIGTERM removes every name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "output/preview/PreviewChannel.h"
#include "platform/ipc/posix/PosixSharedMemory.h"
#include "support/EngineProcess.h"
#include "support/Loopback.h"
#include "support/TokenEngine.h"
#include "support/Sanitizers.h"

using pexon::test::TokenEngine;
using namespace std::chrono_literals;
using namespace pexon::preview;
using nlohmann::json;
using pexon::ipc::PosixSharedMemory;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;

namespace {

constexpr const char* kToken = "preview-tok";

bool Exists(const std::string& name) {
  struct stat st{};
  return ::stat(("/dev/shm/" + name).c_str(), &st) == 0;
}

template <class F>
bool WaitUntil(F condition, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout * pexon::test::kSlowBuildFactor;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Positions of the texts in `out`, in order; npos when one is missing or out of order.
bool InOrder(const std::string& out, std::initializer_list<std::string> texts) {
  size_t at = 0;
  for (const std::string& t : texts) {
    at = out.find(t, at);
    if (at == std::string::npos) return false;
    at += t.size();
  }
  return true;
}

TEST(PreviewEngineTest, AttachPublishesFramesAndTheNamesGoWithTheEngine) {
  EngineOptions options;
  TokenEngine e(options, kToken);
  ASSERT_GT(e.port, 0) << e.engine.Stdout();
  ASSERT_NE(e.Send({{"action", "DEVICES_START"}}).find("\"success\":true"), std::string::npos);

  const std::string pid = std::to_string(e.engine.pid());
  const std::string name = "PxNP_" + pid;
  EXPECT_EQ(e.Send({{"action", "PREVIEW_ATTACH"}, {"mirror", 0}}), R"({"pid":)" + pid + R"(,"success":true})");
  ASSERT_TRUE(e.engine.WaitForStdout("PreviewSurfaceMac: first frame submitted (1920x1080, flip=false, bgra=false)", 20s))
      << e.engine.Stdout();
  EXPECT_TRUE(InOrder(e.engine.Stdout(), {"  POSIX SHM ready: " + name + " (4.0 KB)",
                                        "PreviewSurfaceMac: serving surfaces as 'pexon.preview.surfaces." + pid + "'",
                                        "PreviewSurfaceMac: attached (mirror=false), notify shm '" + name + "'",
                                        "PreviewSurfaceMac: surface trio created 1920x1080 gen=1 ids=(",
                                        "PreviewSurfaceMac: first frame submitted (1920x1080, flip=false, bgra=false)"}))
      << e.engine.Stdout();
  // The command's own line follows the attach (the frame loop may draw before it is written).
  EXPECT_TRUE(InOrder(e.engine.Stdout(), {"PreviewSurfaceMac: attached (mirror=false), notify shm '" + name + "'",
                                        "PREVIEW_ATTACH: mirror=false -> true"}));

  struct stat st{};
  ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Exists("sem." + name + "_Frame"));
  EXPECT_TRUE(Exists("sem." + name + "_Resize"));

  PosixSharedMemory block;
  ASSERT_TRUE(block.open(name, PosixSharedMemory::Access::ReadWrite));
  const uint8_t start[8] = {0x50, 0x4E, 0x58, 0x50, 0x04, 0, 0, 0};
  EXPECT_EQ(std::memcmp(block.data(), start, 8), 0);
  std::optional<HeaderFields> first;
  ASSERT_TRUE(WaitUntil([&] {
    first = ReadHeader(block.data());
    return first && first->frameSequence > 0;
  }, 5s));
  // The header names the trio it serves: the first (gen=1), or a later one when the engine rebuilt
  // the trio because a busy machine kept its slots from coming back in time.
  EXPECT_GE(first->generation, 1u);
  EXPECT_NE(e.engine.Stdout().find("PreviewSurfaceMac: surface trio created 1920x1080 gen=" +
                                 std::to_string(first->generation) + " ids=("),
            std::string::npos);
  EXPECT_EQ(first->width, 1920);
  EXPECT_EQ(first->height, 1080);
  EXPECT_EQ(first->flags, kFlagPresenting);
  EXPECT_EQ(BlockWord(block.data(), kOffSeqLock).load() % 2, 0u);
  ASSERT_TRUE(WaitUntil([&] {
    const auto h = ReadHeader(block.data());
    return h && h->frameSequence > first->frameSequence;
  }, 5s)) << "the sequence does not rise";

  // Hidden: flags 0 and the sequence stops.
  EXPECT_EQ(e.Send({{"action", "PREVIEW_VISIBLE"}, {"visible", false}}), R"({"success":true})");
  std::optional<HeaderFields> hidden;
  ASSERT_TRUE(WaitUntil([&] {
    hidden = ReadHeader(block.data());
    return hidden && hidden->flags == 0;
  }, 5s));
  std::this_thread::sleep_for(300ms);  // frames would have come in this time
  EXPECT_EQ(ReadHeader(block.data())->frameSequence, hidden->frameSequence);
  EXPECT_EQ(e.Send({{"action", "PREVIEW_VISIBLE"}, {"visible", true}}), R"({"success":true})");
  EXPECT_EQ(e.Send({{"action", "PREVIEW_MIRROR"}, {"mirror", 1}}), R"({"success":true})");
  const json wrong = json::parse(e.Send({{"action", "PREVIEW_MIRROR"}, {"mirror", "on"}}));
  EXPECT_EQ(wrong.value("success", true), false);
  EXPECT_EQ(wrong.value("error", std::string()).rfind("Internal error:", 0), 0u);

  // Detach, then a new attach: its first frame makes the next generation.
  EXPECT_EQ(e.Send({{"action", "PREVIEW_DETACH"}}), R"({"success":true})");
  ASSERT_TRUE(e.engine.WaitForStdout("PreviewSurfaceMac: detached", 10s));
  EXPECT_EQ(ReadHeader(block.data())->flags, 0u);
  EXPECT_EQ(e.Send({{"action", "PREVIEW_ATTACH"}, {"mirror", 1}}), R"({"pid":)" + pid + R"(,"success":true})");
  ASSERT_TRUE(e.engine.WaitForStdout("PreviewSurfaceMac: surface trio created 1920x1080 gen=2 ids=(", 20s))
      << e.engine.Stdout();
  ASSERT_TRUE(e.engine.WaitForStdout("PreviewSurfaceMac: first frame submitted (1920x1080, flip=true, bgra=false)", 20s));
  block.close();

  e.engine.Signal(SIGTERM);
  const auto status = e.engine.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_FALSE(Exists(name));
  EXPECT_FALSE(Exists("sem." + name + "_Frame"));
  EXPECT_FALSE(Exists("sem." + name + "_Resize"));
}

}  // namespace
