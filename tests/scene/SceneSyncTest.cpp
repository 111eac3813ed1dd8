// Scene sync: outcomes and their waits, the pending slot, the frame tick's commit with every
// compositor answer, the camera-only scene, and the presentation-store checks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "composite/CompositeEngine.h"
#include "config/ResolutionConfig.h"
#include "config/TemplateConfig.h"
#include "presentation/PresentationRepository.h"
#include "scene/SceneSync.h"
#include "scene/ScriptedSceneDocuments.h"
#include "support/EngineProcess.h"
#include "support/ManualClock.h"

using namespace std::chrono_literals;
using pexon::sync::CommitScheduler;
using pexon::sync::PendingScene;
using pexon::sync::SceneOutcome;
using pexon::sync::SceneOutcomeCode;
using pexon::sync::SceneOutcomes;
using pexon::sync::SceneSync;
using scene_test::ScriptedSceneDocuments;

namespace {

// Builds a SLIDE scene with one empty layer named "main"; its ids need not exist in storage except
// in the stored fixtures below.
SceneData Slide(const std::string& pid, const std::string& sid, const std::string& templateName = "template2") {
  SceneData scene;
  scene.type = "SLIDE";
  scene.presentationId = pid;
  scene.id = sid;
  scene.templateName = templateName;
  SceneLayer layer;
  layer.layerId = "main";
  scene.layers.push_back(layer);
  return scene;
}

// A compositor step scripted per call: the result it answers and whether it runs the swap.
struct FakeCompositor {
  // The status the update step returns; in these tests 0 with a swap applies, 1 asks for a retry
  // of the same revision, and other values end as superseded.
  unsigned result = 0;
  // When false the step never schedules the swap, as a compositor that gave up would.
  bool runSwap = true;
  std::function<void()> before;  // runs before the swap is scheduled
  std::function<void()> after;   // runs after it
  int calls = 0;
  // Counts swaps that actually ran; a scheduled swap runs only if the commit goes through.
  int swaps = 0;
  // One "pid/sid" entry for each scene announced as shown.
  std::vector<std::string> shown;

  pexon::sync::UpdateAssets Update() {
    // If `before` throws, the swap is never scheduled and no result is returned, so the exception
    // reaches the scene sync.
    return [this](const SceneData&, const CommitScheduler& schedule) -> unsigned {
      ++calls;
      if (before) before();
      if (runSwap) schedule([this] { ++swaps; });
      if (after) after();
      return result;
    };
  }
  pexon::sync::SceneShown Shown() {
    return [this](const std::string& pid, const std::string& sid) { shown.push_back(pid + "/" + sid); };
  }
};

class SceneSyncTest : public ::testing::Test {
 protected:
  // The factory stores the documents it creates into `documents`; that member must be declared
  // before `sync`, or its default initialiser would overwrite the stored pointer after
  // construction.
  SceneSyncTest() : sync(clock, ScriptedSceneDocuments::Into(&documents)) {}

  // One frame: a single ProcessPendingScene call, true when a request was taken and processed.
  bool Tick() { return sync.ProcessPendingScene(compositor.Update(), compositor.Shown()); }
  // A zero timeout returns the recorded state at once.
  SceneOutcome Now(std::uint64_t revision) { return sync.AwaitOutcome(revision, 0ms); }

  pexon::testing::ManualClock clock;
  ScriptedSceneDocuments* documents = nullptr;
  SceneSync sync;
  FakeCompositor compositor;
};

TEST(SceneOutcomeNames, CommandServerWords) {
  EXPECT_STREQ(pexon::sync::SceneOutcomeName(SceneOutcomeCode::Pending), "pending");
  EXPECT_STREQ(pexon::sync::SceneOutcomeName(SceneOutcomeCode::Applied), "applied");
  EXPECT_STREQ(pexon::sync::SceneOutcomeName(SceneOutcomeCode::Failed), "failed");
  EXPECT_STREQ(pexon::sync::SceneOutcomeName(SceneOutcomeCode::Superseded), "superseded");
  // Values outside the enumeration are reported as "pending".
  EXPECT_STREQ(pexon::sync::SceneOutcomeName(static_cast<SceneOutcomeCode>(7)), "pending");
  EXPECT_STREQ(pexon::sync::SceneOutcomeName(static_cast<SceneOutcomeCode>(-1)), "pending");
}

TEST(SceneOutcomesTest, AwaitComparesTheRecordedRevision) {
  SceneOutcomes outcomes;
  // Only one revision is recorded; others are judged against it: older gives Superseded, equal
  // gives the recorded outcome, newer gives Pending.
  outcomes.Record(3, SceneOutcomeCode::Failed, "renderer gone");
  struct Case {
    std::uint64_t revision;
    SceneOutcomeCode code;
    std::string error;
  };
  for (const Case& c : {Case{2, SceneOutcomeCode::Superseded, ""}, Case{3, SceneOutcomeCode::Failed, "renderer gone"},
                        Case{4, SceneOutcomeCode::Pending, ""}}) {
    const SceneOutcome outcome = outcomes.Await(c.revision, 0ms);
    EXPECT_EQ(outcome.code, c.code) << "revision " << c.revision;
    EXPECT_EQ(outcome.error, c.error) << "revision " << c.revision;
  }
}

TEST(SceneOutcomesTest, OutcomesOnlyMoveForwardAndKeepErrorsOnlyForFailures) {
  SceneOutcomes outcomes;
  // Error text is kept only for Failed outcomes.
  outcomes.Record(5, SceneOutcomeCode::Applied, "ignored text");
  EXPECT_EQ(outcomes.Await(5, 0ms).error, "");
  // An older revision is ignored, so the recorded revision stays 5.
  outcomes.Record(4, SceneOutcomeCode::Failed, "late");
  EXPECT_EQ(outcomes.Revision(), 5u);
  EXPECT_EQ(outcomes.Await(5, 0ms).code, SceneOutcomeCode::Applied);
  // The same revision again (as after a retry) replaces the outcome.
  outcomes.Record(5, SceneOutcomeCode::Failed, "retry failed");
  EXPECT_EQ(outcomes.Await(5, 0ms).code, SceneOutcomeCode::Failed);
  EXPECT_EQ(outcomes.Await(5, 0ms).error, "retry failed");
}

TEST(SceneOutcomesTest, TimedOutWaitIsPending) {
  SceneOutcomes outcomes;
  // With nothing recorded the wait lasts its full timeout and then reports Pending.
  const SceneOutcome outcome = outcomes.Await(1, 20ms);
  EXPECT_EQ(outcome.code, SceneOutcomeCode::Pending);
  EXPECT_EQ(outcome.error, "");
}

TEST(SceneOutcomesTest, WaiterWakesForALaterOutcomeAndForStop) {
  SceneOutcomes outcomes;
  // Recording a later revision wakes a waiter for an earlier one, which then sees Superseded.
  auto superseded = std::async(std::launch::async, [&] { return outcomes.Await(1, 60s); });
  outcomes.Record(2, SceneOutcomeCode::Applied);
  EXPECT_EQ(superseded.get().code, SceneOutcomeCode::Superseded);

  auto stopped = std::async(std::launch::async, [&] { return outcomes.Await(9, 60s); });
  // Stop wakes a waiter whose revision has no outcome, and it gets Pending.
  outcomes.Stop();
  EXPECT_EQ(stopped.get().code, SceneOutcomeCode::Pending);
  // After stop a wait returns at once with what is recorded.
  EXPECT_EQ(outcomes.Await(2, 60s).code, SceneOutcomeCode::Applied);
}

TEST(PendingSceneTest, OnlyTheNewestPreparedSceneWaits) {
  PendingScene pending;
  auto olderPages = std::make_shared<int>(1);
  std::weak_ptr<int> olderWatch = olderPages;
  // The slot holds only the newest request; replacing it drops the older pages handle, which the
  // weak_ptr below detects.
  pending.Queue(Slide("p", "a"), std::move(olderPages), 1);
  pending.Queue(Slide("p", "b"), nullptr, 2);
  EXPECT_TRUE(olderWatch.expired()) << "the replaced request still holds its pages";
  // Handed over after a newer one: dropped.
  pending.Queue(Slide("p", "late"), nullptr, 1);
  auto request = pending.Take();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->revision, 2u);
  EXPECT_EQ(request->scene.id, "b");
  // Take empties the slot.
  EXPECT_FALSE(pending.Take());
  // The same revision prepared again is accepted.
  pending.Queue(Slide("p", "b"), nullptr, 2);
  ASSERT_TRUE(pending.Take());
}

TEST(PendingSceneTest, AwaitPreparedEndsOnHandOverFailureOrStop) {
  PendingScene pending;
  // get() blocks until AwaitPrepared returns, so each part hangs if its wake-up does not happen.
  auto prepared = std::async(std::launch::async, [&] { pending.AwaitPrepared(2); });
  pending.Queue(Slide("p", "a"), nullptr, 2);
  prepared.get();

  auto failed = std::async(std::launch::async, [&] { pending.AwaitPrepared(3); });
  pending.Fail(3);
  failed.get();

  auto stopped = std::async(std::launch::async, [&] { pending.AwaitPrepared(10); });
  pending.Stop();
  stopped.get();
}

TEST(CameraOnlySceneTest, OneWebcamLayerCoveringTheOutput) {
  const SceneData scene = pexon::sync::CameraOnlyScene();
  EXPECT_EQ(scene.type, "SLIDE");
  EXPECT_EQ(scene.presentationId, "");
  EXPECT_EQ(scene.id, "");
  EXPECT_EQ(scene.templateName, "template1");
  ASSERT_EQ(scene.layers.size(), 1u);
  const SceneLayer& layer = scene.layers[0];
  EXPECT_EQ(layer.layerId, "webcam");
  EXPECT_EQ(layer.kind, LayerType::Webcam);
  EXPECT_EQ(layer.x, 0);
  EXPECT_EQ(layer.y, 0);
  // The single webcam layer spans the whole configured output resolution.
  EXPECT_EQ(layer.width, GetResolutionConfig().width);
  EXPECT_EQ(layer.height, GetResolutionConfig().height);
  EXPECT_EQ(layer.resourceHash, "");
  EXPECT_FALSE(layer.isMultipage);
}

TEST_F(SceneSyncTest, AppliedSceneIsCommittedCachedAndAnnounced) {
  // Before anything is queued a tick takes nothing.
  EXPECT_FALSE(Tick()) << "nothing is pending yet";
  // The scripted documents prepare at once unless held; the current ids change on queueing, but
  // the template is cached only once the scene is applied.
  const std::uint64_t revision = sync.QueueScene(Slide("p1", "s1", "template3"));
  EXPECT_EQ(revision, 1u);
  EXPECT_TRUE(sync.HasPendingScene());
  EXPECT_EQ(sync.GetCurrentPresentationID(), "p1");
  EXPECT_EQ(sync.GetCurrentSceneID(), "s1");
  EXPECT_EQ(sync.GetCachedTemplate(), "");

  // One tick runs the update, the swap and the commit, records Applied, caches the template and
  // announces the scene.
  EXPECT_TRUE(Tick());
  EXPECT_EQ(compositor.swaps, 1);
  EXPECT_EQ(documents->commits.load(), 1);
  EXPECT_EQ(Now(revision).code, SceneOutcomeCode::Applied);
  EXPECT_FALSE(sync.HasPendingScene());
  EXPECT_EQ(sync.GetCachedTemplate(), "template3");
  EXPECT_EQ(compositor.shown, std::vector<std::string>{"p1/s1"});
  EXPECT_FALSE(Tick()) << "the request was taken once";
}

TEST_F(SceneSyncTest, NewerRequestSupersedesOneStillPreparing) {
  // Hold(true) keeps both requests in preparation until they are released by revision.
  documents->Hold(true);
  const std::uint64_t first = sync.QueueScene(Slide("p", "a"));
  const std::uint64_t second = sync.QueueScene(Slide("p", "b"));
  auto waiter = std::async(std::launch::async, [&] { return sync.AwaitOutcome(first, 60s); });

  documents->Release(second);
  // Handed over after the newer second, so the pending slot drops it by its lower revision.
  documents->Release(first);  // handed over late: dropped by its revision
  EXPECT_TRUE(Tick());
  EXPECT_EQ(waiter.get().code, SceneOutcomeCode::Superseded);
  EXPECT_EQ(Now(second).code, SceneOutcomeCode::Applied);
  EXPECT_EQ(compositor.calls, 1);
  EXPECT_FALSE(Tick());
}

TEST_F(SceneSyncTest, StaleRequestIsDroppedWithoutOutcome) {
  // The queued scene is prepared at once and waits in the slot.
  const std::uint64_t first = sync.QueueScene(Slide("p", "a"));  // prepared at once, waiting
  documents->Hold(true);
  const std::uint64_t second = sync.QueueScene(Slide("p", "b"));  // still preparing

  // The waiting request is no longer the latest one, so the tick reports false and the compositor
  // is not called.
  EXPECT_FALSE(Tick()) << "a request that is no longer current is not processed";
  EXPECT_EQ(compositor.calls, 0);
  // The outcome of first stays Pending until a newer revision is recorded, because outcomes keep
  // only one revision.
  EXPECT_EQ(Now(first).code, SceneOutcomeCode::Pending) << "no outcome until a newer one has one";
  EXPECT_TRUE(sync.HasPendingScene());

  documents->Release(second);
  EXPECT_TRUE(Tick());
  EXPECT_EQ(Now(first).code, SceneOutcomeCode::Superseded);
  EXPECT_EQ(Now(second).code, SceneOutcomeCode::Applied);
}

TEST_F(SceneSyncTest, PreparationFailureReachesWaiters) {
  documents->Hold(true);
  const std::uint64_t revision = sync.QueueScene(Slide("p", "doc"));
  auto waiter = std::async(std::launch::async, [&] { return sync.AwaitOutcome(revision, 60s); });
  auto prepared = std::async(std::launch::async, [&] { sync.AwaitPrepared(revision); });
  // Failing the held request wakes both the outcome waiter and AwaitPrepared; with nothing
  // prepared, a tick then has nothing to take.
  documents->FailHeld(revision, "Scene pages took too long to prepare");
  const SceneOutcome outcome = waiter.get();
  prepared.get();
  EXPECT_EQ(outcome.code, SceneOutcomeCode::Failed);
  EXPECT_EQ(outcome.error, "Scene pages took too long to prepare");
  EXPECT_FALSE(Tick());
  EXPECT_FALSE(sync.HasPendingScene());
}

// Every answer of the compositor step, for a request that is still current when the step ends.
TEST_F(SceneSyncTest, CompositorAnswersBecomeOutcomes) {
  struct Case {
    const char* name;
    unsigned result;
    bool runSwap;
    bool throws;
    SceneOutcomeCode expected;
    std::string error;
  };
  // Each case queues a new revision, so one case's outcome cannot be read as another's.
  const Case cases[] = {
      {"applied", 0, true, false, SceneOutcomeCode::Applied, ""},
      {"scheduler did not run", 2, false, false, SceneOutcomeCode::Superseded, ""},
      {"unknown status", 7, false, false, SceneOutcomeCode::Superseded, ""},
      {"layer cannot be prepared", 0, false, true, SceneOutcomeCode::Failed,
       "Cannot prepare image resource x for scene s"},
  };
  for (const Case& c : cases) {
    compositor.result = c.result;
    compositor.runSwap = c.runSwap;
    compositor.before = nullptr;
    // Throwing in `before` means the swap is never scheduled, and the exception text becomes the
    // Failed outcome's error.
    if (c.throws) compositor.before = [&c] { throw std::runtime_error(c.error); };
    const std::uint64_t revision = sync.QueueScene(Slide("p", "s"));
    EXPECT_TRUE(Tick()) << c.name;
    const SceneOutcome outcome = Now(revision);
    EXPECT_EQ(outcome.code, c.expected) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
  }
  // Only the first case applied a scene.
  EXPECT_EQ(compositor.shown.size(), 1u) << "only an applied scene is announced";
}

TEST_F(SceneSyncTest, InvalidatedPreparationRetriesTheSameRevision) {
  const std::uint64_t revision = sync.QueueScene(Slide("p", "s"));
  // Status 1 makes every tick retry the same revision with no outcome recorded, three times here.
  compositor.result = 1;
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(Tick());
    EXPECT_EQ(Now(revision).code, SceneOutcomeCode::Pending) << "a retry records no outcome";
  }
  EXPECT_EQ(documents->retries.load(), 3);
  compositor.result = 0;
  // Once the step returns 0, the same revision is applied.
  EXPECT_TRUE(Tick());
  EXPECT_EQ(Now(revision).code, SceneOutcomeCode::Applied);
}

TEST_F(SceneSyncTest, NewerRequestDuringTheUpdateDecidesByWhetherTheSwapRan) {
  struct Case {
    const char* name;
    unsigned result;
    bool throws;
    SceneOutcomeCode expected;
  };
  const Case cases[] = {
      // The swap ran before the newer request came: the scene was shown.
      {"applied", 0, false, SceneOutcomeCode::Applied},
      {"invalidated", 1, false, SceneOutcomeCode::Superseded},
      {"commit refused", 0, true, SceneOutcomeCode::Superseded},
  };
  for (const Case& c : cases) {
    // The tested request is prepared at once; holding afterwards keeps the newer request in
    // preparation, so it never takes part in the tick.
    documents->Hold(false);
    const std::uint64_t revision = sync.QueueScene(Slide("p", "s"));
    documents->Hold(true);  // the newer request stays in preparation
    compositor.result = c.result;
    compositor.runSwap = !c.throws;
    compositor.before = nullptr;
    // The newer request arrives after the swap was scheduled.
    compositor.after = [this] { sync.QueueScene(Slide("p", "newer")); };
    if (c.throws) {
      compositor.after = nullptr;
      // Here the newer request arrives before the swap is scheduled, and the commit is refused by
      // throwing, so no swap runs.
      compositor.before = [this] {
        sync.QueueScene(Slide("p", "newer"));
        throw std::runtime_error("Scene request was superseded before commit");
      };
    }
    EXPECT_TRUE(Tick()) << c.name;
    EXPECT_EQ(Now(revision).code, c.expected) << c.name;
    // The counter spans all cases; a retry must never happen once a newer request exists.
    EXPECT_EQ(documents->retries.load(), 0) << c.name;
  }
}

TEST_F(SceneSyncTest, SlideChangedBeforeShowingQueuesTheSavedVersion) {
  const std::uint64_t revision = sync.QueueScene(Slide("p", "s", "template2"));
  // The prepared scene no longer equals its saved slide, and a saved version exists.
  documents->canonical = false;
  documents->saved = Slide("p", "s", "template5");
  EXPECT_TRUE(Tick());
  // The update is never called for a changed slide.
  EXPECT_EQ(compositor.calls, 0);
  EXPECT_EQ(Now(revision).code, SceneOutcomeCode::Superseded);
  // The saved version is queued under revision + 1.
  EXPECT_TRUE(sync.HasPendingScene()) << "the saved version follows under a new revision";

  documents->canonical = true;
  // With the check passing, the saved version is applied and its template5 is cached.
  EXPECT_TRUE(Tick());
  EXPECT_EQ(Now(revision + 1).code, SceneOutcomeCode::Applied);
  EXPECT_EQ(sync.GetCachedTemplate(), "template5");
}

TEST_F(SceneSyncTest, SlideChangedWithoutSavedVersionFails) {
  struct Case {
    const char* name;
    bool atCommit;
    std::string error;
  };
  for (const Case& c : {Case{"before showing", false, "Scene changed before its prepared pages could be shown"},
                        Case{"at commit", true, "Scene changed before its prepared pages could commit"}}) {
    // "Before showing" fails the check ahead of the update; "at commit" passes it but makes the
    // commit throw SceneChanged; neither case has a saved version to fall back to.
    documents->canonical = c.atCommit;
    documents->changedAtCommit = c.atCommit;
    const std::uint64_t revision = sync.QueueScene(Slide("p", "gone"));
    EXPECT_TRUE(Tick()) << c.name;
    const SceneOutcome outcome = Now(revision);
    EXPECT_EQ(outcome.code, SceneOutcomeCode::Failed) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
  }
  // In neither case did a swap run, so a commit that throws also drops the swap it scheduled.
  EXPECT_EQ(compositor.swaps, 0);
}

TEST_F(SceneSyncTest, CameraOnlySceneIsAlwaysCanonical) {
  // The camera scene skips the slide check, so even a failing check does not stop it.
  documents->canonical = false;
  sync.QueueCameraOnlyScene();
  EXPECT_TRUE(Tick());
  EXPECT_EQ(Now(1).code, SceneOutcomeCode::Applied);
  EXPECT_EQ(sync.GetCachedTemplate(), "template1");
  // Empty ids are announced as "/".
  EXPECT_EQ(compositor.shown, std::vector<std::string>{"/"});
}

TEST_F(SceneSyncTest, ConditionalQueuesFollowTheLatestRequest) {
  sync.QueueScene(Slide("p1", "s1"));
  // Both the presentation and the scene must match the latest request.
  EXPECT_FALSE(sync.QueueSceneIfCurrent("p1", "other", Slide("p1", "s2")));
  EXPECT_FALSE(sync.QueueSceneIfCurrent("p2", "s1", Slide("p1", "s2")));
  EXPECT_TRUE(sync.QueueSceneIfCurrent("p1", "s1", Slide("p1", "s2")));
  EXPECT_EQ(sync.GetCurrentSceneID(), "s2");

  // The latest request is p1/s2 now, so a check naming s1 is refused.
  EXPECT_FALSE(sync.QueueCameraOnlySceneIfCurrent("p1", "s1"));
  EXPECT_FALSE(sync.QueueCameraOnlySceneIfPresentation("p2"));
  // The presentation alone matches, so the camera scene is queued and the current presentation
  // becomes empty.
  EXPECT_TRUE(sync.QueueCameraOnlySceneIfPresentation("p1"));
  EXPECT_EQ(sync.GetCurrentPresentationID(), "");
  // The camera alone is the latest request now: a scoped clear names no presentation.
  EXPECT_FALSE(sync.QueueCameraOnlySceneIfPresentation("p1"));
  EXPECT_TRUE(sync.QueueCameraOnlySceneIfCurrent("", ""));
}

TEST_F(SceneSyncTest, ShutdownWakesEveryWaiter) {
  const std::uint64_t revision = sync.QueueScene(Slide("p", "s"));
  auto waiter = std::async(std::launch::async, [&] { return sync.AwaitOutcome(revision, 60s); });
  auto prepared = std::async(std::launch::async, [&] { sync.AwaitPrepared(revision + 5); });
  // Shutdown wakes an outcome waiter, which gets Pending, and an AwaitPrepared for a revision that
  // was never queued.
  sync.Shutdown();
  EXPECT_EQ(waiter.get().code, SceneOutcomeCode::Pending);
  prepared.get();

}

TEST(SceneSyncConstruction, RefusesMissingDocuments) {
  pexon::testing::ManualClock clock;
  // Both an empty factory and one that returns null are refused with invalid_argument.
  EXPECT_THROW(SceneSync(clock, pexon::sync::SceneRequests::Factory()), std::invalid_argument);
  EXPECT_THROW(SceneSync(clock, [](auto, auto, auto&) { return std::unique_ptr<pexon::sync::SceneRequests>(); }),
               std::invalid_argument);
}

// ---- Checks against the presentation store.

class StoredSceneSyncTest : public SceneSyncTest {
 protected:
  void SetUp() override {
    // Static, so the templates are loaded once per process however many tests run.
    static const bool templates = TemplateConfigManager::getInstance().loadFromFile(PEXON_TEST_TEMPLATES);
    ASSERT_TRUE(templates);
    // The old storage root is kept and restored in TearDown; meanwhile the repository writes into
    // the temporary folder.
    const char* old = std::getenv("PEXON_STORAGE_ROOT");
    if (old) oldRoot_ = old;
    ::setenv("PEXON_STORAGE_ROOT", storage_.path().c_str(), 1);
    auto created = repository.Create("Deck");
    ASSERT_TRUE(created);
    pid = created->id;
    auto first = repository.AddScene(pid, "template1");
    auto second = repository.AddScene(pid, "template1");
    ASSERT_TRUE(first && second);
    slide1 = first->id;
    slide2 = second->id;
  }
  void TearDown() override {
    if (oldRoot_) {
      ::setenv("PEXON_STORAGE_ROOT", oldRoot_->c_str(), 1);
    } else {
      ::unsetenv("PEXON_STORAGE_ROOT");
    }
  }

  // Exposes recordAppliedScene, so a test can set the active scene state without rendering.
  class Engine : public CompositeEngine {
   public:
    Engine() : CompositeEngine(ImageLoader()) {}
    using CompositeEngine::recordAppliedScene;
  };

  pexon::test::TempDir storage_;
  std::optional<std::string> oldRoot_;
  PresentationRepository repository;
  std::string pid, slide1, slide2;
};

TEST_F(StoredSceneSyncTest, RequeueTakesTheSavedSlideOnlyWhenItIsTheLatestRequest) {
  // With no request yet there is nothing to requeue.
  EXPECT_FALSE(sync.RequeueSceneIfCurrent(slide1)) << "nothing requested yet";
  sync.QueueScene(Slide(pid, slide1));
  EXPECT_FALSE(sync.RequeueSceneIfCurrent(""));
  EXPECT_FALSE(sync.RequeueSceneIfCurrent(slide2));

  // Accepted only when the id is the latest requested slide and is still stored; the stored slide
  // is queued as revision 2.
  const auto revision = sync.RequeueSceneIfCurrent(slide1);
  ASSERT_TRUE(revision);
  EXPECT_EQ(*revision, 2u);
  EXPECT_EQ(documents->Snapshot().scene.templateName, "template1") << "the stored slide is queued, not the request";

  ASSERT_TRUE(repository.DeleteScene(pid, slide1));
  // After deletion the slide is no longer stored, so the requeue is refused.
  EXPECT_FALSE(sync.RequeueSceneIfCurrent(slide1));
}

TEST_F(StoredSceneSyncTest, SceneIsRequestedWhileLatestAndStored) {
  EXPECT_FALSE(sync.IsSceneRequested(pid, slide1));
  sync.QueueScene(Slide(pid, slide1));
  // A scene counts as requested only while it is the latest request and still stored.
  EXPECT_TRUE(sync.IsSceneRequested(pid, slide1));
  EXPECT_FALSE(sync.IsSceneRequested(pid, slide2));
  ASSERT_TRUE(repository.DeleteScene(pid, slide1));
  EXPECT_FALSE(sync.IsSceneRequested(pid, slide1));
  sync.QueueCameraOnlyScene();
  // The camera scene, with empty ids, is never reported as requested.
  EXPECT_FALSE(sync.IsSceneRequested("", ""));
}

TEST_F(StoredSceneSyncTest, ReconcileFallsBackToTheCameraWhenTheShownSlideIsGone) {
  Engine engine;
  sync.QueueScene(Slide(pid, slide1));
  engine.recordAppliedScene(pid, slide1);

  // Still stored: nothing changes.
  sync.ReconcilePresentation(pid, engine);
  EXPECT_EQ(sync.GetCurrentSceneID(), slide1);
  EXPECT_EQ(engine.getActiveSceneState().sceneId, slide1);

  ASSERT_TRUE(repository.DeleteScene(pid, slide1));
  // With the shown slide deleted, the camera scene is queued as revision 2 and the engine's active
  // state is cleared.
  sync.ReconcilePresentation(pid, engine);
  EXPECT_EQ(sync.GetCurrentPresentationID(), "");
  EXPECT_EQ(documents->Snapshot().scene.templateName, "template1");
  EXPECT_EQ(documents->Snapshot().revision, 2u);
  EXPECT_EQ(engine.getActiveSceneState().sceneId, "");
  EXPECT_EQ(engine.getActiveSceneState().presentationId, "");
}

TEST_F(StoredSceneSyncTest, ReconcileLeavesOtherPresentationsAndDeletedDecksAreCleared) {
  Engine engine;
  sync.QueueScene(Slide("elsewhere", "x"));
  engine.recordAppliedScene(pid, slide2);
  ASSERT_TRUE(repository.Delete(pid));
  // The latest request belongs to another presentation and stays, with no new revision; the
  // engine's shown deck is gone, so its state is cleared.
  sync.ReconcilePresentation(pid, engine);
  EXPECT_EQ(sync.GetCurrentPresentationID(), "elsewhere") << "the requested scene is not of this presentation";
  EXPECT_EQ(documents->Snapshot().revision, 1u);
  EXPECT_EQ(engine.getActiveSceneState().presentationId, "") << "the shown deck is gone";
}

}  // namespace

// ---- Over the scene documents themselves.

class DocumentSceneSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool templates = TemplateConfigManager::getInstance().loadFromFile(PEXON_TEST_TEMPLATES);
    ASSERT_TRUE(templates);
    if (const char* old = std::getenv("PEXON_STORAGE_ROOT")) oldRoot_ = old;
    ::setenv("PEXON_STORAGE_ROOT", storage_.path().c_str(), 1);
    auto created = repository.Create("Deck");
    ASSERT_TRUE(created);
    pid = created->id;
    auto slide = repository.AddScene(pid, "template1");
    ASSERT_TRUE(slide);
    sid = slide->id;
    // Built with only the clock, so the real scene documents prepare against storage.
    sync = std::make_unique<SceneSync>(clock);
  }
  void TearDown() override {
    // The sync is destroyed first, before the storage root is changed back.
    sync.reset();
    if (oldRoot_) {
      ::setenv("PEXON_STORAGE_ROOT", oldRoot_->c_str(), 1);
    } else {
      ::unsetenv("PEXON_STORAGE_ROOT");
    }
  }

  bool Tick() {
    return sync->ProcessPendingScene(
        [this](const SceneData& scene, const CommitScheduler& schedule) -> unsigned {
          // The scheduled function records the scene only when the commit runs it, so `committed`
          // lists only scenes that passed the commit checks.
          schedule([this, scene] { committed.push_back(scene); });
          return 0;
        },
        nullptr);
  }
  void EditNotes(const std::string& notes) {
    // Only the notes change, which is enough to make a prepared scene differ from its saved slide.
    auto deck = repository.GetById(pid);
    ASSERT_TRUE(deck);
    deck->slides.at(0).notes = notes;
    ASSERT_TRUE(repository.Save(*deck));
  }

  pexon::test::TempDir storage_;
  std::optional<std::string> oldRoot_;
  PresentationRepository repository;
  std::string pid, sid;
  pexon::testing::ManualClock clock;
  std::unique_ptr<SceneSync> sync;
  std::vector<SceneData> committed;
};

TEST_F(DocumentSceneSyncTest, StoredSlideIsPreparedAndCommitted) {
  const std::uint64_t revision = sync->QueueScene(*repository.GetScene(pid, sid));
  EXPECT_TRUE(Tick());
  EXPECT_EQ(sync->AwaitOutcome(revision, 0ms).code, SceneOutcomeCode::Applied);
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].id, sid);
  EXPECT_EQ(sync->GetCachedTemplate(), "template1");
}

TEST_F(DocumentSceneSyncTest, SlideEditedBeforeTheTickIsShownAsSaved) {
  const std::uint64_t revision = sync->QueueScene(*repository.GetScene(pid, sid));
  EditNotes("edited while waiting");
  EXPECT_TRUE(Tick());
  // The edit makes the prepared scene differ, so nothing commits and the saved version is queued
  // as revision + 1.
  EXPECT_TRUE(committed.empty()) << "the prepared scene no longer equals the saved slide";
  EXPECT_EQ(sync->AwaitOutcome(revision, 0ms).code, SceneOutcomeCode::Superseded);

  EXPECT_TRUE(Tick());
  // The next tick applies the saved version, with its edited notes.
  EXPECT_EQ(sync->AwaitOutcome(revision + 1, 0ms).code, SceneOutcomeCode::Applied);
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].notes, "edited while waiting");
}

TEST_F(DocumentSceneSyncTest, SlideDeletedBeforeTheTickFails) {
  const std::uint64_t revision = sync->QueueScene(*repository.GetScene(pid, sid));
  // A slide deleted before the tick fails with the "could be shown" error rather than the removal
  // error of a later commit.
  ASSERT_TRUE(repository.DeleteScene(pid, sid));
  EXPECT_TRUE(Tick());
  const SceneOutcome outcome = sync->AwaitOutcome(revision, 0ms);
  EXPECT_EQ(outcome.code, SceneOutcomeCode::Failed);
  EXPECT_EQ(outcome.error, "Scene changed before its prepared pages could be shown");
  EXPECT_TRUE(committed.empty());
}

TEST_F(DocumentSceneSyncTest, CameraOnlySceneNeedsNoStoredSlide) {
  sync->QueueCameraOnlyScene();
  EXPECT_TRUE(Tick());
  // The camera scene is applied with no stored slide behind it, as revision 1.
  EXPECT_EQ(sync->AwaitOutcome(1, 0ms).code, SceneOutcomeCode::Applied);
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].layers.at(0).layerId, "webcam");
}
