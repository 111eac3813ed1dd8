// Named shared memory with its semaphores: name rules, creating over stale objects, opening, and
// the owner-only mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/ipc/posix/PosixSharedMemory.h"

using pexon::ipc::PosixSharedMemory;

namespace {

// The process id keeps names apart between concurrent runs. There is no leading slash, so the
// tests prepend one wherever they touch the objects directly.
std::string UniqueName(const char* tag) { return std::string("PxTest_") + tag + "_" + std::to_string(::getpid()); }

bool ShmExists(const std::string& normalised) {
  const int fd = ::shm_open(normalised.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool SemExists(const std::string& name) {
  // An oflag of 0 opens an existing semaphore only and never creates one, so probing leaves
  // nothing behind.
  sem_t* s = ::sem_open(name.c_str(), 0);
  if (s == SEM_FAILED) return false;
  ::sem_close(s);
  return true;
}

}  // namespace

TEST(PosixSharedMemoryNames, NormaliseAndCompact) {
  EXPECT_EQ(PosixSharedMemory::NormalizeName(""), "/unnamed");
  EXPECT_EQ(PosixSharedMemory::NormalizeName("/x"), "/x");
  EXPECT_EQ(PosixSharedMemory::NormalizeName("x"), "/x");

  const std::string base24(24, 'a');  // "/" + 24 + "_Frame": 31 characters
  EXPECT_EQ(PosixSharedMemory::NormalizeSemaphoreName("/" + std::string(23, 'a'), "_Frame", "pxf"),
            "/" + std::string(23, 'a') + "_Frame");  // exactly 30: kept
  // Here the compact form replaces the name: a slash, the three-letter prefix, an underscore and
  // 16 characters, 21 in all.
  const std::string compact = PosixSharedMemory::NormalizeSemaphoreName("/" + base24, "_Frame", "pxf");
  EXPECT_EQ(compact.size(), 1 + 3 + 1 + 16u);
  EXPECT_EQ(compact.rfind("/pxf_", 0), 0u);
  // The expected value is fixed, so the compact name depends only on its inputs, and two processes
  // given the same base reach the same semaphore.
  EXPECT_EQ(PosixSharedMemory::NormalizeSemaphoreName("/PxNP_1234567890123456789", "_Frame", "pxf"),
            "/pxf_136334de6c5bc8df");
  // Another suffix with its own prefix keeps the resize semaphore apart from the frame one once
  // both names are compacted.
  EXPECT_EQ(PosixSharedMemory::NormalizeSemaphoreName("/PxNP_1234567890123456789", "_Resize", "pxr").rfind("/pxr_", 0),
            0u);
}

TEST(PosixSharedMemoryNames, SizesReadAsBytesKilobytesOrMegabytes) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {{512, "512 bytes"}, {1023, "1023 bytes"}, {1024, "1.0 KB"}, {4096, "4.0 KB"},
               {1572864, "1.5 MB"}, {1048575, "1024.0 KB"}};
  // 1048575 is one byte short of a megabyte, so it stays in kilobytes, where 1023.999 rounds to
  // 1024.0. The unit follows the byte count, not the rounded figure.
  for (const Case& c : cases) EXPECT_EQ(PosixSharedMemory::FormatSize(c.bytes), c.text) << c.bytes;
}

TEST(PosixSharedMemory, CreateReplacesStaleObjectsWithZeroedOwnerOnlyOnes) {
  const std::string name = UniqueName("stale");
  const std::string path = "/" + name;
  // A stale block full of bytes and stale semaphores with a count.
  {
    const int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64), 0);
    void* p = ::mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    std::memset(p, 0xAB, 64);
    ::munmap(p, 64);
    ::close(fd);
    // If create reused this semaphore, its count of 5 would make waitForFrame(0) succeed below.
    // Likewise, the 64 nonzero bytes above would show up if the block were reused.
    sem_t* s = ::sem_open((path + "_Frame").c_str(), O_CREAT, 0600, 5);
    ASSERT_NE(s, SEM_FAILED);
    ::sem_close(s);
  }
  PosixSharedMemory shm;
  ASSERT_TRUE(shm.create(name, 4096));
  EXPECT_EQ(shm.size(), 4096u);
  EXPECT_TRUE(shm.owner());
  const auto* bytes = static_cast<const uint8_t*>(shm.data());
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_FALSE(shm.waitForFrame(0));  // the new semaphore starts at 0
  EXPECT_FALSE(shm.checkResizeSignal());

  struct stat st{};
  const int fd = ::shm_open(path.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 4096);

  // A smaller or equal second create keeps the mapping, whatever the name.
  void* before = shm.data();
  EXPECT_TRUE(shm.create("another", 100));
  EXPECT_EQ(shm.data(), before);
  EXPECT_EQ(shm.name(), path);

  // As owner, close unlinks the block and both semaphores, so the pid-based names are free again.
  shm.close();
  EXPECT_FALSE(ShmExists(path));
  EXPECT_FALSE(SemExists(path + "_Frame"));
  EXPECT_FALSE(SemExists(path + "_Resize"));
}

TEST(PosixSharedMemory, OpenSeesTheOwnersBlockAndSemaphoresAndUnlinksNothing) {
  const std::string name = UniqueName("open");
  PosixSharedMemory owner;
  ASSERT_TRUE(owner.create(name, 4096));
  static_cast<uint8_t*>(owner.data())[7] = 42;

  {
    PosixSharedMemory reader;
    ASSERT_TRUE(reader.open(name));
    // An opener chose no size, so size() stays 0 while mappedLength() gives the 4096 bytes
    // actually mapped.
    EXPECT_EQ(reader.size(), 0u);
    EXPECT_EQ(reader.mappedLength(), 4096u);
    EXPECT_FALSE(reader.owner());
    EXPECT_EQ(static_cast<const uint8_t*>(reader.data())[7], 42);

    EXPECT_FALSE(reader.waitForFrame(0));
    EXPECT_EQ(owner.signalFrame(), 0);
    EXPECT_TRUE(reader.waitForFrame(0));  // one try, the count is there
    EXPECT_FALSE(reader.waitForFrame(0));
    owner.signalFrame();
    EXPECT_TRUE(reader.waitForFrame(-5));  // below 0 counts as 0
    EXPECT_FALSE(reader.waitForFrame(20));  // waits, then gives up
    owner.signalResize();
    // Each check consumes the posted signal, so without a new signalResize the second check is
    // false.
    EXPECT_TRUE(reader.checkResizeSignal());
    EXPECT_FALSE(reader.checkResizeSignal());

    // A writable open reaches the owner's memory.
    PosixSharedMemory writer;
    ASSERT_TRUE(writer.open(name, PosixSharedMemory::Access::ReadWrite));
    static_cast<uint8_t*>(writer.data())[8] = 7;
    // The byte written through the second mapping is read back through the owner's, so both map
    // one object.
    EXPECT_EQ(static_cast<const uint8_t*>(owner.data())[8], 7);
  }
  // Destroying the non-owning reader and writer at the end of the scope removed nothing from the
  // system.
  EXPECT_TRUE(ShmExists("/" + name));
  EXPECT_TRUE(SemExists("/" + name + "_Frame"));
}

TEST(PosixSharedMemory, FailuresLeaveTheObjectClosed) {
  PosixSharedMemory missing;
  EXPECT_FALSE(missing.open(UniqueName("missing")));
  EXPECT_EQ(missing.data(), nullptr);
  EXPECT_EQ(missing.signalFrame(), 0);  // no semaphore: nothing happens
  EXPECT_FALSE(missing.waitForFrame(0));

  PosixSharedMemory bad;
  EXPECT_FALSE(bad.create("a/b", 4096));  // not a valid object name
  EXPECT_EQ(bad.data(), nullptr);
  // A failed create leaves the object owning nothing, so it has nothing to unlink later.
  EXPECT_FALSE(bad.owner());
}
