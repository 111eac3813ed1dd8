/*
 * Tests the GPU layer against the software Metal implementation. Covered here: opening the engine
 * GPU and its log lines, the GpuUnavailable failure without a device, shader library search order,
 * error descriptions, the default values in GpuTypes and MediaFrameTypes, and readback loss names.
 * soft::hooks hold global state, so tests reset them before use, and the no-device test resets
 * them again afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "main/factories/EngineGpu.h"
#include "platform/gpu/GpuTypes.h"
#include "platform/gpu/MetalDevice.h"
#include "main/factories/MetalEngineGpu.h"
#include "platform/video/MediaFrameTypes.h"
#include "support/LogCapture.h"

namespace fs = std::filesystem;
namespace soft = pexon::soft;
using pexon::test::HasExactLine;
using pexon::test::LogCapture;

namespace {

// The build defines this folder; it holds TestKernels.metallib, a loadable library with a Fill
// function.
const fs::path kKernelsDir = PEXON_TEST_KERNELS_DIR;

TEST(MetalEngineGpu, OpensTheSoftGpuAndReportsIt) {
  soft::hooks::Reset();
  LogCapture log("general");
  // The driver string is empty for the software GPU.
  auto gpu = pexon::gpu::OpenEngineGpu();
  IGPUDevice& device = gpu->Device();
  EXPECT_TRUE(device.isAvailable());
  EXPECT_EQ(device.gpuName(), "Pexon Soft GPU");
  EXPECT_NE(device.nativeDevice(), nullptr);
  EXPECT_NE(device.nativeContext(), nullptr);
  EXPECT_TRUE(gpu->Driver().empty());
  EXPECT_TRUE(HasExactLine(log.Messages(), "MetalDetector: found 'Pexon Soft GPU'"));
  EXPECT_TRUE(HasExactLine(log.Messages(), "  Hardware: Metal GPU: Pexon Soft GPU"));
  EXPECT_TRUE(HasExactLine(log.Messages(), "MetalDevice: initialized on 'Pexon Soft GPU'"));

  // The queue it hands out runs work.
  auto* queue = static_cast<soft::CommandQueue*>(device.nativeContext());
  // nativeContext is the software command queue: a committed empty buffer completes.
  auto cb = queue->NewCommandBuffer();
  cb->Commit();
  cb->WaitUntilCompleted();
  EXPECT_EQ(cb->Status(), soft::CommandBufferStatus::Completed);
}

// Construction throws GpuUnavailable with the detector's reason. A bare MetalDevice then fails to
// initialise, stays unavailable and has an empty name.
TEST(MetalEngineGpu, NoDeviceThrowsGpuUnavailableWithTheDescription) {
  soft::hooks::Reset();
  soft::hooks::SetNoDevice(true);
  LogCapture log("general");
  try {
    MetalEngineGpu gpu;
    FAIL() << "no exception";
  } catch (const pexon::gpu::GpuUnavailable& e) {
    EXPECT_STREQ(e.what(), "no Metal device (No Metal GPU available)");
  }
  EXPECT_TRUE(HasExactLine(log.Messages(), "MetalDetector: no Metal-capable GPU found"));
  EXPECT_TRUE(HasExactLine(log.Messages(), "  Hardware: No Metal GPU available"));
  MetalDevice device;
  EXPECT_FALSE(device.initialize());
  EXPECT_TRUE(HasExactLine(log.Messages(), "MetalDevice: MTLCreateSystemDefaultDevice() returned nil"));
  EXPECT_FALSE(device.isAvailable());
  EXPECT_EQ(device.gpuName(), "");
  soft::hooks::Reset();
}

// A folder tree with an executable folder, its "shaders" folder and the bundle's resources.
class LibrarySearch : public ::testing::Test {
 protected:
  // Each test gets its own tree, named by process id and test name, so parallel runs do not
  // collide. Clearing it first lets SetUp run again, as the case loop below does.
  void SetUp() override {
    soft::hooks::Reset();
    device = soft::CreateSystemDefaultDevice();
    root = fs::temp_directory_path() / ("pexon-libs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "MacOS" / "shaders");
    fs::create_directories(root / "Resources");
    folders.executableFolder = root / "MacOS";
    folders.bundleResources = root / "Resources";
  }
  void TearDown() override { fs::remove_all(root); }

  // Copies a real library under the name Blend.metallib, so Blend loads and has Fill.
  void Good(const fs::path& dir) { fs::copy_file(kKernelsDir / "TestKernels.metallib", dir / "Blend.metallib"); }
  // Writes a Blend.metallib that exists but cannot be loaded.
  void Garbage(const fs::path& dir) { std::ofstream(dir / "Blend.metallib") << "garbage"; }

  soft::Ref<soft::Device> device;
  fs::path root;
  MetalLibraryFolders folders;
};

// The search order is Resources, then MacOS, then MacOS/shaders; the first file that loads wins
// and broken files are skipped. When every file fails, the error names the last candidate,
// shaders/Blend.metallib.
TEST_F(LibrarySearch, FirstLoadableCandidateWinsInOrder) {
  struct Case {
    const char* name;
    int bundle, exe, shaders;  // 0 absent, 1 good, 2 garbage
    const char* expected;      // folder the library loads from, or "" for none
  } cases[] = {
      {"bundle wins", 1, 1, 1, "Resources"},
      {"exe before shaders", 0, 1, 1, "MacOS"},
      {"broken exe falls through", 0, 2, 1, "shaders"},
      {"broken bundle falls through", 2, 1, 0, "MacOS"},
      {"only shaders", 0, 0, 1, "shaders"},
      {"all broken", 2, 2, 2, ""},
  };
  for (const auto& c : cases) {
    // Rebuilding the tree for every case keeps files from one case out of the next.
    SetUp();
    const fs::path dirs[3] = {root / "Resources", root / "MacOS", root / "MacOS" / "shaders"};
    const int kinds[3] = {c.bundle, c.exe, c.shaders};
    for (int i = 0; i < 3; ++i) {
      if (kinds[i] == 1) Good(dirs[i]);
      if (kinds[i] == 2) Garbage(dirs[i]);
    }
    LogCapture log("general");
    soft::Ref<soft::Error> error;
    auto library = LoadMetalLibrary(device.get(), "Blend", folders, error);
    if (*c.expected) {
      ASSERT_TRUE(library) << c.name;
      EXPECT_EQ(fs::path(library->Path()).parent_path().filename(), c.expected) << c.name;
      EXPECT_TRUE(library->NewFunction("Fill")) << c.name;
    } else {
      EXPECT_FALSE(library) << c.name;
      ASSERT_TRUE(error) << c.name;
      EXPECT_NE(Describe(error.get()).find("shaders/Blend.metallib"), std::string::npos) << Describe(error.get());
    }
    // Failed candidates are skipped silently; only the returned error tells the caller why.
    EXPECT_TRUE(log.Messages().empty()) << c.name << ": the loader logs nothing";
    TearDown();
  }
}

// With no candidate files at all, the caller's existing error is left untouched.
TEST_F(LibrarySearch, NothingFoundLeavesTheErrorAlone) {
  soft::Ref<soft::Error> error = soft::Error::Make("earlier", 7, "kept");
  EXPECT_FALSE(LoadMetalLibrary(device.get(), "Blend", folders, error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->LocalizedDescription(), "kept");
  // A name that is not one file name finds nothing, even where the path would exist.
  Good(root / "MacOS");
  // Blend exists in MacOS now, so "../MacOS/Blend" from Resources would reach it if the name were
  // joined as a path. It still finds nothing.
  EXPECT_FALSE(LoadMetalLibrary(device.get(), "../MacOS/Blend", folders, error));
  EXPECT_FALSE(LoadMetalLibrary(nullptr, "Blend", folders, error));
}

// OfProcess takes the executable's folder from /proc/self/exe and puts Resources beside that
// folder.
TEST(MetalLibrary, DescribeAndTheProcessFolders) {
  EXPECT_EQ(Describe(nullptr), "no error given");
  auto error = soft::Error::Make("d", 3, "text");
  EXPECT_EQ(Describe(error.get()), "text");
  const auto folders = MetalLibraryFolders::OfProcess();
  EXPECT_EQ(folders.executableFolder, fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(folders.bundleResources, folders.executableFolder.parent_path() / "Resources");
}

TEST(GpuTypes, DefaultsAndLossNames) {
  GPUReadbackMeta meta;
  EXPECT_EQ(meta.pixelOrder, 1);
  EXPECT_EQ(meta.recorderToken, 0u);
  EXPECT_FALSE(meta.toRecorder || meta.toCameraPixels || meta.toCameraNv12);
  GPUTextureHandle empty;
  EXPECT_EQ(empty.native, nullptr);
  EXPECT_EQ(empty.width | empty.height | empty.borrowed, 0);
  // Values 1 to 4 have names. 0, 5, 255 and any other value read as "none".
  const std::pair<int, const char*> names[] = {{0, "none"}, {1, "ring_full"}, {2, "not_queued"},
                                               {3, "rebuilt"}, {4, "unreadable"}, {5, "none"}, {255, "none"}};
  for (const auto& [value, name] : names) {
    EXPECT_STREQ(pexon::gpu::ReadbackLossName(pexon::gpu::ReadbackLoss(value)), name) << value;
  }
  pexon::gpu::GpuUnavailable fromChars("plain");
  EXPECT_STREQ(fromChars.what(), "plain");
  EXPECT_TRUE((std::is_base_of_v<std::runtime_error, pexon::gpu::GpuStalled>));
  EXPECT_TRUE((std::is_base_of_v<std::runtime_error, pexon::gpu::CompositorFailed>));
}

// A frame is displayable only with a hardware handle of kind 1, nonzero width and height, and a
// buffer. Each case breaks one of these.
TEST(MediaFrameTypes, DisplayableNeedsAPixelBufferOfSize) {
  auto buffer = std::shared_ptr<void>(new int(1), [](void* p) { delete static_cast<int*>(p); });
  struct Case {
    bool hw;
    int32_t kind, w, h;
    bool withBuffer;
    bool displayable;
  } cases[] = {
      {true, 1, 1920, 1080, true, true}, {false, 1, 1920, 1080, true, false}, {true, 0, 1920, 1080, true, false},
      {true, 1, 0, 1080, true, false},   {true, 1, 1920, 0, true, false},      {true, 1, 1920, 1080, false, false},
  };
  for (const auto& c : cases) {
    pexon::video::TimedVideoFrame frame;
    if (c.hw) frame.hw = pexon::video::HWFrameHandle{c.kind, c.w, c.h, c.withBuffer ? buffer : nullptr};
    EXPECT_EQ(frame.displayable(), c.displayable) << c.kind << " " << c.w << "x" << c.h << " " << c.withBuffer;
  }
  pexon::video::TimedVideoFrame a;
  a.hostPtsUs = pexon::TimeUs<pexon::HostClockTag>(100);
  // Adding to and subtracting TimeUs values give plain microsecond counts. The static_assert keeps
  // host and media clock times from converting into each other.
  EXPECT_EQ((a.hostPtsUs + 50) - a.hostPtsUs, 50);
  static_assert(!std::is_convertible_v<pexon::TimeUs<pexon::HostClockTag>, pexon::TimeUs<pexon::MediaClockTag>>);
}

}  // namespace
