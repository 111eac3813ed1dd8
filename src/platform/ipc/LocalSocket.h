#pragma once
// Local sockets between processes of this machine: SOCK_SEQPACKET sockets in the Linux abstract
// namespace (no file in the file system), carrying whole datagrams with file descriptors
// (SCM_RIGHTS) and telling each side who the peer is (SO_PEERCRED). Abstract names belong to
// nobody: a server checks its peer's uid, a client the server's pid, before trusting the other.
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pexon::ipc {

// An owned file descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

enum class IoStatus {
  Ok,
  TimedOut,  // nothing arrived, or no room to send, within the time-out (0: not at once)
  Closed,    // the peer closed the connection
  Failed,    // see `error`
};

struct SendResult {
  IoStatus status = IoStatus::Failed;
  int error = 0;  // errno when Failed (ETIMEDOUT when TimedOut)
  bool ok() const { return status == IoStatus::Ok; }
};

struct ReceiveResult {
  IoStatus status = IoStatus::Failed;
  int error = 0;
  size_t length = 0;        // bytes of the datagram placed in the buffer
  bool truncated = false;   // the datagram was longer than the buffer (the rest is lost)
  bool fdsTruncated = false;  // more descriptors came than were asked for (the rest are closed)
  std::vector<UniqueFd> fds;  // descriptors that came with the datagram, in order
  bool ok() const { return status == IoStatus::Ok; }
};

// The abstract socket address for `name` (no trailing NUL); false when the name is empty or too long.
bool AbstractAddress(const std::string& name, struct sockaddr_un& address, socklen_t& length);

// One end of a connected SOCK_SEQPACKET socket.
class LocalConnection {
 public:
  LocalConnection() = default;
  explicit LocalConnection(UniqueFd fd) : fd_(std::move(fd)) {}

  // Connects to the abstract name; nullopt with `error` (errno) set when nobody listens there.
  static std::optional<LocalConnection> Connect(const std::string& name, int* error = nullptr);
  // Two connected ends (socketpair), for tests and for handing one end to a child.
  static bool Pair(LocalConnection& a, LocalConnection& b);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

  // Who is at the other end, as the kernel recorded it when the connection was made.
  std::optional<PeerCredentials> Peer() const;

  // Sends one datagram with `fds` attached, waiting at most `timeoutMs` for room (0: not at all).
  SendResult Send(const void* data, size_t length, std::span<const int> fds = {}, int timeoutMs = 0) const;
  // Receives one datagram into `buffer`, waiting at most `timeoutMs` (0: only what is queued;
  // below 0: without limit). At most `maxFds` descriptors are kept.
  ReceiveResult Receive(void* buffer, size_t capacity, size_t maxFds = 0, int timeoutMs = 0) const;

 private:
  UniqueFd fd_;
};

// A listening SOCK_SEQPACKET socket on an abstract name.
class LocalListener {
 public:
  LocalListener() = default;
  // Binds and listens; nullopt with `error` (errno) set when the name is taken or invalid.
  static std::optional<LocalListener> Listen(const std::string& name, int backlog, int* error = nullptr);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  // A waiting connection, without blocking; nullopt when none is waiting.
  std::optional<LocalConnection> Accept() const;

 private:
  UniqueFd fd_;
  std::string name_;
};

}  // namespace pexon::ipc
