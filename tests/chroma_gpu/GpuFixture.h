#pragma once
// A soft-GPU device for the canvas and keyer tests, and texture readback.
#include <gtest/gtest.h>

#include <functional>

#include <opencv2/core/mat.hpp>

#include "platform/gpu/MetalDevice.h"

namespace pexon::test {

class GpuFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Waits until every buffer committed so far has ended and its handlers have run.
  void Finish();
  // Copies a texture of 4-byte texels (any storage) into an 8-bit 4-channel picture.
  cv::Mat Read(void* texture);

  // Runs fn once with the kernels' AVX2 variants (where the CPU has them) and once with the
  // baseline ones, naming the variant.
  static void ForEachKernelVariant(const std::function<void(const char* variant)>& fn);

  MetalDevice device;
  mtl::Device* metal = nullptr;
  mtl::CommandQueue* queue = nullptr;
};

}  // namespace pexon::test
