// The Metal compositor's asynchronous readback: a ring of three slots whose staging buffers
// receive the composed frame inside the frame's own command buffer; finished frames and loss
// reports are collected later by the frame loop. Used by the frame loop's thread only.
#include <exception>

#include "logging/Log.h"
#include "spans/Spans.h"
#include "composite/gpu/MetalCompositorImpl.h"

namespace {

using pexon::gpu::kReadbackRingDepth;

// A command buffer counts as finished once it has either completed or failed; both end states let
// the slot be collected without blocking.
bool Ended(const mtl::CommandBuffer* cb) {
  const auto status = cb->Status();
  return status == mtl::CommandBufferStatus::Completed || status == mtl::CommandBufferStatus::Error;
}

// The slot's matrix is referenced by the slot and by its staging buffer; any further reference
// is a frame handed out earlier and still held, whose memory the next blit must not overwrite.
bool HeldOutside(const cv::Mat& pixels) {
  // A matrix with no allocation (null `u`) is never held, so a slot that was just created or
  // released always reallocates on the other conditions only.
  return pixels.u != nullptr && __atomic_load_n(&pixels.u->refcount, __ATOMIC_ACQUIRE) > 2;
}

}  // namespace

// The meta is consumed by exactly one readback; with none set, the readback carries a
// default-constructed meta.
GPUReadbackMeta MetalCompositor::Impl::TakePendingMeta() {
  GPUReadbackMeta meta = pendingMeta.value_or(GPUReadbackMeta{});
  pendingMeta.reset();
  return meta;
}

void MetalCompositor::Impl::WaitForReadbackSlot() {
  ReadbackSlot& slot = slots[size_t(nextSlot)];
  // A free slot, or one whose command buffer has already ended (polled with a zero timeout), needs
  // no wait; otherwise this blocks until that frame's GPU work finishes.
  if (!slot.commandBuffer || slot.completion.waitFor(0)) return;
  pexon::perf::Span span(pexon::perf::SpanId::ReadbackWait);
  slot.completion.wait("the compositor's readback from " + std::to_string(kReadbackRingDepth) + " frames ago");
}

MetalCompositor::Impl::ReadbackSlot* MetalCompositor::Impl::AcquireSlot(int32_t w, int32_t h) {
  ReadbackSlot& slot = slots[size_t(nextSlot)];
  if (slot.commandBuffer) {
    // The post-increment means the warning fires on the 1st, 61st, 121st drop and so on, while the
    // message shows the new total.
    const uint64_t before = dropCounter++;
    if (before % 60 == 0) {
      PEXON_WARN("composite",
                 "MetalCompositor: readback ring full -- dropping undelivered frame (GPU {} ticks behind or consumer "
                 "not draining); total drops {}",
                 kReadbackRingDepth, dropCounter);
    }
    // The undelivered frame is reported as lost and the slot is freed without waiting on its
    // command buffer.
    lost.Lose(slot.meta, pexon::gpu::kReadbackRingFull);
    slot.commandBuffer.reset();
    slot.completion = MetalCompletion();
  }
  // Four bytes per pixel, computed in 64 bits; for example 1920x1080 gives 8,294,400 bytes.
  const uint64_t bytes = uint64_t(w) * uint64_t(h) * 4;
  // The existing memory is reused unless there is no buffer, the size changed, or a frame handed
  // out earlier still references it.
  if (!slot.staging || slot.width != w || slot.height != h || HeldOutside(slot.pixels)) {
    slot.staging.reset();
    slot.pixels.release();
    cv::Mat pixels;
    try {
      // If allocation throws, `pixels` stays empty, no buffer is made, and the function returns
      // null below.
      pixels.create(h, w, CV_8UC4);
    } catch (const std::exception&) {  // out of memory
      pixels.release();
    }
    if (mtlDevice && !pixels.empty()) {
      // The deallocator captures a copy of the matrix, so its memory stays alive for as long as
      // the buffer exists.
      slot.staging = mtlDevice->NewBufferWithBytesNoCopy(pixels.data, bytes, mtl::StorageMode::Shared,
                                                         [kept = pixels]() mutable { kept.release(); });
    }
    if (!slot.staging) {
      PEXON_ERROR("composite", "MetalCompositor: readback buffer creation failed ({}x{})", w, h);
      return nullptr;
    }
    // `pixels` is stored only after the buffer exists; after a failure both are empty, so the next
    // call reallocates.
    slot.pixels = pixels;
  }
  slot.width = w;
  slot.height = h;
  return &slot;
}

void MetalCompositor::Impl::EncodeReadback(mtl::CommandBuffer* commandBuffer, mtl::Texture* result) {
  ReadbackSlot* slot = AcquireSlot(outWidth, outHeight);
  if (!slot) {
    // The frame's meta is still reported, as not queued, so the consumer learns about every frame
    // it tagged.
    lost.Lose(TakePendingMeta(), pexon::gpu::kReadbackNotQueued);
    return;
  }
  mtl::Ref<mtl::BlitCommandEncoder> blit = commandBuffer->BlitEncoder();
  // Rows are packed at width times 4 bytes, which matches the layout of the continuous CV_8UC4
  // matrix.
  blit->CopyTextureToBuffer(result, mtl::Origin{0, 0}, mtl::Size{outWidth, outHeight}, slot->staging.get(), 0,
                            uint64_t(outWidth) * 4);
  blit->EndEncoding();
  slot->commandBuffer = mtl::Ref<mtl::CommandBuffer>::Share(commandBuffer);
  slot->completion = MetalCompletion(commandBuffer);
  slot->meta = TakePendingMeta();
  // Sequences increase strictly, which lets OldestInFlight find the earliest frame; the ring index
  // wraps, e.g. with depth 3 it goes 0, 1, 2, 0.
  slot->sequence = ++sequenceCounter;
  nextSlot = (nextSlot + 1) % kReadbackRingDepth;
}

MetalCompositor::Impl::ReadbackSlot* MetalCompositor::Impl::OldestInFlight() {
  ReadbackSlot* oldest = nullptr;
  for (ReadbackSlot& slot : slots) {
    // Returns null when no slot has a command buffer.
    if (slot.commandBuffer && (!oldest || slot.sequence < oldest->sequence)) oldest = &slot;
  }
  return oldest;
}

void MetalCompositor::Impl::DiscardUndeliveredReadbacks() {
  // Each in-flight slot is reported as rebuilt, oldest first, until none remain; a pending meta is
  // dropped without any report.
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
  // Loss reports are returned before frames, one per call.
  if (auto report = m.lost.Take()) return report;
  Impl::ReadbackSlot* slot = m.OldestInFlight();
  if (!slot) return std::nullopt;
  if (!Ended(slot->commandBuffer.get())) {
    if (!wait) return std::nullopt;
    pexon::perf::Span span(pexon::perf::SpanId::ReadbackWait);
    slot->completion.wait("the compositor's oldest readback");
  }
  // The slot is freed before the status check, so it is usable again even when the error throws
  // below.
  mtl::Ref<mtl::CommandBuffer> commandBuffer = std::move(slot->commandBuffer);
  slot->commandBuffer.reset();
  slot->completion = MetalCompletion();

  if (commandBuffer->Status() == mtl::CommandBufferStatus::Error) {
    // The loss is queued before the throw, so a later call still reports it.
    m.lost.Lose(slot->meta, pexon::gpu::kReadbackUnreadable);
    const mtl::Ref<mtl::Error> error = commandBuffer->GetError();
    throw pexon::gpu::CompositorFailed("the Metal composite failed: " + Describe(error.get()));
  }

  // The frame is handed out as it lies in the slot's memory; while it is held, the slot takes new
  // memory the next time it is used.
  GPUCompletedReadback done;
  // This shares the slot's memory, which raises its refcount so HeldOutside holds until the
  // consumer releases it.
  done.pixels = slot->pixels;
  done.meta = slot->meta;
  done.loss = pexon::gpu::kReadbackDelivered;
  return done;
}

int MetalCompositor::readbacksInFlight() const {
  int count = 0;
  for (const Impl::ReadbackSlot& slot : impl_->slots) count += slot.commandBuffer ? 1 : 0;
  return count;
}

bool MetalCompositor::waitForReadback(std::chrono::steady_clock::time_point deadline) {
  Impl& m = *impl_;
  // Returns true at once when a loss report is queued, since takeCompletedReadback would return it
  // without waiting.
  if (!m.lost.Empty()) return true;
  Impl::ReadbackSlot* slot = m.OldestInFlight();
  if (!slot) return false;
  const auto left = deadline - std::chrono::steady_clock::now();
  // A deadline already passed gives a zero-timeout poll; otherwise the time left is truncated to
  // microseconds, e.g. 2.5 ms gives 2500.
  const int64_t timeoutUs =
      left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() / 1000 : 0;
  return slot->completion.waitFor(timeoutUs);
}

void* MetalCompositor::lastResultNativeTexture(int32_t& width, int32_t& height) const {
  // Before any composite has produced a result, the size is 0x0 and no texture is returned.
  if (!impl_->lastResult) {
    width = 0;
    height = 0;
    return nullptr;
  }
  width = impl_->outWidth;
  height = impl_->outHeight;
  return impl_->lastResult.get();
}
