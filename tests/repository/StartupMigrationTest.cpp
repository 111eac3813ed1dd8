/*
 * Checks that an engine started on a storage folder holding an older manifest rewrites that
 * manifest before it prints its output line. The fixture is copied into place, the engine runs
 * until it reports output, and then it is stopped with SIGTERM. Its stdout and the rewritten file
 * are checked afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "repository/RepositoryTestSupport.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// The engine upgrades stored manifests during start-up, before it reads its command line.
TEST(StartupMigration, EngineUpgradesStoredManifestsBeforeTheCommandLine) {
  pexon::test::TempDir home;
  const auto storage = home.path() / "storage";
  const auto manifest = storage / "presentations" / "p2" / "manifest.json";
  repository_test::WriteText(manifest, repository_test::ReadWholeFile(repository_test::FixturePath("migration/v2.manifest.json")));

  pexon::test::EngineOptions options;
  options.home = home.path();
  options.storage = storage;
  pexon::test::EngineProcess engine(options);
  // The output line marks the end of start-up, so the engine is stopped only after migration would
  // have run.
  ASSERT_TRUE(engine.WaitForStdout("  Output: ", 20s)) << engine.Stdout() << engine.Stderr();
  engine.Signal(SIGTERM);
  ASSERT_TRUE(engine.Wait(10s).has_value());

  const std::string out = engine.Stdout();
  const auto migrated = out.find("MigrateManifests: migrated 1 presentations");
  ASSERT_NE(migrated, std::string::npos) << out;
  // The migration message appearing earlier in stdout than the first output line proves the
  // ordering.
  EXPECT_LT(migrated, out.find("  Output: "));
  const json stored = repository_test::ReadJsonFile(manifest);
  EXPECT_EQ(stored["manifestVersion"], 6);
  EXPECT_EQ(stored["slides"][0]["layers"][0]["layer_id"], "content_bg_1");
}

}  // namespace
