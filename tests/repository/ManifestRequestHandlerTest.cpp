// The presentation store's request handler: replies, refusals and what reaches the files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "presentation/ManifestRequestHandler.h"
#include "presentation/PresentationRepository.h"
#include "presentation/TagStorage.h"
#include "repository/RepositoryTestSupport.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;

namespace fs = std::filesystem;
using json = nlohmann::json;
using repository_test::ReadWholeFile;
using repository_test::WriteText;

namespace {

class HandlerTest : public repository_test::StorageFixture {
 protected:
  // Replies are compared as exact text. nlohmann orders object keys alphabetically, so "error"
  // precedes "status" and "success".
  std::string Ask(const json& request) { return ManifestRequestHandler::HandleRequest(request); }
  json AskJson(const json& request) { return json::parse(Ask(request)); }

  // Builds a version 6 manifest. `extra` is merged in with update, so any member it names replaces
  // the default one.
  void Put(const std::string& pid, json slides, json extra = json::object()) {
    json manifest = {{"id", pid},           {"title", "T"},     {"createdAt", 1.0}, {"updatedAt", 2.0},
                     {"lastOpenedAt", 0.0}, {"manifestVersion", 6}, {"slides", std::move(slides)}};
    manifest.update(extra);
    PutManifest(pid, manifest);
  }
  // Slides in braces: one slide is a list of one on every compiler (a json in braces around one
  // json may be taken as a copy of it).
  void Put(const std::string& pid, std::initializer_list<json> slides, json extra = json::object()) {
    Put(pid, json(std::vector<json>(slides)), std::move(extra));
  }
  static json Slide(const std::string& id, json layers = json::array()) {
    return {{"id", id}, {"template", "template1"}, {"layers", std::move(layers)}};
  }
  // A Quick Recording session with a single slide, which is the presentation the workflow-policy
  // refusals are tested against.
  void PutSession(const std::string& pid) {
    Put(pid, {Slide("only")}, {{"workflowPolicy", "quickRecording"}, {"scope", "session"}, {"sessionId", "sess"}});
  }
  // The raw file text lets a test prove that a refusal left the stored bytes unchanged.
  std::string Text(const std::string& pid) { return ReadWholeFile(ManifestFile(pid)); }
};

TEST_F(HandlerTest, RefusalsAnswerWithTheirTextsAndStatuses) {
  Put("std", {Slide("s")});
  PutSession("quick");
  struct Case {
    json request;
    std::string reply;
  };
  // Some refusals carry an HTTP-style status and others do not. UPDATE_LAST_OPENED on an unknown
  // pid still echoes the timestamp as a double, 123.0. A request with no action names an empty
  // action.
  const std::vector<Case> cases = {
      {{{"action", "USE_PARKED_LAYER"}, {"pid", "std"}, {"sid", "s"}, {"parked_id", ""}, {"layer_id", "main"}},
       R"({"error":"Missing parked_id","status":400,"success":false})"},
      {{{"action", "USE_PARKED_LAYER"}}, R"({"error":"Missing pid","status":400,"success":false})"},
      {{{"action", "REMOVE_PARKED_LAYER"}, {"pid", "std"}, {"sid", "s"}},
       R"({"error":"Missing parked_id","status":400,"success":false})"},
      {{{"action", "PROMOTE_SESSION"}, {"pid", "std"}, {"title", "x"}},
       R"({"error":"Only a Quick Recording session can be promoted","status":409,"success":false})"},
      {{{"action", "PROMOTE_SESSION"}, {"pid", "nope"}},
       R"({"error":"Presentation not found","status":404,"success":false})"},
      {{{"action", "ADD_SLIDE"}, {"pid", "nope"}}, R"({"error":"Failed to add scene","success":false})"},
      {{{"action", "ADD_SLIDE"}, {"pid", "quick"}},
       R"({"error":"Quick Recording workflow policy forbids this change","status":409,"success":false})"},
      {{{"action", "DELETE_SLIDE"}, {"pid", "quick"}, {"sid", "only"}},
       R"({"error":"Quick Recording workflow policy forbids this change","status":409,"success":false})"},
      {{{"action", "CLONE_PRESENTATION"}, {"pid", "quick"}},
       R"({"error":"Quick Recording workflow policy forbids this change","status":409,"success":false})"},
      {{{"action", "UPDATE_LAST_OPENED"}, {"pid", "nope"}, {"timestamp", 123}}, R"({"lastOpenedAt":123.0,"success":false})"},
      {{{"action", "SAVE_PRESENTATION"}}, R"({"error":"Missing presentation","status":400,"success":false})"},
      {{{"action", "SET_LAYER"}, {"pid", "std"}, {"sid", "s"}, {"layer_id", "content_bg_1"}},
       R"({"error":"Missing layer","status":400,"success":false})"},
      {{{"action", "UPDATE_TEMPLATE"}, {"pid", "std"}, {"sid", "s"}, {"template", "zzz"}},
       R"({"error":"Template not found: zzz","success":false})"},
      {{{"action", "UPDATE_TEMPLATE"}, {"pid", "std"}, {"sid", "gone"}, {"template", "_front_only"}},
       R"({"error":"Failed to update template","success":false})"},
      {{{"action", "UPDATE_LAYER_PAGE"}, {"pid", "std"}, {"sid", "s"}, {"layer_id", "x"}, {"current_clip", -1}},
       R"({"error":"Exception: current_clip must be a whole number from 0","success":false})"},
      {{{"action", "GET_PREVIEW"}, {"pid", "std"}}, R"({"error":"Missing pid or sid","success":false})"},
      {{{"action", "GET_PREVIEW"}, {"pid", "std"}, {"sid", "s"}}, R"({"error":"Preview not found","success":false})"},
      {{{"action", "GET_PREVIEW_META"}, {"pid", "std"}, {"sid", "a/b"}}, R"({"error":"Invalid pid or sid","success":false})"},
      {{{"action", "CREATE_TAG"}}, R"({"error":"Tag name is required","success":false})"},
      {{{"action", "UPDATE_TAG"}}, R"({"error":"Tag ID is required","success":false})"},
      {{{"action", "DELETE_TAG"}}, R"({"error":"Tag ID is required","success":false})"},
      {{{"action", "GET_TAG_USAGE"}}, R"({"error":"Tag ID is required","success":false})"},
      {{{"action", "UPDATE_PRESENTATION_TAGS"}, {"tagIds", json::array()}},
       R"({"error":"Presentation ID is required","success":false})"},
      {{{"action", "UPDATE_PRESENTATION_TAGS"}, {"pid", "std"}, {"tagIds", "a"}},
       R"({"error":"tagIds array is required","success":false})"},
      {{{"action", "UPDATE_PRESENTATION_TAGS"}, {"pid", "nope"}, {"tagIds", json::array()}},
       R"({"error":"Presentation not found","success":false})"},
      {{{"action", "GET_SLIDE"}, {"pid", "std"}, {"sid", "gone"}}, R"({"error":"Scene not found","success":false})"},
      {{{"action", "GET_PRESENTATION"}, {"pid", "nope"}}, R"({"error":"Presentation not found","success":false})"},
      {{{"action", "Nope"}}, R"({"error":"Unknown action: Nope","success":false})"},
      {json::object(), R"({"error":"Unknown action: ","success":false})"},
  };
  // Snapshots taken so the loop can show that no refusal rewrote either manifest.
  const std::string stdBefore = Text("std");
  const std::string quickBefore = Text("quick");
  for (const Case& c : cases) EXPECT_EQ(Ask(c.request), c.reply) << c.request;
  EXPECT_EQ(Text("std"), stdBefore);
  EXPECT_EQ(Text("quick"), quickBefore);

  // A member of the wrong type.
  const json typed = AskJson({{"action", "GET_PRESENTATION"}, {"pid", 5}});
  EXPECT_FALSE(typed["success"].get<bool>());
  EXPECT_EQ(typed["error"].get<std::string>().rfind("Exception: ", 0), 0u) << typed;
  EXPECT_EQ(AskJson(json::array({1}))["error"].get<std::string>().rfind("Exception: ", 0), 0u);
}

TEST_F(HandlerTest, ParkedActionsAnswer404ForMissingSlotsAndLogTheirLine) {
  Put("p", {Slide("s")});
  LogCapture log("tcp");
  // A missing parked slot and a missing scene are both answered with 404. Each parked action also
  // logs one info line with its parameters and its result.
  EXPECT_EQ(Ask({{"action", "USE_PARKED_LAYER"}, {"pid", "p"}, {"sid", "s"}, {"parked_id", "zz"}, {"layer_id", "content_bg_1"}}),
            R"({"error":"No parked entry: zz","status":404,"success":false})");
  EXPECT_EQ(Ask({{"action", "REMOVE_PARKED_LAYER"}, {"pid", "p"}, {"sid", "gone"}, {"parked_id", "zz"}}),
            R"({"error":"No scene: gone","status":404,"success":false})");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "info|USE_PARKED_LAYER: pid=p sid=s parked_id=zz success=false");
}

TEST_F(HandlerTest, SaveFollowsTheWorkflowRules) {
  const auto session = [](const std::string& id, int slides) {
    json list = json::array();
    for (int i = 0; i < slides; ++i) list.push_back(Slide("n" + std::to_string(i)));
    return json{{"id", id},          {"title", "S"},       {"workflowPolicy", "quickRecording"},
                {"scope", "session"}, {"sessionId", "x1"}, {"slides", list}};
  };
  Put("emptyStd", json::array());
  Put("fullStd", {Slide("a")});
  PutSession("quick");
  struct Case {
    json presentation;
    bool ok;
  };
  json toStandard = session("quick", 1);
  toStandard["workflowPolicy"] = "standard";
  json odd = session("emptyStd", 0);
  odd["workflowPolicy"] = "other";
  // Over a standard presentation that has a slide, over an unknown id, with two slides, when
  // turning the session into standard, and under an unknown policy, the save is refused. Only a
  // one-slide session over the empty standard presentation is stored. Every refusal carries 409.
  const std::vector<Case> cases = {{session("fullStd", 1), false}, {session("unknownId", 1), false},
                                   {session("emptyStd", 2), false}, {toStandard, false},
                                   {odd, false},                   {session("emptyStd", 1), true}};
  for (const Case& c : cases) {
    const json reply = AskJson({{"action", "SAVE_PRESENTATION"}, {"presentation", c.presentation}});
    EXPECT_EQ(reply["success"], c.ok) << c.presentation << reply;
    if (c.ok) {
      EXPECT_EQ(reply["presentation"]["workflowPolicy"], "quickRecording");
    } else {
      EXPECT_EQ(reply["status"], 409) << reply;
    }
  }
  // The refused save under an unknown id leaves no manifest behind.
  EXPECT_FALSE(fs::exists(ManifestFile("unknownId")));
}

TEST_F(HandlerTest, TagsOfPresentationsAndDeletingATag) {
  Put("a", {Slide("s")});
  Put("b", {Slide("s")});
  // Non-string entries (7 and null) are dropped, while duplicates and order are kept. The
  // manifest's updatedAt is also raised.
  json reply = AskJson({{"action", "UPDATE_PRESENTATION_TAGS"}, {"pid", "a"}, {"tagIds", {"t1", 7, "t2", "t1", nullptr}}});
  EXPECT_EQ(reply["tagIds"], (json{"t1", "t2", "t1"}));
  EXPECT_EQ(Manifest("a")["tagIds"], (json{"t1", "t2", "t1"}));
  EXPECT_GT(Manifest("a")["updatedAt"].get<double>(), 2.0);

  const json tag = AskJson({{"action", "CREATE_TAG"}, {"name", "Work"}})["tag"];
  const std::string id = tag["id"];
  // A tag created without a colour gets this default.
  EXPECT_EQ(tag["color"], "#10B981");
  Ask({{"action", "UPDATE_PRESENTATION_TAGS"}, {"pid", "a"}, {"tagIds", {id, "t2"}}});
  Ask({{"action", "UPDATE_PRESENTATION_TAGS"}, {"pid", "b"}, {"tagIds", {id}}});
  EXPECT_EQ(Ask({{"action", "GET_TAG_USAGE"}, {"id", id}}), R"({"success":true,"usageCount":2})");

  // A presentation whose manifest cannot be rewritten keeps the tag: the tag is kept too.
  const fs::path bFolder = ManifestFile("b").parent_path();
  // The folder is made read-only. A process that can still write to it, such as one run as root,
  // skips the check below.
  fs::permissions(bFolder, fs::perms::owner_read | fs::perms::owner_exec);
  const bool writable = ::access(bFolder.c_str(), W_OK) == 0;  // root ignores the permission
  if (!writable) {
    // DELETE_TAG fails as a whole if any manifest using the tag cannot be rewritten: the tag stays
    // in storage and the usage count is still reported.
    EXPECT_EQ(Ask({{"action", "DELETE_TAG"}, {"id", id}}),
              R"({"error":"Failed to delete tag","success":false,"usageCount":2})");
    EXPECT_EQ(TagStorage().GetAllTags().size(), 1u);
  }
  // Write access is restored so that the second delete can rewrite b's manifest.
  fs::permissions(bFolder, fs::perms::owner_all);

  // A successful delete removes the id from the tagIds of every presentation that held it.
  EXPECT_EQ(Ask({{"action", "DELETE_TAG"}, {"id", id}}), R"({"success":true,"usageCount":2})");
  EXPECT_EQ(Manifest("a")["tagIds"], (json{"t2"}));
  EXPECT_EQ(Manifest("b")["tagIds"], json::array());
  EXPECT_TRUE(TagStorage().GetAllTags().empty());
}

TEST_F(HandlerTest, PreviewsAreReadBackEncoded) {
  Put("p", {Slide("s1"), Slide("s2")});
  const fs::path slideDir = ManifestFile("p").parent_path() / "slides";
  // The preview bytes "abc" come back base64-encoded as "YWJj".
  WriteText(slideDir / "s1" / "preview.jpg", "abc");
  WriteText(slideDir / "s1" / "preview_meta.json", R"({"timestamp": 77})");
  fs::create_directories(slideDir / "s2");
  EXPECT_EQ(Ask({{"action", "GET_PREVIEW"}, {"pid", "p"}, {"sid", "s1"}}), R"({"image_data":"YWJj","success":true})");
  const json meta = AskJson({{"action", "GET_PREVIEW_META"}, {"pid", "p"}, {"sid", "s2"}});
  // A slide folder without a meta file answers with success, exists false and timestamp 0.
  EXPECT_EQ(meta, (json{{"exists", false}, {"success", true}, {"timestamp", 0}}));
  const json all = AskJson({{"action", "GET_ALL_PREVIEWS"}, {"pid", "p"}});
  EXPECT_TRUE(all["success"].get<bool>());
  // Only s1 has a preview image, so only it is listed.
  EXPECT_EQ(all["previews"].size(), 1u);
  EXPECT_TRUE(all["previews"].contains("s1"));
  // A pid with "../" yields an empty preview map with success, not an error.
  EXPECT_EQ(Ask({{"action", "GET_ALL_PREVIEWS"}, {"pid", "../x"}}), R"({"previews":{},"success":true})");
}

TEST_F(HandlerTest, TemplateChangeParksLayersAndTheyReturnHome) {
  json layers = json::array();
  for (const char* slot : {"content_bg_1", "content_overlay_1", "content_overlay_2"}) {
    layers.push_back({{"layer_id", slot}, {"file_type", "image"}, {"file_name", "a.png"},
                      {"resource_hash", std::string("h_") + slot}, {"resource_ext", "png"}});
  }
  Put("p", {Slide("s", layers)});
  // Template names are looked up without their first underscore.
  json reply = AskJson({{"action", "UPDATE_TEMPLATE"}, {"pid", "p"}, {"sid", "s"}, {"template", "_front_only"}});
  ASSERT_TRUE(reply["success"].get<bool>()) << reply;
  EXPECT_EQ(reply["template"], "_front_only");
  EXPECT_EQ(reply["name"], "Front only");
  EXPECT_EQ(reply["layers"].size(), 2u);
  EXPECT_GE(Manifest("p")["slides"][0]["parked_layers"].size(), 2u);

  // Switching back to template1 returns each parked layer to its own slot with its resource hash
  // and drops the parked list.
  reply = AskJson({{"action", "UPDATE_TEMPLATE"}, {"pid", "p"}, {"sid", "s"}, {"template", "template1"}});
  ASSERT_TRUE(reply["success"].get<bool>()) << reply;
  const json slide = Manifest("p")["slides"][0];
  EXPECT_FALSE(slide.contains("parked_layers")) << slide;
  for (const char* slot : {"content_bg_1", "content_overlay_1", "content_overlay_2"}) {
    bool home = false;
    for (const json& entry : slide["layers"]) {
      home = home || (entry["layer_id"] == slot && entry["resource_hash"] == std::string("h_") + slot);
    }
    EXPECT_TRUE(home) << slot << slide;
  }
}

TEST_F(HandlerTest, EditsThatWouldBreakThePresentationAreRefusedAndItStaysReadable) {
  Put("p", {Slide("s", {{{"layer_id", "content_bg_1"}, {"file_type", "image"}, {"resource_hash", "h"}}})});
  const std::string before = Text("p");
  // Each request carries a value of the wrong type. The handler throws before it writes, so the
  // file text stays byte for byte the same.
  const std::vector<json> requests = {
      {{"action", "UPDATE_SLIDE_META"}, {"pid", "p"}, {"sid", "s"}, {"notes", 5}},
      {{"action", "UPDATE_SLIDE_META"}, {"pid", "p"}, {"sid", "s"}, {"notes", nullptr}},
      {{"action", "SET_SCENE_PLACEMENT"}, {"pid", "p"}, {"sid", "s"}, {"webcam", {{"x", "1"}, {"width", 5}, {"height", 5}}}},
      {{"action", "SET_LAYER"}, {"pid", "p"}, {"sid", "s"}, {"layer_id", "content_overlay_1"},
       {"layer", {{"source", "generated"}, {"kind", 3}, {"extras_id", "text_box"}}}},
  };
  for (const json& request : requests) {
    const json reply = AskJson(request);
    EXPECT_FALSE(reply["success"].get<bool>()) << request;
    EXPECT_EQ(reply["error"].get<std::string>().rfind("Exception: ", 0), 0u) << reply;
    EXPECT_EQ(Text("p"), before) << request;
  }
  // The presentation still loads and lists after the refused edits.
  EXPECT_TRUE(AskJson({{"action", "GET_PRESENTATION"}, {"pid", "p"}})["success"].get<bool>());
  EXPECT_EQ(AskJson({{"action", "LIST_PRESENTATIONS"}})["presentations"].size(), 1u);
}

// Resource names are stored as given; readers refuse unsafe ones before they build a path.
TEST_F(HandlerTest, SetLayerStoresResourceNamesAsGivenAndTheSlideStillReads) {
  Put("p", {Slide("s")});
  const json reply = AskJson({{"action", "SET_LAYER"}, {"pid", "p"}, {"sid", "s"}, {"layer_id", "content_bg_1"},
                              {"layer", {{"file_type", "image"}, {"resource_hash", "../../etc"}, {"resource_ext", "/x"}}}});
  ASSERT_TRUE(reply["success"].get<bool>()) << reply;
  // The slot was empty, so nothing was replaced.
  EXPECT_EQ(reply["replaced"], nullptr);
  EXPECT_EQ(Manifest("p")["slides"][0]["layers"][0]["resource_hash"], "../../etc");
  // The scene still loads with these resource names stored.
  const auto scene = PresentationRepository().GetScene("p", "s");
  ASSERT_TRUE(scene);
}

TEST_F(HandlerTest, ParseLayerReadsDocumentPagesAndCaptures) {
  SceneLayer doc = ManifestRequestHandler::ParseLayerFromRequest(
      {{"file_type", "pdf"}, {"meta", {{"is_multipage", true}, {"page_count", 3}}}, {"x", 5}});
  EXPECT_TRUE(doc.isMultipage);
  EXPECT_EQ(doc.currentPage, 1);
  EXPECT_EQ(doc.pageCount, 3);
  SceneLayer screen = ManifestRequestHandler::ParseLayerFromRequest(
      {{"file_type", "screen"}, {"monitor_device_id", "d"}, {"window_title", "ignored"}});
  EXPECT_EQ(screen.monitorDeviceId, "d");
  EXPECT_EQ(screen.windowTitle, "");
}

// Page numbers beyond an int (a double of 1e308, 2^64 read as a double, the largest unsigned)
// are clamped to its range, as other whole numbers from outside are, never converted unchecked.
TEST_F(HandlerTest, PageNumbersBeyondAnIntAreClamped) {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  const std::pair<std::string, int> cases[] = {
      {"1e308", kMax}, {"18446744073709551616", kMax}, {"18446744073709551615", kMax}, {"-1e308", kMin}, {"7.9", 7}};
  for (const auto& [number, clamped] : cases) {
    SCOPED_TRACE(number);
    const SceneLayer layer = ManifestRequestHandler::ParseLayerFromRequest(json::parse(
        R"({"file_type":"pdf","meta":{"is_multipage":true,"current_page":)" + number + R"(,"page_count":)" + number + "}}"));
    EXPECT_EQ(layer.currentPage, clamped);
    EXPECT_EQ(layer.pageCount, clamped);
  }

  // The same oversized layer is stored on both slides; UPDATE_LAYER_PAGE then changes only slide
  // s.
  const json doc = json::parse(R"({"layer_id":"content_bg_1","file_type":"pdf","file_name":"d.pdf","resource_hash":"d0c",
      "resource_ext":"png","meta":{"is_multipage":true,"current_page":1e308,"page_count":1e308}})");
  Put("p", {Slide("s", json::array({doc})), Slide("t", json::array({doc}))});
  const json turned = AskJson(json::parse(
      R"({"action":"UPDATE_LAYER_PAGE","pid":"p","sid":"s","layer_id":"content_bg_1","current_page":1e308})"));
  ASSERT_TRUE(turned["success"].get<bool>()) << turned;
  EXPECT_EQ(Manifest("p")["slides"][0]["layers"][0]["meta"]["current_page"], kMax);
  // Unlike page numbers, a current_clip of 2^64 is refused rather than clamped.
  const json clip = AskJson(json::parse(
      R"({"action":"UPDATE_LAYER_PAGE","pid":"p","sid":"s","layer_id":"content_bg_1","current_page":2,"current_clip":18446744073709551616})"));
  EXPECT_FALSE(clip["success"].get<bool>()) << clip;
}

TEST_F(HandlerTest, LastOpenedAndSlidesRoundTrip) {
  const json created = AskJson({{"action", "CREATE_PRESENTATION"}, {"title", "Deck"}});
  const std::string pid = created["presentation"]["id"];
  // A slide added without a template gets template1.
  const json added = AskJson({{"action", "ADD_SLIDE"}, {"pid", pid}});
  EXPECT_EQ(added["slide"]["template"], "template1");
  // Without a timestamp, the current time is stored, and its value lies above 1e9.
  const json opened = AskJson({{"action", "UPDATE_LAST_OPENED"}, {"pid", pid}});
  EXPECT_TRUE(opened["success"].get<bool>());
  EXPECT_GT(opened["lastOpenedAt"].get<double>(), 1e9);
  const json got = AskJson({{"action", "GET_PRESENTATION"}, {"pid", pid}});
  ASSERT_EQ(got["presentation"]["slides"].size(), 1u);
  EXPECT_EQ(got["presentation"]["slides"][0]["id"], added["slide"]["id"]);
  const json templates = AskJson({{"action", "GET_TEMPLATES"}});
  // The canvas is 1920 by 1080, and two templates are listed.
  EXPECT_EQ(templates["canvas"], (json{{"height", 1080}, {"width", 1920}}));
  EXPECT_EQ(templates["templates"].size(), 2u);
}

}  // namespace
