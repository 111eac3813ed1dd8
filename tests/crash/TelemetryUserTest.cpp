// Tagging crash reports for internal users over the command connection: the tag set by
// SET_TELEMETRY_USER is on the next crash event the engine leaves behind.
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HttpListener.h"
#include "support/EngineProcess.h"
#include "support/Loopback.h"

using namespace std::chrono_literals;
using nlohmann::json;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;
using pexon::test::HttpListener;
using pexon::test::ListeningPort;
using pexon::test::TempDir;

namespace {

// The same token is given to the engine as PEXON_TCP_AUTH_TOKEN and sent back as auth_token in the
// requests, and the test checks at the end that it never shows up in the engine's stdout.
constexpr const char* kToken = "telemetry-user-token";

// Sends one request line and reads the reply up to the engine's close.
std::string Request(int port, const json& request) {
  // dump() gives compact single-line JSON, so the appended newline ends exactly one request line.
  return pexon::test::SendToEngine(port, request.dump() + "\n");
}

// Both engines in the test are built from this, so they share the home folder and the Sentry DSN
// that points at the local listener; this lets the second start upload the crash report left by
// the first.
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
    // The cases run in order against one engine and only the last is accepted, so the tag is set
    // just before the crash. A missing, numeric or string is_internal is refused as invalid, and a
    // missing or wrong token is refused as unauthorized.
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
    // The token sent in every request must not be echoed into the engine's output.
    EXPECT_EQ(engine.Stdout().find(kToken), std::string::npos);
  }

  EngineProcess next(Options(home, listener));
  // The second engine is started only so that it sends the stored crash event; one request
  // reaching the listener is enough to stop it.
  ASSERT_TRUE(listener.WaitForRequests(1, 20s)) << next.Stdout();
  next.Signal(SIGTERM);
  ASSERT_TRUE(next.Wait(30s).has_value());

  const auto events = listener.Events();
  // Exactly one event arrives, the fatal crash, and it carries the tag as the string "true"
  // although the request sent a JSON boolean.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "fatal");
  EXPECT_EQ(events[0]["tags"]["is_internal"], "true");
}
