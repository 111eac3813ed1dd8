/*
 * Carries the loopback command connection from socket to reply. LoopbackListener::Open binds and
 * listens. SetUpConnection makes each accepted socket blocking, with keep-alive and a send
 * timeout. ReadCommandLine gathers the request line, and SendAll, SendNdjsonLine or
 * SendReplyAndAwaitClose write the answer. While a line is read, each growth of its buffer is
 * charged through a LineCharge to a LineBudget shared by all connections: its mutex guards the
 * held list, and its condition variable wakes waiting readers when a line drops its charge.
 */
#include "tcp/SocketIO.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "logging/Log.h"
#include "tcp/ErrnoText.h"

namespace pexon::tcp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollSliceMs = 200;

// Failures are ignored: an option that cannot be set leaves the socket's default in place.
void SetIntOption(int fd, int level, int name, int value) {
  (void)::setsockopt(fd, level, name, &value, sizeof(value));
}

}  // namespace

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd(other.fd), port(other.port) {
  other.fd = -1;
}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    if (fd != -1) ::close(fd);
    fd = other.fd;
    port = other.port;
    other.fd = -1;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() {
  if (fd != -1) ::close(fd);
}

// errno is copied first because close() may overwrite it, and the message would then name the
// wrong error.
void CloseAndThrow(int fd, const char* call) {
  const int err = errno;
  if (fd != -1) ::close(fd);
  throw std::runtime_error(std::string(call) + "() failed: " + ErrnoText(err));
}

LoopbackListener LoopbackListener::Open(std::uint16_t port) {
  // Close-on-exec: child processes (speech worker, converters) must not keep the port open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) CloseAndThrow(-1, "socket");
  // Lets the port be bound again while connections of an earlier run linger in TIME_WAIT.
  SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) CloseAndThrow(fd, "bind");
  // A deep backlog: a burst of clients waits for accept() instead of retrying after a second.
  if (::listen(fd, SOMAXCONN) != 0) CloseAndThrow(fd, "listen");

  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) CloseAndThrow(fd, "getsockname");

  const int flags = ::fcntl(fd, F_GETFL, 0);
  // Non-blocking, so an accept with no pending client returns at once; if F_GETFL fails the socket
  // stays blocking.
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return LoopbackListener(fd, ntohs(bound.sin_port));
}

std::uint16_t ParsePort(const char* value) {
  if (value == nullptr || *value == '\0') return 0;
  const std::string text(value);
  // At most five digits: "65535" gives 65535, "080" gives 80, and "65536", "123456", a sign or a
  // space are refused.
  bool valid = text.size() <= 5;
  unsigned long number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!valid || number >= 65536) {
    throw std::invalid_argument("CPP_CAMERA_TCP_PORT is not a port: '" + text + "'");
  }
  return static_cast<std::uint16_t>(number);
}

void SetUpConnection(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Writes to a closed peer are sent with MSG_NOSIGNAL, so they fail instead of raising SIGPIPE.
  SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  // Probes start after 30 s of silence and repeat every 5 s; after 8 unanswered probes the
  // connection fails, about 70 s after the peer went quiet.
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 30);
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 5);
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, 8);
  SetSendTimeout(fd, 30000);
}

void SetSendTimeout(int fd, long timeoutMs) {
  timeval tv{};
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool LineBudget::Raise(const LineCharge* charge, std::uint64_t bytes, long waitMs) {
  std::unique_lock lock(mutex_);
  // Found again at every look: other lines come and go while this one waits.
  const auto mine = [&] {
    return std::find_if(held_.begin(), held_.end(), [&](const auto& h) { return h.first == charge; });
  };
  // A line new to the budget gets an entry holding 0, so fits always finds one to change.
  if (mine() == held_.end()) held_.emplace_back(charge, 0);
  const auto fits = [&] {
    std::uint64_t& held = mine()->second;
    // The new amount is tried in place and put back unless Safe() accepts it; wait_for runs this
    // check before its first wait and after each wake.
    const std::uint64_t before = std::exchange(held, bytes);
    if (Safe()) return true;
    held = before;
    return false;
  };
  if (freed_.wait_for(lock, std::chrono::milliseconds(waitMs), fits)) return true;
  // On timeout, an entry still holding 0 was added by this call and is removed; a line that held
  // more keeps its earlier amount.
  if (mine()->second == 0) held_.erase(mine());
  return false;
}

void LineBudget::Drop(const LineCharge* charge) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(held_, [&](const auto& h) { return h.first == charge; });
  }
  // Notified after the lock is released; every waiter is woken because the freed bytes may let
  // several lines grow.
  freed_.notify_all();
}

bool LineBudget::Safe() const {
  std::uint64_t used = 0;
  for (const auto& h : held_) used += h.second;
  if (used > limit_) return false;
  // Lines holding most need least to finish.
  std::vector<std::uint64_t> holdings;
  holdings.reserve(held_.size());
  for (const auto& h : held_) holdings.push_back(h.second);
  std::sort(holdings.begin(), holdings.end(), std::greater<>());
  std::uint64_t free = limit_ - used;
  for (const std::uint64_t held : holdings) {
    const std::uint64_t need = held < mostPerLine_ ? mostPerLine_ - held : 0;
    if (need > free) return false;
    free += held;
  }
  return true;
}

std::uint64_t LineBudget::Used() const {
  std::lock_guard lock(mutex_);
  std::uint64_t used = 0;
  for (const auto& h : held_) used += h.second;
  return used;
}

bool LineCharge::Cover(std::uint64_t bytes, long waitMs) {
  if (budget_ == nullptr) return true;
  // The first kFreeLineBytes are not charged: a 131072-byte buffer charges 65536, and one of 65536
  // or less charges 0.
  const std::uint64_t needed = bytes > LineBudget::kFreeLineBytes ? bytes - LineBudget::kFreeLineBytes : 0;
  if (needed <= held_) return true;
  if (!budget_->Raise(this, needed, waitMs)) return false;
  held_ = needed;
  return true;
}

void LineCharge::Release() {
  if (budget_ != nullptr && held_ != 0) budget_->Drop(this);
  held_ = 0;
}

std::string ReadCommandLine(int fd, long idleTimeoutMs, const std::atomic<bool>& running,
                            long totalTimeoutMs, bool* tooLong, LineCharge* charge,
                            const std::atomic<bool>* givenUp) {
  if (tooLong != nullptr) *tooLong = false;
  std::string buffer;
  const auto start = Clock::now();
  const auto overall = start + std::chrono::milliseconds(totalTimeoutMs);
  // deadline is the idle limit, moved forward after each chunk, and overall caps the whole read;
  // deadline never lies past overall.
  auto deadline = std::min(overall, start + std::chrono::milliseconds(idleTimeoutMs));
  char chunk[kReadChunkBytes];
  // Grown by doubling, but never past the cap plus one chunk: a line at the cap costs its own
  // size, not twice it.
  constexpr std::size_t kMostKept = kMaxCommandLineBytes + sizeof(chunk);
  while (running.load()) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, kPollSliceMs);
    if (ready == 0) {
      if (Clock::now() >= deadline) break;
      continue;
    }
    if (ready < 0) {
      if (errno == EINTR) {
        if (Clock::now() >= deadline) break;
        continue;
      }
      break;
    }
    if ((pfd.revents & POLLNVAL) != 0) break;

    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
    if (got <= 0) break;
    const std::size_t needed = buffer.size() + static_cast<std::size_t>(got);
    if (needed > buffer.capacity()) {
      // Capacity at least doubles, capped at kMostKept: with 8192 bytes held in a capacity of 8192
      // and 4096 arriving, wanted is max(12288, 16384) = 16384.
      const std::size_t wanted = std::min(std::max(needed, buffer.capacity() * 2), kMostKept);
      // Until the budget has room the connection is not read further (the client's writes wait).
      bool covered = charge == nullptr;
      while (!covered && running.load() && Clock::now() < overall && (givenUp == nullptr || !givenUp->load())) {
        // Each try waits at most one poll slice, so running, the overall deadline and givenUp are
        // rechecked between tries.
        covered = charge->Cover(wanted, kPollSliceMs);
      }
      if (!covered) break;
      buffer.reserve(wanted);
    }
    const std::size_t before = buffer.size();
    buffer.append(chunk, static_cast<std::size_t>(got));
    // Only the new bytes are searched, since earlier ones held no newline; bytes after the newline
    // stay in the result.
    if (buffer.find('\n', before) != std::string::npos) break;
    // Checked after the newline search, so a chunk that completes the line is kept even when it
    // takes the buffer past the cap.
    if (buffer.size() > kMaxCommandLineBytes) {
      PEXON_ERROR("tcp", "Dropped a command line longer than {} bytes", kMaxCommandLineBytes);
      if (tooLong != nullptr) *tooLong = true;
      return {};
    }
    deadline = std::min(overall, Clock::now() + std::chrono::milliseconds(idleTimeoutMs));
    if (Clock::now() >= overall) break;
  }
  return buffer;
}

bool SendAll(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      PEXON_ERROR("tcp", "Failed to send response: {}", ErrnoText(errno));
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool SendNdjsonLine(int fd, const nlohmann::json& value) {
  std::string line;
  try {
    line = value.dump();
  } catch (const std::exception& e) {
    PEXON_ERROR("tcp", "Error serializing device event: {}", e.what());
    return false;
  }
  line.push_back('\n');
  return SendAll(fd, line);
}

bool PeerClosed(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, 0);
  if (ready == 0) return false;
  if (ready < 0) return errno != EINTR;
  if ((pfd.revents & POLLNVAL) != 0) return true;
  char byte;
  // MSG_PEEK leaves the byte for the next read, and MSG_DONTWAIT keeps a blocking socket from
  // waiting; 0 means the client shut down.
  const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  return got <= 0;
}

void SendReplyAndAwaitClose(int fd, std::string_view reply, long timeoutMs,
                            const std::atomic<bool>& running) {
  (void)SendAll(fd, reply);
  (void)::shutdown(fd, SHUT_WR);
  // Half-closing first lets the client see the end of the reply while its bytes are still read.
  // Those bytes are drained so the server does not close with unread data, which makes TCP reset
  // the connection.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char discard[4096];
  while (running.load()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long>(left, kPollSliceMs)));
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((pfd.revents & POLLNVAL) != 0) return;
    // Returns on the client's close (0) or an error; received bytes are dropped and do not move
    // the deadline.
    if (::recv(fd, discard, sizeof(discard), 0) <= 0) return;
  }
}

}  // namespace pexon::tcp
