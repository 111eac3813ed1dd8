/*
 * Exercises TagStorage against a temporary storage root. Tags live in one JSON file under
 * Presentations, while presentation manifests, written through the fixture, carry tagIds lists
 * that the usage and removal calls read and rewrite. Each test starts from the fixture's root and
 * a fresh TagStorage member. It checks both the returned values and the exact bytes left on disk,
 * including that failed calls leave files untouched.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "presentation/TagStorage.h"
#include "repository/RepositoryTestSupport.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;

namespace fs = std::filesystem;
using json = nlohmann::json;
using repository_test::ReadWholeFile;

namespace {

// tags_ is built after the fixture base, and its file path resolves under Root(), as the first
// test checks.
class TagStorageTest : public repository_test::StorageFixture {
 protected:
  fs::path TagsFile() const { return Root() / "Presentations" / "tags.json"; }
  void PutTags(const std::string& text) { repository_test::WriteText(TagsFile(), text); }

  TagStorage tags_;
};

TEST_F(TagStorageTest, FirstTagCreatesFolderAndFile) {
  EXPECT_EQ(tags_.GetTagsFilePath(), TagsFile());
  EXPECT_TRUE(tags_.GetAllTags().empty());
  // Reading alone creates nothing: the folder appears only with the first successful write.
  EXPECT_FALSE(fs::exists(TagsFile().parent_path()));

  const auto tag = tags_.CreateTag("Work", "");
  ASSERT_TRUE(tag);
  EXPECT_TRUE(repository_test::IsNewId(tag->id));
  // An empty colour argument falls back to the default colour string.
  EXPECT_EQ(tag->color, "#10B981");
  EXPECT_GT(tag->createdAt, 0);

  const std::string text = ReadWholeFile(TagsFile());
  EXPECT_EQ(text.back(), '\n');
  const json stored = json::parse(text);
  ASSERT_EQ(stored["tags"].size(), 1u);
  EXPECT_EQ(stored["tags"][0], json({{"id", tag->id}, {"name", "Work"}, {"color", "#10B981"},
                                     {"createdAt", tag->createdAt}}));
  // The file is two-space indented JSON followed by exactly one newline, byte for byte.
  EXPECT_EQ(text, stored.dump(2) + "\n");
}

TEST_F(TagStorageTest, ReadsDefaultsAndKeepsUnknownMembers) {
  // The first tag lacks name, colour and createdAt and carries an extra member; the top-level
  // version must also survive a rewrite.
  PutTags(R"({"version": 3, "tags": [{"id": "a", "extra": true}, {"id": "b", "name": "B", "color": "#000", "createdAt": 5.5}]})");
  const std::vector<TagData> all = tags_.GetAllTags();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].color, "#10B981");
  EXPECT_EQ(all[0].name, "");
  EXPECT_EQ(all[0].createdAt, 0);
  EXPECT_EQ(all[1].color, "#000");
  EXPECT_EQ(all[1].createdAt, 5.5);

  ASSERT_TRUE(tags_.UpdateTag("a", "", "#123456"));
  const json stored = json::parse(ReadWholeFile(TagsFile()));
  EXPECT_EQ(stored["version"], 3);
  // The rewritten entry keeps extra and gains only the new colour, not the defaulted name or
  // createdAt it was read with.
  EXPECT_EQ(stored["tags"][0], json({{"id", "a"}, {"extra", true}, {"color", "#123456"}}));
}

TEST_F(TagStorageTest, UpdateChangesOnlyWhatIsGiven) {
  const auto tag = tags_.CreateTag("Old", "#111");
  ASSERT_TRUE(tag);
  // An empty string means leave that field unchanged, for name and colour alike, and createdAt is
  // never touched.
  ASSERT_TRUE(tags_.UpdateTag(tag->id, "", "#222"));
  auto all = tags_.GetAllTags();
  EXPECT_EQ(all[0].name, "Old");
  EXPECT_EQ(all[0].color, "#222");
  ASSERT_TRUE(tags_.UpdateTag(tag->id, "New", ""));
  all = tags_.GetAllTags();
  EXPECT_EQ(all[0].name, "New");
  EXPECT_EQ(all[0].color, "#222");
  EXPECT_EQ(all[0].createdAt, tag->createdAt);

  const std::string before = ReadWholeFile(TagsFile());
  // An unknown id returns false and must not rewrite the file.
  EXPECT_FALSE(tags_.UpdateTag("unknown", "x", "y"));
  EXPECT_EQ(ReadWholeFile(TagsFile()), before);
}

TEST_F(TagStorageTest, DeleteRemovesEveryCopyOfTheId) {
  // Every entry with a duplicated id goes in one delete; a second delete finds nothing, returns
  // false and leaves the file as it was.
  PutTags(R"({"tags": [{"id": "a"}, {"id": "b"}, {"id": "a"}]})");
  EXPECT_TRUE(tags_.DeleteTag("a"));
  const auto all = tags_.GetAllTags();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, "b");
  const std::string before = ReadWholeFile(TagsFile());
  EXPECT_FALSE(tags_.DeleteTag("a"));
  EXPECT_EQ(ReadWholeFile(TagsFile()), before);
}

TEST_F(TagStorageTest, InvalidFileIsNeverOverwritten) {
  const std::string broken = "{ not json";
  PutTags(broken);
  LogCapture log("slide");
  EXPECT_TRUE(tags_.GetAllTags().empty());
  EXPECT_FALSE(tags_.CreateTag("x", ""));
  EXPECT_FALSE(tags_.UpdateTag("a", "x", ""));
  EXPECT_FALSE(tags_.DeleteTag("a"));
  EXPECT_EQ(ReadWholeFile(TagsFile()), broken);
  int parseErrors = 0;
  // rfind at position 0 is a prefix test; each of the four calls reads the file and logs its own
  // parse error, so the count is 4.
  for (const auto& line : log.Lines()) parseErrors += line.rfind("error|[TagStorage] JSON parse error: ", 0) == 0;
  EXPECT_EQ(parseErrors, 4);
}

TEST_F(TagStorageTest, TagsMemberOfAnotherTypeIsAnEmptyList) {
  // Both a non-array tags member and a top-level null read as no tags, and creating a tag replaces
  // them with a one-element array.
  for (const char* text : {R"({"tags": {"id": "a"}})", "null"}) {
    SCOPED_TRACE(text);
    PutTags(text);
    EXPECT_TRUE(tags_.GetAllTags().empty());
    ASSERT_TRUE(tags_.CreateTag("n", ""));
    const json stored = json::parse(ReadWholeFile(TagsFile()));
    ASSERT_TRUE(stored["tags"].is_array());
    EXPECT_EQ(stored["tags"].size(), 1u);
  }
  PutTags("[1, 2]");
  // A top-level array is not an object, and reading it lets the json type error escape to the
  // caller.
  EXPECT_THROW(tags_.GetAllTags(), json::type_error);
}

TEST_F(TagStorageTest, UsageCountsAndRemovalAcrossPresentations) {
  // p1 lists t twice, p2 holds a non-string entry, p3 has tagIds as a string rather than an array,
  // and p5 is not JSON. So t counts p1 once and p4, giving 2, and u counts p1 and p2, giving 2.
  PutManifest("p1", {{"id", "p1"}, {"updatedAt", 7.0}, {"tagIds", {"t", "u", "t"}}});
  PutManifest("p2", {{"id", "p2"}, {"tagIds", {"u", 5}}});
  PutManifest("p3", {{"id", "p3"}, {"tagIds", "t"}});
  PutManifest("p4", {{"id", "p4"}, {"tagIds", {"t"}}});
  PutManifestText("p5", "{");
  const std::string p2Before = ReadWholeFile(ManifestFile("p2"));

  EXPECT_EQ(tags_.GetTagUsageCount("t"), 2);
  EXPECT_EQ(tags_.GetTagUsageCount("u"), 2);
  EXPECT_EQ(tags_.GetTagUsageCount("none"), 0);

  EXPECT_TRUE(tags_.RemoveTagFromAllPresentations("t"));
  EXPECT_EQ(Manifest("p1")["tagIds"], json::array({"u"}));
  // Removing a tag leaves updatedAt as it was.
  EXPECT_EQ(Manifest("p1")["updatedAt"], 7.0);
  EXPECT_EQ(Manifest("p4")["tagIds"], json::array());
  EXPECT_EQ(ReadWholeFile(ManifestFile("p2")), p2Before);  // nothing to remove, not rewritten
  EXPECT_EQ(tags_.GetTagUsageCount("t"), 0);
}

TEST_F(TagStorageTest, NoPresentationsIsASuccessfulRemoval) { EXPECT_TRUE(tags_.RemoveTagFromAllPresentations("t")); }

// Four threads create five tags each; 20 distinct names on disk show no concurrent
// read-modify-write dropped another thread's tag.
TEST_F(TagStorageTest, ConcurrentCreatesLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(tags_.CreateTag("tag" + std::to_string(t * 10 + i), ""));
    });
  }
  for (auto& thread : threads) thread.join();
  const auto all = tags_.GetAllTags();
  std::set<std::string> names;
  for (const auto& tag : all) names.insert(tag.name);
  EXPECT_EQ(all.size(), 20u);
  EXPECT_EQ(names.size(), 20u);
}

TEST_F(TagStorageTest, UnwritableFolderFailsWithoutAFile) {
  // A file where the folder belongs: the folder cannot be created.
  repository_test::WriteText(Root() / "Presentations", "not a folder");
  LogCapture log("slide");
  // CreateTag returns false and logs the directory failure with the prefix checked below.
  EXPECT_FALSE(tags_.CreateTag("x", ""));
  bool logged = false;
  for (const auto& line : log.Lines()) logged |= line.rfind("error|[TagStorage] Failed to create parent directory: ", 0) == 0;
  EXPECT_TRUE(logged);
}

}  // namespace
