// The slide preloader over a stored presentation whose slide reads are scripted: the order of the
// neighbours, the processed-slide cache limit, unknown and deleted slides, releasing one slide,
// clearing everything and stopping.
#include <gtest/gtest.h>


#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "composite/CompositeEngine.h"
#include "config/TemplateConfig.h"
#include "logging/Logging.h"
#include "presentation/PresentationRepository.h"
#include "scene/PreloadManager.h"
#include "scene/SceneSync.h"
#include "scene/SceneTestSupport.h"
#include "scene/ScriptedSceneDocuments.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/Wait.h"

namespace {

using pexon::test::CountLinesContaining;
using pexon::test::Eventually;
using pexon::test::LogCapture;

// Reads slides from the script: every read is recorded, and slides named in `missing` are gone.
class ScriptedRepository : public PresentationRepository {
 public:
  // The test reads and edits these while the manager calls GetScene, so every access, including
  // the tests' edits to missing, goes through this mutex.
  std::mutex mutex;
  std::vector<std::string> reads;
  std::set<std::string> missing;

  // Every request is recorded before the missing check, so a read of a deleted slide is counted
  // too; a found slide carries only its two ids.
  std::optional<SceneData> GetScene(const std::string& pid, const std::string& sid) override {
    std::lock_guard lock(mutex);
    reads.push_back(sid);
    if (missing.count(sid) > 0) return std::nullopt;
    SceneData scene;
    scene.presentationId = pid;
    scene.id = sid;
    return scene;
  }
  std::vector<std::string> Reads() {
    std::lock_guard lock(mutex);
    return reads;
  }
  void ClearReads() {
    std::lock_guard lock(mutex);
    reads.clear();
  }
};

class PreloadManagerTest : public scene_test::StorageTest {
 protected:
  // Logging is initialised before the "preload" capture is made; the templates load once per
  // process through the function-local static, and a failed load stops every test at its first
  // step.
  void SetUp() override {
    pexon::logging::InitializeLogging(pexon::logging::LogTo::Stdout);
    log.emplace("preload");
    static const bool templates = TemplateConfigManager::getInstance().loadFromFile(PEXON_TEST_TEMPLATES);
    ASSERT_TRUE(templates);
  }
  // The manager is destroyed first, while the log capture still exists.
  void TearDown() override {
    manager.reset();
    log.reset();
  }

  // A stored presentation of `count` slides; returns their ids in order.
  std::vector<std::string> Deck(int count) {
    // A real store on the fixture's storage: slides that Create makes are kept and counted,
    // AddScene adds the rest, and resize trims if Create made more than count, so with one created
    // slide and count 10, nine are added.
    PresentationRepository store;
    auto created = store.Create("Deck");
    EXPECT_TRUE(created);
    pid = created->id;
    std::vector<std::string> ids;
    // Holding the returned value keeps the slides alive for the loop below.
    const auto stored = store.GetById(pid);  // kept: the loop must not walk a destroyed temporary
    for (const SceneData& existing : stored->slides) ids.push_back(existing.id);
    while (int(ids.size()) < count) {
      auto added = store.AddScene(pid, "template2");
      EXPECT_TRUE(added);
      ids.push_back(added->id);
    }
    ids.resize(size_t(count));
    return ids;
  }
  // With the default {3, 5, 20}, showing slide 4 of 10 reads the same order that PreloadOrder
  // gives with five ahead and three behind.
  void Start(PreloadConfig config = {3, 5, 20}) {
    auto scripted = std::make_unique<ScriptedRepository>();
    // The manager owns the repository, so this pointer is valid only while manager lives; TearDown
    // resets manager before anything else.
    repository = scripted.get();
    manager = std::make_unique<PreloadManager>(&engine, config, std::move(scripted));
    manager->start();
  }
  bool ReadsReach(size_t n) {
    return Eventually([&] { return repository->Reads().size() >= n; });
  }
  // Maps slide positions to their ids, in the order given.
  std::vector<std::string> Ids(const std::vector<std::string>& ids, std::initializer_list<int> indexes) {
    std::vector<std::string> out;
    for (int i : indexes) out.push_back(ids[size_t(i)]);
    return out;
  }

  // Optional so that the capture is made in SetUp, after logging is initialised.
  std::optional<LogCapture> log;  // the "preload" logger
  CompositeEngine engine{CompositeEngine::ImageLoader()};
  std::string pid;
  ScriptedRepository* repository = nullptr;
  std::unique_ptr<PreloadManager> manager;
};

// Neighbours are taken by growing distance, ahead before behind: from index 4, distance 1 gives 5
// and 3, distance 2 gives 6 and 2, distance 3 gives 7 and 1, then the behind limit of 3 is spent
// and only 8 and 9 follow.
TEST(PreloadOrder, NearestFirstAheadBeforeBehind) {
  const std::vector<std::string> ten{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  struct Case {
    std::vector<std::string> sequence;
    int32_t index;
    std::vector<std::string> order;
  };
  // In the repeats case, from index 2 ("a"), distance 1 gives "c" and "b", and distance 2 gives
  // "b" again and the current "a", which are both dropped; an index outside the sequence gives
  // nothing.
  const std::vector<Case> cases{
      {ten, 0, {"1", "2", "3", "4", "5"}},
      {ten, 9, {"8", "7", "6"}},
      {ten, 4, {"5", "3", "6", "2", "7", "1", "8", "9"}},
      {{"a", "b", "a", "c", "b"}, 2, {"c", "b"}},  // the current id and repeats are left out
      {ten, -1, {}},
      {ten, 10, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(PreloadOrder(c.sequence, c.index, 5, 3), c.order) << c.index;
}

TEST_F(PreloadManagerTest, PreparesTheNeighboursNearestFirst) {
  const auto ids = Deck(10);
  Start();
  manager->onSceneChanged(pid, ids[4]);
  ASSERT_TRUE(ReadsReach(8));
  EXPECT_EQ(repository->Reads(), Ids(ids, {5, 3, 6, 2, 7, 1, 8, 9}));
  EXPECT_TRUE(manager->isActiveScene(ids[4]));
  // ids[9] is last in the preload order, so once it is processed all eight neighbours are.
  ASSERT_TRUE(manager->awaitProcessedScene(ids[9]));
  EXPECT_FALSE(manager->getProcessedScene(ids[4])) << "the shown slide is not preloaded";

  // An unknown slide leaves the manager where it was.
  manager->onSceneChanged(pid, "not-a-slide");
  EXPECT_EQ(CountLinesContaining(log->Messages(), "Scene ID not found in sequence after manifest reload"), 1);
  EXPECT_TRUE(manager->isActiveScene(ids[4]));
}

// The first deck fills the cache exactly to 20, which keeps everything; the second deck of 21 goes
// one over once ids[0] is preloaded.
TEST_F(PreloadManagerTest, KeepsEveryProcessedSlideUpToTheLimitThenDropsTheLeastRecentlyUsed) {
  {
    const auto ids = Deck(20);
    Start({25, 25, 20});
    manager->onSceneChanged(pid, ids[0]);
    for (int i = 1; i < 20; ++i) ASSERT_TRUE(manager->awaitProcessedScene(ids[size_t(i)])) << i;
    manager->onSceneChanged(pid, ids[19]);
    ASSERT_TRUE(manager->awaitProcessedScene(ids[0]));
    for (const auto& id : ids) EXPECT_TRUE(manager->getProcessedScene(id)) << "20 slides all stay";
    // The first manager is destroyed before the second deck and manager are built.
    manager.reset();
  }
  const auto ids = Deck(21);
  Start({25, 25, 20});
  manager->onSceneChanged(pid, ids[0]);
  // Showing ids[0] preloads all twenty other slides, filling the cache to its limit.
  for (int i = 1; i < 21; ++i) ASSERT_TRUE(manager->awaitProcessedScene(ids[size_t(i)])) << i;
  // Showing the last slide touches its cached neighbours, nearest last; preloading the first
  // slide then goes over the limit and the farthest neighbour leaves.
  manager->onSceneChanged(pid, ids[20]);
  ASSERT_TRUE(manager->awaitProcessedScene(ids[0]));
  EXPECT_FALSE(manager->getProcessedScene(ids[1]));
  // ids[20] stays cached even though it is now shown, since it was cached as a neighbour; ids[1]
  // to ids[20] plus ids[0] make 21 entries, one over the limit.
  for (int i : {0, 2, 19, 20}) EXPECT_TRUE(manager->getProcessedScene(ids[size_t(i)])) << i;
}

TEST_F(PreloadManagerTest, ADeletedSlideIsReportedOnceAndNotRetried) {
  const auto ids = Deck(10);
  Start();
  {
    // Locked because the started manager may already be calling GetScene.
    std::lock_guard lock(repository->mutex);
    repository->missing.insert(ids[2]);
  }
  manager->onSceneChanged(pid, ids[0]);
  // From index 0 the order is 1, 2, 3, 4, 5, so once ids[5] is processed the read of ids[2] has
  // already happened.
  ASSERT_TRUE(manager->awaitProcessedScene(ids[5]));
  const auto reads = repository->Reads();
  EXPECT_EQ(std::count(reads.begin(), reads.end(), ids[2]), 1);
  EXPECT_EQ(CountLinesContaining(log->Messages(), "Scene " + ids[2] + " not found in manifest (may have been deleted)"), 1);
  EXPECT_FALSE(manager->getProcessedScene(ids[2]));
}

TEST_F(PreloadManagerTest, ReleasingAnEarlierSlideKeepsTheCurrentOneCurrent) {
  const auto ids = Deck(10);
  Start();
  manager->onSceneChanged(pid, ids[4]);
  ASSERT_TRUE(manager->awaitProcessedScene(ids[2]));
  // A null scene sync means no requested scene is checked before the release.
  EXPECT_TRUE(manager->releaseSceneResources(pid, ids[2], nullptr));
  EXPECT_EQ(CountLinesContaining(log->Messages(), "Released resources for scene: " + ids[2] + " (pid: " + pid + ")"), 1);
  EXPECT_TRUE(manager->isActiveScene(ids[4])) << "the current index moved down with the slide order";
  EXPECT_FALSE(manager->getProcessedScene(ids[2]));
}

TEST_F(PreloadManagerTest, TheSlideAskedToBeShownIsNotReleased) {
  const auto ids = Deck(10);
  Start();
  manager->onSceneChanged(pid, ids[4]);
  ASSERT_TRUE(manager->awaitProcessedScene(ids[5]));

  pexon::testing::ManualClock clock;
  scene_test::ScriptedSceneDocuments* documents = nullptr;
  // Into fills documents while sync is built, so the pointer is usable from here on.
  pexon::sync::SceneSync sync(clock, scene_test::ScriptedSceneDocuments::Into(&documents));
  SceneData requested;
  requested.presentationId = pid;
  requested.id = ids[5];
  // Queuing ids[5] in scene sync makes it the slide asked to be shown.
  ASSERT_TRUE(documents->Queue(requested).accepted);

  EXPECT_FALSE(manager->releaseSceneResources(pid, ids[5], &sync));
  EXPECT_EQ(CountLinesContaining(log->Messages(), "Cannot release requested scene: " + ids[5] + " (pid=" + pid + ")"), 1);
  EXPECT_TRUE(manager->getProcessedScene(ids[5])) << "the refused slide stays prepared";
  EXPECT_TRUE(manager->isActiveScene(ids[4]));

  // Any other slide of the same presentation is still released.
  EXPECT_TRUE(manager->releaseSceneResources(pid, ids[3], &sync));
  EXPECT_FALSE(manager->getProcessedScene(ids[3]));
}

TEST_F(PreloadManagerTest, ClearingEverythingKeepsThePresentationOrder) {
  const auto ids = Deck(10);
  Start();
  manager->onSceneChanged(pid, ids[4]);
  ASSERT_TRUE(manager->awaitProcessedScene(ids[9]));
  manager->clearAllCaches();
  // The eight neighbours of ids[4] were cached; the shown slide itself never is.
  EXPECT_EQ(CountLinesContaining(log->Messages(), "Cleared all caches (8 scenes)"), 1);
  EXPECT_FALSE(manager->getProcessedScene(ids[5]));

  // The manifest is gone: a reload would fail, so scheduling shows the order was kept.
  ASSERT_TRUE(PresentationRepository().Delete(pid));
  repository->ClearReads();
  // Showing ids[4] again must reproduce the original order, since no manifest is left to build it
  // from.
  manager->onSceneChanged(pid, ids[4]);
  ASSERT_TRUE(ReadsReach(8));
  EXPECT_EQ(repository->Reads(), Ids(ids, {5, 3, 6, 2, 7, 1, 8, 9}));
  EXPECT_EQ(CountLinesContaining(log->Messages(), "Scene ID not found"), 0);

  // reset drops the current slide as well, unlike clearAllCaches.
  manager->reset();
  EXPECT_FALSE(manager->isActiveScene(ids[4]));
}

TEST_F(PreloadManagerTest, StopEndsWaitersAndIsHarmlessTwice) {
  const auto ids = Deck(3);
  Start();
  // Waits for an id that never exists; only stop can end this wait, and it then returns false.
  std::thread waiter([&] { EXPECT_FALSE(manager->awaitProcessedScene("never")); });
  manager->stop();
  waiter.join();
  manager->stop();
  // A preloader without an engine is refused at construction.
  EXPECT_THROW(PreloadManager(nullptr, PreloadConfig{}), std::invalid_argument);
}

}  // namespace
