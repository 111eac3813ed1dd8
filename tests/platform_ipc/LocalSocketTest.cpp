// Local SOCK_SEQPACKET sockets in the abstract namespace: datagrams, descriptors, peer records,
// time-outs, and the serving thread.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/ipc/LocalService.h"
#include "platform/ipc/LocalSocket.h"

using namespace pexon::ipc;

namespace {

// The pid and a per-process counter keep abstract names distinct across parallel test processes
// and repeated calls.
std::string UniqueName(const char* tag) {
  static std::atomic<int> counter{0};
  return std::string("pexon.test.") + tag + "." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

// A memfd holding `text`.
UniqueFd MemfdWith(const std::string& text) {
  // An anonymous memory file whose contents identify it after passing through the socket.
  UniqueFd fd(::memfd_create("test", MFD_CLOEXEC));
  EXPECT_EQ(::write(fd.get(), text.data(), text.size()), ssize_t(text.size()));
  return fd;
}

std::string ReadAll(int fd) {
  char buffer[64] = {};
  // Uses pread at offset 0 because the earlier write left the shared file offset at the end; a
  // failed or empty read gives "".
  const ssize_t n = ::pread(fd, buffer, sizeof(buffer), 0);
  return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

}  // namespace

TEST(LocalSocket, DatagramsKeepTheirBoundariesAndCarryDescriptors) {
  LocalConnection a, b;
  ASSERT_TRUE(LocalConnection::Pair(a, b));
  UniqueFd one = MemfdWith("one"), two = MemfdWith("two");
  const int fds[2] = {one.get(), two.get()};
  // Two descriptors travel with "hello"; the last argument is the send time-out.
  ASSERT_TRUE(a.Send("hello", 5, fds, 100).ok());
  ASSERT_TRUE(a.Send("xy", 2).ok());

  char buffer[16];
  // One Receive returns only the first datagram and its two descriptors; "xy" is not merged into
  // it.
  ReceiveResult got = b.Receive(buffer, sizeof(buffer), 4, 1000);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buffer, got.length), "hello");
  ASSERT_EQ(got.fds.size(), 2u);
  EXPECT_EQ(ReadAll(got.fds[0].get()), "one");
  EXPECT_EQ(ReadAll(got.fds[1].get()), "two");
  EXPECT_FALSE(got.truncated);

  // A zero time-out takes what is queued without waiting.
  got = b.Receive(buffer, sizeof(buffer), 4, 0);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buffer, got.length), "xy");
  EXPECT_TRUE(got.fds.empty());

  got = b.Receive(buffer, sizeof(buffer), 4, 0);
  EXPECT_EQ(got.status, IoStatus::TimedOut);  // nothing queued
}

TEST(LocalSocket, LongDatagramsAndExtraDescriptorsAreCutNotLeaked) {
  LocalConnection a, b;
  ASSERT_TRUE(LocalConnection::Pair(a, b));
  UniqueFd one = MemfdWith("1"), two = MemfdWith("2"), three = MemfdWith("3");
  const int fds[3] = {one.get(), two.get(), three.get()};
  const std::string big(100, 'z');
  // 100 bytes into a 44-byte buffer, and 3 descriptors with room for 1: both truncations are
  // reported, and the first descriptor is kept.
  ASSERT_TRUE(a.Send(big.data(), big.size(), fds).ok());
  char buffer[44];
  ReceiveResult got = b.Receive(buffer, sizeof(buffer), 1, 1000);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.truncated);
  EXPECT_EQ(got.length, sizeof(buffer));
  EXPECT_TRUE(got.fdsTruncated);
  ASSERT_EQ(got.fds.size(), 1u);
  EXPECT_EQ(ReadAll(got.fds[0].get()), "1");
}

TEST(LocalSocket, ReceiveTimesOutAndSeesTheClose) {
  LocalConnection a, b;
  ASSERT_TRUE(LocalConnection::Pair(a, b));
  char buffer[8];
  const auto start = std::chrono::steady_clock::now();
  // Allows 5 ms of timer slack below the 50 ms time-out.
  EXPECT_EQ(b.Receive(buffer, sizeof(buffer), 0, 50).status, IoStatus::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  a.close();
  // Once the peer closes, both Receive and Send report Closed.
  EXPECT_EQ(b.Receive(buffer, sizeof(buffer), 0, 1000).status, IoStatus::Closed);
  EXPECT_EQ(b.Send("x", 1).status, IoStatus::Closed);
}

TEST(LocalSocket, SendGivesUpWhenThePeerDoesNotRead) {
  LocalConnection a, b;
  ASSERT_TRUE(LocalConnection::Pair(a, b));
  const std::string chunk(4096, 'q');
  SendResult sent;
  // Zero-timeout sends fill the socket buffer until one times out; the 100000 bound keeps the loop
  // finite.
  for (int i = 0; i < 100000; ++i) {
    sent = a.Send(chunk.data(), chunk.size(), {}, 0);
    if (!sent.ok()) break;
  }
  EXPECT_EQ(sent.status, IoStatus::TimedOut);
  const auto start = std::chrono::steady_clock::now();
  // With the buffer full, a 50 ms time-out waits about that long before giving up.
  EXPECT_EQ(a.Send(chunk.data(), chunk.size(), {}, 50).status, IoStatus::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

TEST(LocalSocket, AbstractNamesConnectAndNameThePeer) {
  const std::string name = UniqueName("listen");
  int error = 0;
  // Backlog 4; on failure the errno value goes into error.
  std::optional<LocalListener> listener = LocalListener::Listen(name, 4, &error);
  ASSERT_TRUE(listener) << error;
  // The name is taken while the listener lives.
  EXPECT_FALSE(LocalListener::Listen(name, 4, &error));
  // The taken name is reported as EADDRINUSE.
  EXPECT_EQ(error, EADDRINUSE);

  std::optional<LocalConnection> client = LocalConnection::Connect(name, &error);
  ASSERT_TRUE(client) << error;
  std::optional<LocalConnection> server;
  // Accept may return nothing before the connection is queued, so it retries for up to about 2 s.
  for (int i = 0; i < 1000 && !server; ++i) {
    server = listener->Accept();
    if (!server) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(server);
  // Peer credentials match this process on both ends.
  const auto peer = server->Peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(client->Peer()->pid, ::getpid());

  listener.reset();
  // Destroying the listener frees the name, so connecting is refused.
  EXPECT_FALSE(LocalConnection::Connect(name, &error));
  EXPECT_EQ(error, ECONNREFUSED);
  EXPECT_FALSE(LocalConnection::Connect("", &error));
  // An empty name and a 200-character name both fail; the latter exceeds the 108-byte socket path.
  EXPECT_FALSE(LocalConnection::Connect(std::string(200, 'n'), &error));
}

TEST(LocalService, AnswersEachDatagramAndClosesWhenTheHandlerSaysSo) {
  const std::string name = UniqueName("service");
  LocalService service;
  LocalService::Options options;
  options.name = name;
  options.threadName = "test-service";
  // An 8-byte receive buffer, so the 13-byte "much too long" arrives truncated.
  options.receiveCapacity = 8;
  std::atomic<int> served{0};
  // The handler runs once for each datagram. Keep leaves the connection open and Close ends it.
  ASSERT_TRUE(service.Start(options, [&](const LocalConnection& connection, LocalService::Request& request) {
    ++served;
    const std::string text(reinterpret_cast<const char*>(request.data), request.length);
    EXPECT_TRUE(request.peer.has_value());
    if (text == "close" || request.truncated) return LocalService::Verdict::Close;
    const std::string reply = "re:" + text;
    connection.Send(reply.data(), reply.size(), {}, 100);
    return LocalService::Verdict::Keep;
  }));
  // The name is the service's while it runs.
  LocalService second;
  int error = 0;
  // A second service cannot take the running one's name and reports EADDRINUSE through the
  // out-parameter.
  EXPECT_FALSE(second.Start(options, [](const LocalConnection&, LocalService::Request&) {
    return LocalService::Verdict::Keep;
  }, &error));
  EXPECT_EQ(error, EADDRINUSE);

  std::optional<LocalConnection> client = LocalConnection::Connect(name);
  ASSERT_TRUE(client);
  char buffer[32];
  for (const char* text : {"a", "bb"}) {
    ASSERT_TRUE(client->Send(text, std::strlen(text)).ok());
    ReceiveResult got = client->Receive(buffer, sizeof(buffer), 0, 5000);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(buffer, got.length), std::string("re:") + text);
  }
  // Too long for the service's buffer: it closes the connection without an answer.
  ASSERT_TRUE(client->Send("much too long", 13).ok());
  // The truncated request gets no reply; the connection is closed.
  EXPECT_EQ(client->Receive(buffer, sizeof(buffer), 0, 5000).status, IoStatus::Closed);

  // A new connection is served again; "close" ends it.
  client = LocalConnection::Connect(name);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send("close", 5).ok());
  EXPECT_EQ(client->Receive(buffer, sizeof(buffer), 0, 5000).status, IoStatus::Closed);

  service.Stop();
  // After Stop, the name no longer accepts connections.
  EXPECT_FALSE(LocalConnection::Connect(name));
  service.Stop();  // twice is fine
}

TEST(LocalService, KeepsAtMostItsConnectionBound) {
  const std::string name = UniqueName("bound");
  LocalService service;
  LocalService::Options options;
  options.name = name;
  // At most 2 connections are served at once.
  options.maxConnections = 2;
  ASSERT_TRUE(service.Start(options, [](const LocalConnection& connection, LocalService::Request& request) {
    connection.Send(request.data, request.length, {}, 100);
    return LocalService::Verdict::Keep;
  }));
  std::vector<LocalConnection> clients;
  char buffer[8];
  for (int i = 0; i < 2; ++i) {
    auto c = LocalConnection::Connect(name);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("p", 1).ok());
    // A reply proves this connection was accepted and served, not just queued.
    ASSERT_TRUE(c->Receive(buffer, sizeof(buffer), 0, 5000).ok());  // accepted and served
    clients.push_back(std::move(*c));
  }
  auto third = LocalConnection::Connect(name);
  ASSERT_TRUE(third);  // the kernel queues it; the service closes it
  // The result is ignored; what matters is that the service closes the connection.
  third->Send("p", 1);
  EXPECT_EQ(third->Receive(buffer, sizeof(buffer), 0, 5000).status, IoStatus::Closed);
}
