// The engine's preview surface on the soft GPU, read back the way the shell's preview module
// reads it: the notify block by name, the surfaces over the local socket service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "output/preview/PreviewChannel.h"
#include "output/preview/PreviewSurfaceMac.h"
#include "platform/gpu/MetalDevice.h"
#include "platform/gpu/soft/SoftGpu.h"
#include "platform/ipc/LocalSocket.h"
#include "platform/ipc/posix/PosixSharedMemory.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;
using namespace pexon::preview;
using pexon::ipc::IoStatus;
using pexon::ipc::LocalConnection;
using pexon::ipc::PosixSharedMemory;

namespace {

// Polls every 2 ms until the condition holds or the time runs out. It then checks once more, so a
// condition that becomes true right at the deadline still counts.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// Shared memory objects and named semaphores appear as files under /dev/shm, so a stat call is
// enough to see whether they exist.
bool ShmExists(const std::string& name) {
  struct stat st{};
  return ::stat(("/dev/shm/" + name).c_str(), &st) == 0;
}

// The surfaces a reply hands over, mapped.
struct Trio {
  SurfaceReply reply{};
  std::vector<mtl::Ref<mtl::Surface>> surfaces;
};

// What the shell's preview module does, in the small: the block, the header and the trio.
class Reader {
 public:
  // Opens the block under the name derived from this process's id. The reader needs write access
  // because it swaps slot words.
  bool Open() { return shm_.open(NotifyName(::getpid()), PosixSharedMemory::Access::ReadWrite); }
  void* block() const { return shm_.data(); }
  std::optional<HeaderFields> Header() { return ReadHeader(shm_.data()); }
  uint32_t SlotWordOf(uint32_t k) { return BlockWord(shm_.data(), kOffSlotWords + 4 * k).load(); }

  // Sends `request` as raw bytes; the reply, or nullopt when the connection closed unanswered.
  static std::optional<Trio> Ask(const void* request, size_t length) {
    auto connection = LocalConnection::Connect(SurfaceServiceName(::getpid()));
    if (!connection) return std::nullopt;
    if (!connection->Send(request, length, {}, 1000).ok()) return std::nullopt;
    Trio trio;
    // Waits up to 5 s for at most 3 descriptors. A reply of any other length counts as no answer.
    auto got = connection->Receive(&trio.reply, sizeof(trio.reply), 3, 5000);
    if (!got.ok() || got.length != sizeof(SurfaceReply)) return std::nullopt;
    // Each descriptor is imported as a single-plane 4-byte-per-pixel surface with padded rows, in
    // reply order, so surfaces[k] is slot k's surface.
    for (auto& fd : got.fds) {
      mtl::SurfaceLayout layout;
      layout.pixelFormat = kSurfacePixelFormat;
      layout.width = trio.reply.width;
      layout.height = trio.reply.height;
      layout.planeCount = 1;
      layout.planes[0] = mtl::SurfacePlane{0, trio.reply.width, trio.reply.height, 4,
                                           SurfaceBytesPerRow(trio.reply.width)};
      layout.allocationSize = SurfaceBytesPerRow(trio.reply.width) * uint64_t(trio.reply.height);
      trio.surfaces.push_back(mtl::Surface::Import(fd.get(), layout));
    }
    return trio;
  }
  static std::optional<Trio> Fetch() {
    const SurfaceRequest request = MakeSurfaceRequest(1);
    return Ask(&request, sizeof(request));
  }

 private:
  PosixSharedMemory shm_;
};

// A width x height picture whose pixel (x, y) is (x, y, x + y, 255) in the given channel order.
std::vector<uint8_t> Picture(int width, int height, bool bgra) {
  std::vector<uint8_t> p(size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = &p[(size_t(y) * width + x) * 4];
      const uint8_t r = uint8_t(x), g = uint8_t(y), b = uint8_t(x + y);
      // Blue and red swap places in BGRA order, so both orders describe the same colour.
      px[0] = bgra ? b : r, px[1] = g, px[2] = bgra ? r : b, px[3] = 255;
    }
  }
  return p;
}

// The BGRA bytes of (x, y) in a surface.
std::array<uint8_t, 4> Texel(const mtl::Surface& s, int x, int y) {
  const uint8_t* p = s.BaseAddress() + uint64_t(y) * s.BytesPerRow() + 4 * uint64_t(x);
  return {p[0], p[1], p[2], p[3]};
}
// Gives Picture's pixel (x, y) in BGRA order, which is the order every surface holds whatever the
// input order was.
std::array<uint8_t, 4> Expected(int x, int y) { return {uint8_t(x + y), uint8_t(y), uint8_t(x), 255}; }

class PreviewSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears paused queues and injected failures left over from an earlier test before the device
    // starts.
    mtl::hooks::Reset();
    ASSERT_TRUE(device_.initialize());
    preview_ = std::make_unique<PreviewSurfaceMac>(device_);
  }
  void TearDown() override {
    mtl::hooks::Reset();
    preview_.reset();
  }
  // Waits for a header naming a frame after `after`.
  std::optional<HeaderFields> NextFrame(Reader& reader, uint64_t after) {
    std::optional<HeaderFields> h;
    WaitUntil([&] {
      h = reader.Header();
      return h && h->frameSequence > after;
    });
    return h && h->frameSequence > after ? h : std::nullopt;
  }

  MetalDevice device_;
  std::unique_ptr<PreviewSurfaceMac> preview_;
};

}  // namespace

// A device that was never initialised makes attach fail with a warning. No state generation is
// used and no notify block is created.
TEST(PreviewSurfaceUnavailable, AttachOnAnUnavailableDeviceChangesNothing) {
  MetalDevice closed;  // never initialised: no device
  LogCapture log("general");
  PreviewSurfaceMac preview(closed);
  EXPECT_FALSE(preview.attach(false));
  EXPECT_EQ(preview.stateGeneration(), 0u);
  EXPECT_FALSE(preview.isPresenting());
  EXPECT_FALSE(ShmExists(NotifyName(::getpid())));
  const auto lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "warning|PreviewSurfaceMac: attach rejected, Metal unavailable"),
            lines.end());
}

TEST_F(PreviewSurfaceTest, AttachMakesTheChannelAndWritesNoHeader) {
  // presentCpuFrame is refused before any attach.
  EXPECT_FALSE(preview_->presentCpuFrame(Picture(4, 4, true).data(), 4, 4, 16, true));  // not attached
  ASSERT_TRUE(preview_->attach(false));
  EXPECT_EQ(preview_->stateGeneration(), 1u);
  // Each attach raises stateGeneration by one, even when the preview is already attached.
  ASSERT_TRUE(preview_->attach(true));
  EXPECT_EQ(preview_->stateGeneration(), 2u);
  EXPECT_TRUE(preview_->isPresenting());

  const std::string name = NotifyName(::getpid());
  struct stat st{};
  ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &st), 0);
  // The block is one 4096-byte object readable only by its owner, with the _Frame and _Resize
  // semaphores beside it.
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ShmExists("sem." + name + "_Frame"));
  EXPECT_TRUE(ShmExists("sem." + name + "_Resize"));
  Reader reader;
  ASSERT_TRUE(reader.Open());
  EXPECT_EQ(BlockWord(reader.block(), kOffMagic).load(), kNotifyMagic);
  EXPECT_EQ(BlockWord(reader.block(), kOffVersion).load(), kNotifyVersion);
  // No header is published until the first frame arrives.
  EXPECT_EQ(reader.Header(), HeaderFields{});

  // Before the first frame the service answers with no trio.
  auto trio = Reader::Fetch();
  ASSERT_TRUE(trio);
  EXPECT_EQ(trio->reply.generation, 0u);
  EXPECT_EQ(trio->reply.width, 0);
  EXPECT_EQ(trio->reply.ports[0].name, 0u);
  EXPECT_TRUE(trio->surfaces.empty());

  // Presents without a picture are refused.
  const auto pixels = Picture(8, 8, true);
  EXPECT_FALSE(preview_->presentCpuFrame(pixels.data(), 0, 8, 32, true));
  EXPECT_FALSE(preview_->presentCpuFrame(pixels.data(), 8, 0, 32, true));
  EXPECT_FALSE(preview_->presentCpuFrame(nullptr, 8, 8, 32, true));
  EXPECT_FALSE(preview_->presentCpuFrame(pixels.data(), 8, 8, 16, true));  // rows shorter than the width
  EXPECT_FALSE(preview_->presentNativeTexture(nullptr, 8, 8));

  // Destroying the preview removes the block, both semaphores and the socket service.
  preview_.reset();
  EXPECT_FALSE(ShmExists(name));
  EXPECT_FALSE(ShmExists("sem." + name + "_Frame"));
  EXPECT_FALSE(ShmExists("sem." + name + "_Resize"));
  EXPECT_FALSE(LocalConnection::Connect(SurfaceServiceName(::getpid())));
}

// Each case presents a 64x32 frame and samples four texels in the slot the header names. CPU
// frames in either order and RGBA textures must all land as BGRA, and mirroring flips the columns.
TEST_F(PreviewSurfaceTest, FramesLandInTheSurfacesInBgraAndMirrored) {
  constexpr int W = 64, H = 32;
  ASSERT_TRUE(preview_->attach(false));
  Reader reader;
  ASSERT_TRUE(reader.Open());

  struct Case {
    const char* what;
    bool mirror;
    bool bgra;
    bool native;
  } cases[] = {
      {"BGRA CPU frame", false, true, false},
      {"RGBA CPU frame", false, false, false},
      {"RGBA texture", false, false, true},
      {"mirrored BGRA CPU frame", true, true, false},
      {"mirrored texture", true, false, true},
  };
  // On this build nativeDevice returns the soft GPU's mtl::Device, which the texture case uses.
  mtl::Device* metal = static_cast<mtl::Device*>(device_.nativeDevice());
  uint64_t last = 0;
  for (const Case& c : cases) {
    preview_->setMirror(c.mirror);
    if (c.native) {
      const auto pixels = Picture(W, H, false);
      auto texture = metal->NewTexture(mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, W, H));
      texture->ReplaceRegion(mtl::Region::Make2D(0, 0, W, H), 0, pixels.data(), W * 4);
      ASSERT_TRUE(preview_->presentNativeTexture(texture.get(), W, H)) << c.what;
    } else {
      const auto pixels = Picture(W, H, c.bgra);
      ASSERT_TRUE(preview_->presentCpuFrame(pixels.data(), W, H, W * 4, c.bgra)) << c.what;
    }
    const auto header = NextFrame(reader, last);
    ASSERT_TRUE(header) << c.what;
    last = header->frameSequence;
    EXPECT_EQ(header->generation, 1u);
    EXPECT_EQ(header->width, W);
    EXPECT_EQ(header->height, H);
    EXPECT_EQ(header->flags, kFlagPresenting);
    auto trio = Reader::Fetch();
    ASSERT_TRUE(trio) << c.what;
    ASSERT_EQ(trio->surfaces.size(), 3u);
    ASSERT_EQ(trio->reply.generation, 1u);
    // The reader takes the published slot before sampling and gives it back afterwards, as the
    // channel rules require.
    const SharedSlot slot{reader.block(), header->slot, header->generation << 2};
    ASSERT_TRUE(AcquireForReading(slot, std::chrono::seconds(1))) << c.what;
    const mtl::Surface& s = *trio->surfaces[header->slot];
    for (auto [x, y] : {std::pair{0, 0}, std::pair{5, 3}, std::pair{W - 1, H - 1}, std::pair{17, 30}}) {
      // For example, mirrored at x 0 with W 64 reads source column 63, so the expected texel is
      // (63, 0, 63, 255).
      const int sourceX = c.mirror ? W - 1 - x : x;
      EXPECT_EQ(Texel(s, x, y), Expected(sourceX, y)) << c.what << " at " << x << "," << y;
    }
    EXPECT_TRUE(ReleaseAfterReading(slot));
  }
}

TEST_F(PreviewSurfaceTest, VisibilityMirrorAndDetachMoveTheStateAsTheyShould) {
  ASSERT_TRUE(preview_->attach(false));
  Reader reader;
  ASSERT_TRUE(reader.Open());
  const auto pixels = Picture(16, 16, true);
  ASSERT_TRUE(preview_->presentCpuFrame(pixels.data(), 16, 16, 64, true));
  const auto first = NextFrame(reader, 0);
  ASSERT_TRUE(first);

  // stateGeneration counts real changes only: a setter given the current value leaves it alone,
  // and each change adds one.
  uint64_t g = preview_->stateGeneration();
  preview_->setMirror(false);  // same value
  EXPECT_EQ(preview_->stateGeneration(), g);
  preview_->setMirror(true);
  EXPECT_EQ(preview_->stateGeneration(), ++g);

  // Hiding clears the presenting flag in the header but keeps the last frame sequence. Presents
  // are refused while the preview is hidden.
  preview_->setVisible(false);
  EXPECT_EQ(preview_->stateGeneration(), ++g);
  EXPECT_FALSE(preview_->isPresenting());
  auto hidden = reader.Header();
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->flags, 0u);
  EXPECT_EQ(hidden->frameSequence, first->frameSequence);
  EXPECT_FALSE(preview_->presentCpuFrame(pixels.data(), 16, 16, 64, true));
  preview_->setVisible(true);
  EXPECT_EQ(reader.Header()->flags, kFlagPresenting);

  // A new size makes a new trio.
  const auto bigger = Picture(32, 16, true);
  // A frame of a new size rebuilds the trio under the next generation.
  ASSERT_TRUE(preview_->presentCpuFrame(bigger.data(), 32, 16, 128, true));
  const auto resized = NextFrame(reader, first->frameSequence);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->generation, first->generation + 1);
  EXPECT_EQ(resized->width, 32);

  // Detach clears the flags but keeps the generation and sequence, so a reader still sees the
  // header of the last frame.
  preview_->detach();
  EXPECT_FALSE(preview_->isPresenting());
  const auto detached = reader.Header();
  EXPECT_EQ(detached->flags, 0u);
  EXPECT_EQ(detached->generation, resized->generation);
  EXPECT_EQ(detached->frameSequence, resized->frameSequence);
  g = preview_->stateGeneration();
  preview_->setVisible(true);  // detached: nothing happens
  preview_->detach();          // nothing left to undo
  EXPECT_EQ(preview_->stateGeneration(), g);
  // After detach the service still answers, but with the empty reply of generation 0.
  auto none = Reader::Fetch();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->reply.generation, 0u);

  // The next attach and frame make the next generation.
  ASSERT_TRUE(preview_->attach(false));
  ASSERT_TRUE(preview_->presentCpuFrame(bigger.data(), 32, 16, 128, true));
  const auto again = NextFrame(reader, resized->frameSequence);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->generation, resized->generation + 1);
}

TEST_F(PreviewSurfaceTest, ABusyGpuRefusesTheFourthCpuPresentWithOneWarning) {
  LogCapture log("general");
  ASSERT_TRUE(preview_->attach(false));
  Reader reader;
  ASSERT_TRUE(reader.Open());
  const auto pixels = Picture(16, 16, true);
  // With the GPU queues paused, three presents are accepted. The fourth and every later one are
  // refused, and the warning is logged once per stall.
  mtl::hooks::SetQueuesPaused(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(preview_->presentCpuFrame(pixels.data(), 16, 16, 64, true)) << i;
  EXPECT_FALSE(preview_->presentCpuFrame(pixels.data(), 16, 16, 64, true));
  EXPECT_FALSE(preview_->presentCpuFrame(pixels.data(), 16, 16, 64, true));
  auto warnings = [&] {
    int n = 0;
    for (const auto& line : log.Lines()) {
      n += line == "warning|PreviewSurfaceMac: GPU 3 presents behind -- skipping CPU presents until it catches up";
    }
    return n;
  };
  EXPECT_EQ(warnings(), 1);
  mtl::hooks::SetQueuesPaused(false);
  // Once the queues resume, the queued frames are published; the wait is for a header past
  // sequence 2.
  ASSERT_TRUE(NextFrame(reader, 2));
  // Presents are accepted again after the GPU catches up, with no further warning.
  EXPECT_TRUE(WaitUntil([&] { return preview_->presentCpuFrame(pixels.data(), 16, 16, 64, true); }));
  EXPECT_EQ(warnings(), 1);
}

TEST_F(PreviewSurfaceTest, AFailedDrawFreesItsSlotAndKeepsThePublishedFrame) {
  LogCapture log("general");
  ASSERT_TRUE(preview_->attach(false));
  Reader reader;
  ASSERT_TRUE(reader.Open());
  const auto pixels = Picture(16, 16, true);
  ASSERT_TRUE(preview_->presentCpuFrame(pixels.data(), 16, 16, 64, true));
  const auto good = NextFrame(reader, 0);
  ASSERT_TRUE(good);
  const uint64_t before = preview_->stateGeneration();
  // The command buffer fails only on the GPU, so presentCpuFrame still returns true. The failure
  // shows later, as a raised stateGeneration.
  mtl::hooks::FailNextCommandBuffers(1);
  ASSERT_TRUE(preview_->presentCpuFrame(pixels.data(), 16, 16, 64, true));  // submitted, fails on the GPU
  ASSERT_TRUE(WaitUntil([&] { return preview_->stateGeneration() > before; }));
  EXPECT_EQ(reader.Header(), good);
  // The failed frame drew into slot 1, the slot after the good frame's slot 0. That word goes back
  // to Free under the same generation, and the good header stays.
  EXPECT_EQ(reader.SlotWordOf(1), SlotWord(good->generation, SlotState::Free));
  bool warned = false;
  for (const auto& line : log.Lines()) {
    warned |= line.rfind("warning|PreviewSurfaceMac: present blit failed (", 0) == 0 &&
              line.find(") -- frame not published, surface marked stale") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

TEST_F(PreviewSurfaceTest, ASlotTheReaderNeverGivesBackRebuildsTheTrioOnce) {
  LogCapture log("general");
  ASSERT_TRUE(preview_->attach(false));
  Reader reader;
  ASSERT_TRUE(reader.Open());
  const auto pixels = Picture(16, 16, true);
  // Three frames bring the rotation back round to slot 0.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(preview_->presentCpuFrame(pixels.data(), 16, 16, 64, true));
  ASSERT_TRUE(NextFrame(reader, 2));
  // The rotation is back at slot 0; the reader takes it and keeps it.
  ASSERT_TRUE(WaitUntil([&] { return reader.SlotWordOf(0) == SlotWord(1, SlotState::Published); }));
  // The reader takes slot 0 and never releases it. Eight presents then fail in a row, and the
  // eighth strands the slot: the trio is rebuilt as generation 2 with all slot words free.
  ASSERT_TRUE(AcquireForReading(SharedSlot{reader.block(), 0, 1u << 2}));
  const uint64_t before = preview_->stateGeneration();
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(preview_->presentCpuFrame(pixels.data(), 16, 16, 64, true)) << i;
  EXPECT_EQ(preview_->stateGeneration(), before + 8);  // every failed claim tells the caller
  const auto header = reader.Header();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->generation, 2u);
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(reader.SlotWordOf(k), 2u << 2);
  int stranded = 0;
  for (const auto& line : log.Lines()) {
    stranded += line == "warning|PreviewSurfaceMac: slot 0 stranded by the shell -- rebuilding the trio";
  }
  EXPECT_EQ(stranded, 1);
  // A release against generation 1 fails because the words now carry generation 2.
  EXPECT_FALSE(ReleaseAfterReading(SharedSlot{reader.block(), 0, 1u << 2}));
  // The next frame goes to slot 0 of the new trio.
  ASSERT_TRUE(preview_->presentCpuFrame(pixels.data(), 16, 16, 64, true));
  const auto next = NextFrame(reader, header->frameSequence);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->slot, 0u);
  EXPECT_EQ(next->generation, 2u);
}

// Malformed requests get no reply: the service closes the connection and Ask returns nullopt. A
// well-formed request is answered with its reply port, 9, echoed back.
TEST_F(PreviewSurfaceTest, TheServiceAnswersOnlyWellFormedRequestsOfItsOwnUser) {
  ASSERT_TRUE(preview_->attach(false));
  const SurfaceRequest good = MakeSurfaceRequest(9);
  struct Case {
    const char* what;
    uint32_t bits, size, id;
    size_t length;
  } refused[] = {
      {"copy-send reply right", 0x1313, 24, kRequestId, 24},
      {"wrong id", 0x1513, 24, 0x12345678, 24},
      {"wrong size field", 0x1513, 20, kRequestId, 24},
      {"datagram too long", 0x1513, 24, kRequestId, 40},
      {"datagram over the buffer", 0x1513, 24, kRequestId, 60},
  };
  for (const Case& c : refused) {
    // 64 bytes leave room for the 60-byte "datagram over the buffer" case.
    uint8_t bytes[64] = {};
    SurfaceRequest r = good;
    r.bits = c.bits, r.size = c.size, r.id = c.id;
    std::memcpy(bytes, &r, sizeof(r));
    EXPECT_FALSE(Reader::Ask(bytes, c.length)) << c.what;
  }
  auto answered = Reader::Ask(&good, sizeof(good));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->reply.header.remotePort, 9u);
  EXPECT_EQ(answered->reply.header.id, kReplyId);

  // Only root can fork a child that switches to another user id. That child must see the
  // connection closed without a reply.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a client of another user";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed before the user, because once setuid drops root the process can no
    // longer change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto connection = LocalConnection::Connect(SurfaceServiceName(::getppid()));
    if (!connection) ::_exit(4);
    if (!connection->Send(&good, sizeof(good), {}, 1000).ok()) ::_exit(5);
    SurfaceReply reply;
    const auto got = connection->Receive(&reply, sizeof(reply), 3, 5000);
    ::_exit(got.status == IoStatus::Closed ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered; 3: could not drop privileges; 4-6: see the child";
}
