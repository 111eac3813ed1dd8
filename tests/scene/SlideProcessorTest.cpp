// SLIDE notifications, resource file names and the resolution of a scene's layer files.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "scene/SceneTestSupport.h"
#include "scene/SlideProcessor.h"

namespace fs = std::filesystem;
using nlohmann::json;
using scene_test::Hash;

namespace {

TEST(SceneNotification, ReadsTheIdentifyingFieldsOfASlideLine) {
  SceneData scene;
  // The unknown "x" field does not make the line invalid.
  ASSERT_TRUE(ParseSceneNotification(
      std::string(R"({"action":"SLIDE","presentation_id":"p1","slide_id":"s1","template":"template2","x":1})"),
      scene));
  EXPECT_EQ(scene.type, "SLIDE");
  EXPECT_EQ(scene.presentationId, "p1");
  EXPECT_EQ(scene.id, "s1");
  EXPECT_EQ(scene.templateName, "template2");

  SceneData noTemplate;
  EXPECT_TRUE(ParseSceneNotification(std::string(R"({"action":"SLIDE","presentation_id":"p","slide_id":"s"})"),
                                     noTemplate));
  EXPECT_EQ(noTemplate.templateName, "");
}

TEST(SceneNotification, RefusesAnythingButAValidSlideLine) {
  // Covers text that is empty, unparsable or not an object, a missing or wrongly cased action, a
  // missing presentation id, an empty slide id, and fields of the wrong JSON type.
  const char* refused[] = {
      "",
      "{",
      "[1,2]",
      "\"SLIDE\"",
      R"({"presentation_id":"p","slide_id":"s"})",
      R"({"action":"","presentation_id":"p","slide_id":"s"})",
      R"({"action":"slide","presentation_id":"p","slide_id":"s"})",
      R"({"action":"Slide","presentation_id":"p","slide_id":"s"})",
      R"({"action":"SLIDE","slide_id":"s"})",
      R"({"action":"SLIDE","presentation_id":"p","slide_id":""})",
      R"({"action":"SLIDE","presentation_id":7,"slide_id":"s"})",
      R"({"action":true,"presentation_id":"p","slide_id":"s"})",
  };
  for (const char* text : refused) {
    SceneData scene;
    EXPECT_FALSE(ParseSceneNotification(std::string(text), scene)) << text;
  }
  SceneData scene;
  // The pointer overload must refuse a null pointer rather than read through it.
  EXPECT_FALSE(ParseSceneNotification(static_cast<const char*>(nullptr), scene));
}

class AssetFiles : public scene_test::StorageTest {
 protected:
  fs::path Asset(const std::string& hash, int page, const std::string& ext, bool multipage) {
    return fs::path(RetrieveAssetFile(hash, page, ext, multipage));
  }
};

TEST_F(AssetFiles, NamesContentAndPageFiles) {
  const std::string hash = Hash('a');
  // A single-page resource is always content.<ext> whatever the page. Pages are padded to at least
  // two digits: 3 gives page-03 and 123 stays page-123.
  EXPECT_EQ(Asset(hash, 1, "png", false), Resources() / hash / "content.png");
  EXPECT_EQ(Asset(hash, 3, "png", true), Resources() / hash / "page-03.png");
  EXPECT_EQ(Asset(hash, 123, "png", true), Resources() / hash / "page-123.png");
  // Any plain name is a resource, not only document identifiers.
  EXPECT_EQ(Asset("logo-1", 1, "JPG", false), Resources() / "logo-1" / "content.JPG");
}

TEST_F(AssetFiles, MetadataOverridesTheCallersKindAndFormat) {
  // is_multipage true overrides the caller's false, and its pages are png even though the caller
  // asked for pdf.
  MakeResource(Hash('1'), json{{"is_multipage", true}});
  EXPECT_EQ(Asset(Hash('1'), 2, "pdf", false), Resources() / Hash('1') / "page-02.png");

  // Both fields win here: is_multipage false and final_format mp4 turn a multipage mov request
  // into content.mp4.
  MakeResource(Hash('2'), json{{"is_multipage", false}, {"final_format", "mp4"}});
  EXPECT_EQ(Asset(Hash('2'), 2, "mov", true), Resources() / Hash('2') / "content.mp4");

  MakeResource(Hash('3'), json{{"final_format", ""}});  // empty format: the caller's stays
  EXPECT_EQ(Asset(Hash('3'), 1, "webp", false), Resources() / Hash('3') / "content.webp");

  // Metadata that cannot be used counts as none.
  MakeResource(Hash('4'), json{{"is_multipage", "yes"}});
  EXPECT_EQ(Asset(Hash('4'), 5, "png", true), Resources() / Hash('4') / "page-05.png");
  MakeResource(Hash('5'));
  // Metadata that does not parse falls back to the caller's values just like absent metadata.
  scene_test::WriteText(DocumentFolder(Hash('5')) / "metadata.json", "{oops");
  EXPECT_EQ(Asset(Hash('5'), 1, "gif", false), Resources() / Hash('5') / "content.gif");
}

TEST_F(AssetFiles, UnsafeNamesGiveNoFile) {
  // Identifiers with path separators, `..` or nothing at all give an empty path instead of a file.
  EXPECT_EQ(Asset("..", 1, "png", false), fs::path());
  EXPECT_EQ(Asset("a/b", 1, "png", false), fs::path());
  EXPECT_EQ(Asset("", 1, "png", false), fs::path());
  EXPECT_EQ(Asset(Hash('a'), 1, "png/../../x", false), fs::path());
  EXPECT_EQ(Asset(Hash('a'), 1, "", false), fs::path());
  // An extension of 16 characters is accepted and 17 is refused.
  EXPECT_EQ(Asset(Hash('a'), 1, std::string(17, 'p'), false), fs::path());
  EXPECT_EQ(Asset(Hash('a'), 1, std::string(16, 'p'), false), Resources() / Hash('a') / ("content." + std::string(16, 'p')));

  // A final_format taken from metadata is checked like the caller's extension, so a traversal
  // there also yields no file.
  MakeResource(Hash('b'), json{{"final_format", "../../secret"}});
  EXPECT_EQ(Asset(Hash('b'), 1, "png", false), fs::path());

  // A resource folder that is a link out of the store.
  fs::create_directories(Storage() / "elsewhere");
  // The folder name itself is plain, but its target lies outside Resources, so resolution refuses
  // it.
  fs::create_directory_symlink(Storage() / "elsewhere", Resources() / "linked");
  EXPECT_EQ(Asset("linked", 1, "png", false), fs::path());
}

TEST_F(AssetFiles, NoStorageFolderGivesNoFile) {
  // Both variables are cleared, so neither can supply a storage folder.
  scene_test::ScopedEnv root("PEXON_STORAGE_ROOT", "");
  scene_test::ScopedEnv home("HOME", "");
  EXPECT_EQ(Asset(Hash('a'), 1, "png", false), fs::path());
}

class SceneFiles : public scene_test::StorageTest {
 protected:
  // Every test layer defaults to a png extension; callers adjust the other fields.
  static SceneLayer Layer(const std::string& id, const std::string& hash) {
    SceneLayer layer;
    layer.layerId = id;
    layer.resourceHash = hash;
    layer.resourceExt = "png";
    return layer;
  }
};

TEST_F(SceneFiles, EachLayerGetsTheFileOfItsResource) {
  const std::string retained = Hash('1'), plainDoc = Hash('2'), videos = Hash('3'), glyphs = Hash('4');
  MakeRetainedDocument(retained);
  MakeResource(plainDoc, json{{"is_multipage", true}});
  const std::string clip = "clip-" + Hash('9') + ".mp4";
  // Page 4 lists exactly one clip. currentClip 1 picks it and 2 is past the end, so clip numbers
  // here count from 1.
  MakeResource(videos, json{{"page_clips", {{"4", {{{"file", clip}}}}}}});
  scene_test::WriteText(DocumentFolder(videos) / clip, "v");

  SceneData scene;
  scene.id = "s";
  scene.layers.push_back(Layer("image", Hash('0')));
  SceneLayer page = Layer("retained-page", retained);
  page.isMultipage = true;
  page.currentPage = 2;
  // The stale path must not survive, because a retained document's page path comes only from the
  // renderer.
  page.assetPath = L"/stale/path.png";
  scene.layers.push_back(page);
  SceneLayer filePage = Layer("file-page", plainDoc);
  filePage.isMultipage = true;
  filePage.currentPage = 7;
  scene.layers.push_back(filePage);
  SceneLayer video = Layer("video", videos);
  video.isMultipage = true;
  video.currentPage = 4;
  video.currentClip = 1;
  scene.layers.push_back(video);
  SceneLayer badVideo = video;
  badVideo.layerId = "bad-video";
  badVideo.currentClip = 2;
  badVideo.assetPath = L"/stale/video.mp4";
  scene.layers.push_back(badVideo);
  SceneLayer webcam;
  webcam.kind = LayerType::Webcam;
  webcam.assetPath = L"/kept";
  scene.layers.push_back(webcam);
  SceneLayer countdown;
  // A countdown layer resolves its glyph atlas from glyphResourceHash into glyphAtlasPath, not
  // assetPath.
  countdown.hasCountdown = true;
  countdown.glyphResourceHash = glyphs;
  scene.layers.push_back(countdown);

  // ProcessScene returns a copy with the same layer count and order, so the indexes below match
  // the layers pushed above.
  const SceneData out = ProcessScene(scene);
  ASSERT_EQ(out.layers.size(), scene.layers.size());
  EXPECT_EQ(fs::path(out.layers[0].assetPath), Resources() / Hash('0') / "content.png");
  EXPECT_EQ(out.layers[1].assetPath, L"");  // comes from the renderer later
  EXPECT_EQ(fs::path(out.layers[2].assetPath), Resources() / plainDoc / "page-07.png");
  // Unlike the other results, the clip path is compared against the canonical Resources folder.
  EXPECT_EQ(fs::path(out.layers[3].assetPath), CanonicalResources() / videos / clip);
  EXPECT_EQ(out.layers[4].assetPath, L"");  // no such video: no file, the scene goes on
  EXPECT_EQ(out.layers[5].assetPath, L"/kept");
  EXPECT_EQ(fs::path(out.layers[6].glyphAtlasPath), Resources() / glyphs / "content.png");
  EXPECT_EQ(scene.layers[1].assetPath, L"/stale/path.png");  // the input is left alone
}

TEST_F(SceneFiles, AMalformedDocumentIdentifierFailsTheScene) {
  SceneData scene;
  // 64 non-hexadecimal characters on a multipage layer make the whole scene throw, whereas unsafe
  // plain asset names only give an empty path.
  SceneLayer layer = Layer("doc", std::string(64, 'Z'));
  layer.isMultipage = true;
  layer.currentPage = 1;
  scene.layers.push_back(layer);
  EXPECT_THROW(ProcessScene(scene), std::runtime_error);
}

}  // namespace
