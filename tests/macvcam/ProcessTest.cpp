// PexonMacVCam as the program it is, watched by pexon-vcam-probe, and fed by the engine.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/EngineProcess.h"
#include "support/Loopback.h"
#include "support/Wait.h"
#include "vcam/TestProvider.h"

using namespace std::chrono_literals;
using nlohmann::json;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;
using pexon::test::Eventually;
using pexon::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The engine receives this token through PEXON_TCP_AUTH_TOKEN, and Send adds it to every request,
// so the two must match.
constexpr const char* kToken = "macvcam-tok";

// The extension in a bundle folder of the test's own: the built program, an Info.plist and,
// when given, a logo.
struct CopiedBundle {
  // The built binary is copied into a fresh temporary folder, so the program runs with this
  // Info.plist and optional logo beside it.
  explicit CopiedBundle(const std::string& infoPlist, const cv::Mat* logo = nullptr) {
    fs::copy_file(PEXON_MACVCAM_BIN, dir.path() / "PexonMacVCam");
    std::ofstream(dir.path() / "Info.plist") << infoPlist;
    // With no logo, no PNG is written. The extension then has nothing to load and falls back to
    // its black card.
    if (logo) cv::imwrite((dir.path() / "pexon-app-not-running.png").string(), *logo);
  }
  fs::path Binary() const { return dir.path() / "PexonMacVCam"; }
  TempDir dir;
};

// This builds a minimal plist with the bundle identifier and the two stream UUID keys. The values
// are concatenated without any escaping, so callers pass plain text.
std::string InfoPlist(const std::string& source, const std::string& sink) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>pexon.app.mac-vcam-extension</string>
<key>PexonCameraSourceUUID</key><string>)" +
         source + R"(</string>
<key>PexonCameraSinkUUID</key><string>)" +
         sink + "</string>\n</dict></plist>\n";
}

// PEXON_VCAM_HOST names the host service. An extension and a probe given the same name reach each
// other, and a unique name per test keeps tests apart.
EngineOptions Extension(const std::string& hostName, const fs::path& binary = PEXON_MACVCAM_BIN) {
  EngineOptions options;
  options.binary = binary;
  options.env["PEXON_VCAM_HOST"] = hostName;
  return options;
}

// The probe binary takes command-line arguments and finds the extension through the same host
// name.
EngineOptions Probe(const std::string& hostName, std::vector<std::string> args) {
  EngineOptions options;
  options.binary = PEXON_VCAM_PROBE_BIN;
  options.args = std::move(args);
  options.env["PEXON_VCAM_HOST"] = hostName;
  return options;
}

// This holds one parsed "frame ..." line of probe output.
struct ProbeLine {
  int index = 0;
  int width = 0, height = 0;
  std::string fourcc;
  std::uint64_t ptsNs = 0;
  unsigned discontinuity = 0;
};

// Lines must match the pattern whole (regex_match, not regex_search), so other probe output is
// skipped. For example, "frame 0 1920x1080 420v pts_ns=5000000000 discontinuity=2" yields index 0,
// 1920, 1080, "420v", 5000000000 and 2.
std::vector<ProbeLine> ProbeLines(const std::string& out) {
  static const std::regex line(R"(frame (\d+) (\d+)x(\d+) (\S+) pts_ns=(\d+) discontinuity=(\d+))");
  std::vector<ProbeLine> lines;
  std::istringstream in(out);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    lines.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), m[4], std::stoull(m[5]), unsigned(std::stoul(m[6]))});
  }
  return lines;
}

// Engine frames carry the engine's microsecond times; placeholders the tick's own nanoseconds.
bool FromEngine(const ProbeLine& l) { return l.ptsNs % 1000 == 0; }

// This reads the whole file as raw bytes. A file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The auth token is added and the request is ended with a newline. Parsing with exceptions off
// returns a discarded value on a malformed reply, so callers test is_object or read fields.
json Send(int port, json request) {
  request["auth_token"] = kToken;
  return json::parse(pexon::test::SendToEngine(port, request.dump() + "\n"), nullptr, false);
}

}  // namespace

TEST(MacVCamProcess, StreamIdsThatAreNotUuidsEndItBeforeTheHostIsBound) {
  CopiedBundle bundle(InfoPlist("DC9EC321-B6B3-46DA-86EC-4D58DAD2C951", "not-a-uuid"));
  const std::string name = pexon::test::UniqueHostName("macvcam-bad");
  EngineProcess ext(Extension(name, bundle.Binary()));
  // If the process does not end within 30 seconds, the empty status fails the assertion.
  const auto status = ext.Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited && status->code != 0);
  EXPECT_NE(ext.Stderr().find("Provider: Unable to load Camera Extension stream UUIDs from Info.plist"), std::string::npos)
      << ext.Stderr();
  EXPECT_EQ(ext.Stderr().find("Device created"), std::string::npos);
}

// The first instance binds the host name. A second instance with the same name must fail and exit
// non-zero.
TEST(MacVCamProcess, StartsPublishesAndASecondOneCannotBind) {
  const std::string name = pexon::test::UniqueHostName("macvcam");
  EngineProcess ext(Extension(name));
  // The device is created (and says so) after its two streams.
  ASSERT_TRUE(ext.WaitForStderr("Device: Device created: Pexon Virtual Cam (id=<private>)", 30s)) << ext.Stderr();
  EXPECT_NE(ext.Stderr().find("Source: Source stream created (id=<private>)"), std::string::npos);
  EXPECT_NE(ext.Stderr().find("Sink: Sink stream created (id=<private>)"), std::string::npos);
  // The service is up once a client reaches it.
  ASSERT_TRUE(Eventually([&] { return pexon::vcam_host::Client::Connect(name) != nullptr; }));

  EngineProcess second(Extension(name));
  const auto status = second.Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited && status->code != 0);
  EXPECT_NE(second.Stderr().find("Cannot start the camera extension service"), std::string::npos) << second.Stderr();

  // Ended by a signal, it ends cleanly.
  ext.Signal(SIGTERM);
  // SIGTERM must lead to a normal exit with code 0, not death by signal.
  const auto ended = ext.Wait(30s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited && ended->code == 0);
}

// No extension serves this name, so the probe finds no device and is expected to exit with code 2.
TEST(MacVCamProcess, ProbeWithoutTheDeviceExitsTwo) {
  EngineProcess probe(Probe(pexon::test::UniqueHostName("nobody"), {"--frames", "1"}));
  const auto status = probe.Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 2);
}

TEST(MacVCamProcess, ProbeSeesThePlaceholderCard) {
  // A 400x200 white logo beside a copied program.
  const cv::Mat logo(200, 400, CV_8UC4, cv::Scalar(255, 255, 255, 255));
  // The copied program runs with a white 400x200 logo and valid UUIDs for both streams.
  CopiedBundle bundle(InfoPlist("DC9EC321-B6B3-46DA-86EC-4D58DAD2C951", "1AE8D575-CF0F-40AB-957A-892783D99EEF"), &logo);
  const std::string name = pexon::test::UniqueHostName("macvcam");
  EngineProcess ext(Extension(name, bundle.Binary()));
  ASSERT_TRUE(ext.WaitForStderr("Device: Device created", 30s)) << ext.Stderr();
  ASSERT_TRUE(Eventually([&] { return pexon::vcam_host::Client::Connect(name) != nullptr; }));

  TempDir out;
  // The probe is asked for five frames and writes them as raw files into out.
  EngineProcess probe(Probe(name, {"--frames", "5", "--out", out.path().string()}));
  const auto status = probe.Wait(60s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->exited && status->code == 0) << probe.Stderr();
  const auto lines = ProbeLines(probe.Stdout());
  ASSERT_EQ(lines.size(), 5u) << probe.Stdout();
  for (const auto& l : lines) {
    EXPECT_EQ(l.width, 1920);
    EXPECT_EQ(l.height, 1080);
    EXPECT_EQ(l.fourcc, "420v");
    // Only the first frame of a new stream is flagged with discontinuity 2. The others carry 0.
    EXPECT_EQ(l.discontinuity, l.index == 0 ? 2u : 0u);
  }
  EXPECT_TRUE(ext.WaitForStderr("Device: Consumer connected: id=", 10s));
  // The regex requires an uppercase canonical UUID, an empty signing_id and the probe's own pid.
  // This ties the consumer record to that process.
  const std::regex connected("Device: Consumer connected: id=[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12} signing_id= pid=" +
                             std::to_string(probe.pid()));
  EXPECT_TRUE(std::regex_search(ext.Stderr(), connected)) << ext.Stderr();
  EXPECT_NE(ext.Stderr().find("Source: Source stream: startStream (consumers=1)"), std::string::npos);

  // Luma 235 exactly inside x 760..1159, y 440..639, 16 outside; chroma neutral everywhere.
  const auto frame = ReadFile(out.path() / "frame-4.yuv");
  // 420v at 1920x1080 is one luma byte per pixel plus half as many chroma bytes: 2,073,600 +
  // 1,036,800 = 3,110,400.
  ASSERT_EQ(frame.size(), 1920u * 1080 * 3 / 2);
  for (int y = 0; y < 1080; ++y) {
    for (int x = 0; x < 1920; ++x) {
      // 760..1159 is 400 columns and 440..639 is 200 rows. That is the logo at its own size,
      // centred.
      const bool inside = x >= 760 && x <= 1159 && y >= 440 && y <= 639;
      ASSERT_EQ(frame[std::size_t(y) * 1920 + std::size_t(x)], inside ? 235 : 16) << x << "," << y;
    }
  }
  // Every byte after the luma plane is chroma and must be neutral 128.
  for (std::size_t i = 1920u * 1080; i < frame.size(); ++i) ASSERT_EQ(frame[i], 128) << i;
  // Once the probe has taken its frames and left, the source's consumer count drops back to zero.
  EXPECT_TRUE(ext.WaitForStderr("Source: Source stream: stopStream (consumers=0)", 10s));
}

TEST(MacVCamProcess, EngineFeedsTheCameraAndThePlaceholderReturnsWhenItGoes) {
  const std::string name = pexon::test::UniqueHostName("macvcam-e2e");
  EngineProcess ext(Extension(name));
  ASSERT_TRUE(ext.WaitForStderr("Device: Device created", 30s)) << ext.Stderr();
  ASSERT_TRUE(Eventually([&] { return pexon::vcam_host::Client::Connect(name) != nullptr; }));
  // The frame count is large so the probe keeps watching through both engine rounds below.
  EngineProcess probe(Probe(name, {"--frames", "1000000"}));

  // Placeholders at about 30 per second before the engine comes.
  ASSERT_TRUE(Eventually([&] { return ProbeLines(probe.Stdout()).size() >= 31; }, 60s)) << probe.Stderr();
  {
    // The intervals between the first 31 placeholder times are measured. At 30 per second the
    // median should be about 33.3 ms, and the 25–45 ms window tolerates scheduling jitter.
    auto lines = ProbeLines(probe.Stdout());
    std::vector<std::uint64_t> steps;
    for (std::size_t i = 1; i < 31; ++i) steps.push_back(lines[i].ptsNs - lines[i - 1].ptsNs);
    // With 30 steps, nth_element places the median at index 15 without fully sorting.
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    const std::uint64_t median = steps[steps.size() / 2];
    EXPECT_GT(median, 25'000'000u);
    EXPECT_LT(median, 45'000'000u);
  }

  // Each pass starts a fresh engine against the same extension and probe. The first pass ends it
  // with SIGTERM, the second with SIGKILL, and the placeholder must return both times.
  for (const bool kill : {false, true}) {
    EngineOptions options;
    options.env["PEXON_TCP_AUTH_TOKEN"] = kToken;
    options.env["PEXON_DEVICES"] = "real";
    options.env["PEXON_VCAM_HOST"] = name;
    auto engine = std::make_unique<EngineProcess>(options);
    // A port of 0 or less means the engine never reported a listening socket.
    const int port = pexon::test::ListeningPort(*engine);
    ASSERT_GT(port, 0) << engine->Stdout();
    ASSERT_TRUE(engine->WaitForStdout("  MacVCam connected: 1920x1080 @30 FPS, pixel format '420v'", 30s))
        << engine->Stdout();
    ASSERT_TRUE(Send(port, {{"action", "DEVICES_START"}}).is_object());
    // Engine frames reach the probe with the engine's times.
    const std::size_t seen = ProbeLines(probe.Stdout()).size();
    ASSERT_TRUE(Eventually([&] {
      auto lines = ProbeLines(probe.Stdout());
      std::size_t run = 0;
      // Any placeholder line resets the run to zero, so the check needs 10 consecutive engine
      // frames. For example, E,E,P followed by ten E lines passes only at the last of those ten.
      for (std::size_t i = seen; i < lines.size(); ++i) run = FromEngine(lines[i]) ? run + 1 : 0;
      return run >= 10;
    }, 60s)) << engine->Stdout() << "\n--- extension ---\n" << ext.Stderr() << "\n--- probe ---\n" << probe.Stderr();

    ASSERT_TRUE(engine->WaitForStdout("[VCAM] consumer connected (total=1)", 30s)) << engine->Stdout();
    const json status = Send(port, {{"action", "VCAM_STATUS"}});
    ASSERT_TRUE(status["consumers"].is_array() && status["consumers"].size() == 1) << status.dump();
    const json consumer = status["consumers"][0];
    // 36 characters is the canonical UUID text with four hyphens.
    EXPECT_EQ(consumer["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(consumer["pid"], probe.pid());
    EXPECT_EQ(consumer["signing_id"], "");
    EXPECT_TRUE(consumer["since"].is_number());
    // The consumer entry must have exactly the four fields checked above and no others.
    EXPECT_EQ(consumer.size(), 4u);
    EXPECT_EQ(status["vcam_in_use"], true);
    EXPECT_EQ(status["virtual_camera_active"], true);
    EXPECT_TRUE(status["vcam_error"].is_null());

    // The engine stops, or dies: the placeholder comes back.
    const std::size_t before = ProbeLines(probe.Stdout()).size();
    if (kill) {
      engine->Signal(SIGKILL);
    } else {
      engine->Signal(SIGTERM);
    }
    ASSERT_TRUE(engine->Wait(60s));
    // Destroying the process object here makes the next pass start against a clean slate.
    engine.reset();
    // Whether the engine was terminated or killed, the extension must see its sink stream stop.
    EXPECT_TRUE(ext.WaitForStderr("Sink: Sink stream: stopStream (sinks=0, stopping consumer)", 30s));
    ASSERT_TRUE(Eventually([&] {
      auto lines = ProbeLines(probe.Stdout());
      std::size_t placeholders = 0;
      // Engine frames are skipped. Three later placeholder lines show the timer is sending again.
      for (std::size_t i = before; i < lines.size(); ++i) placeholders += FromEngine(lines[i]) ? 0 : 1;
      return placeholders >= 3;
    }, 30s));
  }
}

// The engine is started and streaming before the probe arrives, so the test watches the engine's
// consumer count rise and fall.
TEST(MacVCamProcess, StoppingTheProbeIsSeenByTheEngine) {
  const std::string name = pexon::test::UniqueHostName("macvcam-e2e");
  EngineProcess ext(Extension(name));
  ASSERT_TRUE(ext.WaitForStderr("Device: Device created", 30s)) << ext.Stderr();
  ASSERT_TRUE(Eventually([&] { return pexon::vcam_host::Client::Connect(name) != nullptr; }));
  EngineOptions options;
  options.env["PEXON_TCP_AUTH_TOKEN"] = kToken;
  options.env["PEXON_DEVICES"] = "real";
  options.env["PEXON_VCAM_HOST"] = name;
  EngineProcess engine(options);
  const int port = pexon::test::ListeningPort(engine);
  ASSERT_GT(port, 0) << engine.Stdout();
  ASSERT_TRUE(Send(port, {{"action", "DEVICES_START"}}).is_object());
  {
    // The probe lives in its own scope, so its process object is gone before the engine's
    // disconnect is awaited.
    EngineProcess probe(Probe(name, {"--frames", "1000000"}));
    ASSERT_TRUE(engine.WaitForStdout("[VCAM] consumer connected (total=1)", 60s)) << engine.Stdout();
    probe.Signal(SIGTERM);
    ASSERT_TRUE(probe.Wait(30s));
  }
  // The engine must notice the probe has gone through the extension, with no request from the
  // test.
  ASSERT_TRUE(engine.WaitForStdout("[VCAM] consumer disconnected (total=0)", 60s)) << engine.Stdout();
  EXPECT_TRUE(ext.WaitForStderr("Device: Consumer disconnected: id=", 10s));
  // With no consumers left, the engine no longer reports the camera as in use.
  EXPECT_EQ(Send(port, {{"action", "VCAM_STATUS"}})["vcam_in_use"], false);
}
