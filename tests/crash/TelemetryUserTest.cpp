// Tagging crash reports for internal users over the command connection: the tag set by
// SET_TELEMETRY_USER is on the next crash event the engine leaves behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HttpListener.h"
#include "support/EngineProcess.h"

using namespace std::chrono_literals;
using nlohmann::json;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;
using pexon::test::HttpListener;
using pexon::test::TempDir;

namespace {

constexpr const char* kToken = "telemetry-user-token";

// Sends one request line and reads the reply up to the engine's close.
std::string Request(int port, const json& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string line = request.dump() + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
      const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buf[4096];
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

EngineOptions Options(const TempDir& home, const HttpListener& listener) {
  EngineOptions options;
  options.home = home.path();
  options.env = {{"PEXON_TCP_AUTH_TOKEN", kToken},
                 {"PEXON_SENTRY_DSN_ENGINE", listener.Dsn()},
                 {"PEXON_SENTRY_ENVIRONMENT", "test"}};
  return options;
}

}  // namespace

TEST(SetTelemetryUser, TagsTheEngineReportsAndRefusesBadOrUnauthorisedRequests) {
  TempDir home;
  HttpListener listener;
  {
    EngineProcess engine(Options(home, listener));
    const int port = ListeningPort(engine);
    ASSERT_NE(port, 0) << engine.Stdout();

    const std::string invalid = R"({"success":false,"error":"Invalid telemetry user request"})";
    const std::string unauthorized = R"({"success":false,"error":"unauthorized"})";
    struct Case {
      json request;
      std::string reply;
    };
    const Case cases[] = {
        {{{"action", "SET_TELEMETRY_USER"}, {"auth_token", kToken}}, invalid},
        {{{"action", "SET_TELEMETRY_USER"}, {"auth_token", kToken}, {"is_internal", 1}}, invalid},
        {{{"action", "SET_TELEMETRY_USER"}, {"auth_token", kToken}, {"is_internal", "true"}}, invalid},
        {{{"action", "SET_TELEMETRY_USER"}, {"is_internal", true}}, unauthorized},
        {{{"action", "SET_TELEMETRY_USER"}, {"auth_token", "wrong"}, {"is_internal", true}}, unauthorized},
        {{{"action", "SET_TELEMETRY_USER"}, {"auth_token", kToken}, {"is_internal", true}}, R"({"success":true})"},
    };
    for (const auto& c : cases) EXPECT_EQ(Request(port, c.request), c.reply) << c.request.dump();

    // The crash event carries the scope as it stood at the crash.
    engine.Signal(SIGSEGV);
    const auto status = engine.Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->signaled);
    EXPECT_EQ(engine.Stdout().find(kToken), std::string::npos);
  }

  EngineProcess next(Options(home, listener));
  ASSERT_TRUE(listener.WaitForRequests(1, 20s)) << next.Stdout();
  next.Signal(SIGTERM);
  ASSERT_TRUE(next.Wait(30s).has_value());

  const auto events = listener.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "fatal");
  EXPECT_EQ(events[0]["tags"]["is_internal"], "true");
}
