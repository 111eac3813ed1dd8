#pragma once
// Talking to a running engine over its loopback command port.
#include <chrono>
#include <string>

namespace pexon::test {

class EngineProcess;

// One client connection to 127.0.0.1:`port`. Reads wait 20 s at most for the next bytes.
class LoopbackClient {
 public:
  explicit LoopbackClient(int port);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  // The socket, for a test that polls it itself; -1 once closed.
  int fd() const { return fd_; }
  void Close();
  // Writes all bytes; false when the engine closed first.
  bool Write(const std::string& bytes);
  // Ends the sending side; the engine still answers.
  void HalfClose();
  // Everything up to end-of-stream (or what came before an error or a 20 s stall).
  std::string ReadAll(std::chrono::milliseconds quiet = std::chrono::seconds(20));
  // One stream line without its newline; empty at end-of-stream.
  std::string ReadLine();

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// Sends `bytes` to 127.0.0.1:`port` and reads the reply until the engine closes (20 s at most).
std::string SendToEngine(int port, const std::string& bytes);

// Sends one request line to `engine` on `port` and returns its reply. An engine that closes the
// connection without a reply is at fault: throws std::runtime_error naming the request's action,
// with the engine's output, so the failing test explains itself.
// `quiet` is how long the engine may stay silent before the reply counts as ended; a command that
// does slow work (a document conversion) passes more.
std::string AskEngine(EngineProcess& engine, int port, const std::string& requestLine,
                      std::chrono::milliseconds quiet = std::chrono::seconds(20));

// The port of the engine's "the engine listens on 127.0.0.1:" line; 0 when it did not come up.
int ListeningPort(EngineProcess& engine);

}  // namespace pexon::test
