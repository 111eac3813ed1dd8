// The camera host protocol between a provider and clients made with the library in this test.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <chrono>

#include "platform/ipc/LocalSocket.h"
#include "platform/vcam_host/Wire.h"
#include "support/Wait.h"
#include "vcam/TestProvider.h"

namespace {

namespace host = pexon::vcam_host;
using pexon::test::Eventually;
using pexon::test::TestProvider;

// Wraps a pixel buffer in a one-frame sample at 1/30 s, with the format taken from the buffer's
// own pixel format and size.
host::SampleBuffer SampleOf(const pexon::soft::Ref<pexon::soft::PixelBuffer>& pb) {
  host::SampleBuffer s;
  s.pixelBuffer = pb;
  s.presentationTime = {1, 30};
  s.duration = {1, 30};
  s.format = {pb->PixelFormat(), pb->Width(), pb->Height(), {}};
  return s;
}

// A client sees the provider's single device, its sink and source streams in creation order, and
// the 'pxcn' property. The custom name of that property round-trips through
// ParseCustomPropertyName and CustomPropertyName. The sink format decodes to 420v, and reading
// object 99, which does not exist, returns kStatusBadObject.
TEST(VCamHost, ClientsReadTheDeviceAndItsCustomProperty) {
  TestProvider provider(pexon::soft::kFourCC_420v, 8, 4);
  auto client = host::Client::Connect(provider.name);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Id().size(), 36u);
  auto devices = client->ReadObjectList(host::kSystemObject, host::kSystemDevices);
  ASSERT_EQ(devices, std::vector<host::ObjectId>{provider.device});
  EXPECT_EQ(client->ReadObjectList(provider.device, host::kDeviceStreams),
            (std::vector<host::ObjectId>{provider.sink, provider.source}));
  auto address = host::ParseCustomPropertyName("4cc_pxcn_glob_0000");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->selector, host::FourCC("pxcn"));
  EXPECT_EQ(host::CustomPropertyName(*address), "4cc_pxcn_glob_0000");
  EXPECT_TRUE(client->HasProperty(provider.device, *address));
  EXPECT_FALSE(client->HasProperty(provider.device, host::PropertyAddress{host::FourCC("nope")}));
  std::vector<std::uint8_t> data;
  EXPECT_EQ(client->GetPropertyData(provider.sink, host::PropertyAddress{host::kStreamFormat}, 1024, data), 0);
  auto format = host::DecodeFormat(data);
  ASSERT_TRUE(format);
  EXPECT_EQ(format->mediaSubtype, pexon::soft::kFourCC_420v);
  EXPECT_EQ(client->GetPropertyData(99, host::PropertyAddress{host::kDeviceUid}, 64, data), host::kStatusBadObject);
}

// A single change notice from the host must reach both listeners, so the shared counter reaches 2.
TEST(VCamHost, PropertyChangesReachEveryClient) {
  TestProvider provider(pexon::soft::kFourCC_BGRA, 4, 2);
  auto a = host::Client::Connect(provider.name);
  auto b = host::Client::Connect(provider.name);
  ASSERT_TRUE(a && b);
  std::atomic<int> heard{0};
  auto listen = [&](host::ObjectId object, const std::vector<host::PropertyAddress>& changed) {
    if (object == provider.device && changed.size() == 1 && changed[0].selector == host::FourCC("pxcn")) heard++;
  };
  a->OnPropertiesChanged(listen);
  b->OnPropertiesChanged(listen);
  provider.host->NotifyPropertiesChanged(provider.device, {host::PropertyAddress{host::FourCC("pxcn")}});
  EXPECT_TRUE(Eventually([&] { return heard.load() == 2; }));
}

// The raw connection bypasses the client library so the test can send bytes the library would
// never write. The host counts one malformed message and closes only that connection, and the
// other client still gets answers.
TEST(VCamHost, AMalformedMessageClosesOnlyItsConnection) {
  TestProvider provider(pexon::soft::kFourCC_BGRA, 4, 2);
  auto good = host::Client::Connect(provider.name);
  ASSERT_TRUE(good);
  auto raw = pexon::ipc::LocalConnection::Connect(provider.name);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(Eventually([&] { return provider.host->Clients().size() == 2; }));
  const std::uint8_t junk[20] = {'P', 'X', 'V', 'H', 1, 0, 1, 0, 7, 0, 0, 0, 200, 0, 0, 0};  // wrong length
  ASSERT_TRUE(raw->Send(junk, sizeof junk).ok());
  EXPECT_TRUE(Eventually([&] { return provider.host->Counters().malformedMessages == 1; }));
  EXPECT_TRUE(Eventually([&] { return provider.host->Clients().size() == 1; }));
  EXPECT_TRUE(good->HasProperty(provider.device, host::PropertyAddress{host::FourCC("pxcn")}));
  EXPECT_TRUE(good->Alive());
}

TEST(VCamHost, ASilentHostFailsARequestAfterItsDeadline) {
  const std::string name = pexon::test::UniqueHostName("silent");
  auto listener = pexon::ipc::LocalListener::Listen(name, 4);
  ASSERT_TRUE(listener);
  // Greets, then never answers.
  std::atomic<bool> done{false};
  // Accepts one connection, polling every 5 ms, sends a hello and then never replies until done is
  // set.
  std::thread silent([&] {
    std::optional<pexon::ipc::LocalConnection> conn;
    while (!done && !conn) {
      conn = listener->Accept();
      if (!conn) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!conn) return;
    auto hello = host::wire::Writer(host::wire::kHello, 0).Text("X").Finish();
    conn->Send(hello.data(), hello.size());
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  auto client = host::Client::Connect(name);
  ASSERT_TRUE(client);
  const auto before = std::chrono::steady_clock::now();
  std::uint32_t size = 0;
  // The request waits out kReplyDeadline, fails with kStatusNoHost, and leaves the client marked
  // not alive.
  EXPECT_EQ(client->GetPropertyDataSize(1, host::PropertyAddress{host::kSystemDevices}, size), host::kStatusNoHost);
  EXPECT_GE(std::chrono::steady_clock::now() - before, host::kReplyDeadline);
  EXPECT_FALSE(client->Alive());
  // Setting done ends the thread's wait loop so that join returns.
  done = true;
  silent.join();
}

// The client starts the sink once and the source twice, then stops the source once. When it
// disconnects, the host stops whatever is still started, one stop per start. One more source stop
// and the sink stop bring the total to 3.
TEST(VCamHost, ADeadClientsStreamsAreStoppedOncePerStart) {
  TestProvider provider(pexon::soft::kFourCC_BGRA, 4, 2);
  {
    auto client = host::Client::Connect(provider.name);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->StartStream(provider.device, provider.sink), 0);
    EXPECT_EQ(client->StartStream(provider.device, provider.source), 0);
    EXPECT_EQ(client->StartStream(provider.device, provider.source), 0);
    EXPECT_EQ(client->StopStream(provider.device, provider.source), 0);
    EXPECT_EQ(provider.stops.load(), 1);
  }
  EXPECT_TRUE(Eventually([&] { return provider.disconnected.load() == 1; }));
  EXPECT_EQ(provider.stops.load(), 3);
  // A refused client starts nothing.
  provider.authorize = false;
  auto refused = host::Client::Connect(provider.name);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->StartStream(provider.device, provider.sink), host::kStatusNotAuthorized);
  EXPECT_EQ(provider.starts.load(), 3);
}

// The buffer passes through three holders in turn: the engine's client library after Enqueue, the
// provider after ConsumeSampleBuffer, and the viewer after the provider sends it to the source
// stream. HeldBuffers falls to 0 only once the last of them lets go.
TEST(VCamHost, ABufferIsReusableOnlyAfterTheProviderAndSourceClientsLetGo) {
  TestProvider provider(pexon::soft::kFourCC_BGRA, 4, 2);
  auto engine = host::Client::Connect(provider.name);
  auto viewer = host::Client::Connect(provider.name);
  ASSERT_TRUE(engine && viewer);
  std::mutex m;
  std::shared_ptr<host::SourceSample> kept;
  viewer->OnSourceSample([&](std::shared_ptr<host::SourceSample> s) {
    std::lock_guard lock(m);
    kept = std::move(s);
  });
  ASSERT_EQ(viewer->StartStream(provider.device, provider.source), 0);
  ASSERT_EQ(engine->StartStream(provider.device, provider.sink), 0);
  auto queue = engine->CopyBufferQueue(provider.sink);
  ASSERT_TRUE(queue);
  auto pool = pexon::soft::PixelBufferPool::Create(4, 2, pexon::soft::kFourCC_BGRA, 1, true);
  auto pb = pool->CreatePixelBuffer();
  pb->BaseAddress(0)[0] = 77;
  ASSERT_EQ(engine->Enqueue(provider.sink, queue, SampleOf(pb)), 0);
  pb.reset();
  // Held by the client library: the pool cannot hand the buffer out again.
  EXPECT_EQ(engine->HeldBuffers(), 1u);
  auto consumed = provider.host->ConsumeSampleBuffer(provider.sink, engine->Id());
  ASSERT_TRUE(consumed.sample);
  // This is the only sample enqueued, so it has sequence number 1 and nothing more is queued.
  EXPECT_EQ(consumed.sequenceNumber, 1u);
  EXPECT_FALSE(consumed.moreBuffers);
  EXPECT_EQ(consumed.sample->pixelBuffer->BaseAddress(0)[0], 77);
  provider.host->Send(provider.source, *consumed.sample, host::HostTimeNs());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(m);
    return kept != nullptr;
  }));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(kept->pixelBuffer->BaseAddress(0)[0], 77);
  }
  consumed.sample.reset();  // the provider lets go; the viewer still holds it
  EXPECT_TRUE(Eventually([&] { return queue->Count() == 0; }));
  EXPECT_EQ(engine->HeldBuffers(), 1u);
  {
    std::lock_guard lock(m);
    kept.reset();  // releases it
  }
  EXPECT_TRUE(Eventually([&] { return engine->HeldBuffers() == 0; }));
}

// A memfd created without seals is attached to a hand-built enqueue message. The host must refuse
// it with kStatusBadBuffer, count it, and keep the connection open.
TEST(VCamHost, UnsealedMemoryIsRefusedAndTheConnectionStays) {
  TestProvider provider(pexon::soft::kFourCC_BGRA, 4, 2);
  auto raw = pexon::ipc::LocalConnection::Connect(provider.name);
  ASSERT_TRUE(raw);
  const int fd = ::memfd_create("unsealed", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  pexon::soft::SurfaceLayout layout{pexon::soft::kFourCC_BGRA, 4, 2, 1, {{0, 4, 2, 4, 64}, {}}, 128};
  auto msg = host::wire::Writer(host::wire::kEnqueue, 5)
                 .U32(provider.sink).U32(1).U8(1).Layout(layout)
                 .I64(1).I32(30).I64(1).I32(30)
                 .Bytes(host::EncodeFormat({pexon::soft::kFourCC_BGRA, 4, 2, {}}))
                 .Finish();
  const int fds[1] = {fd};
  ASSERT_TRUE(raw->Send(msg.data(), msg.size(), fds).ok());
  std::vector<std::uint8_t> reply(256);
  auto got = raw->Receive(reply.data(), reply.size(), 0, 5000);
  while (got.ok() && reply[6] != (host::wire::kEnqueue | host::wire::kReplyBit)) got = raw->Receive(reply.data(), reply.size(), 0, 5000);
  ASSERT_TRUE(got.ok());
  // The reply body after the header begins with the status.
  host::wire::Reader r(std::span<const std::uint8_t>(reply.data() + host::wire::kHeaderSize, got.length - host::wire::kHeaderSize));
  EXPECT_EQ(r.I32(), host::kStatusBadBuffer);
  EXPECT_EQ(provider.host->Counters().refusedBuffers, 1u);
  EXPECT_EQ(provider.host->Clients().size(), 1u);
  ::close(fd);
}

// Runs only as root, because each child switches to another uid, calling setgid first since setuid
// would drop the right to change the group. The first child exits 0 if its Connect was refused, 1
// if it connected, and 2 if the switch failed.
TEST(VCamHost, PeersOfAnotherUserAreRefusedBothWays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child under another uid";
  TestProvider provider(pexon::soft::kFourCC_BGRA, 4, 2);
  // A client of another uid is closed by the host.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto c = host::Client::Connect(provider.name);
    ::_exit(c ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(Eventually([&] { return provider.host->Counters().refusedPeers >= 1; }));
  // A host of another uid is no host for us.
  const std::string name = pexon::test::UniqueHostName("foreign");
  // The pipe holds the parent back until the foreign child has called Listen, so Connect meets a
  // host of another uid rather than no host at all.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t foreign = ::fork();
  if (foreign == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto listener = pexon::ipc::LocalListener::Listen(name, 4);
    (void)!::write(ready[1], "r", 1);
    ::sleep(5);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  std::string why;
  EXPECT_EQ(host::Client::Connect(name, &why), nullptr);
  EXPECT_EQ(why, "the camera host runs under another user");
  ::kill(foreign, SIGKILL);
  ::waitpid(foreign, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
