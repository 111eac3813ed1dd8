#include "support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "support/EngineProcess.h"

namespace pexon::test {

std::string SendToEngine(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buf[8192];
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 20000) != 1) break;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

int ListeningPort(EngineProcess& engine) {
  using namespace std::chrono_literals;
  if (!engine.WaitForStdout("the engine listens on 127.0.0.1:", 20s)) return 0;
  static const std::regex kPortLine(R"((^|\n)the engine listens on 127\.0\.0\.1:(\d+)\n)");
  for (int i = 0; i < 200; ++i) {
    std::smatch match;
    const std::string out = engine.Stdout();
    if (std::regex_search(out, match, kPortLine)) return std::stoi(match[2]);
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

}  // namespace pexon::test
