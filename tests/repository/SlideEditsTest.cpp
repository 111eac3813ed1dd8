// Slide and layer edits of the repository on a private storage folder.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "presentation/DocumentPageService.h"
#include "presentation/PresentationRepository.h"
#include "repository/RepositoryTestSupport.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;
using json = nlohmann::json;
using repository_test::ReadWholeFile;

namespace {

// Every DocEntry and DocLayer uses this resource hash, so they all count as one document; page
// turns and shown-page lookups match layers by it.
constexpr const char* kDoc = "d0c";  // a document shown on several slides

// A stored image entry in raw manifest form, named from its id: "content_bg_1" gives
// "content_bg_1.png".
json FileEntry(const std::string& id, const std::string& hash) {
  return {{"layer_id", id}, {"file_type", "image"}, {"file_name", id + ".png"}, {"resource_hash", hash},
          {"resource_ext", "png"}};
}

// A stored nine-page document entry; extra is merged into meta after the defaults, so it can add
// current_clip or page_clips or override current_page.
json DocEntry(const std::string& id, int page, json extra = json::object()) {
  json meta = {{"is_multipage", true}, {"current_page", page}, {"page_count", 9}};
  meta.update(extra);
  return {{"layer_id", id}, {"file_type", "pdf"}, {"file_name", "deck.pdf"}, {"resource_hash", kDoc},
          {"resource_ext", "png"}, {"meta", meta}};
}

// The SceneLayer form that SetLayer takes, unlike the raw JSON entries seeded with Put.
SceneLayer ImageLayer(const std::string& hash) {
  SceneLayer layer;
  layer.fileType = "image";
  layer.fileName = "pic.png";
  layer.resourceHash = hash;
  layer.resourceExt = "png";
  return layer;
}

// A document layer asking for page 1; clips maps a page number to that page's clip count.
SceneLayer DocLayer(std::map<int, int> clips = {}) {
  SceneLayer layer;
  layer.fileType = "pdf";
  layer.fileName = "deck.pdf";
  layer.resourceHash = kDoc;
  layer.resourceExt = "png";
  layer.isMultipage = true;
  layer.currentPage = 1;
  layer.pageCount = 9;
  layer.pageClips = std::move(clips);
  return layer;
}

class SlideEditsTest : public repository_test::StorageFixture {
 protected:
  // The installed page service may hold lambdas that point at a test's local FakePages, so it is
  // reset before the base class restores the storage root.
  void TearDown() override {
    pexon::presentation::SetDocumentPageService({});
    StorageFixture::TearDown();
  }
  // A vector, so that one slide in braces is a list of one on every compiler (a json in braces
  // around one json may be taken as a copy of it).
  void Put(std::vector<json> slides) {
    // updatedAt is seeded as 2.0 so a test can tell whether an edit restamped it by comparing
    // against 2.0.
    PutManifest("p", {{"id", "p"}, {"title", "T"}, {"createdAt", 1.0}, {"updatedAt", 2.0}, {"lastOpenedAt", 0.0},
                      {"manifestVersion", 6}, {"slides", json(std::move(slides))}});
  }
  // extra is merged last, so it can add slide-level members such as webcam_presets or meta.
  static json Slide(const std::string& id, json layers, json extra = json::object()) {
    json slide = {{"id", id}, {"template", "template1"}, {"layers", std::move(layers)}};
    slide.update(extra);
    return slide;
  }
  // Turns a braced list into an array, so Slide("s", {entry}) holds a list of one entry rather
  // than the entry itself.
  static json Slide(const std::string& id, std::initializer_list<json> layers, json extra = json::object()) {
    return Slide(id, json(std::vector<json>(layers)), std::move(extra));
  }
  // Reads the file again on each call, so it shows what was written; null when no slide has the
  // id.
  json StoredSlide(const std::string& sid) {
    const json manifest = Manifest("p");
    for (const json& slide : manifest["slides"]) {
      if (slide["id"] == sid) return slide;
    }
    return nullptr;
  }
  // Null when the slide or the layer is missing, which tests use to check that a slot was removed.
  json StoredEntry(const std::string& sid, const std::string& layerId) {
    const json slide = StoredSlide(sid);
    if (!slide.is_object()) return nullptr;
    for (const json& entry : slide["layers"]) {
      if (entry["layer_id"] == layerId) return entry;
    }
    return nullptr;
  }
  // The raw bytes, compared before and after to prove that a refused edit wrote nothing.
  std::string Text() { return ReadWholeFile(ManifestFile("p")); }

  // Like storage_, built before SetUp points the storage root at this test's folder.
  PresentationRepository repo_;
};

// An empty slot gets a new entry at the end of the list and replaced is null. A filled slot is
// replaced in place: the style settings survive, while placement and capture members are dropped.
TEST_F(SlideEditsTest, SetLayerAppendsToAnEmptySlotAndReplacesAFilledOneKeepingItsSettings) {
  json filled = FileEntry("content_overlay_1", "old");
  filled.update({{"size_preset", "large"}, {"clip_shape", "circle"}, {"flip_h", true}, {"x", 5}, {"y", 6},
                 {"width", 70}, {"height", 80}, {"fit", "cover"}, {"url", "http://x"}, {"window_title", "w"},
                 {"monitor_device_id", "m"}});
  Put({Slide("s", {filled})});

  const auto added = repo_.SetLayer("p", "s", "content_bg_1", ImageLayer("new1"), nullptr);
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->replaced.is_null());
  EXPECT_EQ(added->layer["layer_id"], "content_bg_1");
  EXPECT_EQ(StoredSlide("s")["layers"].back()["resource_hash"], "new1");

  const auto replaced = repo_.SetLayer("p", "s", "content_overlay_1", ImageLayer("new2"), nullptr);
  ASSERT_TRUE(replaced);
  // replaced holds only the old file members: no layer_id and none of the kept settings.
  EXPECT_EQ(replaced->replaced, (json{{"file_type", "image"}, {"file_name", "content_overlay_1.png"},
                                      {"resource_hash", "old"}, {"resource_ext", "png"}}));
  const json entry = StoredEntry("s", "content_overlay_1");
  EXPECT_EQ(entry, replaced->layer);
  EXPECT_EQ(entry["resource_hash"], "new2");
  for (const char* kept : {"size_preset", "clip_shape", "flip_h"}) EXPECT_TRUE(entry.contains(kept)) << kept;
  for (const char* gone : {"x", "y", "width", "height", "fit", "url", "window_title", "monitor_device_id"}) {
    EXPECT_FALSE(entry.contains(gone)) << gone;
  }
  // Any successful SetLayer restamps updatedAt beyond the seeded 2.0.
  EXPECT_GT(Manifest("p")["updatedAt"].get<double>(), 2.0);
}

// Which capture members are stored depends on fileType: a screen keeps its monitor members but not
// windowTitle. A window replacing that screen drops the monitor members.
TEST_F(SlideEditsTest, SetLayerStoresTheCaptureMembersOfItsKind) {
  Put({Slide("s", json::array())});
  SceneLayer screen = ImageLayer("");
  screen.fileType = "screen";
  screen.monitorDeviceId = "dev";
  screen.monitorGdiName = "gdi";
  screen.monitorFriendlyName = "Main";
  screen.windowTitle = "ignored";
  ASSERT_TRUE(repo_.SetLayer("p", "s", "content_bg_1", screen, nullptr));
  json entry = StoredEntry("s", "content_bg_1");
  EXPECT_EQ(entry["monitor_device_id"], "dev");
  EXPECT_EQ(entry["monitor_friendly_name"], "Main");
  EXPECT_FALSE(entry.contains("window_title"));

  SceneLayer window = ImageLayer("");
  window.fileType = "window";
  window.windowHandleId = "42";
  window.windowTitle = "Editor";
  window.windowProcessName = "ed";
  ASSERT_TRUE(repo_.SetLayer("p", "s", "content_bg_1", window, nullptr));
  entry = StoredEntry("s", "content_bg_1");
  EXPECT_EQ(entry["window_title"], "Editor");
  EXPECT_FALSE(entry.contains("monitor_device_id"));
}

// The default differs by kind: on for an image, off for a document, and only a differing value is
// stored. For example, an image with loop false stores false. Switching it to true through
// UpdateLayerLoop removes the member again.
TEST_F(SlideEditsTest, LoopFlagIsStoredOnlyWhenItDiffersFromTheDefault) {
  struct Case {
    bool document;
    bool loop;
    json stored;  // null: no member
  };
  const std::vector<Case> cases = {{false, true, nullptr}, {false, false, false}, {true, true, true}, {true, false, nullptr}};
  for (const Case& c : cases) {
    Put({Slide("s", json::array())});
    const json data = {{"loop_enabled", c.loop}};
    ASSERT_TRUE(repo_.SetLayer("p", "s", "content_bg_1", c.document ? DocLayer() : ImageLayer("v"), &data));
    const json entry = StoredEntry("s", "content_bg_1");
    EXPECT_EQ(entry.value("loop_enabled", json()), c.stored) << c.document << c.loop;
    // The loop command applies the same rule.
    ASSERT_TRUE(repo_.UpdateLayerLoop("p", "s", "content_bg_1", !c.loop));
    // The toggle flips each case, so the member is present exactly when nothing was stored before.
    EXPECT_EQ(StoredEntry("s", "content_bg_1").contains("loop_enabled"), c.stored.is_null());
  }
  // An unknown slot gives false instead of adding an entry.
  EXPECT_FALSE(repo_.UpdateLayerLoop("p", "s", "no_such_slot", true));
}

// loop_enabled must be a JSON boolean: the number 1 is refused with false and an error line naming
// its type, and the file stays unchanged.
TEST_F(SlideEditsTest, SetLayerRefusesALoopFlagOfAnotherTypeWithoutWriting) {
  Put({Slide("s", json::array())});
  const std::string before = Text();
  LogCapture log("slide");
  const json data = {{"loop_enabled", 1}};
  EXPECT_FALSE(repo_.SetLayer("p", "s", "content_bg_1", ImageLayer("v"), &data));
  EXPECT_EQ(Text(), before);
  const auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  // Captured lines have the form level|message.
  EXPECT_EQ(lines.back(), "error|SetLayer: invalid loop_enabled type pid=p sid=s layer_id=content_bg_1 type=number");
}

// A generated entry is stored as sent, plus layer_id and minus loop_enabled. The file entry it
// replaces is still returned in replaced.
TEST_F(SlideEditsTest, GeneratedContentIsStoredAsSentAndMustMap) {
  Put({Slide("s", {FileEntry("content_bg_1", "h")})});
  const json text = {{"source", "generated"}, {"kind", "text"}, {"extras_id", "text_box"}, {"text", "Hi"},
                     {"loop_enabled", true}};
  const auto written = repo_.SetLayer("p", "s", "content_bg_1", SceneLayer{}, &text);
  ASSERT_TRUE(written);
  json expected = text;
  expected.erase("loop_enabled");
  expected["layer_id"] = "content_bg_1";
  EXPECT_EQ(StoredEntry("s", "content_bg_1"), expected);
  EXPECT_EQ(written->replaced["resource_hash"], "h");

  // A key of the wrong type would make the slide unreadable: refused, nothing written.
  const std::string before = Text();
  json bad = text;
  bad["kind"] = 3;
  bad.erase("loop_enabled");
  // A non-string kind throws rather than returning false; the file is untouched and the slide
  // still loads.
  EXPECT_ANY_THROW(repo_.SetLayer("p", "s", "content_bg_1", SceneLayer{}, &bad));
  EXPECT_EQ(Text(), before);
  EXPECT_TRUE(repo_.GetScene("p", "s"));
}

// Slide a shows the document at page 4, clip 2, so a new layer on slide b opens at page 4, not its
// own page 1. Clip 2 is kept when the new layer records 3 clips for page 4. It falls back to 0
// when it records 1 clip or none.
TEST_F(SlideEditsTest, ADocumentShownElsewhereOpensAtItsShownPage) {
  struct Case {
    std::map<int, int> clips;
    int expectedClip;
  };
  for (const Case& c : std::vector<Case>{{{{4, 3}}, 2}, {{{4, 1}}, 0}, {{}, 0}}) {
    Put({Slide("a", {DocEntry("content_bg_1", 4, {{"current_clip", 2}, {"page_clips", {{"4", 3}}}})}),
         Slide("b", json::array())});
    const auto written = repo_.SetLayer("p", "b", "content_overlay_1", DocLayer(c.clips), nullptr);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->layer["meta"]["current_page"], 4);
    EXPECT_EQ(written->layer["meta"].value("current_clip", 0), c.expectedClip);
  }
}

// Clearing a file slot blanks its file members and keeps size_preset. It drops
// generated_content_key and meta, and returns the old entry. A generated slot is removed outright.
TEST_F(SlideEditsTest, ClearLayerEmptiesEachKindOfSlot) {
  json file = FileEntry("content_bg_1", "h");
  file.update({{"size_preset", "large"}, {"generated_content_key", "k"}, {"meta", {{"current_page", 2}}}});
  const json generated = {{"layer_id", "content_overlay_1"}, {"source", "generated"}, {"kind", "text"},
                          {"extras_id", "text_box"}};
  Put({Slide("s", {file, generated}), {{"id", "bare"}, {"template", "template1"}}});

  const auto fromFile = repo_.ClearLayer("p", "s", "content_bg_1");
  ASSERT_TRUE(fromFile);
  EXPECT_EQ((*fromFile)["resource_hash"], "h");
  const json cleared = StoredEntry("s", "content_bg_1");
  EXPECT_EQ(cleared, (json{{"layer_id", "content_bg_1"}, {"file_type", ""}, {"file_name", ""}, {"resource_hash", ""},
                           {"resource_ext", ""}, {"size_preset", "large"}}));

  ASSERT_TRUE(repo_.ClearLayer("p", "s", "content_overlay_1"));
  EXPECT_TRUE(StoredEntry("s", "content_overlay_1").is_null());

  // updatedAt is reset to 2.0 so the restamp by the following no-op clear can be seen.
  json restamped = Manifest("p");
  restamped["updatedAt"] = 2.0;
  PutManifest("p", restamped);
  const auto none = repo_.ClearLayer("p", "s", "webcam");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  EXPECT_GT(Manifest("p")["updatedAt"].get<double>(), 2.0);  // rewritten even so

  const std::string before = Text();
  // A slide without a layers member gives null and leaves the file as it was; an unknown slide
  // gives an empty result.
  const auto noLayers = repo_.ClearLayer("p", "bare", "x");
  ASSERT_TRUE(noLayers);
  EXPECT_TRUE(noLayers->is_null());
  EXPECT_EQ(Text(), before);
  EXPECT_FALSE(repo_.ClearLayer("p", "missing", "x"));
}

// Turning the page on one layer moves every layer showing the same document on any slide, copying
// current_page, current_clip and page_clips. The image-only slide is left alone.
TEST_F(SlideEditsTest, PageTurnMovesEveryLayerOfTheDocumentAndListsChangedSlidesOnce) {
  Put({Slide("first", {DocEntry("content_bg_1", 1)}),
       Slide("second", {DocEntry("content_overlay_1", 1, {{"page_clips", {{"3", 2}}}})}),
       Slide("third", {DocEntry("content_bg_1", 1), DocEntry("content_overlay_2", 1)}),
       Slide("other", {FileEntry("content_bg_1", "x")})});

  const auto moved = repo_.UpdateLayerPage("p", "second", "content_overlay_1", 3, 2);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->resourceHash, kDoc);
  // The edited slide comes first, then the others in manifest order; "third" has two matching
  // layers yet is listed once.
  EXPECT_EQ(moved->changedSceneIds, (std::vector<std::string>{"second", "first", "third"}));
  for (const auto& [sid, lid] : std::vector<std::pair<std::string, std::string>>{
           {"first", "content_bg_1"}, {"third", "content_overlay_2"}, {"second", "content_overlay_1"}}) {
    const json meta = StoredEntry(sid, lid)["meta"];
    EXPECT_EQ(meta["current_page"], 3) << sid;
    EXPECT_EQ(meta["current_clip"], 2) << sid;
    EXPECT_EQ(meta["page_clips"], (json{{"3", 2}})) << sid;
  }
  // Asking again for the same page and clip changes nothing, so no slide is listed.
  const auto again = repo_.UpdateLayerPage("p", "second", "content_overlay_1", 3, 2);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->changedSceneIds.empty());

  // Clip 0 is stored as the absence of current_clip.
  ASSERT_TRUE(repo_.UpdateLayerPage("p", "second", "content_overlay_1", 3, 0));
  EXPECT_FALSE(StoredEntry("first", "content_bg_1")["meta"].contains("current_clip"));

  const std::string before = Text();
  // Clip -1 is refused with this exact message before anything is written.
  EXPECT_THROW(
      {
        try {
          repo_.UpdateLayerPage("p", "second", "content_overlay_1", 3, -1);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "current_clip must be a whole number from 0");
          throw;
        }
      },
      std::invalid_argument);
  // The clip may not exceed the page's clip count: page 3 records 2, so 3 fails. Page 2 records
  // none, so 1 fails.
  EXPECT_THROW(repo_.UpdateLayerPage("p", "second", "content_overlay_1", 3, 3), std::invalid_argument);
  EXPECT_THROW(repo_.UpdateLayerPage("p", "second", "content_overlay_1", 2, 1), std::invalid_argument);
  EXPECT_EQ(Text(), before);
  EXPECT_FALSE(repo_.UpdateLayerPage("p", "second", "no_such_slot", 1, 0));
}

// An empty preset argument removes that member. For flip, -1 leaves flip_h as it was, 0 removes it
// and 1 sets it to true.
TEST_F(SlideEditsTest, LayerPresetsAndFlip) {
  struct Case {
    int flip;
    json flipH;  // null: removed
  };
  for (const Case& c : std::vector<Case>{{-1, true}, {0, nullptr}, {1, true}}) {
    json entry = FileEntry("content_bg_1", "h");
    entry.update({{"size_preset", "s"}, {"shape_preset", "circle"}, {"flip_h", true}});
    Put({Slide("s", {entry})});
    ASSERT_TRUE(repo_.UpdateLayerPresets("p", "s", "content_bg_1", "", "top", "", "", "", c.flip));
    const json stored = StoredEntry("s", "content_bg_1");
    EXPECT_FALSE(stored.contains("size_preset"));
    EXPECT_FALSE(stored.contains("shape_preset"));
    EXPECT_EQ(stored["position_preset"], "top");
    EXPECT_EQ(stored.value("flip_h", json()), c.flipH) << c.flip;
  }
  Put({Slide("s", {FileEntry("content_bg_1", "h")})});
  // flip 1 also adds flip_h where it was absent.
  ASSERT_TRUE(repo_.UpdateLayerPresets("p", "s", "content_bg_1", "", "", "", "", "", 1));
  EXPECT_EQ(StoredEntry("s", "content_bg_1")["flip_h"], true);
}

// webcam_presets is replaced as a whole, so the old shape_preset disappears, and all-empty
// arguments remove the object. An empty layout preset removes layout_preset. A missing slide or
// presentation gives false.
TEST_F(SlideEditsTest, SlidePresetEdits) {
  Put({Slide("s", json::array(), {{"webcam_presets", {{"shape_preset", "circle"}, {"size_preset", "m"}}},
                                   {"layout_preset", "old"}})});
  ASSERT_TRUE(repo_.UpdateWebcamPresets("p", "s", "large", "", "", ""));
  EXPECT_EQ(StoredSlide("s")["webcam_presets"], (json{{"size_preset", "large"}}));
  ASSERT_TRUE(repo_.UpdateWebcamPresets("p", "s", "", "", "", ""));
  EXPECT_FALSE(StoredSlide("s").contains("webcam_presets"));
  ASSERT_TRUE(repo_.UpdateLayoutPreset("p", "s", "wide"));
  EXPECT_EQ(StoredSlide("s")["layout_preset"], "wide");
  ASSERT_TRUE(repo_.UpdateLayoutPreset("p", "s", ""));
  EXPECT_FALSE(StoredSlide("s").contains("layout_preset"));
  EXPECT_FALSE(repo_.UpdateLayoutPreset("p", "missing", "wide"));
  EXPECT_FALSE(repo_.UpdateWebcamPresets("nope", "s", "a", "", "", ""));
}

// The placement list must be an array and the camera rect an object or null; otherwise false with
// no write. Entries apply in order, later ones overriding and null removing. File layers not
// listed lose their placement, generated layers keep theirs, and updatedAt is never touched.
TEST_F(SlideEditsTest, PlacementReplacesFileLayerPlacementAndNeverStamps) {
  json placed = FileEntry("content_bg_1", "h");
  placed.update({{"x", 1}, {"y", 2}, {"width", 30}, {"height", 40}, {"fit", "cover"}});
  const json generated = {{"layer_id", "content_overlay_1"}, {"source", "generated"}, {"kind", "text"},
                          {"extras_id", "text_box"}, {"x", 9}, {"y", 9}, {"width", 99}, {"height", 99}};
  Put({Slide("s", {placed, generated, FileEntry("content_overlay_2", "g")})});

  const std::string before = Text();
  EXPECT_FALSE(repo_.SetScenePlacement("p", "s", json::object(), nullptr));
  EXPECT_FALSE(repo_.SetScenePlacement("p", "s", json::array(), 5));
  EXPECT_EQ(Text(), before);

  const json placements = json::array({{{"layer_id", "content_overlay_2"}, {"x", 10}, {"width", 100}, {"height", 50}},
                                       {{"layer_id", "content_overlay_2"}, {"x", 20}, {"y", nullptr}, {"fit", "fill"}},
                                       {{"layer_id", "content_overlay_1"}, {"x", 0}}});
  ASSERT_TRUE(repo_.SetScenePlacement("p", "s", placements, {{"x", 1}, {"y", 2}, {"width", 320}, {"height", 180}}));
  const json stored = Manifest("p");
  EXPECT_EQ(stored["updatedAt"], 2.0);
  EXPECT_FALSE(StoredEntry("s", "content_bg_1").contains("x"));
  EXPECT_EQ(StoredEntry("s", "content_overlay_1")["x"], 9);
  const json second = StoredEntry("s", "content_overlay_2");
  // x and fit come from the second entry and width from the first, while y null removes the
  // member.
  EXPECT_EQ(second["x"], 20);
  EXPECT_EQ(second["width"], 100);
  EXPECT_EQ(second["fit"], "fill");
  EXPECT_FALSE(second.contains("y"));
  EXPECT_EQ(StoredSlide("s")["webcam_rect"]["width"], 320);

  // An empty list with a null rect removes webcam_rect and every file layer's placement.
  ASSERT_TRUE(repo_.SetScenePlacement("p", "s", json::array(), nullptr));
  EXPECT_FALSE(StoredSlide("s").contains("webcam_rect"));
  EXPECT_FALSE(StoredEntry("s", "content_overlay_2").contains("x"));
}

// Values that would leave the slide unreadable are refused; the file stays byte for byte.
TEST_F(SlideEditsTest, EditsThatWouldMakeTheSlideUnreadableAreRefused) {
  Put({Slide("s", {FileEntry("content_bg_1", "h")}, {{"meta", {{"notes", "old"}}}})});
  const std::string before = Text();
  // Each edit would store a value of the wrong type where the slide needs a string or a number.
  const std::vector<std::pair<std::string, std::function<void()>>> refusals = {
      {"numeric notes", [&] { repo_.UpdateSlideMeta("p", "s", {{"notes", 5}}); }},
      {"null notes", [&] { repo_.UpdateSlideMeta("p", "s", {{"notes", nullptr}}); }},
      {"camera x text",
       [&] { repo_.SetScenePlacement("p", "s", json::array(), {{"x", "left"}, {"width", 10}, {"height", 10}}); }},
      {"picture width text",
       [&] {
         repo_.SetScenePlacement("p", "s", json::array({{{"layer_id", "content_bg_1"}, {"picture", {{"width", "w"}}}}}),
                                 nullptr);
       }},
  };
  for (const auto& [name, edit] : refusals) {
    EXPECT_ANY_THROW(edit()) << name;
    EXPECT_EQ(Text(), before) << name;
  }
  // The presentation still loads after all four refusals.
  EXPECT_TRUE(repo_.GetById("p"));

  ASSERT_TRUE(repo_.UpdateSlideMeta("p", "s", {{"notes", "new"}, {"presenterScript", {{"a", 1}}}}));
  EXPECT_EQ(StoredSlide("s")["meta"], (json{{"notes", "new"}, {"presenterScript", {{"a", 1}}}}));
  // A null meta leaves the stored meta as it was.
  ASSERT_TRUE(repo_.UpdateSlideMeta("p", "s", nullptr));
  EXPECT_EQ(StoredSlide("s")["meta"]["notes"], "new");
}

// An unknown template or a missing slide gives false with no write. A known template is stored
// under the name given, and layers are moved into parked_layers, each with a parked_id.
TEST_F(SlideEditsTest, TemplateChangesAndParkedLayers) {
  Put({Slide("s", {FileEntry("content_bg_1", "bg"), FileEntry("content_overlay_2", "side")})});
  const std::string before = Text();
  EXPECT_FALSE(repo_.UpdateSlideTemplate("p", "s", "no_such_template"));
  EXPECT_FALSE(repo_.UpdateSlideTemplate("p", "missing", "_front_only"));
  EXPECT_EQ(Text(), before);

  ASSERT_TRUE(repo_.UpdateSlideTemplate("p", "s", "_front_only"));
  json slide = StoredSlide("s");
  EXPECT_EQ(slide["template"], "_front_only");  // looked up without its first underscore
  ASSERT_TRUE(slide.contains("parked_layers"));
  const std::string parkedId = slide["parked_layers"][0]["parked_id"];

  const std::string parkedBefore = Text();
  try {
    // An unknown parked id throws SceneSlotNotFound whose text names the id.
    repo_.UseParkedLayer("p", "s", "nope", "main");
    ADD_FAILURE() << "no exception";
  } catch (const PresentationRepository::SceneSlotNotFound& e) {
    EXPECT_STREQ(e.what(), "No parked entry: nope");
  }
  EXPECT_THROW(repo_.RemoveParkedLayer("p", "missing", parkedId), PresentationRepository::SceneSlotNotFound);
  EXPECT_EQ(Text(), parkedBefore);

  // The removed entry comes back without its parked_id and parked_from bookkeeping.
  const auto removed = repo_.RemoveParkedLayer("p", "s", parkedId);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->contains("parked_id"));
  EXPECT_FALSE(removed->contains("parked_from"));
}

// A fake page service whose preparation runs `during` while the repository's lock is released.
struct FakePages {
  // Runs inside prepareChange, where the repository's lock is released, to simulate an edit
  // arriving at that moment.
  std::function<void()> during;
  // The answer each prepared page gives to stillCurrent.
  bool stillCurrent = true;
  // Makes commit throw before it runs the repository's action.
  bool commitSuperseded = false;
  // Every key passed to prepareChange, in call order.
  std::vector<std::string> keys;

  // isRetained is true for every hash, so every document layer goes through prepareChange. The
  // lambdas capture this, so the object must outlive the repository calls made while it is
  // installed.
  void Install() {
    pexon::presentation::DocumentPageService service;
    service.isRetained = [](const std::string&) { return true; };
    service.prepareChange = [this](const std::string&, int, const std::string& key) {
      keys.push_back(key);
      if (during) during();
      pexon::presentation::PreparedPage page;
      page.stillCurrent = [this] { return stillCurrent; };
      page.commit = [this](const std::function<void()>& action) {
        if (commitSuperseded) throw std::runtime_error("Document page request was superseded before commit");
        action();
      };
      return page;
    };
    pexon::presentation::SetDocumentPageService(service);
  }
};

// Compares the full message; an exception of another type is not caught here and escapes to the
// test.
void ExpectRuntimeError(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), message);
  }
}

TEST_F(SlideEditsTest, RetainedDocumentsRefuseWritesAfterInterference) {
  FakePages pages;
  pages.Install();
  Put({Slide("s", {DocEntry("content_bg_1", 1)})});

  // Another edit while the page is prepared: the assignment is refused, the other edit stays.
  pages.during = [this] { ASSERT_TRUE(repo_.UpdateLayoutPreset("p", "s", "wide")); };
  ExpectRuntimeError([&] { repo_.SetLayer("p", "s", "content_overlay_1", DocLayer(), nullptr); },
                     "Scene changed while preparing its document; retry the assignment");
  EXPECT_EQ(StoredSlide("s")["layout_preset"], "wide");
  EXPECT_TRUE(StoredEntry("s", "content_overlay_1").is_null());
  // SetLayer keys its preparation by presentation, slide and slot.
  EXPECT_EQ(pages.keys.back(), "p/s/content_overlay_1");

  pages.during = nullptr;
  // A failed commit propagates from both SetLayer and UpdateLayerPage, and neither writes.
  pages.commitSuperseded = true;
  const std::string before = Text();
  ExpectRuntimeError([&] { repo_.SetLayer("p", "s", "content_overlay_1", DocLayer(), nullptr); },
                     "Document page request was superseded before commit");
  ExpectRuntimeError([&] { repo_.UpdateLayerPage("p", "s", "content_bg_1", 2, 0); },
                     "Document page request was superseded before commit");
  EXPECT_EQ(Text(), before);

  // The page turn's layer shows another document once the page is ready.
  pages.commitSuperseded = false;
  // The page turn's layer is replaced by an image during preparation, so the page turn is refused.
  pages.during = [this] { ASSERT_TRUE(repo_.SetLayer("p", "s", "content_bg_1", ImageLayer("pic"), nullptr)); };
  ExpectRuntimeError([&] { repo_.UpdateLayerPage("p", "s", "content_bg_1", 2, 0); },
                     "Document page request was superseded or its layer was replaced");
  // A page turn keys its preparation by presentation and document hash instead of by slot.
  EXPECT_EQ(pages.keys.back(), std::string("p/") + kDoc);

  // The slide is seeded again because the previous step left an image layer in the slot.
  Put({Slide("s", {DocEntry("content_bg_1", 1)})});
  pages.during = nullptr;
  pages.stillCurrent = false;
  ExpectRuntimeError([&] { repo_.UpdateLayerPage("p", "s", "content_bg_1", 2, 0); },
                     "Document page request was superseded or its layer was replaced");
  pages.stillCurrent = true;
  // With stillCurrent true and no interference the page turn is written.
  ASSERT_TRUE(repo_.UpdateLayerPage("p", "s", "content_bg_1", 2, 0));
  EXPECT_EQ(StoredEntry("s", "content_bg_1")["meta"]["current_page"], 2);
}

}  // namespace
