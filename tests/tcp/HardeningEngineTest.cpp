// A running engine under hostile clients and damaged stored files: it keeps answering.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/TCPServerContext.h"
#include "support/EngineProcess.h"
#include "support/Files.h"
#include "support/Loopback.h"
#include "support/Sanitizers.h"
#include "support/TokenEngine.h"
#include "tcp/CommandTable.h"

using namespace std::chrono_literals;
using nlohmann::json;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;
using pexon::test::TokenEngine;
using Client = pexon::test::LoopbackClient;
namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "tok-hard-3c";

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
  TokenEngine e(EngineOptions{}, kToken);
  EngineProcess& engine = e.engine;
  const int port = e.port;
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

// Beyond the connection cap, the oldest connection that has not sent its line gives way to the
// new one, which is answered.
TEST(Hardening, TheOldestConnectionWithoutALineGivesWayToANewOne) {
  TokenEngine e(EngineOptions{}, kToken);
  EngineProcess& engine = e.engine;
  const int port = e.port;
  ASSERT_NE(port, 0) << engine.Stdout();

  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<Client>(port));
  // Until the engine has every idle connection, a PING simply takes a free slot; then one gives way.
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < deadline && engine.Stdout().find("without a whole request line") == std::string::npos;) {
    EXPECT_TRUE(Pings(port));
  }
  EXPECT_TRUE(engine.WaitForStdout("Closed 1 connection(s) without a whole request line: 64 connections are open", 20s))
      << engine.Stdout();
  EXPECT_TRUE(Pings(port));
  StopAndExpectZero(engine);
}

// Manifests and settings files holding a number beyond a double, or nested far deeper than any
// stored file of the engine, do not stop the start-up: each is read as damaged.
TEST(Hardening, AnOutOfRangeNumberInStoredFilesDoesNotStopTheEngine) {
  pexon::test::TempDir home;
  const fs::path storage = home.path() / "storage";
  fs::create_directories(storage / "presentations" / "p1");
  fs::create_directories(storage / "presentations" / "p2");
  std::ofstream(storage / "presentations" / "p1" / "manifest.json") << R"({"id":"p1","manifestVersion":1e400})";
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  std::ofstream(storage / "presentations" / "p2" / "manifest.json") << R"({"id":"p2","slides":)" << deep << "}";
  std::ofstream(storage / ".devices.json") << R"({"x":)" << deep << "}";
  std::ofstream(storage / ".session.json") << R"({"camera_id":"c","x":1e400})";
  std::ofstream(storage / "presentations" / "p1" / "manifest.json.tmp.140213") << "{";

  EngineOptions options;
  options.home = home.path();
  options.storage = storage;
  TokenEngine e(options, kToken);
  EngineProcess& engine = e.engine;
  const int port = e.port;
  ASSERT_NE(port, 0) << engine.Stdout() << engine.Stderr();
  EXPECT_TRUE(Pings(port));
  const std::string out = engine.Stdout();
  EXPECT_NE(out.find("out_of_range.406"), std::string::npos) << out;
  EXPECT_NE(out.find("MigrateManifests: failed to read manifest for pid=p1"), std::string::npos) << out;
  EXPECT_NE(out.find("MigrateManifests: failed to read manifest for pid=p2"), std::string::npos) << out;
  EXPECT_NE(out.find("parse error at byte 84: syntax error while parsing value - nesting deeper than 64 levels"),
            std::string::npos) << out;
  const std::string listed = e.SendAction("LIST_PRESENTATIONS");
  EXPECT_NE(listed.find("\"success\":true"), std::string::npos) << listed;
  EXPECT_TRUE(Pings(port));
  EXPECT_FALSE(fs::exists(storage / "presentations" / "p1" / "manifest.json.tmp.140213"));
  // The damaged manifest is left as it was.
  EXPECT_EQ(pexon::test::ReadWholeFile(storage / "presentations" / "p1" / "manifest.json"),
            R"({"id":"p1","manifestVersion":1e400})");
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

// Large lines from clients without the token, in parallel: the server buffers a bounded amount of
// unanswered lines in all, each line costs about twice its size at most, and PING is answered
// throughout.
TEST(Hardening, ParallelLargeLinesBeforeTheTokenStayBounded) {
  EngineProcess engine;  // no token: nothing but PING is served
  const int port = pexon::test::ListeningPort(engine);
  ASSERT_NE(port, 0) << engine.Stdout();
  ASSERT_TRUE(Pings(port));
  const long before = PeakResidentMiB(engine.pid());
  ASSERT_GT(before, 0);

  constexpr int kClients = 8;
  // The longest line the server takes. Under the thread sanitizer a line that long is read and
  // walked so slowly that the lines waiting for buffer room behind the first ones could meet the
  // server's 60 s deadline for a whole line; lines of a quarter of it still wait their turn (the
  // server keeps room for one line at the cap beside those it reads).
  constexpr std::size_t kLineBytes = (pexon::test::kThreadSanitizer ? 16u : 64u) << 20;
  const std::string head = R"({"action":"PING","filler":")";
  const std::string line = head + std::string(kLineBytes - head.size() - 3, 'x') + "\"}\n";
  ASSERT_EQ(line.size(), kLineBytes);
  std::vector<std::thread> clients;
  std::vector<std::string> replies(kClients);
  std::atomic<int> finished{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // Lines wait their turn for buffer room; on a slow (sanitizer) build that takes a while.
      pexon::test::LoopbackClient client(port);
      if (client.connected() && client.Write(line)) replies[i] = client.ReadAll(std::chrono::seconds(120));
      finished.fetch_add(1);
    });
  }
  int pings = 0;
  long slowestPingMs = 0;
  while (finished.load() < kClients) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Pings(port));
    slowestPingMs = std::max<long>(slowestPingMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - start).count());
    ++pings;
    std::this_thread::sleep_for(20ms);  // the shell's pace, not a flood
  }
  for (auto& client : clients) client.join();
  for (const auto& reply : replies) EXPECT_NE(reply.find("\"status\":\"ok\""), std::string::npos) << reply.substr(0, 200);

  const long grown = PeakResidentMiB(engine.pid()) - before;
  std::printf("peak growth after %d parallel lines of %zu MiB: %ld MiB (%.0f MB); %d pings answered meanwhile, the slowest in %ld ms\n",
              kClients, kLineBytes >> 20, grown, grown * 1.048576, pings, slowestPingMs);
  EXPECT_GT(pings, 0);
  // The sanitizers keep freed memory aside for a while and map shadow memory beside the rest.
  if (!pexon::test::kAddressSanitizer && !pexon::test::kThreadSanitizer) {
    EXPECT_LE(grown * 1.048576, 600.0);  // MB
  }
  EXPECT_TRUE(Pings(port));
  StopAndExpectZero(engine);
}

namespace {

std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

// Every registered action (PING too), with the token and a member nested 10^5 and 10^6 levels
// deep, gets one reply each: the reply of a line that does not parse. The engine lives.
TEST(Hardening, DeepRequestsToEveryActionAreAnsweredAndTheEngineLives) {
  TokenEngine e(EngineOptions{}, kToken);
  EngineProcess& engine = e.engine;
  const int port = e.port;
  ASSERT_NE(port, 0) << engine.Stdout();

  TCPServerContext context;
  std::atomic<bool> running{true};
  std::vector<std::string> actions{"PING"};
  for (const auto& entry : pexon::tcp::BuildCommandTable(pexon::tcp::ServerScope{&context, &running})) {
    actions.push_back(entry.first);
  }
  for (const std::size_t depth : {std::size_t{100000}, std::size_t{1000000}}) {
    const std::string nested = Nested(depth);
    for (const std::string& action : actions) {
      SCOPED_TRACE(action + " at depth " + std::to_string(depth));
      const std::string head = R"({"action":")" + action + R"(","auth_token":")" + kToken + R"(","slots":)";
      const std::string reply = pexon::test::AskEngine(engine, port, head + nested + "}\n");
      EXPECT_EQ(reply, pexon::tcp::ErrorReply("Internal error: [json.exception.parse_error.101] parse error at byte " +
                                              std::to_string(head.size() + 64)));
    }
  }
  EXPECT_TRUE(Pings(port));
  StopAndExpectZero(engine);
}

namespace {

// True when the engine has closed the connection (it never writes to these).
bool EngineClosed(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, 0) != 1) return false;
  char byte;
  const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Idle connections that never send a byte and dripping ones that send one now and then but never
// a newline, kept open: whichever the engine closes is opened again.
class Crowd {
 public:
  Crowd(int port, int idle, int dripping) : port_(port) {
    for (int i = 0; i < idle + dripping; ++i) fds_.push_back({std::make_unique<Client>(port), i >= idle});
    thread_ = std::thread([this] { Run(); });
  }
  ~Crowd() {
    stop_.store(true);
    thread_.join();
  }
  std::uint64_t Reopened() const { return reopened_.load(); }

 private:
  struct Connection {
    std::unique_ptr<Client> client;
    bool drips;
  };
  void Run() {
    while (!stop_.load()) {
      int reopenedNow = 0;
      for (auto& c : fds_) {
        const int fd = c.client->connected() ? c.client->fd() : -1;
        bool closed = fd < 0 || EngineClosed(fd);
        if (!closed && c.drips) closed = ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN;
        if (!closed || reopenedNow == kReopenedPerRound) continue;
        c.client = std::make_unique<Client>(port_);
        reopened_.fetch_add(1);
        ++reopenedNow;
      }
      std::this_thread::sleep_for(50ms);  // the crowd's pace
    }
  }
  static constexpr int kReopenedPerRound = 10;  // a steady crowd, not a connection flood
  const int port_;
  std::vector<Connection> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> reopened_{0};
  std::thread thread_;
};

}  // namespace

// 63 ink streams, 200 idle and 60 dripping connections (opened again whenever the engine closes
// them) cannot keep the shell out: PING and an authenticated GET_FLIP are each answered within
// a second, 100 times in a row. Streams have a bound of their own.
TEST(Hardening, IdleDrippingAndStreamingCrowdsCannotKeepTheShellOut) {
  TokenEngine e(EngineOptions{}, kToken);
  EngineProcess& engine = e.engine;
  const int port = e.port;
  ASSERT_NE(port, 0) << engine.Stdout();
  const std::string inkStream = e.Line({{"action", "INK_STREAM"}});

  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < 63; ++i) {
    streams.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(streams.back()->Write(inkStream));
    ASSERT_EQ(streams.back()->ReadLine(), R"({"success":true})") << i << engine.Stdout();
  }
  {
    Crowd crowd(port, 200, 60);
    ASSERT_TRUE(engine.WaitForStdout("without a whole request line", 60s)) << engine.Stdout();

    const auto limit = std::chrono::milliseconds(1000) * pexon::test::kSlowBuildFactor;
    const std::string getFlip = e.Line({{"action", "GET_FLIP"}});
    long slowestMs = 0;
    for (int i = 0; i < 100; ++i) {
      for (const bool ping : {true, false}) {
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = ping ? Ping(port) : pexon::test::SendToEngine(port, getFlip);
        const auto took = std::chrono::steady_clock::now() - start;
        slowestMs = std::max<long>(slowestMs, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        ASSERT_NE(reply.find(ping ? "\"status\":\"ok\"" : "\"enabled\":"), std::string::npos)
            << (ping ? "PING " : "GET_FLIP ") << i << ": " << reply;
        ASSERT_LT(took, limit) << (ping ? "PING " : "GET_FLIP ") << i;
      }
    }
    std::printf("200 round trips beside the crowd (%llu connections opened again): the slowest took %ld ms\n",
                static_cast<unsigned long long>(crowd.Reopened()), slowestMs);
  }
  // The streams' own bound: one more fits, the next is refused.
  Client last(port);
  ASSERT_TRUE(last.Write(inkStream));
  EXPECT_EQ(last.ReadLine(), R"({"success":true})");
  EXPECT_EQ(pexon::test::SendToEngine(port, inkStream), R"({"success":false,"error":"too many streams are open"})");
  EXPECT_TRUE(engine.WaitForStdout("Refused a stream: 64 streams are open", 20s));
  streams.clear();
  EXPECT_TRUE(Pings(port));
  StopAndExpectZero(engine);
}
