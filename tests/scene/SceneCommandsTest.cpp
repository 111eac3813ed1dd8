// The scene commands over the dispatcher, against scene sync with scripted scene documents, a
// compositor without GPU and a private presentation store: slides queued from the store, their
// awaited outcomes, the clears, and the automation state.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/TCPServerContext.h"
#include "capture/CaptureStats.h"
#include "composite/CompositeEngine.h"
#include "config/TemplateConfig.h"
#include "presentation/PresentationRepository.h"
#include "scene/SceneSync.h"
#include "scene/ScriptedSceneDocuments.h"
#include "support/EngineProcess.h"
#include "support/ManualClock.h"
#include "tcp/CommandTable.h"

using namespace std::chrono_literals;
using nlohmann::json;
using pexon::sync::SceneSync;
using scene_test::ScriptedSceneDocuments;

namespace {

// The token set in context.authToken; Run adds it to every request.
constexpr const char* kToken = "scene-token";
// Replies are compared character for character, so key order matters: these literal texts keep
// success first, while replies built as JSON objects list their keys alphabetically.
const std::string kNoSceneSync = R"({"success":false,"error":"SceneSync not initialized"})";
const std::string kUnparsable = R"({"success":false,"error":"Failed to parse notification"})";
const std::string kNotInManifest = R"({"success":false,"error":"Failed to read scene from manifest"})";
const std::string kNoCompositor = R"({"success":false,"error":"Composite engine not initialized"})";
const std::string kSceneClearFailure = R"({"success":false,"error":"Failed to create empty scene"})";
const std::string kSlideInUse = R"({"success":false,"error":"Slide is currently active"})";
const std::string kPlainSuccess = R"({"success":true})";

// Exposes the protected recordAppliedScene so a test can mark a slide as shown without rendering
// one.
class Engine : public CompositeEngine {
 public:
  Engine() : CompositeEngine(ImageLoader()) {}
  using CompositeEngine::recordAppliedScene;
};

class SceneCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool templates = TemplateConfigManager::getInstance().loadFromFile(PEXON_TEST_TEMPLATES);
    ASSERT_TRUE(templates);
    // The old storage root is kept so TearDown can restore it; it is replaced before the first
    // repository call, so the store lives in the temporary folder.
    if (const char* old = std::getenv("PEXON_STORAGE_ROOT")) oldRoot_ = old;
    ::setenv("PEXON_STORAGE_ROOT", storage_.path().c_str(), 1);
    auto created = repository.Create("Deck");
    ASSERT_TRUE(created);
    pid = created->id;
    // Two slides with different templates, so a queued slide can be told apart by its template
    // name.
    auto first = repository.AddScene(pid, "template2");
    auto second = repository.AddScene(pid, "template3");
    ASSERT_TRUE(first && second);
    slide1 = first->id;
    slide2 = second->id;

    // Scene sync runs on a manual clock and hands over its scripted documents through documents.
    sync.emplace(clock, ScriptedSceneDocuments::Into(&documents));
    context.authToken = kToken;
    context.compositor = &engine;
    context.sceneSync = &*sync;
    // The scope holds the context by pointer, so tests that later null sceneSync or compositor
    // change what every command sees.
    scope = pexon::tcp::ServerScope{&context, &running};
    table = pexon::tcp::BuildCommandTable(scope);
  }
  void TearDown() override {
    if (oldRoot_) {
      ::setenv("PEXON_STORAGE_ROOT", oldRoot_->c_str(), 1);
    } else {
      ::unsetenv("PEXON_STORAGE_ROOT");
    }
  }

  // Sends one request with the token added.
  std::string Run(json request) {
    // The token goes in through Run only; RunLine sends a line unchanged, for the unauthorized
    // cases.
    request["auth_token"] = kToken;
    return RunLine(request.dump());
  }
  std::string RunLine(const std::string& line) {
    // A command that sends no reply comes back as "<no reply>".
    return pexon::tcp::DispatchCommand(table, scope, line, -1, {}).value_or("<no reply>");
  }
  json Slide(const std::string& presentation, const std::string& slide) {
    return json{{"action", "SLIDE"}, {"presentation_id", presentation}, {"slide_id", slide}};
  }
  // Waits until scene sync has accepted `revision` requests.
  void AwaitRevision(std::uint64_t revision) {
    while (documents->Snapshot().revision < revision) std::this_thread::sleep_for(1ms);
  }

  pexon::test::TempDir storage_;
  // Optional, so an unset variable is told apart from an empty one and is unset again afterwards.
  std::optional<std::string> oldRoot_;
  PresentationRepository repository;
  std::string pid, slide1, slide2;

  pexon::testing::ManualClock clock;
  ScriptedSceneDocuments* documents = nullptr;
  std::optional<SceneSync> sync;
  Engine engine;
  TCPServerContext context;
  std::atomic<bool> running{true};
  pexon::tcp::ServerScope scope;
  pexon::tcp::CommandTable table;
};

TEST_F(SceneCommandsTest, SlideRefusals) {
  struct Case {
    const char* name;
    json request;
    std::string reply;
  };
  // Missing, empty or non-string ids fail parsing; well-formed ids that are not in the store,
  // including the ".." presentation id, fail the manifest read.
  const Case cases[] = {
      {"no slide id", json{{"action", "SLIDE"}, {"presentation_id", "p"}}, kUnparsable},
      {"empty presentation id", Slide("", "s"), kUnparsable},
      {"slide id of another type", json{{"action", "SLIDE"}, {"presentation_id", "p"}, {"slide_id", 5}}, kUnparsable},
      {"unknown slide", Slide("nothere", "s"), kNotInManifest},
      {"empty ids", Slide("", ""), kUnparsable},
      {"path outside the store", Slide("..", slide1), kNotInManifest},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.request), c.reply) << c.name;
  }
  EXPECT_EQ(Run(Slide(pid, "missing")), kNotInManifest);
  // Revision 0 means scene sync accepted no request at all.
  EXPECT_EQ(documents->Snapshot().revision, 0u) << "a refused slide queues nothing";

  context.sceneSync = nullptr;
  EXPECT_EQ(Run(Slide(pid, slide1)), kNoSceneSync);
  // A request with no ids at all still gets the scene sync error, so that check comes before
  // parsing.
  EXPECT_EQ(Run(json{{"action", "SLIDE"}}), kNoSceneSync) << "scene sync is checked first";
}

TEST_F(SceneCommandsTest, SlideNeedsTheToken) {
  EXPECT_EQ(RunLine(Slide(pid, slide1).dump()), R"({"success":false,"error":"unauthorized"})");
  EXPECT_EQ(documents->Snapshot().revision, 0u);
}

TEST_F(SceneCommandsTest, SlideQueuesTheStoredScene) {
  json request = Slide(pid, slide1);
  // The request's own template is ignored: the slide is read from the store and queued as stored.
  request["template"] = "template9";
  EXPECT_EQ(Run(request), R"({"skipped":false,"success":true})");
  const auto requested = documents->Snapshot();
  EXPECT_EQ(requested.revision, 1u);
  EXPECT_EQ(requested.scene.presentationId, pid);
  EXPECT_EQ(requested.scene.id, slide1);
  EXPECT_EQ(requested.scene.templateName, "template2") << "the stored slide is queued, not the request's fields";
}

TEST_F(SceneCommandsTest, SlideIfCurrentOnlyReplacesTheLatestRequest) {
  json request = Slide(pid, slide2);
  // With if_current_scene_id the slide is queued only when that scene is the latest request;
  // nothing is queued yet, so the first try is skipped.
  request["if_current_scene_id"] = slide1;
  request["await_outcome"] = true;  // not read on this path: the reply comes at once
  EXPECT_EQ(Run(request), R"({"skipped":true,"success":true})");
  EXPECT_EQ(documents->Snapshot().revision, 0u);

  ASSERT_EQ(Run(Slide(pid, slide1)), R"({"skipped":false,"success":true})");
  // Once slide1 is the latest request, the same conditional request goes through and replaces it
  // with slide2.
  EXPECT_EQ(Run(request), R"({"skipped":false,"success":true})");
  EXPECT_EQ(sync->GetCurrentSceneID(), slide2);
}

TEST_F(SceneCommandsTest, SlideAwaitsItsOutcome) {
  json request = Slide(pid, slide1);
  request["await_outcome"] = true;

  // Applied: the frame tick commits it while the command waits.
  std::atomic<bool> ticking{true};
  // Stands in for the frame loop: each pending scene is committed at once, and the thread sleeps
  // only when nothing was pending.
  std::thread tick([&] {
    while (ticking.load()) {
      if (!sync->ProcessPendingScene([](const SceneData&, const pexon::sync::CommitScheduler& commit) {
            commit([] {});
            return 0u;
          }, nullptr)) {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  EXPECT_EQ(Run(request), R"({"outcome":"applied","skipped":false,"success":true})");
  ticking = false;
  tick.join();

  // Failed: the preparation's text travels with it.
  documents->Hold(true);
  auto failed = std::async(std::launch::async, [&] { return Run(request); });
  AwaitRevision(2);
  documents->FailHeld(2, "Document page request was cancelled");
  EXPECT_EQ(failed.get(), R"({"error":"Document page request was cancelled","outcome":"failed","skipped":false,"success":true})");

  // Superseded: a later request gets its outcome first.
  auto superseded = std::async(std::launch::async, [&] { return Run(request); });
  AwaitRevision(3);
  // An empty scene queued as revision 4 is released and committed, so revision 3 is overtaken
  // before it is ever applied.
  const std::uint64_t later = sync->QueueScene(SceneData{});
  documents->Release(later);
  ASSERT_TRUE(sync->ProcessPendingScene([](const SceneData&, const pexon::sync::CommitScheduler& commit) {
    commit([] {});
    return 0u;
  }, nullptr));
  EXPECT_EQ(superseded.get(), R"({"outcome":"superseded","skipped":false,"success":true})");

  // Pending: scene sync stops before anything is finished.
  auto pending = std::async(std::launch::async, [&] { return Run(request); });
  // The fourth Run is revision 5; Hold is still on, so it is never prepared, and shutting down
  // leaves it pending.
  AwaitRevision(5);
  sync->Shutdown();
  EXPECT_EQ(pending.get(), R"({"outcome":"pending","skipped":false,"success":true})");
}

TEST_F(SceneCommandsTest, SlideWithAWrongKeyTypeIsAnInternalError) {
  json request = Slide(pid, slide1);
  request["await_outcome"] = "yes";
  const json reply = json::parse(Run(request));
  EXPECT_FALSE(reply["success"].get<bool>());
  // rfind from position 0 returning 0 means the error text starts with "Internal error".
  EXPECT_EQ(reply["error"].get<std::string>().rfind("Internal error", 0), 0u);
}

TEST_F(SceneCommandsTest, ClearCacheDropsTheShownSceneAndQueuesTheCamera) {
  // Marks slide1 as shown in the compositor and queues it as revision 1.
  engine.recordAppliedScene(pid, slide1);
  sync->QueueScene(*repository.GetScene(pid, slide1));
  EXPECT_EQ(Run(json{{"action", "CLEAR_CACHE"}}), kPlainSuccess);
  EXPECT_EQ(engine.getActiveSceneState().sceneId, "");
  // The clear queues one more scene, revision 2, whose first layer is the camera.
  EXPECT_EQ(documents->Snapshot().revision, 2u);
  EXPECT_EQ(documents->Snapshot().scene.layers.at(0).layerId, "webcam");

  // A missing scene sync and a missing compositor both answer with the compositor error, and
  // neither queues anything.
  context.sceneSync = nullptr;
  EXPECT_EQ(Run(json{{"action", "CLEAR_CACHE"}}), kNoCompositor);
  context.sceneSync = &*sync;
  context.compositor = nullptr;
  EXPECT_EQ(Run(json{{"action", "CLEAR_CACHE"}}), kNoCompositor);
  EXPECT_EQ(documents->Snapshot().revision, 2u);
}

TEST_F(SceneCommandsTest, ClearSceneScopes) {
  struct Case {
    const char* name;
    json keys;
    std::string reply;
    bool cameraQueued;
  };
  // A pid that differs from the current presentation, or a scene id that differs from the current
  // scene, skips the clear; a scene id without a pid, or a non-string pid, fails outright.
  const Case cases[] = {
      {"no scope", json::object(), R"({"skipped":false,"success":true})", true},
      {"this presentation", json{{"pid", "P"}}, R"({"skipped":false,"success":true})", true},
      {"another presentation", json{{"pid", "other"}}, R"({"skipped":true,"success":true})", false},
      {"this scene", json{{"pid", "P"}, {"if_current_scene_id", "S1"}}, R"({"skipped":false,"success":true})", true},
      {"another scene", json{{"pid", "P"}, {"if_current_scene_id", "S2"}}, R"({"skipped":true,"success":true})", false},
      {"scene without pid", json{{"if_current_scene_id", "S1"}}, kSceneClearFailure, false},
      {"pid of another type", json{{"pid", 4}}, kSceneClearFailure, false},
  };
  for (const Case& c : cases) {
    SceneData shown;
    shown.presentationId = "P";
    shown.id = "S1";
    // Each case starts from scene S1 of presentation P as the latest request; before is the
    // revision that request received.
    const std::uint64_t before = sync->QueueScene(shown);
    json request = c.keys;
    request["action"] = "CLEAR_SCENE";
    EXPECT_EQ(Run(request), c.reply) << c.name;
    // Only a clear that goes through queues the camera scene, one revision more, and leaves no
    // current presentation.
    EXPECT_EQ(documents->Snapshot().revision, before + (c.cameraQueued ? 1 : 0)) << c.name;
    EXPECT_EQ(sync->GetCurrentPresentationID(), c.cameraQueued ? "" : "P") << c.name;
  }
  context.sceneSync = nullptr;
  EXPECT_EQ(Run(json{{"action", "CLEAR_SCENE"}}), kSceneClearFailure);
}

TEST_F(SceneCommandsTest, ResourceCommandsWithoutAPreloader) {
  // Without a preloader in the context, releasing a stored slide still answers that it is in use.
  EXPECT_EQ(Run(json{{"action", "RELEASE_SLIDE_RESOURCES"}, {"pid", pid}, {"sid", slide2}}), kSlideInUse);
  EXPECT_EQ(Run(json{{"action", "RELEASE_SLIDE_RESOURCES"}, {"pid", 1}}),
            R"({"error":"[json.exception.type_error.302] type must be string, but is number","success":false})");
  EXPECT_EQ(Run(json{{"action", "CLEAR_ALL_CACHES"}}), kPlainSuccess);
}

TEST_F(SceneCommandsTest, BrandingUpdateReloadsTheBarPicturesWithoutAReply) {
  // Writes a small 8 by 4 picture into the storage root under the name the bar pictures are read
  // from.
  ASSERT_TRUE(cv::imwrite((storage_.path() / "lower_third_both.png").string(), cv::Mat(4, 8, CV_8UC3, cv::Scalar(1, 2, 3))));
  const std::uint64_t epoch = engine.getActiveSceneState().sceneEpoch;
  EXPECT_EQ(Run(json{{"action", "BRANDING_UPDATE"}}), "<no reply>");
  // The only sign of the reload is the scene epoch going up by exactly one.
  EXPECT_EQ(engine.getActiveSceneState().sceneEpoch, epoch + 1) << "the bar pictures were reloaded";

  // Refused requests do get a reply, unlike an accepted update.
  EXPECT_EQ(RunLine(R"({"action":"BRANDING_UPDATE"})"), R"({"success":false,"error":"unauthorized"})");
  EXPECT_EQ(RunLine(R"({"action":"BRANDING_UPDATE","auth_token":"wrong"})"), R"({"success":false,"error":"unauthorized"})");
  EXPECT_EQ(engine.getActiveSceneState().sceneEpoch, epoch + 1) << "refused requests reload nothing";

  context.compositor = nullptr;
  EXPECT_EQ(Run(json{{"action", "BRANDING_UPDATE"}}), "<no reply>") << "without a compositor: nothing, still no reply";
}

TEST_F(SceneCommandsTest, AutomationState) {
  // The frame counters are set first, so the reply can be matched exactly.
  pexon::frame::SetLastFrameProcessed(41);
  pexon::frame::SetLastPresentPtsUs(-7);
  engine.recordAppliedScene(pid, slide1);
  const auto state = engine.getActiveSceneState();
  const json reply = json::parse(Run(json{{"action", "AUTOMATION_STATE"}}));
  // frame_sequence, current_frame_sequence and applied_frame_sequence all show the 41 set above;
  // render_revision is read from the engine itself, and settled stays false.
  EXPECT_EQ(reply, (json{{"success", true},
                         {"frame_sequence", 41},
                         {"current_frame_sequence", 41},
                         {"present_pts_us", -7},
                         {"presentation_id", pid},
                         {"scene_id", slide1},
                         {"render_revision", state.renderRevision},
                         {"applied_frame_sequence", 41},
                         {"settled", false}}));

  context.compositor = nullptr;
  // Without a compositor the frame fields are still reported next to the error.
  EXPECT_EQ(Run(json{{"action", "AUTOMATION_STATE"}}),
            R"({"current_frame_sequence":41,"error":"Compositor unavailable","frame_sequence":41,"present_pts_us":-7,"success":false})");
  EXPECT_EQ(RunLine(R"({"action":"AUTOMATION_STATE"})"), R"({"success":false,"error":"unauthorized"})");
}

}  // namespace
