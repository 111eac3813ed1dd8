// The engine opens the journal at start-up (purging it on opt-out) and drains it at exit.
#include <csignal>
#include <chrono>
#include <map>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "journal/JournalTestSupport.h"
#include "support/EngineProcess.h"

namespace fs = std::filesystem;
using namespace journal_test;
using namespace std::chrono_literals;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;
using pexon::test::TempDir;

namespace {

struct Files {
  // Each member holds one of the four journal files' content, or nullopt when that file is absent.
  std::optional<std::string> journal, active, acks, losses;
};

// Seeds all four files: one pending journal line "kept", one open start in the active map, one old
// acknowledgement and a loss count of 2, so each test can see which of them start-up changed.
void Populate(const fs::path& storage) {
  const fs::path journal = storage / "telemetry" / "native-performance.jsonl";
  json active = json::object();
  active["scene_assets|lost"] = ActiveMember("lost", "obs-lost");
  WriteFile(journal, JournalLine("kept") + "\n");
  WriteFile(journal.native() + ".active", active.dump() + "\n");
  WriteFile(journal.native() + ".acks", "[\"old\"]\n");
  WriteFile(journal.native() + ".losses", "2");
}

Files Read(const fs::path& storage) {
  const fs::path journal = storage / "telemetry" / "native-performance.jsonl";
  return {ReadFile(journal), ReadFile(journal.native() + ".active"), ReadFile(journal.native() + ".acks"),
          ReadFile(journal.native() + ".losses")};
}

// Starts the engine on `home`, waits until it has passed start-up, and stops it.
void RunEngine(const TempDir& home, std::map<std::string, std::optional<std::string>> env) {
  EngineOptions options;
  options.home = home.path();
  options.env = std::move(env);
  EngineProcess engine(options);
  // "Log interval" on stdout is the marker for start-up being past; the stdout is printed if it
  // never appears.
  ASSERT_TRUE(engine.WaitForStdout("Log interval", 20s)) << engine.Stdout();
  // SIGTERM lets the engine run its exit drain, and the exit code must be 0.
  engine.Signal(SIGTERM);
  const auto status = engine.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0) << engine.Stdout();
}

}  // namespace

// The value "0" purges: the journal and acks end up empty, the active map becomes "{}\n" and the
// loss count "0".
TEST(EngineJournal, OptOutWithZeroPurgesEveryFile) {
  TempDir home;
  const fs::path storage = home.path() / "storage";
  Populate(storage);
  RunEngine(home, {{"PEXON_PERFORMANCE_ENABLED", "0"}, {"PEXON_PERFORMANCE_SOURCE_CONTEXT", kSource}});
  const Files files = Read(storage);
  EXPECT_EQ(files.journal, "");
  EXPECT_EQ(files.active, "{}\n");
  EXPECT_EQ(files.acks, "");
  EXPECT_EQ(files.losses, "0");
}

// The value "false" only disables: all four files stay byte for byte as seeded, unlike "0" above.
TEST(EngineJournal, FalseDisablesWithoutPurging) {
  TempDir home;
  const fs::path storage = home.path() / "storage";
  Populate(storage);
  const Files before = Read(storage);
  RunEngine(home, {{"PEXON_PERFORMANCE_ENABLED", "false"}, {"PEXON_PERFORMANCE_SOURCE_CONTEXT", kSource}});
  const Files after = Read(storage);
  EXPECT_EQ(after.journal, before.journal);
  EXPECT_EQ(after.active, before.active);
  EXPECT_EQ(after.acks, before.acks);
  EXPECT_EQ(after.losses, before.losses);
}

// With telemetry enabled, the seeded open start is recovered as an interrupted record in the
// journal and the active map is emptied.
TEST(EngineJournal, EnabledStartUpRecoversTheInterruptedStart) {
  TempDir home;
  const fs::path storage = home.path() / "storage";
  Populate(storage);
  RunEngine(home, {{"PEXON_PERFORMANCE_SOURCE_CONTEXT", kSource}});
  const Files files = Read(storage);
  ASSERT_TRUE(files.journal.has_value());
  EXPECT_NE(files.journal->find("\"outcome\":\"interrupted\""), std::string::npos);
  EXPECT_EQ(files.active, "{}\n");
}

TEST(EngineJournal, AnUnreadableJournalOnlySuspendsTelemetry) {
  TempDir home;
  const fs::path storage = home.path() / "storage";
  // A negative loss count is the only file written; it makes recovery fail.
  WriteFile(storage / "telemetry" / "native-performance.jsonl.losses", "-1");
  EngineOptions options;
  options.home = home.path();
  options.env = {{"PEXON_PERFORMANCE_SOURCE_CONTEXT", kSource}};
  EngineProcess engine(options);
  ASSERT_TRUE(engine.WaitForStdout("Log interval", 20s)) << engine.Stdout();
  // Recovery failure suspends telemetry with this message but does not stop the engine, which
  // still starts and exits with code 0.
  EXPECT_NE(engine.Stdout().find("Native performance telemetry suspended until storage recovery succeeds: "
                                 "native performance incident history could not be recovered"),
            std::string::npos);
  engine.Signal(SIGTERM);
  const auto status = engine.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}
