/*
 * Replaces any logger registered under the given name with a fresh trace-level one whose only sink
 * appends each message's raw payload, without pattern formatting, to a list; the destructor drops
 * the name again. Lines returns a copy taken under the sink's mutex, so it can be read while other
 * threads log.
 */
#pragma once
// Captures the lines logged on one named logger for the life of the object.
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

class LogCapture {
 public:
  explicit LogCapture(const std::string& loggerName) : name_(loggerName) {
    sink_ = std::make_shared<Sink>();
    spdlog::drop(name_);
    auto logger = std::make_shared<spdlog::logger>(name_, sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  ~LogCapture() { spdlog::drop(name_); }

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const { return sink_->Lines(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> Lines() {
      std::lock_guard<std::mutex> guard(this->mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };

  std::string name_;
  std::shared_ptr<Sink> sink_;
};
