// Many clients at once against one engine whose devices are started, on two cores: every
// connection gets exactly one reply, whatever the mix of commands and however loaded the machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/EngineProcess.h"
#include "support/Loopback.h"
#include "support/Wait.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kToken = "stress-tok-3";
constexpr int kClients = 8;
constexpr int kRequestsPerClient = 400;

// Keeps the calling thread, and the threads and processes it starts, on the first two CPUs it
// may use; restores the old set at the end.
class TwoCores {
 public:
  TwoCores() {
    if (sched_getaffinity(0, sizeof(old_), &old_) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &old_)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    pinned_ = sched_setaffinity(0, sizeof(two), &two) == 0;
  }
  ~TwoCores() {
    if (pinned_) sched_setaffinity(0, sizeof(old_), &old_);
  }
  TwoCores(const TwoCores&) = delete;
  TwoCores& operator=(const TwoCores&) = delete;

 private:
  cpu_set_t old_{};
  bool pinned_ = false;
};

std::string Line(json request, bool withToken = true) {
  if (withToken) request["auth_token"] = kToken;
  return request.dump() + "\n";
}

// The mix: reads, switches, refusals and malformed requests, each answered by one JSON value.
std::vector<std::string> Requests() {
  return {
      Line({{"action", "PING"}}, false),
      Line({{"action", "CAMERA_LIST"}}),
      Line({{"action", "CAMERA_STATUS"}}),
      Line({{"action", "GET_DEVICE_SNAPSHOT"}}),
      Line({{"action", "CAMERA_SWITCH_BY_ID"}, {"unique_id", "stand-in-camera"}}),
      Line({{"action", "CAMERA_SWITCH_BY_HINTS"}, {"camera_name", "Stand-in camera"}}),
      Line({{"action", "CAMERA_RELOAD"}}),
      Line({{"action", "DEVICES_START"}}),
      Line({{"action", "AUTOMATION_STATE"}}),
      Line({{"action", "PERF_SUMMARY"}, {"window_ms", 1000}}),
      Line({{"action", "CAMERA_LIST"}, {"auth_token", "wrong"}}, false),
      Line({{"action", "NO_SUCH_COMMAND"}}),
      "not json\n",
  };
}

TEST(CommandStress, EveryConnectionOfManyClientsGetsExactlyOneReply) {
  TwoCores pinned;
  pexon::test::EngineOptions options;
  options.env["PEXON_TCP_AUTH_TOKEN"] = kToken;
  pexon::test::EngineProcess engine(options);
  const int port = pexon::test::ListeningPort(engine);
  ASSERT_NE(port, 0) << engine.Stdout() << engine.Stderr();
  ASSERT_EQ(json::parse(pexon::test::AskEngine(engine, port, Line({{"action", "DEVICES_START"}})))["success"], true);
  json snapshot;
  ASSERT_TRUE(pexon::test::Eventually([&] {
    snapshot = json::parse(pexon::test::AskEngine(engine, port, Line({{"action", "GET_DEVICE_SNAPSHOT"}})));
    return snapshot["camera_state"].is_object() && snapshot["camera_state"].value("state", "") == "live";
  })) << snapshot.dump();

  const std::vector<std::string> requests = Requests();
  std::mutex mutex;
  std::vector<std::string> faults;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRequestsPerClient; ++i) {
        const std::string& request = requests[static_cast<std::size_t>(c + i) % requests.size()];
        // ReadAll reads up to the engine's close, so a second value or a stray byte after the
        // reply fails the parse.
        const std::string reply = pexon::test::SendToEngine(port, request);
        const json value = json::parse(reply, nullptr, false);
        if (reply.empty() || value.is_discarded() || !value.is_object()) {
          std::lock_guard lock(mutex);
          faults.push_back(request.substr(0, request.size() - 1) + " -> '" + reply.substr(0, 200) + "'");
        } else {
          ++answered;
        }
      }
    });
  }
  for (auto& client : clients) client.join();

  const std::string log = engine.Stdout() + engine.Stderr();
  EXPECT_EQ(answered.load(), kClients * kRequestsPerClient);
  if (!faults.empty()) {
    ADD_FAILURE() << faults.size() << " connections without exactly one reply; the first: " << faults.front()
                  << "\n" << log;
  }
  EXPECT_EQ(log.find("Connection handler failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("No data received!"), std::string::npos) << log;

  engine.Signal(SIGTERM);
  const auto status = engine.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited) << log;
  EXPECT_EQ(status->code, 0) << engine.Stdout() << engine.Stderr();
}

}  // namespace
