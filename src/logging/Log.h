#pragma once
// Logging through the engine's named loggers. Each line carries its source location.
// A logger that is not registered (before set-up, after shutdown) makes the call log nothing.
#include <spdlog/spdlog.h>

#define PEXON_LOG(loggerName, lvl, ...)                                                        \
  do {                                                                                         \
    if (auto pexon_logger_ = ::spdlog::get(loggerName)) {                                      \
      pexon_logger_->log(::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, lvl,       \
                         __VA_ARGS__);                                                         \
    }                                                                                          \
  } while (0)

#define PEXON_TRACE(loggerName, ...) PEXON_LOG(loggerName, ::spdlog::level::trace, __VA_ARGS__)
#define PEXON_DEBUG(loggerName, ...) PEXON_LOG(loggerName, ::spdlog::level::debug, __VA_ARGS__)
#define PEXON_INFO(loggerName, ...) PEXON_LOG(loggerName, ::spdlog::level::info, __VA_ARGS__)
#define PEXON_WARN(loggerName, ...) PEXON_LOG(loggerName, ::spdlog::level::warn, __VA_ARGS__)
#define PEXON_ERROR(loggerName, ...) PEXON_LOG(loggerName, ::spdlog::level::err, __VA_ARGS__)
