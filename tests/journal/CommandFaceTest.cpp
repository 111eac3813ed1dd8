// The bodies of the three journal commands: request checks, reply shapes and their effects.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal/JournalTestSupport.h"
#include "support/EngineProcess.h"
#include "telemetry/JournalCommands.h"
#include "telemetry/JournalFiles.h"
#include "telemetry/PerformanceJournal.h"

namespace fs = std::filesystem;
using namespace journal_test;
using pexon::telemetry::PerformanceJournal;
using pexon::telemetry::detail::JournalFiles;

namespace {

// Each test starts from a journal file holding five lines with IDs r0 to r4, written before
// Initialize, so the first page reports five pending records and no drops.
class CommandFaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The source context is set in the environment before Initialize; JournalTest shows that
    // without it the journal admits nothing until Configure is called.
    SetPerformanceEnv(std::nullopt, std::string(kSource));
    std::string journal;
    for (int i = 0; i < 5; ++i) journal += JournalLine("r" + std::to_string(i)) + "\n";
    WriteFile(Journal(), journal);
    journal_.Initialize(Journal());
  }
  // Clears both settings so a later test does not inherit this fixture's source.
  void TearDown() override { SetPerformanceEnv(std::nullopt, std::nullopt); }
  fs::path Journal() const { return dir_.path() / "telemetry" / "native-performance.jsonl"; }

  std::string Context(const json& request) { return pexon::telemetry::PerformanceContextReply(journal_, request); }
  std::string Page() { return pexon::telemetry::PerformanceObservationsReply(journal_, json::object()); }
  std::string Ack(const json& request) {
    return pexon::telemetry::PerformanceObservationsAckReply(journal_, request);
  }

  pexon::test::TempDir dir_;
  // Members are destroyed in reverse order, so journal_ is torn down before dir_ removes the
  // folder its files live in.
  PerformanceJournal journal_{8192, std::make_shared<JournalFiles>()};
};

// Returns the message of any std::exception the call throws, or "(no exception)", so a missing
// throw shows up as a readable mismatch in EXPECT_EQ.
template <typename Call>
std::string Failure(Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace

TEST_F(CommandFaceTest, PageIsCompactWithItsMembersInNameOrder) {
  const std::string reply = Page();
  EXPECT_TRUE(reply.starts_with(R"({"dropped_records_count":0,"pending_records_count":5,"records":[{"duration_ms")"))
      << reply.substr(0, 120);
  EXPECT_TRUE(reply.ends_with(R"("distinct_id":"user-1"}}],"success":true,"version":1})")) << reply;
  // nlohmann::json keeps object keys sorted and dump() is compact by default, so a parse-and-dump
  // round trip equal to the reply proves both properties.
  EXPECT_EQ(json::parse(reply).dump(), reply);
}

TEST_F(CommandFaceTest, InvalidRequestsGetTheFixedReplies) {
  // These fixed replies put success before error, unlike the sorted page, so they are preformed
  // strings rather than dumped objects.
  const std::string badContext = R"({"success":false,"error":"Invalid performance context request"})";
  const std::string badAck = R"({"success":false,"error":"observation_ids and rejected_ids must be arrays"})";
  const json source = json::parse(kSource);
  // enabled must be a boolean (1 is refused), source is required, and a request that is not an
  // object is refused too; none of these throw.
  EXPECT_EQ(Context({{"enabled", 1}, {"source", source}}), badContext);
  EXPECT_EQ(Context({{"enabled", true}}), badContext);
  EXPECT_EQ(Context(json::array()), badContext);
  // Either list given as a non-array, or observation_ids missing altogether, gets the same fixed
  // reply.
  EXPECT_EQ(Ack({{"observation_ids", "r0"}}), badAck);
  EXPECT_EQ(Ack({{"observation_ids", json::array()}, {"rejected_ids", "r1"}}), badAck);
  EXPECT_EQ(Ack(json::object()), badAck);
  EXPECT_EQ(json::parse(Page()).at("pending_records_count"), 5);  // nothing changed
}

TEST_F(CommandFaceTest, AcknowledgementCountsAndRefusals) {
  // The unknown ID "nope" is ignored rather than counted or refused, so three IDs yield two
  // acknowledgements.
  EXPECT_EQ(Ack({{"observation_ids", {"r0", "r1", "nope"}}}), R"({"acknowledged_count":2,"rejected_count":0,"success":true})");
  // Only r3 is counted as rejected; "bad/id" in rejected_ids neither throws nor counts, whereas
  // the same ID in observation_ids throws below.
  EXPECT_EQ(Ack({{"observation_ids", {"r2"}}, {"rejected_ids", {"r3", "bad/id"}}}),
            R"({"acknowledged_count":1,"rejected_count":1,"success":true})");
  EXPECT_EQ(Failure([&] { Ack({{"observation_ids", {"bad/id"}}}); }), "performance identifier is invalid");
  // A non-string ID escapes as the JSON library's type_error instead of a fixed reply.
  EXPECT_THROW(Ack({{"observation_ids", {1}}}), nlohmann::json::type_error);

  std::vector<std::string> many;
  for (int i = 0; i < 257; ++i) many.push_back("id" + std::to_string(i));
  // 257 IDs are refused in either list with the same message.
  EXPECT_EQ(Failure([&] { Ack({{"observation_ids", many}}); }), "too many performance acknowledgement IDs");
  EXPECT_EQ(Failure([&] { Ack({{"observation_ids", json::array()}, {"rejected_ids", many}}); }),
            "too many performance acknowledgement IDs");

  // Trace: r0, r1 and r2 were acknowledged and r3 rejected, so of five records only r4 is pending,
  // and the one rejection shows as one drop and one queue issue.
  const json page = json::parse(Page());
  EXPECT_EQ(page.at("pending_records_count"), 1);
  EXPECT_EQ(page.at("dropped_records_count"), 1);
  EXPECT_EQ(page.at("records")[0].at("observation_id"), "r4");
  EXPECT_EQ(page.at("queue_health").at("issue_total_count"), 1);
}

TEST_F(CommandFaceTest, ContextOffPurgesAndOnTakesTheNewSource) {
  json source = json::parse(kSource);
  // Turning the context off drops every pending record and leaves the journal file empty, not
  // absent.
  EXPECT_EQ(Context({{"enabled", false}, {"source", source}}), R"({"success":true})");
  const json page = json::parse(Page());
  EXPECT_TRUE(page.at("records").empty());
  EXPECT_EQ(page.at("pending_records_count"), 0);
  EXPECT_EQ(ReadFile(Journal()).value(), "");

  // A null distinct_id is accepted, and the new source's context replaces the common context at
  // once.
  source["distinct_id"] = nullptr;
  source["context"]["environment"] = "production";
  EXPECT_EQ(Context({{"enabled", true}, {"source", source}}), R"({"success":true})");
  EXPECT_EQ(journal_.CommonContext().at("environment"), "production");
  // A source that is not an object throws rather than getting a fixed reply.
  EXPECT_EQ(Failure([&] { Context({{"enabled", true}, {"source", "x"}}); }), "performance value must be an object");
}
