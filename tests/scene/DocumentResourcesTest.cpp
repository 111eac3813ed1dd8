// Resource folders of documents: identifier and folder checks, the retained flag and page videos.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "scene/DocumentResources.h"
#include "scene/SceneTestSupport.h"

namespace fs = std::filesystem;
using nlohmann::json;
using pexon::documents::ClipPath;
using pexon::documents::IsRetained;
using pexon::documents::detail::Folder;
using pexon::documents::detail::Metadata;
using scene_test::Hash;

namespace {

class DocumentResources : public scene_test::StorageTest {};

// Runs fn and returns the what() text of the std::exception it throws, or "<no error>" when it
// returns normally, so each check compares the exact message; anything not derived from
// std::exception still propagates.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Only an identifier of exactly 64 characters from 0-9 and a-f maps to a folder, and that folder
// sits under the canonical form of the resource store.
TEST_F(DocumentResources, FolderTakesOnlySixtyFourLowerCaseHexDigits) {
  const std::string valid = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(Folder(valid), CanonicalResources() / valid);

  // Each entry breaks one rule; the path entry is 64 characters long, so it fails on its
  // characters rather than on its length.
  const std::string refused[] = {
      Hash('A'),                       // upper case
      std::string(63, 'a'),            // too short
      std::string(65, 'a'),            // too long
      std::string(63, 'a') + "g",      // not hexadecimal
      "../" + std::string(61, 'a'),    // a path
      "",
  };
  // Every refused identifier yields the same message, so the error does not tell which rule
  // failed; the identifier is streamed only to label a failing check.
  for (const std::string& id : refused) {
    EXPECT_EQ(ErrorOf([&] { Folder(id); }), "Invalid document resource identifier") << id;
  }
}

// Two separate escapes are checked: a document folder that is itself a link out of the store, and
// a real folder whose metadata.json is a link out of it; each has its own message.
TEST_F(DocumentResources, LinksLeadingOutOfTheStoreAreRefused) {
  const fs::path outside = Storage() / "elsewhere";
  fs::create_directories(outside);
  scene_test::WriteText(outside / "metadata.json", R"({"retained_pdf":true})");
  fs::create_directories(Resources());
  // The link's target holds metadata marking the document as retained, so IsRetained answering
  // true here would mean it had read outside the store; it must throw instead.
  fs::create_directory_symlink(outside, DocumentFolder(Hash('1')));
  EXPECT_EQ(ErrorOf([&] { Folder(Hash('1')); }), "Document folder escapes the resource store");
  EXPECT_EQ(ErrorOf([&] { IsRetained(Hash('1')); }), "Document folder escapes the resource store");

  MakeResource(Hash('2'));
  fs::create_symlink(outside / "metadata.json", DocumentFolder(Hash('2')) / "metadata.json");
  EXPECT_EQ(ErrorOf([&] { Metadata(Hash('2')); }), "Document metadata escapes its resource");
}

// IsRetained is true whenever the top-level JSON object has a retained_pdf key, even with false,
// null or an object as its value; other keys, a JSON array or no metadata at all give false.
TEST_F(DocumentResources, RetainedMeansTheKeyIsPresentWhateverItsValue) {
  struct Case {
    const char* metadata;  // null: no metadata.json
    bool retained;
  };
  const Case cases[] = {
      {nullptr, false},
      {R"({"retained_pdf":true})", true},
      {R"({"retained_pdf":false})", true},
      {R"({"retained_pdf":null})", true},
      {R"({"retained_pdf":{}})", true},
      {R"({"is_multipage":true})", false},
      {R"(["retained_pdf"])", false},
  };
  // Each case gets a fresh folder from Hash('0') upward, seven in all, so Hash('f') is never
  // created and stands for a document with no folder.
  char digit = '0';
  for (const Case& c : cases) {
    const std::string hash = Hash(digit++);
    if (c.metadata != nullptr) {
      MakeResource(hash, json::parse(c.metadata));
    } else {
      MakeResource(hash);
    }
    EXPECT_EQ(IsRetained(hash), c.retained) << (c.metadata ? c.metadata : "no metadata");
  }
  EXPECT_FALSE(IsRetained(Hash('f')));  // no folder at all
}

// The length is checked before anything is read: with 63 characters the non-JSON metadata would
// otherwise throw a parse error, yet the call simply returns false.
TEST_F(DocumentResources, RetainedReadsNothingForIdentifiersOfTheWrongLength) {
  // A folder that would break the metadata read is never looked at.
  const std::string shortId(63, 'a');
  scene_test::WriteText(Resources() / shortId / "metadata.json", "not json");
  EXPECT_FALSE(IsRetained(shortId));
  EXPECT_FALSE(IsRetained(std::string(65, 'a')));
  EXPECT_FALSE(IsRetained(""));
}

TEST_F(DocumentResources, UnreadableMetadataIsAnError) {
  // An identifier of the right length but with characters outside 0-9 and a-f throws, unlike a
  // wrong length, which returns false.
  EXPECT_EQ(ErrorOf([] { IsRetained(std::string(64, 'G')); }), "Invalid document resource identifier");

  MakeResource(Hash('a'));
  // Truncated JSON raises nlohmann's parse_error unchanged instead of a message of this module.
  scene_test::WriteText(DocumentFolder(Hash('a')) / "metadata.json", "{\"retained_pdf\":");
  EXPECT_THROW(IsRetained(Hash('a')), json::parse_error);

  MakeResource(Hash('b'));
  // A directory named metadata.json counts as missing metadata, and the message names the
  // document.
  fs::create_directories(DocumentFolder(Hash('b')) / "metadata.json");
  EXPECT_EQ(ErrorOf([] { IsRetained(Hash('b')); }), "Document metadata is missing: " + Hash('b'));
}

// Pages are looked up by their number as a string key, and clips are numbered from 1 into that
// page's array, so clip 2 of page 2 is the second entry.
TEST_F(DocumentResources, ClipPathFindsTheListedVideoOfAPage) {
  const std::string hash = Hash('c');
  const std::string first = "clip-" + Hash('1') + ".mp4";
  const std::string second = "clip-" + Hash('2') + ".webm";
  // Builds {"page_clips": {"2": [{"file": first}, {"file": second}]}}, one page with two videos.
  MakeResource(hash, json{{"page_clips", {{"2", {{{"file", first}}, {{"file", second}}}}}}});
  scene_test::WriteText(DocumentFolder(hash) / first, "v");
  scene_test::WriteText(DocumentFolder(hash) / second, "v");

  EXPECT_EQ(fs::path(ClipPath(hash, 2, 1)), CanonicalResources() / hash / first);
  EXPECT_EQ(fs::path(ClipPath(hash, 2, 2)), CanonicalResources() / hash / second);
}

TEST_F(DocumentResources, ClipPathRefusals) {
  const std::string hash = Hash('d');
  const std::string good = "clip-" + Hash('3') + ".mov";
  const std::string absent = "clip-" + Hash('4') + ".mkv";
  // Each page breaks exactly one rule about its entry or the file name; page 1 holds one valid
  // file that exists and one valid name with no file.
  const json clips = {
      {"1", {{{"file", good}}, {{"file", absent}}}},
      {"2", {{{"file", "clip-" + Hash('A') + ".mp4"}}}},  // upper-case digits
      {"3", {{{"file", "clip-" + Hash('3') + ".gif"}}}},  // other extension
      {"4", {{{"file", "sub/" + good}}}},                 // a folder part
      {"5", {"clip"}},                                    // element is not an object
      {"6", {{{"name", good}}}},                          // no file
      {"7", json::object()},                              // not an array
  };
  MakeResource(hash, json{{"page_clips", clips}});
  scene_test::WriteText(DocumentFolder(hash) / good, "v");
  // These files do exist on disk, so the refusals of pages 2 and 4 come from the file name rule,
  // not from a missing file.
  scene_test::WriteText(DocumentFolder(hash) / "sub" / good, "v");
  scene_test::WriteText(DocumentFolder(hash) / ("clip-" + Hash('A') + ".mp4"), "v");

  struct Case {
    int page;
    int clip;
    std::string error;
  };
  const std::string prefix = " of " + hash;
  // Clip 0, -1 and one past the end read the same as an absent page or a page whose value is not
  // an array; only a well-formed name missing from disk gives "is missing".
  const Case cases[] = {
      {1, 0, "Page 1" + prefix + " has no video 0"},
      {1, -1, "Page 1" + prefix + " has no video -1"},
      {1, 3, "Page 1" + prefix + " has no video 3"},
      {9, 1, "Page 9" + prefix + " has no video 1"},
      {7, 1, "Page 7" + prefix + " has no video 1"},
      {1, 2, "The video file " + absent + prefix + " is missing"},
      {2, 1, "Page 2" + prefix + " lists an invalid video file"},
      {3, 1, "Page 3" + prefix + " lists an invalid video file"},
      {4, 1, "Page 4" + prefix + " lists an invalid video file"},
      {5, 1, "Page 5" + prefix + " lists an invalid video file"},
      {6, 1, "Page 6" + prefix + " lists an invalid video file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { ClipPath(hash, c.page, c.clip); }), c.error) << c.page << "/" << c.clip;
  }

  // A resource without metadata answers as if it had no pages.
  MakeResource(Hash('e'));  // no metadata: no videos
  EXPECT_EQ(ErrorOf([] { ClipPath(Hash('e'), 1, 1); }), "Page 1 of " + Hash('e') + " has no video 1");
}

}  // namespace
