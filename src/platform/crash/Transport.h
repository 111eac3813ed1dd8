#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/crash/Dsn.h"

namespace pexon::crash {

// Posts outbox envelopes to the service on a thread of its own, one request at a time. An
// envelope the service takes (2xx) or refuses for good (4xx other than 408 and 429) leaves the
// outbox; after a network failure or a busy answer it stays for a later start, and the transport
// makes no further attempt for a minute.
class Transport {
 public:
  Transport() = default;
  ~Transport() { Stop(); }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  void Start(const Dsn& dsn);
  void Enqueue(std::filesystem::path envelope);
  // Waits until everything queued was attempted; false when the time ran out first.
  bool Flush(std::chrono::milliseconds timeout);
  // Aborts a request in flight and ends the thread; what was not sent stays in the outbox.
  void Stop();

 private:
  enum class Result { Delivered, Refused, Failed };
  void Run();
  Result Post(const std::string& body);

  std::string url_;
  std::string auth_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::filesystem::path> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::atomic<bool> abort_{false};
  std::chrono::steady_clock::time_point pausedUntil_{};
  std::thread thread_;
};

}  // namespace pexon::crash
