/*
 * Wraps an AF_UNIX stream socketpair whose two descriptors stand for the two ends of a connection.
 * The server end goes to the code under test and the test drives the client end. The close methods
 * can be called any number of times. ClientReadLine keeps a pending_ buffer between calls, so
 * later line reads continue from bytes left over by earlier ones.
 */
#pragma once
// A connected pair of stream sockets for exercising connection code without a listener.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace pexon::test {

struct SocketPair {
  SocketPair() {
    int fds[2];
    // If socketpair fails, both descriptors stay -1 and the constructor does not throw, so later
    // sends and receives on them simply fail.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      server = fds[0];
      client = fds[1];
    }
  }
  ~SocketPair() {
    CloseServer();
    CloseClient();
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  void CloseServer() {
    if (server >= 0) ::close(server);
    // Resetting to -1 makes a second close, and the destructor's close, a no-op instead of closing
    // a descriptor number that may have been reused.
    server = -1;
  }
  void CloseClient() {
    if (client >= 0) ::close(client);
    client = -1;
  }
  void ClientWrite(const std::string& bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; on
      // error or zero the rest of the bytes are silently dropped.
      const ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Reads until end-of-stream.
  std::string ClientReadAll() const {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(client, buf, sizeof(buf), 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads one line (without its newline); what is left at end-of-stream.
  std::string ClientReadLine() {
    for (;;) {
      const auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      char buf[65536];
      const ssize_t n = ::recv(client, buf, sizeof(buf), 0);
      // At end-of-stream or error, any partial line is returned and pending_ is emptied, so the
      // next call starts from nothing.
      if (n <= 0) return std::exchange(pending_, std::string());
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  int server = -1;
  int client = -1;

 private:
  // Bytes received after the last newline handed out, kept for the next ClientReadLine call.
  std::string pending_;
};

}  // namespace pexon::test
