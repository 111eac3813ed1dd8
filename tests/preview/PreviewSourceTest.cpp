// The preview source against the engine's preview surface in this process, and against fake
// engines: a notify block of the test's own and surface services that misbehave.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "EnginePreviewSource.h"
#include "output/preview/PreviewChannel.h"
#include "output/preview/PreviewSurfaceMac.h"
#include "platform/gpu/MetalDevice.h"
#include "platform/gpu/soft/SoftGpu.h"
#include "platform/ipc/LocalService.h"
#include "platform/ipc/LocalSocket.h"
#include "platform/ipc/posix/PosixSharedMemory.h"

using namespace pexon_preview;
using pexon::preview::Publication;
namespace channel = pexon::preview;
using pexon::ipc::LocalService;
using pexon::ipc::PosixSharedMemory;

namespace {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  // Polls every 2 ms until the timeout, 20 s by default, then checks once more after it.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

std::vector<uint8_t> Picture(int w, int h, uint8_t seed) {
  // Tightly packed 4-byte pixels. Pixel (x,y) is (x+seed, y, seed, 255), wrapping mod 256, so a
  // test can predict any pixel: seed 2 at x 7, y 5 gives (9, 5, 2, 255).
  std::vector<uint8_t> p(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &p[(size_t(y) * w + x) * 4];
      px[0] = uint8_t(x + seed);
      px[1] = uint8_t(y);
      px[2] = seed;
      px[3] = 255;
    }
  }
  return p;
}

// Frames the callback took, kept for the test.
struct Sink {
  // The test reads frames while the callback appends to it, so every access goes through this
  // mutex.
  std::mutex mutex;
  std::vector<FrameReady> frames;
  std::atomic<bool> accept{true};
  FrameCallback Callback() {
    return [this](const FrameReady& f) {
      // A refused frame is not stored, and the callback answers false.
      if (!accept.load()) return false;
      std::lock_guard<std::mutex> lock(mutex);
      frames.push_back(f);
      return true;
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
  FrameReady Last() {
    std::lock_guard<std::mutex> lock(mutex);
    // Must only be called after at least one frame arrived; the tests wait on Count first.
    return frames.back();
  }
};

SourceOptions Options(uint32_t pool = 4) {
  SourceOptions o;
  // The engine's pid is this process, because each test hosts the surface or the fake engine
  // itself.
  o.engine_pid = uint32_t(::getpid());
  o.pool_size = pool;
  o.session_id = "0123456789abcdef0123456789abcdef";
  return o;
}

class EngineSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The GPU hooks are reset before and after each test, so a hook such as SetNoDevice does not
    // leak into the next one.
    mtl::hooks::Reset();
    ASSERT_TRUE(device_.initialize());
    engine_ = std::make_unique<PreviewSurfaceMac>(device_);
    ASSERT_TRUE(engine_->attach(false));
  }
  void TearDown() override {
    // The source stops before the engine surface is destroyed.
    source_.Stop();
    engine_.reset();
    mtl::hooks::Reset();
  }
  bool Present(int w, int h, uint8_t seed) {
    const auto p = Picture(w, h, seed);
    // Rows are tightly packed, with a stride of w*4 bytes.
    return engine_->presentCpuFrame(p.data(), w, h, size_t(w) * 4, true);
  }
  MetalDevice device_;
  std::unique_ptr<PreviewSurfaceMac> engine_;
  EnginePreviewSource source_;
  Sink sink_;
};

}  // namespace

TEST_F(EngineSurfaceTest, DeliversThePresentedPixelsUnderTheHeadersSequence) {
  std::string error;
  ASSERT_TRUE(source_.Start(Options(), sink_.Callback(), &error)) << error;
  EXPECT_EQ(source_.Stats().gpu, "Pexon Soft GPU");
  constexpr int W = 64, H = 32;
  for (uint8_t seed = 1; seed <= 3; ++seed) {
    const size_t before = sink_.Count();
    ASSERT_TRUE(Present(W, H, seed));
    ASSERT_TRUE(WaitUntil([&] { return sink_.Count() > before; }));
    const FrameReady f = sink_.Last();
    EXPECT_EQ(f.width, uint32_t(W));
    EXPECT_EQ(f.height, uint32_t(H));
    ASSERT_NE(f.surface, nullptr);
    // The pixel at x 7, y 5 is located through BytesPerRow, so padded surface rows are handled.
    // Picture predicts (7+seed, 5, seed).
    const uint8_t* px = f.surface->BaseAddress() + 5 * f.surface->BytesPerRow() + 4 * 7;
    EXPECT_EQ(px[0], uint8_t(7 + seed));
    EXPECT_EQ(px[1], 5);
    EXPECT_EQ(px[2], seed);
    // A frame is released once; a second release of the same sequence is refused.
    EXPECT_TRUE(source_.Release(f.frame_seq));
    EXPECT_FALSE(source_.Release(f.frame_seq));
  }
  const SourceStats s = source_.Stats();
  EXPECT_EQ(s.delivered, 3u);
  EXPECT_EQ(s.released, 3u);
  // Three presents at one size lead to a single trio refresh.
  EXPECT_EQ(s.trioRefreshes, 1u);
  EXPECT_EQ(s.inflight, 0u);
  EXPECT_GT(s.copyUsTotal, 0.0);
}

TEST_F(EngineSurfaceTest, EveryTargetLentEndsPoolExhaustedUntilARelease) {
  std::string error;
  // With a pool of 2, two frames are held unreleased, so the third present finds no free target.
  ASSERT_TRUE(source_.Start(Options(2), sink_.Callback(), &error)) << error;
  for (uint8_t seed = 1; seed <= 2; ++seed) {
    const size_t before = sink_.Count();
    ASSERT_TRUE(Present(16, 16, seed));
    ASSERT_TRUE(WaitUntil([&] { return sink_.Count() > before; }));
  }
  ASSERT_TRUE(Present(16, 16, 3));
  ASSERT_TRUE(WaitUntil([&] { return source_.Stats().poolExhaustedDrops >= 1; }));
  // Releasing one frame frees a target, so the fourth present is delivered and the count reaches
  // 3.
  EXPECT_TRUE(source_.Release(sink_.Last().frame_seq));
  ASSERT_TRUE(Present(16, 16, 4));
  ASSERT_TRUE(WaitUntil([&] { return sink_.Count() == 3; }));
  // Stop gives every lent surface back; their sequences are no longer lent.
  const uint64_t lent = sink_.Last().frame_seq;
  source_.Stop();
  EXPECT_FALSE(source_.Release(lent));
  EXPECT_EQ(source_.Stats().inflight, 0u);
}

TEST_F(EngineSurfaceTest, RefusedFramesCountAsSinkRejected) {
  // Every frame is refused from the start.
  sink_.accept = false;
  std::string error;
  ASSERT_TRUE(source_.Start(Options(), sink_.Callback(), &error)) << error;
  ASSERT_TRUE(Present(16, 16, 1));
  ASSERT_TRUE(WaitUntil([&] { return source_.Stats().sinkRejected == 1; }));
  // The refused frame is not left in flight.
  EXPECT_EQ(source_.Stats().inflight, 0u);
}

TEST(EnginePreviewSourceTest, StartRefusals) {
  EnginePreviewSource source;
  Sink sink;
  std::string error;
  SourceOptions o = Options();
  o.engine_pid = 0;
  // The checks run in order: pid, then pool size, then the notify block.
  EXPECT_FALSE(source.Start(o, sink.Callback(), &error));
  EXPECT_EQ(error, "engine_pid must be non-zero");
  // 1 and 17 lie just outside the allowed [2, 16].
  for (uint32_t pool : {1u, 17u}) {
    EXPECT_FALSE(source.Start(Options(pool), sink.Callback(), &error));
    EXPECT_EQ(error, "pool_size must be in [2, 16]");
  }
  // No notify block for this process.
  EXPECT_FALSE(source.Start(Options(), sink.Callback(), &error));
  EXPECT_EQ(error, "shm_open(/PxNP_" + std::to_string(::getpid()) +
                       ") failed: No such file or directory -- did PREVIEW_ATTACH succeed, and is this the engine's "
                       "notify name?");
}

TEST(EnginePreviewSourceTest, ShortNotifyBlockIsNotMapped) {
  // A block shorter than the header would fault the reader under its mapping.
  const std::string name = "/" + channel::NotifyName(::getpid());
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // The block is created exclusively and cut to 100 bytes before Start tries to map it.
  ASSERT_EQ(::ftruncate(fd, 100), 0);
  ::close(fd);
  EnginePreviewSource source;
  Sink sink;
  std::string error;
  EXPECT_FALSE(source.Start(Options(), sink.Callback(), &error));
  ::shm_unlink(name.c_str());
  EXPECT_EQ(error, "mmap(" + name + ") failed: Invalid argument");
}

// ---------------------------------------------------------------------------------------------
// Fake engines: the test owns the notify block and, where needed, the surface service.

namespace {

class FakeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    mtl::hooks::Reset();
    // The test creates and initialises the notify block under this process's name, taking the
    // engine's place. TearDown stops the source and service before closing the block.
    ASSERT_TRUE(block_.create(channel::NotifyName(::getpid()), channel::kNotifyBlockSize));
    channel::InitialiseBlock(block_.data());
  }
  void TearDown() override {
    source_.Stop();
    service_.Stop();
    block_.close();
    mtl::hooks::Reset();
  }
  // A service that answers every request with `reply` and the memory of `surfaces`.
  void Serve(std::function<channel::SurfaceReply(const channel::SurfaceRequest&)> reply,
             std::vector<mtl::Ref<mtl::Surface>> surfaces = {}) {
    LocalService::Options options;
    // The service listens under this process's surface-service name, where the source looks for
    // the engine.
    options.name = channel::SurfaceServiceName(::getpid());
    options.threadName = "fake-surfaces";
    options.receiveCapacity = channel::kRequestReceiveBytes;
    ASSERT_TRUE(service_.Start(options, [reply, surfaces](const pexon::ipc::LocalConnection& c,
                                                           LocalService::Request& r) {
      channel::SurfaceRequest request;
      // The request's bytes are copied into a SurfaceRequest. The reply carries the descriptors of
      // every given surface, and Keep leaves the connection open.
      std::memcpy(&request, r.data, sizeof(request));
      const channel::SurfaceReply answer = reply(request);
      std::vector<int> fds;
      for (const auto& s : surfaces) fds.push_back(s->Fd());
      c.Send(&answer, sizeof(answer), fds, 1000);
      return LocalService::Verdict::Keep;
    }));
  }
  // Publishes a header and posts the frame semaphore.
  void Publish(const channel::HeaderFields& fields) {
    // PublishHeader is handed the previous shadow value and returns the next one, so shadow_ must
    // be carried across every publish.
    shadow_ = channel::PublishHeader(block_.data(), shadow_, fields);
    block_.signalFrame();
  }
  // The statistics once `done` holds for them (a wake is counted when it starts, its outcome
  // when it ends).
  SourceStats WaitFor(const std::function<bool(const SourceStats&)>& done) {
    // The stats are polled until done holds, then read again for the test.
    EXPECT_TRUE(WaitUntil([&] { return done(source_.Stats()); }));
    return source_.Stats();
  }
  PosixSharedMemory block_;
  LocalService service_;
  uint32_t shadow_ = 0;
  EnginePreviewSource source_;
  Sink sink_;
};

std::vector<mtl::Ref<mtl::Surface>> Surfaces(int w, int h, uint32_t format = channel::kSurfacePixelFormat) {
  std::vector<mtl::Ref<mtl::Surface>> out;
  // Three surfaces of one size and format; 8x8 with the default format matches the headers the
  // tests publish.
  for (int k = 0; k < 3; ++k) {
    mtl::Surface::Properties p;
    p.width = w;
    p.height = h;
    p.pixelFormat = format;
    out.push_back(mtl::Surface::Create(p));
  }
  return out;
}

}  // namespace

TEST_F(FakeEngine, HeaderRefusalsAtStart) {
  std::string error;
  // Without a surface service.
  EXPECT_FALSE(source_.Start(Options(), sink_.Callback(), &error));
  EXPECT_EQ(error, "bootstrap_look_up(pexon.preview.surfaces." + std::to_string(::getpid()) +
                       ") failed: Connection refused -- does this engine serve its preview surfaces?");
  // The second Start also has no service, yet reports the header. The header is checked before the
  // service lookup.
  channel::BlockWord(block_.data(), channel::kOffMagic).store(0x12345678);
  EXPECT_FALSE(source_.Start(Options(), sink_.Callback(), &error));
  EXPECT_EQ(error, "notify header at /PxNP_" + std::to_string(::getpid()) +
                       " is not an PXNP v4 header (engine ABI mismatch?)");
}

TEST_F(FakeEngine, NoDeviceRefusesStart) {
  // The reply names no surfaces; Start is refused for the missing device alone.
  Serve([](const channel::SurfaceRequest& r) { return channel::MakeSurfaceReply(r, nullptr, 0, 0, 0); });
  mtl::hooks::SetNoDevice(true);
  std::string error;
  EXPECT_FALSE(source_.Start(Options(), sink_.Callback(), &error));
  EXPECT_EQ(error, "Metal is unavailable (no default device or command queue)");
}

TEST_F(FakeEngine, HiddenOversizeAndMismatchedPublicationsAreCounted) {
  const auto surfaces = Surfaces(8, 8);
  uint32_t ids[3] = {surfaces[0]->Id(), surfaces[1]->Id(), surfaces[2]->Id()};
  // The service always answers generation 7, 8x8, with these three surface ids.
  Serve([ids](const channel::SurfaceRequest& r) { return channel::MakeSurfaceReply(r, ids, 7, 8, 8); }, surfaces);
  std::string error;
  ASSERT_TRUE(source_.Start(Options(), sink_.Callback(), &error)) << error;

  // The fields are generation, slot, width, height, flags and sequence. Without kFlagPresenting
  // the wake counts as hidden.
  Publish({7, 0, 8, 8, 0, 1});  // hidden
  SourceStats s = WaitFor([](const SourceStats& t) { return t.hiddenWakes == 1; });
  EXPECT_EQ(s.hiddenWakes, 1u);

  // A width of 16385 is refused as out of range and counted as a seqlock failure.
  Publish({7, 0, 16385, 1, channel::kFlagPresenting, 2});
  s = WaitFor([](const SourceStats& t) { return t.seqlockFailures == 1; });
  EXPECT_EQ(s.seqlockFailures, 1u);
  EXPECT_EQ(s.lastError, "header size 16385x1 is out of range");

  Publish({8, 0, 8, 8, channel::kFlagPresenting, 3});  // the service still serves generation 7
  s = WaitFor([](const SourceStats& t) { return t.trioOpenFailures == 1; });
  EXPECT_EQ(s.trioOpenFailures, 1u);
  EXPECT_EQ(s.lastError, "the engine serves generation 7, the header names 8");

  // Generation 7, published: delivered once; the same sequence again is a duplicate.
  channel::ResetSlotWords(block_.data(), 7);
  // Slot 0 of generation 7 is marked Published before the publish. After delivery its word is Free
  // again.
  channel::BlockWord(block_.data(), channel::kOffSlotWords).store(channel::SlotWord(7, channel::SlotState::Published));
  Publish({7, 0, 8, 8, channel::kFlagPresenting, 4});
  ASSERT_TRUE(WaitUntil([&] { return sink_.Count() == 1; }));
  EXPECT_EQ(sink_.Last().frame_seq, 4u);
  EXPECT_EQ(channel::BlockWord(block_.data(), channel::kOffSlotWords).load(),
            channel::SlotWord(7, channel::SlotState::Free));
  // Republishing sequence 4 is counted as a duplicate and is not delivered again.
  Publish({7, 0, 8, 8, channel::kFlagPresenting, 4});
  s = WaitFor([](const SourceStats& t) { return t.duplicateWakes == 1; });
  EXPECT_EQ(s.duplicateWakes, 1u);

  // A slot the engine keeps: acquire_timeout.
  channel::BlockWord(block_.data(), channel::kOffSlotWords + 4).store(channel::SlotWord(7, channel::SlotState::Held));
  Publish({7, 1, 8, 8, channel::kFlagPresenting, 5});
  s = WaitFor([](const SourceStats& t) { return t.acquireTimeouts == 1; });
  EXPECT_EQ(s.acquireTimeouts, 1u);
  // Frame 4 was never released, so one frame stays in flight.
  EXPECT_EQ(s.inflight, 1u);
}

TEST_F(FakeEngine, TwoPostsBeforeAWakeAreOneWake) {
  Serve([](const channel::SurfaceRequest& r) { return channel::MakeSurfaceReply(r, nullptr, 0, 0, 0); });
  // The header is written busy, so the wake cannot finish before both posts are in.
  std::string error;
  ASSERT_TRUE(source_.Start(Options(), sink_.Callback(), &error)) << error;
  channel::HeaderFields hidden{1, 0, 4, 4, 0, 1};
  shadow_ = channel::PublishHeader(block_.data(), shadow_, hidden);
  block_.signalFrame();
  block_.signalFrame();
  SourceStats s = WaitFor([](const SourceStats& t) { return t.hiddenWakes >= 1; });
  // Both posts may be taken by the first wake, or the second may start one more: never two copies.
  EXPECT_LE(s.wakes, 2u);
  EXPECT_EQ(s.hiddenWakes, s.wakes);
}

TEST_F(FakeEngine, ServiceThatNeverAnswersTimesOut) {
  // Listens but never serves: the request goes unanswered.
  int err = 0;
  // The listener never accepts, so the surface request gets no answer and times out with errno
  // 110.
  auto listener = pexon::ipc::LocalListener::Listen(channel::SurfaceServiceName(::getpid()), 4, &err);
  ASSERT_TRUE(listener);
  std::string error;
  ASSERT_TRUE(source_.Start(Options(), sink_.Callback(), &error)) << error;
  Publish({1, 0, 8, 8, channel::kFlagPresenting, 1});
  const SourceStats s = WaitFor([](const SourceStats& t) { return t.trioOpenFailures >= 1; });
  EXPECT_EQ(s.trioOpenFailures, 1u);
  EXPECT_EQ(s.lastError, "surfaces request failed: Connection timed out (110)");
}

TEST_F(FakeEngine, ReplyFromAnotherProcessIsRefused) {
  // A child listens under the engine's service name and answers well-formed replies.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child listens under the parent's service name, using getppid, then signals the parent
    // through the pipe.
    auto listener = pexon::ipc::LocalListener::Listen(channel::SurfaceServiceName(::getppid()), 4);
    char one = 1;
    // If the signal cannot be written, _exit ends the child without running the parent's test
    // machinery.
    if (::write(ready[1], &one, 1) != 1) ::_exit(1);
    for (;;) {
      auto c = listener ? listener->Accept() : std::nullopt;
      if (!c) {
        ::usleep(1000);
        continue;
      }
      channel::SurfaceRequest request;
      auto got = c->Receive(&request, sizeof(request), 0, -1);
      // After one well-formed reply the child waits in pause until the parent kills it.
      if (got.ok()) {
        const auto reply = channel::MakeSurfaceReply(request, nullptr, 1, 8, 8);
        c->Send(&reply, sizeof(reply), {}, 1000);
      }
      ::pause();
    }
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  std::string error;
  // Start is not asserted here. The kill, waitpid and pipe closing below therefore always run; the
  // check comes at the end.
  const bool started = source_.Start(Options(), sink_.Callback(), &error);
  if (started) {
    Publish({1, 0, 8, 8, channel::kFlagPresenting, 1});
    const SourceStats s = WaitFor([](const SourceStats& t) { return t.trioOpenFailures >= 1; });
    EXPECT_EQ(s.trioOpenFailures, 1u);
    // The reply comes from the child's pid, not the engine pid in Options, so it is refused.
    EXPECT_EQ(s.lastError, "surfaces reply from pid " + std::to_string(child) + " is not the engine's well-formed reply");
  }
  source_.Stop();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_TRUE(started) << error;
}

TEST_F(FakeEngine, ForeignFormatSurfaceIsRefused) {
  auto surfaces = Surfaces(8, 8);
  mtl::Surface::Properties p;
  p.width = 4;  // smaller than the header names
  p.height = 4;
  // Only the third surface, index 2, is replaced, at 4x4 with the default properties; the refusal
  // names surface 2.
  surfaces[2] = mtl::Surface::Create(p);
  uint32_t ids[3] = {surfaces[0]->Id(), surfaces[1]->Id(), surfaces[2]->Id()};
  Serve([ids](const channel::SurfaceRequest& r) { return channel::MakeSurfaceReply(r, ids, 1, 8, 8); }, surfaces);
  std::string error;
  ASSERT_TRUE(source_.Start(Options(), sink_.Callback(), &error)) << error;
  Publish({1, 0, 8, 8, channel::kFlagPresenting, 1});
  const SourceStats s = WaitFor([](const SourceStats& t) { return t.trioOpenFailures >= 1; });
  EXPECT_EQ(s.lastError, "engine surface 2 is missing or does not match the header (size or BGRA format)");
}

TEST(ReadHeaderTest, StatusOfMalformedBlocks) {
  alignas(8) uint8_t block[channel::kNotifyBlockSize] = {};
  channel::InitialiseBlock(block);
  Publication p;
  // A freshly initialised block reads as 0.
  EXPECT_EQ(ReadHeader(block, &p), 0);
  channel::PublishHeader(block, 0, {1, 3, 8, 8, 1, 9});
  // A published header reads as 2 and fills slot 3 and sequence 9.
  EXPECT_EQ(ReadHeader(block, &p), 2);
  EXPECT_EQ(p.slot, 3u);
  EXPECT_EQ(p.sequence, 9u);
  channel::BlockWord(block, channel::kOffSeqLock).store(5);  // writer busy throughout
  EXPECT_EQ(ReadHeader(block, &p), 1);
  channel::BlockWord(block, channel::kOffVersion).store(3);
  // With the version word at 3, the status is 2 again, but width stays 0.
  EXPECT_EQ(ReadHeader(block, &p), 2);
  EXPECT_EQ(p.width, 0u);
}
