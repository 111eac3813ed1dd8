/*
 * Appends benchmark records as JSON lines to a file set up from environment variables. A Writer
 * opens lazily: the first Enabled or Write call reads PEXON_BENCHMARK_DIR, builds and validates a
 * run metadata line from machine and environment facts, and writes it. Any failure leaves the
 * writer disabled and is reported on stderr. Later writes validate each measurement against the
 * contract, wrap it with run id, versions and elapsed time, and append it until recordLimit_ is
 * passed. One mutex guards every member, and PreviewCopy reports copy timings through the
 * process-wide Preview writer.
 */
#include "BenchmarkWriter.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "BenchmarkValidation.h"
#include "telemetry/TelemetryContract.h"
#include "telemetry/UniqueId.h"

namespace pexon::benchmark {

using nlohmann::json;
namespace contract = pexon::telemetry::contract;

namespace {

constexpr const char* kMeasurement = "preview_transport";

// A set variable; an empty one counts as unset.
std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Message and newline go out in one fwrite followed by a flush, so diagnostics appear even if the
// process ends soon after.
void Complain(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Escapes quotes and backslashes; for example, a\b becomes "a\\b".
std::string Quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The first line of `path` that starts with `key`, its value after '=' or ':' trimmed.
std::optional<std::string> KeyedLine(const char* path, const std::string& key, char separator) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // An rfind at position 0 is a prefix test.
    if (line.rfind(key, 0) != 0) continue;
    const size_t at = line.find(separator);
    if (at == std::string::npos) continue;
    std::string value = line.substr(at + 1);
    // Spaces, tabs and quotes are trimmed from both ends, plus a trailing \r, so NAME="Some OS"
    // yields Some OS.
    const size_t first = value.find_first_not_of(" \t\"");
    const size_t last = value.find_last_not_of(" \t\"\r");
    // A matching line with an empty value ends the search rather than trying later lines.
    if (first == std::string::npos) return std::nullopt;
    return value.substr(first, last - first + 1);
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path Utf8Path(const std::string& text) { return std::filesystem::path(text); }

// Falls back to a default when unset. Only 1 to 20 decimal digits pass, and the value must stay
// below 2^53 so it is exact as a double.
json BuildNumber() {
  const std::string text = Env("PEXON_BENCHMARK_BUILD_NUMBER").value_or("1015");
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument("Invalid benchmark build number");
  }
  const unsigned long long value = std::stoull(text);
  if (value >= (1ULL << 53)) throw std::invalid_argument("Invalid benchmark build number");
  return json(uint64_t(value));
}

// Each fact falls back to "unknown" or null when unavailable. The OS text is the uname kernel name
// and release, prefixed by the os-release pretty name when there is one.
json MachineContext() {
  json machine = json::object();
  std::string os = "unknown";
  utsname names{};
  if (::uname(&names) == 0) {
    os = std::string(names.sysname) + " " + names.release;
    if (auto pretty = KeyedLine("/etc/os-release", "PRETTY_NAME=", '=')) os = *pretty + " (" + os + ")";
  }
  machine["os_version"] = os;
  std::string model = "unknown";
  {
    std::ifstream in("/sys/devices/virtual/dmi/id/product_name");
    std::string line;
    if (std::getline(in, line)) {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\0')) line.pop_back();
      if (!line.empty()) model = line;
    }
  }
  machine["machine_model"] = model;
  machine["cpu"] = KeyedLine("/proc/cpuinfo", "model name", ':').value_or("unknown");
  const unsigned processors = std::thread::hardware_concurrency();
  machine["logical_processors"] = processors == 0 ? json(nullptr) : json(processors);
  struct sysinfo info{};
  // totalram counts units of mem_unit bytes, and widening to uint64_t before multiplying keeps the
  // product from overflowing.
  const uint64_t memory = ::sysinfo(&info) == 0 ? uint64_t(info.totalram) * info.mem_unit : 0;
  machine["memory_bytes"] = memory == 0 ? json(nullptr) : json(memory);
  return machine;
}

// Unset environment values get defaults, and the result is validated as "run" metadata, so a bad
// environment throws here rather than producing a bad line.
json RunMetadata(const std::string& source, const std::string& runId, const std::string& workload) {
  json run = json::object();
  run["run_id"] = runId;
  run["source"] = source;
  run["workload"] = workload;
  run["requested_settings"] = Env("PEXON_BENCHMARK_SETTINGS").value_or("unspecified");
  run["platform"] = "linux";
  run["architecture"] = "x64";
  run["release"] = Env("PEXON_BENCHMARK_RELEASE").value_or("pexon@2.1.0.1015");
  run["app_version"] = Env("PEXON_BENCHMARK_APP_VERSION").value_or("2.1.0");
  run["build_number"] = BuildNumber();
  run["machine"] = MachineContext();
  run["occurred_at_unix_ms"] = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  run["duration_clock"] = "steady_clock";
  contract::ValidateBenchmarkMetadata("run", run);
  return run;
}

// created_ is the origin of every record's elapsed_run_ms.
Writer::Writer(std::string source, uint64_t recordLimit)
    : source_(std::move(source)), recordLimit_(recordLimit), created_(std::chrono::steady_clock::now()) {}

Writer::~Writer() { Close(); }

// A function-local static gives one writer per process, built on first use.
Writer& Writer::Preview() {
  static Writer writer(kMeasurement, kRecordLimit);
  return writer;
}

// The caller must hold mutex_. This runs once per writer even when it fails, because initialised_
// is set first, and a missing PEXON_BENCHMARK_DIR disables the writer silently. Each writer gets
// its own source-<id>.jsonl file with a run id that defaults to a fresh UniqueId. A failure closes
// any opened file, so Enabled and Write then report false.
void Writer::InitializeLocked() {
  if (initialised_) return;
  initialised_ = true;
  const auto directory = Env("PEXON_BENCHMARK_DIR");
  if (!directory) return;
  try {
    const auto workload = Env("PEXON_BENCHMARK_WORKLOAD");
    if (!workload) throw std::runtime_error("PEXON_BENCHMARK_WORKLOAD is required");
    runId_ = Env("PEXON_BENCHMARK_RUN_ID").value_or(UniqueId());
    json run = RunMetadata(source_, runId_, *workload);
    run["record_type"] = "benchmark_run";
    run["schema_version"] = 1;
    std::error_code ec;
    std::filesystem::create_directories(Utf8Path(*directory), ec);
    if (ec) throw std::runtime_error("benchmark directory failed: " + ec.message());
    path_ = (Utf8Path(*directory) / (source_ + "-" + UniqueId() + ".jsonl")).string();
    output_.open(path_, std::ios::binary | std::ios::trunc);
    if (!output_.is_open()) throw std::runtime_error("benchmark file could not be opened");
    output_ << run.dump() << "\n";
    output_.flush();
    if (!output_) throw std::runtime_error("benchmark metadata write failed");
  } catch (const std::exception& e) {
    Complain(std::string("Pexon benchmark disabled: ") + e.what());
    if (output_.is_open()) output_.close();
  }
}

bool Writer::Enabled() {
  std::lock_guard<std::mutex> lock(mutex_);
  InitializeLocked();
  return output_.is_open();
}

std::string Writer::Path() {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

// Returns false when disabled, when validation throws, or when the record is not written.
// measurement_version is read only after ValidateBenchmark has confirmed the measurement exists.
bool Writer::Write(const std::string& measurement, const std::string& variant, const json& detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  InitializeLocked();
  if (!output_.is_open()) return false;
  json record;
  try {
    const uint64_t variantVersion = contract::ValidateBenchmark(measurement, variant, detail);
    record = json::object();
    record["record_type"] = "measurement";
    record["schema_version"] = 1;
    record["run_id"] = runId_;
    record["measurement"] = measurement;
    record["measurement_version"] = contract::Schema().at("measurements").at(measurement).at("version");
    record["variant"] = variant;
    record["variant_version"] = variantVersion;
    record["elapsed_run_ms"] = MsSince(created_);
    record["data"] = detail;
  } catch (const std::exception& e) {
    Complain(std::string("Pexon benchmark record rejected: ") + e.what());
    return false;
  }
  return WriteLocked(record);
}

// recordCount_ counts every attempt, so the limit marker is written only once, on the first record
// past recordLimit_. With a limit of 2, the third call writes the marker and every call from the
// third on returns false. A failed write closes the file, disabling the writer.
bool Writer::WriteLocked(const json& record) {
  ++recordCount_;
  if (recordCount_ <= recordLimit_) {
    output_ << record.dump() << "\n";
    if (!output_) {
      Complain("Pexon benchmark write failed: " + Quoted(path_));
      output_.close();
      return false;
    }
    return true;
  }
  if (recordCount_ == recordLimit_ + 1) {
    json limit = {{"record_type", "benchmark_limit"}, {"run_id", runId_}, {"limit_count", recordLimit_}};
    output_ << limit.dump() << "\n";
    output_.flush();
    Complain("Pexon benchmark record limit reached: " + Quoted(path_));
  }
  return false;
}

bool Writer::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!output_.is_open()) return true;
  output_.flush();
  if (!output_) {
    Complain("Pexon benchmark flush failed: " + Quoted(path_));
    return false;
  }
  return true;
}

// Setting initialised_ keeps a later Enabled or Write from reopening a file after closing. Both
// the flush and the close are checked for failure, and nothing open counts as success.
bool Writer::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  initialised_ = true;
  if (!output_.is_open()) return true;
  output_.flush();
  bool failed = !output_;
  output_.close();
  failed = failed || !output_;
  if (failed) {
    Complain("Pexon benchmark close failed: " + Quoted(path_));
    return false;
  }
  return true;
}

// The record is built on destruction, so transport_ms spans from started to the end of the
// object's scope. Optional fields appear only when set, and nothing is built when benchmarking is
// disabled.
PreviewCopy::~PreviewCopy() {
  Writer& writer = Writer::Preview();
  if (!writer.Enabled()) return;
  json detail = json::object();
  detail["session_id"] = session_id;
  detail["pool_size"] = pool_size;
  detail["transport_ms"] = MsSince(started);
  detail["outcome"] = outcome;
  if (frame_sequence) detail["frame_sequence"] = *frame_sequence;
  if (width) detail["width"] = *width;
  if (height) detail["height"] = *height;
  if (copy_ms) detail["copy_ms"] = *copy_ms;
  writer.Write(kMeasurement, "copy", detail);
}

}  // namespace pexon::benchmark
