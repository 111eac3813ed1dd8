#pragma once
// Reports that the person matte cannot run, once per reason and runtime.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "telemetry/ReporterSinks.h"

namespace pexon::telemetry {

enum class PersonMatteFailureReason : std::int32_t { NoKeyer = 0, Unsupported = 1, LoadFailed = 2, CompileFailed = 3 };

// "no_keyer", "unsupported", "load_failed", "compile_failed"; any other value "load_failed".
const char* PersonMatteFailureReasonText(PersonMatteFailureReason reason);

struct PersonMatteFailure {
  PersonMatteFailureReason reason = PersonMatteFailureReason::LoadFailed;
  std::string runtime = "none";
  std::string why;  // free text, crash report only
};

class PersonMatteFailures {
 public:
  virtual ~PersonMatteFailures() = default;
  virtual void Report(const PersonMatteFailure& failure) = 0;
};

class PersonMatteFailureReporter : public PersonMatteFailures {
 public:
  using SentryWarning = telemetry::SentryWarning;

  struct Destinations {
    JournalPairDestination journal;
    SentryDestination sentry;
  };

  PersonMatteFailureReporter(Destinations destinations, std::string gpuName, std::string gpuDriver);

  // Any thread.
  void Report(const PersonMatteFailure& failure) override;

 private:
  Destinations destinations_;
  std::string gpu_name;
  std::string gpu_driver;
  std::mutex mutex_;
  std::set<std::string> reported_;
};

PersonMatteFailureReporter::Destinations EnginePersonMatteFailureDestinations();

}  // namespace pexon::telemetry
