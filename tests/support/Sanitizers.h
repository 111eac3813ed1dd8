#pragma once
// Which sanitizer, if any, the tests and the engine under test were built with. Checks of
// resident memory mean little under the address sanitizer: it keeps freed blocks in quarantine
// and maps shadow memory beside every allocation; and both sanitizers make everything slower,
// so the tests' waits for a condition stretch by kSlowBuildFactor.
#include "platform/InstrumentedBuild.h"

namespace pexon::test {

using pexon::platform::kAddressSanitizer;
using pexon::platform::kSlowBuildFactor;
using pexon::platform::kThreadSanitizer;

}  // namespace pexon::test
