#pragma once
// Why a conversion failed: a reason a program can act on and a text a person can read, made from
// how one soffice run ended.
#include <cstdint>
#include <optional>
#include <string>

#include "conversion/SofficeLauncher.h"

namespace pexon::conversion {

enum class FailureReason : std::int32_t {
  Timeout = 0,
  OutOfMemory = 1,
  Crashed = 2,
  NoOutput = 3,
  LaunchFailed = 4,
  SofficeNotFound = 5,
  BadRequest = 6,
};

// "timeout", "out_of_memory", "crashed", "no_output", "launch_failed", "soffice_not_found",
// "bad_request".
const char* ReasonText(FailureReason reason);

struct ConversionFailure {
  FailureReason reason = FailureReason::Crashed;
  std::string error;
  std::optional<std::int64_t> exitCode;
};

ConversionFailure ClassifyFailure(const platform::SofficeResult& run, std::int32_t timeoutSeconds);

namespace detail {
std::string ObservedEnd(const platform::SofficeResult& run);
std::string PeakMemoryText(const platform::SofficeResult& run);
std::string ExitCodeText(std::int64_t exitCode);
}  // namespace detail

}  // namespace pexon::conversion
