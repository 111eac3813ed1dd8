/*
 * Checks the software GPU device and its queues, encoders, textures, surfaces, pixel buffers,
 * libraries and band scheduler through the same calls the app uses. Kernels come from a test
 * library built into PEXON_TEST_KERNELS_DIR and are looked up by name for each test. Timing and
 * failure cases are driven by soft::hooks (paused queues, delays, forced failures), which each
 * fixture resets on SetUp and TearDown. Later tests look at the banding itself: how PlanBands
 * divides rows among the pool, that the pool size follows the process's CPU affinity, and that
 * every row runs once under concurrent submitters.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/gpu/soft/Internal.h"
#include "platform/gpu/soft/KernelMath.h"
#include "platform/gpu/soft/SoftGpu.h"

namespace soft = pexon::soft;
using soft::Ref;

namespace {

// The test kernel library, whose functions (Fill, Coordinates, Fail, Stamp, vs_cover, fs_uv) are
// looked up by name below.
const std::string kKernels = std::string(PEXON_TEST_KERNELS_DIR) + "/TestKernels.metallib";

class SoftGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    soft::hooks::Reset();
    device = soft::CreateSystemDefaultDevice();
    ASSERT_TRUE(device);
    queue = device->NewCommandQueue();
  }
  void TearDown() override { soft::hooks::Reset(); }

  // Loads the library again on every call and returns null if loading fails; the EXPECT records
  // the error text so the calling test's ASSERT shows why.
  Ref<soft::ComputePipelineState> Pipeline(const std::string& name) {
    Ref<soft::Error> error;
    auto library = soft::Library::Load(kKernels, &error);
    EXPECT_TRUE(library) << (error ? error->LocalizedDescription() : "");
    if (!library) return nullptr;
    auto fn = library->NewFunction(name);
    EXPECT_TRUE(fn);
    return device->NewComputePipelineState(fn.get(), &error);
  }

  Ref<soft::Device> device;
  Ref<soft::CommandQueue> queue;
};

TEST_F(SoftGpu, CommittedBuffersRunInCommitOrderAcrossThreads) {
  std::mutex mutex;
  std::vector<int> committed, completed;
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  std::vector<Ref<soft::CommandBuffer>> all[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto cb = queue->NewCommandBuffer();
        const int id = t * 1000 + i;
        cb->AddCompletedHandler([&, id](soft::CommandBuffer*) {
          std::lock_guard lock(mutex);
          completed.push_back(id);
        });
        {
          // Committing under the same mutex as the record makes the committed list match the real
          // commit order across threads; completion handlers take the same mutex to append.
          std::lock_guard lock(mutex);  // the commit and its record are one step
          committed.push_back(id);
          cb->Commit();
        }
        all[t].push_back(cb);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every buffer is waited on before the lists are compared, so no handler is still appending.
  for (auto& list : all) {
    for (auto& cb : list) cb->WaitUntilCompleted();
  }
  std::lock_guard lock(mutex);
  // One queue runs buffers in commit order, whichever thread committed them.
  EXPECT_EQ(completed, committed);
}

TEST_F(SoftGpu, HandlersRunOnceAfterTheStatusIsFinalAndFailuresAreKept) {
  // Only the first buffer made after this call fails; the second completes normally.
  soft::hooks::FailNextCommandBuffers(1);
  std::atomic<int> calls{0};
  std::vector<soft::CommandBufferStatus> seen(2);
  std::vector<Ref<soft::CommandBuffer>> buffers;
  for (int i = 0; i < 2; ++i) {
    auto cb = queue->NewCommandBuffer();
    cb->AddCompletedHandler([&, i](soft::CommandBuffer* b) {
      seen[size_t(i)] = b->Status();
      ++calls;
    });
    cb->AddCompletedHandler([&](soft::CommandBuffer*) { ++calls; });
    cb->Commit();
    buffers.push_back(cb);
  }
  for (auto& cb : buffers) cb->WaitUntilCompleted();
  // Two buffers with two handlers each give 4 calls: every handler runs exactly once, including on
  // the failed buffer.
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(seen[0], soft::CommandBufferStatus::Error);
  EXPECT_EQ(seen[1], soft::CommandBufferStatus::Completed);
  ASSERT_TRUE(buffers[0]->GetError());
  EXPECT_NE(buffers[0]->GetError()->LocalizedDescription().find("Internal Error"), std::string::npos);
  EXPECT_FALSE(buffers[1]->GetError());
  // A completed buffer has GPU start and end times, with start no later than end.
  EXPECT_GT(buffers[1]->GPUStartTime(), 0.0);
  EXPECT_LE(buffers[1]->GPUStartTime(), buffers[1]->GPUEndTime());
  // Once a buffer has finished, adding a handler or committing it again is a logic error.
  EXPECT_THROW(buffers[1]->AddCompletedHandler([](soft::CommandBuffer*) {}), std::logic_error);
  EXPECT_THROW(buffers[1]->Commit(), std::logic_error);
}

TEST_F(SoftGpu, PausedQueueHoldsBuffersUntilResumed) {
  soft::hooks::SetQueuesPaused(true);
  auto cb = queue->NewCommandBuffer();
  cb->Commit();
  // While paused, a bounded wait times out with false and the buffer stays Committed.
  EXPECT_FALSE(cb->WaitUntilCompletedFor(30000));
  EXPECT_EQ(cb->Status(), soft::CommandBufferStatus::Committed);
  soft::hooks::SetQueuesPaused(false);
  cb->WaitUntilCompleted();
  EXPECT_EQ(cb->Status(), soft::CommandBufferStatus::Completed);
}

TEST_F(SoftGpu, DelayHookStretchesEachBuffer) {
  soft::hooks::SetDelayPerCommandBufferMs(40);
  auto cb = queue->NewCommandBuffer();
  cb->Commit();
  cb->WaitUntilCompleted();
  // GPU times are in seconds, so a 40 ms delay shows up as at least 0.040.
  EXPECT_GE(cb->GPUEndTime() - cb->GPUStartTime(), 0.040);
}

TEST_F(SoftGpu, ReleasingTheQueueFinishesEveryCommittedBuffer) {
  soft::hooks::SetQueuesPaused(true);
  std::atomic<int> calls{0};
  std::vector<Ref<soft::CommandBuffer>> buffers;
  for (int i = 0; i < 3; ++i) {
    auto cb = queue->NewCommandBuffer();
    cb->AddCompletedHandler([&](soft::CommandBuffer*) { ++calls; });
    cb->Commit();
    buffers.push_back(cb);
  }
  // Releasing the last queue reference runs the paused buffers and joins, so all three handlers
  // have run by the next line.
  queue.reset();  // joins: the paused buffers still run
  EXPECT_EQ(calls.load(), 3);
  // A buffer committed on a released queue fails but still completes.
  auto queue2 = device->NewCommandQueue();
  auto late = queue2->NewCommandBuffer();
  // The queue is released before the commit, so the buffer ends in Error but still completes and
  // runs its handler (4 calls in all).
  queue2.reset();
  late->AddCompletedHandler([&](soft::CommandBuffer*) { ++calls; });
  late->Commit();
  late->WaitUntilCompleted();
  EXPECT_EQ(late->Status(), soft::CommandBufferStatus::Error);
  EXPECT_EQ(calls.load(), 4);
}

TEST_F(SoftGpu, ComputeDispatchCoversTheGridAndRoundedGroupsStayInside) {
  auto fill = Pipeline("Fill");
  ASSERT_TRUE(fill);
  // 37 x 19 is not a multiple of 16: the rounded grid must not write outside the texture.
  auto tex = device->NewTexture(soft::TextureDescriptor::Texture2D(soft::PixelFormat::RGBA8Unorm, 37, 19,
                                                                   soft::kUsageShaderWrite | soft::kUsageShaderRead));
  ASSERT_TRUE(tex);
  const float color[4] = {1.f, 0.5f, 0.f, 1.f};
  auto cb = queue->NewCommandBuffer();
  auto enc = cb->ComputeEncoder();
  enc->SetComputePipelineState(fill.get());
  enc->SetTexture(tex.get(), 0);
  enc->SetBytes(color, sizeof(color), 0);
  // Three by two groups of 16×16 threads cover 48×32, more than the 37×19 texture; the threads
  // that fall outside must write nothing.
  enc->DispatchThreadgroups({3, 2, 1}, {16, 16, 1});
  enc->EndEncoding();
  cb->Commit();
  cb->WaitUntilCompleted();
  ASSERT_EQ(cb->Status(), soft::CommandBufferStatus::Completed);
  std::vector<uint8_t> px(37 * 19 * 4);
  tex->GetBytes(px.data(), 37 * 4, soft::Region::Make2D(0, 0, 37, 19), 0);
  for (size_t i = 0; i < px.size(); i += 4) {
    ASSERT_EQ(px[i], 255);
    // 0.5 stores as 128, because 0.5 × 255 = 127.5 rounds up.
    ASSERT_EQ(px[i + 1], 128);
    ASSERT_EQ(px[i + 2], 0);
    ASSERT_EQ(px[i + 3], 255);
  }
}

TEST_F(SoftGpu, EveryRowIsRunExactlyOnceAcrossBands) {
  auto coords = Pipeline("Coordinates");
  ASSERT_TRUE(coords);
  const int w = 600, h = 500;  // enough work for several bands on several threads
  auto tex = device->NewTexture(soft::TextureDescriptor::Texture2D(soft::PixelFormat::RGBA8Unorm, w, h,
                                                                   soft::kUsageShaderWrite));
  auto cb = queue->NewCommandBuffer();
  auto enc = cb->ComputeEncoder();
  enc->SetComputePipelineState(coords.get());
  enc->SetTexture(tex.get(), 0);
  // Unlike DispatchThreadgroups, this gives the exact 600×500 grid, and every row must run exactly
  // once however the rows are split into bands.
  enc->DispatchThreads({uint32_t(w), uint32_t(h), 1}, {16, 16, 1});
  enc->EndEncoding();
  cb->Commit();
  cb->WaitUntilCompleted();
  std::vector<uint8_t> px(size_t(w) * h * 4);
  tex->GetBytes(px.data(), size_t(w) * 4, soft::Region::Make2D(0, 0, w, h), 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &px[(size_t(y) * w + x) * 4];
      // The kernel writes x, y, w and h as bytes, so values wrap: for example x = 300 gives 44, w
      // = 600 gives 88 and h = 500 gives 244.
      ASSERT_EQ(p[0], uint8_t(x));
      ASSERT_EQ(p[1], uint8_t(y));
      ASSERT_EQ(p[2], uint8_t(w));
      ASSERT_EQ(p[3], uint8_t(h));
    }
  }
}

TEST_F(SoftGpu, AThrowingKernelFailsItsCommandBuffer) {
  // This kernel throws. The buffer ends in Error, and its description contains the thrown message.
  auto failing = Pipeline("Fail");
  ASSERT_TRUE(failing);
  auto cb = queue->NewCommandBuffer();
  auto enc = cb->ComputeEncoder();
  enc->SetComputePipelineState(failing.get());
  enc->DispatchThreads({64, 64, 1}, {16, 16, 1});
  enc->EndEncoding();
  cb->Commit();
  cb->WaitUntilCompleted();
  EXPECT_EQ(cb->Status(), soft::CommandBufferStatus::Error);
  ASSERT_TRUE(cb->GetError());
  EXPECT_NE(cb->GetError()->LocalizedDescription().find("kernel failed on purpose"), std::string::npos);
}

TEST_F(SoftGpu, EncoderMisuseIsRefused) {
  auto cb = queue->NewCommandBuffer();
  auto enc = cb->ComputeEncoder();
  // The open compute encoder blocks both a second encoder and committing until EndEncoding.
  EXPECT_THROW(cb->BlitEncoder(), std::logic_error);  // one open encoder at a time
  EXPECT_THROW(cb->Commit(), std::logic_error);
  EXPECT_THROW(enc->DispatchThreads({1, 1, 1}, {1, 1, 1}), std::logic_error);  // no pipeline
  // kPxMaxTextures is one past the last texture index, so the index is out of range.
  EXPECT_THROW(enc->SetTexture(nullptr, kPxMaxTextures), std::out_of_range);
  enc->EndEncoding();
  EXPECT_THROW(enc->EndEncoding(), std::logic_error);
  cb->Commit();
  cb->WaitUntilCompleted();
}

TEST_F(SoftGpu, BlitsCopyRegionsWithStrides) {
  const int w = 5, h = 3;
  auto src = device->NewTexture(soft::TextureDescriptor::Texture2D(soft::PixelFormat::BGRA8Unorm, w, h));
  auto dst = device->NewTexture(soft::TextureDescriptor::Texture2D(soft::PixelFormat::BGRA8Unorm, w, h,
                                                                   soft::kUsageShaderRead, soft::StorageMode::Private));
  std::vector<uint8_t> pixels(size_t(w) * h * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i);
  src->ReplaceRegion(soft::Region::Make2D(0, 0, w, h), 0, pixels.data(), size_t(w) * 4);
  EXPECT_THROW(dst->ReplaceRegion(soft::Region::Make2D(0, 0, w, h), 0, pixels.data(), size_t(w) * 4),
               std::logic_error);
  // Rows are 32 bytes apart in the buffer, while a 3-pixel row is only 12 bytes, so the gap must
  // be skipped.
  const uint64_t stride = 32;  // padded rows in the buffer
  auto buffer = device->NewBuffer(stride * h);
  auto cb = queue->NewCommandBuffer();
  auto blit = cb->BlitEncoder();
  blit->CopyTexture(src.get(), dst.get());
  // Copies a 3×2 region starting at pixel (1,1).
  blit->CopyTextureToBuffer(dst.get(), {1, 1}, {3, 2}, buffer.get(), 0, stride);
  // Even the first row does not fit: offset 80 plus 5 × 4 = 20 bytes reaches 100, past the 96-byte
  // buffer.
  EXPECT_THROW(blit->CopyTextureToBuffer(dst.get(), {0, 0}, {w, h}, buffer.get(), 80, stride), std::out_of_range);
  blit->EndEncoding();
  cb->Commit();
  cb->WaitUntilCompleted();
  ASSERT_EQ(cb->Status(), soft::CommandBufferStatus::Completed);
  const auto* out = static_cast<const uint8_t*>(buffer->Contents());
  for (int y = 0; y < 2; ++y) {
    // Row y of the buffer must hold 3 pixels (12 bytes) from source row y + 1, starting at column
    // 1.
    EXPECT_EQ(0, std::memcmp(out + y * stride, &pixels[(size_t(y + 1) * w + 1) * 4], 12)) << "row " << y;
  }
}

// A CPU write to a texture that a committed buffer still has to read waits until that buffer has
// run: the copy sees the old pixels, never the new ones or a mix.
TEST_F(SoftGpu, ACpuWriteWaitsForTheCommittedBuffersThatUseTheTexture) {
  const int w = 64, h = 16;
  auto src = device->NewTexture(soft::TextureDescriptor::Texture2D(soft::PixelFormat::BGRA8Unorm, w, h));
  auto dst = device->NewTexture(soft::TextureDescriptor::Texture2D(soft::PixelFormat::BGRA8Unorm, w, h));
  const std::vector<uint8_t> before(size_t(w) * h * 4, 7), after(size_t(w) * h * 4, 200);
  const auto whole = soft::Region::Make2D(0, 0, w, h);
  src->ReplaceRegion(whole, 0, before.data(), size_t(w) * 4);

  // The paused queue keeps the copy pending, so the CPU write below overlaps a committed buffer
  // that still reads src.
  soft::hooks::SetQueuesPaused(true);
  auto cb = queue->NewCommandBuffer();
  auto blit = cb->BlitEncoder();
  blit->CopyTexture(src.get(), dst.get());
  blit->EndEncoding();
  // Encoded but not committed: nothing waits for it.
  dst->ReplaceRegion(whole, 0, before.data(), size_t(w) * 4);
  cb->Commit();

  // The queue resumes only once the write below is waiting (or, wrongly, has returned).
  std::atomic<bool> returned{false};
  // Resumes the queue only once the writer is blocked in TextureUses (waiting > 0). If the write
  // returns without blocking, the flag still ends the loop so the test fails instead of hanging.
  std::thread resumer([&] {
    for (;;) {
      {
        std::lock_guard lock(soft::detail::TextureUses::mutex);
        if (soft::detail::TextureUses::waiting > 0) break;
      }
      if (returned) break;
      std::this_thread::yield();
    }
    soft::hooks::SetQueuesPaused(false);
  });
  // The committed copy reads src, so this write must block until that buffer has run.
  src->ReplaceRegion(whole, 0, after.data(), size_t(w) * 4);
  returned = true;
  resumer.join();
  cb->WaitUntilCompleted();
  std::vector<uint8_t> copied(before.size()), written(before.size());
  dst->GetBytes(copied.data(), size_t(w) * 4, whole, 0);
  src->GetBytes(written.data(), size_t(w) * 4, whole, 0);
  // The copy saw only the old pixels (all 7), and src ends with only the new ones (all 200).
  EXPECT_EQ(copied, before);
  EXPECT_EQ(written, after);
}

TEST_F(SoftGpu, BufferOverCallerMemoryIsWrittenInPlaceAndFreedByItsLastHolder) {
  const int w = 4, h = 2;
  auto src = device->NewTexture(soft::TextureDescriptor::Texture2D(soft::PixelFormat::BGRA8Unorm, w, h));
  std::vector<uint8_t> pixels(size_t(w) * h * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(200 - i);
  src->ReplaceRegion(soft::Region::Make2D(0, 0, w, h), 0, pixels.data(), size_t(w) * 4);

  std::vector<uint8_t> memory(pixels.size(), 0);
  int freed = 0;
  // Wraps the caller's vector without copying; the deallocator only counts how many times it runs.
  auto buffer = device->NewBufferWithBytesNoCopy(memory.data(), memory.size(), soft::StorageMode::Shared,
                                                 [&freed] { ++freed; });
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->Contents(), memory.data());
  auto cb = queue->NewCommandBuffer();
  auto blit = cb->BlitEncoder();
  blit->CopyTextureToBuffer(src.get(), {0, 0}, {w, h}, buffer.get(), 0, uint64_t(w) * 4);
  blit->EndEncoding();
  buffer.reset();  // the command buffer still holds it
  EXPECT_EQ(freed, 0);
  cb->Commit();
  cb->WaitUntilCompleted();
  ASSERT_EQ(cb->Status(), soft::CommandBufferStatus::Completed);
  EXPECT_EQ(memory, pixels) << "the blit did not land in the caller's memory";
  // Dropping the command buffer releases the last reference, so the deallocator runs exactly once.
  cb.reset();
  EXPECT_EQ(freed, 1);

  uint8_t byte = 0;
  // Null memory, a zero length and Private storage are each refused; only a missing deallocator is
  // accepted.
  EXPECT_FALSE(device->NewBufferWithBytesNoCopy(nullptr, 16, soft::StorageMode::Shared, {}));
  EXPECT_FALSE(device->NewBufferWithBytesNoCopy(&byte, 0, soft::StorageMode::Shared, {}));
  EXPECT_FALSE(device->NewBufferWithBytesNoCopy(&byte, 1, soft::StorageMode::Private, {}));
  EXPECT_TRUE(device->NewBufferWithBytesNoCopy(&byte, 1, soft::StorageMode::Shared, {})) << "no deallocator is fine";
}

// Row-local passes on one texture run band by band; each row still sees them in order, rows a
// pass does not cover are left alone, and a pass that is not row-local splits the run.
TEST_F(SoftGpu, RowLocalPassesRunTogetherBandByBandInTheirOrder) {
  const int w = 1024, h = 512;
  auto pipeline = Pipeline("Stamp");
  ASSERT_TRUE(pipeline);
  struct Pass {
    uint32_t firstRow, rows, tag;
    bool rowLocal;
    // With refusedBefore set, a row-local mark is set and a dispatch with a zero-width threadgroup
    // is refused. The split case's ordering checks then show that the mark does not carry over to
    // the dispatch that follows.
    bool refusedBefore = false;  // a row-local dispatch that is refused comes first
  };
  // Runs the passes with the Stamp kernel, giving it {firstRow, tag} as bytes and a log buffer at
  // index 1. Element 0 of the log is a count and the entries follow; the count is capped at 4095
  // so reading stays inside the 4096-word buffer. The texture is then read back through a blit in
  // the same command buffer.
  auto run = [&](const std::vector<Pass>& passes, std::vector<uint32_t>& log, std::vector<uint8_t>& copied) {
    auto texture = device->NewTexture(soft::TextureDescriptor::Texture2D(
        soft::PixelFormat::RGBA8Unorm, w, h, soft::kUsageShaderRead | soft::kUsageShaderWrite));
    auto logBuffer = device->NewBuffer(4096 * sizeof(uint32_t));
    auto readback = device->NewBuffer(uint64_t(w) * h * 4);
    auto cb = queue->NewCommandBuffer();
    auto encoder = cb->ComputeEncoder();
    encoder->SetComputePipelineState(pipeline.get());
    encoder->SetTexture(texture.get(), 0);
    encoder->SetBuffer(logBuffer.get(), 0, 1);
    for (const Pass& pass : passes) {
      const uint32_t params[2] = {pass.firstRow, pass.tag};
      encoder->SetBytes(params, sizeof params, 0);
      if (pass.refusedBefore) {
        encoder->SetRowLocal(texture.get(), pass.firstRow);
        EXPECT_THROW(encoder->DispatchThreads({uint32_t(w), pass.rows, 1}, {0, 16, 1}), std::invalid_argument);
      }
      if (pass.rowLocal) encoder->SetRowLocal(texture.get(), pass.firstRow);
      encoder->DispatchThreads({uint32_t(w), pass.rows, 1}, {16, 16, 1});
    }
    encoder->EndEncoding();
    auto blit = cb->BlitEncoder();
    blit->CopyTextureToBuffer(texture.get(), {0, 0}, {w, h}, readback.get(), 0, uint64_t(w) * 4);
    blit->EndEncoding();
    cb->Commit();
    cb->WaitUntilCompleted();
    ASSERT_EQ(cb->Status(), soft::CommandBufferStatus::Completed);
    const auto* l = static_cast<const uint32_t*>(logBuffer->Contents());
    log.assign(l + 1, l + 1 + std::min<uint32_t>(l[0], 4095));
    const auto* c = static_cast<const uint8_t*>(readback->Contents());
    copied.assign(c, c + size_t(w) * h * 4);
  };
  // Each pass that covers row y folds its tag in as v * 3 + tag, so the order matters. In
  // "together", row 250 gives 1, then 1 × 3 + 2 = 5, then 5 × 3 + 5 = 20, while row 0 gives 1,
  // then 1 × 3 + 5 = 8.
  auto expected = [&](const std::vector<Pass>& passes, int y) {
    uint8_t v = 0;
    for (const Pass& pass : passes) {
      if (uint32_t(y) >= pass.firstRow && uint32_t(y) < pass.firstRow + pass.rows) v = uint8_t(v * 3 + pass.tag);
    }
    return v;
  };
  // Position of the first and last call of each tag in the log.
  auto span = [](const std::vector<uint32_t>& log, uint32_t tag) {
    const auto first = std::find(log.begin(), log.end(), tag) - log.begin();
    // Converts the reverse iterator of the last match back to a forward index.
    const auto last = log.rend() - std::find(log.rbegin(), log.rend(), tag) - 1;
    return std::pair<long, long>(first, last);
  };

  // The last pass asks for 40 rows past the texture, which the run must tolerate. In "split", pass
  // 2 is not row-local, which separates the passes before it from those after.
  const std::vector<Pass> together = {{0, uint32_t(h), 1, true}, {100, 300, 2, true}, {0, uint32_t(h) + 40, 5, true}};
  const std::vector<Pass> split = {{0, uint32_t(h), 1, true}, {100, 300, 2, false, true}, {0, uint32_t(h), 5, true}};
  for (const auto* passes : {&together, &split}) {
    SCOPED_TRACE(passes == &together ? "together" : "split");
    std::vector<uint32_t> log;
    std::vector<uint8_t> copied;
    run(*passes, log, copied);
    // The rows checked sit on both sides of pass 2's edges (99/100, 399/400) and at both ends of
    // the texture, at the first and last pixel of each row.
    for (int y : {0, 99, 100, 250, 399, 400, h - 1}) {
      EXPECT_EQ(copied[size_t(y) * w * 4], expected(*passes, y)) << "row " << y;
      EXPECT_EQ(copied[(size_t(y) * w + w - 1) * 4], expected(*passes, y)) << "row " << y;
    }
    ASSERT_FALSE(log.empty());
    if (passes == &split) {
      EXPECT_LT(span(log, 1).second, span(log, 2).first) << "a pass that is not row-local waits for the ones before";
      EXPECT_LT(span(log, 2).second, span(log, 5).first) << "and the ones after wait for it";
    } else if (soft::BandThreadCount() > 1) {
      EXPECT_LT(span(log, 5).first, span(log, 1).second) << "the passes did not run band by band";
    }
  }
}

TEST_F(SoftGpu, RenderPassClearsAndInterpolatesVaryings) {
  Ref<soft::Error> error;
  auto library = soft::Library::Load(kKernels, &error);
  ASSERT_TRUE(library);
  soft::RenderPipelineDescriptor desc;
  desc.vertexFunction = library->NewFunction("vs_cover");
  desc.fragmentFunction = library->NewFunction("fs_uv");
  desc.colorPixelFormat = soft::PixelFormat::RGBA8Unorm;
  auto pipeline = device->NewRenderPipelineState(desc, &error);
  ASSERT_TRUE(pipeline) << (error ? error->LocalizedDescription() : "");
  // Fill is a compute kernel, so using it as a fragment function is refused.
  desc.fragmentFunction = library->NewFunction("Fill");  // a compute kernel is no fragment function
  EXPECT_FALSE(device->NewRenderPipelineState(desc, &error));

  const int w = 8, h = 4;
  auto target = device->NewTexture(soft::TextureDescriptor::Texture2D(soft::PixelFormat::RGBA8Unorm, w, h,
                                                                      soft::kUsageRenderTarget));
  soft::RenderPassDescriptor pass;
  pass.colorTexture = target;
  pass.loadAction = soft::LoadAction::Clear;
  pass.clearColor[0] = 1.0;
  auto cb = queue->NewCommandBuffer();
  auto enc = cb->RenderEncoder(pass);
  enc->SetRenderPipelineState(pipeline.get());
  const float blue = 0.25f;
  enc->SetFragmentBytes(&blue, sizeof(blue), 0);
  enc->DrawPrimitives(soft::PrimitiveType::Triangle, 0, 3);
  enc->EndEncoding();
  cb->Commit();
  cb->WaitUntilCompleted();
  ASSERT_EQ(cb->Status(), soft::CommandBufferStatus::Completed);
  std::vector<uint8_t> px(size_t(w) * h * 4);
  target->GetBytes(px.data(), size_t(w) * 4, soft::Region::Make2D(0, 0, w, h), 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &px[(size_t(y) * w + x) * 4];
      // Red is the pixel-centre coordinate: x = 0 on width 8 gives 0.0625 × 255 ≈ 15.9. The
      // tolerance of just over 1 allows for rounding.
      EXPECT_NEAR(p[0], (x + 0.5) / w * 255, 1.01) << x << "," << y;
      EXPECT_NEAR(p[1], (y + 0.5) / h * 255, 1.01) << x << "," << y;
      // The blue bytes passed in as 0.25 store as 64 (0.25 × 255 = 63.75).
      EXPECT_EQ(p[2], 64);
      EXPECT_EQ(p[3], 255);
    }
  }
}

TEST_F(SoftGpu, SurfacesShareMemoryThroughTheirDescriptor) {
  soft::Surface::Properties props;
  props.width = 16, props.height = 8;
  auto surface = soft::Surface::Create(props);
  ASSERT_TRUE(surface);
  // 16 pixels at 64 bytes per row means 4 bytes per pixel with no padding at this width.
  EXPECT_EQ(surface->BytesPerRow(), 64u);
  // Importing the fd with the same layout gives a separate surface over the same memory, so a
  // write through one shows through the other.
  auto imported = soft::Surface::Import(surface->Fd(), surface->Layout());
  ASSERT_TRUE(imported);
  EXPECT_NE(imported->Id(), surface->Id());
  surface->BaseAddress()[5] = 42;
  EXPECT_EQ(imported->BaseAddress()[5], 42);

  // A texture on the surface writes into the shared memory and keeps it alive.
  auto tex = device->NewTexture(soft::TextureDescriptor::Texture2D(soft::PixelFormat::BGRA8Unorm, 16, 8,
                                                                   soft::kUsageRenderTarget),
                                imported.get(), 0);
  ASSERT_TRUE(tex);
  imported.reset();
  const uint8_t bgra[4] = {1, 2, 3, 4};
  tex->ReplaceRegion(soft::Region::Make2D(15, 7, 1, 1), 0, bgra, 4);
  // Pixel (15,7) is at byte 7 × 64 + 15 × 4 = 508 of the surface that was never imported again.
  EXPECT_EQ(0, std::memcmp(surface->BaseAddress() + 7 * 64 + 15 * 4, bgra, 4));

  // A layout that claims more memory than the descriptor has is refused.
  soft::SurfaceLayout bigger = surface->Layout();
  // A height of 9 needs one more 64-byte row than the memory behind the fd holds.
  bigger.height = 9;
  bigger.planes[0].height = 9;
  std::string why;
  EXPECT_FALSE(soft::Surface::Import(surface->Fd(), bigger, &why));
  EXPECT_FALSE(why.empty());
  props.width = 0;
  EXPECT_FALSE(soft::Surface::Create(props));

  // Memory that is not sealed against shrinking is refused: its owner could truncate it under
  // the mapping. Both an unsealed memfd and a plain file are.
  const soft::SurfaceLayout layout = surface->Layout();
  // Sealing is allowed on this memfd, but no seal is set yet.
  const int unsealed = ::memfd_create("unsealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(unsealed, 0);
  ASSERT_EQ(::ftruncate(unsealed, off_t(layout.allocationSize)), 0);
  why.clear();
  EXPECT_FALSE(soft::Surface::Import(unsealed, layout, &why));
  EXPECT_EQ(why, "surface memory not sealed against shrinking");
  // Once the shrink seal is added, the same fd and layout are accepted.
  ASSERT_EQ(::fcntl(unsealed, F_ADD_SEALS, F_SEAL_SHRINK), 0);
  EXPECT_TRUE(soft::Surface::Import(unsealed, layout));
  ::close(unsealed);
}

TEST_F(SoftGpu, PixelBuffersPlanesPoolsAndTextureCacheViews) {
  // The pool starts out holding two buffers, as BufferCount shows.
  auto pool = soft::PixelBufferPool::Create(6, 4, soft::kFourCC_420v, 2, true);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->BufferCount(), 2);
  auto a = pool->CreatePixelBuffer();
  auto b = pool->CreatePixelBuffer();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  auto c = pool->CreatePixelBuffer();  // both in use: a third is made
  EXPECT_EQ(pool->BufferCount(), 3);
  soft::PixelBuffer* reused = c.get();
  c.reset();
  // A buffer that is handed back is given out again instead of a new one being made.
  EXPECT_EQ(pool->CreatePixelBuffer().get(), reused);

  ASSERT_EQ(a->PlaneCount(), 2u);
  // The chroma plane of the 6×4 image is half size in both directions: 3×2.
  EXPECT_EQ(a->PlaneWidth(1), 3);
  EXPECT_EQ(a->PlaneHeight(1), 2);
  ASSERT_NE(a->BackingSurface(), nullptr);

  auto cache = soft::TextureCache::Create(device.get());
  ASSERT_TRUE(cache);
  Ref<soft::Error> error;
  // Only an RG8 view of plane 1 at 3×2 succeeds; a mismatched format or size for plane 0 and a
  // plane index of 2 are refused.
  auto chroma = cache->CreateTextureFromImage(a.get(), soft::PixelFormat::RG8Unorm, 3, 2, 1, &error);
  ASSERT_TRUE(chroma);
  EXPECT_FALSE(cache->CreateTextureFromImage(a.get(), soft::PixelFormat::BGRA8Unorm, 6, 4, 0, &error));
  EXPECT_FALSE(cache->CreateTextureFromImage(a.get(), soft::PixelFormat::R8Unorm, 6, 4, 2, &error));
  const uint8_t cbcr[2] = {90, 200};
  chroma->ReplaceRegion(soft::Region::Make2D(2, 1, 1, 1), 0, cbcr, 2);
  // Pixel (2,1) of the RG8 view sits one row into plane 1, at 2 × 2 = 4 bytes along: bytes 4 and
  // 5.
  EXPECT_EQ(a->BaseAddress(1)[a->BytesPerRow(1) + 4], 90);
  EXPECT_EQ(a->BaseAddress(1)[a->BytesPerRow(1) + 5], 200);
  const int before = a->RetainCount();
  chroma.reset();
  EXPECT_EQ(a->RetainCount(), before - 1);  // the view held the buffer

  EXPECT_FALSE(soft::PixelBuffer::Create(4, 4, 0x79757679 /* 'yuvy' */));
}

TEST(SoftGpuLibrary, LoadingTellsMissingGarbageForeignAndFunctionlessApart) {
  Ref<soft::Error> error;
  // Each kind of bad library gives its own message: a missing file, a file that is not an object,
  // and a library without shaders.
  EXPECT_FALSE(soft::Library::Load("/nonexistent/X.metallib", &error));
  ASSERT_TRUE(error);
  EXPECT_NE(error->LocalizedDescription().find("not found"), std::string::npos);

  char path[] = "/tmp/pexon-garbage-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "not an object", 13), 13);
  close(fd);
  error.reset();
  EXPECT_FALSE(soft::Library::Load(path, &error));
  ASSERT_TRUE(error);
  EXPECT_NE(error->LocalizedDescription().find("invalid library file"), std::string::npos);
  unlink(path);

  error.reset();
  EXPECT_FALSE(soft::Library::Load(std::string(PEXON_TEST_KERNELS_DIR) + "/NotShaders.metallib", &error));
  ASSERT_TRUE(error);
  EXPECT_NE(error->LocalizedDescription().find("not a shader library"), std::string::npos);

  auto library = soft::Library::Load(kKernels, &error);
  ASSERT_TRUE(library);
  EXPECT_FALSE(library->NewFunction("Missing"));
  // Names with path parts and empty names are refused like unknown names.
  EXPECT_FALSE(library->NewFunction("../Fill"));
  EXPECT_FALSE(library->NewFunction(""));
  auto fn = library->NewFunction("Fill");
  ASSERT_TRUE(fn);
  EXPECT_EQ(fn->Kind(), soft::FunctionKind::Compute);
  EXPECT_EQ(library->NewFunction("vs_cover")->Kind(), soft::FunctionKind::Vertex);
  library.reset();  // the function keeps the library loaded
  EXPECT_NE(fn->Entry(), nullptr);
}

TEST(SoftGpuDevice, NoDeviceHookAndDescriptorsRefused) {
  soft::hooks::Reset();
  // With the no-device hook set, creating the default device returns null.
  soft::hooks::SetNoDevice(true);
  EXPECT_FALSE(soft::CreateSystemDefaultDevice());
  soft::hooks::SetNoDevice(false);
  auto device = soft::CreateSystemDefaultDevice();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->Name(), "Pexon Soft GPU");
  EXPECT_FALSE(device->NewDefaultLibrary());
  using soft::PixelFormat;
  // The texture cases that are refused: zero width, width 16385, an Invalid format and a mipmapped
  // texture.
  struct Case {
    PixelFormat format;
    int w, h;
    bool mipmapped;
    bool ok;
  } cases[] = {
      {PixelFormat::BGRA8Unorm, 1920, 1080, false, true}, {PixelFormat::RGBA16Float, 3, 3, false, true},
      {PixelFormat::RGBA8Unorm, 0, 10, false, false},     {PixelFormat::RGBA8Unorm, 16385, 1, false, false},
      {PixelFormat::Invalid, 4, 4, false, false},         {PixelFormat::RGBA8Unorm, 4, 4, true, false},
  };
  for (const auto& c : cases) {
    auto d = soft::TextureDescriptor::Texture2D(c.format, c.w, c.h);
    d.mipmapped = c.mipmapped;
    EXPECT_EQ(bool(device->NewTexture(d)), c.ok) << soft::PixelFormatName(c.format) << " " << c.w << "x" << c.h;
  }
}

TEST(SoftGpuKernelMath, HalfFloatsRoundTrip) {
  using pexon::soft::kernel::FloatToHalf;
  using pexon::soft::kernel::HalfToFloat;
  // Each value is exactly representable as a half float, including the largest (65504), the
  // smallest normal and the smallest subnormal, so the round trip must be exact.
  for (float v : {0.f, 1.f, -2.5f, 0.333251953125f, 65504.f, 6.103515625e-05f, 5.9604645e-08f}) {
    EXPECT_EQ(HalfToFloat(FloatToHalf(v)), v) << v;
  }
  // A value beyond the half range becomes infinity (0x7C00), and 1.0 encodes as 0x3C00.
  EXPECT_EQ(FloatToHalf(1e6f), 0x7C00);
  EXPECT_EQ(FloatToHalf(1.f), 0x3C00);
  // 0.1 has no exact half value, so only closeness is required.
  EXPECT_NEAR(HalfToFloat(FloatToHalf(0.1f)), 0.1f, 1e-4f);
}

}  // namespace

// The band pool has one thread per CPU the process may run on (at most 8), so a process pinned to
// two CPUs does not start eight workers that fight over them. Also run pinned by `taskset`.
TEST(SoftGpuBands, PoolFollowsTheProcessAffinity) {
  // A thread count set through the environment replaces the affinity rule, so the check would not
  // apply.
  if (std::getenv("PEXON_SOFT_GPU_THREADS") != nullptr) GTEST_SKIP() << "thread count set by hand";
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // The pool size is the number of CPUs in the affinity mask, capped at 8.
  EXPECT_EQ(soft::BandThreadCount(), std::min(CPU_COUNT(&set), 8));
}

// Bands cover every row once, and only as many workers are woken as the work is worth: a small
// pass stays on the caller, a full frame spreads over the pool.
TEST(SoftGpuBands, PlansWakeWorkersByTheAmountOfWork) {
  struct Case {
    const char* name;
    uint32_t rows, rowCost;
    int threads;
    int minHelpers, maxHelpers;
  };
  const Case cases[] = {
      {"one row", 1, 7680, 8, 0, 0},
      {"a small texture", 250, 800, 8, 0, 0},
      {"a lower third", 160, 4800, 8, 1, 3},
      {"a full frame on eight", 1080, 7680, 8, 7, 7},
      {"a full frame on two", 1080, 7680, 2, 1, 1},
      {"a full frame on one", 1080, 7680, 1, 0, 0},
      {"rows of no cost", 1000, 0, 8, 0, 0},
      {"few rows of huge cost", 3, 1u << 30, 8, 2, 2},
  };
  // For every case, helpers stay below the thread count (the caller takes one band itself). band ×
  // bands covers every row while the last band is not empty, and there is at least one band for
  // each helper plus the caller.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const soft::BandPlan plan = soft::PlanBands(c.rows, c.rowCost, c.threads);
    EXPECT_GE(plan.helpers, c.minHelpers);
    EXPECT_LE(plan.helpers, c.maxHelpers);
    EXPECT_LT(plan.helpers, std::max(c.threads, 1));
    ASSERT_GE(plan.band, 1u);
    EXPECT_GE(uint64_t(plan.band) * plan.bands, c.rows);
    EXPECT_LT(uint64_t(plan.band) * (plan.bands - 1), c.rows);
    EXPECT_LE(plan.helpers + 1, int(plan.bands));
  }
  // Zero rows plan zero bands.
  EXPECT_EQ(soft::PlanBands(0, 100, 8).bands, 0u);
}

// Jobs of every size from several submitting threads at once: each row runs exactly once.
TEST(SoftGpuBands, EveryRowRunsOnceWhateverTheJobSize) {
  std::vector<std::thread> submitters;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 3; ++t) {
    submitters.emplace_back([&, t] {
      for (uint32_t rows : {1u, 3u, 17u, 300u, 1080u}) {
        for (uint32_t cost : {4u, 7680u + uint32_t(t)}) {
          // Counts how many times each row runs; any count other than 1 adds to wrong. A cost of 4
          // is meant to stay on the caller, while 7680 spreads over the pool.
          std::vector<std::atomic<int>> seen(rows);
          soft::ParallelRows(rows, cost, [&](uint32_t y0, uint32_t y1) {
            for (uint32_t y = y0; y < y1; ++y) seen[y].fetch_add(1);
          });
          for (auto& s : seen) wrong += s.load() != 1 ? 1 : 0;
        }
      }
    });
  }
  for (auto& s : submitters) s.join();
  EXPECT_EQ(wrong.load(), 0);
}
