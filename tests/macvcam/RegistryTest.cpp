// The consumer registry and its consumers property, read straight from the device.
#include <gtest/gtest.h>

#include <functional>

#include "ExtensionFixture.h"

using pexon::test::ExtensionLog;

namespace {

// Compared as strings, kA sorts before kB. The tie-break case below relies on that.
constexpr const char* kA = "0A000000-0000-4000-8000-00000000000A";
constexpr const char* kB = "0B000000-0000-4000-8000-00000000000B";

// This turns payload bytes into text so JSON can be compared as strings.
std::string Text(const std::vector<std::uint8_t>& data) { return std::string(data.begin(), data.end()); }

struct Fixture {
  // The provider is built with the test stream UUIDs and a path that does not exist. The device's
  // uptime source is replaced by a lambda reading the uptime field, so a test sets the since value
  // by assigning uptime before a call.
  Fixture() : provider(pexon::test::kSourceUUID, pexon::test::kSinkUUID, "/nonexistent") {
    device().setUptimeSourceForTesting([this] { return uptime; });
  }
  PexonMacVCamDevice& device() { return provider.device(); }
  // This counts property-change announcements made by the inner device.
  std::uint64_t Announcements() { return device().device().AnnouncementCount(); }

  PexonMacVCamProvider provider;
  // Every client connected before uptime is changed gets since 100.0.
  double uptime = 100.0;
};

}  // namespace

// Each case runs its steps on a fresh fixture. The exact JSON payload is then compared byte for
// byte, including field order and the ".0" on whole since values.
TEST(ConsumerRegistry, PayloadTable) {
  const struct {
    const char* name;
    std::function<void(Fixture&)> steps;
    const char* payload;
  } cases[] = {
      {"no stream running and two clients",
       [](Fixture& f) {
         // Two clients connect but the source never starts. Consumers are listed only while
         // streaming, so the list stays empty.
         f.device().clientConnected(kA, "", 11);
         f.device().clientConnected(kB, "", 12);
       },
       R"({"v":2,"streaming":false,"consumers":[]})"},
      {"ordered by since",
       [](Fixture& f) {
         f.device().clientConnected(kA, "", 11);
         // B connects at 50.25, after A at 100.0. Ascending since puts B first.
         f.uptime = 50.25;
         f.device().clientConnected(kB, "", 12);
         f.device().sourceStreamStarted();
       },
       R"({"v":2,"streaming":true,"consumers":[{"id":"0B000000-0000-4000-8000-00000000000B","signing_id":"","pid":12,"since":50.25},)"
       R"({"id":"0A000000-0000-4000-8000-00000000000A","signing_id":"","pid":11,"since":100.0}]})"},
      {"equal since: by UUID string",
       [](Fixture& f) {
         // Both connect at 100.0, so the id string decides the order: A before B, even though B
         // connected first.
         f.device().clientConnected(kB, "", 12);
         f.device().clientConnected(kA, "", 11);
         f.device().sourceStreamStarted();
       },
       R"({"v":2,"streaming":true,"consumers":[{"id":"0A000000-0000-4000-8000-00000000000A","signing_id":"","pid":11,"since":100.0},)"
       R"({"id":"0B000000-0000-4000-8000-00000000000B","signing_id":"","pid":12,"since":100.0}]})"},
      {"the same client twice keeps one entry with the later since",
       [](Fixture& f) {
         f.device().sourceStreamStarted();
         f.device().clientConnected(kA, "", 11);
         // The same id reconnecting replaces its entry rather than adding one, and since moves to
         // 150.5.
         f.uptime = 150.5;
         f.device().clientConnected(kA, "", 11);
       },
       R"({"v":2,"streaming":true,"consumers":[{"id":"0A000000-0000-4000-8000-00000000000A","signing_id":"","pid":11,"since":150.5}]})"},
      {"stopping the stream lists nobody and removes nobody",
       [](Fixture& f) {
         f.device().sourceStreamStarted();
         f.device().clientConnected(kA, "", 11);
         // A stop empties the listed consumers only while streaming is off. After the restart, A
         // reappears with its original since of 100.0.
         f.device().sourceStreamStopped();
         f.device().sourceStreamStarted();
       },
       R"({"v":2,"streaming":true,"consumers":[{"id":"0A000000-0000-4000-8000-00000000000A","signing_id":"","pid":11,"since":100.0}]})"},
      {"a disconnect removes the client",
       [](Fixture& f) {
         f.device().sourceStreamStarted();
         f.device().clientConnected(kA, "", 11);
         f.device().clientConnected(kB, "", 12);
         // Only A is removed. B keeps its entry and since.
         f.device().clientDisconnected(kA);
       },
       R"({"v":2,"streaming":true,"consumers":[{"id":"0B000000-0000-4000-8000-00000000000B","signing_id":"","pid":12,"since":100.0}]})"},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case means no consumers or uptime carry over from the case before.
    Fixture f;
    c.steps(f);
    EXPECT_EQ(Text(f.device().buildConsumersData()), c.payload) << c.name;
    // Every change was announced with the payload of its moment; the last one is the current one.
    EXPECT_EQ(Text(f.device().device().LastAnnouncement(kPexonConsumersProperty)), c.payload) << c.name;
  }
}

TEST(ConsumerRegistry, EveryChangeAnnouncesOnceAndLogsWhatChanged) {
  ExtensionLog log;
  Fixture f;
  // This returns how many announcements one change caused, measured as the difference in the
  // count.
  auto announced = [&](std::function<void()> change) {
    const auto before = f.Announcements();
    change();
    return f.Announcements() - before;
  };
  // One connect makes exactly one announcement and logs the id, an empty signing id and the pid.
  EXPECT_EQ(announced([&] { f.device().clientConnected(kA, "", 4242); }), 1u);
  EXPECT_TRUE(log.Has(std::string("Device: Consumer connected: id=") + kA + " signing_id= pid=4242"));

  // A disconnect of a client never registered: nothing logged, still announced.
  log.Clear();
  // kB was never connected. The call still announces once, but no line is logged.
  EXPECT_EQ(announced([&] { f.device().clientDisconnected(kB); }), 1u);
  EXPECT_TRUE(log.Lines().empty());

  EXPECT_EQ(announced([&] { f.device().clientDisconnected(kA); }), 1u);
  EXPECT_TRUE(log.Has(std::string("Device: Consumer disconnected: id=") + kA + " signing_id="));

  // A stop at 0 stays at 0 and still announces.
  std::uint32_t count = 99;
  // 99 is a sentinel, proving the return value was written. A stop with no running stream returns
  // 0 rather than going below zero.
  EXPECT_EQ(announced([&] { count = f.device().sourceStreamStopped(); }), 1u);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(f.device().isStreaming());
  // The return value is the new count, 1 after a single start.
  EXPECT_EQ(announced([&] { count = f.device().sourceStreamStarted(); }), 1u);
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(f.device().isStreaming());

  // The sink flag is only read and written, never announced.
  EXPECT_EQ(announced([&] { f.device().setSinkStreaming(true); }), 0u);
  EXPECT_TRUE(f.device().isSinkStreaming());
}

TEST(ConsumerRegistry, PropertyReadsAsTheCurrentPayloadOverTheHost) {
  // This runs the real extension, so the property is read through the host protocol rather than
  // from the object.
  pexon::test::RunningExtension ext;
  ASSERT_TRUE(ext.started);
  auto client = pexon::vcam_host::Client::Connect(ext.name);
  ASSERT_TRUE(client);
  const auto device = client->ReadObjectList(pexon::vcam_host::kSystemObject, pexon::vcam_host::kSystemDevices);
  ASSERT_EQ(device.size(), 1u);
  // The custom property name is turned into the address used for the reads and writes below.
  const auto address = *pexon::vcam_host::ParseCustomPropertyName(kPexonConsumersProperty);
  EXPECT_TRUE(client->HasProperty(device[0], address));
  std::vector<std::uint8_t> data;
  // 4096 bytes is the largest reply the client will accept. The payload is far smaller.
  ASSERT_EQ(client->GetPropertyData(device[0], address, 4096, data), 0);
  EXPECT_EQ(Text(data), R"({"v":2,"streaming":false,"consumers":[]})");
  // Device properties: transport 'virt', the model, and writes accepted and ignored.
  ASSERT_EQ(client->GetPropertyData(device[0], {pexon::vcam_host::kDeviceTransport}, 4, data), 0);
  // The four-character code 'virt' arrives byte-reversed, as a little-endian 32-bit value.
  EXPECT_EQ(data, (std::vector<std::uint8_t>{'t', 'r', 'i', 'v'}));
  ASSERT_EQ(client->GetPropertyData(device[0], {pexon::vcam_host::kDeviceModel}, 64, data), 0);
  EXPECT_EQ(Text(data), "Pexon Virtual Camera");
  ASSERT_EQ(client->GetPropertyData(device[0], {pexon::vcam_host::kObjectName}, 64, data), 0);
  EXPECT_EQ(Text(data), "Pexon Virtual Cam");
  const std::uint8_t junk[] = {1, 2, 3};
  // The write reports success (0), but the next read shows the payload unchanged.
  EXPECT_EQ(client->SetPropertyData(device[0], address, junk), 0);
  ASSERT_EQ(client->GetPropertyData(device[0], address, 4096, data), 0);
  EXPECT_EQ(Text(data), R"({"v":2,"streaming":false,"consumers":[]})");
  // The provider's names.
  ASSERT_EQ(client->GetPropertyData(pexon::vcam_host::kSystemObject, {pexon::vcam_host::kObjectName}, 64, data), 0);
  // The system object answers with the provider's own name, not the device's.
  EXPECT_EQ(Text(data), "Pexon Camera Extension");
  ASSERT_EQ(client->GetPropertyData(pexon::vcam_host::kSystemObject, {pexon::vcam_host::kProviderManufacturer}, 64, data), 0);
  EXPECT_EQ(Text(data), "Pexon");
}
