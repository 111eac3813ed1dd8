/*
 * Checks the journal's file layer and two small helpers against a real temporary folder.
 * JournalFiles is exercised through Read (missing, empty, at and over its size bound, a
 * directory), Append (creating parent folders and repairing an unterminated last line) and Replace
 * (exact content, no leftover temporary file, refusing to write under a regular file). Read and
 * directory failures log their reason to the "general" channel while throwing or returning a
 * generic result, so the tests capture that log to see the reason. The last cases pin the UTC
 * timestamp format with millisecond truncation and the shape and uniqueness of generated IDs.
 */
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "journal/JournalTestSupport.h"
#include "support/EngineProcess.h"
#include "util/DurableFile.h"
#include "telemetry/JournalFiles.h"
#include "telemetry/OccurredAt.h"
#include "telemetry/UniqueId.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;

namespace fs = std::filesystem;
using pexon::telemetry::detail::JournalFiles;
using pexon::telemetry::detail::TailState;
using journal_test::ReadFile;
using journal_test::WriteFile;

namespace {

// Only runtime_error is caught; any other exception escapes and fails the test.
std::string ReadFailure(const JournalFiles& files, const fs::path& path, std::uint64_t bound) {
  try {
    files.Read(path, bound);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace

TEST(JournalFilesRead, MissingEmptyAndBoundedFiles) {
  pexon::test::TempDir dir;
  JournalFiles files;
  // A missing file gives nullopt while an empty one gives an empty string, so callers can tell
  // absent from empty.
  EXPECT_FALSE(files.Read(dir.path() / "missing", 10).has_value());

  WriteFile(dir.path() / "empty", "");
  const auto empty = files.Read(dir.path() / "empty", 10);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  WriteFile(dir.path() / "ten", "0123456789");
  // The bound is inclusive: ten bytes pass with bound 10 and fail with bound 9.
  EXPECT_EQ(files.Read(dir.path() / "ten", 10).value(), "0123456789");

  LogCapture log("general");
  // The thrown message is generic; the specific reason goes to the log as exactly one line.
  EXPECT_EQ(ReadFailure(files, dir.path() / "ten", 9), "native performance recovery file could not be inspected");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("file exceeds recovery bound"), std::string::npos);
  // A directory in place of a file fails with the same generic message.
  EXPECT_EQ(ReadFailure(files, dir.path(), 1 << 20), "native performance recovery file could not be inspected");
}

TEST(JournalFilesAppend, CreatesFoldersAndTerminatesTornLines) {
  pexon::test::TempDir dir;
  JournalFiles files;
  const fs::path nested = dir.path() / "a" / "b" / "journal.jsonl";
  // Append creates both missing folders and ends each line with a newline.
  ASSERT_TRUE(files.Append(nested, "first"));
  EXPECT_EQ(ReadFile(nested).value(), "first\n");
  ASSERT_TRUE(files.Append(nested, "second"));
  EXPECT_EQ(ReadFile(nested).value(), "first\nsecond\n");

  const fs::path torn = dir.path() / "torn.jsonl";
  // A file without a final newline is Unterminated; Append first closes that torn line, so "abc"
  // survives as its own line instead of merging with "line".
  WriteFile(torn, "abc");
  EXPECT_EQ(JournalFiles::InspectLastLine(torn), TailState::Unterminated);
  ASSERT_TRUE(files.Append(torn, "line"));
  EXPECT_EQ(ReadFile(torn).value(), "abc\nline\n");
  EXPECT_EQ(JournalFiles::InspectLastLine(torn), TailState::Clean);
  // A file that does not exist counts as Clean.
  EXPECT_EQ(JournalFiles::InspectLastLine(dir.path() / "none"), TailState::Clean);
}

TEST(JournalFilesReplace, WritesExactContentThroughATemporaryFile) {
  pexon::test::TempDir dir;
  JournalFiles files;
  const fs::path target = dir.path() / "sub" / "native.jsonl.active";
  ASSERT_TRUE(files.Replace(target, "{}\n"));
  EXPECT_EQ(ReadFile(target).value(), "{}\n");
  // Replacing with empty content leaves an empty file, and no ".tmp" sibling is left behind.
  ASSERT_TRUE(files.Replace(target, ""));
  EXPECT_EQ(ReadFile(target).value(), "");
  EXPECT_FALSE(fs::exists(target.native() + ".tmp"));
}

TEST(JournalFilesReplace, FailsWithoutTouchingAnythingWhenTheFolderCannotBeMade) {
  pexon::test::TempDir dir;
  JournalFiles files;
  // "plain" is a regular file, so no folder can be created beneath it; Replace and Append must
  // both fail, log the error prefix, and leave "plain" unchanged.
  WriteFile(dir.path() / "plain", "x");
  const fs::path target = dir.path() / "plain" / "inner" / "file";
  LogCapture log("general");
  EXPECT_FALSE(files.Replace(target, "content"));
  EXPECT_FALSE(files.Append(target, "content"));
  EXPECT_FALSE(fs::exists(dir.path() / "plain" / "inner"));
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_EQ(log.Lines()[0].rfind("error|Native performance directory creation failed: ", 0), 0u) << log.Lines()[0];
  EXPECT_EQ(ReadFile(dir.path() / "plain").value(), "x");
}

TEST(DurableEnsureDirectory, ExistingFolderNeedsNothing) {
  pexon::test::TempDir dir;
  EXPECT_TRUE(pexon::telemetry::durable::EnsureDirectory(dir.path()));
  // EnsureDirectory creates missing nested folders and returns true when the folder already
  // exists.
  EXPECT_TRUE(pexon::telemetry::durable::EnsureDirectory(dir.path() / "x" / "y"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "x" / "y"));
}

TEST(OccurredAt, FormatsUtcWithTruncatedMilliseconds) {
  using namespace std::chrono;
  // 2024-05-01T07:08:09 UTC is 1714547289 s after the epoch.
  const system_clock::time_point when{seconds(1714547289) + microseconds(45999)};
  // 45999 microseconds becomes 045 ms: the fraction is truncated, where rounding would give 046.
  EXPECT_EQ(pexon::telemetry::detail::FormatOccurredAt(when), "2024-05-01T07:08:09.045Z");
  EXPECT_TRUE(std::regex_match(pexon::telemetry::OccurredAt(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST(UniqueId, ThirtyTwoLowercaseHexDigitsAndDistinct) {
  // Two hundred IDs must all match 32 lowercase hex digits and all differ.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = pexon::benchmark::UniqueId();
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}
