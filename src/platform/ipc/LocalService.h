#pragma once
// A local socket service: one thread that listens on an abstract name, accepts connections (at
// most `maxConnections` at a time; later ones are closed at once) and hands every datagram that
// arrives on them to a handler, which answers on the connection or asks for it to be closed.
// Peer checks are the handler's: `Request::peer` carries the kernel's record of the peer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/ipc/LocalSocket.h"

namespace pexon::ipc {

class LocalService {
 public:
  struct Options {
    std::string name;              // the abstract socket name
    std::string threadName;        // the serving thread's name (at most 15 bytes are kept)
    size_t receiveCapacity = 256;  // bytes taken of one datagram; longer ones arrive truncated
    size_t maxFds = 0;             // descriptors kept from one datagram
    size_t maxConnections = 16;
    int backlog = 8;
  };
  struct Request {
    const uint8_t* data = nullptr;
    size_t length = 0;
    bool truncated = false;
    std::vector<UniqueFd>* fds = nullptr;
    std::optional<PeerCredentials> peer;
  };
  enum class Verdict { Keep, Close };
  using Handler = std::function<Verdict(const LocalConnection& connection, Request& request)>;

  LocalService() = default;
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // Binds the name and starts the serving thread; false with `error` (errno) when the name cannot
  // be bound (taken by another process, or invalid).
  bool Start(Options options, Handler handler, int* error = nullptr);
  // Stops the thread, closes every connection and gives the name up. Safe to call twice.
  void Stop();
  bool Running() const { return thread_.joinable(); }
  const std::string& Name() const { return options_.name; }

 private:
  void Serve(LocalListener listener);

  Options options_;
  Handler handler_;
  UniqueFd wake_;  // eventfd that ends the serving thread
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace pexon::ipc
