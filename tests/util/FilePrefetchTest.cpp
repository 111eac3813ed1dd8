/*
 * Tests PrefetchFile, which reads a file's head and tail byte ranges once each in 64 KiB chunks
 * and asks a continue-check before reading. Also tests FilePrefetchCache, which takes its read
 * function and clock from the caller. The cache skips a path that was read successfully less than
 * 180 s ago unless its last write time or size has changed; it keeps no failures or cancels, and
 * it empties itself when a 513th path arrives. WaitForFiles blocks only while a read of a matching
 * path is in progress.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "util/FilePrefetch.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// mkdtemp fills in the XXXXXX part of the pattern in place, and the destructor removes the whole
// tree and ignores errors.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pexon-prefetch-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A file of `size` bytes; sparse, so large sizes cost nothing.
  std::string File(const std::string& name, std::uint64_t size) const {
    const fs::path p = fs::path(path_) / name;
    { std::ofstream(p, std::ios::binary); }
    fs::resize_file(p, size);
    return p.string();
  }

 private:
  std::string path_;
};

// The continue-check is asked once up front and once before every 64 KiB chunk, so the number of
// calls tells how many bytes the head and tail ranges covered.
TEST(PrefetchFile, ReadsTheHeadAndTheRestOfTheTailOnce) {
  TempDir dir;
  struct Case {
    std::uint64_t size, head, tail, chunks;
  };
  // A 10 MiB file's tail would start at 6 MiB, so only 8-10 MiB is read after the head; 65 537
  // bytes take one full chunk plus one byte.
  const Case cases[] = {
      {10 * kMiB, 8 * kMiB, 4 * kMiB, 128 + 32},  // 0-8 MiB and 8-10 MiB
      {3 * kMiB, 8 * kMiB, 4 * kMiB, 48},         // whole, as the head
      {20 * kMiB, 8 * kMiB, 4 * kMiB, 128 + 64},  // 0-8 MiB and 16-20 MiB
      {0, 8 * kMiB, 4 * kMiB, 0},
      {65'537, 8 * kMiB, 4 * kMiB, 2},
      {1000, 100, 300, 2},  // 0-100 and 700-1000
      {1000, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const std::string path = dir.File("f" + std::to_string(c.size), c.size);
    std::uint64_t asked = 0;
    EXPECT_TRUE(pexon::PrefetchFile(path, c.head, c.tail, [&] { return ++asked > 0; })) << c.size;
    // The count is one more than the chunks, for the call made before any read.
    EXPECT_EQ(asked, c.chunks + 1) << c.size;
  }
}

TEST(PrefetchFile, StopsBeforeTheNextChunkWhenToldTo) {
  TempDir dir;
  const std::string path = dir.File("movie.mp4", 10 * kMiB);
  int asked = 0;
  // The check returns false on its fourth call: the up-front check and two chunks pass, then
  // reading stops and the call reports false.
  EXPECT_FALSE(pexon::PrefetchFile(path, 8 * kMiB, 4 * kMiB, [&] { return ++asked < 4; }));
  EXPECT_EQ(asked, 4);
  asked = 0;
  // The check returns false at once, so nothing is read.
  EXPECT_FALSE(pexon::PrefetchFile(path, 8 * kMiB, 4 * kMiB, [&] { return ++asked > 1; }));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(pexon::PrefetchFile(path, 8 * kMiB, 4 * kMiB, {}));  // no check: reads it all
}

TEST(PrefetchFile, UnreadableFilesAreLoggedAndFail) {
  LogCapture log("preload");
  TempDir dir;
  const std::string missing = dir.File("x", 1) + ".missing";
  // This is the temporary directory itself, a path that exists but cannot be read as a file.
  const std::string folder = fs::path(dir.File("x", 1)).parent_path().string();
  EXPECT_FALSE(pexon::PrefetchFile(missing, 8 * kMiB, 4 * kMiB, {}));
  EXPECT_FALSE(pexon::PrefetchFile(folder, 8 * kMiB, 4 * kMiB, {}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"warning|Could not prefetch file: " + missing,
                                                   "warning|Could not prefetch file: " + folder}));
}

// A cache whose reads and clock the test controls.
class PrefetchCache : public ::testing::Test {
 protected:
  // The reader counts calls, records the path, checks the default range sizes and returns
  // readsSucceed; the clock returns `now`, so the tests move time by hand.
  FilePrefetchCache cache{[this](const std::string& path, std::uint64_t head, std::uint64_t tail,
                                 const FilePrefetchCache::ContinueCheck&) {
                            ++reads;
                            lastPath = path;
                            EXPECT_EQ(head, 8 * kMiB);
                            EXPECT_EQ(tail, 4 * kMiB);
                            return readsSucceed.load();
                          },
                          [this] { return std::chrono::steady_clock::time_point(now.load()); }};
  std::atomic<int> reads{0};
  std::atomic<bool> readsSucceed{true};
  std::atomic<std::chrono::nanoseconds> now{1h};
  std::string lastPath;
  TempDir dir;
};

TEST_F(PrefetchCache, RecentUnchangedFilesAreNotReadAgain) {
  const std::string path = dir.File("clip.mov", 5000);
  EXPECT_TRUE(cache.Prefetch(path));
  EXPECT_TRUE(cache.Prefetch(path));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(lastPath, path);

  // 179 s later, the entry still counts as recent.
  now = now.load() + 179s;
  EXPECT_TRUE(cache.Prefetch(path));
  EXPECT_EQ(reads, 1);
  now = now.load() + 1s;  // 180 s old: read again
  EXPECT_TRUE(cache.Prefetch(path));
  EXPECT_EQ(reads, 2);

  fs::last_write_time(path, fs::last_write_time(path) + 2s);  // touched
  EXPECT_TRUE(cache.Prefetch(path));
  EXPECT_EQ(reads, 3);
  const auto touched = fs::last_write_time(path);
  fs::resize_file(path, 6000);  // grown, same last write time
  fs::last_write_time(path, touched);
  // A change in size alone forces a read, and the new state is then remembered.
  EXPECT_TRUE(cache.Prefetch(path));
  EXPECT_EQ(reads, 4);
  EXPECT_TRUE(cache.Prefetch(path));
  EXPECT_EQ(reads, 4);
}

TEST_F(PrefetchCache, FailuresAndCancelsAreNotRemembered) {
  const std::string path = dir.File("clip.mov", 5000);
  readsSucceed = false;
  // A failed read leaves no entry, so the next call reads again.
  EXPECT_FALSE(cache.Prefetch(path));
  readsSucceed = true;
  EXPECT_TRUE(cache.Prefetch(path));
  EXPECT_EQ(reads, 2);

  const std::string other = dir.File("other.mov", 10);
  // The check refuses before the reader is ever called.
  EXPECT_FALSE(cache.Prefetch(other, [] { return false; }));
  EXPECT_EQ(reads, 2);  // cancelled before any read

  // A file whose size cannot be read is handed to the reader, which decides.
  const std::string missing = path + ".gone";
  EXPECT_TRUE(cache.Prefetch(missing));
  EXPECT_TRUE(cache.Prefetch(missing));
  // Each call reaches the reader, and the reader's result is returned as it is.
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(lastPath, missing);
  readsSucceed = false;
  EXPECT_FALSE(cache.Prefetch(missing));
}

TEST_F(PrefetchCache, ForgetsEverythingAtFiveHundredTwelveEntries) {
  std::vector<std::string> paths;
  for (int i = 0; i <= 512; ++i) paths.push_back(dir.File("f" + std::to_string(i), 1));
  for (int i = 0; i < 512; ++i) EXPECT_TRUE(cache.Prefetch(paths[i]));
  // A remembered path is not read again while the map holds 512 entries.
  EXPECT_TRUE(cache.Prefetch(paths[0]));
  EXPECT_EQ(reads, 512);                    // all 512 remembered
  EXPECT_TRUE(cache.Prefetch(paths[512]));  // empties the map, then remembers this one
  EXPECT_EQ(reads, 513);
  EXPECT_TRUE(cache.Prefetch(paths[512]));
  EXPECT_EQ(reads, 513);
  // The earlier entries were removed when the map was emptied.
  EXPECT_TRUE(cache.Prefetch(paths[0]));
  EXPECT_EQ(reads, 514);
}

TEST(PrefetchLeases, WaitForFilesWaitsForMatchingReadsOnly) {
  TempDir dir;
  const std::string video = dir.File("talk.mp4", 100);
  std::atomic<bool> entered{false}, release{false}, readDone{false};
  // The read blocks until release is set, and it flags when it starts and when it ends.
  FilePrefetchCache cache([&](const std::string&, std::uint64_t, std::uint64_t,
                              const FilePrefetchCache::ContinueCheck&) {
    entered = true;
    while (!release) std::this_thread::yield();
    readDone = true;
    return true;
  });

  std::thread prefetcher([&] { EXPECT_TRUE(cache.Prefetch(video)); });
  while (!entered) std::this_thread::yield();

  // Other files, and leases of their own, do not hold the caller up.
  cache.WaitForFiles([](const std::string& p) { return p.ends_with(".png"); });
  {
    FilePrefetchCache::ReadLease a(cache, "/tmp/a.png");
    FilePrefetchCache::ReadLease b(cache, "/tmp/a.png");
    cache.WaitForFiles([](const std::string& p) { return p.ends_with(".mov"); });
  }
  cache.WaitForFiles([](const std::string& p) { return p.ends_with(".png"); });

  bool doneWhenReturned = false;
  std::thread waiter([&] {
    cache.WaitForFiles([&](const std::string& p) { return p == video; });
    // Records whether the matching read had finished when WaitForFiles returned.
    doneWhenReturned = readDone;
  });
  // Gives the waiter time to start waiting before the read is let go.
  std::this_thread::sleep_for(10ms);
  release = true;
  waiter.join();
  prefetcher.join();
  EXPECT_TRUE(doneWhenReturned);
  cache.WaitForFiles({});  // no reads left at all
}

}  // namespace
