// The journal's commands on a running engine over loopback TCP, across kill -9 and restart.
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "journal/JournalTestSupport.h"
#include "support/EngineProcess.h"
#include "support/Loopback.h"
#include "support/Wait.h"

namespace fs = std::filesystem;
using namespace journal_test;
using namespace std::chrono_literals;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;
using pexon::test::TempDir;

namespace {

// The same token is given to the engine through PEXON_TCP_AUTH_TOKEN and added to every command.
constexpr const char* kToken = "journal-token-1";

// Sends one request line and reads the reply up to the engine's close.
std::string Request(int port, const json& request) {
  return pexon::test::SendToEngine(port, request.dump() + "\n");
}

// action and auth_token are set last, so they overwrite any members of the same name passed in.
json Command(const std::string& action, json members = json::object()) {
  members["action"] = action;
  members["auth_token"] = kToken;
  return members;
}

// An engine on `home` with the journal enabled; `port` is 0 when it did not come up.
struct Engine {
  explicit Engine(const TempDir& home) : process(Options(home)) {
    port = pexon::test::ListeningPort(process);
  }
  static EngineOptions Options(const TempDir& home) {
    EngineOptions options;
    options.home = home.path();
    // PEXON_PERFORMANCE_ENABLED is left unset, and with the source context present the journal
    // starts enabled.
    options.env = {{"PEXON_TCP_AUTH_TOKEN", kToken}, {"PEXON_PERFORMANCE_SOURCE_CONTEXT", kSource}};
    return options;
  }
  EngineProcess process;
  int port = 0;
};

fs::path JournalIn(const TempDir& home) { return home.path() / "storage" / "telemetry" / "native-performance.jsonl"; }

// The engine journals a record of its own when its frame loop shows the camera-only scene at
// start-up; the tests wait for those so that every count after is exact. Own records carry
// generated 32-digit ids, the seeded ones short names.
std::size_t OwnRecords(const json& page) {
  std::size_t own = 0;
  for (const json& record : page.at("records")) {
    // Seeded IDs such as "r0" or "a" are far shorter than 32 characters, so they are never counted
    // as own records.
    if (record.at("observation_id").get<std::string>().size() == 32) ++own;
  }
  return own;
}

json AwaitOwnRecords(int port, std::size_t own) {
  json page;
  // page keeps the last page fetched, so the caller receives the very page that met the condition.
  pexon::test::Eventually([&] {
    page = json::parse(Request(port, Command("PERFORMANCE_OBSERVATIONS")));
    return OwnRecords(page) >= own;
  });
  return page;
}

// SIGKILL skips the exit drain, so whatever survives was already on disk; the process must report
// it died by a signal.
void KillNine(EngineProcess& engine) {
  engine.Signal(SIGKILL);
  const auto status = engine.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->signaled);
}

}  // namespace

TEST(JournalOverTcp, PagesAcknowledgementsAndRefusalsSurviveKillNine) {
  TempDir home;
  std::string journal;
  for (int i = 0; i < 6; ++i) journal += JournalLine("r" + std::to_string(i)) + "\n";
  WriteFile(JournalIn(home), journal);
  {
    Engine engine(home);
    ASSERT_NE(engine.port, 0) << engine.process.Stdout();

    // Waiting for the engine's own record first makes the later counts exact: six seeded plus one
    // own gives seven.
    ASSERT_EQ(OwnRecords(AwaitOwnRecords(engine.port, 1)), 1u);
    const std::string page = Request(engine.port, Command("PERFORMANCE_OBSERVATIONS"));
    EXPECT_TRUE(page.starts_with(R"({"dropped_records_count":0,"pending_records_count":7,"records":[{)")) << page;
    EXPECT_TRUE(page.ends_with(R"(}],"success":true,"version":1})")) << page;
    EXPECT_EQ(json::parse(page).at("records").size(), 7u);

    // r0 and r1 are acknowledged, "unknown" is ignored, r2 is rejected.
    EXPECT_EQ(Request(engine.port, Command("PERFORMANCE_OBSERVATIONS_ACK",
                                           {{"observation_ids", {"r0", "r1", "unknown"}}, {"rejected_ids", {"r2"}}})),
              R"({"acknowledged_count":2,"rejected_count":1,"success":true})");
    EXPECT_EQ(Request(engine.port, Command("PERFORMANCE_OBSERVATIONS_ACK", {{"observation_ids", {"r3"}}})),
              R"({"acknowledged_count":1,"rejected_count":0,"success":true})");

    std::vector<std::string> many;
    for (int i = 0; i < 257; ++i) many.push_back("id" + std::to_string(i));
    // Going over the ID limit throws inside the command, which the engine turns into an "Internal
    // error: " reply with sorted keys, unlike the fixed reply below whose success comes first.
    EXPECT_EQ(Request(engine.port, Command("PERFORMANCE_OBSERVATIONS_ACK", {{"observation_ids", many}})),
              R"({"error":"Internal error: too many performance acknowledgement IDs","success":false})");
    EXPECT_EQ(Request(engine.port, Command("PERFORMANCE_OBSERVATIONS_ACK", {{"observation_ids", "r4"}})),
              R"({"success":false,"error":"observation_ids and rejected_ids must be arrays"})");
    // A wrong token is refused before the command runs.
    EXPECT_EQ(Request(engine.port, {{"action", "PERFORMANCE_OBSERVATIONS"}, {"auth_token", "wrong"}}),
              R"({"success":false,"error":"unauthorized"})");
    // The kill happens inside the block so the first engine object is destroyed before the restart
    // uses the same home.
    KillNine(engine.process);
  }

  Engine restarted(home);
  ASSERT_NE(restarted.port, 0) << restarted.process.Stdout();
  // r4 and r5 are left, then the first run's own record and the restarted engine's.
  const json page = AwaitOwnRecords(restarted.port, 2);
  // Four pending means the acknowledgements of r0, r1 and r3 and the rejection of r2 all survived
  // the kill.
  EXPECT_EQ(page.at("pending_records_count"), 4);
  EXPECT_EQ(page.at("records")[1].at("observation_id"), "r5");
  EXPECT_EQ(page.at("records")[0].at("observation_id"), "r4");
  // The single drop is r2's rejection, persisted across the restart together with its queue issue.
  EXPECT_EQ(page.at("dropped_records_count"), 1);
  EXPECT_EQ(page.at("queue_health").at("issue_total_count"), 1);
  KillNine(restarted.process);
}

TEST(JournalOverTcp, ContextOffPurgesAndRefusesBadRequests) {
  TempDir home;
  WriteFile(JournalIn(home), JournalLine("a") + "\n" + JournalLine("b") + "\n");
  Engine engine(home);
  ASSERT_NE(engine.port, 0) << engine.process.Stdout();
  const json source = json::parse(kSource);
  ASSERT_EQ(OwnRecords(AwaitOwnRecords(engine.port, 1)), 1u);

  // Seeded a and b plus the engine's own record make the three pending records checked below.
  EXPECT_EQ(Request(engine.port, Command("PERFORMANCE_CONTEXT", {{"enabled", 1}, {"source", source}})),
            R"({"success":false,"error":"Invalid performance context request"})");
  // An empty source object passes the request check but throws in Configure, so it gets an
  // internal error reply and changes nothing.
  EXPECT_EQ(Request(engine.port, Command("PERFORMANCE_CONTEXT", {{"enabled", true}, {"source", json::object()}})),
            R"({"error":"Internal error: performance source requires context and distinct_id","success":false})");
  EXPECT_EQ(json::parse(Request(engine.port, Command("PERFORMANCE_OBSERVATIONS"))).at("pending_records_count"), 3);

  // Turning the context off also resets the drop count to 0, empties the journal file and leaves
  // an empty active map.
  EXPECT_EQ(Request(engine.port, Command("PERFORMANCE_CONTEXT", {{"enabled", false}, {"source", source}})),
            R"({"success":true})");
  const json page = json::parse(Request(engine.port, Command("PERFORMANCE_OBSERVATIONS")));
  EXPECT_TRUE(page.at("records").empty());
  EXPECT_EQ(page.at("pending_records_count"), 0);
  EXPECT_EQ(page.at("dropped_records_count"), 0);
  EXPECT_EQ(ReadFile(JournalIn(home)), "");
  EXPECT_EQ(ReadFile(JournalIn(home).native() + ".active"), "{}\n");

  // A clean SIGTERM exit must still return code 0 after the purge.
  engine.process.Signal(SIGTERM);
  const auto status = engine.process.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}
