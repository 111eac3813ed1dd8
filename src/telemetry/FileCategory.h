#pragma once
#include <string>

namespace pexon::telemetry {

// A file extension as telemetry names it: one leading "." dropped, lower-cased ASCII, and kept
// only when it is 1 to 16 letters or digits; "unknown" otherwise.
std::string FileCategory(std::string extension);

}  // namespace pexon::telemetry
