// The command server of a running engine, over real sockets on 127.0.0.1: the port line, PING,
// refusals, request framing, the engine-event stream and the server's stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/EngineProcess.h"
#include "support/Loopback.h"

using namespace std::chrono_literals;
using nlohmann::json;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;

namespace {

// The token set in the engine's environment; the tests also check that it never appears in the
// engine's output.
constexpr const char* kToken = "tok-5e1f-9a";
// The exact bytes of a refusal by the token gate.
const std::string kUnauthorized = R"({"success":false,"error":"unauthorized"})";

using Client = pexon::test::LoopbackClient;

// One fresh connection per call: write the bytes, then read until the server closes. Each call is
// therefore one more accepted connection in the PING counters.
std::string Request(int port, const std::string& bytes) {
  Client client(port);
  EXPECT_TRUE(client.connected());
  client.Write(bytes);
  return client.ReadAll();
}

// Builds a complete subscription line, newline included.
std::string Subscribe(const char* token) {
  return std::string(R"({"action":"SUBSCRIBE_ENGINE_EVENTS","auth_token":")") + token + "\"}\n";
}

// Starts an engine and reads its port from the port line.
struct RunningEngine {
  // The port comes from the port line the engine prints; the tests treat 0 as no port line seen
  // and fail with the engine's output.
  explicit RunningEngine(EngineOptions options) : engine(std::move(options)) {
    port = pexon::test::ListeningPort(engine);
  }
  EngineProcess engine;
  int port = 0;
};

// The optional lets a test leave the variable without a value as well as set it to an empty
// string.
EngineOptions WithToken(std::optional<std::string> token) {
  EngineOptions options;
  options.env["PEXON_TCP_AUTH_TOKEN"] = std::move(token);
  return options;
}

// SIGTERM asks for an orderly stop; the engine must exit by itself within 20 s and with the given
// code.
void StopAndExpectStatus(EngineProcess& engine, int code) {
  engine.Signal(SIGTERM);
  const auto status = engine.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, code);
}

// The search restarts one byte after each hit, so overlapping occurrences count too: "aa" occurs
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace

TEST(CommandServer, PingAnswersWithSortedKeysAndCounters) {
  RunningEngine e(WithToken(kToken));
  ASSERT_NE(e.port, 0) << e.engine.Stdout();

  // On the first connection the only running handler is the one answering, and keys come in sorted
  // order.
  const std::regex first(R"(^\{"accepted_total":1,"handlers_active":1,"last_accept_ms_ago":\d+,"status":"ok"\}$)");
  const std::string reply = Request(e.port, "{\"action\":\"PING\"}\n");
  EXPECT_TRUE(std::regex_match(reply, first)) << reply;

  // PING is open: it ignores the token, even a non-string one.
  const json second = json::parse(Request(e.port, "{\"action\":\"PING\",\"auth_token\":7}\n"));
  EXPECT_EQ(second.at("accepted_total"), 2);
  // The first connection's handler may still be finishing after its client closed.
  EXPECT_GE(second.at("handlers_active").get<long>(), 1);
  EXPECT_LE(second.at("handlers_active").get<long>(), 2);
  EXPECT_GE(second.at("last_accept_ms_ago").get<long>(), 0);

  StopAndExpectStatus(e.engine, 0);
  const std::string out = e.engine.Stdout();
  // The port line must appear exactly once; a second copy could be read as another port.
  EXPECT_EQ(Count(out, "the engine listens on 127.0.0.1:" + std::to_string(e.port) + "\n"), 1u);
  EXPECT_NE(out.find("Listening on 127.0.0.1:" + std::to_string(e.port)), std::string::npos);
  EXPECT_NE(out.find("TCP auth token loaded from environment"), std::string::npos);
  EXPECT_EQ(out.find(kToken), std::string::npos);  // the token never reaches the log
}

TEST(CommandServer, RequestFramingAndMalformedRequests) {
  RunningEngine e(WithToken(kToken));
  ASSERT_NE(e.port, 0) << e.engine.Stdout();

  // Action names are case-sensitive: lower-case "ping" is an unknown action.
  EXPECT_EQ(Request(e.port, "{\"action\":\"ping\"}\n"), R"({"error":"Unknown action: ping","success":false})");
  const json notJson = json::parse(Request(e.port, "not json\n"));
  EXPECT_EQ(notJson.at("success"), false);
  EXPECT_EQ(notJson.at("error").get<std::string>().rfind("Internal error: ", 0), 0u) << notJson;
  const json notObject = json::parse(Request(e.port, "[1,2]\n"));
  EXPECT_EQ(notObject.at("error").get<std::string>().rfind("Internal error: ", 0), 0u) << notObject;

  {  // A request split across writes.
    Client client(e.port);
    // Written in four pieces with pauses between them; the server gathers bytes until the newline
    // and then answers one PING.
    for (const char* part : {"{\"act", "ion\":\"PI", "NG\"}", "\n"}) {
      ASSERT_TRUE(client.Write(part));
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(json::parse(client.ReadAll()).at("status"), "ok");
  }
  {  // A request without a newline, ended by a half-close.
    Client client(e.port);
    ASSERT_TRUE(client.Write("{\"action\":\"PING\"}"));
    client.HalfClose();
    EXPECT_EQ(json::parse(client.ReadAll()).at("status"), "ok");
  }
  {  // Bytes after the newline do not disturb the command.
    EXPECT_EQ(json::parse(Request(e.port, "{\"action\":\"PING\"}\nextra bytes")).at("status"), "ok");
  }
  {  // Nothing at all: no reply.
    Client client(e.port);
    client.HalfClose();
    EXPECT_EQ(client.ReadAll(), "");
    // A connection closed without data gets no reply, only a log line.
    EXPECT_TRUE(e.engine.WaitForStdout("No data received!", 10s));
  }
  {  // An empty line: the parse error, not silence.
    const json empty = json::parse(Request(e.port, "\n"));
    EXPECT_EQ(empty.at("error").get<std::string>().rfind("Internal error: [json.exception.parse_error.101]", 0), 0u)
        << empty;
  }
  {  // More than 64 MiB without a newline: dropped, with an error reply.
    Client client(e.port);
    const std::string block(1 << 20, 'x');
    // 64 writes of 1 MiB reach exactly 67108864 bytes with no newline, and the one extra byte goes
    // past that. The loop stops early if a write fails.
    for (int i = 0; i < 64 && client.Write(block);) ++i;
    client.Write("x");
    EXPECT_EQ(client.ReadAll(), R"({"error":"Dropped a command line longer than 67108864 bytes","success":false})");
    EXPECT_TRUE(e.engine.WaitForStdout("Dropped a command line longer than 67108864 bytes", 10s));
  }
  // The server still serves.
  EXPECT_EQ(json::parse(Request(e.port, "{\"action\":\"PING\"}\n")).at("status"), "ok");
  StopAndExpectStatus(e.engine, 0);
}

TEST(CommandServer, TokenGatedCommandsNeedTheExactToken) {
  RunningEngine e(WithToken(kToken));
  ASSERT_NE(e.port, 0) << e.engine.Stdout();

  EXPECT_EQ(Request(e.port, "{\"action\":\"SUBSCRIBE_ENGINE_EVENTS\"}\n"), kUnauthorized);
  EXPECT_EQ(Request(e.port, Subscribe("wrong")), kUnauthorized);
  // One character short of the token, so it must not match as a prefix.
  EXPECT_EQ(Request(e.port, Subscribe("tok-5e1f-9")), kUnauthorized);  // a prefix of the token
  // A token of another type is no token.
  EXPECT_EQ(Request(e.port, "{\"action\":\"SUBSCRIBE_ENGINE_EVENTS\",\"auth_token\":42}\n"), kUnauthorized);

  Client stream(e.port);
  ASSERT_TRUE(stream.Write(Subscribe(kToken)));
  EXPECT_EQ(json::parse(stream.ReadLine()), (json{{"event", "subscribed"}, {"seq", 0}}));
  stream.Close();

  StopAndExpectStatus(e.engine, 0);
  // Each of the four refused subscriptions is logged once.
  EXPECT_EQ(Count(e.engine.Stdout(), "SUBSCRIBE_ENGINE_EVENTS: rejected (invalid auth token)"), 4u);
}

TEST(CommandServer, WithoutATokenEveryCommandButPingIsRefused) {
  // Both the unset variable and the empty string are checked, and each must mean that no token is
  // configured.
  const std::optional<std::string> settings[] = {std::nullopt, std::string()};
  for (const auto& token : settings) {
    SCOPED_TRACE(token ? "empty token" : "no token");
    RunningEngine e(WithToken(token));
    ASSERT_NE(e.port, 0) << e.engine.Stdout();
    EXPECT_EQ(Request(e.port, Subscribe("")), kUnauthorized);
    EXPECT_EQ(Request(e.port, Subscribe("anything")), kUnauthorized);
    EXPECT_EQ(json::parse(Request(e.port, "{\"action\":\"PING\"}\n")).at("status"), "ok");
    StopAndExpectStatus(e.engine, 0);
    const std::string out = e.engine.Stdout();
    // An empty token is no token: the log does not claim one was loaded.
    EXPECT_EQ(out.find("TCP auth token loaded from environment"), std::string::npos);
    EXPECT_EQ(Count(out, "No TCP auth token is configured"), 1u);
  }
}

TEST(CommandServer, StreamsOutliveTheirCommandAndEndWhenTheEngineStops) {
  RunningEngine e(WithToken(kToken));
  ASSERT_NE(e.port, 0) << e.engine.Stdout();

  Client first(e.port);
  Client second(e.port);
  ASSERT_TRUE(first.Write(Subscribe(kToken)));
  ASSERT_TRUE(second.Write(Subscribe(kToken)));
  EXPECT_EQ(json::parse(first.ReadLine()), (json{{"event", "subscribed"}, {"seq", 0}}));
  EXPECT_EQ(json::parse(second.ReadLine()), (json{{"event", "subscribed"}, {"seq", 0}}));

  // Both streams still run on their own threads beside a new command.
  const json ping = json::parse(Request(e.port, "{\"action\":\"PING\"}\n"));
  // The two running stream handlers plus the handler answering this PING.
  EXPECT_EQ(ping.at("handlers_active"), 3);
  EXPECT_EQ(ping.at("accepted_total"), 3);

  // A client that read its reply but never closes does not hold the stop up either.
  Client lingering(e.port);
  ASSERT_TRUE(lingering.Write("{\"action\":\"PING\"}\n"));
  EXPECT_EQ(json::parse(lingering.ReadAll()).at("status"), "ok");

  StopAndExpectStatus(e.engine, 0);
  // The streams end with a plain end of stream, not with a last event line.
  EXPECT_EQ(first.ReadLine(), "");  // end-of-stream, no closing message
  EXPECT_EQ(second.ReadLine(), "");
  const std::string out = e.engine.Stdout();
  const auto stopped = out.find("TCP listener stopped");
  ASSERT_NE(stopped, std::string::npos);
  // The listener must have stopped before the engine prints its exit line.
  EXPECT_LT(stopped, out.find("Exit."));
}

TEST(CommandServer, APortSettingThatIsNotAPortEndsTheEngineWithFour) {
  EngineOptions options;
  // 65536 is one past the largest TCP port, 65535.
  options.env["CPP_CAMERA_TCP_PORT"] = "65536";
  EngineProcess engine(options);
  const auto status = engine.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 4);
  const std::string out = engine.Stdout();
  // The message names port 0, and no port line is printed before the engine exits with code 4.
  EXPECT_NE(out.find("TCP listener failed to start on 127.0.0.1:0: CPP_CAMERA_TCP_PORT is not a port: '65536'"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("The host cannot reach the engine without its TCP port; stopping the engine"),
            std::string::npos);
  EXPECT_EQ(out.find("the engine listens on"), std::string::npos);
  EXPECT_NE(out.find("Program exited with error code 4"), std::string::npos);
}

TEST(CommandServer, APortInUseEndsTheEngineWithFour) {
  // Hold a listening socket on a free port.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  EngineOptions options;
  options.env["CPP_CAMERA_TCP_PORT"] = std::to_string(port);
  EngineProcess engine(options);
  // The holder stays open until the engine has exited, so the port is taken for the whole of its
  // start.
  const auto status = engine.Wait(20s);
  ::close(holder);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 4);
  const std::string out = engine.Stdout();
  EXPECT_NE(out.find("TCP listener failed to start on 127.0.0.1:" + std::to_string(port) +
                     ": bind() failed: Address already in use"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("The host cannot reach the engine without its TCP port; stopping the engine"),
            std::string::npos);
}
