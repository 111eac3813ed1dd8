// Cost of submitting observations on the caller's thread. The journal's file seam counts every
// disk operation made on the calling thread; the benchmark fails when one happens, because
// submission must never touch the disk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "telemetry/JournalFiles.h"
#include "telemetry/PerformanceJournal.h"
#include "telemetry/Submit.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSource =
    R"({"context":{"app":"desktop","app_version":"1.2.3","arch":"x64","build_number":42,"environment":"test","os_version":"Debian 12","platform":"linux"},"distinct_id":null})";

// Real files; remembers whether any operation ran on the thread that submits.
class WatchedFiles : public pexon::telemetry::detail::JournalFiles {
 public:
  explicit WatchedFiles(std::thread::id caller) : caller_(caller) {}
  std::optional<std::string> Read(const fs::path& file, std::uint64_t bound) const override {
    Note();
    return JournalFiles::Read(file, bound);
  }
  bool Append(const fs::path& file, std::string_view line) const override {
    Note();
    return JournalFiles::Append(file, line);
  }
  bool Replace(const fs::path& file, std::string_view content) const override {
    Note();
    return JournalFiles::Replace(file, content);
  }
  mutable std::atomic<long> onCaller{0};

 private:
  void Note() const {
    if (std::this_thread::get_id() == caller_) ++onCaller;
  }
  std::thread::id caller_;
};

// Keeps nothing: the writer is never the bottleneck, so every submission takes the admitted path.
class NullFiles : public pexon::telemetry::detail::JournalFiles {
 public:
  std::optional<std::string> Read(const fs::path&, std::uint64_t) const override { return std::nullopt; }
  bool Append(const fs::path&, std::string_view) const override { return true; }
  bool Replace(const fs::path&, std::string_view) const override { return true; }
};

struct Fixture {
  fs::path folder;
  std::shared_ptr<WatchedFiles> files;
  std::unique_ptr<pexon::telemetry::PerformanceJournal> journal;

  Fixture() {
    folder = fs::temp_directory_path() / ("pexon-journal-bench-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    setenv("PEXON_PERFORMANCE_SOURCE_CONTEXT", kSource, 1);
    unsetenv("PEXON_PERFORMANCE_ENABLED");
    files = std::make_shared<WatchedFiles>(std::this_thread::get_id());
    journal = std::make_unique<pexon::telemetry::PerformanceJournal>(8192, files);
    journal->Initialize(folder / "native-performance.jsonl");
    files->onCaller = 0;  // Initialize runs on the writer too; this only clears the slate
  }
  ~Fixture() {
    journal->Shutdown(120000);  // let the writer drain before the folder goes
    journal.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

// One start and its terminal record per iteration. The writer syncs to disk far slower than this
// loop submits, so most pairs past the queue bound are refused and counted: the measured cost
// covers both the admitted and the refused path, as a frame loop would see them.
void BM_SubmitStartAndTerminal(benchmark::State& state) {
  Fixture fixture;
  long admitted = 0;
  long index = 0;
  for (auto _ : state) {
    const std::string operation = "op" + std::to_string(index++);
    const bool started = fixture.journal->Begin({{"measurement", "scene_assets"}, {"operation_id", operation}});
    if (started) {
      admitted += fixture.journal->Append({{"measurement", "scene_assets"},
                                           {"operation_id", operation},
                                           {"outcome", "success"},
                                           {"duration_ms", 1.5},
                                           {"metrics", {{"layer_count", 3}}}});
    }
  }
  state.counters["admitted"] = static_cast<double>(admitted);
  state.counters["disk_ops_on_caller"] = static_cast<double>(fixture.files->onCaller.load());
  if (fixture.files->onCaller.load() != 0) state.SkipWithError("the caller's thread touched the disk");
}
BENCHMARK(BM_SubmitStartAndTerminal)->Unit(benchmark::kMicrosecond);

// The admitted path alone: a start and its terminal record, with a writer that keeps up.
void BM_SubmitAdmitted(benchmark::State& state) {
  setenv("PEXON_PERFORMANCE_SOURCE_CONTEXT", kSource, 1);
  unsetenv("PEXON_PERFORMANCE_ENABLED");
  pexon::telemetry::PerformanceJournal journal(8192, std::make_shared<NullFiles>());
  journal.Initialize("/nonexistent/native-performance.jsonl");
  long index = 0;
  long admitted = 0;
  for (auto _ : state) {
    const std::string operation = "op" + std::to_string(index++);
    if (journal.Begin({{"measurement", "scene_assets"}, {"operation_id", operation}})) {
      admitted += journal.Append({{"measurement", "scene_assets"},
                                  {"operation_id", operation},
                                  {"outcome", "success"},
                                  {"duration_ms", 1.5},
                                  {"metrics", {{"layer_count", 3}}}});
    }
  }
  state.counters["admitted_ratio"] = static_cast<double>(admitted) / static_cast<double>(std::max<long>(index, 1));
  journal.Shutdown(120000);
}
BENCHMARK(BM_SubmitAdmitted)->Unit(benchmark::kMicrosecond);

// A terminal record of a camera-delivery sized observation (the frame loop's largest submission)
// whose start was never admitted: parse plus the admission check, the floor of every submission.
void BM_ParseAndRefuseTerminal(benchmark::State& state) {
  Fixture fixture;
  json metrics = json::object();
  for (const char* name : {"period_ms", "camera_frames_count", "loop_frames_count", "camera_dropped_count",
                           "frame_wait_count", "frame_wait_ms", "camera_fps", "loop_fps", "target_fps"}) {
    metrics[name] = 12.0;
  }
  const json terminal = {{"measurement", "camera_delivery"}, {"operation_id", "delivery"}, {"outcome", "success"},
                         {"duration_ms", 1000.0},            {"metrics", metrics}};
  for (auto _ : state) benchmark::DoNotOptimize(fixture.journal->Append(terminal));
  if (fixture.files->onCaller.load() != 0) state.SkipWithError("the caller's thread touched the disk");
}
BENCHMARK(BM_ParseAndRefuseTerminal)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
