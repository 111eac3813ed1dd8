/*
 * Gives tests a blocking TCP client for the engine's loopback command port, and helpers built on
 * it. ReadLine keeps any bytes received past a newline in pending_, and ReadAll returns those
 * first, so both can be used on one connection. AskEngine turns a refused or silent connection
 * into an exception that carries the engine's output. ListeningPort reads the port from the
 * engine's start-up line.
 */
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/EngineProcess.h"
#include "support/Sanitizers.h"

namespace pexon::test {

LoopbackClient::LoopbackClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // connect is tried only on a created socket; a refused connect leaves fd_ open until Close or
  // the destructor.
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

LoopbackClient::~LoopbackClient() { Close(); }

void LoopbackClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LoopbackClient::Write(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a peer that already closed into an error return instead of SIGPIPE, so
    // Write reports false rather than ending the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void LoopbackClient::HalfClose() { ::shutdown(fd_, SHUT_WR); }

std::string LoopbackClient::ReadAll(std::chrono::milliseconds quiet) {
  std::string out = std::exchange(pending_, std::string());
  char buf[8192];
  // Every wait for the engine's bytes stretches by the build's slow-build factor.
  const int quietMs = static_cast<int>(quiet.count()) * kSlowBuildFactor;
  for (;;) {
    pollfd pfd{fd_, POLLIN, 0};
    // A timeout, a poll error or end-of-stream all return what arrived so far; quietMs of silence
    // after any chunk ends the reply.
    if (::poll(&pfd, 1, quietMs) != 1) return out;
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string LoopbackClient::ReadLine() {
  for (;;) {
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    pollfd pfd{fd_, POLLIN, 0};
    // The wait is fixed at 20 s times the slow-build factor; a stall or end-of-stream returns an
    // empty string and leaves a partial line in pending_.
    if (::poll(&pfd, 1, 20000 * kSlowBuildFactor) != 1) return {};
    char buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return {};
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string SendToEngine(int port, const std::string& bytes) {
  LoopbackClient client(port);
  if (!client.connected()) return {};
  client.Write(bytes);
  return client.ReadAll();
}

std::string AskEngine(EngineProcess& engine, int port, const std::string& requestLine,
                      std::chrono::milliseconds quiet) {
  LoopbackClient client(port);
  const bool connected = client.connected();
  std::string reply;
  if (connected) {
    client.Write(requestLine.ends_with('\n') ? requestLine : requestLine + "\n");
    reply = client.ReadAll(quiet);
  }
  if (!reply.empty()) return reply;
  // The request is the test's own, so naming its action shows nothing secret.
  std::string action = "(no action)";
  // Parsing without exceptions yields a discarded value for text that is not JSON, which fails
  // is_object and keeps the placeholder.
  const nlohmann::json request = nlohmann::json::parse(requestLine, nullptr, false);
  if (request.is_object() && request.contains("action") && request["action"].is_string()) {
    action = request["action"].get<std::string>();
  }
  throw std::runtime_error(std::string(connected ? "no reply" : "no connection") + " to " + action +
                           " on port " + std::to_string(port) + "\n--- engine stdout ---\n" +
                           engine.Stdout() + "\n--- engine stderr ---\n" + engine.Stderr());
}

int ListeningPort(EngineProcess& engine) {
  using namespace std::chrono_literals;
  if (!engine.WaitForStdout("the engine listens on 127.0.0.1:", 20s)) return 0;
  // The match needs the line's newline, so a port whose digits are still arriving is not taken
  // yet.
  static const std::regex kPortLine(R"((^|\n)the engine listens on 127\.0\.0\.1:(\d+)\n)");
  // Up to 200 tries 10 ms apart, about 2 s, cover the gap between the prefix appearing and the
  // rest of its line.
  for (int i = 0; i < 200; ++i) {
    std::smatch match;
    const std::string out = engine.Stdout();
    if (std::regex_search(out, match, kPortLine)) return std::stoi(match[2]);
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

}  // namespace pexon::test
