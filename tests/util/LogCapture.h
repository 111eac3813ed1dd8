/*
 * Replaces any logger of the given name with one that writes into an in-memory sink at trace
 * level, so code that looks the logger up by name logs into the test; the destructor drops it from
 * the registry again.
 */
#pragma once
// Registers a named logger whose lines ("level|message") the test can read back.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class LogCapture {
 public:
  explicit LogCapture(std::string name) : name_(std::move(name)), sink_(std::make_shared<Sink>()) {
    // register_logger throws if the name is already taken, so any earlier logger is dropped first.
    spdlog::drop(name_);
    auto logger = std::make_shared<spdlog::logger>(name_, sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  ~LogCapture() { spdlog::drop(name_); }

  std::vector<std::string> Lines() const { return sink_->Lines(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    // Takes the mutex that base_sink holds while calling sink_it_, and returns a copy of the
    // lines.
    std::vector<std::string> Lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + "|" +
                       std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };

  std::string name_;
  std::shared_ptr<Sink> sink_;
};
