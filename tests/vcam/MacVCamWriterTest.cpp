// The virtual-camera writer against a provider made with the camera host library, on a manual
// clock; and the consumers payload and status rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "output/vcam/MacVCamConsumers.h"
#include "output/vcam/MacVCamWriter.h"
#include "support/ManualClock.h"
#include "support/Wait.h"
#include "support/LogCapture.h"
#include "vcam/TestProvider.h"

using pexon::test::CountLinesContaining;
using pexon::test::LogCapture;

namespace {

using pexon::mac_vcam::ConsumerSnapshot;
using pexon::mac_vcam::ParseConsumerSnapshot;
using pexon::mac_vcam::VCamStatus;
using pexon::test::Eventually;
using pexon::test::TestProvider;
namespace host = pexon::vcam_host;

// Builds a packed w×h image of four bytes per pixel, with a, b, c as the first three bytes and 255
// as the fourth. The caller picks the byte order, so Solid(8, 4, 0, 0, 255) is red in BGRA and
// Solid(8, 4, 255, 0, 0) is red in RGBA.
std::vector<std::uint8_t> Solid(std::uint32_t w, std::uint32_t h, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) px[i] = a, px[i + 1] = b, px[i + 2] = c, px[i + 3] = 255;
  return px;
}

// Polls the provider's host until a sample from its first connected client is consumed. If
// Eventually gives up, the returned buffer has no sample, which callers check with ASSERT_TRUE.
host::ConsumedBuffer ConsumeOne(TestProvider& p) {
  host::ConsumedBuffer got;
  Eventually([&] {
    got = p.host->ConsumeSampleBuffer(p.sink, p.FirstClient());
    return got.sample.has_value();
  });
  return got;
}

// No provider listens under this host name, so Create fails and logs the retry notice once. The
// test counts Create as the first look-up. The immediate MaybeReconnect falls inside the throttle,
// the next three 2 s steps are look-ups 2 to 4 and leave no error, and only the fifth sets
// device_not_found. Four later look-ups neither change that error nor log it again.
TEST(MacVCamWriter, MissingExtensionSetsDeviceNotFoundAtTheFifthLookUpOnce) {
  LogCapture log("general");
  pexon::testing::ManualClock clock;
  MacVCamWriter writer(clock, pexon::test::UniqueHostName("nobody"));
  EXPECT_FALSE(writer.Create(8, 4, 30));
  EXPECT_EQ(CountLinesContaining(log.Lines(), "Camera Extension device not found (extension may not be activated yet) -- will keep retrying"), 1);
  // Without a connection a frame is reported Inactive.
  EXPECT_EQ(writer.WriteFrame(Solid(8, 4, 0, 0, 0).data(), pexon::PixelOrder::Bgra, 1), VCamWrite::Inactive);
  // Too soon: the throttle holds the attempt back.
  writer.MaybeReconnect();
  for (int attempt = 2; attempt <= 4; ++attempt) {
    clock.Advance(std::chrono::milliseconds(2000));
    writer.MaybeReconnect();
    EXPECT_TRUE(writer.VCamError().is_null()) << attempt;
  }
  clock.Advance(std::chrono::milliseconds(2000));
  writer.MaybeReconnect();  // the fifth look-up
  EXPECT_EQ(writer.VCamError(), (nlohmann::json{{"code", "device_not_found"},
                                                {"detail", "Camera Extension device not listed after 5 attempts (extension not activated?)"}}));
  for (int more = 0; more < 4; ++more) {
    clock.Advance(std::chrono::milliseconds(2000));
    writer.MaybeReconnect();
  }
  EXPECT_EQ(CountLinesContaining(log.Lines(), "[VCAM] error code=device_not_found detail=Camera Extension device not listed after 5 attempts (extension not activated?)"), 1);
}

// The payload lists one consumer, so frames come back Delivered. Red in either byte order must
// give the same 420v sample. BT.709 video range puts luma at 16 + 219 × 0.2126 ≈ 62.6, Cb at 128 −
// 0.878 × 54.2 / 1.856 ≈ 102.3 and Cr at 128 + 0.878 × 200.8 / 1.575 ≈ 240, each checked within
// one step.
TEST(MacVCamWriter, A420vSinkGetsRedInVideoRangeBt709) {
  LogCapture log("general");
  pexon::testing::ManualClock clock;
  TestProvider provider(pexon::soft::kFourCC_420v, 8, 4);
  provider.SetPayload(R"({"v":2,"streaming":true,"consumers":[{"id":"X"}]})");
  MacVCamWriter writer(clock, provider.name);
  ASSERT_TRUE(writer.Create(8, 4, 30));
  EXPECT_EQ(CountLinesContaining(log.Lines(), "  MacVCam connected: 8x4 @30 FPS, pixel format '420v'"), 1);
  // The in-use flag is awaited with Eventually rather than expected right after Create.
  ASSERT_TRUE(Eventually([&] { return writer.VCamInUse(); }));
  EXPECT_EQ(writer.Consumers(), nlohmann::json::parse(R"([{"id":"X"}])"));
  EXPECT_EQ(CountLinesContaining(log.Lines(), "[VCAM] consumer connected (total=1)"), 1);
  for (auto order : {pexon::PixelOrder::Bgra, pexon::PixelOrder::Rgba}) {
    const auto red = order == pexon::PixelOrder::Bgra ? Solid(8, 4, 0, 0, 255) : Solid(8, 4, 255, 0, 0);
    EXPECT_EQ(writer.WriteFrame(red.data(), order, 5'000'000), VCamWrite::Delivered);
    auto got = ConsumeOne(provider);
    ASSERT_TRUE(got.sample.has_value());
    auto& pb = got.sample->pixelBuffer;
    EXPECT_NEAR(pb->BaseAddress(0)[0], 63, 1);
    EXPECT_NEAR(pb->BaseAddress(1)[0], 102, 1);
    EXPECT_NEAR(pb->BaseAddress(1)[1], 240, 1);
    EXPECT_EQ(got.sample->format.extensions.at(host::kAttachmentYCbCrMatrix), host::kItuR709);
    // Timestamps are in microseconds: 5'000'000 at timescale 1'000'000 is 5 s. Each frame lasts
    // 1/30 s, from the 30 FPS given to Create.
    EXPECT_EQ(got.sample->presentationTime.value, 5'000'000);
    EXPECT_EQ(got.sample->presentationTime.timescale, 1'000'000);
    EXPECT_EQ(got.sample->duration.value, 1);
    EXPECT_EQ(got.sample->duration.timescale, 30);
  }
}

// The sink takes BGRA, so RGBA input 10, 20, 30 must arrive as 30, 20, 10 in its first pixel. The
// default payload lists no consumers, so a frame that reaches the queue is still Unwatched.
TEST(MacVCamWriter, ABgraSinkGetsRgbaFramesSwapped) {
  pexon::testing::ManualClock clock;
  TestProvider provider(pexon::soft::kFourCC_BGRA, 6, 3);
  MacVCamWriter writer(clock, provider.name);
  ASSERT_TRUE(writer.Create(6, 3, 30));
  const auto rgba = Solid(6, 3, 10, 20, 30);
  EXPECT_EQ(writer.WriteFrame(rgba.data(), pexon::PixelOrder::Rgba, 0), VCamWrite::Unwatched);
  auto got = ConsumeOne(provider);
  ASSERT_TRUE(got.sample.has_value());
  const std::uint8_t* px = got.sample->pixelBuffer->BaseAddress(0);
  EXPECT_EQ(px[0], 30);
  EXPECT_EQ(px[1], 20);
  EXPECT_EQ(px[2], 10);
  // A zero timestamp is stamped with the host clock.
  EXPECT_EQ(got.sample->presentationTime.value, clock.NowUs());
}

// The provider's sink queue holds two buffers. With no consumer, a third frame into the full queue
// is still reported Unwatched; once a consumer is listed, the same full queue gives CameraBusy.
TEST(MacVCamWriter, FullQueueIsCameraBusyWhenWatchedAndUnwatchedOtherwise) {
  pexon::testing::ManualClock clock;
  TestProvider provider(pexon::soft::kFourCC_BGRA, 4, 2, true, 2);
  MacVCamWriter writer(clock, provider.name);
  ASSERT_TRUE(writer.Create(4, 2, 30));
  const auto px = Solid(4, 2, 1, 2, 3);
  EXPECT_EQ(writer.WriteFrame(px.data(), pexon::PixelOrder::Bgra, 1), VCamWrite::Unwatched);
  EXPECT_EQ(writer.WriteFrame(px.data(), pexon::PixelOrder::Bgra, 2), VCamWrite::Unwatched);
  EXPECT_EQ(writer.WriteFrame(px.data(), pexon::PixelOrder::Bgra, 3), VCamWrite::Unwatched);  // full
  provider.SetPayload(R"({"consumers":[{"id":"A"}]})");
  // The clock is moved forward before the throttled refresh so that the refresh reads the new
  // payload.
  clock.Advance(std::chrono::milliseconds(600));
  writer.RefreshConsumersThrottled();
  ASSERT_TRUE(Eventually([&] { return writer.VCamInUse(); }));
  EXPECT_EQ(writer.WriteFrame(px.data(), pexon::PixelOrder::Bgra, 4), VCamWrite::CameraBusy);
  // Once the provider consumes one, there is room again.
  ASSERT_TRUE(ConsumeOne(provider).sample.has_value());
  // The write is repeated inside Eventually until one is Delivered, rather than expected on the
  // first try after the consume.
  ASSERT_TRUE(Eventually([&] { return writer.WriteFrame(px.data(), pexon::PixelOrder::Bgra, 5) == VCamWrite::Delivered; }));
}

// Create starts the sink once and StopSending stops it. The next WriteFrame starts it again, seen
// as the provider's start counter reaching 2.
TEST(MacVCamWriter, StopSendingStopsTheSinkAndTheNextFrameRestartsIt) {
  LogCapture log("general");
  pexon::testing::ManualClock clock;
  TestProvider provider(pexon::soft::kFourCC_BGRA, 4, 2);
  MacVCamWriter writer(clock, provider.name);
  ASSERT_TRUE(writer.Create(4, 2, 30));
  EXPECT_EQ(provider.starts.load(), 1);
  writer.StopSending();
  EXPECT_EQ(provider.stops.load(), 1);
  const auto px = Solid(4, 2, 1, 2, 3);
  EXPECT_EQ(writer.WriteFrame(px.data(), pexon::PixelOrder::Bgra, 1), VCamWrite::Unwatched);
  EXPECT_EQ(provider.starts.load(), 2);
  // A restart that fails ends the connection with the restart's error.
  writer.StopSending();
  // The provider now answers starts with an error status, so the restart inside the next
  // WriteFrame fails. The frame is still reported Unwatched, but the writer goes inactive and
  // records sink_start_failed.
  provider.startStatus.store(host::kStatusIllegal);
  EXPECT_EQ(writer.WriteFrame(px.data(), pexon::PixelOrder::Bgra, 2), VCamWrite::Unwatched);
  EXPECT_FALSE(writer.active_flag().load());
  EXPECT_EQ(writer.VCamError()["detail"], "Failed to start the sink stream again after a stop");
  EXPECT_EQ(writer.VCamError()["code"], "sink_start_failed");
}

// A 420v sink is filled only at even widths and heights, as the CanFillCameraPixelBuffer cases
// show. So 7x4 is refused, the connection is dropped, and sink_format_unsupported names both the
// size and the format.
TEST(MacVCamWriter, ResizeToAnOddSizeOnA420vSinkEndsInactive) {
  pexon::testing::ManualClock clock;
  TestProvider provider(pexon::soft::kFourCC_420v, 8, 4);
  MacVCamWriter writer(clock, provider.name);
  ASSERT_TRUE(writer.Create(8, 4, 30));
  EXPECT_FALSE(writer.Resize(7, 4, 30));
  EXPECT_FALSE(writer.active_flag().load());
  EXPECT_EQ(writer.VCamError(), (nlohmann::json{{"code", "sink_format_unsupported"},
                                                {"detail", "Cannot write 7x4 frames in the sink's pixel format '420v'"}}));
  // A good size connects again and clears the error.
  EXPECT_TRUE(writer.Resize(8, 4, 30));
  EXPECT_TRUE(writer.VCamError().is_null());
}

// SetLastError overwrites the detail and logs on every call, even with the same code.
// VCamStatus::setHostError returns true only when the code differs from the one it holds, so a, a,
// b gives true, false, true.
TEST(MacVCamWriter, SetLastErrorReportsANewCodeOnce) {
  LogCapture log("general");
  pexon::testing::ManualClock clock;
  MacVCamWriter writer(clock, pexon::test::UniqueHostName("nobody"));
  writer.SetLastError("a", "first");
  writer.SetLastError("a", "second");
  EXPECT_EQ(writer.VCamError()["detail"], "second");
  EXPECT_EQ(CountLinesContaining(log.Lines(), "[VCAM] error code=a detail="), 2);  // logged each time
  VCamStatus status;
  EXPECT_TRUE(status.setHostError("a", "x"));
  EXPECT_FALSE(status.setHostError("a", "y"));
  EXPECT_TRUE(status.setHostError("b", "z"));
}

// The provider is built with publishConsumers false, so it has no 'pxcn' property. The writer logs
// that once at Create, and a refresh leaves the camera not in use.
TEST(MacVCamWriter, AProviderWithoutTheConsumersPropertySaysSoAndReadsNobody) {
  LogCapture log("general");
  pexon::testing::ManualClock clock;
  TestProvider provider(pexon::soft::kFourCC_BGRA, 4, 2, false);
  MacVCamWriter writer(clock, provider.name);
  ASSERT_TRUE(writer.Create(4, 2, 30));
  EXPECT_EQ(CountLinesContaining(log.Lines(), "  MacVCam: extension does not publish the 'pxcn' consumer property -- consumer reporting unavailable"), 1);
  writer.RefreshConsumersThrottled();
  EXPECT_FALSE(writer.VCamInUse());
}

// Destroying the provider also destroys its host. WriteFrame must then notice the dead connection
// and go inactive, after which frames return Inactive until a reconnect succeeds.
TEST(MacVCamWriter, AnExtensionThatGoesAwayIsFoundAgainWhenItReturns) {
  pexon::testing::ManualClock clock;
  auto provider = std::make_unique<TestProvider>(pexon::soft::kFourCC_BGRA, 4, 2);
  const std::string name = provider->name;
  MacVCamWriter writer(clock, name);
  ASSERT_TRUE(writer.Create(4, 2, 30));
  const auto px = Solid(4, 2, 1, 2, 3);
  provider.reset();
  // The dead connection is dropped instead of failing every later frame while "active".
  ASSERT_TRUE(Eventually([&] {
    writer.WriteFrame(px.data(), pexon::PixelOrder::Bgra, 1);
    return !writer.active_flag().load();
  }));
  EXPECT_EQ(writer.WriteFrame(px.data(), pexon::PixelOrder::Bgra, 2), VCamWrite::Inactive);
  // The new provider's own host is replaced by one started under the old name, which is the name
  // the writer looks up. That host carries a single sink under the engine's device UID, and the
  // provider's destructor still stops it.
  TestProvider again(pexon::soft::kFourCC_BGRA, 4, 2);
  again.host.reset();
  again.host = host::Host::Start(again, {"Pexon", "Pexon"}, name);
  ASSERT_TRUE(again.host);
  again.device = again.host->AddDevice({pexon::mac_vcam::kDeviceUid, "Pexon Camera", "Pexon", 0}, again);
  host::StreamDescription sink;
  sink.direction = 0;
  sink.format = {pexon::soft::kFourCC_BGRA, 4, 2, {}};
  again.sink = again.host->AddStream(again.device, sink, again);
  // Moving the clock 2 s lets MaybeReconnect look up again. It finds the new host and goes active,
  // and the next frame lands in the new sink.
  clock.Advance(std::chrono::milliseconds(2000));
  writer.MaybeReconnect();
  EXPECT_TRUE(writer.active_flag().load());
  EXPECT_EQ(writer.WriteFrame(px.data(), pexon::PixelOrder::Bgra, 3), VCamWrite::Unwatched);
  EXPECT_TRUE(ConsumeOne(again).sample.has_value());
}

// BGRA takes any size, odd ones included; 420v needs both width and height even; 420f and format 0
// are refused at any size.
TEST(CanFillCameraPixelBuffer, FormatsAndSizes) {
  struct Case { std::uint32_t format, w, h; bool ok; };
  for (const Case& c : {Case{pexon::soft::kFourCC_BGRA, 7, 3, true}, Case{pexon::soft::kFourCC_420v, 8, 4, true},
                        Case{pexon::soft::kFourCC_420v, 7, 4, false}, Case{pexon::soft::kFourCC_420v, 8, 5, false},
                        Case{pexon::soft::kFourCC_420f, 8, 4, false}, Case{0, 8, 4, false}}) {
    EXPECT_EQ(pexon::mac_vcam::CanFillCameraPixelBuffer(c.format, c.w, c.h), c.ok) << c.format << " " << c.w << "x" << c.h;
  }
}

// Every luma and chroma sample of a '420v' fill against BT.709 video range computed in doubles
// (chroma from the mean of each 2x2 block), for both byte orders, a source with padded rows, and
// widths that end inside and outside the 16-pixel steps of the vector path.
TEST(FillCameraPixelBuffer, A420vFillMatchesBt709VideoRangeAtEveryPixel) {
  constexpr double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
  std::uint32_t seed = 12345;
  // A fixed-seed linear congruential sequence, taking the top 8 bits of each step, gives
  // repeatable pseudo-random bytes for every channel, alpha included.
  const auto next = [&] { return seed = seed * 1664525u + 1013904223u, std::uint8_t(seed >> 24); };
  // 2x2 is the smallest size. 16 is exactly one 16-pixel step, while 38 and 70 end six pixels past
  // one.
  for (const auto [width, height] : {std::pair{16u, 2u}, std::pair{38u, 6u}, std::pair{2u, 2u}, std::pair{70u, 4u}}) {
    for (auto order : {pexon::PixelOrder::Bgra, pexon::PixelOrder::Rgba}) {
      // Twelve bytes of padding per row make the fill follow the given stride instead of assuming
      // packed rows.
      const std::size_t stride = std::size_t(width) * 4 + 12;
      std::vector<std::uint8_t> px(stride * height);
      for (auto& b : px) b = next();
      // The extremes in the first block: white and black, each for a whole 2x2 block.
      for (int i = 0; i < 4; ++i) px[i] = px[4 + i] = px[stride + i] = px[stride + 4 + i] = 255;
      // Returns channel 0 = red, 1 = green, 2 = blue of pixel (x, y) in either order: RGBA holds
      // them at offsets 0 to 2, BGRA at 2 down to 0.
      const auto rgb = [&](std::uint32_t x, std::uint32_t y, int channel) {
        const std::uint8_t* p = px.data() + y * stride + x * 4;
        return double(order == pexon::PixelOrder::Rgba ? p[channel] : p[2 - channel]);
      };
      auto buffer = pexon::soft::PixelBuffer::Create(width, height, pexon::soft::kFourCC_420v, true);
      ASSERT_TRUE(pexon::mac_vcam::FillCameraPixelBuffer(buffer.get(), px.data(), order, stride));
      ASSERT_TRUE(buffer->Lock());
      for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
          // The expected luma is computed in doubles; a tolerance of 0.55 allows rounding to the
          // nearest integer plus a little more.
          const double luma = 16 + 219.0 / 255.0 * (kr * rgb(x, y, 0) + kg * rgb(x, y, 1) + kb * rgb(x, y, 2));
          ASSERT_NEAR(buffer->BaseAddress(0)[y * buffer->BytesPerRow(0) + x], luma, 0.55) << width << " " << x << "," << y;
        }
      }
      for (std::uint32_t y = 0; y < height; y += 2) {
        for (std::uint32_t x = 0; x < width; x += 2) {
          // Each 2x2 block yields one Cb, Cr pair, taken from the block's mean RGB. The pair sits
          // at bytes x and x+1 of row y/2 in plane 1.
          double r = 0, g = 0, b = 0;
          for (std::uint32_t dy = 0; dy < 2; ++dy)
            for (std::uint32_t dx = 0; dx < 2; ++dx)
              r += rgb(x + dx, y + dy, 0) / 4, g += rgb(x + dx, y + dy, 1) / 4, b += rgb(x + dx, y + dy, 2) / 4;
          const double luma = kr * r + kg * g + kb * b;
          const double cb = 128 + 224.0 / 255.0 * (b - luma) / (2 * (1 - kb));
          const double cr = 128 + 224.0 / 255.0 * (r - luma) / (2 * (1 - kr));
          const std::uint8_t* uv = buffer->BaseAddress(1) + (y / 2) * buffer->BytesPerRow(1) + x;
          ASSERT_NEAR(uv[0], cb, 0.55) << width << " " << x << "," << y;
          ASSERT_NEAR(uv[1], cr, 0.55) << width << " " << x << "," << y;
        }
      }
      // The white block gives exact values: luma 16 + 219 = 235, and with b − luma and r − luma
      // both 0, both chroma samples are 128.
      EXPECT_EQ(buffer->BaseAddress(0)[0], 235);
      EXPECT_EQ(buffer->BaseAddress(1)[0], 128);
      EXPECT_EQ(buffer->BaseAddress(1)[1], 128);
      buffer->Unlock();
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST(ParseConsumerSnapshot, Payloads) {
  // For each payload: the expected consumers, whether an error is kept along with its code and
  // detail, and whether the not-an-object warning is logged.
  struct Case {
    const char* payload;
    nlohmann::json consumers;
    bool hasError;
    const char* code;
    const char* detail;
    bool warns;
  };
  // A top-level array or unparsable text warns and gives no consumers. A non-array consumers field
  // gives none, without warning. An error given as a string is dropped. An error object is kept
  // even when empty, with empty code and detail, and unknown keys are ignored.
  const Case cases[] = {
      {"[1,2]", nlohmann::json::array(), false, "", "", true},
      {"not json", nlohmann::json::array(), false, "", "", true},
      {R"({"consumers":3})", nlohmann::json::array(), false, "", "", false},
      {R"({"consumers":[{}],"error":"bad"})", nlohmann::json::parse("[{}]"), false, "", "", false},
      {R"({"error":{}})", nlohmann::json::array(), true, "", "", false},
      {R"({"error":{"code":"c","detail":"d"},"x":1})", nlohmann::json::array(), true, "c", "d", false},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the warning count belongs to that payload alone.
    LogCapture log("general");
    const ConsumerSnapshot s = ParseConsumerSnapshot(c.payload);
    EXPECT_EQ(s.consumers, c.consumers) << c.payload;
    ASSERT_EQ(s.error.has_value(), c.hasError) << c.payload;
    if (c.hasError) {
      EXPECT_EQ(s.error->code, c.code);
      EXPECT_EQ(s.error->detail, c.detail);
    }
    EXPECT_EQ(CountLinesContaining(log.Lines(), "  MacVCam: 'pxcn' property payload was not a JSON object -- treating as no consumers"),
              c.warns ? 1 : 0)
        << c.payload;
  }
}

// A host error takes precedence over the extension's error. clearConsumerState drops the consumers
// and, as the null error after clearHostError shows, the extension's error too, but it keeps the
// host error.
TEST(VCamStatus, PublishHostErrorsAndClearing) {
  VCamStatus status;
  EXPECT_TRUE(status.error().is_null());
  status.publish(ParseConsumerSnapshot(R"({"consumers":[{"id":"A"}],"error":{"code":"e","detail":"d"}})"));
  EXPECT_TRUE(status.inUse());
  EXPECT_EQ(status.error()["code"], "e");
  status.setHostError("h", "host");
  EXPECT_EQ(status.error()["code"], "h");  // the host error wins
  status.clearConsumerState();
  EXPECT_FALSE(status.inUse());
  EXPECT_EQ(status.consumers(), nlohmann::json::array());
  EXPECT_EQ(status.error()["code"], "h");
  status.clearHostError();
  EXPECT_TRUE(status.error().is_null());
  EXPECT_TRUE(status.setHostError("h", "again"));  // forgotten with the clear
}

// A provider with its consumers property, a client of it and a poller publishing into `status`.
class ConsumerPollerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order. The provider exists before the client connects to its
  // name, and status exists before the poller takes its address. SetUp stops the test if the
  // connection failed.
  void SetUp() override { ASSERT_TRUE(client); }
  LogCapture log{"general"};
  TestProvider provider{pexon::soft::kFourCC_BGRA, 4, 2};
  std::unique_ptr<host::Client> client = host::Client::Connect(provider.name);
  VCamStatus status;
  pexon::mac_vcam::ConsumerPoller poller{&status};
};

// Two consumers connect, then error E/D appears. One consumer leaves while the same error stays,
// which logs only the disconnect. An error-free reading clears the status error, and then E/D2 is
// logged.
TEST_F(ConsumerPollerTest, CountsAndExtensionErrorsAreLoggedOnChange) {
  provider.SetPayload(R"({"consumers":[]})");
  poller.start(client.get(), provider.device);
  // Each step waits for what its reading shows before the payload changes again.
  auto step = [&](const std::string& payload, const std::function<bool()>& shown) {
    provider.SetPayload(payload);
    poller.poll();
    return Eventually(shown);
  };
  // Makes a predicate that holds when exactly n log lines contain part.
  auto lines = [this](const std::string& part, int n) { return [this, part, n] { return CountLinesContaining(log.Lines(), part) == n; }; };
  ASSERT_TRUE(step(R"({"consumers":[{},{}]})", lines("[VCAM] consumer connected (total=2)", 1)));
  ASSERT_TRUE(step(R"({"consumers":[{},{}],"error":{"code":"E","detail":"D"}})",
                   lines("[VCAM] extension error code=E detail=D", 1)));
  ASSERT_TRUE(step(R"({"consumers":[{}],"error":{"code":"E","detail":"D"}})",
                   lines("[VCAM] consumer disconnected (total=1)", 1)));
  ASSERT_TRUE(step(R"({"consumers":[{}]})", [&] { return status.error().is_null(); }));
  ASSERT_TRUE(step(R"({"consumers":[{}],"error":{"code":"E","detail":"D2"}})",
                   lines("[VCAM] extension error code=E detail=D2", 1)));
  poller.stop();
  // The same code twice in a row was reported once; after an error-free reading, again.
  EXPECT_EQ(CountLinesContaining(log.Lines(), "[VCAM] extension error code=E detail=D"), 2);
  // Only the rise to two consumers logs a connect; the initial empty list and the fall to one log
  // none.
  EXPECT_EQ(CountLinesContaining(log.Lines(), "[VCAM] consumer connected"), 1);
}

// The extension rewrites the payload as consumers come and go: one that grows between the size
// query and the read comes back cut off, and is read again rather than taken for no consumers.
TEST_F(ConsumerPollerTest, APayloadThatChangesDuringItsReadIsReadAgain) {
  const std::string two = R"({"consumers":[{},{}]})";
  provider.SetPayload(two);
  // Every question reaches the property: the start's and the refresh's presence checks, then the
  // size query while the payload is short, then the read once it has grown.
  provider.QueueReads({two, two, R"({"consumers":[]})", two});
  poller.start(client.get(), provider.device);
  ASSERT_TRUE(Eventually([&] { return CountLinesContaining(log.Lines(), "[VCAM] consumer connected (total=2)") == 1; }));
  poller.stop();
  EXPECT_EQ(CountLinesContaining(log.Lines(), "not a JSON object"), 0);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "consumer disconnected"), 0);
  EXPECT_EQ(status.consumers().size(), 2u);
}

}  // namespace
