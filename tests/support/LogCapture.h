#pragma once
// Reading back what a test's code logs on one named logger. For the capture's life the logger of
// that name is one that keeps every line at every level; the logger it stands in for (the
// engine's, when logging is set up) comes back afterwards, the default logger included.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/Lines.h"

namespace pexon::test {

class LogCapture {
 public:
  explicit LogCapture(std::string loggerName) : name_(std::move(loggerName)), sink_(std::make_shared<Sink>()) {
    previous_ = spdlog::get(name_);
    wasDefault_ = previous_ != nullptr && previous_ == spdlog::default_logger();
    spdlog::drop(name_);
    auto logger = std::make_shared<spdlog::logger>(name_, sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
    if (wasDefault_) spdlog::set_default_logger(logger);
  }
  ~LogCapture() {
    spdlog::drop(name_);
    if (previous_ == nullptr) return;
    spdlog::register_logger(previous_);
    if (wasDefault_) spdlog::set_default_logger(previous_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each line as "level|message", e.g. "warning|no camera".
  std::vector<std::string> Lines() const { return sink_->Take(true); }
  // Each line's message alone.
  std::vector<std::string> Messages() const { return sink_->Take(false); }
  // Forgets what was logged so far.
  void Clear() { sink_->Clear(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> Take(bool withLevel) {
      std::lock_guard lock(mutex_);
      std::vector<std::string> lines;
      lines.reserve(entries_.size());
      for (const auto& [level, message] : entries_) {
        lines.push_back(withLevel ? std::string(spdlog::level::to_string_view(level).data()) + "|" + message : message);
      }
      return lines;
    }
    void Clear() {
      std::lock_guard lock(mutex_);
      entries_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      entries_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

   private:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> entries_;
  };

  std::string name_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
  bool wasDefault_ = false;
};

}  // namespace pexon::test
