// The socket functions of the command protocol, over a local socket pair.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "tcp/SocketIO.h"
#include "tcp/SocketPair.h"

using pexon::test::SocketPair;
using namespace pexon::tcp;

namespace {

std::string AsString(const std::string& bytes) { return bytes; }

// The client of `pair` writing one byte (never a newline) every `every` until it goes.
class Dripper {
 public:
  Dripper(SocketPair& pair, std::chrono::milliseconds every)
      : thread_([this, &pair, every] {
          while (!stop_.load()) {
            pair.ClientWrite("x");
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~Dripper() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST(ParsePort, AcceptsOneToFiveDigitsBelow65536AndRejectsEverythingElse) {
  EXPECT_EQ(ParsePort(nullptr), 0);
  EXPECT_EQ(ParsePort(""), 0);
  EXPECT_EQ(ParsePort("0"), 0);
  EXPECT_EQ(ParsePort("00000"), 0);
  EXPECT_EQ(ParsePort("08080"), 8080);
  EXPECT_EQ(ParsePort("65535"), 65535);
  for (const char* bad : {"65536", "123456", "000000", "80a", "-1", " 80", "80 ", "+80", "0x50"}) {
    try {
      ParsePort(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("CPP_CAMERA_TCP_PORT is not a port: '") + bad + "'");
    }
  }
}

TEST(LoopbackListener, OpensOnAFreePortAndABusyPortFailsWithTheBindText) {
  LoopbackListener first = LoopbackListener::Open(0);
  ASSERT_GE(first.fd, 0);
  EXPECT_NE(first.port, 0);
  try {
    LoopbackListener second = LoopbackListener::Open(first.port);
    ADD_FAILURE() << "a second listener opened on port " << first.port;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "bind() failed: Address already in use");
  }

  LoopbackListener moved(std::move(first));
  EXPECT_EQ(first.fd, -1);
  EXPECT_GE(moved.fd, 0);
}

TEST(ReadCommandLine, SplitsNothingAndKeepsThePayloadAfterTheNewline) {
  const std::atomic<bool> running{true};
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    bool halfClose;
    std::string expected;
  };
  const Case cases[] = {
      {"line and payload in one write", {"{\"a\":1}\nINK-BYTES"}, false, "{\"a\":1}\nINK-BYTES"},
      {"line split over writes", {"{\"act", "ion\":", "\"PING\"}\n"}, false, "{\"action\":\"PING\"}\n"},
      {"no newline, then a half-close", {"{\"action\":\"PING\"}"}, true, "{\"action\":\"PING\"}"},
      {"carriage return is kept", {"{}\r\n"}, false, "{}\r\n"},
      {"nothing, then a close", {}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    std::thread writer([&] {
      for (const auto& w : c.writes) {
        pair.ClientWrite(w);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (c.halfClose) ::shutdown(pair.client, SHUT_WR);
    });
    const auto got = ReadCommandLine(pair.server, 60000, running);
    writer.join();
    EXPECT_EQ(AsString(got), c.expected);
  }
}

TEST(ReadCommandLine, SilenceEndsTheReadWithWhatArrived) {
  const std::atomic<bool> running{true};
  SocketPair pair;
  pair.ClientWrite("{\"action\"");
  EXPECT_EQ(AsString(ReadCommandLine(pair.server, 50, running)), "{\"action\"");
}

TEST(ReadCommandLine, AStoppedServerReadsNothing) {
  const std::atomic<bool> running{false};
  SocketPair pair;
  pair.ClientWrite("{}\n");
  EXPECT_TRUE(ReadCommandLine(pair.server, 60000, running).empty());
}

TEST(ReadCommandLine, DropsALineLongerThanTheCap) {
  const std::atomic<bool> running{true};
  SocketPair pair;
  std::thread writer([&] {
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) pair.ClientWrite(block);
    pair.ClientWrite("more than the cap");
  });
  bool tooLong = false;
  const auto got = ReadCommandLine(pair.server, 60000, running, 600000, &tooLong);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(tooLong);
  pair.CloseServer();  // unblocks the writer
  writer.join();
}

TEST(ReadCommandLine, ADripFeedingClientIsCutOffAtTheOverallDeadline) {
  const std::atomic<bool> running{true};
  SocketPair pair;
  bool tooLong = true;
  std::string got;
  {
    const Dripper dripper(pair, std::chrono::milliseconds(20));  // well within the idle limit each time
    got = ReadCommandLine(pair.server, 5000, running, 300, &tooLong);
  }
  EXPECT_FALSE(tooLong);
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(got.find('\n'), std::string::npos);
}

TEST(ReadCommandLine, ALineOfExactlyTheCapIsKept) {
  const std::atomic<bool> running{true};
  SocketPair pair;
  std::thread writer([&] {
    pair.ClientWrite(std::string(kMaxCommandLineBytes - 1, 'x'));
    pair.ClientWrite("\n");
  });
  const auto got = ReadCommandLine(pair.server, 60000, running, 600000);
  writer.join();
  EXPECT_EQ(got.size(), kMaxCommandLineBytes);
  EXPECT_LE(got.capacity(), kMaxCommandLineBytes + 4096);  // not twice the line
  EXPECT_EQ(got.back(), '\n');
}

TEST(PeerClosed, LeavesUnreadBytesAndSeesAHangUp) {
  SocketPair pair;
  EXPECT_FALSE(PeerClosed(pair.server));
  pair.ClientWrite("ab");
  EXPECT_FALSE(PeerClosed(pair.server));
  char buf[2];
  ASSERT_EQ(::recv(pair.server, buf, 2, 0), 2);  // both bytes are still there
  EXPECT_EQ(std::string(buf, 2), "ab");
  pair.CloseClient();
  EXPECT_TRUE(PeerClosed(pair.server));
}

TEST(SendNdjsonLine, WritesOneCompactLineAndRefusesInvalidUtf8) {
  SocketPair pair;
  EXPECT_TRUE(SendNdjsonLine(pair.server, nlohmann::json{{"b", 1}, {"a", "x y"}}));
  EXPECT_FALSE(SendNdjsonLine(pair.server, nlohmann::json{{"bad", std::string("\xff\xfe")}}));
  pair.CloseServer();
  EXPECT_EQ(pair.ClientReadAll(), "{\"a\":\"x y\",\"b\":1}\n");
}

TEST(SendAll, FailsOnAClosedPeerWithoutASignal) {
  SocketPair pair;
  pair.CloseClient();
  EXPECT_TRUE(SendAll(pair.server, ""));
  EXPECT_FALSE(SendAll(pair.server, "reply"));  // SIGPIPE would end the test binary
}

TEST(SendReplyAndAwaitClose, TheClientReadsTheReplyToEndOfStreamThenItsCloseEndsTheWait) {
  const std::atomic<bool> running{true};
  SocketPair pair;
  std::thread client([&] {
    EXPECT_EQ(pair.ClientReadAll(), "{\"success\":true}");  // no newline; ends at the half-close
    pair.ClientWrite("ignored bytes");
    pair.CloseClient();
  });
  SendReplyAndAwaitClose(pair.server, "{\"success\":true}", 60000, running);
  client.join();
}

TEST(SendReplyAndAwaitClose, GivesUpAfterSilence) {
  const std::atomic<bool> running{true};
  SocketPair pair;
  SendReplyAndAwaitClose(pair.server, "{}", 50, running);  // the client never closes
  EXPECT_EQ(pair.ClientReadAll(), "{}");
}

// The close comes at the deadline however busily the client keeps writing.
TEST(SendReplyAndAwaitClose, AClientThatKeepsWritingIsClosedAtTheDeadline) {
  const std::atomic<bool> running{true};
  SocketPair pair;
  const auto start = std::chrono::steady_clock::now();
  {
    const Dripper dripper(pair, std::chrono::milliseconds(10));
    SendReplyAndAwaitClose(pair.server, "{}", 300, running);
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(20));  // ended by the deadline, not by the client
}

TEST(LineBudget, ALineBeyondItsOwnAllowanceWaitsForRoomInTheBudget) {
  const std::atomic<bool> running{true};
  constexpr std::uint64_t kFree = LineBudget::kFreeLineBytes;
  LineBudget budget(256 * 1024);
  // Another line holds nearly all of the budget.
  LineCharge other(&budget);
  ASSERT_TRUE(other.Cover(kFree + 250 * 1024, 0));
  EXPECT_FALSE(other.Cover(kFree + 300 * 1024, 0));
  EXPECT_EQ(budget.Used(), 250u * 1024);

  // A short line needs nothing from the budget.
  {
    SocketPair pair;
    pair.ClientWrite("{\"action\":\"PING\"}\n");
    LineCharge charge(&budget);
    EXPECT_EQ(ReadCommandLine(pair.server, 60000, running, 600000, nullptr, &charge), "{\"action\":\"PING\"}\n");
  }
  // A long one stops at its own allowance while the budget has no room (here until its overall
  // deadline), and is read whole once the other line gives its share back.
  const std::string line = std::string(200 * 1024, 'x') + "\n";
  for (const bool room : {false, true}) {
    SCOPED_TRACE(room ? "with room" : "without room");
    if (room) other.Release();
    SocketPair pair;
    std::thread writer([&] { pair.ClientWrite(line); });
    LineCharge charge(&budget);
    const std::string got = ReadCommandLine(pair.server, 60000, running, room ? 600000 : 300, nullptr, &charge);
    if (room) {
      EXPECT_EQ(got.size(), line.size());
      EXPECT_GT(budget.Used(), 0u);
    } else {
      EXPECT_LE(got.size(), kFree);
    }
    pair.CloseServer();  // unblocks the writer
    writer.join();
  }
  EXPECT_EQ(budget.Used(), 0u);
}

// Lines that arrive together never all wait on each other: a share is granted only while the
// lines could still finish one after another, so the line holding most can always grow.
TEST(LineBudget, LinesArrivingTogetherNeverAllWaitOnEachOther) {
  constexpr std::uint64_t kFree = LineBudget::kFreeLineBytes;
  constexpr std::uint64_t kUnit = 1 << 20;
  LineBudget budget(4 * kUnit, 2 * kUnit);  // room for two whole lines
  LineCharge a(&budget), b(&budget), c(&budget), d(&budget);
  for (LineCharge* line : {&a, &b, &c}) ASSERT_TRUE(line->Cover(kFree + kUnit, 0));
  // A fourth share would leave every line short of room to finish.
  EXPECT_FALSE(d.Cover(kFree + kUnit, 0));
  EXPECT_FALSE(d.Cover(kFree + kUnit, 50));
  EXPECT_EQ(budget.Used(), 3 * kUnit);
  // The first finishes its line; once it has given its share back, the fourth has room.
  EXPECT_TRUE(a.Cover(kFree + 2 * kUnit, 0));
  EXPECT_FALSE(b.Cover(kFree + 2 * kUnit, 0));
  std::thread waiting([&] { EXPECT_TRUE(d.Cover(kFree + kUnit, 20000)); });
  a.Release();
  waiting.join();
  EXPECT_EQ(budget.Used(), 3 * kUnit);
  for (LineCharge* line : {&b, &c, &d}) line->Release();
  EXPECT_EQ(budget.Used(), 0u);
}

TEST(ReadCommandLine, AConnectionToldToGiveUpStopsWaitingForBufferRoom) {
  const std::atomic<bool> running{true};
  const std::atomic<bool> givenUp{true};
  LineBudget budget(0);
  LineCharge charge(&budget);
  SocketPair pair;
  std::thread writer([&] { pair.ClientWrite(std::string(LineBudget::kFreeLineBytes * 2, 'x')); });
  const auto got = ReadCommandLine(pair.server, 60000, running, 600000, nullptr, &charge, &givenUp);
  EXPECT_LE(got.size(), LineBudget::kFreeLineBytes);  // returned at once, not at the deadline
  pair.CloseServer();
  writer.join();
}
