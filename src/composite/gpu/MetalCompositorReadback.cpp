// The Metal compositor's asynchronous readback: a ring of three slots whose staging buffers
// receive the composed frame inside the frame's own command buffer; finished frames and loss
// reports are collected later by the frame loop. Used by the frame loop's thread only.
#include <cstring>

#include "logging/Log.h"
#include "perf/Spans.h"
#include "composite/gpu/MetalCompositorImpl.h"

namespace {

using pexon::gpu::kReadbackRingDepth;

bool Ended(const mtl::CommandBuffer* cb) {
  const auto status = cb->Status();
  return status == mtl::CommandBufferStatus::Completed || status == mtl::CommandBufferStatus::Error;
}

}  // namespace

GPUReadbackMeta MetalCompositor::Impl::TakePendingMeta() {
  GPUReadbackMeta meta = pendingMeta.value_or(GPUReadbackMeta{});
  pendingMeta.reset();
  return meta;
}

void MetalCompositor::Impl::WaitForReadbackSlot() {
  ReadbackSlot& slot = slots[size_t(nextSlot)];
  if (!slot.commandBuffer || slot.completion.waitFor(0)) return;
  pexon::perf::Span span(pexon::perf::SpanId::ReadbackWait);
  slot.completion.wait("the compositor's readback from " + std::to_string(kReadbackRingDepth) + " frames ago");
}

MetalCompositor::Impl::ReadbackSlot* MetalCompositor::Impl::AcquireSlot(int32_t w, int32_t h) {
  ReadbackSlot& slot = slots[size_t(nextSlot)];
  if (slot.commandBuffer) {
    const uint64_t before = dropCounter++;
    if (before % 60 == 0) {
      PEXON_WARN("composite",
                 "MetalCompositor: readback ring full -- dropping undelivered frame (GPU {} ticks behind or consumer "
                 "not draining); total drops {}",
                 kReadbackRingDepth, dropCounter);
    }
    lost.Lose(slot.meta, pexon::gpu::kReadbackRingFull);
    slot.commandBuffer.reset();
    slot.completion = MetalCompletion();
  }
  const uint64_t bytes = uint64_t(w) * uint64_t(h) * 4;
  if (!slot.staging || slot.staging->Length() < bytes || slot.width != w || slot.height != h) {
    slot.staging = mtlDevice ? mtlDevice->NewBuffer(bytes, mtl::StorageMode::Shared) : nullptr;
    if (!slot.staging) {
      PEXON_ERROR("composite", "MetalCompositor: readback buffer creation failed ({}x{})", w, h);
      return nullptr;
    }
  }
  slot.width = w;
  slot.height = h;
  return &slot;
}

void MetalCompositor::Impl::EncodeReadback(mtl::CommandBuffer* commandBuffer, mtl::Texture* result) {
  ReadbackSlot* slot = AcquireSlot(outWidth, outHeight);
  if (!slot) {
    lost.Lose(TakePendingMeta(), pexon::gpu::kReadbackNotQueued);
    return;
  }
  mtl::Ref<mtl::BlitCommandEncoder> blit = commandBuffer->BlitEncoder();
  blit->CopyTextureToBuffer(result, mtl::Origin{0, 0}, mtl::Size{outWidth, outHeight}, slot->staging.get(), 0,
                            uint64_t(outWidth) * 4);
  blit->EndEncoding();
  slot->commandBuffer = mtl::Ref<mtl::CommandBuffer>::Share(commandBuffer);
  slot->completion = MetalCompletion(commandBuffer);
  slot->meta = TakePendingMeta();
  slot->sequence = ++sequenceCounter;
  nextSlot = (nextSlot + 1) % kReadbackRingDepth;
}

MetalCompositor::Impl::ReadbackSlot* MetalCompositor::Impl::OldestInFlight() {
  ReadbackSlot* oldest = nullptr;
  for (ReadbackSlot& slot : slots) {
    if (slot.commandBuffer && (!oldest || slot.sequence < oldest->sequence)) oldest = &slot;
  }
  return oldest;
}

void MetalCompositor::Impl::DiscardUndeliveredReadbacks() {
  while (ReadbackSlot* slot = OldestInFlight()) {
    lost.Lose(slot->meta, pexon::gpu::kReadbackRebuilt);
    slot->commandBuffer.reset();
    slot->completion = MetalCompletion();
  }
  pendingMeta.reset();
}

bool MetalCompositor::setNextReadbackMeta(const GPUReadbackMeta& meta) {
  impl_->pendingMeta = meta;
  return true;
}

std::optional<GPUCompletedReadback> MetalCompositor::takeCompletedReadback(bool wait) {
  Impl& m = *impl_;
  if (auto report = m.lost.Take()) return report;
  Impl::ReadbackSlot* slot = m.OldestInFlight();
  if (!slot) return std::nullopt;
  if (!Ended(slot->commandBuffer.get())) {
    if (!wait) return std::nullopt;
    pexon::perf::Span span(pexon::perf::SpanId::ReadbackWait);
    slot->completion.wait("the compositor's oldest readback");
  }
  mtl::Ref<mtl::CommandBuffer> commandBuffer = std::move(slot->commandBuffer);
  slot->commandBuffer.reset();
  slot->completion = MetalCompletion();

  if (commandBuffer->Status() == mtl::CommandBufferStatus::Error) {
    m.lost.Lose(slot->meta, pexon::gpu::kReadbackUnreadable);
    const mtl::Ref<mtl::Error> error = commandBuffer->GetError();
    throw pexon::gpu::CompositorFailed("the Metal composite failed: " + Describe(error.get()));
  }

  // A frame handed out earlier keeps its memory: the slot takes new memory instead.
  if (slot->pixels.u && slot->pixels.u->refcount >= 2) slot->pixels.release();
  slot->pixels.create(slot->height, slot->width, CV_8UC4);
  const auto* src = static_cast<const uint8_t*>(slot->staging->Contents());
  const size_t rowBytes = size_t(slot->width) * 4;
  if (slot->pixels.isContinuous()) {
    std::memcpy(slot->pixels.data, src, rowBytes * size_t(slot->height));
  } else {
    for (int y = 0; y < slot->height; ++y) std::memcpy(slot->pixels.ptr(y), src + rowBytes * size_t(y), rowBytes);
  }

  GPUCompletedReadback done;
  done.pixels = slot->pixels;
  done.meta = slot->meta;
  done.loss = pexon::gpu::kReadbackDelivered;
  return done;
}

bool MetalCompositor::waitForReadback(std::chrono::steady_clock::time_point deadline) {
  Impl& m = *impl_;
  if (!m.lost.Empty()) return true;
  Impl::ReadbackSlot* slot = m.OldestInFlight();
  if (!slot) return false;
  const auto left = deadline - std::chrono::steady_clock::now();
  const int64_t timeoutUs =
      left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() / 1000 : 0;
  return slot->completion.waitFor(timeoutUs);
}

void* MetalCompositor::lastResultNativeTexture(int32_t& width, int32_t& height) const {
  if (!impl_->lastResult) {
    width = 0;
    height = 0;
    return nullptr;
  }
  width = impl_->outWidth;
  height = impl_->outHeight;
  return impl_->lastResult.get();
}
