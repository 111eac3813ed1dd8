#pragma once
// A small HTTP listener on 127.0.0.1 for the reporting tests: it records every request, answers
// with a chosen status, and stops by itself (with the object, or after its lifetime at the latest).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace pexon::test {

class HttpListener {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  explicit HttpListener(std::chrono::seconds lifetime = std::chrono::seconds(60));
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  int port() const { return port_; }
  // "http://<key>@127.0.0.1:<port>/42"
  std::string Dsn(const std::string& key = "testkey") const;
  void SetStatus(int status) { status_.store(status); }

  std::vector<Request> Requests() const;
  // The event payloads of all envelopes received so far, in order.
  std::vector<nlohmann::json> Events() const;
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

  // A loopback port with nothing listening on it.
  static int UnusedPort();
  // The event payload of one envelope.
  static nlohmann::json EventOfEnvelope(const std::string& envelope);

 private:
  void Run();
  void Serve(int client);

  int fd_ = -1;
  int port_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<int> status_{200};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace pexon::test
