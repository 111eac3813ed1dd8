// Words, segments and the transcript file from timed pieces.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "support/EngineProcess.h"
#include "transcription/Transcript.h"
#include "support/Files.h"

using pexon::test::ReadWholeFile;
using namespace pexon::transcription;

namespace {

// Builds words with the given starts and texts, each ending length ms after its start (100 by
// default).
std::vector<WordToken> Words(std::initializer_list<std::pair<std::int64_t, std::string>> starts, std::int64_t length = 100) {
  std::vector<WordToken> words;
  for (const auto& [start, text] : starts) words.push_back({start, start + length, text});
  return words;
}

}  // namespace

TEST(Transcript, PiecesJoinIntoWords) {
  // Each piece is start, end, text and a word-start flag. "lo" has the flag unset, so it is
  // appended to "Hel" with no space.
  const auto words = wordsFromPieces({{0, 300, "Hel", true}, {100, 200, "lo", false}, {400, 600, "world", true}});
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].text, "Hello");
  EXPECT_EQ(words[0].end, 300);  // the larger of its pieces' ends
  EXPECT_EQ(words[1].text, "world");

  // An empty piece marked as a word start opens the next word; the first piece always opens one.
  const auto marked = wordsFromPieces({{0, 10, "a", false}, {10, 20, "", true}, {20, 30, "b", false}, {30, 40, "c", false}});
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_EQ(marked[0].text, "a");
  EXPECT_EQ(marked[1].text, "bc");
}

TEST(Transcript, SegmentsCloseAtSentencesGapsAndLength) {
  // A segment holds at most 84 characters and closes at a gap of 1500 ms, as the cases below
  // probe.
  const SegmentLimits limits{84, 1500};
  const struct {
    const char* name;
    std::vector<WordToken> words;
    std::size_t segments;
  } cases[] = {
      {"question mark", Words({{0, "why?"}, {110, "because"}}), 2},
      {"ellipsis", Words({{0, "so\xE2\x80\xA6"}, {110, "then"}}), 2},
      {"gap of 1500 ms", Words({{0, "a"}, {1600, "b"}}), 2},
      {"gap of 1499 ms", Words({{0, "a"}, {1599, "b"}}), 1},
      {"80 + 1 + 3 characters", Words({{0, std::string(80, 'x')}, {110, "abc"}}), 1},
      {"80 + 1 + 4 characters", Words({{0, std::string(80, 'x')}, {110, "abcd"}}), 2},
      // 80 two-byte letters are 80 characters, not 160.
      {"code points, not bytes", Words({{0, [] {
                                            std::string s;
                                            for (int i = 0; i < 80; ++i) s += "\xC3\xA9";
                                            return s;
                                          }()},
                                         {110, "abc"}}),
       1},
  };
  // Gaps run from the previous word's end to the next word's start. In "gap of 1500 ms", a ends at
  // 100 and b starts at 1600, a gap of 1500, which splits. 1599 gives 1499 and one segment. In the
  // length cases, 80 + 1 space + 3 = 84 fits and 85 splits.
  for (const auto& c : cases) EXPECT_EQ(segmentsFromWords(c.words, limits).size(), c.segments) << c.name;

  const auto joined = segmentsFromWords(Words({{0, "one"}, {200, "two"}}), limits);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].text, "one two");
  EXPECT_EQ(joined[0].start_ms, 0);
  // The segment runs from the first word's start to the last word's end: 200 + 100 = 300.
  EXPECT_EQ(joined[0].end_ms, 300);
}

TEST(Transcript, FullTextJoinsSegmentsWithOneSpace) {
  const TranscriptionResult result =
      transcriptFromPieces({{0, 100, "Hi.", true}, {200, 300, "There", true}, {5000, 5100, "again", true}});
  EXPECT_TRUE(result.ok);
  EXPECT_TRUE(result.error.empty());
  ASSERT_EQ(result.segments.size(), 3u);
  EXPECT_EQ(result.full_text, "Hi. There again");
  // The dump has its keys in alphabetical order, and each segment carries its own words.
  EXPECT_EQ(segmentsToJson(result.segments)[1].dump(),
            R"({"end_ms":300,"start_ms":200,"text":"There","words":[{"end_ms":300,"start_ms":200,"text":"There"}]})");
}

TEST(Transcript, FileWithoutPiecesIsExact) {
  pexon::test::TempDir dir;
  const auto path = dir.path() / "transcript.json";
  // With no pieces the duration is 0 and segments is empty; the model name is written as given.
  ASSERT_TRUE(writeTranscriptFile(path, transcriptFromPieces({}), "tiny"));
  const std::string text = ReadWholeFile(path);
  // created_at is a UTC time in whole seconds. The file uses a two-space indent, keys in
  // alphabetical order and no trailing newline.
  const std::regex expected(
      "\\{\n  \"created_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\",\n  \"duration_ms\": 0,\n"
      "  \"model\": \"tiny\",\n  \"segments\": \\[\\],\n  \"version\": 1\n\\}");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(Transcript, FileIsReplacedInPlaceAndKeptWhenTheTextCannotBeWritten) {
  pexon::test::TempDir dir;
  const auto path = dir.path() / "transcript.json";
  { std::ofstream(path) << std::string(5000, 'o'); }
  ASSERT_TRUE(writeTranscriptFile(path, transcriptFromPieces({{0, 2000, "caf\xC3\xA9", true}}), "m"));
  const std::string written = ReadWholeFile(path);
  EXPECT_NE(written.find("\"duration_ms\": 2000"), std::string::npos);
  EXPECT_NE(written.find("caf\xC3\xA9"), std::string::npos);  // UTF-8, not escaped
  EXPECT_EQ(written.back(), '}');

  // Text that is not UTF-8 is refused before the file is opened: the old transcript stays.
  EXPECT_THROW(writeTranscriptFile(path, transcriptFromPieces({{0, 10, "\xFF\xFE", true}}), "m"), std::exception);
  EXPECT_EQ(ReadWholeFile(path), written);

  // A missing parent directory gives false, not an exception.
  EXPECT_FALSE(writeTranscriptFile(dir.path() / "missing" / "transcript.json", transcriptFromPieces({}), "m"));
  // The model name is the file name without its last extension.
  EXPECT_EQ(ModelNameOf("/models/parakeet-tdt.q8.bin"), "parakeet-tdt.q8");
}
