/*
 * Tests ManifestStorage against a real folder tree: the id rule, generated ids, paths derived from
 * the PEXON_STORAGE_ROOT variable, manifest writes by temporary file and rename, listings, folder
 * creation and deletion, slide previews, and per-presentation locks. Each StorageTest points the
 * variable at a fresh temporary folder in SetUp and restores it in TearDown. m_storage is built
 * before SetUp runs, and one test changes the variable mid-test, so these tests rely on the
 * storage reading the root at every call. m_log records "level|message" lines, so tests can assert
 * exact warnings and errors, or that none were logged.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "manifest/ManifestTestSupport.h"
#include "presentation/ManifestStorage.h"
#include "support/EngineProcess.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;

namespace fs = std::filesystem;
using json = nlohmann::json;
using manifest_test::ReadWholeFile;

namespace {

// A fresh storage folder for each test through PEXON_STORAGE_ROOT.
class StorageTest : public ::testing::Test {
 protected:
  // Records both the old value and whether it existed at all, so TearDown can tell an unset
  // variable from an empty one.
  void SetUp() override {
    const char* old = std::getenv("PEXON_STORAGE_ROOT");
    if (old) m_oldRoot = old;
    m_hadRoot = old != nullptr;
    ::setenv("PEXON_STORAGE_ROOT", m_dir.path().c_str(), 1);
  }
  // Restores the variable or unsets it, leaving later tests in the process with the environment
  // they started with.
  void TearDown() override {
    if (m_hadRoot) {
      ::setenv("PEXON_STORAGE_ROOT", m_oldRoot.c_str(), 1);
    } else {
      ::unsetenv("PEXON_STORAGE_ROOT");
    }
  }

  // The folder the storage is expected to use under the root; it does not exist until something
  // creates it.
  fs::path Presentations() const { return m_dir.path() / "presentations"; }

  // A presentation folder with a manifest listing the given slide ids.
  void MakePresentation(const std::string& pid, const std::vector<std::string>& slideIds) {
    // An ASSERT in this void helper only leaves the helper, so a failure here stops further setup
    // while the test body still runs. The manifest shape {"id", "slides":[{"id"}...]} is what
    // SavePreview checks slide ids against.
    ASSERT_TRUE(m_storage.CreatePresentationDir(pid));
    json slides = json::array();
    for (const auto& sid : slideIds) slides.push_back({{"id", sid}});
    ASSERT_TRUE(m_storage.WriteJson(pid, {{"id", pid}, {"slides", slides}}));
  }

  // Only the names of direct children are listed, sorted because directory_iterator gives no
  // order, so results compare equal to a literal vector.
  std::vector<std::string> FilesIn(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Binary mode writes the text byte for byte, and any existing file is overwritten.
  static void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Destroyed after TearDown, so the folder outlives every call the test makes.
  pexon::test::TempDir m_dir;
  std::string m_oldRoot;
  bool m_hadRoot = false;
  ManifestStorage m_storage;
  // Captures only the "slide" log channel.
  LogCapture m_log{"slide"};
};

}  // namespace

TEST(StorageIdRule, AcceptsOnlyOneSafePathComponent) {
  // Accepted ids show that dots may appear inside or at the end ("p1..x", "Z."), as long as the
  // first character is a letter or digit.
  for (const char* id : {"a", "0", "abc-DEF_1.2", "p1..x", "Z.", "0123456789abcdef0123456789abcdef"}) {
    EXPECT_TRUE(ManifestStorage::IsOpaqueStorageId(id)) << id;
  }
  // Rejected ids cover separators, parent and current directory, a leading '.', '-' or '_',
  // spaces, non-ASCII bytes, control characters, drive-style colons and percent escapes.
  for (const char* id : {"", ".", "..", "a/b", "/abs", "..\\x", ".hidden", "-x", "_x", "a b", "caf\xC3\xA9", "a\nb",
                         "a:b", "a\\b", "a%2f"}) {
    EXPECT_FALSE(ManifestStorage::IsOpaqueStorageId(id)) << id;
  }
  // The length-3 string keeps its embedded NUL; a check that stopped at the NUL would see only "a"
  // and accept it.
  EXPECT_FALSE(ManifestStorage::IsOpaqueStorageId(std::string("a\0b", 3)));
}

TEST(StorageIds, GeneratedIdsAre32LowerHexDigitsAndDistinct) {
  std::set<std::string> seen;
  // 2000 ids must all be distinct, 32 characters long and lower-case hex, and each must pass the
  // id rule itself.
  for (int i = 0; i < 2000; ++i) {
    const std::string id = ManifestStorage::GenerateUUID();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ASSERT_TRUE(ManifestStorage::IsOpaqueStorageId(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // 128 random bits: over 2000 ids every hex digit shows up in every position.
  std::vector<std::set<char>> digits(32);
  // Assuming uniform digits, the chance that one digit is absent from one position across 2000 ids
  // is (15/16)^2000, about e^-129, so a missing digit points to a biased or fixed position rather
  // than bad luck.
  for (const auto& id : seen) {
    for (size_t i = 0; i < 32; ++i) digits[i].insert(id[i]);
  }
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(digits[i].size(), 16u) << "position " << i;
}

// Valid ids produce paths under the presentations folder and log nothing; each rejected id yields
// an empty path and one warning.
TEST_F(StorageTest, PathsAreBuiltOnlyFromAcceptedIds) {
  EXPECT_EQ(m_storage.GetPresentationsPath(), Presentations());
  EXPECT_EQ(m_storage.GetManifestPath("p1"), Presentations() / "p1" / "manifest.json");
  EXPECT_EQ(m_storage.GetSlideDir("p1", "s1"), Presentations() / "p1" / "slides" / "s1");
  EXPECT_TRUE(m_log.Lines().empty());

  EXPECT_EQ(m_storage.GetManifestPath(".."), fs::path());
  EXPECT_EQ(m_log.Lines(), std::vector<std::string>{"warning|Rejected path-like presentation identifier"});
  EXPECT_EQ(m_storage.GetSlideDir("p1", "../p2"), fs::path());
  EXPECT_EQ(m_log.Lines().back(), "warning|Rejected path-like slide identifier");
  // A separator in the presentation id is refused in the same way as one in the slide id.
  EXPECT_EQ(m_storage.GetSlideDir("a/b", "s1"), fs::path());

  // Every operation refuses such ids and touches nothing outside the presentations folder.
  WriteFile(m_dir.path() / "manifest.json", "{}");
  // A decoy manifest.json sits at the root. If ".." escaped, GetManifestPath("..") would point at
  // it and write or delete could reach it, and "../x" would create root/x; the last two checks
  // prove neither happened.
  json doc;
  EXPECT_FALSE(m_storage.ReadJson("..", doc));
  EXPECT_FALSE(m_storage.WriteJson("..", json::object()));
  EXPECT_FALSE(m_storage.PresentationExists(".."));
  EXPECT_FALSE(m_storage.CreatePresentationDir("../x"));
  EXPECT_FALSE(m_storage.DeletePresentationDir(".."));
  EXPECT_FALSE(m_storage.CreateSlideDir("p1", ".."));
  EXPECT_FALSE(m_storage.SavePreview("p1", "..", {1}, 1));
  EXPECT_FALSE(m_storage.GetPreviewMeta("..", "s1").has_value());
  EXPECT_TRUE(m_storage.GetAllSlideIds("..").empty());
  EXPECT_TRUE(fs::exists(m_dir.path() / "manifest.json"));
  EXPECT_FALSE(fs::exists(m_dir.path() / "x"));
}

TEST_F(StorageTest, InvalidStorageSettingPassesThrough) {
  ::setenv("PEXON_STORAGE_ROOT", "relative/path", 1);
  // A relative root is not rejected with false: the invalid_argument reaches the caller from both
  // path building and listing.
  EXPECT_THROW(m_storage.GetManifestPath("p1"), std::invalid_argument);
  EXPECT_THROW(m_storage.GetAllPresentationIds(), std::invalid_argument);
}

TEST_F(StorageTest, ManifestIsWrittenWithIndentAndNewlineAndReadBack) {
  ASSERT_TRUE(m_storage.CreatePresentationDir("p1"));
  const json document = {{"id", "p1"}, {"createdAt", 2.0}, {"slides", json::array({{{"id", "s"}}})}};
  ASSERT_TRUE(m_storage.WriteJson("p1", document));
  const fs::path dir = Presentations() / "p1";
  // The file must equal dump(2) plus a trailing newline. The createdAt check shows 2.0 is kept as
  // a float rather than written as 2.
  EXPECT_EQ(ReadWholeFile(dir / "manifest.json"), document.dump(2) + "\n");
  EXPECT_NE(ReadWholeFile(dir / "manifest.json").find("\n  \"createdAt\": 2.0,\n"), std::string::npos);
  // Only manifest.json and slides remain, so no temporary file survives a successful write.
  EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"manifest.json", "slides"}));

  json read;
  ASSERT_TRUE(m_storage.ReadJson("p1", read));
  EXPECT_EQ(read, document);
  EXPECT_TRUE(m_storage.PresentationExists("p1"));

  // A second write replaces the whole document; the earlier createdAt and slides keys do not
  // survive.
  ASSERT_TRUE(m_storage.WriteJson("p1", {{"id", "p1"}}));
  ASSERT_TRUE(m_storage.ReadJson("p1", read));
  EXPECT_EQ(read, (json{{"id", "p1"}}));
  EXPECT_TRUE(m_log.Lines().empty());
}

TEST_F(StorageTest, ReadFailuresReturnFalse) {
  json doc;
  ASSERT_TRUE(m_storage.CreatePresentationDir("p1"));
  // A presentation counts as existing only when its manifest can be read; a bare folder fails
  // quietly.
  EXPECT_FALSE(m_storage.ReadJson("p1", doc));  // folder without manifest: silent
  EXPECT_FALSE(m_storage.PresentationExists("p1"));
  EXPECT_TRUE(m_log.Lines().empty());

  // A truncated document fails with exactly one error line carrying the parse-error prefix.
  WriteFile(Presentations() / "p1" / "manifest.json", "{\"id\": ");
  EXPECT_FALSE(m_storage.ReadJson("p1", doc));
  ASSERT_EQ(m_log.Lines().size(), 1u);
  EXPECT_EQ(m_log.Lines()[0].rfind("error|JSON parse error: ", 0), 0u) << m_log.Lines()[0];

  // A number beyond a double is unreadable too, not an escaping exception.
  WriteFile(Presentations() / "p1" / "manifest.json", R"({"id": "p1", "webcam_rect": {"x": 1e400}})");
  EXPECT_FALSE(m_storage.ReadJson("p1", doc));
  ASSERT_EQ(m_log.Lines().size(), 2u);
  // The library's exception id appears in the logged message, so an overflowing number is reported
  // like any other parse failure.
  EXPECT_NE(m_log.Lines()[1].find("out_of_range.406"), std::string::npos) << m_log.Lines()[1];
}

TEST_F(StorageTest, FailedWritesLeaveThePreviousManifestAndNoTemporaryFile) {
  // No presentation folder: the temporary file cannot be created.
  EXPECT_FALSE(m_storage.WriteJson("p1", json::object()));
  // With no presentation folder, the write fails at the temporary file and logs exactly one error.
  EXPECT_EQ(m_log.Lines(), std::vector<std::string>{"error|Could not open temp file for writing"});

  // The target cannot be replaced: the rename fails and the temporary file goes away.
  ASSERT_TRUE(m_storage.CreatePresentationDir("p2"));
  // A non-empty directory occupies the manifest path, so renaming the temporary file onto it
  // fails.
  fs::create_directories(Presentations() / "p2" / "manifest.json" / "occupied");
  EXPECT_FALSE(m_storage.WriteJson("p2", json::object()));
  EXPECT_EQ(m_log.Lines().back().rfind("error|Failed to rename temp file: ", 0), 0u) << m_log.Lines().back();
  // After the failed rename the temporary file is removed, leaving only the two original entries.
  EXPECT_EQ(FilesIn(Presentations() / "p2"), (std::vector<std::string>{"manifest.json", "slides"}));

  // A document that cannot be serialised (invalid UTF-8) fails before anything is replaced.
  MakePresentation("p3", {"s1"});
  const std::string before = ReadWholeFile(Presentations() / "p3" / "manifest.json");
  // Bytes that are not valid UTF-8 make serialisation throw, which is caught and logged. The old
  // manifest stays byte for byte and no temporary file remains.
  EXPECT_FALSE(m_storage.WriteJson("p3", {{"title", std::string("\xFF\xFE")}}));
  EXPECT_EQ(m_log.Lines().back().rfind("error|Error writing manifest: ", 0), 0u) << m_log.Lines().back();
  EXPECT_EQ(ReadWholeFile(Presentations() / "p3" / "manifest.json"), before);
  EXPECT_EQ(FilesIn(Presentations() / "p3"), (std::vector<std::string>{"manifest.json", "slides"}));
}

TEST_F(StorageTest, ListingsKeepOnlyValidPresentationsAndSlideFolders) {
  // A missing presentations folder gives an empty list rather than an error.
  EXPECT_TRUE(m_storage.GetAllPresentationIds().empty());  // no presentations folder yet
  MakePresentation("p1", {});
  MakePresentation("p2", {});
  // Entries without a manifest and plain files are skipped silently; only .hidden, which fails the
  // id rule, is warned about, as the single log line shows.
  fs::create_directories(Presentations() / "nomanifest");
  WriteFile(Presentations() / "plainfile", "x");
  fs::create_directories(Presentations() / ".hidden");
  WriteFile(Presentations() / ".hidden" / "manifest.json", "{}");

  std::vector<std::string> ids = m_storage.GetAllPresentationIds();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(m_log.Lines(), std::vector<std::string>{"warning|Skipping non-opaque entry in presentations dir: .hidden"});

  EXPECT_TRUE(m_storage.GetAllSlideIds("p1").empty());
  ASSERT_TRUE(m_storage.CreateSlideDir("p1", "s1"));
  ASSERT_TRUE(m_storage.CreateSlideDir("p1", "s2"));
  // In the slides folder a plain file is skipped silently and the badly named folder draws one
  // warning.
  WriteFile(Presentations() / "p1" / "slides" / "afile", "x");
  fs::create_directories(Presentations() / "p1" / "slides" / "-bad");
  std::vector<std::string> slides = m_storage.GetAllSlideIds("p1");
  std::sort(slides.begin(), slides.end());
  EXPECT_EQ(slides, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(m_log.Lines().back(), "warning|Skipping non-opaque entry in slides dir for p1: -bad");
  EXPECT_TRUE(m_storage.GetAllSlideIds("missing").empty());
}

TEST_F(StorageTest, FoldersAreCreatedAndDeleted) {
  // Creation also makes the slides subfolder and returns true when the folders already exist.
  EXPECT_TRUE(m_storage.CreatePresentationDir("p1"));
  EXPECT_TRUE(fs::is_directory(Presentations() / "p1" / "slides"));
  EXPECT_TRUE(m_storage.CreatePresentationDir("p1"));  // already there
  EXPECT_TRUE(m_storage.CreateSlideDir("p1", "s1"));
  EXPECT_TRUE(m_storage.CreateSlideDir("p1", "s1"));

  // Deleting an absent presentation returns false without logging.
  EXPECT_FALSE(m_storage.DeletePresentationDir("absent"));
  EXPECT_TRUE(m_log.Lines().empty());
  WriteFile(Presentations() / "p1" / "slides" / "s1" / "preview.jpg", "jpg");
  // Deletion is recursive, so nested slide files go too, while the presentations folder itself
  // stays.
  EXPECT_TRUE(m_storage.DeletePresentationDir("p1"));
  EXPECT_FALSE(fs::exists(Presentations() / "p1"));
  EXPECT_TRUE(fs::exists(Presentations()));

  WriteFile(Presentations() / "afile", "x");
  // A plain file with a valid id is refused and left in place.
  EXPECT_FALSE(m_storage.DeletePresentationDir("afile"));  // not a folder
  EXPECT_TRUE(fs::exists(Presentations() / "afile"));
}

TEST_F(StorageTest, PreviewIsSavedForAListedSlideAndReadBack) {
  MakePresentation("p1", {"s0", "s1"});
  const fs::path slideDir = Presentations() / "p1" / "slides" / "s1";
  WriteFile(slideDir / "preview.png", "legacy");
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0x00, 0x10, 0xFF, 0xD9};
  ASSERT_TRUE(m_storage.SavePreview("p1", "s1", jpeg, 1700000000123LL));
  // Saving writes preview.jpg and removes the legacy preview.png, so only the JPEG and its
  // metadata remain.
  EXPECT_EQ(FilesIn(slideDir), (std::vector<std::string>{"preview.jpg", "preview_meta.json"}));
  // The metadata is dump(2) plus a newline, with the timestamp stored as an integer.
  EXPECT_EQ(ReadWholeFile(slideDir / "preview_meta.json"), "{\n  \"timestamp\": 1700000000123\n}\n");

  std::vector<std::uint8_t> read;
  ASSERT_TRUE(m_storage.GetPreview("p1", "s1", read));
  EXPECT_EQ(read, jpeg);
  const auto meta = m_storage.GetPreviewMeta("p1", "s1");
  ASSERT_TRUE(meta.has_value());
  EXPECT_TRUE(meta->exists);
  EXPECT_EQ(meta->timestamp, 1700000000123LL);

  // A new preview replaces the old one whole.
  ASSERT_TRUE(m_storage.SavePreview("p1", "s1", {1, 2}, 5));
  ASSERT_TRUE(m_storage.GetPreview("p1", "s1", read));
  EXPECT_EQ(read, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(m_storage.GetPreviewMeta("p1", "s1")->timestamp, 5);
  EXPECT_TRUE(m_log.Lines().empty());
}

TEST_F(StorageTest, PreviewForADeletedSlideOrMissingManifestIsDropped) {
  MakePresentation("p1", {"s0"});
  // A slide missing from the manifest aborts the save with a warning and no slide folder is
  // created.
  EXPECT_FALSE(m_storage.SavePreview("p1", "gone", {1, 2, 3}, 1));
  EXPECT_EQ(m_log.Lines(),
            std::vector<std::string>{"warning|SavePreview aborted: slide gone not in manifest p1 (likely deleted)"});
  EXPECT_FALSE(fs::exists(Presentations() / "p1" / "slides" / "gone"));

  EXPECT_FALSE(m_storage.SavePreview("nopres", "s0", {1}, 1));
  EXPECT_EQ(m_log.Lines().back(), "warning|SavePreview aborted: manifest read failed for pid=nopres");
  EXPECT_FALSE(fs::exists(Presentations() / "nopres"));

  // Malformed slide lists end with false, never with an exception.
  for (const json& manifest : {json{{"slides", {1, {{"id", "s0"}}}}}, json{{"slides", {{{"id", 5}}, {{"id", "s0"}}}}},
                               json{{"slides", {{"id", "s0"}}}}, json::array()}) {
    ASSERT_TRUE(m_storage.WriteJson("p1", manifest));
    EXPECT_FALSE(m_storage.SavePreview("p1", "s0", {1}, 1)) << manifest.dump();
  }
  EXPECT_FALSE(fs::exists(Presentations() / "p1" / "slides" / "s0"));
}

TEST_F(StorageTest, LegacyPngPreviewAndMissingMetadata) {
  MakePresentation("p1", {"s1"});
  const fs::path slideDir = Presentations() / "p1" / "slides" / "s1";
  // With no preview at all, the metadata is still present but reports exists false and timestamp
  // 0.
  auto meta = m_storage.GetPreviewMeta("p1", "s1");
  ASSERT_TRUE(meta.has_value());
  EXPECT_FALSE(meta->exists);
  EXPECT_EQ(meta->timestamp, 0);
  std::vector<std::uint8_t> read;
  EXPECT_FALSE(m_storage.GetPreview("p1", "s1", read));

  // A lone legacy preview.png is read and reported as existing, with timestamp 0 because no
  // metadata file is present.
  WriteFile(slideDir / "preview.png", "PNG!");
  ASSERT_TRUE(m_storage.GetPreview("p1", "s1", read));
  EXPECT_EQ(std::string(read.begin(), read.end()), "PNG!");
  meta = m_storage.GetPreviewMeta("p1", "s1");
  EXPECT_TRUE(meta->exists);
  EXPECT_EQ(meta->timestamp, 0);

  // Only a numeric timestamp counts: the string "42", text that is not JSON, an array and an empty
  // object all read as 0.
  for (const char* text : {"{\"timestamp\": 42}", "not json", "{\"timestamp\": \"42\"}", "[]", "{}"}) {
    WriteFile(slideDir / "preview_meta.json", text);
    EXPECT_EQ(m_storage.GetPreviewMeta("p1", "s1")->timestamp, std::string(text) == "{\"timestamp\": 42}" ? 42 : 0)
        << text;
  }

  // The empty JPEG is returned instead of the PNG, so preview.jpg is preferred whenever it exists,
  // even with zero bytes.
  WriteFile(slideDir / "preview.jpg", "");  // an empty preview reads as zero bytes
  ASSERT_TRUE(m_storage.GetPreview("p1", "s1", read));
  EXPECT_TRUE(read.empty());
}

TEST_F(StorageTest, LocksAreOnePerPresentation) {
  const std::mutex* first = nullptr;
  {
    // Locks for different presentations use different mutexes, and once both are released the
    // shared registry reports no entries.
    auto lock = m_storage.AcquireLock("p1");
    EXPECT_TRUE(lock.owns_lock());
    first = lock.mutex();
    auto other = m_storage.AcquireLock("p2");  // another presentation is not blocked
    EXPECT_NE(other.mutex(), first);
  }
  EXPECT_EQ(ManifestStorage::LockCount(), 0u);

  // Two storages share the presentation's mutex: the second gets it only once the first lets go.
  ManifestStorage another;
  // The waiter stores firstHeld at the moment it gets the lock. firstHeld is cleared before the
  // main thread releases, so true can only be seen if both held the lock together. The yield just
  // gives the waiter a chance to block first.
  std::atomic<bool> firstHeld{true};
  std::atomic<bool> overlapped{false};
  // optional lets the lock be released at an exact point through reset.
  std::optional<ManifestStorage::PresentationLock> held(m_storage.AcquireLock("p1"));
  std::thread waiter([&] {
    auto again = another.AcquireLock("p1");
    overlapped.store(firstHeld.load());
  });
  std::this_thread::yield();
  firstHeld.store(false);
  held.reset();
  waiter.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(ManifestStorage::LockCount(), 0u);
}

TEST_F(StorageTest, ManyUnknownIdsLeaveNoLocksBehind) {
  // Each iteration releases its lock at scope end, with the read failing because no such
  // presentation exists; a count of 0 afterwards shows entries are not kept for ids that never
  // existed.
  for (int i = 0; i < 300; ++i) {
    const std::string id = "unknown-" + std::to_string(i) + std::string(10000, 'x');
    auto lock = m_storage.AcquireLock(id);
    json doc;
    EXPECT_FALSE(m_storage.ReadJson(id, doc));
  }
  EXPECT_EQ(ManifestStorage::LockCount(), 0u);
}

// Writers that bracket read-change-write with the presentation's lock lose no update, and every
// temporary file is gone afterwards.
TEST_F(StorageTest, ParallelWritersToOnePresentationLoseNoUpdate) {
  MakePresentation("p1", {"s1"});
  constexpr int kThreads = 8;
  constexpr int kUpdates = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread has its own storage, so mutual exclusion comes only from the shared
    // per-presentation lock.
    threads.emplace_back([&, t] {
      ManifestStorage storage;
      for (int i = 0; i < kUpdates; ++i) {
        auto lock = storage.AcquireLock("p1");
        json doc;
        if (!storage.ReadJson("p1", doc)) {
          ++failures;
          continue;
        }
        // value() gives 0 on the first pass. indexing tagIds creates a null that push_back turns
        // into an array; a lost update would leave count under 8×25=200.
        doc["count"] = doc.value("count", 0) + 1;
        doc["tagIds"].push_back("t" + std::to_string(t) + "-" + std::to_string(i));
        if (!storage.WriteJson("p1", doc)) ++failures;
      }
    });
  }
  // Previews saved meanwhile take the same lock and see a whole manifest every time.
  std::thread previews([&] {
    // Previews are saved one after another, so the final metadata timestamp must be the last
    // index, 24.
    ManifestStorage storage;
    for (int i = 0; i < kUpdates; ++i) {
      if (!storage.SavePreview("p1", "s1", {static_cast<std::uint8_t>(i)}, i)) ++failures;
    }
  });
  for (auto& thread : threads) thread.join();
  previews.join();

  EXPECT_EQ(failures.load(), 0);
  json doc;
  ASSERT_TRUE(m_storage.ReadJson("p1", doc));
  EXPECT_EQ(doc["count"], kThreads * kUpdates);
  EXPECT_EQ(doc["tagIds"].size(), static_cast<size_t>(kThreads * kUpdates));
  // No temporary file from any of the 225 writes is left behind.
  EXPECT_EQ(FilesIn(Presentations() / "p1"), (std::vector<std::string>{"manifest.json", "slides"}));
  EXPECT_EQ(m_storage.GetPreviewMeta("p1", "s1")->timestamp, kUpdates - 1);
}
