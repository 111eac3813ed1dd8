// Turns the A/V-sync probe on for this test process before anything reads it.
#include <cstdlib>

namespace {
const int kProbeOn = (setenv("PEXON_AVSYNC_PROBE", "1", 1), 0);
}  // namespace
