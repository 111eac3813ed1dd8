// The page's ink stream over a socket pair with a real board: the opening reply, lines split and
// joined across reads, the line length bound, invalid lines, the writer's latest-wins sending, a
// page that leaves while it is being written to, the disconnect and the server stopping.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ink/InkBoard.h"
#include "support/Wait.h"
#include "support/LogCapture.h"

using pexon::test::HasExactLine;
using pexon::test::LogCapture;
using namespace pexon::ink;
using pexon::test::Eventually;

namespace {

const SteadyTime kT0 = SteadyTime{} + std::chrono::seconds(1000);
const std::string kScene = R"("presentation":"p","scene":"a")";

std::string BeginLine(const std::string& id, double y) {
  return R"({"type":"begin","tool":"pen","id":")" + id + R"(","color":"#ff0000","width":0.005,)" + kScene +
         R"(,"x":0.1,"y":)" + std::to_string(y) + "}\n";
}
std::string EndLine(const std::string& id) { return R"({"type":"end","id":")" + id + "\"}\n"; }

// One stream: the server end runs ServeInkStream on its own thread, the test is the page.
class Stream {
 public:
  Stream(InkBoard& board, std::string leftover = {}, bool closeFirst = false) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server_ = fds[0];
    page_ = fds[1];
    if (closeFirst) ClosePage();
    thread_ = std::thread([this, &board, leftover] {
      ServeInkStream(server_, leftover, board, running);
      done = true;
    });
  }
  ~Stream() {
    running = false;
    thread_.join();
    ClosePage();
    ::close(server_);
  }

  void Send(const std::string& bytes) {
    ASSERT_EQ(::send(page_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // The next line from the engine, without its newline.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::recv(page_, &c, 1, 0) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    ADD_FAILURE() << "the stream ended before a line ended";
    return line;
  }
  void ClosePage() {
    if (page_ >= 0) ::close(page_);
    page_ = -1;
  }
  bool Ended() { return Eventually([&] { return done.load(); }); }
  int page() const { return page_; }

  std::atomic<bool> running{true};
  std::atomic<bool> done{false};

 private:
  int server_ = -1;
  int page_ = -1;
  std::thread thread_;
};

class InkConnectionTest : public ::testing::Test {
 protected:
  InkConnectionTest() : board(nullptr) { board.Render(InkView{SceneKey("p", "a"), {}, {1920, 1080}}, kT0); }

  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    for (const Mark& m : board.marks()) ids.push_back(m.id);
    return ids;
  }
  // Applies the queue until `ids` are the board's marks.
  bool Shows(const std::vector<std::string>& ids) {
    return Eventually([&] {
      board.Update(kT0);
      return Ids() == ids;
    });
  }

  LogCapture log{"tcp"};
  InkBoard board;
};

}  // namespace

TEST_F(InkConnectionTest, LinesArePostedInOrderHoweverTheReadsSplitThem) {
  // A message in the bytes read with the request line, before the page sends anything more.
  Stream stream(board, BeginLine("a", 0.1) + R"({"type":"extend","id":"a","po)");
  EXPECT_EQ(stream.ReadLine(), R"({"success":true})");
  ASSERT_TRUE(Shows({"a"}));
  EXPECT_TRUE(HasExactLine(log.Lines(), "info|INK_STREAM: open"));

  // The rest of the leftover's split line, and two messages in one read with an empty line.
  stream.Send(R"(ints":[0.5,0.1,0.9,0.1]})" "\n\n" + EndLine("a") + "\n" + BeginLine("b", 0.5));
  // One message split over three reads.
  const std::string end = EndLine("b");
  stream.Send(end.substr(0, 5));
  stream.Send(end.substr(5, 7));
  stream.Send(end.substr(12));
  ASSERT_TRUE(Eventually([&] {
    board.Update(kT0);
    return board.drawings().empty() && board.marks().size() == 2;
  }));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(std::get<PenShape>(board.marks()[0].shape).points.size(), 3u);
  EXPECT_EQ(board.history().undo.size(), 2u);
  EXPECT_FALSE(stream.done);
}

TEST_F(InkConnectionTest, AnUnterminatedLineIsKeptUpToItsBoundAndClosesPastIt) {
  {
    // 65536 bytes of a valid message without its newline stay; the newline then posts it.
    Stream stream(board);
    std::string line = BeginLine("long", 0.3);
    line.pop_back();
    line.append(kMaxInkLineBytes - line.size(), ' ');
    stream.Send(line);
    EXPECT_EQ(stream.ReadLine(), R"({"success":true})");
    stream.Send("\n" + BeginLine("next", 0.6));
    ASSERT_TRUE(Shows({"long", "next"}));
    EXPECT_FALSE(stream.done);
  }
  {
    Stream stream(board);
    stream.Send(std::string(kMaxInkLineBytes + 1, ' '));
    ASSERT_TRUE(stream.Ended());
    EXPECT_TRUE(HasExactLine(log.Lines(), "error|INK_STREAM: closing the line on a 65537-byte line"));
    EXPECT_EQ(log.Lines().back(), "info|INK_STREAM: closed");
  }
}

TEST_F(InkConnectionTest, AnInvalidLineClosesTheStreamAfterTheLinesBeforeIt) {
  Stream stream(board);
  stream.Send(BeginLine("a", 0.1) + EndLine("a") + "hello\n" + BeginLine("b", 0.5));
  ASSERT_TRUE(stream.Ended());
  ASSERT_TRUE(Shows({"a"}));
  const auto lines = log.Lines();
  EXPECT_TRUE(HasExactLine(lines, "error|INK_STREAM: closing the line on an invalid message (not JSON)"));
  EXPECT_EQ(lines.back(), "info|INK_STREAM: closed");
}

TEST_F(InkConnectionTest, EveryConnectionFirstReceivesTheCurrentSelectionLine) {
  board.Post(Begin{Tool::pen, "a", {0, 0, 255}, 0.005f, SceneKey("p", "a"), {0.2f, 0.2f}});
  board.Post(Extend{"a", {{0.4f, 0.2f}}, false, false});
  board.Post(End{"a", "", true});
  board.Update(kT0);
  board.Render(board.view(), kT0);
  const std::string current = board.outbox().Latest();
  ASSERT_NE(current.find(R"("handles":"all")"), std::string::npos) << current;

  for (int connection = 0; connection < 2; ++connection) {
    Stream stream(board);
    EXPECT_EQ(stream.ReadLine(), R"({"success":true})");
    EXPECT_EQ(stream.ReadLine(), current) << connection;
  }
  // Each page's writer sends what the board posts next.
  Stream stream(board);
  stream.ReadLine();
  stream.ReadLine();
  stream.Send(R"({"type":"deselect"})" "\n");
  ASSERT_TRUE(Eventually([&] {
    board.Update(kT0);
    return board.selection().empty();
  }));
  board.Render(board.view(), kT0);
  EXPECT_NE(stream.ReadLine().find(R"("handles":"none")"), std::string::npos);
}

TEST_F(InkConnectionTest, OnlyTheNewestLineFollowsTheOneBeingSent) {
  Stream stream(board);
  EXPECT_EQ(stream.ReadLine(), R"({"success":true})");
  stream.ReadLine();
  // A line far larger than the socket's buffer keeps the writer sending until the page reads.
  const std::string big(8 << 20, 'x');
  board.outbox().Post(big);
  char first[4096];
  const ssize_t n = ::recv(stream.page(), first, sizeof first, 0);
  ASSERT_GT(n, 0);
  for (const char* line : {"one", "two", "three"}) board.outbox().Post(line);
  EXPECT_EQ(stream.ReadLine().size() + std::size_t(n), big.size());
  EXPECT_EQ(stream.ReadLine(), "three");
}

TEST_F(InkConnectionTest, APageThatLeavesMidSendStopsOnlyTheWriter) {
  Stream stream(board);
  EXPECT_EQ(stream.ReadLine(), R"({"success":true})");
  stream.ReadLine();
  board.outbox().Post(std::string(8 << 20, 'x'));
  char first[4096];
  ASSERT_GT(::recv(stream.page(), first, sizeof first, 0), 0);
  // Without MSG_NOSIGNAL the writer's next send would raise SIGPIPE and end the test process.
  stream.ClosePage();
  ASSERT_TRUE(Eventually([&] {
    for (const auto& line : log.Lines()) {
      if (line.rfind("warning|INK_STREAM: writing to the page failed (", 0) == 0) return true;
    }
    return false;
  }));
  ASSERT_TRUE(stream.Ended());
  EXPECT_EQ(log.Lines().back(), "info|INK_STREAM: closed");
}

TEST_F(InkConnectionTest, AClosedStreamEndsTheStrokesInProgressOnce) {
  {
    Stream stream(board);
    stream.Send(BeginLine("a", 0.1));
    ASSERT_TRUE(Shows({"a"}));
    EXPECT_EQ(board.drawings().size(), 1u);
    stream.ClosePage();
    ASSERT_TRUE(stream.Ended());
  }
  board.Update(kT0);
  EXPECT_TRUE(board.drawings().empty());
  EXPECT_EQ(board.history().undo.size(), 1u);
}

TEST_F(InkConnectionTest, APageGoneBeforeTheReplyPostsNothing) {
  board.Post(Begin{Tool::pen, "held", {0, 0, 255}, 0.005f, SceneKey("p", "a"), {0.2f, 0.2f}});
  board.Update(kT0);
  {
    Stream stream(board, BeginLine("a", 0.1), /*closeFirst=*/true);
    ASSERT_TRUE(stream.Ended());
  }
  board.Update(kT0);
  EXPECT_EQ(Ids(), std::vector<std::string>{"held"});
  EXPECT_EQ(board.drawings().size(), 1u);  // no disconnect ended it
  const auto lines = log.Lines();
  EXPECT_EQ(lines, std::vector<std::string>{"warning|INK_STREAM: the peer left before the line opened"});
}

TEST_F(InkConnectionTest, AStoppingServerEndsTheStream) {
  Stream stream(board);
  EXPECT_EQ(stream.ReadLine(), R"({"success":true})");
  stream.running = false;
  ASSERT_TRUE(stream.Ended());
  EXPECT_EQ(log.Lines().back(), "info|INK_STREAM: closed");
}
