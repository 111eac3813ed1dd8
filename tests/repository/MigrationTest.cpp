/*
 * Checks the manifest upgrade at two levels. Golden tests run each stored fixture version through
 * UpgradeManifest, replace random slide ids with a fixed marker, and compare the result to an
 * expected document that is checked in. Focused tests each pin one rule: how a non-integer version
 * is read, when chromaEnabled and ephemeral survive, how legacy backgrounds get layer ids, how
 * duplicate slide ids are renewed, and which malformed content throws the JSON library's
 * type_error. The last fixture runs MigrateManifests over a temporary store, then checks the
 * stored files and the "slide" log channel. Upgrade tests load the test templates in SetUp first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "presentation/ManifestMigration.h"
#include "repository/RepositoryTestSupport.h"
#include "support/LogCapture.h"

using pexon::test::CountLinesStartingWith;
using pexon::test::HasExactLine;
using pexon::test::LogCapture;

namespace fs = std::filesystem;
using json = nlohmann::json;
using pexon::migration::UpgradeManifest;
using repository_test::FixturePath;
using repository_test::IsNewId;

namespace {

// Fresh slide ids are random; the golden files name them "<new id>".
void NormaliseNewSlideIds(json& document) {
  // Entries that are not objects are skipped. Slides whose id IsNewId does not accept keep their
  // stored id, so only generated ids become the marker.
  for (json& slide : document["slides"]) {
    // value("id", json()) hands IsNewId a null for a slide without an id, instead of throwing.
    if (slide.is_object() && IsNewId(slide.value("id", json()))) slide["id"] = "<new id>";
  }
}

// Each parameter is a fixture base name that selects the pair "<name>.manifest.json" (input) and
// "<name>.golden.json" (expected result).
class MigrationGolden : public ::testing::TestWithParam<const char*> {
 protected:
  // The legacy-item test shows the upgrade looks up template slots, so the templates must be
  // loaded before any case runs.
  void SetUp() override { repository_test::LoadTestTemplates(); }
};

TEST_P(MigrationGolden, UpgradesToTheGoldenDocument) {
  const std::string name = GetParam();
  json document = repository_test::ReadJsonFile(FixturePath("migration/" + name + ".manifest.json"));
  // ASSERT ends the case at once, because every fixture from v0 to v5 must report that it was
  // upgraded.
  ASSERT_TRUE(UpgradeManifest(document));
  ASSERT_TRUE(document["manifestVersion"].is_number_integer());
  EXPECT_EQ(document["manifestVersion"].get<int>(), 6);
  // This runs after the upgrade, so slide ids created during migration compare equal to "<new id>"
  // in the golden file.
  NormaliseNewSlideIds(document);

  const fs::path golden = FixturePath("migration/" + name + ".golden.json");
  // With no golden file, the actual result is written to the working directory as
  // "<name>.actual.json" and the case fails. A new fixture's first run therefore produces a
  // candidate golden file to inspect.
  if (!fs::exists(golden)) {
    repository_test::WriteText(fs::current_path() / (name + ".actual.json"), document.dump(2) + "\n");
    FAIL() << "no golden file " << golden << "; the result is in " << name << ".actual.json";
  }
  // The dump prints the whole upgraded document on a mismatch, not just the fact of inequality.
  EXPECT_EQ(document, repository_test::ReadJsonFile(golden)) << document.dump(2);
}

// One instance per older version. Version six is current and is covered by the test for untouched
// documents.
INSTANTIATE_TEST_SUITE_P(FromEachVersion, MigrationGolden, ::testing::Values("v0", "v1", "v2", "v3", "v4", "v5"));

class Migration : public ::testing::Test {
 protected:
  void SetUp() override { repository_test::LoadTestTemplates(); }
};

// Documents at version six or later, and roots that are not objects, must return false and stay
// equal to the original. This holds even when they carry chromaEnabled or ephemeral, which older
// versions lose. The largest unsigned 64-bit version checks that a huge value still counts as
// current.
TEST_F(Migration, LeavesVersionSixAndLaterAndNonObjectsUntouched) {
  const std::vector<json> documents = {
      repository_test::ReadJsonFile(FixturePath("migration/v6.manifest.json")),
      json{{"manifestVersion", 7}, {"chromaEnabled", true}, {"ephemeral", true}},
      json{{"manifestVersion", 18446744073709551615ULL}, {"ephemeral", true}},
      json::array({1, 2}),
      json("text"),
      json(nullptr),
  };
  for (const json& original : documents) {
    // A copy is upgraded so the untouched original is still there to compare against and to print.
    json document = original;
    EXPECT_FALSE(UpgradeManifest(document)) << original.dump();
    EXPECT_EQ(document, original);
  }
}

// A float 6.0, the string "6" and null are each read as version 0, so the whole chain runs.
// chromaEnabled is dropped, the version becomes the integer 6, and an empty slides array is added.
TEST_F(Migration, VersionThatIsNoIntegerCountsAsZero) {
  for (const json& version : {json(6.0), json("6"), json(nullptr)}) {
    json document = {{"manifestVersion", version}, {"chromaEnabled", true}};
    ASSERT_TRUE(UpgradeManifest(document)) << version.dump();
    EXPECT_FALSE(document.contains("chromaEnabled"));
    EXPECT_TRUE(document["manifestVersion"].is_number_integer());
    EXPECT_EQ(document["manifestVersion"], 6);
    EXPECT_EQ(document["slides"], json::array());
  }
}

// Versions 1 and 4 lose chromaEnabled; version 5 keeps it.
TEST_F(Migration, ChromaEnabledIsKeptOnlyAtVersionFive) {
  for (int version : {1, 4, 5}) {
    json document = {{"manifestVersion", version}, {"chromaEnabled", true}, {"slides", json::array()}};
    ASSERT_TRUE(UpgradeManifest(document));
    EXPECT_EQ(document.contains("chromaEnabled"), version == 5) << version;
  }
}

// ephemeral is removed in every case. Only the boolean true with no existing scope produces
// "session". false and the integer 1 add no scope, and an existing "library" scope is kept.
TEST_F(Migration, EphemeralBecomesSessionScopeOnlyWhenTrueAndNoScope) {
  struct Case {
    json root;
    json scope;  // null: no scope expected
  };
  const std::vector<Case> cases = {
      {{{"ephemeral", true}}, "session"},
      {{{"ephemeral", true}, {"scope", "library"}}, "library"},
      {{{"ephemeral", false}}, nullptr},
      {{{"ephemeral", 1}}, nullptr},
  };
  for (const Case& c : cases) {
    json document = c.root;
    ASSERT_TRUE(UpgradeManifest(document));
    EXPECT_FALSE(document.contains("ephemeral")) << c.root.dump();
    if (c.scope.is_null()) {
      EXPECT_FALSE(document.contains("scope")) << c.root.dump();
    } else {
      EXPECT_EQ(document["scope"], c.scope) << c.root.dump();
    }
  }
}

// With template1 known, both legacy backgrounds map onto its content_bg_1 slot, so the two layers
// end up with the same layer_id.
TEST_F(Migration, LegacyItemsTakeTemplateSlotsOrFreshIds) {
  json known = {{"manifestVersion", 1},
                {"slides", {{{"id", "a"},
                             {"template", "template1"},
                             {"backgrounds", {{{"name", "one"}}, {{"name", "two"}}}}}}}};
  ASSERT_TRUE(UpgradeManifest(known));
  const json& layers = known["slides"][0]["layers"];
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0]["layer_id"], "content_bg_1");
  EXPECT_EQ(layers[1]["layer_id"], "content_bg_1");

  // No template of that name, and a template without a content slot behind the camera.
  for (const char* templ : {"no such template", "front_only"}) {
    // For an unknown template, or one with no content slot behind the camera, each background gets
    // its own fresh id instead.
    json unknown = {{"manifestVersion", 0},
                    {"slides", {{{"id", "a"}, {"template", templ}, {"backgrounds", {{{"name", "one"}}, {{"name", "two"}}}}}}}};
    ASSERT_TRUE(UpgradeManifest(unknown));
    const json& fresh = unknown["slides"][0]["layers"];
    ASSERT_EQ(fresh.size(), 2u) << templ;
    EXPECT_TRUE(IsNewId(fresh[0]["layer_id"])) << fresh.dump();
    EXPECT_TRUE(IsNewId(fresh[1]["layer_id"])) << fresh.dump();
    EXPECT_NE(fresh[0]["layer_id"], fresh[1]["layer_id"]);
  }
}

// The v3 fixture holds one UUID layer id that finds no free slot (one warning) and slide "a",
// whose UUID ids are fixed (one info line).
TEST_F(Migration, UuidLayerIdsFillFreeSlotsBehindThenInFront) {
  LogCapture log("slide");
  json document = repository_test::ReadJsonFile(FixturePath("migration/v3.manifest.json"));
  ASSERT_TRUE(UpgradeManifest(document));
  const std::vector<std::string> lines = log.Lines();
  EXPECT_TRUE(HasExactLine(lines, "warning|v4: no available slot for UUID layer_id=fedcba9876543210fedcba9876543210"));
  EXPECT_TRUE(HasExactLine(lines, "info|v4: fixed UUID layer IDs in slide=a"));
  // Counting by prefix checks that only one layer lacked a slot, not merely that some warning
  // appeared.
  EXPECT_EQ(CountLinesStartingWith(lines, "warning|v4: no available slot"), 1);
}

// With no manifestVersion, the document is treated as version 0. The first "x" keeps its id; the
// two later ones get distinct fresh ids. Empty ids are not treated as duplicates, and a slide with
// no id gains none.
TEST_F(Migration, DuplicateSlideIdsAreRenewedAndEmptyIdsAreNot) {
  json document = {{"slides", {{{"id", "x"}}, {{"id", "x"}}, {{"id", "x"}}, {{"id", ""}}, {{"id", ""}}, json::object()}}};
  ASSERT_TRUE(UpgradeManifest(document));
  const json& slides = document["slides"];
  EXPECT_EQ(slides[0]["id"], "x");
  EXPECT_TRUE(IsNewId(slides[1]["id"]));
  EXPECT_TRUE(IsNewId(slides[2]["id"]));
  EXPECT_NE(slides[1]["id"], slides[2]["id"]);
  EXPECT_EQ(slides[3]["id"], "");
  EXPECT_EQ(slides[4]["id"], "");
  EXPECT_FALSE(slides[5].contains("id"));
}

// Each text must make UpgradeManifest throw nlohmann's type_error rather than return false, so
// callers can tell malformed content from a document that is already current.
TEST_F(Migration, MalformedContentRaisesTheLibraryTypeError) {
  const std::vector<const char*> malformed = {
      // A number among the layers, read at versions 2 and 3 (template known).
      R"({"manifestVersion": 2, "slides": [{"id": "a", "layers": [42]}]})",
      R"({"manifestVersion": 3, "slides": [{"id": "a", "template": "template1", "layers": [42]}]})",
      // Keys read as strings that hold another type.
      R"({"manifestVersion": 5, "slides": [{"id": 7}]})",
      R"({"manifestVersion": 5, "slides": [{"template": 1}]})",
      R"({"manifestVersion": 5, "slides": [{"layers": [{"source": 1}]}]})",
      R"({"manifestVersion": 5, "slides": [{"layers": [{"source": "generated", "kind": 2}]}]})",
      R"({"manifestVersion": 1, "slides": [{"assets": ["not an object"]}]})",
      R"({"manifestVersion": 1, "slides": [{"assets": [{"name": 3}]}]})",
  };
  for (const char* text : malformed) {
    json document = json::parse(text);
    EXPECT_THROW(UpgradeManifest(document), json::type_error) << text;
  }
  // At version 3 without a known template, and at version 5, such an entry is skipped and kept.
  for (const char* text : {R"({"manifestVersion": 3, "slides": [{"id": "a", "layers": [42]}]})",
                           R"({"manifestVersion": 5, "slides": [{"id": "a", "layers": [42]}]})"}) {
    json document = json::parse(text);
    ASSERT_TRUE(UpgradeManifest(document)) << text;
    // The non-object entry 42 stays in place, unchanged.
    EXPECT_EQ(document["slides"][0]["layers"], json::array({42}));
  }
}

// The start-up pass over the stored presentations.
class MigrateManifestsTest : public repository_test::StorageFixture {};

// The store holds two old manifests, one current one, one that parses but throws during the
// upgrade, and one that does not parse. Only the two old ones count as migrated. Every other file
// must stay byte-identical.
TEST_F(MigrateManifestsTest, MigratesOldManifestsAndLeavesTheRestAsTheyWere) {
  const std::string current = repository_test::ReadWholeFile(FixturePath("migration/v6.manifest.json"));
  const std::string malformed = R"({"manifestVersion": 2, "slides": [{"id": "a", "layers": [42]}]})";
  const std::string unparsable = R"({"manifestVersion": 2, "slides": [)";
  PutManifestText("old0", repository_test::ReadWholeFile(FixturePath("migration/v0.manifest.json")));
  PutManifestText("old4", repository_test::ReadWholeFile(FixturePath("migration/v4.manifest.json")));
  PutManifestText("current", current);
  PutManifestText("broken", malformed);
  PutManifestText("unparsable", unparsable);

  LogCapture log("slide");
  pexon::migration::MigrateManifests();
  const std::vector<std::string> lines = log.Lines();

  EXPECT_TRUE(HasExactLine(lines, "info|MigrateManifests: migrated 2 presentations"));
  // Matched by prefix, because the line ends with the exception text.
  EXPECT_EQ(CountLinesStartingWith(lines, "error|MigrateManifests: left pid=broken unmigrated, it is malformed: "), 1);
  EXPECT_TRUE(HasExactLine(lines, "error|MigrateManifests: failed to read manifest for pid=unparsable"));
  EXPECT_EQ(repository_test::ReadWholeFile(ManifestFile("current")), current);
  EXPECT_EQ(repository_test::ReadWholeFile(ManifestFile("broken")), malformed);
  EXPECT_EQ(repository_test::ReadWholeFile(ManifestFile("unparsable")), unparsable);

  for (const char* pid : {"old0", "old4"}) {
    json stored = Manifest(pid);
    EXPECT_TRUE(stored["manifestVersion"].is_number_integer()) << pid;
    EXPECT_EQ(stored["manifestVersion"], 6) << pid;
  }
  // The stored old4 must equal a direct UpgradeManifest of the same fixture, so the pass adds
  // nothing beyond the upgrade.
  json expected = repository_test::ReadJsonFile(FixturePath("migration/v4.manifest.json"));
  ASSERT_TRUE(UpgradeManifest(expected));
  EXPECT_EQ(Manifest("old4"), expected);
  std::vector<std::string> files;
  // Listing the folder checks that the rewrite leaves no side files next to manifest.json.
  for (const auto& entry : fs::directory_iterator(ManifestFile("old4").parent_path())) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"manifest.json"});
}

// Once migrated, a manifest is current, so a second pass must neither log nor rewrite it.
TEST_F(MigrateManifestsTest, SecondPassAndPassOverCurrentManifestsLogNothing) {
  PutManifestText("old", repository_test::ReadWholeFile(FixturePath("migration/v2.manifest.json")));
  pexon::migration::MigrateManifests();
  const std::string once = repository_test::ReadWholeFile(ManifestFile("old"));

  LogCapture log("slide");
  pexon::migration::MigrateManifests();
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(repository_test::ReadWholeFile(ManifestFile("old")), once);
}

// An empty store produces no log line at all, not even a count of zero.
TEST_F(MigrateManifestsTest, NoStoredPresentationsIsNoWork) {
  LogCapture log("slide");
  pexon::migration::MigrateManifests();
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
