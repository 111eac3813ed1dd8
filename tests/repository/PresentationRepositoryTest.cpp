/*
 * Tests PresentationRepository against a temporary store set up by StorageFixture. Each test
 * writes manifests directly, calls one repository operation, then checks the stored JSON, the raw
 * file bytes or the "slide" log channel. RepositoryTest swaps the process-wide engine event sink
 * for RecordEvent in SetUp and restores the previous sink in TearDown; events are recorded in a
 * global vector guarded by a mutex. ScriptedIdRepository overrides id generation so that id
 * collisions can be forced. The tests cover listing order, creation, saving, SaveMerge's workflow
 * and merge rules, scene access, cloning, promotion and deletion, and the default sink.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "config/ResolutionConfig.h"
#include "error/SentryInit.h"
#include "presentation/EngineEventSink.h"
#include "presentation/PresentationRepository.h"
#include "repository/RepositoryTestSupport.h"
#include "support/LogCapture.h"

using pexon::test::HasExactLine;
using pexon::test::LogCapture;

namespace fs = std::filesystem;
using json = nlohmann::json;
using repository_test::IsNewId;
using repository_test::ReadWholeFile;

namespace {

// Engine events sent by the repository during one test.
struct SentEvent {
  // Stored as std::string copies, so the record does not depend on the lifetime of the const char*
  // arguments the sink receives.
  std::string level;
  std::string category;
  std::string message;
  pexon::presentation::EngineEventExtras extras;
};
// Guards g_events. Tests take it when clearing the record and when reading it.
std::mutex g_events_mutex;
std::vector<SentEvent> g_events;

// Its signature matches the engine event sink, so SetUp can install its address directly.
void RecordEvent(const char* level, const char* category, const std::string& message,
                 const pexon::presentation::EngineEventExtras& extras) {
  std::lock_guard lock(g_events_mutex);
  g_events.push_back({level, category, message, extras});
}

// A repository whose new presentation ids come from a script.
class ScriptedIdRepository : public PresentationRepository {
 public:
  // The ids are handed out in the given order; the deque must not be empty.
  explicit ScriptedIdRepository(std::deque<std::string> ids) : ids_(std::move(ids)) {}

 protected:
  // The last id is never popped, so once one id remains every later call repeats it. A script of
  // {"taken"} therefore acts as a generator that always collides.
  std::string NewPresentationId() override {
    std::string id = ids_.front();
    if (ids_.size() > 1) ids_.pop_front();
    return id;
  }

 private:
  std::deque<std::string> ids_;
};

class RepositoryTest : public repository_test::StorageFixture {
 protected:
  // Storage is set up first. The record is cleared before the sink is installed, so no event from
  // an earlier test survives.
  void SetUp() override {
    StorageFixture::SetUp();
    std::lock_guard lock(g_events_mutex);
    g_events.clear();
    previousSink_ = pexon::presentation::SetEngineEventSink(&RecordEvent);
  }
  // The previous sink is restored before storage teardown, so later tests in the process, such as
  // the default-sink test, see the original sink.
  void TearDown() override {
    pexon::presentation::SetEngineEventSink(previousSink_);
    StorageFixture::TearDown();
  }

  static json Slide(const std::string& id, json layers) {
    return {{"id", id}, {"template", "template1"}, {"layers", std::move(layers)}};
  }
  // resource_hash is derived from the id, so Layer("content_bg_1") carries "h_content_bg_1".
  static json Layer(const std::string& layerId) {
    return {{"layer_id", layerId}, {"file_type", "image"}, {"resource_hash", "h_" + layerId}, {"resource_ext", "png"}};
  }
  // A stored manifest at the current version.
  void PutPresentation(const std::string& pid, json slides, json extra = json::object()) {
    json manifest = {{"id", pid},
                     {"title", "T " + pid},
                     {"createdAt", 100.0},
                     {"updatedAt", 200.0},
                     {"lastOpenedAt", 0.0},
                     {"manifestVersion", 6},
                     {"slides", std::move(slides)}};
    // update overwrites the defaults with extra; for example, {"manifestVersion", 5} replaces 6.
    manifest.update(extra);
    PutManifest(pid, manifest);
  }

  PresentationRepository repo_;
  pexon::presentation::EngineEventSink previousSink_ = nullptr;
};

// The expected order matches sorting, newest first, by the largest of lastOpenedAt, updatedAt and
// createdAt: 3000, 2000, 1500, 1000, 500. A manifest with a non-string title or non-list layers is
// skipped with an error line. The file that does not parse is also left out.
TEST_F(RepositoryTest, GetAllOrdersByRecencyAndSkipsWhatCannotBeMapped) {
  PutPresentation("openedYesterday", json::array(), {{"createdAt", 10.0}, {"updatedAt", 20.0}, {"lastOpenedAt", 1000.0}});
  PutPresentation("createdToday", json::array(), {{"createdAt", 2000.0}, {"updatedAt", 2000.0}, {"lastOpenedAt", 0.0}});
  PutPresentation("openedNow", json::array(), {{"createdAt", 1.0}, {"updatedAt", 1.0}, {"lastOpenedAt", 3000.0}});
  PutPresentation("onlyCreated", json::array(), {{"createdAt", 1500.0}, {"updatedAt", 0.0}, {"lastOpenedAt", 0.0}});
  PutPresentation("oldUpdate", json::array(), {{"createdAt", 5.0}, {"updatedAt", 500.0}, {"lastOpenedAt", 0.0}});
  // Content that cannot be mapped, of both kinds of failure, and a file that does not parse.
  PutPresentation("badTitle", json::array(), {{"title", 5}});
  PutPresentation("badSlide", json::array({{{"id", "s"}, {"layers", "not a list"}}}));
  PutManifestText("unparsable", "{");

  LogCapture log("slide");
  const std::vector<PresentationData> all = repo_.GetAll();
  std::vector<std::string> ids;
  for (const auto& p : all) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"openedNow", "createdToday", "onlyCreated", "openedYesterday", "oldUpdate"}));

  // Only the two mapping failures are counted. The file that does not parse produces no such
  // "skipped" line.
  int skipped = 0;
  for (const auto& line : log.Lines()) {
    if (line.rfind("error|GetAll: skipped pid=badTitle, its manifest cannot be mapped: ", 0) == 0 ||
        line.rfind("error|GetAll: skipped pid=badSlide, its manifest cannot be mapped: ", 0) == 0) {
      ++skipped;
    }
  }
  EXPECT_EQ(skipped, 2);
}

// An empty title is accepted. The stored defaults are library scope, standard policy, no slides
// and the current resolution.
TEST_F(RepositoryTest, CreateStoresAnEmptyLibraryPresentation) {
  const double before = PresentationRepository::GetCurrentTimestamp();
  const auto created = repo_.Create("");
  ASSERT_TRUE(created);
  EXPECT_TRUE(IsNewId(created->id));
  EXPECT_EQ(created->title, "");
  EXPECT_TRUE(created->resolution.empty());

  const json stored = Manifest(created->id);
  EXPECT_EQ(stored["title"], "");
  EXPECT_EQ(stored["scope"], "library");
  EXPECT_EQ(stored["workflowPolicy"], "standard");
  EXPECT_EQ(stored["slides"], json::array());
  // Both stamps come from the same instant, and lastOpenedAt starts at 0.
  EXPECT_EQ(stored["createdAt"], stored["updatedAt"]);
  EXPECT_GE(stored["createdAt"].get<double>(), before);
  EXPECT_EQ(stored["lastOpenedAt"], 0.0);
  EXPECT_EQ(stored["resolution"], GetResolutionString());
  EXPECT_EQ(stored["manifestVersion"], 6);
  // The slides folder exists from creation, before any scene is added.
  EXPECT_TRUE(fs::is_directory(ManifestFile(created->id).parent_path() / "slides"));
}

// Multiplied by 1000, the stamp is within 1e-3 of a whole number, meaning it carries no fraction
// below a millisecond.
TEST_F(RepositoryTest, TimestampsHaveMillisecondResolution) {
  const double now = PresentationRepository::GetCurrentTimestamp();
  const double ms = now * 1000.0;
  EXPECT_NEAR(ms, std::round(ms), 1e-3);
}

// Create skips two collisions with "taken" and settles on "fresh1". Clone copies that new "fresh1"
// and skips one collision.
TEST_F(RepositoryTest, CreateAndCloneNeverTakeAnIdInUse) {
  PutPresentation("taken", json::array({Slide("s1", json::array())}));
  const std::string before = ReadWholeFile(ManifestFile("taken"));

  ScriptedIdRepository collides({"taken", "taken", "fresh1"});
  const auto created = collides.Create("new");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->id, "fresh1");

  ScriptedIdRepository cloneCollides({"taken", "fresh2"});
  const auto copy = cloneCollides.Clone("fresh1", "");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->id, "fresh2");

  // A generator that only ever yields a used id makes both calls give up and return empty, and the
  // existing "taken" manifest is not overwritten.
  ScriptedIdRepository alwaysTaken({"taken"});
  EXPECT_FALSE(alwaysTaken.Create("x"));
  EXPECT_FALSE(alwaysTaken.Clone("fresh1", "x"));
  EXPECT_EQ(ReadWholeFile(ManifestFile("taken")), before);
}

TEST_F(RepositoryTest, SaveStampsTheCurrentResolution) {
  PresentationData p;
  p.id = "p";
  p.title = "Title";
  // This resolution is discarded; Save stores GetResolutionString() instead.
  p.resolution = "1x1";
  ASSERT_TRUE(repo_.Save(p));
  EXPECT_EQ(Manifest("p")["resolution"], GetResolutionString());
  EXPECT_FALSE(repo_.Save(PresentationData{}));  // no id, no file
}

// The Quick Recording rules of SaveMerge.
TEST_F(RepositoryTest, SaveMergeWorkflowRules) {
  const json oneSlide = json::array({Slide("s1", json::array())});
  const json twoSlides = json::array({Slide("s1", json::array()), Slide("s2", json::array())});
  const json session = {{"workflowPolicy", "quickRecording"}, {"scope", "session"}, {"sessionId", "rec-1"}};
  auto incoming = [](const json& policy, const json& slides) {
    json object = {{"id", "p"}, {"title", "T"}, {"slides", slides}};
    object.update(policy);
    return object;
  };
  struct Case {
    const char* name;
    bool stored;             // a stored manifest exists
    json storedSlides;       // its slides
    json storedPolicy;       // its workflow members
    json request;
    bool accepted;
  };
  // Per the cases, a Quick Recording save is accepted onto a stored presentation with no slides,
  // or onto one that is already a session, when it carries quickRecording, scope "session", a
  // sessionId and exactly one slide. A stored session may not be saved as standard or without a
  // policy, and an unknown policy is rejected. Standard saves are accepted, for stored and new
  // presentations alike.
  const std::vector<Case> cases = {
      {"session from a fresh empty presentation", true, json::array(), json::object(), incoming(session, oneSlide), true},
      {"session onto a presentation with slides", true, oneSlide, json::object(), incoming(session, oneSlide), false},
      {"session for a presentation not stored", false, json::array(), json::object(), incoming(session, oneSlide), false},
      {"session with two slides", true, json::array(), json::object(), incoming(session, twoSlides), false},
      {"session without a session id", true, json::array(), json::object(),
       incoming({{"workflowPolicy", "quickRecording"}, {"scope", "session"}}, oneSlide), false},
      {"session with library scope", true, json::array(), json::object(),
       incoming({{"workflowPolicy", "quickRecording"}, {"sessionId", "r"}}, oneSlide), false},
      {"session saved as standard", true, oneSlide, session, incoming({{"workflowPolicy", "standard"}}, oneSlide), false},
      {"session saved without a policy", true, oneSlide, session, incoming(json::object(), oneSlide), false},
      {"session saved as a session", true, oneSlide, session, incoming(session, oneSlide), true},
      {"unknown policy", true, json::array(), json::object(), incoming({{"workflowPolicy", "draft"}}, oneSlide), false},
      {"standard save of a standard presentation", true, oneSlide, json::object(),
       incoming(json::object(), twoSlides), true},
      {"standard save of a new presentation", false, json::array(), json::object(), incoming(json::object(), oneSlide),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The presentations folder is wiped so each case starts only from its own stored state.
    fs::remove_all(Root() / "presentations", ec);
    if (c.stored) PutPresentation("p", c.storedSlides, c.storedPolicy);
    // The bytes are kept so a rejected save can be shown to leave the file exactly as it was.
    const std::string before = c.stored ? ReadWholeFile(ManifestFile("p")) : std::string();

    LogCapture log("slide");
    EXPECT_EQ(repo_.SaveMerge("p", c.request), c.accepted);
    // Every rejection logs this exact warning, and acceptances never do.
    EXPECT_EQ(HasExactLine(log.Lines(), "warning|SaveMerge: rejected Quick Recording workflow mutation pid=p"), !c.accepted);
    if (c.accepted) {
      const json stored = Manifest("p");
      // A request with no workflowPolicy is stored as "standard".
      EXPECT_EQ(stored["workflowPolicy"], c.request.value("workflowPolicy", "standard"));
      EXPECT_EQ(stored["slides"].size(), c.request["slides"].size());
    } else if (c.stored) {
      EXPECT_EQ(ReadWholeFile(ManifestFile("p")), before);
    } else {
      EXPECT_FALSE(fs::exists(ManifestFile("p")));
    }
  }
}

// The expected log counts trace the four slides. layers_preserved=1 is s1, which omits layers.
// layers_explicit=3 is s2, s3 and s4. meta_preserved=2 is s1 and s2, whose stored meta objects
// win. transport_preserved=1 is the loop_enabled that s2 leaves out.
TEST_F(RepositoryTest, SaveMergeKeepsServerOwnedPartsOfStoredSlides) {
  json stored1 = Slide("s1", json::array({Layer("content_overlay_1"), Layer("content_bg_1")}));
  stored1["layers"][0]["loop_enabled"] = false;
  stored1["layers"][1]["loop_enabled"] = false;
  stored1["parked_layers"] = json::array({Layer("content_overlay_2")});
  stored1["meta"] = {{"notes", "server notes"}};
  json stored2 = Slide("s2", json::array({Layer("content_overlay_1")}));
  stored2["layers"][0]["loop_enabled"] = false;
  stored2["meta"] = {{"notes", "old"}};
  json stored3 = Slide("s3", json::array());
  stored3["meta"] = "not an object";
  PutPresentation("p", json::array({stored1, stored2, stored3}));

  // s1 has no "layers" key, which is different from an empty list.
  json s1 = {{"id", "s1"}, {"template", "template1"}, {"meta", {{"notes", "client edit"}}}};
  json s2 = Slide("s2", json::array({Layer("content_overlay_1"), Layer("content_bg_1")}));
  json s3 = Slide("s3", json::array({Layer("content_overlay_1")}));
  s3["layers"][0]["loop_enabled"] = true;
  s3["meta"] = {{"notes", "dropped"}};
  json s4 = Slide("s4", json::array());
  s4["meta"] = {{"notes", "new slide notes"}};
  const json request = {{"id", "p"}, {"title", "T"}, {"createdAt", 1.0}, {"updatedAt", 2.0},
                        {"slides", {s1, s2, s3, s4}}};

  LogCapture log("slide");
  ASSERT_TRUE(repo_.SaveMerge("p", request));
  EXPECT_TRUE(HasExactLine(log.Lines(),
                      "info|SaveMerge: pid=p slides=4 layers_preserved=1 layers_explicit=3 meta_preserved=2 "
                      "transport_preserved=1"));

  const json slides = Manifest("p")["slides"];
  ASSERT_EQ(slides.size(), 4u);
  // s1 sent without layers: the stored layers and parked layers stay, as does the stored meta.
  ASSERT_EQ(slides[0]["layers"].size(), 2u);
  EXPECT_EQ(slides[0]["layers"][0]["layer_id"], "content_overlay_1");
  EXPECT_EQ(slides[0]["layers"][0]["loop_enabled"], false);
  ASSERT_EQ(slides[0]["parked_layers"].size(), 1u);
  EXPECT_EQ(slides[0]["parked_layers"][0]["layer_id"], "content_overlay_2");
  EXPECT_EQ(slides[0]["meta"]["notes"], "server notes");
  // s2 sent with layers that leave out loop_enabled: the stored value comes back where it existed.
  ASSERT_EQ(slides[1]["layers"].size(), 2u);
  EXPECT_EQ(slides[1]["layers"][0]["loop_enabled"], false);
  EXPECT_EQ(slides[1]["layers"][1].value("loop_enabled", true), true);
  EXPECT_EQ(slides[1]["meta"]["notes"], "old");
  // s3: the client's own loop_enabled wins; a stored slide without meta object drops the client's meta.
  EXPECT_EQ(slides[2]["layers"][0].value("loop_enabled", true), true);
  // Here the stored meta is a string, not an object. The check only requires that the client's
  // notes "dropped" are not what is stored.
  EXPECT_NE(slides[2].value("meta", json::object()).value("notes", ""), "dropped");
  // s4 is new: its meta is stored as sent.
  EXPECT_EQ(slides[3]["meta"]["notes"], "new slide notes");

  // SaveMerge does not stamp updatedAt: the merged document's value is stored.
  EXPECT_EQ(Manifest("p")["updatedAt"], 2.0);
}

// A slide that is new to the stored document and has no layers key makes the whole save fail,
// whether it has an unknown id or no id. The file stays unchanged, and exactly one error event
// names pid and sid.
TEST_F(RepositoryTest, SaveMergeRefusesANewSlideWithoutLayers) {
  PutPresentation("p", json::array({Slide("s1", json::array({Layer("content_overlay_1")}))}));
  const std::string before = ReadWholeFile(ManifestFile("p"));
  const std::vector<json> newSlides = {
      {{"id", "s9"}, {"template", "template1"}},
      {{"template", "template1"}},
  };
  for (const json& slide : newSlides) {
    SCOPED_TRACE(slide.dump());
    {
      // Cleared on each pass, so the size check counts only this pass's event.
      std::lock_guard lock(g_events_mutex);
      g_events.clear();
    }
    // For the slide without an id, sid is "", so the expected log line has two spaces after "new
    // slide".
    const std::string sid = slide.value("id", "");
    LogCapture log("slide");
    const json request = {{"id", "p"}, {"slides", {{{"id", "s1"}}, slide}}};
    EXPECT_FALSE(repo_.SaveMerge("p", request));
    EXPECT_TRUE(HasExactLine(log.Lines(), "error|SaveMerge: rejecting new slide " + sid +
                                         " because layers are omitted and no on-disk predecessor exists; pid=p"));
    EXPECT_EQ(ReadWholeFile(ManifestFile("p")), before);
    std::lock_guard lock(g_events_mutex);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].level, "error");
    EXPECT_EQ(g_events[0].category, "presentation.savemerge");
    EXPECT_EQ(g_events[0].message, "Rejected new slide with omitted layers and no on-disk predecessor");
    EXPECT_EQ(g_events[0].extras, (pexon::presentation::EngineEventExtras{{"pid", "p"}, {"sid", sid}}));
  }

  // A new slide whose layers are an empty list is stored.
  EXPECT_TRUE(repo_.SaveMerge("p", {{"id", "p"}, {"slides", {{{"id", "s1"}}, Slide("s9", json::array())}}}));
  EXPECT_EQ(Manifest("p")["slides"].size(), 2u);
}

// Invalid content raises std::invalid_argument with pid and sid in the message, and sid is
// "<unknown>" when the id is not a string. A stored manifest whose layers are not a list also
// raises, even though the request itself is valid. No file is written in any case.
TEST_F(RepositoryTest, SaveMergeRaisesForInvalidSlidesAndWritesNothing) {
  PutPresentation("good", json::array({Slide("s1", json::array())}));
  json badStored = Slide("s1", json::array());
  badStored["layers"] = "not a list";
  PutPresentation("bad", json::array({badStored}));
  const std::string goodBefore = ReadWholeFile(ManifestFile("good"));
  const std::string badBefore = ReadWholeFile(ManifestFile("bad"));

  struct Case {
    std::string pid;
    json slides;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"good", json::array({{{"id", "s1"}, {"layers", {1}}}}), "Invalid scene content (pid=good sid=s1): layers entries must be objects"},
      {"good", json::array({{{"id", 5}, {"parked_layers", "x"}}}), "Invalid scene content (pid=good sid=<unknown>): parked_layers must be a list"},
      {"bad", json::array({Slide("s1", json::array())}), "Invalid scene content (pid=bad sid=s1): layers must be a list"},
  };
  for (const Case& c : cases) {
    try {
      repo_.SaveMerge(c.pid, {{"id", c.pid}, {"slides", c.slides}});
      // Reached only when SaveMerge returns instead of throwing. Any other exception type escapes
      // the try and fails the test.
      ADD_FAILURE() << "no exception for " << c.slides.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(ReadWholeFile(ManifestFile("good")), goodBefore);
  EXPECT_EQ(ReadWholeFile(ManifestFile("bad")), badBefore);
}

TEST_F(RepositoryTest, SaveMergeUpgradesFromTheStoredVersion) {
  // "content_right" is renamed only for documents older than version 3; a slot the template
  // lacks is not carried by the mapping.
  const json request = {{"id", "p"}, {"slides", {Slide("s1", json::array({Layer("content_right")}))}}};

  // With a stored slide s1 at version 5, the sent content_right layer is left out of the result.
  PutPresentation("p", json::array({Slide("s1", json::array())}), {{"manifestVersion", 5}});
  ASSERT_TRUE(repo_.SaveMerge("p", request));
  EXPECT_EQ(Manifest("p")["slides"][0]["layers"], json::array());

  std::error_code ec;
  fs::remove_all(Root() / "presentations", ec);
  // With s1 absent from the stored document, the same layer comes back as content_overlay_2. The
  // result is stamped version 6 with the current resolution.
  PutPresentation("p", json::array(), {{"manifestVersion", 5}});
  ASSERT_TRUE(repo_.SaveMerge("p", request));
  const json stored = Manifest("p");
  ASSERT_EQ(stored["slides"][0]["layers"].size(), 1u);
  EXPECT_EQ(stored["slides"][0]["layers"][0]["layer_id"], "content_overlay_2");
  EXPECT_EQ(stored["manifestVersion"], 6);
  EXPECT_EQ(stored["resolution"], GetResolutionString());
}

// The pid argument decides where the save lands and what id is stored; the object's own "id" is
// ignored. The presentation it names is not touched.
TEST_F(RepositoryTest, SaveMergeStoresUnderItsOwnPresentationWhateverIdTheObjectNames) {
  PutPresentation("other", json::array({Slide("s1", json::array())}));
  const std::string otherBefore = ReadWholeFile(ManifestFile("other"));
  PutPresentation("p", json::array());
  ASSERT_TRUE(repo_.SaveMerge("p", {{"id", "other"}, {"title", "mine"}, {"slides", json::array()}}));
  EXPECT_EQ(Manifest("p")["id"], "p");
  EXPECT_EQ(Manifest("p")["title"], "mine");
  EXPECT_EQ(ReadWholeFile(ManifestFile("other")), otherBefore);
}

TEST_F(RepositoryTest, TitleAndOpeningStamps) {
  PutPresentation("p", json::array());
  // Recording an opening leaves updatedAt at 200, while a title change advances it.
  ASSERT_TRUE(repo_.UpdateLastOpenedAt("p", 1234.5));
  EXPECT_EQ(Manifest("p")["lastOpenedAt"], 1234.5);
  EXPECT_EQ(Manifest("p")["updatedAt"], 200.0);

  ASSERT_TRUE(repo_.UpdateTitle("p", "New"));
  EXPECT_EQ(Manifest("p")["title"], "New");
  EXPECT_GT(Manifest("p")["updatedAt"].get<double>(), 200.0);

  // Unknown pids return false and do not create a manifest.
  EXPECT_FALSE(repo_.UpdateTitle("missing", "x"));
  EXPECT_FALSE(repo_.UpdateLastOpenedAt("missing", 1));
  EXPECT_FALSE(fs::exists(ManifestFile("missing")));
}

// A standard presentation is refused with a warning and left byte-identical. A session is promoted
// to library scope and standard policy, takes the new title, and loses sessionId from the stored
// manifest. updatedAt and lastOpenedAt share one new stamp.
TEST_F(RepositoryTest, PromoteSessionOnlyPromotesSessions) {
  PutPresentation("std", json::array());
  const std::string before = ReadWholeFile(ManifestFile("std"));
  LogCapture log("slide");
  EXPECT_FALSE(repo_.PromoteSession("std", "x"));
  EXPECT_TRUE(HasExactLine(log.Lines(), "warning|PromoteSession: pid=std is not a Quick Recording session"));
  EXPECT_EQ(ReadWholeFile(ManifestFile("std")), before);
  EXPECT_FALSE(repo_.PromoteSession("missing", "x"));

  PutPresentation("rec", json::array({Slide("s1", json::array())}),
                  {{"workflowPolicy", "quickRecording"}, {"scope", "session"}, {"sessionId", "r1"}});
  const auto promoted = repo_.PromoteSession("rec", "Keeper");
  ASSERT_TRUE(promoted);
  EXPECT_EQ(promoted->title, "Keeper");
  EXPECT_EQ(promoted->scope, "library");
  EXPECT_EQ(promoted->workflowPolicy, "standard");
  EXPECT_EQ(promoted->sessionId, "");
  EXPECT_EQ(promoted->updatedAt, promoted->lastOpenedAt);
  EXPECT_GT(promoted->updatedAt, 200.0);
  EXPECT_FALSE(Manifest("rec").contains("sessionId"));
}

// A clone gets a new id and fresh, distinct slide ids, each pointing at the copy. Its default
// title is "Copy of " plus the source title, and lastOpenedAt resets to 0. tagIds, resolution and
// layers are copied as stored. Missing sources and sessions cannot be cloned.
TEST_F(RepositoryTest, CloneCopiesWithNewIdsAndRefusesSessions) {
  PutPresentation("src", json::array({Slide("s1", json::array({Layer("content_overlay_1")})), Slide("s2", json::array())}),
                  {{"lastOpenedAt", 900.0}, {"tagIds", {"t1"}}, {"resolution", "1280x720"}});
  const auto copy = repo_.Clone("src", "");
  ASSERT_TRUE(copy);
  EXPECT_TRUE(IsNewId(copy->id));
  EXPECT_EQ(copy->title, "Copy of T src");
  EXPECT_EQ(copy->lastOpenedAt, 0);
  ASSERT_EQ(copy->slides.size(), 2u);
  EXPECT_TRUE(IsNewId(copy->slides[0].id));
  EXPECT_TRUE(IsNewId(copy->slides[1].id));
  EXPECT_NE(copy->slides[0].id, copy->slides[1].id);
  EXPECT_EQ(copy->slides[0].presentationId, copy->id);

  const json stored = Manifest(copy->id);
  EXPECT_EQ(stored["id"], copy->id);
  EXPECT_EQ(stored["tagIds"], json::array({"t1"}));
  EXPECT_EQ(stored["resolution"], "1280x720");
  EXPECT_EQ(stored["slides"][0]["layers"][0]["layer_id"], "content_overlay_1");

  EXPECT_EQ(repo_.Clone("src", "Named")->title, "Named");
  EXPECT_FALSE(repo_.Clone("missing", ""));
  PutPresentation("rec", json::array({Slide("s1", json::array())}),
                  {{"workflowPolicy", "quickRecording"}, {"scope", "session"}, {"sessionId", "r1"}});
  EXPECT_FALSE(repo_.Clone("rec", ""));
}

TEST_F(RepositoryTest, ScenesAreReadUnderTheLock) {
  PutPresentation("p", json::array({Slide("s1", json::array({Layer("content_overlay_1")}))}));
  int calls = 0;
  // The callback runs once, with the scene and its owning presentation id filled in.
  EXPECT_TRUE(repo_.WithScene("p", "s1", [&](const SceneData& scene) {
    ++calls;
    EXPECT_EQ(scene.id, "s1");
    EXPECT_EQ(scene.presentationId, "p");
  }));
  EXPECT_EQ(calls, 1);

  LogCapture log("slide");
  EXPECT_FALSE(repo_.GetScene("p", "nope"));
  EXPECT_TRUE(HasExactLine(log.Lines(), "error|[PresentationRepository] Scene not found: nope"));
  // Taking the count here shows that a missing presentation adds no log line, unlike a missing
  // scene.
  const size_t linesBefore = log.Lines().size();
  EXPECT_FALSE(repo_.GetScene("missing", "s1"));
  EXPECT_EQ(log.Lines().size(), linesBefore);

  PutManifest("noSlides", {{"id", "noSlides"}});
  EXPECT_FALSE(repo_.GetScene("noSlides", "s1"));
  EXPECT_TRUE(HasExactLine(log.Lines(), "error|[PresentationRepository] No slides array in manifest"));
  EXPECT_TRUE(repo_.GetScene("p", "s1"));
}

TEST_F(RepositoryTest, AddAndDeleteScenes) {
  // The manifest has no slides array. AddScene creates one, uses "template1" when given an empty
  // template name, stores only id, template and an empty layers list, advances updatedAt past 1.0
  // and makes the scene's folder.
  PutManifest("bare", {{"id", "bare"}, {"updatedAt", 1.0}});
  const auto added = repo_.AddScene("bare", "");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->type, "SLIDE");
  EXPECT_EQ(added->templateName, "template1");
  EXPECT_EQ(added->presentationId, "bare");
  json stored = Manifest("bare");
  ASSERT_EQ(stored["slides"].size(), 1u);
  EXPECT_EQ(stored["slides"][0], json({{"id", added->id}, {"template", "template1"}, {"layers", json::array()}}));
  EXPECT_GT(stored["updatedAt"].get<double>(), 1.0);
  EXPECT_TRUE(fs::is_directory(ManifestFile("bare").parent_path() / "slides" / added->id));
  EXPECT_EQ(repo_.AddScene("bare", "front_only")->templateName, "front_only");

  PutPresentation("p", json::array({Slide("a", json::array()), Slide("x", json::array()), Slide("b", json::array()),
                                    Slide("x", json::array())}));
  // Both slides with id "x" are removed, and the order of the rest is kept.
  ASSERT_TRUE(repo_.DeleteScene("p", "x"));
  stored = Manifest("p");
  ASSERT_EQ(stored["slides"].size(), 2u);
  EXPECT_EQ(stored["slides"][0]["id"], "a");
  EXPECT_EQ(stored["slides"][1]["id"], "b");
  const double stamped = stored["updatedAt"].get<double>();
  EXPECT_GT(stamped, 200.0);
  // Deleting an id that is not present still returns true and changes nothing.
  EXPECT_TRUE(repo_.DeleteScene("p", "absent"));
  EXPECT_EQ(Manifest("p")["slides"].size(), 2u);

  PutPresentation("rec", json::array({Slide("s1", json::array())}),
                  {{"workflowPolicy", "quickRecording"}, {"scope", "session"}, {"sessionId", "r1"}});
  const std::string recBefore = ReadWholeFile(ManifestFile("rec"));
  // Session presentations refuse both adding and deleting scenes, and their file stays
  // byte-identical.
  EXPECT_FALSE(repo_.AddScene("rec", ""));
  EXPECT_FALSE(repo_.DeleteScene("rec", "s1"));
  EXPECT_EQ(ReadWholeFile(ManifestFile("rec")), recBefore);
  EXPECT_FALSE(repo_.AddScene("missing", ""));
  EXPECT_FALSE(repo_.DeleteScene("missing", "s1"));
}

TEST_F(RepositoryTest, DeleteRemovesThePresentationFolder) {
  PutPresentation("p", json::array());
  EXPECT_TRUE(repo_.Delete("p"));
  EXPECT_FALSE(fs::exists(ManifestFile("p").parent_path()));
  // A second delete finds nothing and returns false. A pid that steps out of the store with "../"
  // is refused.
  EXPECT_FALSE(repo_.Delete("p"));
  EXPECT_FALSE(repo_.Delete("../escape"));
}

}  // namespace

namespace {

TEST(EngineEvents, GoToTheCrashReporterByDefault) {
  // Installing nullptr returns the sink in place before it, which must be CaptureEngineEvent. That
  // holds only because RepositoryTest restores the sink in TearDown; the sink is then put back.
  const auto previous = pexon::presentation::SetEngineEventSink(nullptr);
  EXPECT_EQ(previous, &CaptureEngineEvent);
  pexon::presentation::SetEngineEventSink(previous);
}

}  // namespace
