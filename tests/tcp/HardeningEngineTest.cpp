// A running engine under hostile clients and damaged stored files: it keeps answering.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/EngineProcess.h"
#include "support/Loopback.h"
#include "support/Sanitizers.h"

using namespace std::chrono_literals;
using nlohmann::json;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;
using Client = pexon::test::LoopbackClient;
namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "tok-hard-3c";

EngineOptions WithToken() {
  EngineOptions options;
  options.env["PEXON_TCP_AUTH_TOKEN"] = std::string(kToken);
  return options;
}

std::string Ping(int port) { return pexon::test::SendToEngine(port, "{\"action\":\"PING\"}\n"); }

bool Pings(int port) {
  const std::string reply = Ping(port);
  return reply.find("\"status\":\"ok\"") != std::string::npos;
}

std::size_t OpenDescriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

void StopAndExpectZero(EngineProcess& engine) {
  engine.Signal(SIGTERM);
  const auto status = engine.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

}  // namespace

// With the descriptor limit just above what the engine uses, accept() runs out of descriptors:
// the listener backs off and goes on, and answers once the clients leave.
TEST(Hardening, TheListenerSurvivesRunningOutOfDescriptors) {
  EngineProcess engine(WithToken());
  const int port = pexon::test::ListeningPort(engine);
  ASSERT_NE(port, 0) << engine.Stdout();
  ASSERT_TRUE(Pings(port));

  const auto open = OpenDescriptors(engine.pid()) + 8;  // read once: the count moves while the engine runs
  const rlimit limit{open, open};
  ASSERT_EQ(::prlimit(engine.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);

  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<Client>(port));
  ASSERT_TRUE(engine.WaitForStdout("Too many open files", 60s)) << engine.Stdout();
  idle.clear();  // their handlers see the close and free their descriptors

  bool answered = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !answered && std::chrono::steady_clock::now() < deadline;) {
    answered = Pings(port);
  }
  EXPECT_TRUE(answered) << engine.Stdout();
  StopAndExpectZero(engine);
}

// Beyond the connection cap, extra connections are closed at once and PING still answers later.
TEST(Hardening, ConnectionsBeyondTheCapAreRefusedAtOnce) {
  EngineProcess engine(WithToken());
  const int port = pexon::test::ListeningPort(engine);
  ASSERT_NE(port, 0) << engine.Stdout();

  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<Client>(port));
  // Once every idle connection has its handler, a further one is closed without a reply.
  bool refused = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !refused && std::chrono::steady_clock::now() < deadline;) {
    Client extra(port);
    extra.Write("{\"action\":\"PING\"}\n");
    refused = extra.ReadAll().empty();
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(engine.WaitForStdout("Refused a connection: 64 connections are open", 20s)) << engine.Stdout();
  idle.clear();
  bool answered = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !answered && std::chrono::steady_clock::now() < deadline;) {
    answered = Pings(port);
  }
  EXPECT_TRUE(answered);
  StopAndExpectZero(engine);
}

// A manifest and a session file holding a number beyond a double do not stop the start-up.
TEST(Hardening, AnOutOfRangeNumberInStoredFilesDoesNotStopTheEngine) {
  pexon::test::TempDir home;
  const fs::path storage = home.path() / "storage";
  fs::create_directories(storage / "presentations" / "p1");
  std::ofstream(storage / "presentations" / "p1" / "manifest.json") << R"({"id":"p1","manifestVersion":1e400})";
  std::ofstream(storage / ".session.json") << R"({"camera_id":"c","x":1e400})";
  std::ofstream(storage / "presentations" / "p1" / "manifest.json.tmp.140213") << "{";

  EngineOptions options = WithToken();
  options.home = home.path();
  options.storage = storage;
  EngineProcess engine(options);
  const int port = pexon::test::ListeningPort(engine);
  ASSERT_NE(port, 0) << engine.Stdout() << engine.Stderr();
  EXPECT_TRUE(Pings(port));
  const std::string out = engine.Stdout();
  EXPECT_NE(out.find("out_of_range.406"), std::string::npos) << out;
  EXPECT_NE(out.find("MigrateManifests: failed to read manifest for pid=p1"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(storage / "presentations" / "p1" / "manifest.json.tmp.140213"));
  // The damaged manifest is left as it was.
  std::ifstream in(storage / "presentations" / "p1" / "manifest.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"id":"p1","manifestVersion":1e400})");
  StopAndExpectZero(engine);
}

namespace {

// The engine's peak resident memory so far (VmHWM), in MiB.
long PeakResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

}  // namespace

// Large lines from clients without the token, in parallel: each costs about its own size while
// it is read and parsed, not several times it.
TEST(Hardening, ParallelLargeLinesBeforeTheTokenStayBounded) {
  EngineProcess engine;  // no token: nothing but PING is served
  const int port = pexon::test::ListeningPort(engine);
  ASSERT_NE(port, 0) << engine.Stdout();
  ASSERT_TRUE(Pings(port));
  const long before = PeakResidentMiB(engine.pid());
  ASSERT_GT(before, 0);

  constexpr int kClients = 8;
  constexpr std::size_t kLineBytes = 24u << 20;
  const std::string line = R"({"action":"PING","filler":")" + std::string(kLineBytes, 'x') + "\"}\n";
  std::vector<std::thread> clients;
  std::vector<std::string> replies(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // Reading and parsing eight such lines at once takes a while on a slow (sanitizer) build.
      pexon::test::LoopbackClient client(port);
      if (!client.connected()) return;
      client.Write(line);
      replies[i] = client.ReadAll(std::chrono::seconds(120));
    });
  }
  for (auto& client : clients) client.join();
  for (const auto& reply : replies) EXPECT_NE(reply.find("\"status\":\"ok\""), std::string::npos) << reply.substr(0, 200);

  // Per connection: the line read into one buffer and parsed in place; the parser's own token
  // buffer and the parsed value come on top. Measured about 3.8 times the line per connection.
  const long grown = PeakResidentMiB(engine.pid()) - before;
  std::printf("peak growth after %d parallel lines of %zu MiB: %ld MiB\n", kClients, kLineBytes >> 20, grown);
  // The sanitizers keep freed memory aside for a while and map shadow memory beside the rest.
  if (!pexon::test::kAddressSanitizer && !pexon::test::kThreadSanitizer) {
    EXPECT_LT(grown, kClients * 9 * static_cast<long>(kLineBytes >> 20) / 2);
  }
  EXPECT_TRUE(Pings(port));
  StopAndExpectZero(engine);
}
