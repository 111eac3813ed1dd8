/*
 * Gives each test a freshly initialized soft-GPU MetalDevice, with its native device and command
 * queue cast to the mtl types, and drains the queue at teardown. Every submission takes the
 * device's context mutex; Finish and Read each commit one command buffer and block until it
 * completes, and Read copies a texture through a shared buffer into a cv::Mat.
 */
#include "chroma_gpu/GpuFixture.h"

#include <cstdlib>
#include <cstring>

namespace pexon::test {

void GpuFixture::SetUp() {
  mtl::hooks::Reset();
  ASSERT_TRUE(device.initialize());
  metal = static_cast<mtl::Device*>(device.nativeDevice());
  queue = static_cast<mtl::CommandQueue*>(device.nativeContext());
}

void GpuFixture::TearDown() {
  // Skipped when initialization failed, because the ASSERT in SetUp returns before the queue is
  // set.
  if (queue != nullptr) Finish();
  mtl::hooks::Reset();
}

void GpuFixture::Finish() {
  std::lock_guard lock(device.contextMutex());
  auto commands = queue->NewCommandBuffer();
  commands->Commit();
  commands->WaitUntilCompleted();
}

void GpuFixture::ForEachKernelVariant(const std::function<void(const char*)>& fn) {
  // Kernels read the switch per dispatch; each call of fn waits for its own results.
  unsetenv("PEXON_SOFT_GPU_NO_AVX2");
  fn("avx2");
  setenv("PEXON_SOFT_GPU_NO_AVX2", "1", 1);
  fn("baseline");
  unsetenv("PEXON_SOFT_GPU_NO_AVX2");
}

cv::Mat GpuFixture::Read(void* native) {
  auto* texture = static_cast<mtl::Texture*>(native);
  const int w = texture->Width(), h = texture->Height();
  auto buffer = metal->NewBuffer(uint64_t(w) * uint64_t(h) * 4, mtl::StorageMode::Shared);
  mtl::Ref<mtl::CommandBuffer> commands;
  {
    std::lock_guard lock(device.contextMutex());
    commands = queue->NewCommandBuffer();
    auto blit = commands->BlitEncoder();
    // Bytes per row are w * 4, so rows land packed and one memcpy fills the Mat.
    blit->CopyTextureToBuffer(texture, mtl::Origin{0, 0}, mtl::Size{w, h}, buffer.get(), 0, uint64_t(w) * 4);
    blit->EndEncoding();
    commands->Commit();
  }
  commands->WaitUntilCompleted();
  cv::Mat picture(h, w, CV_8UC4);
  std::memcpy(picture.data, buffer->Contents(), size_t(w) * size_t(h) * 4);
  return picture;
}

}  // namespace pexon::test
