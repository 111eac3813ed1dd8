#pragma once
// The command server: a "tcp-listener" thread accepting on 127.0.0.1 and one "tcp-handler"
// thread per connection. Started once after every other component, stopped once at shutdown.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <thread>

struct TCPServerContext;

namespace pexon::tcp {

// Starts the server with a copy of the context; false (logged) when it cannot start. On success
// the port is announced to the host on standard output.
bool StartServer(const TCPServerContext& context);

// Stops accepting, wakes every handler waiting on a component, waits until every connection has
// ended and destroys the server. Does nothing when no server runs.
void StopServer();

// The connection threads. Touched only by the listener thread (and by the destructor once that
// thread has ended).
class HandlerThreads {
 public:
  struct Handler {
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  HandlerThreads() = default;
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;
  ~HandlerThreads();

  // Reaps finished threads, then runs `fn` on a new thread. Rethrows when the thread cannot
  // start, leaving no record behind.
  void Spawn(std::function<void()> fn);
  void JoinFinished();
  void JoinAll();

  std::int64_t Active() const { return active_.load(); }
  std::size_t Records() const { return handlers_.size(); }

 private:
  std::list<Handler> handlers_;
  std::atomic<std::int64_t> active_{0};
};

}  // namespace pexon::tcp
