#pragma once
// The command protocol on the wire: one request line per loopback TCP connection, then one
// compact JSON reply (no trailing newline, followed by a half-close) or a stream of JSON lines.
// Only LoopbackListener::Open and ParsePort throw.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pexon::tcp {

// The most bytes that may accumulate on a connection without a newline.
inline constexpr std::uint64_t kMaxCommandLineBytes = 67108864;

// Idle limits of one connection: silence before the request line ends, and silence after the
// reply before the server closes.
inline constexpr long kReadIdleTimeoutMs = 30000;
inline constexpr long kReplyCloseTimeoutMs = 30000;

// The longest a request line may take in all, however steadily its bytes trickle in.
inline constexpr long kReadLineDeadlineMs = 60000;

// Owner of the listening socket on 127.0.0.1.
class LoopbackListener {
 public:
  LoopbackListener() = default;
  LoopbackListener(int fd, std::uint16_t port) : fd(fd), port(port) {}
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  // Opens a non-blocking listening socket on 127.0.0.1 and `port` (0: any free port). Throws
  // std::runtime_error "<call>() failed: <system text>" when socket, bind, listen or
  // getsockname fails.
  static LoopbackListener Open(std::uint16_t port);

  int fd = -1;
  std::uint16_t port = 0;  // the port actually bound, host byte order
};

// Closes `fd` (unless -1) and throws std::runtime_error for the failed call, with the error
// number taken before the close.
[[noreturn]] void CloseAndThrow(int fd, const char* call);

// The port the server listens on, from the value of CPP_CAMERA_TCP_PORT (null or empty: 0).
// Throws std::invalid_argument "CPP_CAMERA_TCP_PORT is not a port: '<value>'" otherwise.
std::uint16_t ParsePort(const char* value);

// Per-connection socket settings: blocking mode, keep-alive probes and a 30 s send timeout.
void SetUpConnection(int fd);

// Sets the connection's send timeout (SO_SNDTIMEO).
void SetSendTimeout(int fd, long timeoutMs);

// Reads until the first newline, `idleTimeoutMs` of silence, `totalTimeoutMs` in all, a close or
// error, or `running` turning false. Returns everything read (line, newline and payload), or
// nothing when more than kMaxCommandLineBytes arrived without a newline (then `*tooLong` is set).
std::string ReadCommandLine(int fd, long idleTimeoutMs, const std::atomic<bool>& running,
                            long totalTimeoutMs = kReadLineDeadlineMs, bool* tooLong = nullptr);

// Writes all bytes; false (logged) at the first failed write.
bool SendAll(int fd, std::string_view bytes);

// Writes one compact JSON value and a newline; false when it cannot be serialised or written.
bool SendNdjsonLine(int fd, const nlohmann::json& value);

// True when the client has hung up. Never blocks and leaves unread bytes in place.
bool PeerClosed(int fd);

// Writes the reply, half-closes, and waits until the client closes, `timeoutMs` pass without a
// byte from it, or `running` turns false.
void SendReplyAndAwaitClose(int fd, std::string_view reply, long timeoutMs,
                            const std::atomic<bool>& running);

}  // namespace pexon::tcp
