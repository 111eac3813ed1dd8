/*
 * Writes each log line, under one process-wide mutex, to syslog, to standard error and to an
 * optional test observer, so lines from different threads do not interleave and the observer
 * cannot be replaced in the middle of a call.
 */
#include "linux_layer/UnifiedLog.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>

namespace pexon::vcam_ext {

namespace {
std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::string&, LogLevel, const std::string&)>& Observer() {
  static std::function<void(const std::string&, LogLevel, const std::string&)> observer;
  return observer;
}
}  // namespace

void Log(const char* category, LogLevel level, const std::string& text) {
  std::lock_guard lock(LogMutex());
  // openlog runs exactly once, on the first Log call, while the lock is held.
  static const bool opened = [] {
    ::openlog(kLogIdentifier, LOG_PID, LOG_USER);
    return true;
  }();
  (void)opened;
  // Info maps to LOG_INFO, Error to LOG_ERR and every other level, Fault, to LOG_CRIT.
  const int priority = level == LogLevel::Info ? LOG_INFO : level == LogLevel::Error ? LOG_ERR : LOG_CRIT;
  ::syslog(priority, "%s: %s", category, text.c_str());
  std::fprintf(stderr, "%s: %s\n", category, text.c_str());
  std::fflush(stderr);
  // The observer runs while the mutex is held, so it must not call Log or SetLogObserverForTesting
  // itself.
  if (Observer()) Observer()(category, level, text);
}

void SetLogObserverForTesting(std::function<void(const std::string&, LogLevel, const std::string&)> observer) {
  std::lock_guard lock(LogMutex());
  Observer() = std::move(observer);
}

}  // namespace pexon::vcam_ext
