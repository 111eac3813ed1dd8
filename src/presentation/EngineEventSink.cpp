#include "presentation/EngineEventSink.h"

#include <atomic>

#include "error/SentryInit.h"

namespace pexon::presentation {

namespace {
std::atomic<EngineEventSink> g_sink{&CaptureEngineEvent};
}  // namespace

EngineEventSink SetEngineEventSink(EngineEventSink sink) { return g_sink.exchange(sink); }

void SendEngineEvent(const char* level, const char* category, const std::string& message,
                     const EngineEventExtras& extras) {
  const EngineEventSink sink = g_sink.load();
  if (!sink) return;
  try {
    sink(level, category, message, extras);
  } catch (...) {
    // Reporting is best effort: a failing reporter never fails the operation that reports.
  }
}

}  // namespace pexon::presentation
