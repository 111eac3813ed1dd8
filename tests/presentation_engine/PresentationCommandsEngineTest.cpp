// The presentation commands in a running engine, over its command port only: the library is built
// and edited as the shell does, and the engine catches up with each edit by itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/Base64Decode.h"
#include "support/EngineProcess.h"
#include "support/Loopback.h"
#include "support/CompositeCapture.h"
#include "support/TokenEngine.h"
#include "tcp/PresentationCommands.h"

using pexon::test::CaptureComposite;
using pexon::test::TokenEngine;
using namespace std::chrono_literals;
using nlohmann::json;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;

namespace {

constexpr const char* kToken = "pres-tok-3";
// kRed and kGreen serve only as resource hashes: each names a folder under storage/Resources that
// holds one content.png, solid red for kRed and solid green for kGreen, since the scalars are BGR.
constexpr const char* kRed = "0123456789abcdef0123456789abcdef";
constexpr const char* kGreen = "fedcba9876543210fedcba9876543210";
constexpr const char* kDoc = "d0c0d0c0d0c0d0c0";  // not 64 digits: its pages are files

// A home with pictures placed in the storage folder as the shell places them.
struct Library {
  // Home and storage both sit in one temporary folder. The 320x180 resolution matches the slot
  // that FullFramePlacement sends, so that slot covers the whole composite.
  Library() {
    options.home = home.path();
    options.storage = home.path() / "storage";
    options.env["PEXON_RESOLUTION"] = "320x180";
    Picture(kRed, "content.png", cv::Scalar(0, 0, 255));
    Picture(kGreen, "content.png", cv::Scalar(0, 255, 0));
    // All three document pages share the same blue. The page-turn test therefore checks replies
    // and log lines, not pixels.
    for (const char* page : {"page-01.png", "page-02.png", "page-03.png"}) Picture(kDoc, page, cv::Scalar(255, 0, 0));
  }
  // Writes a solid 160x90 picture to storage/Resources/<hash>/<name>, creating the folders first.
  // The ASSERT_TRUE returns only from this helper, so a failed write marks the test failed but the
  // constructor carries on.
  void Picture(const std::string& hash, const std::string& name, const cv::Scalar& colour) {
    const std::filesystem::path folder = options.storage / "Resources" / hash;
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(cv::imwrite((folder / name).string(), cv::Mat(90, 160, CV_8UC3, colour)));
  }
  pexon::test::TempDir home;
  EngineOptions options;
};

// Every layer built here has the same file_name and ext. The replaced layer that a second
// SET_LAYER reports therefore differs from the new one only in resource_hash.
json PictureLayer(const std::string& hash) {
  return {{"file_type", "image"}, {"file_name", "pic.png"}, {"resource_hash", hash}, {"resource_ext", "png"}};
}

// The colour at the centre of the engine's composite of the shown slide (BGR).
cv::Vec3b CompositeCentre(TokenEngine& e, const std::string& pid, const std::string& sid) {
  // An empty capture gives (1,1,1). That value is more than 60 away from red, green and blue
  // alike, so a positive IsColour check keeps polling instead of passing.
  const cv::Mat picture = CaptureComposite(e, {{"presentation_id", pid}, {"scene_id", sid}});
  if (picture.empty()) return cv::Vec3b(1, 1, 1);
  // Reads the middle pixel: a 320x180 capture gives row 90, column 160.
  return picture.at<cv::Vec3b>(picture.rows / 2, picture.cols / 2);
}

bool IsColour(const cv::Vec3b& pixel, int b, int g, int r) {
  // Each BGR channel must be strictly within 60 of the target. For example, (1,1,1) against red
  // fails on the third channel, because |1 - 255| = 254.
  return std::abs(pixel[0] - b) < 60 && std::abs(pixel[1] - g) < 60 && std::abs(pixel[2] - r) < 60;
}

// The shell places a slot's content itself once it knows the picture; here it covers the frame.
json FullFramePlacement(const std::string& pid, const std::string& sid) {
  // One slot for layer "main" at (0,0) sized 320x180 with fit "contain". The test sends it again
  // after each SET_LAYER, because new content leaves the slot unplaced.
  return {{"action", "SET_SCENE_PLACEMENT"},
          {"pid", pid},
          {"sid", sid},
          {"slots", json::array({{{"layer_id", "main"}, {"x", 0}, {"y", 0}, {"width", 320}, {"height", 180},
                                  {"fit", "contain"}}})}};
}

// Polls every 50 ms until the deadline and then checks once more. A condition that turns true
// during the last sleep still passes.
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds deadline = 30s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

TEST(PresentationCommandsEngine, ANewUserBuildsASlideAndTheScreenFollowsEachEdit) {
  Library library;
  TokenEngine e(library.options, kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  // The engine's devices are started before any presentation command is sent.
  ASSERT_EQ(e.Ask({{"action", "DEVICES_START"}}).at("success"), true);

  const json created = e.Ask({{"action", "CREATE_PRESENTATION"}, {"title", "First"}});
  ASSERT_EQ(created.at("success"), true) << created;
  const std::string pid = created["presentation"]["id"];
  const json added = e.Ask({{"action", "ADD_SLIDE"}, {"pid", pid}, {"template", "template2"}});
  ASSERT_EQ(added.at("success"), true) << added;
  const std::string sid = added["slide"]["id"];

  const json set = e.Ask({{"action", "SET_LAYER"}, {"pid", pid}, {"sid", sid}, {"layer_id", "main"},
                          {"layer", PictureLayer(kRed)}});
  ASSERT_EQ(set.at("success"), true) << set;
  // The slot "main" held nothing before, so the first SET_LAYER reports replaced as null.
  EXPECT_TRUE(set.at("replaced").is_null());

  ASSERT_EQ(e.Ask(FullFramePlacement(pid, sid)).at("success"), true);

  // The reply is compared as whole text, so the key order and the absence of any other field are
  // part of the check.
  EXPECT_EQ(e.Send({{"action", "SLIDE"}, {"presentation_id", pid}, {"slide_id", sid}, {"await_outcome", true}}),
            R"({"outcome":"applied","skipped":false,"success":true})");
  cv::Vec3b centre;
  // centre is assigned inside the lambda, so a failure message shows the last pixel read rather
  // than an unset value.
  EXPECT_TRUE(Eventually([&] { return IsColour(centre = CompositeCentre(e, pid, sid), 0, 0, 255); }))
      << "the red picture, got " << centre;

  // The slide on screen is shown again after the edit, without another SLIDE: new content leaves
  // its slot unplaced until the shell places it again, so the red picture goes at once.
  const json second = e.Ask({{"action", "SET_LAYER"}, {"pid", pid}, {"sid", sid}, {"layer_id", "main"},
                             {"layer", PictureLayer(kGreen)}});
  ASSERT_EQ(second.at("success"), true) << second;
  // The previous layer comes back exactly as PictureLayer(kRed) built it.
  EXPECT_EQ(second.at("replaced"), (json{{"file_name", "pic.png"}, {"file_type", "image"}, {"resource_ext", "png"},
                                         {"resource_hash", kRed}}));
  // The engine logs that it queued the shown slide for immediate render; no SLIDE command is sent
  // for this.
  EXPECT_TRUE(e.engine.WaitForStdout("SET_LAYER - queued canonical scene for immediate render: " + sid, 10s));
  EXPECT_TRUE(Eventually([&] { return !IsColour(centre = CompositeCentre(e, pid, sid), 0, 0, 255); }))
      << "the red picture should be gone, got " << centre;
  // Green appears only after this placement, as the comment above the second SET_LAYER explains.
  ASSERT_EQ(e.Ask(FullFramePlacement(pid, sid)).at("success"), true);
  EXPECT_TRUE(Eventually([&] { return IsColour(centre = CompositeCentre(e, pid, sid), 0, 255, 0); }))
      << "the green picture, got " << centre;

  // A failed edit queues nothing.
  EXPECT_EQ(e.Send({{"action", "SET_LAYER"}, {"pid", pid}, {"sid", "gone"}, {"layer_id", "main"},
                    {"layer", PictureLayer(kRed)}}),
            R"({"error":"Failed to set layer","success":false})");
  // The negative check only covers one second: no queue line for the unknown sid "gone" appears
  // within that time.
  EXPECT_FALSE(e.engine.WaitForStdout("SET_LAYER - queued canonical scene for immediate render: gone", 1s));

  // Deleting the shown slide falls back to the camera.
  ASSERT_EQ(e.Ask({{"action", "DELETE_SLIDE"}, {"pid", pid}, {"sid", sid}}).at("success"), true);
  // The "?" default means a reply without scene_id keeps polling. Only an empty scene_id, meaning
  // the camera, ends the wait.
  EXPECT_TRUE(Eventually([&] { return e.Ask({{"action", "AUTOMATION_STATE"}}).value("scene_id", "?") == ""; }));

  // Every id above was sound, so nothing was refused as a path, edits made before any slide was
  // shown included.
  const std::string log = e.engine.Stdout();
  // Both texts are searched across the whole engine log, so a rejection anywhere in the test fails
  // this check.
  EXPECT_EQ(log.find("Rejected path-like presentation identifier"), std::string::npos) << log;
  EXPECT_EQ(log.find("Could not build manifest path"), std::string::npos) << log;
}

TEST(PresentationCommandsEngine, APageTurnMovesEverySlideOfTheDocumentAndAnswersTheOutcome) {
  Library library;
  TokenEngine e(library.options, kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  ASSERT_EQ(e.Ask({{"action", "DEVICES_START"}}).at("success"), true);
  const std::string pid = e.Ask({{"action", "CREATE_PRESENTATION"}, {"title", "Doc"}})["presentation"]["id"];
  std::vector<std::string> sids;
  for (int i = 0; i < 3; ++i) {
    // No template is given here, unlike the first test.
    sids.push_back(e.Ask({{"action", "ADD_SLIDE"}, {"pid", pid}})["slide"]["id"]);
    json layer = PictureLayer(kDoc);
    layer["file_type"] = "pdf";
    // Every slide gets the same multipage pdf layer on "background", so all three share the
    // resource kDoc.
    layer["meta"] = {{"is_multipage", true}, {"page_count", 3}};
    ASSERT_EQ(e.Ask({{"action", "SET_LAYER"}, {"pid", pid}, {"sid", sids.back()}, {"layer_id", "background"},
                     {"layer", layer}})
                  .at("success"),
              true);
  }
  // The middle slide, sids[1], is the one on screen.
  EXPECT_EQ(e.Send({{"action", "SLIDE"}, {"presentation_id", pid}, {"slide_id", sids[1]}, {"await_outcome", true}}),
            R"({"outcome":"applied","skipped":false,"success":true})");

  const json turn = {{"action", "UPDATE_LAYER_PAGE"}, {"pid", pid}, {"sid", sids[1]}, {"layer_id", "background"},
                     {"current_page", 2}, {"current_clip", 0}};
  json reply = e.Ask(turn);
  ASSERT_EQ(reply.at("success"), true) << reply;
  // The turned slide comes first, then the other slides holding the same document in creation
  // order: sids[1], sids[0], sids[2].
  EXPECT_EQ(reply.at("changed_scene_ids"), (json{sids[1], sids[0], sids[2]}));
  EXPECT_EQ(reply.at("outcome"), "applied") << reply;
  EXPECT_EQ(reply.at("resource_hash"), kDoc);

  // The same turn again leaves page 2 on page 2, so no slide changes and the list is empty.
  reply = e.Ask(turn);
  EXPECT_EQ(reply.at("changed_scene_ids"), json::array());

  json bad = turn;
  bad["current_clip"] = -1;
  // A negative clip is refused with the exception's text in the error.
  EXPECT_EQ(e.Send(bad), R"({"error":"Exception: current_clip must be a whole number from 0","success":false})");

  // A slide that is not on screen is answered at once, without an outcome.
  json other = turn;
  other["sid"] = sids[0];
  // sids[0] is not on screen, yet the log shows sids[1] re-queued. sids[1] is the live slide that
  // shares the document.
  other["current_page"] = 3;
  reply = e.Ask(other);
  ASSERT_EQ(reply.at("success"), true) << reply;
  EXPECT_FALSE(reply.contains("outcome")) << reply;
  EXPECT_TRUE(e.engine.WaitForStdout("UPDATE_LAYER_PAGE - live sibling scene re-queued: " + sids[1], 10s));
}

TEST(PresentationCommandsEngine, RefusalsParallelSlidesAndTheToken) {
  Library library;
  TokenEngine e(library.options, kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  const std::string pid = e.Ask({{"action", "CREATE_PRESENTATION"}, {"title", "P"}})["presentation"]["id"];
  const std::string sid = e.Ask({{"action", "ADD_SLIDE"}, {"pid", pid}})["slide"]["id"];

  // Each refusal is checked by its exact reply text: an empty parked_id gives 400, and promoting
  // an ordinary presentation gives 409.
  EXPECT_EQ(e.Send({{"action", "USE_PARKED_LAYER"}, {"pid", pid}, {"sid", sid}, {"parked_id", ""}, {"layer_id", "x"}}),
            R"({"error":"Missing parked_id","status":400,"success":false})");
  EXPECT_EQ(e.Send({{"action", "PROMOTE_SESSION"}, {"pid", pid}}),
            R"({"error":"Only a Quick Recording session can be promoted","status":409,"success":false})");
  EXPECT_EQ(e.Send({{"action", "ADD_SLIDE"}, {"pid", "nope"}}), R"({"error":"Failed to add scene","success":false})");
  // Even on failure for an unknown pid, the reply echoes the timestamp, as the float 123.0.
  EXPECT_EQ(e.Send({{"action", "UPDATE_LAST_OPENED"}, {"pid", "nope"}, {"timestamp", 123}}),
            R"({"lastOpenedAt":123.0,"success":false})");
  // Notes given as a number are refused.
  const json notes = e.Ask({{"action", "UPDATE_SLIDE_META"}, {"pid", pid}, {"sid", sid}, {"notes", 5}});
  EXPECT_EQ(notes.at("success"), false);
  EXPECT_EQ(e.Ask({{"action", "GET_PRESENTATION"}, {"pid", pid}}).at("success"), true);
  // The unknown layout preset "x" is refused.
  EXPECT_EQ(e.Ask({{"action", "UPDATE_LAYOUT_PRESET"}, {"pid", pid}, {"layout_preset", "x"}}).at("success"), false);

  // Sixteen slides added at once: all stored, none lost.
  std::vector<std::thread> threads;
  // Each thread writes only its own pre-sized element, so the vector needs no lock. All threads
  // share the one engine e.
  std::vector<json> replies(16);
  for (int i = 0; i < 16; ++i) {
    // i is captured by value; the rest, including e and replies, is captured by reference and
    // outlives the joins below.
    threads.emplace_back([&, i] { replies[i] = e.Ask({{"action", "ADD_SLIDE"}, {"pid", pid}}); });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> ids;
  for (const json& reply : replies) {
    ASSERT_EQ(reply.at("success"), true) << reply;
    ids.insert(reply["slide"]["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 16u);
  const json stored = e.Ask({{"action", "GET_PRESENTATION"}, {"pid", pid}});
  // 17 slides: the one added before the burst plus the 16 from the threads.
  EXPECT_EQ(stored["presentation"]["slides"].size(), 17u);
  // No temporary manifest file may be left in the presentation's folder after the concurrent
  // writes.
  for (const auto& file : std::filesystem::directory_iterator(library.options.storage / "presentations" / pid)) {
    EXPECT_EQ(file.path().filename().string().find("manifest.json.tmp."), std::string::npos) << file.path();
  }

  // Every action of the family needs the token.
  std::vector<const char*> actions = {"SUBSCRIBE_DOCUMENT_PAGES"};
  actions.insert(actions.end(), pexon::tcp::kSelfContainedManifestActions.begin(),
                 pexon::tcp::kSelfContainedManifestActions.end());
  actions.insert(actions.end(), pexon::tcp::kPresentationEditManifestActions.begin(),
                 pexon::tcp::kPresentationEditManifestActions.end());
  actions.insert(actions.end(), pexon::tcp::kSceneEditManifestActions.begin(), pexon::tcp::kSceneEditManifestActions.end());
  // 34 is one plus the sizes of the three lists. Changing any list changes this count, and the
  // loop below then covers the new set.
  ASSERT_EQ(actions.size(), 34u);
  for (const char* action : actions) {
    // Unlike the other replies, this one has success before error, and it is compared as raw text.
    EXPECT_EQ(e.Send({{"action", action}}, false), R"({"success":false,"error":"unauthorized"})") << action;
  }
}

}  // namespace
