// The virtual camera in a running engine. In the real mode the engine's writer reaches a
// provider that this test publishes on a host name of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/EngineProcess.h"
#include "support/Loopback.h"
#include "support/TokenEngine.h"
#include "support/Wait.h"
#include "vcam/TestProvider.h"

using pexon::test::TokenEngine;
using namespace std::chrono_literals;
using nlohmann::json;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;
using pexon::test::Eventually;
namespace host = pexon::vcam_host;

namespace {

// Token each TokenEngine here is started with; the Send call with false in the first test leaves
// it out to show the command is refused.
constexpr const char* kToken = "vcam-tok";

// Waits until the frame loop has finished `frames` more frames: time for look-ups to happen.
bool FramesPass(TokenEngine& e, std::uint64_t frames) {
  // Takes the current counter as a baseline, then polls VCAM_STATUS until it has grown by at least
  // `frames`, returning false after 60 s; e.g. a baseline of 400 and 90 frames waits for 490 or
  // more.
  const auto base = e.Ask({{"action", "VCAM_STATUS"}})["frames_processed"].get<std::uint64_t>();
  return Eventually([&] { return e.Ask({{"action", "VCAM_STATUS"}})["frames_processed"].get<std::uint64_t>() >= base + frames; }, 60s);
}

// Counts non-overlapping occurrences: each search resumes just past the previous match, so "aaaa"
// holds "aa" twice, not three times.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// With default options no virtual camera exists, so the status carries an "unavailable" error
// while the service itself runs.
TEST(VCamEngine, StandInModeHasNoVirtualCamera) {
  EngineOptions options;
  TokenEngine e(options, kToken);
  // A port of zero or less means the engine did not come up; its output is attached to the
  // failure.
  ASSERT_GT(e.port, 0) << e.engine.Stdout();
  json reply = e.Ask({{"action", "VCAM_STATUS"}});
  ASSERT_TRUE(reply.is_object());
  ASSERT_TRUE(reply["frames_processed"].is_number_unsigned());
  // The frame counter differs from run to run, so only its type is checked before it is removed
  // and the rest is compared as one exact JSON object.
  reply.erase("frames_processed");
  EXPECT_EQ(reply, json::parse(R"({"consumers":[],"flip_enabled":false,"service_running":true,
      "vcam_error":{"code":"unavailable","detail":"PEXON_DEVICES=stand-in has no virtual camera stand-in"},
      "vcam_in_use":false,"virtual_camera_active":false})"));
  // Token-gated like every command but PING.
  EXPECT_NE(e.Send({{"action", "VCAM_STATUS"}}, false).find("unauthorized"), std::string::npos);
}

TEST(VCamEngine, RealModeWithoutTheExtensionKeepsLookingAndSaysSoOnce) {
  EngineOptions options;
  options.env["PEXON_DEVICES"] = "real";
  // A host name of this test's own that no provider is published under, so the writer never finds
  // a device.
  options.env["PEXON_VCAM_HOST"] = pexon::test::UniqueHostName("absent");
  TokenEngine e(options, kToken);
  ASSERT_GT(e.port, 0) << e.engine.Stdout();
  // The expected text includes its two leading spaces, and the check is an exact substring match.
  EXPECT_NE(e.engine.Stdout().find("  MacVCam: Camera Extension device not found (extension may not be activated yet) -- will keep retrying"),
            std::string::npos);
  // Starting the devices is what leads to the give-up line below.
  ASSERT_TRUE(e.Ask({{"action", "DEVICES_START"}}).is_object());
  // Printed once the look-ups have failed five times; the end of the test checks that it appears
  // exactly once.
  const std::string line =
      "[VCAM] error code=device_not_found detail=Camera Extension device not listed after 5 attempts (extension not activated?)";
  ASSERT_TRUE(e.engine.WaitForStdout(line, 60s)) << e.engine.Stdout();
  const json reply = e.Ask({{"action", "VCAM_STATUS"}});
  EXPECT_EQ(reply["vcam_error"]["code"], "device_not_found");
  EXPECT_EQ(reply["virtual_camera_active"], false);
  // Later look-ups do not say it again.
  ASSERT_TRUE(FramesPass(e, 90));  // about three seconds: more than one look-up interval
  EXPECT_EQ(Count(e.engine.Stdout(), line), 1u);
}

TEST(VCamEngine, RealModeFeedsAProviderAndReportsItsConsumers) {
  // This provider's host name is handed to the engine below, so the engine's writer connects to
  // it.
  pexon::test::TestProvider provider(pexon::soft::kFourCC_420v, 1920, 1080, true, 8);
  // The consumer list in this payload is expected to reappear unchanged in the VCAM_STATUS reply.
  provider.SetPayload(R"({"v":2,"streaming":true,"consumers":[{"id":"X"}]})");
  EngineOptions options;
  options.env["PEXON_DEVICES"] = "real";
  options.env["PEXON_VCAM_HOST"] = provider.name;
  TokenEngine e(options, kToken);
  ASSERT_GT(e.port, 0) << e.engine.Stdout();
  // The connected line echoes the provider's size and pixel format.
  EXPECT_NE(e.engine.Stdout().find("  MacVCam connected: 1920x1080 @30 FPS, pixel format '420v'"), std::string::npos)
      << e.engine.Stdout();
  ASSERT_TRUE(e.Ask({{"action", "DEVICES_START"}}).is_object());
  // Frames arrive with rising times and a duration of 1/30 s.
  std::vector<host::SampleBuffer> got;
  ASSERT_TRUE(Eventually([&] {
    // Each poll takes at most one sample from the provider's sink for its first client, so the
    // loop keeps polling until three have been collected or 60 s pass.
    auto c = provider.host->ConsumeSampleBuffer(provider.sink, provider.FirstClient());
    if (c.sample) got.push_back(std::move(*c.sample));
    return got.size() >= 3;
  }, 60s)) << e.engine.Stdout();
  for (std::size_t i = 0; i < got.size(); ++i) {
    // A duration of 1 on a timescale of 30 is one thirtieth of a second.
    EXPECT_EQ(got[i].duration.value, 1);
    EXPECT_EQ(got[i].duration.timescale, 30);
    EXPECT_EQ(got[i].format.mediaSubtype, pexon::soft::kFourCC_420v);
    if (i > 0) {
      // Times are compared as seconds, so two samples on different timescales still compare
      // correctly.
      EXPECT_GT(double(got[i].presentationTime.value) / got[i].presentationTime.timescale,
                double(got[i - 1].presentationTime.value) / got[i - 1].presentationTime.timescale);
    }
  }
  // Waiting for the consumer line first means the payload has been taken in before the status is
  // read.
  ASSERT_TRUE(e.engine.WaitForStdout("[VCAM] consumer connected (total=1)", 20s)) << e.engine.Stdout();
  const json reply = e.Ask({{"action", "VCAM_STATUS"}});
  EXPECT_EQ(reply["virtual_camera_active"], true);
  EXPECT_EQ(reply["consumers"], json::parse(R"([{"id":"X"}])"));
  EXPECT_EQ(reply["vcam_in_use"], true);
  EXPECT_TRUE(reply["vcam_error"].is_null());
}

TEST(VCamEngine, LegacyVcamNeverConnects) {
  pexon::test::TestProvider provider(pexon::soft::kFourCC_BGRA, 1920, 1080);
  EngineOptions options;
  options.args = {"--legacy-vcam"};
  options.env["PEXON_DEVICES"] = "real";
  options.env["PEXON_VCAM_HOST"] = provider.name;
  TokenEngine e(options, kToken);
  ASSERT_GT(e.port, 0) << e.engine.Stdout();
  EXPECT_NE(e.engine.Stdout().find("  VCam queue disabled (--legacy-vcam)"), std::string::npos);
  ASSERT_TRUE(e.Ask({{"action", "DEVICES_START"}}).is_object());
  ASSERT_TRUE(e.Ask({{"action", "VCAM_STATUS"}})["virtual_camera_active"] == false);
  // Gives the engine time to try to connect if it were going to.
  ASSERT_TRUE(FramesPass(e, 90));  // longer than a reconnect interval
  // The provider never saw a client and never started, so the engine's writer did not reach it at
  // all.
  EXPECT_TRUE(provider.host->Clients().empty());
  EXPECT_EQ(provider.starts.load(), 0);
}

}  // namespace
