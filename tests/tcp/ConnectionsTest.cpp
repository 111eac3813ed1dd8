// The command server's connection bounds: command slots, streams, and who gives way.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "tcp/Connections.h"

using pexon::tcp::Connections;
using Admission = Connections::Admission;
using Entry = std::shared_ptr<Connections::Entry>;

namespace {

// One end of a fresh socket pair; the other end is kept to see what the registry does to it.
struct Peer {
  Peer() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server = fds[0];
    client = fds[1];
  }
  ~Peer() { ::close(client); }
  // True when the server side was closed: the client reads end-of-stream.
  bool Closed() const { return EndOfStream(client); }
  // True when the server side was shut down for reading: its reader gets end-of-stream at once.
  bool ReadingShutDown() const { return EndOfStream(server); }

  static bool EndOfStream(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  }
  int server = -1;
  int client = -1;
};

// A registry with the connections it was offered: their peers and entries, in order.
struct Registry {
  Registry(std::size_t commands, std::size_t streams, std::size_t leaving) : connections(commands, streams, leaving) {}
  Admission Admit() {
    peers.push_back(std::make_unique<Peer>());
    entries.emplace_back();
    return connections.Admit(peers.back()->server, entries.back());
  }
  Connections connections;
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<Entry> entries;
};

}  // namespace

TEST(Connections, TheOldestConnectionStillReadingGivesWayWhenEverySlotIsTaken) {
  Registry registry(3, 2, 2);
  auto& [connections, peers, entries] = registry;
  const auto admit = [&] { return registry.Admit(); };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(admit(), Admission::Admitted);
  // The first has its line and runs its command: the second, still reading, gives way.
  ASSERT_TRUE(connections.LineRead(*entries[0], true));
  EXPECT_EQ(admit(), Admission::AdmittedInPlaceOfAnother);
  EXPECT_TRUE(entries[1]->givenUp.load());
  EXPECT_TRUE(peers[1]->ReadingShutDown());
  EXPECT_FALSE(peers[2]->ReadingShutDown());
  EXPECT_FALSE(connections.LineRead(*entries[1], false));  // a part of a line is not run
  // Then the third; then the fourth, which runs a command meanwhile: the leaving bound is met
  // once two have given way and not yet closed.
  EXPECT_EQ(admit(), Admission::AdmittedInPlaceOfAnother);
  EXPECT_TRUE(entries[2]->givenUp.load());
  EXPECT_EQ(admit(), Admission::Refused);
  // A whole line that had arrived before the connection gave way is still run.
  EXPECT_TRUE(connections.LineRead(*entries[2], true));
  ::close(peers.back()->server);
  peers.pop_back();
  entries.pop_back();
  connections.Close(entries[1]);
  connections.Close(entries[2]);
  // Every slot runs or closes after its reply: nothing gives way, the new one is refused.
  ASSERT_TRUE(connections.LineRead(*entries[3], true));
  connections.Replied(*entries[4]);
  EXPECT_EQ(admit(), Admission::Refused);
  ::close(peers.back()->server);
  peers.pop_back();
  entries.pop_back();
  // A closed connection frees its slot.
  connections.Close(entries[0]);
  EXPECT_TRUE(peers[0]->Closed());
  EXPECT_EQ(admit(), Admission::Admitted);
  for (std::size_t i = 3; i < entries.size(); ++i) connections.Close(entries[i]);
}

TEST(Connections, StreamsHaveABoundOfTheirOwn) {
  Registry registry(2, 2, 2);
  auto& [connections, peers, entries] = registry;
  const auto admit = [&] { return registry.Admit(); };
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(admit(), Admission::Admitted);
    ASSERT_TRUE(connections.LineRead(*entries.back(), true));
    EXPECT_EQ(connections.EnterStream(*entries.back()), i < 2) << i;
  }
  // Two streams leave both command slots to commands; the third did not become a stream.
  EXPECT_EQ(admit(), Admission::Admitted);
  EXPECT_EQ(admit(), Admission::AdmittedInPlaceOfAnother);
  EXPECT_FALSE(entries[0]->givenUp.load());
  EXPECT_TRUE(entries[3]->givenUp.load());
  // A stream that ends frees its place for another.
  connections.Close(entries[0]);
  ASSERT_TRUE(connections.LineRead(*entries[4], true));
  EXPECT_TRUE(connections.EnterStream(*entries[4]));
  for (std::size_t i = 1; i < entries.size(); ++i) connections.Close(entries[i]);
}
