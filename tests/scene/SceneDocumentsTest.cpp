// Scene preparation: revisions and queue conditions, pages of retained documents fetched on the
// document thread through a renderer on the loopback port, edits and removals while pages are
// fetched, deadlines, and the commit checks.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/TemplateConfig.h"
#include "presentation/PresentationRepository.h"
#include "scene/RendererTestSupport.h"
#include "scene/SceneDocuments.h"
#include "support/ManualClock.h"

namespace fs = std::filesystem;
using nlohmann::json;
using pexon::documents::SceneChanged;
using pexon::documents::SceneDocuments;
using scene_test::AcquireOf;
using scene_test::Hash;
using scene_test::ReleaseOf;

namespace {

// What the callbacks received.
class Recorder {
 public:
  // One hand-over to the prepared callback: the scene with its asset paths resolved, the handle
  // that keeps its fetched pages alive, the request's revision, and the thread the callback ran
  // on, which tells an immediate hand-over from one made on the document thread.
  struct Prepared {
    SceneData scene;
    SceneDocuments::PagesHandle pages;
    std::uint64_t revision;
    std::thread::id thread;
  };
  // One failure callback: its message and the revision of the request that failed.
  struct Failed {
    std::string error;
    std::uint64_t revision;
  };

  // The callback captures this, so the recorder must outlive every SceneDocuments built with it;
  // each call appends under the mutex and wakes every waiter.
  SceneDocuments::PreparedCallback PreparedFn() {
    return [this](const SceneData& scene, SceneDocuments::PagesHandle pages, std::uint64_t revision) {
      std::lock_guard lock(mutex_);
      prepared_.push_back({scene, std::move(pages), revision, std::this_thread::get_id()});
      changed_.notify_all();
    };
  }
  // Same pattern as PreparedFn: append under the mutex, then wake the waiters.
  SceneDocuments::FailedCallback FailedFn() {
    return [this](const std::string& error, std::uint64_t revision) {
      std::lock_guard lock(mutex_);
      failed_.push_back({error, revision});
      changed_.notify_all();
    };
  }

  // Waits up to 20 s for the n-th hand-over of each kind.
  std::optional<Prepared> WaitPrepared(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The returned copy carries its own pages handle, so pages stay held until both this copy and
    // the recorded one are dropped; n counts from 1.
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return prepared_.size() >= n; })) return {};
    return prepared_[n - 1];
  }
  std::optional<Failed> WaitFailed(std::size_t n, const std::function<void()>& meanwhile = {}) {
    std::unique_lock lock(mutex_);
    // Polls in 200 steps of 100 ms, 20 s in all, instead of one long wait, so that `meanwhile` can
    // run between steps, for example to advance a manual clock past a deadline; the lock is
    // released around it because it may cause a callback that takes this same mutex.
    for (int i = 0; i < 200; ++i) {
      if (changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return failed_.size() >= n; })) {
        return failed_[n - 1];
      }
      if (meanwhile) {
        lock.unlock();
        meanwhile();
        lock.lock();
      }
    }
    return {};
  }
  std::size_t PreparedCount() {
    std::lock_guard lock(mutex_);
    return prepared_.size();
  }
  std::size_t FailedCount() {
    std::lock_guard lock(mutex_);
    return failed_.size();
  }
  // Drops every page held by the recorded hand-overs.
  void DropPages() {
    std::lock_guard lock(mutex_);
    // A handle that was already moved from or reset is reset again; nothing else is released here.
    for (auto& p : prepared_) p.pages.reset();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Prepared> prepared_;
  std::vector<Failed> failed_;
};

// Returns a pointer into `scene.layers`, valid only while that scene lives and its layers are
// unchanged; null when no layer has the id.
const SceneLayer* Find(const SceneData& scene, const std::string& layerId) {
  for (const SceneLayer& layer : scene.layers) {
    if (layer.layerId == layerId) return &layer;
  }
  return nullptr;
}

class SceneDocumentsTest : public scene_test::RendererTest {
 protected:
  void SetUp() override {
    RendererTest::SetUp();
    // An ASSERT in SetUp ends the test before its body when the template file cannot be loaded.
    ASSERT_TRUE(TemplateConfigManager::getInstance().loadFromFile(PEXON_SCENE_TEMPLATES));
  }

  static json DocumentLayer(const std::string& hash, int page) {
    // Always uses layer id content_overlay_1 for a multipage pdf at `page` of 9; tests that need a
    // document and an image together rely on ImageLayer using another id.
    return {{"layer_id", "content_overlay_1"},
            {"file_type", "pdf"},
            {"resource_hash", hash},
            {"resource_ext", "pdf"},
            {"meta", {{"is_multipage", true}, {"current_page", page}, {"page_count", 9}}}};
  }
  static json ImageLayer(const std::string& hash) {
    return {{"layer_id", "content_bg_1"}, {"file_type", "image"}, {"resource_hash", hash}, {"resource_ext", "png"}};
  }
  // Stores presentation "p" with one slide "s1" holding `layers`; no slides when `layers` is null.
  void PutSlide(const json& layers) {
    json slides = json::array();
    // A null `layers` leaves an empty slides array, which is how tests remove the slide while the
    // presentation stays stored.
    if (!layers.is_null()) slides.push_back({{"id", "s1"}, {"template", "template1"}, {"layers", layers}});
    const json manifest = {{"id", "p"},       {"title", "T"},         {"createdAt", 1.0}, {"updatedAt", 2.0},
                           {"lastOpenedAt", 0.0}, {"manifestVersion", 6}, {"slides", slides}};
    // Writes the manifest straight into storage, so the next Saved call or Canonical check sees
    // the new content.
    scene_test::WriteText(Storage() / "presentations" / "p" / "manifest.json", manifest.dump());
  }
  SceneData Saved() {
    // On a missing slide this records a test failure but still returns an empty scene, so the test
    // goes on to its own checks.
    auto scene = PresentationRepository().GetScene("p", "s1");
    EXPECT_TRUE(scene);
    return scene.value_or(SceneData{});
  }
  static SceneData Named(const std::string& pid, const std::string& sid) {
    // A scene with only ids and no layers needs no pages; empty ids stand for a scene with no
    // stored slide.
    SceneData scene;
    scene.presentationId = pid;
    scene.id = sid;
    return scene;
  }
  // Answers the acquire of `page` with a page file in the cache.
  void AnswerPage(pexon::test::TestDocumentRenderer& renderer, int page) {
    // ASSERT_TRUE inside this void helper only returns from the helper, so the calling test keeps
    // running after it fails.
    const auto acquire = renderer.WaitFor(AcquireOf(page));
    ASSERT_TRUE(acquire);
    const auto reply = pexon::test::PagesInto(PageCache())(*acquire);
    // The trailing newline ends the reply as one message line to the renderer.
    renderer.Send(*reply + "\n");
  }

  // A fixture member, so it outlives the local SceneDocuments in each test whose callbacks point
  // at it.
  Recorder recorder_;
};

TEST_F(SceneDocumentsTest, RevisionsAndQueueConditions) {
  SceneDocuments docs(recorder_.PreparedFn(), recorder_.FailedFn(), pexon::platform::AppClock());
  SceneData first = Named("p", "s1");
  SceneLayer image;
  image.resourceHash = Hash('a');
  image.resourceExt = "png";
  first.layers.push_back(image);

  // Queue always accepts, and revisions count from 1.
  const auto ticket = docs.Queue(first);
  EXPECT_EQ(ticket.revision, 1u);
  EXPECT_TRUE(ticket.accepted);
  // Without document pages the scene is prepared at once, on the queueing thread.
  ASSERT_EQ(recorder_.PreparedCount(), 1u);
  // Returns at once, since the hand-over is already recorded.
  const auto prepared = recorder_.WaitPrepared(1);
  EXPECT_EQ(prepared->thread, std::this_thread::get_id());
  EXPECT_EQ(prepared->revision, 1u);
  EXPECT_FALSE(prepared->pages);
  // An image asset resolves to Resources()/hash/content.ext, here content.png.
  EXPECT_EQ(fs::path(prepared->scene.layers.at(0).assetPath), Resources() / Hash('a') / "content.png");

  // The latest request is p/s1, so s2 is refused with revision 0 and no revision is used up: the
  // next accepted request gets 2.
  const auto refused = docs.QueueIfCurrent(Named("p", "s2"));
  EXPECT_EQ(refused.revision, 0u);
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(docs.QueueIfCurrent(Named("p", "s1")).revision, 2u);
  // The checked ids must match the latest request; the scene that gets queued need not carry them.
  EXPECT_FALSE(docs.QueueIfScene("p", "s2", Named("", "")));
  EXPECT_FALSE(docs.QueueIfScene("q", "s1", Named("", "")));
  EXPECT_TRUE(docs.QueueIfScene("p", "s1", Named("", "")));  // revision 3: no ids now
  // Revision 3 has empty ids, so presentation "p" no longer matches while "" does.
  EXPECT_FALSE(docs.QueueIfPresentation("p", Named("p", "s3")));
  EXPECT_TRUE(docs.QueueIfPresentation("", Named("p", "s3")));  // revision 4
  // Only the latest revision passes: 3 is stale once 4 exists.
  EXPECT_FALSE(docs.QueueIfRevision(3, Named("x", "y")));
  EXPECT_TRUE(docs.QueueIfRevision(4, Named("p", "s4")));  // revision 5

  const auto snapshot = docs.Snapshot();
  EXPECT_EQ(snapshot.revision, 5u);
  EXPECT_EQ(snapshot.scene.id, "s4");
  EXPECT_EQ(docs.SceneID(), "s4");
  EXPECT_EQ(docs.PresentationID(), "p");
  EXPECT_TRUE(docs.Current(5));
  EXPECT_FALSE(docs.Current(4));
  // Each of the five accepted requests was prepared synchronously, because none has a document
  // page.
  EXPECT_EQ(recorder_.PreparedCount(), 5u);

  // Only the latest revision can be retried; the retry prepares the same scene again under the
  // same revision, giving a sixth hand-over at revision 5.
  EXPECT_FALSE(docs.Retry(4));
  EXPECT_TRUE(docs.Retry(5));
  const auto again = recorder_.WaitPrepared(6);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->revision, 5u);
  EXPECT_EQ(again->scene.id, "s4");
  EXPECT_EQ(recorder_.FailedCount(), 0u);
}

TEST_F(SceneDocumentsTest, RetainedPagesComeFromTheRendererOnTheDocumentThread) {
  // `retained` gets a retained document; `plain` is only a multipage resource with no retained
  // document.
  const std::string retained = Hash('1'), plain = Hash('2');
  MakeRetainedDocument(retained);
  MakeResource(plain, json{{"is_multipage", true}});
  PutSlide(json::array({DocumentLayer(retained, 2), ImageLayer(Hash('3'))}));
  // This renderer is given Pages() to answer with, unlike the silent renderer of later tests,
  // which answers only through AnswerPage.
  auto& renderer = Renderer(Pages());
  SceneDocuments docs(recorder_.PreparedFn(), recorder_.FailedFn(), pexon::platform::AppClock());

  const SceneData saved = Saved();
  ASSERT_TRUE(Find(saved, "content_overlay_1") && Find(saved, "content_bg_1"));
  const auto ticket = docs.Queue(saved);
  auto prepared = recorder_.WaitPrepared(1);
  ASSERT_TRUE(prepared);
  // A scene with a retained page is handed over from another thread, not the queueing one.
  EXPECT_NE(prepared->thread, std::this_thread::get_id());
  EXPECT_EQ(prepared->revision, ticket.revision);
  ASSERT_TRUE(prepared->pages);
  // One page for the one retained layer; the image layer adds none.
  ASSERT_EQ(prepared->pages->size(), 1u);
  const SceneLayer& page = *Find(prepared->scene, "content_overlay_1");
  EXPECT_EQ(page.assetPath, prepared->pages->at(0).path);
  // The cache is canonicalised before comparing, so a symlinked cache path still matches.
  EXPECT_EQ(fs::path(page.assetPath).parent_path(), fs::canonical(PageCache()));
  EXPECT_EQ(fs::path(Find(prepared->scene, "content_bg_1")->assetPath), Resources() / Hash('3') / "content.png");

  // The prepared scene still equals its saved slide and commits.
  EXPECT_TRUE(docs.Canonical(prepared->scene));
  int commits = 0;
  // Commit runs the action synchronously while the revision is the latest one and the scene equals
  // its saved slide.
  docs.Commit(prepared->scene, ticket.revision, [&] { ++commits; });
  EXPECT_EQ(commits, 1);

  // Releasing the scene's pages releases them at the renderer.
  const std::string id = renderer.WaitFor(AcquireOf(2))->at("id");
  prepared.reset();
  // The pages are released only after both the test's copy and the recorder's copies drop their
  // handles.
  recorder_.DropPages();
  EXPECT_TRUE(renderer.WaitFor(ReleaseOf(id)));

  // A multipage document that is not retained never reaches the renderer.
  PutSlide(json::array({DocumentLayer(plain, 4)}));
  docs.Queue(Saved());
  const auto filePage = recorder_.WaitPrepared(2);
  ASSERT_TRUE(filePage);
  // A page file of a plain multipage resource is read from its resource folder, named with two
  // digits: page 4 is page-04.png.
  EXPECT_EQ(fs::path(Find(filePage->scene, "content_overlay_1")->assetPath), Resources() / plain / "page-04.png");
  // The handle is present but empty, unlike the null handle of a scene with no document layer.
  EXPECT_TRUE(filePage->pages && filePage->pages->empty());
  EXPECT_EQ(renderer.Lines().size(), 2u);  // one acquire, one release
}

TEST_F(SceneDocumentsTest, ANewerRequestWithoutPagesWinsOverAFetchInProgress) {
  MakeRetainedDocument(Hash('4'));
  PutSlide(json::array({DocumentLayer(Hash('4'), 1)}));
  // The silent renderer never answers by itself, so the fetch stays in progress.
  auto& silent = Renderer();
  {
    SceneDocuments docs(recorder_.PreparedFn(), recorder_.FailedFn(), pexon::platform::AppClock());
    docs.Queue(Saved());
    const auto acquire = silent.WaitFor(AcquireOf(1));
    ASSERT_TRUE(acquire);
    // The scene without layers needs no pages, so it is prepared at once under a newer revision,
    // and the waiting fetch never hands its scene over.
    const auto camera = docs.Queue(Named("", ""));
    const auto prepared = recorder_.WaitPrepared(1);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->revision, camera.revision);
    // The fetch notices at its next poll and gives its page back.
    EXPECT_TRUE(silent.WaitFor(ReleaseOf(acquire->at("id"))));
  }
  // After destruction the superseded fetch has still produced no callback of either kind.
  EXPECT_EQ(recorder_.PreparedCount(), 1u);
  EXPECT_EQ(recorder_.FailedCount(), 0u);
}

TEST_F(SceneDocumentsTest, WithoutARendererTheSceneFailsAfterItsDeadline) {
  MakeRetainedDocument(Hash('5'));
  PutSlide(json::array({DocumentLayer(Hash('5'), 1)}));
  // The manual clock moves only when advanced, so the deadline passes only through the Advance
  // calls below.
  pexon::testing::ManualClock clock;
  // No Renderer() call is made in this test, so no renderer ever connects.
  SceneDocuments docs(recorder_.PreparedFn(), recorder_.FailedFn(), clock);
  const auto ticket = docs.Queue(Saved());
  // Each 100 ms step without a failure moves the clock 120 s on, until the request's deadline has
  // passed.
  const auto failed = recorder_.WaitFailed(1, [&] { clock.Advance(std::chrono::seconds(120)); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "Document page request was cancelled before the renderer connected");
  EXPECT_EQ(failed->revision, ticket.revision);
  EXPECT_EQ(recorder_.PreparedCount(), 0u);
}

TEST_F(SceneDocumentsTest, AnEditWhilePagesAreFetchedQueuesTheSavedSlide) {
  MakeRetainedDocument(Hash('6'));
  PutSlide(json::array({DocumentLayer(Hash('6'), 2)}));
  auto& silent = Renderer();
  SceneDocuments docs(recorder_.PreparedFn(), recorder_.FailedFn(), pexon::platform::AppClock());
  const auto first = docs.Queue(Saved());
  const auto acquire = silent.WaitFor(AcquireOf(2));
  ASSERT_TRUE(acquire);

  // The slide now shows page 3 while the acquire for page 2 is still unanswered.
  PutSlide(json::array({DocumentLayer(Hash('6'), 3)}));
  // Answering page 2 lets the fetch finish and find that the saved slide differs; the saved
  // version is then queued and acquires page 3.
  AnswerPage(silent, 2);
  AnswerPage(silent, 3);
  const auto prepared = recorder_.WaitPrepared(1);
  ASSERT_TRUE(prepared);
  // The saved slide comes as a new request one revision later; the outdated request is never
  // handed over.
  EXPECT_EQ(prepared->revision, first.revision + 1);
  EXPECT_EQ(Find(prepared->scene, "content_overlay_1")->currentPage, 3);
  EXPECT_TRUE(docs.Canonical(prepared->scene));
  // The page of the outdated request was given back.
  EXPECT_TRUE(silent.WaitFor(ReleaseOf(acquire->at("id"))));
  EXPECT_EQ(recorder_.FailedCount(), 0u);
}

TEST_F(SceneDocumentsTest, ARemovalWhilePagesAreFetchedFailsTheRequest) {
  MakeRetainedDocument(Hash('7'));
  PutSlide(json::array({DocumentLayer(Hash('7'), 1)}));
  auto& silent = Renderer();
  SceneDocuments docs(recorder_.PreparedFn(), recorder_.FailedFn(), pexon::platform::AppClock());
  const auto ticket = docs.Queue(Saved());
  ASSERT_TRUE(silent.WaitFor(AcquireOf(1)));
  // All slides are removed while the fetch waits; answering lets it finish and find the slide
  // gone.
  PutSlide(json());
  AnswerPage(silent, 1);
  const auto failed = recorder_.WaitFailed(1);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "The requested Scene was removed while its pages were preparing");
  EXPECT_EQ(failed->revision, ticket.revision);
}

TEST_F(SceneDocumentsTest, PreparationErrorsReachTheFailedCallback) {
  // Sixty-four x characters are not accepted as a document resource identifier, so preparation
  // fails without any renderer.
  PutSlide(json::array({DocumentLayer(std::string(64, 'x'), 1)}));
  SceneDocuments docs(recorder_.PreparedFn(), recorder_.FailedFn(), pexon::platform::AppClock());
  const auto ticket = docs.Queue(Saved());
  const auto failed = recorder_.WaitFailed(1);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "Invalid document resource identifier");
  EXPECT_EQ(failed->revision, ticket.revision);
}

TEST_F(SceneDocumentsTest, CommitRunsOnlyForTheLatestRequestOfAnUnchangedSlide) {
  PutSlide(json::array({ImageLayer(Hash('8'))}));
  SceneDocuments docs(recorder_.PreparedFn(), recorder_.FailedFn(), pexon::platform::AppClock());
  const SceneData saved = Saved();
  const auto ticket = docs.Queue(saved);
  int commits = 0;
  const auto action = [&] { ++commits; };

  // The latest revision with an unchanged slide runs the action once.
  docs.Commit(recorder_.WaitPrepared(1)->scene, ticket.revision, action);
  EXPECT_EQ(commits, 1);
  try {
    // An older revision throws a plain runtime_error before the slide is compared.
    docs.Commit(saved, ticket.revision - 1, action);
    ADD_FAILURE() << "a stale request committed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Scene request was superseded before commit");
  }

  // A different image hash makes the saved slide differ from the prepared scene, which throws
  // SceneChanged.
  PutSlide(json::array({ImageLayer(Hash('9'))}));
  EXPECT_FALSE(docs.Canonical(saved));
  try {
    docs.Commit(saved, ticket.revision, action);
    ADD_FAILURE() << "a changed slide committed";
  } catch (const SceneChanged& e) {
    EXPECT_STREQ(e.what(), "Scene changed before its prepared pages could commit");
  }

  PutSlide(json());
  EXPECT_FALSE(docs.Canonical(saved));
  try {
    docs.Commit(saved, ticket.revision, action);
    ADD_FAILURE() << "a removed slide committed";
  } catch (const SceneChanged&) {
    ADD_FAILURE() << "removal is not a change";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Scene was removed before its prepared pages could commit");
  }
  // None of the refused commits ran the action.
  EXPECT_EQ(commits, 1);

  // A scene without slide id is never compared with a saved slide.
  const auto camera = docs.Queue(Named("", ""));
  // With no slide id there is nothing to compare, so the check passes and the commit runs.
  EXPECT_TRUE(docs.Canonical(Named("", "")));
  docs.Commit(Named("", ""), camera.revision, action);
  EXPECT_EQ(commits, 2);
}

TEST_F(SceneDocumentsTest, DestructionStopsAFetchWithoutACallback) {
  MakeRetainedDocument(Hash('b'));
  PutSlide(json::array({DocumentLayer(Hash('b'), 5)}));
  auto& silent = Renderer();
  std::string id;
  {
    // The SceneDocuments object is destroyed while its page acquire is unanswered; destruction
    // must give the page back and call neither callback.
    SceneDocuments docs(recorder_.PreparedFn(), recorder_.FailedFn(), pexon::platform::AppClock());
    docs.Queue(Saved());
    const auto acquire = silent.WaitFor(AcquireOf(5));
    ASSERT_TRUE(acquire);
    id = acquire->at("id");
  }
  EXPECT_TRUE(silent.WaitFor(ReleaseOf(id)));
  EXPECT_EQ(recorder_.PreparedCount(), 0u);
  EXPECT_EQ(recorder_.FailedCount(), 0u);
}

}  // namespace
