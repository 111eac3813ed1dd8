// The ink archive on a temporary resources folder: file names, the exact saved form, loading
// versions 2 and 1, unreadable files moved aside, the writer's order and latest-wins queue, and
// the thumbnail.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "ink/InkArchive.h"
#include "ink/InkTestFonts.h"
#include "support/LogCapture.h"
#include "support/Files.h"

using pexon::test::ReadWholeFile;
using pexon::test::LogCapture;
using namespace pexon::ink;
namespace fs = std::filesystem;

namespace {

// Writes the bytes in binary mode so the test controls ink.json exactly. The stream is a
// temporary, so it is closed at the end of this statement, before any later Load reads the file.
void WriteAll(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A horizontal pen stroke across the middle of the page, from x 0.25 to 0.75 at y 0.5. Every
// number is exactly representable as a float; the width 0.0078125 is 1/128. That is why the saved
// text shows them unchanged, unlike 0.05f in the text test, which prints as 0.05000000074505806.
SavedMark RedStroke(int page = 1) {
  return SavedMark{page, {255, 0, 0}, 0.0f, PenShape{0.0078125f, {{0.25f, 0.5f}, {0.75f, 0.5f}}}};
}

// The exact bytes a save of RedStroke() must produce. Keys are sorted at each level ("marks"
// before "version"; "angle", "kind", "page", "points", "rgb", "width" inside a mark). Points are
// flattened to x, y pairs.
const char* kRedStrokeJson =
    R"({"marks":[{"angle":0.0,"kind":"pen","page":1,"points":[0.25,0.5,0.75,0.5],"rgb":[255,0,0],"width":0.0078125}],"version":2})";

// Polls every 5 ms until the condition holds or the deadline passes. It checks one last time after
// the deadline, so a condition that turns true at the very end still counts.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Each test works in its own temporary folder, named from the process id and the test name, so
// concurrent runs and tests do not share files. LogCapture collects the "composite" log as
// "level|text" lines.
class InkArchiveTest : public ::testing::Test {
 protected:
  // The test fonts are loaded once for the suite; the thumbnail tests draw text marks, which need
  // them.
  static void SetUpTestSuite() { ink_test::LoadTestFonts(); }

  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ink-archive-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers from an earlier run that stopped before TearDown, so old files cannot
    // change a result.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Every test starts with doc1 present and holding a first page, so saves to it can draw a
    // thumbnail.
    MakeDocument("doc1");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A document folder with a white 960 x 540 first page.
  fs::path MakeDocument(const std::string& id) {
    // A document counts as present when its folder exists. The Mat is 540 rows by 960 columns,
    // giving a 960 x 540 page whose thumbnail is 480 x 270.
    const fs::path folder = root_ / id;
    fs::create_directories(folder);
    cv::imwrite((folder / "page-01.png").string(), cv::Mat(540, 960, CV_8UC3, cv::Scalar::all(255)));
    return folder;
  }

  std::vector<std::string> Lines() const { return log_.Lines(); }
  // Searches every captured line, not just the last, because later log lines may follow the one
  // sought.
  bool Logged(const std::string& line) const {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  fs::path root_;
  LogCapture log_{"composite"};
};

}  // namespace

TEST_F(InkArchiveTest, DocumentIdsThatHaveAFile) {
  // Ids such as "Doc_1-a", and ids of up to 128 characters, map to root/id/ink.json. The listed
  // ids with a dot, slash, space, empty text, "..", or 129 characters get an empty path. Loading
  // them returns nothing and logs an error. An archive with an empty root has no file for any id.
  InkArchive archive(root_);
  EXPECT_EQ(archive.FileOf("Doc_1-a"), root_ / "Doc_1-a" / "ink.json");
  EXPECT_FALSE(archive.FileOf(std::string(128, 'x')).empty());
  for (const std::string& id : std::vector<std::string>{"a.b", "a/b", "", "..", std::string(129, 'x'), "a b"}) {
    EXPECT_TRUE(archive.FileOf(id).empty()) << id;
    EXPECT_TRUE(archive.Load(id).empty());
    // Each rejected Load logs its own line, so the last line names the id of this pass.
    EXPECT_EQ(Lines().back(), "error|Ink: no place to keep the ink of document " + id);
  }
  InkArchive rootless{fs::path()};
  EXPECT_TRUE(rootless.FileOf("doc1").empty());
}

TEST_F(InkArchiveTest, OneRedStrokeIsWrittenExactlyAndLoadsBack) {
  InkArchive archive(root_);
  EXPECT_TRUE(archive.Load("doc1").empty());  // nothing saved yet: silently empty
  archive.Save("doc1", {RedStroke()});
  // Flush waits for the background writer, so the file checks below see the finished save.
  archive.Flush();
  EXPECT_EQ(ReadWholeFile(root_ / "doc1" / "ink.json"), kRedStrokeJson);
  const cv::Mat thumbnail = cv::imread((root_ / "doc1" / "thumbnail.png").string(), cv::IMREAD_UNCHANGED);
  // The thumbnail is half the 960 x 540 page. Its centre pixel (row 135, column 240) lies on the
  // stroke: y 0.5 x 270 = 135, and x 0.25..0.75 spans columns 120..360. OpenCV stores BGR, so (0,
  // 0, 255) is pure red.
  EXPECT_EQ(thumbnail.cols, 480);
  EXPECT_EQ(thumbnail.rows, 270);
  EXPECT_EQ(thumbnail.channels(), 3);
  EXPECT_EQ(thumbnail.at<cv::Vec3b>(135, 240), cv::Vec3b(0, 0, 255));  // the stroke crosses the middle
  const auto loaded = archive.Load("doc1");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], RedStroke());
  // The save goes through ink.json.tmp, which must not remain after the rename.
  EXPECT_FALSE(fs::exists(root_ / "doc1" / "ink.json.tmp"));
}

TEST_F(InkArchiveTest, TextMarksAndEmptyLists) {
  // Floats are written as doubles, so 0.05f appears as 0.05000000074505806. An unset width or wrap
  // is written as null. The UTF-8 text is kept byte for byte.
  InkArchive archive(root_);
  SavedMark text{1, {1, 2, 3}, -0.5f, TextShape{0.05f, "Hi \xC3\xA9", {0.1f, 0.2f}, std::nullopt, 0.25f}};
  SavedMark fixed{3, {0, 0, 0}, 2.0f, TextShape{0.03125f, "x", {0.5f, 0.5f}, 0.5f, std::nullopt}};
  archive.Save("doc1", {text, fixed});
  archive.Flush();
  EXPECT_EQ(ReadWholeFile(root_ / "doc1" / "ink.json"),
            R"({"marks":[{"angle":-0.5,"kind":"text","page":1,"rgb":[1,2,3],"size":0.05000000074505806,)"
            R"("value":"Hi é","width":null,"wrap":0.25,"x":0.10000000149011612,"y":0.20000000298023224},)"
            R"({"angle":2.0,"kind":"text","page":3,"rgb":[0,0,0],"size":0.03125,"value":"x","width":0.5,"wrap":null,)"
            R"("x":0.5,"y":0.5}],"version":2})");
  EXPECT_EQ(archive.Load("doc1"), (std::vector<SavedMark>{text, fixed}));

  // "width" null and no "wrap": neither.
  WriteAll(root_ / "doc1" / "ink.json",
           R"({"version":2,"marks":[{"page":1,"rgb":[0,0,0],"angle":0,"kind":"text","size":0.1,"value":"a","x":0,"y":0,"width":null}]})");
  // Written by hand: "width" is null and "wrap" is absent. Both forms load as unset.
  const auto loaded = archive.Load("doc1");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_FALSE(std::get<TextShape>(loaded[0].shape).width);
  EXPECT_FALSE(std::get<TextShape>(loaded[0].shape).wrap);

  // The old thumbnail is deleted first, so the check below proves that the empty save drew a new
  // one.
  fs::remove(root_ / "doc1" / "thumbnail.png");
  archive.Save("doc1", {});
  archive.Flush();
  EXPECT_EQ(ReadWholeFile(root_ / "doc1" / "ink.json"), R"({"marks":[],"version":2})");
  const cv::Mat bare = cv::imread((root_ / "doc1" / "thumbnail.png").string());
  ASSERT_FALSE(bare.empty());
  // reshape(1) views the BGR image as one channel, so countNonZero counts every byte that is not
  // white. An empty list still gives a plain white page.
  EXPECT_EQ(cv::countNonZero(bare.reshape(1) != 255), 0);
}

TEST_F(InkArchiveTest, VersionOneStrokesLoadAsPenMarks) {
  WriteAll(root_ / "doc1" / "ink.json",
           R"({"version": 1, "strokes": [{"page": 1, "rgb": [1, 2, 3], "width": 0.01, "points": [0.1, 0.2]},)"
           R"( {"page": 2, "rgb": [4, 5, 6], "width": 0.02, "points": [0.3, 0.4, 0.5, 0.6]}]})");
  InkArchive archive(root_);
  const auto marks = archive.Load("doc1");
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0], (SavedMark{1, {1, 2, 3}, 0.0f, PenShape{0.01f, {{0.1f, 0.2f}}}}));
  EXPECT_EQ(marks[1], (SavedMark{2, {4, 5, 6}, 0.0f, PenShape{0.02f, {{0.3f, 0.4f}, {0.5f, 0.6f}}}}));
}

TEST_F(InkArchiveTest, UnreadableFilesAreMovedAside) {
  const std::string pen = R"("angle":0,"kind":"pen","width":0.01,"points":[0.1,0.2])";
  struct Case {
    std::string content;
    std::string reason;  // empty: the JSON library's own text
  };
  // The cases with an empty reason are a truncated file and a file without a version. Only the
  // start and end of their log line are checked. The case with y 1e300 is finite as a double but
  // far beyond float range, and is reported as "y is not finite".
  const Case cases[] = {
      {R"({"version":3,"marks":[]})", "unknown version"},
      {R"({"version":2,"marks":[{"page":1,"rgb":[0,0,0],"angle":0,"kind":"text","size":0.1,"value":"","x":0,"y":0}]})",
       "text empty or too long"},
      {R"({"version":2,"marks":[{"page":1,"rgb":[0,0],)" + pen + "}]}", "rgb is not 3 values"},
      {R"({"version":2,"marks":[{"page":1,"rgb":[0,0,256],)" + pen + "}]}", "rgb out of range"},
      {R"({"version":2,"marks":[{"page":0,"rgb":[0,0,0],)" + pen + "}]}", "page below 1"},
      {R"({"version":2,"marks":[{"page":1,"rgb":[0,0,0],"angle":0,"kind":"pen","width":-1,"points":[0.1,0.2]}]})",
       "width not positive"},
      {R"({"version":2,"marks":[{"page":1,"rgb":[0,0,0],"angle":0,"kind":"pen","width":1,"points":[0.1]}]})",
       "points are not x, y pairs"},
      {R"({"version":2,"marks":[{"page":1,"rgb":[0,0,0],"angle":0,"kind":"pen","width":1,"points":[0.1,1e300]}]})",
       "y is not finite"},
      {R"({"version":2,"marks":[{"page":1,"rgb":[0,0,0],"angle":0,"kind":"blob"}]})", "unknown kind of mark"},
      {R"({"version":2,"marks":[{"page":1,"rgb":[0,0,0],"angle":0,"kind":"text","size":0.1,"value":"a","x":0,"y":0,"wrap":0}]})",
       "wrap not positive"},
      {R"({"version":2,"marks":[)", ""},
      {R"({"marks":[]})", ""},
  };
  // One archive serves every case, so each Load must read the file written just before it.
  InkArchive archive(root_);
  const fs::path file = root_ / "doc1" / "ink.json";
  const fs::path aside = root_ / "doc1" / "ink.unreadable.json";
  for (const Case& c : cases) {
    WriteAll(file, c.content);
    EXPECT_TRUE(archive.Load("doc1").empty()) << c.content;
    EXPECT_FALSE(fs::exists(file)) << c.content;
    EXPECT_EQ(ReadWholeFile(aside), c.content);  // a second unreadable file replaces the first
    const std::string line = Lines().back();
    const std::string head = "error|Ink: the saved ink of document doc1 is unreadable (";
    const std::string tail = "); moved aside to " + aside.string();
    // rfind(head, 0) == 0 is a starts-with test.
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    if (!c.reason.empty()) {
      EXPECT_EQ(line, head + c.reason + tail);
    }
  }
  // The next save writes a fresh file; the moved-aside one stays.
  archive.Save("doc1", {RedStroke()});
  archive.Flush();
  EXPECT_EQ(ReadWholeFile(file), kRedStrokeJson);
  // Saving does not touch the moved-aside file.
  EXPECT_TRUE(fs::exists(aside));
}

TEST_F(InkArchiveTest, WriterOrderAndLatestWins) {
  // The writer blocks on a first page that is a named pipe until the test feeds it.
  const fs::path blocker = root_ / "blocker";
  fs::create_directories(blocker);
  ASSERT_EQ(::mkfifo((blocker / "page-01.png").c_str(), 0600), 0);
  fs::create_directories(root_ / "a");
  fs::create_directories(root_ / "b");

  InkArchive archive(root_);
  archive.Save("blocker", {});
  int pipe = -1;
  // A non-blocking open for writing succeeds only once a reader holds the FIFO. Success therefore
  // proves the writer is inside the blocker save.
  ASSERT_TRUE(WaitUntil([&] {
    pipe = ::open((blocker / "page-01.png").c_str(), O_WRONLY | O_NONBLOCK);
    return pipe >= 0;
  }));
  // The writer is busy now: these wait in the queue.
  archive.Save("b", {RedStroke(1)});
  archive.Save("a", {RedStroke(1)});
  archive.Save("b", {RedStroke(2)});
  // 13 is the length of "not a picture". Closing then gives end of file, so the image cannot be
  // decoded.
  ASSERT_EQ(::write(pipe, "not a picture", 13), 13);
  ::close(pipe);
  archive.Flush();

  std::vector<std::string> order;
  for (const std::string& line : Lines()) {
    if (line.find("was not saved: cannot read its first page") != std::string::npos) order.push_back(line);
  }
  // Only three lines appear: b's second save replaced its queued first one and was written after
  // a. b's file holds page 2, the latest list.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_NE(order[0].find("document blocker"), std::string::npos);
  EXPECT_NE(order[1].find("document a "), std::string::npos);
  EXPECT_NE(order[2].find("document b "), std::string::npos);
  EXPECT_NE(ReadWholeFile(root_ / "b" / "ink.json").find(R"("page":2)"), std::string::npos);
}

TEST_F(InkArchiveTest, DestructorWritesEverythingPending) {
  for (const char* id : {"x1", "x2", "x3"}) MakeDocument(id);
  {
    // The archive is destroyed at the closing brace. Every queued save must be on disk afterwards,
    // with no Flush call.
    InkArchive archive(root_);
    for (const char* id : {"x3", "x1", "x2"}) archive.Save(id, {RedStroke()});
  }
  for (const char* id : {"x1", "x2", "x3"}) {
    EXPECT_EQ(ReadWholeFile(root_ / id / "ink.json"), kRedStrokeJson) << id;
    EXPECT_TRUE(fs::exists(root_ / id / "thumbnail.png")) << id;
  }
}

TEST_F(InkArchiveTest, AGoneDocumentIsNotCreated) {
  InkArchive archive(root_);
  // gone1 has no folder. The archive logs it at info level and does not create the folder. The
  // invalid id "bad.id" is also reported only when the queue is written.
  archive.Save("gone1", {RedStroke()});
  archive.Flush();
  EXPECT_TRUE(Logged("info|Ink: document gone1 is gone; its ink is not saved"));
  EXPECT_FALSE(fs::exists(root_ / "gone1"));
  archive.Save("bad.id", {RedStroke()});
  archive.Flush();
  EXPECT_TRUE(Logged("error|Ink: no place to keep the ink of document bad.id"));
}

TEST_F(InkArchiveTest, FailedWritesLeaveNoTemporaryFileAndNoThumbnail) {
  InkArchive archive(root_);
  // ink.json is a folder with something in it: the rename over it fails.
  fs::create_directories(root_ / "doc1" / "ink.json" / "inside");
  archive.Save("doc1", {RedStroke()});
  archive.Flush();
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("error|Ink: saving the ink of document doc1 failed: ", 0), 0u) << lines.back();
  EXPECT_FALSE(fs::exists(root_ / "doc1" / "ink.json.tmp"));
  EXPECT_FALSE(fs::exists(root_ / "doc1" / "thumbnail.png"));
  // Removed so the next cases start with no ink.json.
  fs::remove_all(root_ / "doc1" / "ink.json");

  // Text that is not UTF-8 cannot be serialised: nothing is written.
  archive.Save("doc1", {SavedMark{1, {0, 0, 0}, 0, TextShape{0.1f, "bad \xff", {0, 0}, {}, {}}}});
  archive.Flush();
  EXPECT_EQ(Lines().back().rfind("error|Ink: saving the ink of document doc1 failed: ", 0), 0u);
  EXPECT_FALSE(fs::exists(root_ / "doc1" / "ink.json"));
  EXPECT_FALSE(fs::exists(root_ / "doc1" / "ink.json.tmp"));
  EXPECT_FALSE(fs::exists(root_ / "doc1" / "thumbnail.png"));

  // Without a first page, ink.json is written and only the thumbnail is missing.
  fs::remove(root_ / "doc1" / "page-01.png");
  archive.Save("doc1", {RedStroke()});
  archive.Flush();
  EXPECT_EQ(ReadWholeFile(root_ / "doc1" / "ink.json"), kRedStrokeJson);
  EXPECT_EQ(Lines().back(), "error|Ink: the thumbnail of document doc1 was not saved: cannot read its first page");
}

TEST_F(InkArchiveTest, ThumbnailShowsPageOneOnly) {
  InkArchive archive(root_);
  archive.Save("doc1", {RedStroke(2)});
  archive.Flush();
  // RedStroke(2) is on page 2 only, so the thumbnail of page 1 stays white, while the ink file
  // keeps the mark.
  cv::Mat thumbnail = cv::imread((root_ / "doc1" / "thumbnail.png").string());
  ASSERT_FALSE(thumbnail.empty());
  EXPECT_EQ(cv::countNonZero(thumbnail.reshape(1) != 255), 0);
  EXPECT_NE(ReadWholeFile(root_ / "doc1" / "ink.json").find(R"("page":2)"), std::string::npos);

  // A blue text mark at (0.3, 0.3), size 0.1, angle 0.3, with no fixed width and no wrap.
  SavedMark text{1, {0, 0, 255}, 0.3f, TextShape{0.1f, "Ink", {0.3f, 0.3f}, {}, {}}};
  archive.Save("doc1", {RedStroke(1), text});
  archive.Flush();
  thumbnail = cv::imread((root_ / "doc1" / "thumbnail.png").string());
  std::vector<cv::Mat> channels;
  cv::split(thumbnail, channels);
  EXPECT_GT(cv::countNonZero(channels[2] < 128), 20);  // blue text lowers red and green
  EXPECT_GT(cv::countNonZero(channels[0] < 128), 100);  // the red stroke lowers blue
}
