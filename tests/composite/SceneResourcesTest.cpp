// Reading resource folders: metadata, content and page files, picture decoding into premultiplied
// BGRA, text tiles, refused path parts and document pages.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "composite/CompositeEngine.h"
#include "composite/DocumentPages.h"
#include "composite/SceneResources.h"
#include "composite/ResourceFixture.h"
#include "session/SessionConfig.h"

using pexon::test::CountLinesContaining;
using pexon::test::HasLineContaining;

namespace fs = std::filesystem;
using pexon::composite::AssetMetadata;
using pexon::composite::ReadMetadataFromDisk;

namespace {

std::wstring W(const fs::path& p) { return SessionConfigLoader::Utf8ToWide(p.string()); }

class Engine : public CompositeEngine {
 public:
  explicit Engine(ImageLoader loader = ImageLoader()) : CompositeEngine(std::move(loader)) {}
};

class SceneResources : public pexon::test::ResourceFixture {};

// Every extension is compared as given. Only the five lowercase names count as video, so upper
// case, a leading dot, a trailing space, a picture format and the empty string are all rejected.
TEST(SceneResourceNames, VideoFormatsAreExactLowercaseExtensions) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"mp4", true}, {"webm", true}, {"avi", true}, {"mov", true}, {"mkv", true},
      {"MP4", false}, {".mp4", false}, {"mp4 ", false}, {"png", false}, {"", false},
  };
  // The extension is printed in quotes, so a failing empty or space-padded case can still be told
  // apart in the output.
  for (const auto& [ext, video] : cases) EXPECT_EQ(CompositeEngine::IsVideoFormat(ext), video) << "'" << ext << "'";
}

TEST(SceneResourceNames, SafePathComponents) {
  // Dots are allowed inside a name or before other characters. Only "." and ".." as whole names
  // are refused, along with the cases below.
  for (const char* ok : {"ab12", "content.png", "tile_0.png", "..a", "a..b"}) {
    EXPECT_TRUE(pexon::composite::IsSafePathComponent(ok)) << ok;
  }
  // The NUL case is built with an explicit length of 3, so the byte after 'a' stays in the string
  // instead of ending the literal early.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "/abs", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(pexon::composite::IsSafePathComponent(bad)) << bad;
  }
  // Page numbers are zero-padded to at least two digits, and wider numbers keep every digit, so 3
  // gives page-03 and 123 gives page-123.
  EXPECT_EQ(pexon::composite::PageFileName(3), "page-03.png");
  EXPECT_EQ(pexon::composite::PageFileName(123), "page-123.png");
}

TEST_F(SceneResources, MetadataKeysDefaultsAndFaults) {
  // These are the expected values for one metadata file. The json field holds the file body, and
  // the other fields are what ReadMetadataFromDisk should report for it.
  struct Case {
    const char* name;
    std::string json;  // empty: no file
    bool present, multipage;
    int pageCount;
    std::string finalFormat;
    bool tilesValid;
    size_t tiles;
    bool parseError;
  };
  // The middle tile has width 0 and is dropped. That leaves two tiles, which does not match
  // tile_count 3, so tilesValid stays false even though two tiles are kept.
  const std::string threeTiles =
      R"({"is_multipage":false,"text_tiles":{"tile_count":3,"axis":"h","tile_max_px":8192,"tiles":[)"
      R"({"file":"t0.png","w":10,"h":5},{"file":"t1.png","w":0,"h":5},{"file":"t2.png","w":10,"h":5}]}})";
  // A wrong top-level type leaves present false but keeps keys read before it, which is why
  // is_multipage is still true. A wrong type inside text_tiles logs a parse error but keeps
  // present and final_format. A single tile, or tiles that are not an array, give no tiles and no
  // error.
  const std::vector<Case> cases = {
      {"no file", "", false, false, 0, "", false, 0, false},
      {"all keys", R"({"is_multipage":true,"page_count":7,"final_format":"png","other":1})", true, true, 7, "png",
       false, 0, false},
      {"empty object takes defaults", "{}", true, false, 0, "", false, 0, false},
      {"page_count as a string", R"({"is_multipage":true,"page_count":"7"})", false, true, 0, "", false, 0, true},
      {"comments are not JSON", "{ // c\n \"is_multipage\": true}", false, false, 0, "", false, 0, true},
      {"root is an array", "[1]", false, false, 0, "", false, 0, true},
      {"one tile is ignored",
       R"({"text_tiles":{"tile_count":1,"tiles":[{"file":"t0.png","w":10,"h":5}]}})", true, false, 0, "", false, 0,
       false},
      {"an invalid tile among three", threeTiles, true, false, 0, "", false, 2, false},
      {"tiles not an array", R"({"text_tiles":{"tile_count":2,"tiles":{}}})", true, false, 0, "", false, 0, false},
      {"two valid tiles",
       R"({"text_tiles":{"tile_count":2,"tiles":[{"file":"a.png","w":3,"h":4},{"file":"b.png","w":3,"h":4}]}})", true,
       false, 0, "", true, 2, false},
      {"type error inside text_tiles",
       R"({"final_format":"jpg","text_tiles":{"tile_count":2,"axis":5,"tiles":[]}})", true, false, 0, "jpg", false, 0,
       true},
  };
  // Each case gets its own hash folder (meta0, meta1, ...), so a file written by one case is never
  // read by the next.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is cleared so the parse-error check below sees only the lines from this case.
    log->Clear();
    const std::string hash = "meta" + std::to_string(n++);
    // An empty json means no metadata.json is written, which exercises the absent-file path.
    if (!c.json.empty()) WriteText(hash, "metadata.json", c.json);
    const AssetMetadata m = ReadMetadataFromDisk(hash);
    EXPECT_EQ(m.present, c.present);
    EXPECT_EQ(m.isMultipage, c.multipage);
    EXPECT_EQ(m.pageCount, c.pageCount);
    EXPECT_EQ(m.finalFormat, c.finalFormat);
    EXPECT_EQ(m.tilesValid, c.tilesValid);
    EXPECT_EQ(m.tiles.size(), c.tiles);
    // A parse failure shows up only as this log line. The reader still returns a value, so the
    // fields above are checked either way.
    EXPECT_EQ(HasLineContaining(log->Messages(), "Error parsing metadata.json: "), c.parseError);
  }
}

TEST_F(SceneResources, ResolvesContentAndPageFilesFromTheMetadata) {
  // Each file has its own colour, so the test sees which one was read.
  WritePicture("doc", "page-03.png", Solid(4, 4, {0, 0, 255}));
  WritePicture("doc", "page-123.png", Solid(4, 4, {0, 255, 0}));
  // is_multipage true makes the loader use page files even though every case below passes
  // multipage false.
  WriteText("doc", "metadata.json", R"({"is_multipage":true,"page_count":200})");
  WritePicture("img", "content.png", Solid(4, 4, {255, 0, 0}));
  // final_format png sends a layer whose extension is heic to content.png.
  WriteText("img", "metadata.json", R"({"final_format":"png"})");
  WritePicture("broken", "content.jpg", Solid(4, 4, {255, 255, 255}));
  WritePicture("broken", "content.png", Solid(4, 4, {0, 0, 0}));
  // The page_count string makes the parse fail, so final_format is ignored and the layer's own jpg
  // (white) is read rather than content.png (black).
  WriteText("broken", "metadata.json", R"({"final_format":"png","page_count":"2"})");

  struct Case {
    const char* name;
    std::string hash, ext;
    bool multipage;
    int page;
    cv::Vec4b pixel;
  };
  // Expected pixels are BGRA, and every file here is opaque, so alpha is 255.
  const std::vector<Case> cases = {
      {"multi-page by metadata, page 3", "doc", "pdf", false, 3, {0, 0, 255, 255}},
      {"page 123 keeps three digits", "doc", "pdf", false, 123, {0, 255, 0, 255}},
      {"final_format replaces heic", "img", "heic", false, 0, {255, 0, 0, 255}},
      {"broken metadata keeps the layer's extension", "broken", "jpg", false, 0, {255, 255, 255, 255}},
  };
  Engine engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat out;
    // The arguments are the hash folder, the layer's extension, the layer's multipage flag and the
    // page number. The output is always four-channel 8-bit.
    ASSERT_TRUE(engine.loadAssetFromDisk(c.hash, c.ext, c.multipage, c.page, out));
    ASSERT_EQ(out.type(), CV_8UC4);
    const cv::Vec4b px = out.at<cv::Vec4b>(1, 1);
    for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(px[ch], c.pixel[ch], 2) << ch;  // JPEG is lossy
  }
}

TEST_F(SceneResources, MissingFilesAndVideosAreRefusedWithTheirLines) {
  Engine engine;
  cv::Mat out;
  // A missing content file fails, and the log names the full path that was looked for, which is
  // resources/<hash>/content.<ext>.
  EXPECT_FALSE(engine.loadAssetFromDisk("nothere", "png", false, 0, out));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "File not found: " + (resources / "nothere" / "content.png").string()));
  // getResourcePath reports a missing page as an empty path and still logs the page file name it
  // tried.
  EXPECT_TRUE(CompositeEngine::getResourcePath("nothere", "png", true, 2).empty());
  EXPECT_TRUE(HasLineContaining(log->Messages(), "page-02.png"));

  WritePicture("clip", "content.png", Solid(2, 2, {1, 2, 3}));
  // Metadata says mp4, so the resolved file is content.mp4. The load is refused as video before
  // any decoding, even though content.png also exists.
  WriteText("clip", "metadata.json", R"({"final_format":"mp4"})");
  WriteText("clip", "content.mp4", "not a picture");
  log->Clear();
  EXPECT_FALSE(engine.loadAssetFromDisk("clip", "png", false, 0, out));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "ERROR: loadAssetFromDisk() called for video file: "));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Videos should be handled by MediaSource, not loadAssetFromDisk()"));

  // loadAssetFromPath checks the extension of the path it is given and refuses a video with its
  // own error line.
  EXPECT_FALSE(engine.loadAssetFromPath(L"/somewhere/movie.mp4", out));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "ERROR: loadAssetFromPath() called for video file: /somewhere/movie.mp4"));
  EXPECT_FALSE(engine.loadAssetFromPath(L"", out));

  // The only dot lies in a folder name: the "extension" is b/c, so it is read as a picture.
  log->Clear();
  // Here the text after the last dot is "mp4x/c", which is not a video format, so decoding is
  // attempted and fails.
  EXPECT_FALSE(engine.loadAssetFromPath(L"/a.mp4x/c", out));
  EXPECT_FALSE(engine.loadAssetFromPath(L"/a.b/mp4", out));
  // Both paths above reach the decoder, and each logs one read failure.
  EXPECT_EQ(CountLinesContaining(log->Messages(), "Failed to read image: "), 2);
}

TEST_F(SceneResources, DecodesPicturesIntoPremultipliedBgra) {
  Engine engine;
  cv::Mat out;
  // 16-bit with alpha: 65535 becomes 255, and the colour is premultiplied by the alpha.
  cv::Mat deep(2, 2, CV_16UC4, cv::Scalar(65535, 32896, 0, 65535));
  // This pixel is white at alpha 128. Premultiplying gives 255*128/255 = 128 on every colour
  // channel, so the pixel becomes (128,128,128,128).
  deep.at<cv::Vec<uint16_t, 4>>(1, 1) = {65535, 65535, 65535, 32896};  // alpha 128
  const auto deepPath = WritePicture("deep", "content.png", deep);
  ASSERT_TRUE(engine.loadAssetFromPath(W(deepPath), out));
  ASSERT_EQ(out.type(), CV_8UC4);
  // Pixel (0,0) is opaque, so premultiplying leaves it as B 255, G 128, R 0.
  EXPECT_EQ(out.at<cv::Vec4b>(0, 0), cv::Vec4b(255, 128, 0, 255));
  EXPECT_EQ(out.at<cv::Vec4b>(1, 1), cv::Vec4b(128, 128, 128, 128));

  // Gray with alpha (two samples per pixel in the file): OpenCV's PNG reader expands it to BGRA.
  static const unsigned char kGrayAlphaPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x04, 0x00, 0x00, 0x00, 0x5e, 0x2b, 0xb7, 0x01, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x38, 0xd1, 0xc0, 0xf5, 0x1f, 0x00, 0x05, 0xb8, 0x02, 0x52,
      0x8f, 0x1b, 0xa6, 0xc6, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The PNG bytes are written as raw text, so the file keeps its gray-plus-alpha layout on disk.
  const auto grayPath = WriteText("gray", "content.png", std::string(std::begin(kGrayAlphaPng), std::end(kGrayAlphaPng)));
  ASSERT_TRUE(engine.loadAssetFromPath(W(grayPath), out));
  ASSERT_EQ(out.type(), CV_8UC4);
  EXPECT_EQ(out.at<cv::Vec4b>(0, 0), cv::Vec4b(100, 100, 100, 128));  // gray 200 at alpha 128
  // The second pixel is opaque, so its gray value is copied into all three colour channels
  // unchanged.
  EXPECT_EQ(out.at<cv::Vec4b>(0, 1), cv::Vec4b(10, 10, 10, 255));

  // Opaque pictures gain alpha 255 and keep their colour.
  const auto jpgPath = WritePicture("jpg", "content.jpg", Solid(8, 8, {40, 80, 120}));
  // JPEG has no alpha, so alpha 255 is added. Colour is compared within 2 because JPEG is lossy.
  ASSERT_TRUE(engine.loadAssetFromPath(W(jpgPath), out));
  EXPECT_NEAR(out.at<cv::Vec4b>(4, 4)[2], 120, 2);
  EXPECT_EQ(out.at<cv::Vec4b>(4, 4)[3], 255);

  // Float samples are refused with the library's depth code.
  const auto exrPath = resources / "float.tiff";
  // TIFF keeps 32-bit float samples, so the decoder returns a float image that the pixel converter
  // refuses.
  ASSERT_TRUE(cv::imwrite(exrPath.string(), cv::Mat(2, 2, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5))));
  EXPECT_FALSE(engine.loadAssetFromPath(W(exrPath), out));
  // In OpenCV, depth code 5 is CV_32F. The message reports the depth code and the channel count.
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Unsupported image pixels: " + exrPath.string() + " (depth 5, 3 channels)"));
}

TEST(CompositorPixels, ConvertsEachLayoutOrRefusesIt) {
  cv::Mat out;
  cv::Mat bgra(1, 1, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  ASSERT_TRUE(pexon::image::ToCompositorPixels(bgra, out));
  // A BGRA 8-bit input is handed back as the same buffer with no conversion.
  EXPECT_EQ(out.data, bgra.data) << "four channels are shared, not copied";
  ASSERT_TRUE(pexon::image::ToCompositorPixels(cv::Mat(1, 1, CV_8UC3, cv::Scalar(1, 2, 3)), out));
  // Three channels gain an alpha of 255, and the colour order is kept.
  EXPECT_EQ(out.at<cv::Vec4b>(0, 0), cv::Vec4b(1, 2, 3, 255));
  ASSERT_TRUE(pexon::image::ToCompositorPixels(cv::Mat(1, 1, CV_16UC1, cv::Scalar(65535)), out));
  // A 16-bit single channel is scaled to 8 bits (65535 becomes 255) and copied into B, G and R
  // with opaque alpha.
  EXPECT_EQ(out.at<cv::Vec4b>(0, 0), cv::Vec4b(255, 255, 255, 255));
  // Two-channel images, signed 8-bit, float and 32-bit integer layouts are all refused.
  for (int type : {CV_8UC2, CV_16UC2, CV_8SC4, CV_32FC4, CV_32SC1}) {
    EXPECT_FALSE(pexon::image::ToCompositorPixels(cv::Mat(1, 1, type, cv::Scalar::all(0)), out)) << type;
  }
}

TEST_F(SceneResources, TextTilesLoadInOrderOrNotAtAll) {
  Engine engine;
  WritePicture("text", "t0.png", Solid(6, 4, {1, 1, 1}));
  // Only t0 and t1 exist. t2 is listed in the metadata but not in the layer's own tile list.
  WritePicture("text", "t1.png", Solid(5, 4, {2, 2, 2}));
  WriteText("text", "metadata.json",
            R"({"text_tiles":{"tile_count":3,"tile_max_px":4096,"tiles":[{"file":"t0.png","w":6,"h":4},)"
            R"({"file":"t1.png","w":5,"h":4},{"file":"t2.png","w":5,"h":4}]}})");
  SceneLayer layer;
  layer.layerId = "L";
  layer.resourceHash = "text";
  // layer.tiles is the list the engine actually loads. The metadata is only cross-checked against
  // it.
  layer.tiles = {{"t0.png", 6, 4}, {"t1.png", 5, 4}};
  std::vector<cv::Mat> tiles;
  ASSERT_TRUE(engine.loadTextTilesFromDisk(layer, tiles));
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[0].cols, 6);
  EXPECT_EQ(tiles[1].at<cv::Vec4b>(0, 0)[0], 2);
  // The count mismatch (metadata 3, list 2) is only logged, and loading still goes ahead.
  EXPECT_TRUE(HasLineContaining(log->Messages(), "loadTextTilesFromDisk: tile-count skew metadata=3 manifest=2 (layer=L)"));
  // A tile_max_px different from the engine's 8192 is also only logged.
  EXPECT_TRUE(HasLineContaining(log->Messages(), "loadTextTilesFromDisk: tile_max_px mismatch metadata=4096 engine=8192 (layer=L)"));

  // The second tile is missing: nothing is kept although the first one loaded.
  layer.tiles = {{"t0.png", 6, 4}, {"gone.png", 5, 4}};
  EXPECT_FALSE(engine.loadTextTilesFromDisk(layer, tiles));
  // On any failure the output vector is emptied, so a caller never gets a partial tile set.
  EXPECT_TRUE(tiles.empty());
  EXPECT_TRUE(HasLineContaining(log->Messages(), "loadTextTilesFromDisk: missing tile 'gone.png' (layer=L); aborting tiled load -> "
                       "single-texture fallback"));

  // bad.png exists, so this exercises the unreadable-tile path rather than the missing-tile path.
  WriteText("text", "bad.png", "garbage");
  layer.tiles = {{"bad.png", 5, 4}};
  EXPECT_FALSE(engine.loadTextTilesFromDisk(layer, tiles));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "loadTextTilesFromDisk: unreadable tile 'bad.png' (layer=L)"));

  layer.tiles.clear();
  // An empty tile list counts as failure, not as an empty success.
  EXPECT_FALSE(engine.loadTextTilesFromDisk(layer, tiles));
}

// Every name part that comes from a scene must stay one name inside Resources. A real picture sits
// where each escape would lead, so a read would succeed if the part were not refused.
TEST_F(SceneResources, PathPartsThatLeaveTheFolderAreRefusedAndNeverRead) {
  Engine engine;
  // The fixture writes this picture outside the resources folder, at the place a "../outside" hash
  // would lead.
  WritePicture("../outside", "content.png", Solid(2, 2, {9, 9, 9}));  // <storage>/outside/content.png
  // secret.png sits at the top of the storage folder, where the extension and tile escapes would
  // land.
  cv::imwrite((dir.path() / "secret.png").string(), Solid(2, 2, {9, 9, 9}));
  // "good" is a valid folder, used at the end to show that a safe name still loads.
  WritePicture("good", "content.png", Solid(2, 2, {9, 9, 9}));

  struct Case {
    const char* name;
    std::function<bool()> load;
  };
  const std::vector<Case> cases = {
      {"hash with a parent step", [&] { cv::Mat m; return engine.loadAssetFromDisk("../outside", "png", false, 0, m); }},
      {"hash that is a parent", [&] { cv::Mat m; return engine.loadAssetFromDisk("..", "png", false, 0, m); }},
      {"absolute hash", [&] { cv::Mat m; return engine.loadAssetFromDisk((dir.path() / "outside").string(), "png", false, 0, m); }},
      {"extension with a path", [&] { cv::Mat m; return engine.loadAssetFromDisk("good", "png/../../../secret.png", false, 0, m); }},
      {"tile file with a parent step",
       [&] {
         SceneLayer l;
         l.resourceHash = "good";
         l.tiles = {{"../../secret.png", 2, 2}};
         std::vector<cv::Mat> t;
         return engine.loadTextTilesFromDisk(l, t);
       }},
      {"glyph hash with a parent step",
       [&] { return !CompositeEngine::getResourcePath("../outside", "png", false, 1).empty(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log->Clear();
    // Each case must fail, and it must fail by refusing the name rather than by missing the file.
    EXPECT_FALSE(c.load());
    EXPECT_TRUE(HasLineContaining(log->Messages(), "Refusing ")) << "the refusal is logged";
    // The absence of "File not found" shows the name was rejected before any lookup on disk.
    EXPECT_FALSE(HasLineContaining(log->Messages(), "File not found")) << "nothing was looked up";
  }
  cv::Mat m;
  // The same engine still loads a safe name, so the refusals above came from the names and not
  // from the files.
  EXPECT_TRUE(engine.loadAssetFromDisk("good", "png", false, 0, m));
}

TEST_F(SceneResources, ImageLoadingOverrideReplacesDecodingForPicturesOnly) {
  std::vector<std::wstring> asked;
  // The loader gets the wide path and fills the output itself. Its image is used in place of the
  // engine's own decoding.
  Engine engine([&](const std::wstring& path, cv::Mat& out) {
    asked.push_back(path);
    out = cv::Mat(3, 3, CV_8UC4, cv::Scalar(10, 20, 30, 40));  // taken as it is: no premultiplying
    return true;
  });
  cv::Mat out;
  ASSERT_TRUE(engine.loadAssetFromPath(L"/x/picture.png", out));
  EXPECT_EQ(out.at<cv::Vec4b>(0, 0), cv::Vec4b(10, 20, 30, 40));
  // The video extension is refused before the loader is called, so the loader was asked only once.
  EXPECT_FALSE(engine.loadAssetFromPath(L"/x/clip.mov", out));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], L"/x/picture.png");
}

TEST_F(SceneResources, RetainedDocumentsComeFromTheDocumentHooks) {
  Engine engine;
  // This 64-character hash is the one that isRetained below recognises.
  const std::string hash(64, 'a');
  SceneLayer layer;
  layer.layerId = "page";
  layer.resourceHash = hash;
  layer.isMultipage = true;
  layer.currentPage = 2;
  // The layer is 8x8, while the rendered page is 16x16, so the prepared image is scaled down to
  // the layer size.
  layer.width = 8, layer.height = 8, layer.fit = 2;

  // Without hooks the document is not retained: its page file is looked for, and it has none.
  EXPECT_FALSE(engine.loadPreparedLayer(layer, L"", {}).has_value());
  EXPECT_TRUE(HasLineContaining(log->Messages(), "File not found"));

  const auto rendered = WritePicture("rendered", "p2.png", Solid(16, 16, {0, 200, 0}));
  int acquired = 0;
  std::weak_ptr<void> held;
  pexon::composite::DocumentPageHooks hooks;
  // With only isRetained set, the hash counts as retained but nothing can render its pages.
  hooks.isRetained = [&](const std::string& h) { return h == hash; };
  pexon::composite::SetDocumentPageHooks(hooks);
  log->Clear();
  // For a retained document, getResourcePath returns an empty path without logging a missing page
  // file.
  EXPECT_TRUE(CompositeEngine::getResourcePath(hash, "png", true, 2).empty());
  EXPECT_FALSE(HasLineContaining(log->Messages(), "File not found")) << "a retained document has no page files, silently";
  EXPECT_FALSE(engine.loadPreparedLayer(layer, L"", {}).has_value()) << "no renderer: the page is not shown";

  // acquire checks the hash, page and background flag, honours keepGoing, and returns the rendered
  // path together with a shared holder.
  hooks.acquire = [&](const std::string& h, int32_t page, bool foreground, const std::function<bool()>& keepGoing)
      -> std::optional<pexon::composite::DocumentPage> {
    ++acquired;
    EXPECT_EQ(h, hash);
    EXPECT_EQ(page, 2);
    EXPECT_FALSE(foreground);
    if (keepGoing && !keepGoing()) return std::nullopt;
    auto hold = std::make_shared<int>(1);
    // held is a weak reference, so the test can see when the engine lets go of the holder.
    held = hold;
    return pexon::composite::DocumentPage{W(rendered), hold};
  };
  pexon::composite::SetDocumentPageHooks(hooks);
  auto prepared = engine.loadPreparedLayer(layer, L"", {});
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->image.size(), cv::Size(8, 8));
  // The image is scaled to the layer's 8x8, and sourceSize keeps the rendered page's 16x16.
  EXPECT_EQ(prepared->sourceSize, cv::Size(16, 16));
  EXPECT_EQ(prepared->image.at<cv::Vec4b>(4, 4)[1], 200);
  EXPECT_TRUE(held.expired()) << "the rendered page is let go when preparation returns";

  bool go = true;
  // std::exchange makes keepGoing answer true once and then false. acquire is still reached
  // (acquired becomes 2), but the preparation ends without a result.
  auto cancelled = engine.loadPreparedLayer(layer, L"", [&] { return std::exchange(go, false); });
  EXPECT_FALSE(cancelled.has_value());
  EXPECT_EQ(acquired, 2);
  // When keepGoing is false from the start, the preparation stops before acquire is ever called.
  EXPECT_FALSE(engine.loadPreparedLayer(layer, L"", [] { return false; }).has_value());
  EXPECT_EQ(acquired, 2) << "a stopped preparation asks for nothing";

  hooks.acquire = [](const std::string&, int32_t, bool, const std::function<bool()>&)
      -> std::optional<pexon::composite::DocumentPage> { throw std::runtime_error("Document renderer is unavailable"); };
  pexon::composite::SetDocumentPageHooks(hooks);
  // An exception thrown by acquire is not caught and passes out of loadPreparedLayer.
  EXPECT_THROW(engine.loadPreparedLayer(layer, L"", {}), std::runtime_error);
}

}  // namespace
