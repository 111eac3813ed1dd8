// The engine-event stream, run through dispatch on a local socket pair.
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "events/EngineEvents.h"
#include "app/TCPServerContext.h"
#include "tcp/CommandTable.h"
#include "tcp/SocketPair.h"

using namespace pexon::tcp;
using nlohmann::json;
using pexon::test::SocketPair;

namespace {

// Carries the same token that the Stream fixture configures.
constexpr const char* kSubscribe = R"({"action":"SUBSCRIBE_ENGINE_EVENTS","auth_token":"tok"})";

// Hands a fresh EngineEvents queue to the context and builds the real command table. Start runs
// the subscription through dispatch on its own thread, writing to the server end of a socket pair,
// and the test reads lines at the client end. Stop clears running and joins the thread; the
// destructor calls Stop, so a failed assertion still ends the thread.
struct Stream {
  Stream() {
    context.authToken = "tok";
    context.engineEvents = events;
    table = BuildCommandTable(ServerScope{&context, &running});
  }
  ~Stream() { Stop(); }

  void Start() {
    handler = std::thread([this] {
      // Dispatch blocks here for the life of the stream. Its result lands in reply, which starts
      // as "unset", so a nullopt proves dispatch returned.
      reply = DispatchCommand(table, ServerScope{&context, &running}, kSubscribe, pair.server, {});
      done = true;
    });
  }
  void Stop() {
    running = false;
    if (handler.joinable()) handler.join();
  }
  json NextLine() { return json::parse(pair.ClientReadLine()); }

  std::shared_ptr<pexon::events::EngineEvents> events = std::make_shared<pexon::events::EngineEvents>();
  TCPServerContext context;
  std::atomic<bool> running{true};
  CommandTable table;
  SocketPair pair;
  std::thread handler;
  std::optional<std::string> reply{"unset"};
  std::atomic<bool> done{false};
};

}  // namespace

TEST(EngineEventStream, DeliversOnlyEventsAfterTheSubscriptionAndEndsWhenTheServerStops) {
  Stream s;
  s.events->Publish(json{{"event", "before"}});
  s.events->Publish(json{{"event", "before"}});
  s.Start();
  // The subscribed line carries the last sequence number given out: 2 after the two earlier
  // events. Events after it are numbered from 3, and the two earlier ones are never sent.
  EXPECT_EQ(s.NextLine(), (json{{"event", "subscribed"}, {"seq", 2}}));

  s.events->Publish(json{{"event", "camera.state"}, {"state", "on"}});
  s.events->Publish(json{{"event", "preview.saved"}});
  EXPECT_EQ(s.NextLine(), (json{{"event", "camera.state"}, {"seq", 3}, {"state", "on"}}));
  EXPECT_EQ(s.NextLine(), (json{{"event", "preview.saved"}, {"seq", 4}}));

  s.Stop();
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.reply, std::nullopt);  // a stream sends no reply
}

TEST(EngineEventStream, EndsWhenTheClientHangsUp) {
  Stream s;
  s.Start();
  EXPECT_EQ(s.NextLine(), (json{{"event", "subscribed"}, {"seq", 0}}));
  s.pair.CloseClient();
  // The handler notices within its wait bound; the server flag stays up.
  s.handler.join();
  // Only the client closed, so running stays true, yet the handler has ended.
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.reply, std::nullopt);
}

TEST(EngineEventStream, ASubscriberMoreThan64EventsBehindIsToldWhatItMissed) {
  Stream s;
  s.Start();
  EXPECT_EQ(s.NextLine(), (json{{"event", "subscribed"}, {"seq", 0}}));

  // A large first event keeps the handler inside its write while the client does not read, so
  // the next 100 events pile up behind it.
  const std::string big(2 << 20, 'x');
  s.events->Publish(json{{"event", "big"}, {"data", big}});
  // poll returns once the first bytes of the big event are readable, so the handler is inside that
  // write when the small events are published.
  pollfd pfd{s.pair.client, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 60000), 1);  // the handler is writing the big event
  for (int i = 0; i < 100; ++i) s.events->Publish(json{{"event", "small"}, {"n", i}});

  const json first = s.NextLine();
  EXPECT_EQ(first.at("seq"), 1);
  EXPECT_EQ(first.at("data").get<std::string>().size(), big.size());
  // The big event took seq 1 and the 100 small ones took seq 2 to 101. The subscriber is sent a
  // missed line with seq 101, then only the last 64 events: seq 38 through 101, each carrying n =
  // seq - 2.
  EXPECT_EQ(s.NextLine(), (json{{"event", "missed"}, {"seq", 101}}));
  for (std::uint64_t seq = 38; seq <= 101; ++seq) {
    const json line = s.NextLine();
    ASSERT_EQ(line.at("seq"), seq);
    EXPECT_EQ(line.at("n"), seq - 2);
  }
}

TEST(EngineEventStream, WithoutAnEventQueueTheCommandIsRefused) {
  TCPServerContext context;
  context.authToken = "tok";
  std::atomic<bool> running{true};
  // This context has no engineEvents queue, so the command replies with an error instead of
  // starting a stream.
  const CommandTable table = BuildCommandTable(ServerScope{&context, &running});
  EXPECT_EQ(DispatchCommand(table, ServerScope{&context, &running}, kSubscribe, -1, {}),
            R"({"success":false,"error":"engine events unavailable"})");
}
