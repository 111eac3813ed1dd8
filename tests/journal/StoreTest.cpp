// The store against real files; a "restart" is a new store loading the same folder.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal/JournalTestSupport.h"
#include "support/EngineProcess.h"
#include "telemetry/JournalFiles.h"
#include "telemetry/PerformanceStore.h"
#include "telemetry/TelemetryContract.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;

namespace fs = std::filesystem;
using namespace journal_test;
using pexon::telemetry::detail::JournalFiles;
using pexon::telemetry::detail::PerformanceStore;
using Phase = PerformanceStore::ActivePhase;

namespace {

// Each test object owns its own temporary folder; a "restart" is a second Open on that same
// folder.
class StoreTest : public ::testing::Test {
 protected:
  // Leaves the enabled flag unset and supplies a valid source context; the first test shows that
  // this alone leaves the store enabled. TearDown clears both so the environment does not leak
  // into later tests.
  void SetUp() override { SetPerformanceEnv(std::nullopt, std::string(kSource)); }
  void TearDown() override { SetPerformanceEnv(std::nullopt, std::nullopt); }

  fs::path Journal() const { return dir_.path() / "telemetry" / "native-performance.jsonl"; }
  // Appends the suffix to the whole file name, for example "native-performance.jsonl.active",
  // rather than replacing the extension.
  fs::path Companion(const char* suffix) const { return fs::path(Journal().native() + suffix); }

  // The default capacity is the largest the constructor accepts, since 8193 throws. Initialize is
  // called here, so every returned store has already read whatever the folder holds.
  std::unique_ptr<PerformanceStore> Open(std::size_t capacity = 8192,
                                         std::shared_ptr<const JournalFiles> files = nullptr) {
    // A null seam means real file access; tests pass a FlakyFiles to make journal appends fail on
    // demand.
    auto store = std::make_unique<PerformanceStore>(capacity, files ? files : std::make_shared<JournalFiles>());
    store->Initialize(Journal());
    return store;
  }

  // Dereferences observation_id unchecked; every record these tests load or keep has one, taken
  // from the line or from its matching start.
  static std::vector<std::string> Ids(const PerformanceStore& store) {
    std::vector<std::string> ids;
    for (const auto& record : store.Records()) ids.push_back(*record.observation.observation_id);
    return ids;
  }

  // Turns a load failure into its message, or into a fixed text when none is thrown, so a mismatch
  // prints readably.
  static std::string LoadFailure(PerformanceStore& store, const fs::path& path) {
    try {
      store.Initialize(path);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no exception)";
  }

  pexon::test::TempDir dir_;
};

// A seam whose journal appends fail while `failAppend` is set.
class FlakyFiles : public JournalFiles {
 public:
  // Only paths whose extension is ".jsonl" fail. Companion files end in ".active", ".acks" or
  // ".losses", so they keep being written, which is why the failed-append test can still find the
  // outcome in the active file.
  bool Append(const fs::path& file, std::string_view line) const override {
    if (failAppend && file.extension() == ".jsonl") return false;
    return JournalFiles::Append(file, line);
  }
  // Mutable because Append is const; tests flip it between calls on the shared seam.
  mutable bool failAppend = false;
};

}  // namespace

TEST_F(StoreTest, FirstStartLoadsNothingAndCreatesNoFile) {
  auto store = Open();
  EXPECT_TRUE(store->Loaded());
  EXPECT_TRUE(store->Enabled());
  EXPECT_TRUE(store->Records().empty());
  // No file and not even the telemetry folder is created when there was nothing to load.
  EXPECT_FALSE(fs::exists(Journal().parent_path()));
}

TEST_F(StoreTest, KeptRecordsSurviveARestart) {
  {
    auto store = Open();
    ASSERT_TRUE(store->Begin(StartOf("a")));
    // Position 1 means the active file is a JSON object whose first key follows the opening brace
    // directly, keyed as "measurement|operation".
    EXPECT_EQ(ReadFile(Companion(".active")).value().find("\"scene_assets|a\""), 1u);
    ASSERT_TRUE(store->Append(TerminalOf("a")));
    // Closing the operation rewrites the active file to an empty object.
    EXPECT_EQ(ReadFile(Companion(".active")).value(), "{}\n");
  }
  auto store = Open();
  ASSERT_EQ(Ids(*store), std::vector<std::string>{"obs-a"});
  const auto& record = store->Records().front();
  EXPECT_EQ(record.observation.outcome, "success");
  // TerminalOf sets no identity, so the kept record's observation and session ids come from the
  // matching start.
  EXPECT_EQ(record.observation.session_id, "session-1");
  EXPECT_EQ(record.source, Source());
  EXPECT_EQ(store->DroppedRecordsCount(), 0u);
}

TEST_F(StoreTest, TornAndOverlongLinesAreDroppedCountedAndRepaired) {
  const std::string good = JournalLine("good");
  const std::string overlong = std::string(8193, 'x');
  // A valid line, then 8193 bytes of junk (one past the 8192 limit), then a torn record with no
  // line feed.
  WriteFile(Journal(), good + "\n" + overlong + "\n" + "{\"measurement\":\"scene_as");
  LogCapture log("general");
  auto store = Open();
  EXPECT_EQ(Ids(*store), std::vector<std::string>{"good"});
  EXPECT_EQ(store->DroppedRecordsCount(), 2u);
  // Repair rewrites the journal with only the valid line, and each dropped line is logged once.
  EXPECT_EQ(ReadFile(Journal()).value(), good + "\n");
  int dropped = 0;
  for (const auto& line : log.Lines()) {
    if (line.rfind("warning|Dropped invalid native performance journal record: ", 0) == 0) ++dropped;
  }
  EXPECT_EQ(dropped, 2);
  // The count is durable and reported as a queue-health stream under the source.
  const json losses = json::parse(ReadFile(Companion(".losses")).value());
  EXPECT_EQ(losses.at("issue_total_count"), 2);
  EXPECT_EQ(losses.at("measurement_version"), 1);
}

TEST_F(StoreTest, ValidLastLineWithoutLineFeedIsKeptAndTerminated) {
  WriteFile(Journal(), JournalLine("one") + "\n" + JournalLine("two"));
  auto store = Open();
  EXPECT_EQ(Ids(*store), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(store->DroppedRecordsCount(), 0u);
  // A complete final line without a line feed is kept, and the rewrite adds the missing line feed.
  EXPECT_EQ(ReadFile(Journal()).value(), JournalLine("one") + "\n" + JournalLine("two") + "\n");
}

TEST_F(StoreTest, LinesBeyondTheCapacityAreDropped) {
  WriteFile(Journal(), JournalLine("1") + "\n" + JournalLine("2") + "\n" + JournalLine("3") + "\n");
  // Capacity 2 keeps the first two lines in file order; the third counts as one dropped record and
  // is cut from the file.
  auto store = Open(2);
  EXPECT_EQ(Ids(*store), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(store->DroppedRecordsCount(), 1u);
  EXPECT_EQ(ReadFile(Journal()).value(), JournalLine("1") + "\n" + JournalLine("2") + "\n");
}

TEST_F(StoreTest, AcknowledgementPagesKeepSettledRecordsOutAndBadPagesAreIgnored) {
  std::string tooMany = "[";
  for (int i = 0; i < 257; ++i) tooMany += std::string(i ? "," : "") + "\"x" + std::to_string(i) + "\"";
  tooMany += "]";
  WriteFile(Journal(), JournalLine("one") + "\n" + JournalLine("two") + "\n" + JournalLine("three") + "\n");
  // Five pages: an empty array, 257 ids (one over the 256 limit), a page holding a number, a valid
  // page for "two", and text that is not JSON.
  WriteFile(Companion(".acks"), "[]\n" + tooMany + "\n[\"one\",5]\n[\"two\"]\nnot json\n");
  LogCapture log("general");
  auto store = Open();
  // "one" stays because its only page was rejected whole; only the valid page settles "two".
  EXPECT_EQ(Ids(*store), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(store->DroppedRecordsCount(), 0u);
  int ignored = 0;
  for (const auto& line : log.Lines()) {
    if (line.rfind("warning|Ignored malformed native acknowledgement page: ", 0) == 0) ++ignored;
  }
  // The empty page counts as malformed as well, making four; ignored pages are logged but are not
  // counted as dropped records.
  EXPECT_EQ(ignored, 4);
  // A skipped line stays in the file until the next rewrite.
  EXPECT_NE(ReadFile(Journal()).value().find("\"two\""), std::string::npos);
}

// Two starts left by an earlier process: "done" is already acknowledged by id and disappears,
// while "lost" becomes an interrupted record with a time but no duration.
TEST_F(StoreTest, StartOfAnEarlierProcessBecomesAnInterruptedRecord) {
  json active = json::object();
  active["scene_assets|lost"] = ActiveMember("lost", "obs-lost");
  active["scene_assets|done"] = ActiveMember("done", "obs-done");
  WriteFile(Companion(".active"), active.dump() + "\n");
  WriteFile(Companion(".acks"), "[\"obs-done\"]\n");

  auto store = Open();
  ASSERT_EQ(Ids(*store), std::vector<std::string>{"obs-lost"});
  const auto& record = store->Records().front().observation;
  EXPECT_EQ(record.outcome, "interrupted");
  EXPECT_TRUE(record.occurred_at.has_value());
  EXPECT_FALSE(record.duration_ms.has_value());
  EXPECT_TRUE(store->Active().empty());
  // The reloaded starts are removed from the active file once they are turned into records.
  EXPECT_EQ(ReadFile(Companion(".active")).value(), "{}\n");

  // Its terminal record from the old process can no longer close it.
  EXPECT_FALSE(store->Append(TerminalOf("lost")));
  // The interrupted record is journaled once, so a restart neither duplicates nor loses it.
  auto again = Open();
  EXPECT_EQ(Ids(*again), std::vector<std::string>{"obs-lost"});
}

TEST_F(StoreTest, ReloadedStartsWaitWhileTheStoreIsDisabled) {
  json active = json::object();
  active["scene_assets|lost"] = ActiveMember("lost", "obs-lost");
  WriteFile(Companion(".active"), active.dump() + "\n");
  // No source context leaves the store disabled, so reloaded starts are parked in phase Reloaded
  // instead of becoming records.
  SetPerformanceEnv(std::nullopt, std::nullopt);
  auto store = Open();
  EXPECT_FALSE(store->Enabled());
  ASSERT_EQ(store->Active().size(), 1u);
  EXPECT_EQ(store->Active().begin()->second.phase, Phase::Reloaded);
  // Enabling with a source turns the parked start into its interrupted record.
  store->Configure(true, Source());
  EXPECT_EQ(Ids(*store), std::vector<std::string>{"obs-lost"});
}

// Seventeen entries is one over the sixteen open starts Begin allows, so the whole file is
// rejected; it counts as a single loss, not seventeen, and is rewritten empty.
TEST_F(StoreTest, InvalidActiveFilesAreCountedAndRewritten) {
  json tooMany = json::object();
  for (int i = 0; i < 17; ++i) {
    const std::string op = "op" + std::to_string(i);
    tooMany["scene_assets|" + op] = ActiveMember(op, "obs-" + op);
  }
  WriteFile(Companion(".active"), tooMany.dump() + "\n");
  {
    LogCapture log("general");
    auto store = Open();
    EXPECT_EQ(store->DroppedRecordsCount(), 1u);
    EXPECT_TRUE(store->Active().empty());
    EXPECT_EQ(ReadFile(Companion(".active")).value(), "{}\n");
    bool logged = false;
    for (const auto& line : log.Lines()) {
      logged |= line == "error|Native active-operation journal is invalid: invalid native active-operation journal";
    }
    EXPECT_TRUE(logged);
  }

  json misnamed = json::object();
  // The key names operation "other" but the member's operation is "op", so only that member is
  // dropped.
  misnamed["scene_assets|other"] = ActiveMember("op", "obs-op");
  misnamed["scene_assets|kept"] = ActiveMember("kept", "obs-kept");
  WriteFile(Companion(".active"), misnamed.dump() + "\n");
  SetPerformanceEnv(std::nullopt, std::nullopt);  // disabled: the good start stays reloaded
  auto store = Open();
  // The count is cumulative: the loss persisted by the first store plus the misnamed member gives
  // 2.
  EXPECT_EQ(store->DroppedRecordsCount(), 2u);
  ASSERT_EQ(store->Active().size(), 1u);
  EXPECT_EQ(store->Active().begin()->first, "scene_assets|kept");
  // The rewritten active file keeps only the valid member.
  EXPECT_EQ(json::parse(ReadFile(Companion(".active")).value()).size(), 1u);
}

// One loss-file content, whether loading succeeds, and the count expected when it does.
struct LossFileCase {
  std::string content;
  bool loads;
  std::uint64_t dropped;
};

// A bare non-negative integer and an object without measurement_version both load. A negative,
// fractional or boolean value, version 0, an extra key, or text that is not JSON all fail with the
// same message and leave the store not loaded.
TEST_F(StoreTest, LossFileContents) {
  json health = {{"counter_stream_id", "stream1"},
                 {"issue_total_count", 4},
                 {"occurred_at", "2024-05-01T07:08:09.045Z"},
                 {"source", json::parse(kSource)}};
  json versionZero = health;
  versionZero["measurement_version"] = 0;
  json extra = health;
  extra["other"] = 1;
  const std::vector<LossFileCase> cases = {
      {"7", true, 7},           {"-1", false, 0},       {"1.5", false, 0},
      {"true", false, 0},       {health.dump(), true, 4}, {versionZero.dump(), false, 0},
      {extra.dump(), false, 0}, {"not json", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(Companion(".losses"), c.content);
    // Constructed directly rather than through Open so that LoadFailure can catch the Initialize
    // exception.
    PerformanceStore store(8192, std::make_shared<JournalFiles>());
    if (c.loads) {
      store.Initialize(Journal());
      EXPECT_EQ(store.DroppedRecordsCount(), c.dropped);
    } else {
      EXPECT_EQ(LoadFailure(store, Journal()), "native performance incident history could not be recovered");
      EXPECT_FALSE(store.Loaded());
    }
  }
}

TEST_F(StoreTest, BareLossCountStartsAStreamOnceASourceIsKnown) {
  // A bare count has no stream or source yet; once the store knows its source it rewrites the file
  // as a full object.
  WriteFile(Companion(".losses"), "7");
  auto store = Open();
  const json first = json::parse(ReadFile(Companion(".losses")).value());
  EXPECT_EQ(first.at("issue_total_count"), 7);
  EXPECT_EQ(first.at("source"), json::parse(kSource));

  // Same count, no change: the same stream and time are written again.
  ASSERT_TRUE(store->PersistLossLocked());
  EXPECT_EQ(json::parse(ReadFile(Companion(".losses")).value()), first);

  // Adding 2 to the loaded 7 gives 9 under the same stream id, and a restart keeps both the count
  // and the stream id in Peek's queue_health.
  store->AddLosses(2);
  const json next = json::parse(ReadFile(Companion(".losses")).value());
  EXPECT_EQ(next.at("counter_stream_id"), first.at("counter_stream_id"));
  EXPECT_EQ(next.at("issue_total_count"), 9);

  auto restarted = Open();
  EXPECT_EQ(restarted->DroppedRecordsCount(), 9u);
  EXPECT_EQ(restarted->Peek().at("queue_health").at("counter_stream_id"), first.at("counter_stream_id"));
}

TEST_F(StoreTest, OptOutPurgesEveryFileWhileFalseKeepsThem) {
  const std::string journal = JournalLine("one") + "\n";
  const auto populate = [&] {
    WriteFile(Journal(), journal);
    WriteFile(Companion(".acks"), "[\"x\"]\n");
    WriteFile(Companion(".losses"), "3");
    json active = json::object();
    active["scene_assets|lost"] = ActiveMember("lost", "obs-lost");
    WriteFile(Companion(".active"), active.dump() + "\n");
  };

  populate();
  // "false" disables the store but keeps every file, and the journal's record is still loaded.
  SetPerformanceEnv(std::string("false"), std::string(kSource));
  {
    auto store = Open();
    EXPECT_FALSE(store->Enabled());
    EXPECT_EQ(ReadFile(Journal()).value(), journal);
    EXPECT_EQ(ReadFile(Companion(".losses")).value(), "3");
    EXPECT_EQ(store->Records().size(), 1u);
  }

  // "0" purges: journal and acknowledgements empty, the active file an empty object, the loss
  // count reset to "0", and new starts are refused, although the store still counts as loaded.
  SetPerformanceEnv(std::string("0"), std::string(kSource));
  auto store = Open();
  EXPECT_FALSE(store->Enabled());
  EXPECT_TRUE(store->Loaded());
  EXPECT_EQ(ReadFile(Journal()).value(), "");
  EXPECT_EQ(ReadFile(Companion(".active")).value(), "{}\n");
  EXPECT_EQ(ReadFile(Companion(".acks")).value(), "");
  EXPECT_EQ(ReadFile(Companion(".losses")).value(), "0");
  EXPECT_FALSE(store->Begin(StartOf("new")));
}

TEST_F(StoreTest, InvalidSourceContextDisablesTheStore) {
  // A context lacking the required fields leaves the store loaded but disabled, with no source and
  // an error logged last.
  SetPerformanceEnv(std::nullopt, std::string(R"({"context":{}})"));
  LogCapture log("general");
  auto store = Open();
  EXPECT_TRUE(store->Loaded());
  EXPECT_FALSE(store->Enabled());
  EXPECT_FALSE(store->Source().has_value());
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_EQ(log.Lines().back().rfind("error|Invalid native performance context: ", 0), 0u);
}

TEST_F(StoreTest, StartAndTerminalRules) {
  auto store = Open();
  ASSERT_TRUE(store->Begin(StartOf("a")));
  // A second Begin for an operation already open throws rather than returning false.
  EXPECT_THROW(store->Begin(StartOf("a")), std::invalid_argument);
  // Operation "a" plus op1 through op15 make sixteen open starts; the seventeenth is refused and
  // counted as one dropped record.
  for (int i = 1; i < 16; ++i) ASSERT_TRUE(store->Begin(StartOf("op" + std::to_string(i))));
  EXPECT_FALSE(store->Begin(StartOf("seventeenth")));
  EXPECT_EQ(store->DroppedRecordsCount(), 1u);
  // A terminal record with no open start is refused.
  EXPECT_FALSE(store->Append(TerminalOf("never-begun")));

}

TEST_F(StoreTest, OverlongTerminalRecordIsDroppedAndItsOperationClosed) {
  auto store = Open();
  // Long ids, every metric and every dimension of frame_spans are filled so that the serialized
  // record exceeds 8192 bytes; the ASSERT below checks that the set-up really crosses the limit.
  const std::string op(160, 'o');
  ASSERT_TRUE(store->Begin(StartOf(op, "obs-long", "frame_spans")));
  auto terminal = TerminalOf(op, "success", "frame_spans");
  terminal.metrics.emplace();
  for (const auto& metric : pexon::telemetry::contract::Definition("frame_spans").at("metrics")) {
    (*terminal.metrics)[metric.get<std::string>()] = 123456789.12345678;
  }
  terminal.dimensions.emplace();
  for (const auto& dimension : pexon::telemetry::contract::Definition("frame_spans").at("dimensions")) {
    (*terminal.dimensions)[dimension.get<std::string>()] = std::string(128, 'd');
  }
  terminal.parent_operation_id = std::string(160, 'p');
  terminal.recording_id = std::string(160, 'r');
  terminal.part_id = std::string(160, 'q');
  ASSERT_GT(contract::SerializeRetained({terminal, Source()}).dump().size(), 8192u);
  LogCapture log("general");
  // An oversized terminal record is dropped and counted, and its start is closed instead of being
  // left open.
  EXPECT_FALSE(store->Append(std::move(terminal)));
  EXPECT_EQ(store->DroppedRecordsCount(), 1u);
  EXPECT_TRUE(store->Active().empty());
  EXPECT_TRUE(store->Records().empty());
  EXPECT_EQ(log.Lines().front(), "error|Native performance record exceeds 8192 bytes (dropped=1)");
}

TEST_F(StoreTest, FullJournalDropsTheTerminalRecord) {
  // Capacity 1: the record for "a" fills the journal, so the terminal record for "b" is dropped,
  // counted, and its start closed.
  auto store = Open(1);
  ASSERT_TRUE(store->Begin(StartOf("a")));
  ASSERT_TRUE(store->Append(TerminalOf("a")));
  ASSERT_TRUE(store->Begin(StartOf("b")));
  LogCapture log("general");
  EXPECT_FALSE(store->Append(TerminalOf("b")));
  EXPECT_EQ(store->DroppedRecordsCount(), 1u);
  EXPECT_TRUE(store->Active().empty());
  EXPECT_EQ(log.Lines().front(), "warning|Native performance journal full: dropped_records_count=1");
}

TEST_F(StoreTest, FailedJournalAppendKeepsTheRecordForRecovery) {
  auto files = std::make_shared<FlakyFiles>();
  auto store = Open(8192, files);
  ASSERT_TRUE(store->Begin(StartOf("a")));
  files->failAppend = true;
  // When the journal append fails, the start stays active in phase Finished with its outcome
  // written to the active file.
  EXPECT_FALSE(store->Append(TerminalOf("a")));
  EXPECT_EQ(store->DroppedRecordsCount(), 1u);
  ASSERT_EQ(store->Active().size(), 1u);
  EXPECT_EQ(store->Active().begin()->second.phase, Phase::Finished);
  EXPECT_NE(ReadFile(Companion(".active")).value().find("\"outcome\":\"success\""), std::string::npos);

  // The next start-up journals the finished record with its own outcome.
  files->failAppend = false;
  // On restart, the finished entry is journaled with its own outcome "success" rather than as
  // interrupted.
  auto restarted = Open(8192, files);
  ASSERT_EQ(Ids(*restarted), std::vector<std::string>{"obs-a"});
  EXPECT_EQ(restarted->Records().front().observation.outcome, "success");
}

TEST_F(StoreTest, CompactionStartsAtOneThousandTwentyFourAcknowledgements) {
  // Builds acknowledgement pages of at most 256 ids each; 1023 ids give four lines, the last
  // holding 255.
  const auto acksOf = [](int count) {
    std::string text;
    for (int page = 0; page * 256 < count; ++page) {
      json ids = json::array();
      for (int i = page * 256; i < std::min(count, page * 256 + 256); ++i) ids.push_back("gone" + std::to_string(i));
      text += ids.dump() + "\n";
    }
    return text;
  };
  WriteFile(Companion(".acks"), acksOf(1023));
  {
    auto store = Open();
    ASSERT_EQ(store->AcknowledgedCount(), 1023u);
    ASSERT_TRUE(store->Begin(StartOf("a")));
    ASSERT_TRUE(store->Append(TerminalOf("a")));
    // With 1023 acknowledgements an append does not compact, so the count and the file are left
    // unchanged.
    EXPECT_EQ(store->AcknowledgedCount(), 1023u);
    EXPECT_FALSE(ReadFile(Companion(".acks")).value().empty());
  }
  // The journal from the first store is removed so the second store starts with no records, and
  // its 1024 acknowledged ids match nothing.
  fs::remove(Journal());
  WriteFile(Companion(".acks"), acksOf(1024));
  auto store = Open();
  ASSERT_EQ(store->AcknowledgedCount(), 1024u);
  ASSERT_TRUE(store->Begin(StartOf("b")));  // compaction runs before the start is kept
  EXPECT_EQ(store->AcknowledgedCount(), 0u);
  EXPECT_EQ(ReadFile(Companion(".acks")).value(), "");
}

TEST_F(StoreTest, PagesSettlementsAndTheirDurability) {
  std::string journal;
  for (int i = 0; i < 300; ++i) journal += JournalLine("r" + std::to_string(i)) + "\n";
  WriteFile(Journal(), journal);
  auto store = Open();
  const json page = store->Peek();
  // A page holds at most 256 of the 300 records in journal order, each with its source attached;
  // queue_health is present only once losses exist.
  EXPECT_EQ(page.at("records").size(), 256u);
  EXPECT_EQ(page.at("pending_records_count"), 300);
  EXPECT_EQ(page.at("records")[0].at("observation_id"), "r0");
  EXPECT_EQ(page.at("records")[0].at("source"), json::parse(kSource));
  EXPECT_FALSE(page.contains("queue_health"));
  // Peek has no side effect, so a second call returns the same page.
  EXPECT_EQ(store->Peek(), page);

  // 250 acknowledged and 6 rejected in one receipt, plus ids that match nothing.
  std::vector<std::string> acked, rejected;
  for (int i = 0; i < 250; ++i) acked.push_back("r" + std::to_string(i));
  for (int i = 250; i < 256; ++i) rejected.push_back("r" + std::to_string(i));
  // An id that matches no record is not counted in the settlement.
  acked.push_back("unknown");
  const auto settlement = store->Settle(acked, rejected);
  EXPECT_EQ(settlement.acknowledged, 250u);
  EXPECT_EQ(settlement.rejected, 6u);
  EXPECT_EQ(store->Records().size(), 44u);
  // Rejected records leave the queue and are counted as dropped, so 256 settled records leave 44
  // and the loss stream appears.
  EXPECT_EQ(store->DroppedRecordsCount(), 6u);
  const json next = store->Peek();
  EXPECT_EQ(next.at("records")[0].at("observation_id"), "r256");
  EXPECT_EQ(next.at("queue_health").at("issue_total_count"), 6);

  // Settling nothing known changes nothing.
  const auto before = ReadFile(Companion(".acks"));
  const auto none = store->Settle({"unknown"}, {"nothing"});
  EXPECT_EQ(none.acknowledged + none.rejected, 0u);
  // A receipt matching no record appends nothing to the acknowledgement file.
  EXPECT_EQ(ReadFile(Companion(".acks")), before);

  // The acknowledgement file alone rebuilds the settled state after a restart.
  auto restarted = Open();
  EXPECT_EQ(restarted->Records().size(), 44u);
  EXPECT_EQ(restarted->DroppedRecordsCount(), 6u);
  EXPECT_EQ(restarted->Peek().at("records")[0].at("observation_id"), "r256");
}

TEST_F(StoreTest, AReceiptOfFiveHundredTwelveIdsIsReadBackWhole) {
  std::string journal;
  for (int i = 0; i < 520; ++i) journal += JournalLine("r" + std::to_string(i)) + "\n";
  WriteFile(Journal(), journal);
  {
    auto store = Open();
    std::vector<std::string> acked, rejected;
    for (int i = 0; i < 256; ++i) acked.push_back("r" + std::to_string(i));
    for (int i = 256; i < 512; ++i) rejected.push_back("r" + std::to_string(i));
    const auto settlement = store->Settle(acked, rejected);
    ASSERT_EQ(settlement.acknowledged + settlement.rejected, 512u);
    // One append, two pages of at most 256 ids each.
    const std::string acks = ReadFile(Companion(".acks")).value();
    // A receipt of 512 ids is written as two lines of at most 256 ids each, and rejected ids are
    // recorded there as well, since the restart also removes them.
    EXPECT_EQ(std::count(acks.begin(), acks.end(), '\n'), 2);
  }
  auto restarted = Open();
  EXPECT_EQ(restarted->AcknowledgedCount(), 512u);
  EXPECT_EQ(restarted->Records().size(), 8u);
  EXPECT_EQ(restarted->Records().front().observation.observation_id, "r512");
}

TEST_F(StoreTest, SettlingEverythingCompactsTheFiles) {
  WriteFile(Journal(), JournalLine("a") + "\n" + JournalLine("b") + "\n");
  auto store = Open();
  // Once every record is settled, the journal and the acknowledgement file are both emptied and
  // the acknowledged count drops to 0.
  store->Settle({"a", "b"}, {});
  EXPECT_EQ(ReadFile(Journal()).value(), "");
  EXPECT_EQ(ReadFile(Companion(".acks")).value(), "");
  EXPECT_EQ(store->AcknowledgedCount(), 0u);
}

TEST_F(StoreTest, DisablingPurgesAndSuspendedStoresRefuseThePage) {
  WriteFile(Journal(), JournalLine("a") + "\n");
  auto store = Open();
  // Disabling purges the journal, and the next page is empty with both counts at zero.
  store->Configure(false, Source());
  const json page = store->Peek();
  EXPECT_TRUE(page.at("records").empty());
  EXPECT_EQ(page.at("dropped_records_count"), 0);
  EXPECT_EQ(page.at("pending_records_count"), 0);
  EXPECT_EQ(ReadFile(Journal()).value(), "");

  // A store that was never initialized refuses both Peek and Settle with a runtime_error.
  PerformanceStore fresh(8192, std::make_shared<JournalFiles>());
  try {
    fresh.Peek();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "native performance recovery is suspended");
  }
  EXPECT_THROW(fresh.Settle({"a"}, {}), std::runtime_error);
}

TEST_F(StoreTest, ConstructorRefusesBadArguments) {
  // Capacity must lie between 1 and 8192, and the file seam must not be null.
  EXPECT_THROW(PerformanceStore(0, std::make_shared<JournalFiles>()), std::invalid_argument);
  EXPECT_THROW(PerformanceStore(8193, std::make_shared<JournalFiles>()), std::invalid_argument);
  EXPECT_THROW(PerformanceStore(1, nullptr), std::invalid_argument);
}
