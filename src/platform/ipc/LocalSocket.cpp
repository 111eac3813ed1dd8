/*
 * Wraps Linux SOCK_SEQPACKET sockets named in the abstract namespace. AbstractAddress builds the
 * one address that LocalListener::Listen binds and LocalConnection::Connect dials, and Accept or
 * Pair hand out LocalConnection objects that own their descriptor through UniqueFd. Send and
 * Receive move one whole datagram per call, with up to kMaxFdsPerDatagram descriptors carried as
 * SCM_RIGHTS control data. Both pass MSG_DONTWAIT and wait through poll in WaitFor, so the
 * socket's own blocking mode never decides how long a call waits.
 */
#include "platform/ipc/LocalSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace pexon::ipc {

namespace {
// At most this many descriptors travel with one datagram.
constexpr size_t kMaxFdsPerDatagram = 16;

// Waits for `events` on fd; the poll result (0: timed out, <0: failed).
int WaitFor(int fd, short events, int timeoutMs) {
  // A negative time-out leaves wait at -1 below, so poll blocks without limit; otherwise the
  // remaining time is recomputed before each poll, so an EINTR does not stretch the total: with
  // 100 ms and an interruption after 40 ms, the next poll waits about 60 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  while (true) {
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = left.count() < 0 ? 0 : int(left.count());
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}
}  // namespace

void UniqueFd::reset(int fd) {
  // The previous descriptor is closed before the new one is stored, so move-assigning into a live
  // UniqueFd does not leak it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool AbstractAddress(const std::string& name, sockaddr_un& address, socklen_t& length) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // The first byte of sun_path stays 0: the abstract namespace.
  if (name.empty() || name.size() > sizeof(address.sun_path) - 1) return false;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The length counts the leading 0 and the name but no terminator, so the kernel matches exactly
  // these bytes: "pexon" gives 2 bytes of sun_family plus 1 plus 5, so 8 on Linux; names are
  // capped one below sun_path's size for that leading byte.
  length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

std::optional<LocalConnection> LocalConnection::Connect(const std::string& name, int* error) {
  sockaddr_un address{};
  socklen_t length = 0;
  if (!AbstractAddress(name, address, length)) {
    if (error) *error = EINVAL;
    return std::nullopt;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    if (error) *error = errno;
    return std::nullopt;
  }
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (error) *error = errno;
    return std::nullopt;
  }
  return LocalConnection(std::move(fd));
}

bool LocalConnection::Pair(LocalConnection& a, LocalConnection& b) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
  a = LocalConnection(UniqueFd(fds[0]));
  b = LocalConnection(UniqueFd(fds[1]));
  return true;
}

std::optional<PeerCredentials> LocalConnection::Peer() const {
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (!valid() || ::getsockopt(fd(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) {
    return std::nullopt;
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

SendResult LocalConnection::Send(const void* data, size_t length, std::span<const int> fds, int timeoutMs) const {
  SendResult result;
  // More descriptors than kMaxFdsPerDatagram would not fit the fixed control buffer below, so such
  // a call fails with EINVAL before anything is sent.
  if (!valid() || fds.size() > kMaxFdsPerDatagram) {
    result.error = EINVAL;
    return result;
  }
  iovec iov{const_cast<void*>(data), length};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // The buffer is sized for the maximum, but msg_controllen covers only the descriptors actually
  // attached; with none, no control data is sent at all.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerDatagram)];
  if (!fds.empty()) {
    std::memset(control, 0, sizeof(control));
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  // A negative time-out puts the deadline at now, so, like 0, it gives up at the first EAGAIN.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  while (true) {
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE, reported as Closed, instead of
    // raising SIGPIPE.
    const ssize_t n = ::sendmsg(fd(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      result.status = IoStatus::Ok;
      return result;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET) {
      result.status = IoStatus::Closed;
      result.error = errno;
      return result;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result.error = errno;
      return result;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (timeoutMs == 0 || left.count() <= 0) {
      result.status = IoStatus::TimedOut;
      result.error = ETIMEDOUT;
      return result;
    }
    // A poll that times out returns 0; the loop then tries sendmsg once more, and the deadline
    // check ends the call. Only a failed poll returns here.
    const int r = WaitFor(fd(), POLLOUT, int(left.count()));
    if (r < 0) {
      result.error = errno;
      return result;
    }
  }
}

ReceiveResult LocalConnection::Receive(void* buffer, size_t capacity, size_t maxFds, int timeoutMs) const {
  ReceiveResult result;
  if (!valid()) {
    result.error = EBADF;
    return result;
  }
  // With a non-zero time-out the wait comes first; with 0 the call goes straight to a non-blocking
  // recvmsg, and an empty queue is reported as TimedOut.
  if (timeoutMs != 0) {
    const int r = WaitFor(fd(), POLLIN, timeoutMs);
    if (r < 0) {
      result.error = errno;
      return result;
    }
    if (r == 0) {
      result.status = IoStatus::TimedOut;
      result.error = ETIMEDOUT;
      return result;
    }
  }
  iovec iov{buffer, capacity};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for every descriptor a datagram may bring, so none is lost in the kernel unclosed.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerDatagram)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = ::recvmsg(fd(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      result.status = IoStatus::TimedOut;
      result.error = ETIMEDOUT;
    } else if (errno == ECONNRESET) {
      result.status = IoStatus::Closed;
      result.error = errno;
    } else {
      result.error = errno;
    }
    return result;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The count is the header's length minus an empty header's: 3 descriptors give (CMSG_LEN(12) -
    // CMSG_LEN(0)) / 4 = 3.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      // Each descriptor is owned at once, so those past maxFds are closed when `owned` leaves
      // scope instead of staying open in this process.
      UniqueFd owned(received);
      if (result.fds.size() < maxFds) {
        result.fds.push_back(std::move(owned));
      } else {
        result.fdsTruncated = true;  // closed here
      }
    }
  }
  // MSG_CTRUNC means the kernel dropped descriptors that did not fit the control buffer; the
  // caller sees that as fdsTruncated as well.
  if (msg.msg_flags & MSG_CTRUNC) result.fdsTruncated = true;
  if (n == 0 && capacity > 0) {
    // A zero-length read on a sequenced-packet socket is the peer's orderly close.
    result.status = IoStatus::Closed;
    return result;
  }
  result.status = IoStatus::Ok;
  result.length = size_t(n);
  // MSG_TRUNC means the datagram was longer than capacity and its tail is gone; length still
  // counts only the bytes placed in the buffer.
  result.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  return result;
}

std::optional<LocalListener> LocalListener::Listen(const std::string& name, int backlog, int* error) {
  sockaddr_un address{};
  socklen_t length = 0;
  if (!AbstractAddress(name, address, length)) {
    if (error) *error = EINVAL;
    return std::nullopt;
  }
  // Only the listening socket is non-blocking, so Accept returns nullopt when no connection waits;
  // accepted sockets do not inherit that flag.
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    if (error) *error = errno;
    return std::nullopt;
  }
  LocalListener listener;
  listener.fd_ = std::move(fd);
  listener.name_ = name;
  return listener;
}

std::optional<LocalConnection> LocalListener::Accept() const {
  while (true) {
    // EAGAIN (nothing waiting) and every other error alike give nullopt, with errno left as
    // accept4 set it.
    const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return LocalConnection(UniqueFd(fd));
    if (errno == EINTR) continue;
    return std::nullopt;
  }
}

}  // namespace pexon::ipc
