/*
 * Tests the error log writer by pointing HOME at a fresh temporary folder, so each test writes its
 * own log under Library/Logs/Pexon, and then reading that file back. The fixture saves and
 * restores HOME and clears PEXON_SESSION_ID, so no outer value reaches a block. Each test reads
 * TotalErrorsLogged before logging and checks counts relative to it. The tests cover the layout of
 * a block with its running total, the placeholder for an empty session, the size-based cut that
 * keeps only a tail starting at a line, and whole, consecutively numbered blocks from concurrent
 * writers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "error/ErrorLog.h"
#include "support/EngineProcess.h"
#include "support/Files.h"

using pexon::test::ReadWholeFile;

namespace {

class ErrorLogTest : public testing::Test {
 protected:
  // HOME must change before any log call, so that ErrorLogPath resolves into dir_.
  void SetUp() override {
    const char* home = std::getenv("HOME");
    if (home) oldHome_ = home;
    setenv("HOME", dir_.path().c_str(), 1);
    unsetenv("PEXON_SESSION_ID");
  }
  // HOME is restored only when one was saved in SetUp.
  void TearDown() override {
    if (oldHome_) setenv("HOME", oldHome_->c_str(), 1);
  }
  std::filesystem::path LogFile() const { return dir_.path() / "Library" / "Logs" / "Pexon" / "error_log.txt"; }

  pexon::test::TempDir dir_;
  std::optional<std::string> oldHome_;
};

}  // namespace

TEST_F(ErrorLogTest, BlockCarriesEveryField) {
  // The log path follows HOME, so it must equal the fixture's path.
  EXPECT_EQ(ErrorLogPath(), LogFile());
  setenv("PEXON_SESSION_ID", "sess-42", 1);
  const auto before = TotalErrorsLogged();
  LogError(ErrorLevel::Error, "GPU", "Device lost", "line one\nline two");
  LogError(ErrorLevel::Warn, "NET", "No details", "");
  const std::string text = ReadWholeFile(LogFile());

  const std::string sep(80, '=');
  // Each block opens with 80 '=' and ends with 80 '=' and a blank line, and the details keep their
  // own line breaks. [^]* matches any character, newlines included, so it skips the second block's
  // timestamp, session and process lines.
  const std::regex first(
      sep + "\nTimestamp: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\n"
            "Session: sess-42\nProcess: \\d+\nLevel: ERROR\nCategory: GPU\nMessage: Device lost\n"
            "Details:\nline one\nline two\nLast Frame Processed: 0\nTotal Errors: " +
      std::to_string(before + 1) +
      "\n\nSystem Information:\n\\(System diagnostics not available on this platform\\)\n" + sep + "\n\n" + sep +
      "\n[^]*Level: WARN\nCategory: NET\nMessage: No details\nLast Frame Processed: 0\nTotal Errors: " +
      std::to_string(before + 2) + "\n[^]*");
  EXPECT_TRUE(std::regex_match(text, first)) << text;
  // Empty details leave out the Details: line entirely.
  EXPECT_EQ(text.find("Details:", text.find("Category: NET")), std::string::npos);
  // The last 82 characters are the 80 '=' and two newlines, so the file ends on a closed block.
  EXPECT_EQ(text.substr(text.size() - 82), sep + "\n\n");
}

TEST_F(ErrorLogTest, SessionIsUnsetWhenEmpty) {
  // An empty value is reported the same way as an unset one.
  setenv("PEXON_SESSION_ID", "", 1);
  EXPECT_EQ(SessionId(), "(unset)");
  LogError(ErrorLevel::Fatal, "X", "y", "");
  EXPECT_NE(ReadWholeFile(LogFile()).find("Session: (unset)\n"), std::string::npos);
}

TEST_F(ErrorLogTest, RotationCutsOnlyAboveFiveMebibytesAtALineStart) {
  const auto path = LogFile();
  std::filesystem::create_directories(path.parent_path());
  // Builds a file of exactly size bytes from 100-byte lines prefixed "n:", so every line differs
  // and the cut point can be found, then pads with 'b'. For example, size 250 gives two lines (200
  // bytes) and 50 'b'.
  auto writeSized = [&](std::uintmax_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string line(99, 'a');
    line += '\n';
    std::uintmax_t written = 0;
    std::uint64_t n = 0;
    while (written + line.size() <= size) {
      const std::string prefix = std::to_string(n++) + ":";
      std::string numbered = prefix + line.substr(prefix.size());
      out << numbered;
      written += numbered.size();
    }
    out << std::string(size - written, 'b');
  };

  writeSized(pexon::error::kRotateAboveBytes);
  pexon::error::RotateErrorLogIfNeeded(path);
  // Boundary: a file of exactly kRotateAboveBytes is not cut.
  EXPECT_EQ(std::filesystem::file_size(path), pexon::error::kRotateAboveBytes) << "exactly 5 MiB is kept whole";

  writeSized(pexon::error::kRotateAboveBytes + 1);
  const std::string before = ReadWholeFile(path);
  // One byte over the limit; LogError itself performs the cut before it appends its block.
  LogError(ErrorLevel::Error, "ROT", "after cut", "");
  const std::string after = ReadWholeFile(path);
  const auto blockStart = after.find(std::string(80, '=') + "\nTimestamp:");
  ASSERT_NE(blockStart, std::string::npos);
  const std::string kept = after.substr(0, blockStart);
  EXPECT_LE(kept.size(), pexon::error::kKeepBytes);
  // The cut moves forward to the next line start, so a little less than kKeepBytes survives.
  EXPECT_GT(kept.size(), pexon::error::kKeepBytes - 200);
  // The kept part is the old file's tail and begins just after one of its newlines.
  const auto at = before.size() - kept.size();
  EXPECT_EQ(before.substr(at), kept);
  EXPECT_EQ(before[at - 1], '\n');
  EXPECT_EQ(after.substr(after.size() - 82), std::string(80, '=') + "\n\n");
  // The directory holds only the log afterwards.
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "error_log.txt") << "no temporary file is left behind";
  }
}

TEST_F(ErrorLogTest, ConcurrentCallsWriteWholeBlocksInOrder) {
  const auto before = TotalErrorsLogged();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads with 25 calls each give 100 blocks.
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) LogError(ErrorLevel::Warn, "T" + std::to_string(t), "message", "d");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(TotalErrorsLogged(), before + 100);
  const std::string text = ReadWholeFile(LogFile());
  std::uint64_t expected = before + 1;
  std::size_t pos = 0;
  int blocks = 0;
  // The totals read in file order must run consecutively, which shows that the numbering and
  // writing of one block never interleave with another thread's.
  while ((pos = text.find("Total Errors: ", pos)) != std::string::npos) {
    pos += 14;
    EXPECT_EQ(std::stoull(text.substr(pos)), expected++);
    ++blocks;
  }
  EXPECT_EQ(blocks, 100);
}
