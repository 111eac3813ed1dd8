// Benchmark record checks and writer, and the copy target pool with a fake target.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchmarkValidation.h"
#include "BenchmarkWriter.h"
#include "CopyTargetPool.h"

using nlohmann::json;
namespace contract = pexon::telemetry::contract;
using pexon::benchmark::Writer;

namespace {

json CopyDetail() {
  // A minimal copy record that the contract accepts. Each test case below changes exactly one
  // thing in it.
  return {{"session_id", "0123456789abcdef0123456789abcdef"}, {"pool_size", 4}, {"transport_ms", 0.25},
          {"outcome", "delivered"}};
}

json SummaryDetail() {
  // All ten counters are zero and gpu is empty; the "summary with empty gpu" case shows an empty
  // gpu is accepted.
  json d = {{"session_id", "0123456789abcdef0123456789abcdef"}, {"duration_ms", 10.5}, {"gpu", ""}};
  for (const char* k : {"wakes_count", "delivered_count", "released_count", "discarded_count", "pool_exhausted_count",
                        "sink_rejected_count", "copy_failed_count", "acquire_timeout_count", "device_lost_count",
                        "copy_race_drop_count"}) {
    d[k] = 0;
  }
  return d;
}

// Returns the message of a thrown std::exception, or "" when f returns normally. Other exception
// types are not caught.
std::string Failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Environment for one test, restored afterwards.
class ScopedEnv {
 public:
  // The previous value, or its absence, is recorded before the variable is overwritten.
  void Set(const char* name, const std::string& value) {
    Remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void Unset(const char* name) {
    Remember(name);
    ::unsetenv(name);
  }
  ~ScopedEnv() {
    // Each remembered variable is set back to its saved value, or unset if it had none, in the
    // order it was remembered.
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  void Remember(const char* name) {
    const char* v = ::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Each line is parsed as one JSON document, so a line that is not JSON throws.
std::vector<json> ReadLines(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line));
  return out;
}

class WriterTest : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name. It is removed before the run and in
  // TearDown, so nothing carries over between tests.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("pexon-bench-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    env_.Set("PEXON_BENCHMARK_DIR", dir_.string());
    env_.Set("PEXON_BENCHMARK_WORKLOAD", "unit workload");
    // With these variables unset, the writer's defaults show, for example requested_settings
    // "unspecified".
    for (const char* v : {"PEXON_BENCHMARK_RUN_ID", "PEXON_BENCHMARK_BUILD_NUMBER", "PEXON_BENCHMARK_SETTINGS",
                          "PEXON_BENCHMARK_RELEASE", "PEXON_BENCHMARK_APP_VERSION"}) {
      env_.Unset(v);
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  size_t Files() const {
    // Returns 0 when the directory was never created. That is how the start-failure test shows no
    // file was made.
    if (!std::filesystem::exists(dir_)) return 0;
    return size_t(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()));
  }
  std::filesystem::path dir_;
  ScopedEnv env_;
};

}  // namespace

TEST(BenchmarkValidationTest, RecordsAreCheckedAgainstTheContract) {
  json withFoo = CopyDetail();
  withFoo["foo"] = 1;
  json noOutcome = CopyDetail();
  noOutcome.erase("outcome");
  // The base record has no width, so this copy is unchanged. It shows an optional field may be
  // absent.
  json noWidth = CopyDetail();
  json blank = CopyDetail();
  blank["outcome"] = "  ";
  json empty = CopyDetail();
  empty["outcome"] = "";
  json odd = CopyDetail();
  odd["outcome"] = "teleported";
  json fractional = CopyDetail();
  fractional["pool_size"] = 4.5;
  json negative = CopyDetail();
  negative["pool_size"] = -1;
  json badSession = CopyDetail();
  badSession["session_id"] = "has space";

  struct Case {
    const char* what;
    const char* measurement;
    const char* variant;
    json detail;
    // Cases run in order, each with its own trace label, and compare the thrown text exactly.
    std::string error;  // empty: accepted
  } cases[] = {
      {"plain copy", "preview_transport", "copy", CopyDetail(), ""},
      {"extra key", "preview_transport", "copy", withFoo, "unknown benchmark field: foo"},
      {"missing outcome", "preview_transport", "copy", noOutcome, "missing benchmark field: outcome"},
      {"optional width absent", "preview_transport", "copy", noWidth, ""},
      {"blank outcome", "preview_transport", "copy", blank, "benchmark text has invalid bound or category: outcome"},
      {"empty outcome", "preview_transport", "copy", empty, "benchmark text has invalid bound or category: outcome"},
      {"unknown outcome", "preview_transport", "copy", odd, "benchmark text has invalid bound or category: outcome"},
      {"fractional pool", "preview_transport", "copy", fractional,
       "performance measurement is nonfinite, negative or an inexact integer"},
      {"negative pool", "preview_transport", "copy", negative,
       "performance measurement is nonfinite, negative or an inexact integer"},
      {"bad identifier", "preview_transport", "copy", badSession, "performance identifier is invalid"},
      {"summary with empty gpu", "preview_transport", "summary", SummaryDetail(), ""},
      {"not an object", "preview_transport", "copy", json::array(), "benchmark detail must be an object"},
      {"other destination", "preview_problem", "copy", CopyDetail(),
       "benchmark requires a registered benchmark measurement"},
      {"unknown variant", "preview_transport", "paste", CopyDetail(), "benchmark detail variant is unregistered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Failure([&] { contract::ValidateBenchmark(c.measurement, c.variant, c.detail); }), c.error);
  }
  // A valid copy record makes ValidateBenchmark return 1.
  EXPECT_EQ(contract::ValidateBenchmark("preview_transport", "copy", CopyDetail()), 1u);
}

TEST(BenchmarkValidationTest, RunMetadataMachineFields) {
  ScopedEnv env;
  env.Unset("PEXON_BENCHMARK_BUILD_NUMBER");
  json run = pexon::benchmark::RunMetadata("preview_transport", "0123456789abcdef", "w");
  EXPECT_EQ(run["platform"], "linux");
  // A null memory_bytes still validates. An empty machine object fails, and the first field
  // reported missing is cpu.
  run["machine"]["memory_bytes"] = nullptr;
  EXPECT_EQ(Failure([&] { contract::ValidateBenchmarkMetadata("run", run); }), "");
  run["machine"] = json::object();
  EXPECT_EQ(Failure([&] { contract::ValidateBenchmarkMetadata("run", run); }), "missing benchmark field: cpu");
  // Only registered metadata kinds validate; "walk" is refused.
  EXPECT_EQ(Failure([&] { contract::ValidateBenchmarkMetadata("walk", run); }),
            "benchmark metadata kind is unregistered");
}

TEST_F(WriterTest, RunRecordIsCompactSortedAndDescribesTheRun) {
  env_.Set("PEXON_BENCHMARK_RUN_ID", "run-1");
  // The second argument is the record limit; the limit test below uses 2.
  Writer writer("preview_transport", 10);
  ASSERT_TRUE(writer.Write("preview_transport", "copy", CopyDetail()));
  ASSERT_TRUE(writer.Close());
  std::ifstream in(writer.Path());
  std::string first;
  std::getline(in, first);
  const json run = json::parse(first);
  // nlohmann objects keep their keys sorted and dump() is compact by default. Equality therefore
  // shows the line was written in that form.
  EXPECT_EQ(run.dump(), first);  // compact, keys sorted
  EXPECT_EQ(run.size(), 14u);
  EXPECT_EQ(run["record_type"], "benchmark_run");
  EXPECT_EQ(run["source"], "preview_transport");
  EXPECT_EQ(run["platform"], "linux");
  EXPECT_EQ(run["run_id"], "run-1");
  // The fixture unset PEXON_BENCHMARK_BUILD_NUMBER, yet the record carries 1015.
  EXPECT_EQ(run["build_number"], 1015);
  EXPECT_EQ(run["requested_settings"], "unspecified");
  // rfind at position 0 is a prefix check: the file name starts with the source and a dash.
  EXPECT_EQ(std::filesystem::path(writer.Path()).filename().string().rfind("preview_transport-", 0), 0u);
  const auto lines = ReadLines(writer.Path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["record_type"], "measurement");
  EXPECT_EQ(lines[1]["variant"], "copy");
  EXPECT_EQ(lines[1]["data"], CopyDetail());
}

// Each case breaks one start condition. "9007199254740992" is 2^53, one above the largest integer
// a double holds without gaps, and it is refused as too large.
TEST_F(WriterTest, StartFailuresDisableTheWriterWithTheirText) {
  struct Case {
    const char* what;
    const char* variable;
    const char* value;
    std::string text;
  } cases[] = {
      {"no workload", "PEXON_BENCHMARK_WORKLOAD", "", "PEXON_BENCHMARK_WORKLOAD is required"},
      {"letters", "PEXON_BENCHMARK_BUILD_NUMBER", "12a", "Invalid benchmark build number"},
      {"negative", "PEXON_BENCHMARK_BUILD_NUMBER", "-1", "Invalid benchmark build number"},
      {"too large", "PEXON_BENCHMARK_BUILD_NUMBER", "9007199254740992", "Invalid benchmark build number"},
      {"run id with a space", "PEXON_BENCHMARK_RUN_ID", "run one", "performance identifier is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The local ScopedEnv undoes each case's variable before the next case. The fixture's settings
    // stay in place.
    ScopedEnv local;
    local.Set(c.variable, c.value);
    Writer writer("preview_transport", 10);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(writer.Write("preview_transport", "copy", CopyDetail()));
    EXPECT_FALSE(writer.Write("preview_transport", "copy", CopyDetail()));
    // Two writes fail, but stderr holds one line: the start failure is reported once and the
    // writer stays disabled.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Pexon benchmark disabled: " + c.text + "\n");
    // A writer disabled at start never creates its file.
    EXPECT_EQ(Files(), 0u);
  }
}

TEST_F(WriterTest, BuildNumberLeadingZeros) {
  env_.Set("PEXON_BENCHMARK_BUILD_NUMBER", "0015");
  // Leading zeros are accepted: "0015" gives 15.
  EXPECT_EQ(pexon::benchmark::BuildNumber(), 15);
}

TEST_F(WriterTest, RejectedRecordsKeepTheFileAndTheLimitEndsIt) {
  Writer writer("preview_transport", 2);
  json odd = CopyDetail();
  odd["outcome"] = "teleported";
  ::testing::internal::CaptureStderr();
  // A rejected record is reported and does not count toward the limit of 2. The two valid writes
  // that follow both succeed.
  EXPECT_FALSE(writer.Write("preview_transport", "copy", odd));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Pexon benchmark record rejected: benchmark text has invalid bound or category: outcome\n");
  EXPECT_TRUE(writer.Write("preview_transport", "copy", CopyDetail()));
  EXPECT_TRUE(writer.Write("preview_transport", "summary", SummaryDetail()));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(writer.Write("preview_transport", "copy", CopyDetail()));
  EXPECT_FALSE(writer.Write("preview_transport", "copy", CopyDetail()));
  // Past the limit, both writes fail but the limit is reported only once, naming the file.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Pexon benchmark record limit reached: \"" + writer.Path() + "\"\n");
  ASSERT_TRUE(writer.Close());
  const auto lines = ReadLines(writer.Path());
  ASSERT_EQ(lines.size(), 4u);
  // Four lines: the run record, the two measurements, and a closing benchmark_limit record that
  // repeats the run's run_id and the limit.
  EXPECT_EQ(lines[3], (json{{"record_type", "benchmark_limit"}, {"run_id", lines[0]["run_id"]}, {"limit_count", 2}}));
}

// ---------------------------------------------------------------------------------------------

namespace {
struct FakeTarget {
  // A target carrying only its size, so the pool's bookkeeping runs without a GPU.
  uint32_t width, height;
};
using Pool = pexon_preview::CopyTargetPool<FakeTarget>;

struct PoolFixture {
  Pool pool;
  int created = 0;
  std::vector<pexon_preview::FrameReady> offered;
  FakeTarget* Reserve(uint32_t w, uint32_t h) {
    // The factory runs only when the pool has no idle target to reuse, so created counts real
    // creations.
    return pool.Reserve(w, h, [this](uint32_t w2, uint32_t h2) {
      ++created;
      return std::make_unique<FakeTarget>(FakeTarget{w2, h2});
    });
  }
  bool Lend(FakeTarget* t, uint64_t seq, bool accept = true) {
    pexon_preview::FrameReady f;
    f.frame_seq = seq;
    // Each frame offered to the sink is recorded; accept decides the sink's answer.
    return pool.Lend(t, f, [&](const pexon_preview::FrameReady& fr) {
      offered.push_back(fr);
      return accept;
    });
  }
};
}  // namespace

TEST(CopyTargetPoolTest, CapacityReuseAndReturn) {
  PoolFixture f;
  const uint64_t start = f.pool.Generation();
  f.pool.Reset(2);
  FakeTarget* a = f.Reserve(8, 8);
  ASSERT_TRUE(f.Lend(a, 1));
  // Capacity 2 is reached: both targets are lent, so a third reserve yields nullptr.
  EXPECT_EQ(f.offered.back().generation, start + 2);  // one for the reset, one for leaving 0 x 0
  FakeTarget* b = f.Reserve(8, 8);
  ASSERT_NE(b, a);
  ASSERT_TRUE(f.Lend(b, 2));
  EXPECT_EQ(f.Reserve(8, 8), nullptr);
  EXPECT_EQ(f.pool.Inflight(), 2u);
  // A sequence is given back only once; returning it a second time yields 0.
  EXPECT_EQ(f.pool.Return(1), 1);
  EXPECT_EQ(f.pool.Return(1), 0);
  EXPECT_EQ(f.Reserve(8, 8), a);  // reused, not created
  // Two creations in all: a was reused rather than remade.
  EXPECT_EQ(f.created, 2);
  // A refused frame is taken back at once.
  EXPECT_FALSE(f.Lend(a, 3, false));
  EXPECT_EQ(f.pool.Inflight(), 1u);
  // A target that was reserved but not copied into is idle again.
  EXPECT_EQ(f.Reserve(8, 8), a);
  f.pool.Unreserve(a);
  EXPECT_EQ(f.Reserve(8, 8), a);
}

TEST(CopyTargetPoolTest, SizeChangeRetiresLentTargetsUntilReturned) {
  PoolFixture f;
  f.pool.Reset(2);
  FakeTarget* old = f.Reserve(8, 8);
  ASSERT_TRUE(f.Lend(old, 1));
  const uint64_t before = f.offered.back().generation;
  // Reserving a new size while the 8x8 target is lent makes a fresh target and bumps the
  // generation by one. The old target stays alive until it is returned.
  FakeTarget* fresh = f.Reserve(16, 8);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->width, 16u);
  EXPECT_EQ(old->width, 8u);  // still alive while lent
  ASSERT_TRUE(f.Lend(fresh, 2));
  EXPECT_EQ(f.offered.back().generation, before + 1);
  // Both entries exist until the old one is returned. DestroyRetiredIdle then frees only the
  // retired, idle one.
  EXPECT_EQ(f.pool.EntryCount(), 2u);
  EXPECT_EQ(f.pool.Return(1), 2);
  f.pool.DestroyRetiredIdle();
  EXPECT_EQ(f.pool.EntryCount(), 1u);
  // Capacity counts live targets only: a second one of the new size can be made.
  EXPECT_NE(f.Reserve(16, 8), nullptr);
  // Reset(0) leaves nothing in flight, so returning sequence 2 afterwards yields 0.
  f.pool.Reset(0);
  EXPECT_EQ(f.pool.Inflight(), 0u);
  EXPECT_EQ(f.pool.Return(2), 0);
}
