#pragma once
// Benchmark records of the preview module: with PEXON_BENCHMARK_DIR set, one JSON-lines file per
// process that starts with a run record and holds one measurement record per call, each checked
// against the telemetry contract. Failures are printed on standard error and never reach callers.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pexon::benchmark {

class Writer {
 public:
  static constexpr uint64_t kRecordLimit = 5000000;

  Writer(std::string source, uint64_t recordLimit);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The process-wide writer of the source "preview_transport".
  static Writer& Preview();

  std::mutex& Mutex() { return mutex_; }
  // The one-time start-up; the caller holds Mutex().
  void InitializeLocked();
  bool EnabledLocked() const { return output_.is_open(); }
  // Initialises and tells whether the file is open.
  bool Enabled();

  // Validates and appends one measurement record.
  bool Write(const std::string& measurement, const std::string& variant, const nlohmann::json& detail);
  bool Flush();
  // Flushes and closes for good.
  bool Close();
  std::string Path();

 private:
  bool WriteLocked(const nlohmann::json& record);

  std::mutex mutex_;
  std::string source_;
  std::string runId_;
  std::string path_;
  std::ofstream output_;
  bool initialised_ = false;
  uint64_t recordCount_ = 0;
  uint64_t recordLimit_;
  std::chrono::steady_clock::time_point created_;
};

// One preview wake's "copy" record, written when it goes out of scope.
struct PreviewCopy {
  PreviewCopy(std::string sessionId, uint32_t poolSize)
      : session_id(std::move(sessionId)), pool_size(poolSize), started(std::chrono::steady_clock::now()) {}
  ~PreviewCopy();
  PreviewCopy(const PreviewCopy&) = delete;
  PreviewCopy& operator=(const PreviewCopy&) = delete;

  std::optional<uint64_t> frame_sequence;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<double> copy_ms;
  const char* outcome = "not_delivered";
  std::string session_id;
  uint32_t pool_size;
  std::chrono::steady_clock::time_point started;
};

// The run record's fields, checked against the contract's "run" metadata.
nlohmann::json RunMetadata(const std::string& source, const std::string& runId, const std::string& workload);
// PEXON_BENCHMARK_BUILD_NUMBER (digits only, below 2^53), 1015 when unset.
nlohmann::json BuildNumber();
nlohmann::json MachineContext();
std::filesystem::path Utf8Path(const std::string& text);

}  // namespace pexon::benchmark
