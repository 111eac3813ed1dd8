/*
 * Builds every named logger on one shared console sink and lets the host receive lines on standard
 * output. The sink writes uncoloured to standard error, tagging each line as the speech process,
 * or coloured to standard output. The existence of the "general" logger marks set-up as done, so
 * InitializeLogging must run before any PEXON_ macro can print.
 */
#include "logging/Logging.h"

#include <spdlog/cfg/helpers.h>
#include <spdlog/details/console_globals.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace pexon::logging {

void InitializeLogging(LogTo target) {
  if (spdlog::get("general")) return;

  spdlog::sink_ptr sink;
  if (target == LogTo::Stderr) {
    auto s = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::never);
    s->set_pattern("[%H:%M:%S.%e] [%t] [%l] [%n] [%s:%#] [speech process] %v");
    sink = s;
  } else {
    auto s = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    s->set_pattern("[%H:%M:%S.%e] [%t] [%^%l%$] [%n] [%s:%#] %v");
    sink = s;
  }

  for (auto name : kLoggerNames) {
    auto logger = std::make_shared<spdlog::logger>(std::string(name), sink);
    // Every logger starts at info; SPDLOG_LEVEL, read after registration, can then override levels
    // per logger.
    logger->set_level(spdlog::level::info);
    spdlog::register_logger(logger);
  }
  spdlog::set_default_logger(spdlog::get("general"));

  if (const char* levels = std::getenv("SPDLOG_LEVEL"); levels != nullptr && *levels != '\0') {
    spdlog::cfg::helpers::load_levels(levels);
  }
  // Lines at info or above are flushed immediately; lower-level lines are flushed at the latest
  // within a second.
  spdlog::flush_on(spdlog::level::info);
  spdlog::flush_every(std::chrono::seconds(1));
}

void TellHost(std::string_view line) {
  // spdlog's multithreaded console sinks lock this same mutex, so a host line cannot interleave
  // with a log line.
  auto& mutex = spdlog::details::console_mutex::mutex();
  std::lock_guard<std::mutex> lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ShutdownLogging() { spdlog::shutdown(); }

}  // namespace pexon::logging
