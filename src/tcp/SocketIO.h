#pragma once
// The command protocol on the wire: one request line per loopback TCP connection, then one
// compact JSON reply (no trailing newline, followed by a half-close) or a stream of JSON lines.
// Only LoopbackListener::Open and ParsePort throw.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pexon::tcp {

// The most bytes that may accumulate on a connection without a newline.
inline constexpr std::uint64_t kMaxCommandLineBytes = 67108864;

// Limits of one connection: silence before the request line ends, and the time after the reply
// before the server closes, whatever the client sends meanwhile.
inline constexpr long kReadIdleTimeoutMs = 30000;
inline constexpr long kReplyCloseTimeoutMs = 900;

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

// The bytes a request line is read in.
inline constexpr std::size_t kReadChunkBytes = 4096;

class LineCharge;

// The bytes that request lines not yet answered may hold across the whole server. Each line may
// hold kFreeLineBytes of its own; only what it holds beyond that is charged to the budget.
// A line grows only while every line could still grow to the longest a line may be, one after
// the other as the ones before them finish: lines waiting for room never wait on each other for
// ever, however many arrive at once.
class LineBudget {
 public:
  static constexpr std::uint64_t kFreeLineBytes = 65536;
  // The most one line is charged: a buffer at the line cap plus one chunk.
  static constexpr std::uint64_t kMostPerLine = kMaxCommandLineBytes + kReadChunkBytes - kFreeLineBytes;

  explicit LineBudget(std::uint64_t limit, std::uint64_t mostPerLine = kMostPerLine)
      : limit_(limit), mostPerLine_(std::min(mostPerLine, limit)) {}
  LineBudget(const LineBudget&) = delete;
  LineBudget& operator=(const LineBudget&) = delete;

  std::uint64_t Used() const;

 private:
  friend class LineCharge;

  // Raises what `charge` holds to `bytes` when that leaves the lines safe, waiting up to `waitMs`
  // for lines to finish.
  bool Raise(const LineCharge* charge, std::uint64_t bytes, long waitMs);
  void Drop(const LineCharge* charge);
  // Whether, with the current holdings, the lines can finish one after another: the one that
  // needs least of what is free first, then what it held is free too.
  bool Safe() const;

  const std::uint64_t limit_;
  const std::uint64_t mostPerLine_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::pair<const LineCharge*, std::uint64_t>> held_;
};

// What one line holds of a budget; given back when the charge ends.
class LineCharge {
 public:
  explicit LineCharge(LineBudget* budget) : budget_(budget) {}
  ~LineCharge() { Release(); }
  LineCharge(const LineCharge&) = delete;
  LineCharge& operator=(const LineCharge&) = delete;

  // Raises the charge to cover a buffer of `bytes`, waiting up to `waitMs`; always true without
  // a budget.
  bool Cover(std::uint64_t bytes, long waitMs);
  void Release();

 private:
  LineBudget* budget_;
  std::uint64_t held_ = 0;
};

// Reads until the first newline, `idleTimeoutMs` of silence, `totalTimeoutMs` in all, a close or
// error, or `running` turning false. Returns everything read (line, newline and payload), or
// nothing when more than kMaxCommandLineBytes arrived without a newline (then `*tooLong` is set).
// With a `charge`, the buffer grows only as far as its budget covers: until the budget has room
// the connection is not read (the client's writes wait), unless `*givenUp` turns true meanwhile.
std::string ReadCommandLine(int fd, long idleTimeoutMs, const std::atomic<bool>& running,
                            long totalTimeoutMs = kReadLineDeadlineMs, bool* tooLong = nullptr,
                            LineCharge* charge = nullptr, const std::atomic<bool>* givenUp = nullptr);

// Writes all bytes; false (logged) at the first failed write.
bool SendAll(int fd, std::string_view bytes);

// Writes one compact JSON value and a newline; false when it cannot be serialised or written.
bool SendNdjsonLine(int fd, const nlohmann::json& value);

// True when the client has hung up. Never blocks and leaves unread bytes in place.
bool PeerClosed(int fd);

// Writes the reply, half-closes, and waits until the client closes, `timeoutMs` pass (bytes the
// client sends meanwhile are discarded and do not extend the wait), or `running` turns false.
void SendReplyAndAwaitClose(int fd, std::string_view reply, long timeoutMs,
                            const std::atomic<bool>& running);

}  // namespace pexon::tcp
