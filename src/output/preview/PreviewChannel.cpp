/*
 * These functions implement both sides of the preview protocol: the names, building and checking
 * the surface messages, atomic access to the notify block, the sequence-locked header and the
 * slot-word handshake. The engine publishes the header with PublishHeader and claims slots through
 * EngineRotation. The reader uses ReadHeader, then AcquireForReading and ReleaseAfterReading. Slot
 * words carry the generation in their upper bits, so after a reset to a new generation, every swap
 * through an older SharedSlot fails.
 */
#include "output/preview/PreviewChannel.h"

#include <cstring>
#include <thread>

namespace pexon::preview {

std::string NotifyName(pid_t pid) { return kNotifyPrefix + std::to_string(pid); }
std::string SurfaceServiceName(pid_t pid) { return kSurfaceServicePrefix + std::to_string(pid); }

SurfaceRequest MakeSurfaceRequest(uint32_t replyPort) {
  // The reply port goes into localPort, and MakeSurfaceReply sends to that port as its remote
  // port.
  return SurfaceRequest{kRequestBits, sizeof(SurfaceRequest), 0, replyPort, 0, kRequestId};
}

SurfaceReply MakeSurfaceReply(const SurfaceRequest& request, const uint32_t* ids, uint32_t generation,
                              int32_t width, int32_t height) {
  // The reply is zero-initialised. With null ids, every port name is 0 and generation and size are
  // 0, which IsSurfaceReply rejects for any nonzero generation.
  SurfaceReply reply{};
  reply.header = MessageHeader{kReplyBits, sizeof(SurfaceReply), request.localPort, 0, 0, kReplyId};
  reply.descriptorCount = kSlotCount;
  for (uint32_t k = 0; k < kSlotCount; ++k) {
    reply.ports[k] = PortDescriptor{ids ? ids[k] : 0, 0, 0, uint8_t(kDispositionMoveSend), 0};
  }
  reply.generation = ids ? generation : 0;
  reply.width = ids ? width : 0;
  reply.height = ids ? height : 0;
  return reply;
}

bool IsSurfaceRequest(const void* data, size_t length) {
  if (length != sizeof(SurfaceRequest)) return false;
  SurfaceRequest request;
  // The datagram is copied into a local, so its buffer needs no particular alignment.
  std::memcpy(&request, data, sizeof(request));
  // Only the local disposition is checked; for kRequestBits it is (0x1513 >> 8) & 0x1F = 0x15 =
  // 21, which is make-send-once.
  return request.id == kRequestId && request.size == sizeof(SurfaceRequest) &&
         LocalDisposition(request.bits) == kDispositionMakeSendOnce;
}

bool IsSurfaceReply(const void* data, size_t length, uint32_t generation) {
  if (length != sizeof(SurfaceReply)) return false;
  SurfaceReply reply;
  std::memcpy(&reply, data, sizeof(reply));
  return reply.header.id == kReplyId && reply.header.size == sizeof(SurfaceReply) &&
         (reply.header.bits & kMsgBitsComplex) != 0 && reply.descriptorCount == kSlotCount &&
         reply.generation == generation;
}

std::atomic_ref<uint32_t> BlockWord(void* block, size_t offset) {
  // The offset must keep the word 4-byte aligned, as std::atomic_ref requires, and the block must
  // stay mapped while the reference is in use.
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(block) + offset));
}

std::atomic_ref<uint64_t> BlockFrameSequence(void* block) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(block) + kOffFrameSequence));
}

void InitialiseBlock(void* block) {
  // Twelve words are zeroed, at offsets 8 to 52, including the slot words, which become generation
  // 0, free.
  for (size_t offset = kOffGeneration; offset < kHeaderEnd; offset += 4) {
    BlockWord(block, offset).store(0, std::memory_order_relaxed);
  }
  BlockWord(block, kOffMagic).store(kNotifyMagic, std::memory_order_relaxed);
  // The version is stored last with release, so a reader that acquires it also sees the magic and
  // the zeros.
  BlockWord(block, kOffVersion).store(kNotifyVersion, std::memory_order_release);
}

void ResetSlotWords(void* block, uint32_t generation) {
  for (uint32_t k = 0; k < kSlotCount; ++k) {
    // For example, generation 5 gives 5 << 2 | 0 = 20; the two top bits of the generation are
    // shifted out.
    BlockWord(block, kOffSlotWords + 4 * k).store(SlotWord(generation, SlotState::Free), std::memory_order_release);
  }
}

uint32_t PublishHeader(void* block, uint32_t shadow, const HeaderFields& f) {
  constexpr auto release = std::memory_order_release;
  // The shadow must be the even value last returned; for example, shadow 6 writes 7, then the
  // fields, then 8, and returns 8.
  BlockWord(block, kOffSeqLock).store(shadow + 1, release);
  std::atomic_thread_fence(std::memory_order_release);
  BlockWord(block, kOffGeneration).store(f.generation, release);
  BlockWord(block, kOffSlot).store(f.slot, release);
  BlockWord(block, kOffWidth).store(uint32_t(f.width), release);
  BlockWord(block, kOffHeight).store(uint32_t(f.height), release);
  BlockWord(block, kOffFlags).store(f.flags, release);
  BlockFrameSequence(block).store(f.frameSequence, release);
  BlockWord(block, kOffSeqLock).store(shadow + 2, release);
  return shadow + 2;
}

std::optional<HeaderFields> ReadHeader(void* block, int attempts) {
  constexpr auto acquire = std::memory_order_acquire;
  for (int i = 0; i < attempts; ++i) {
    const uint32_t before = BlockWord(block, kOffSeqLock).load(acquire);
    // An odd count means a publication is in progress, and this attempt is used up without
    // reading.
    if (before & 1u) {
      std::this_thread::yield();
      continue;
    }
    HeaderFields f;
    f.generation = BlockWord(block, kOffGeneration).load(acquire);
    f.slot = BlockWord(block, kOffSlot).load(acquire);
    f.width = int32_t(BlockWord(block, kOffWidth).load(acquire));
    f.height = int32_t(BlockWord(block, kOffHeight).load(acquire));
    f.flags = BlockWord(block, kOffFlags).load(acquire);
    f.frameSequence = BlockFrameSequence(block).load(acquire);
    std::atomic_thread_fence(std::memory_order_acquire);
    // An unchanged even count means no publication overlapped the reads, so the fields belong
    // together.
    if (BlockWord(block, kOffSeqLock).load(acquire) == before) return f;
    std::this_thread::yield();
  }
  return std::nullopt;
}

bool SharedSlot::swap(SlotState from, SlotState to) const {
  // This succeeds only on exactly base|from; a different generation or state leaves the word
  // untouched.
  uint32_t expected = base | uint32_t(from);
  return word().compare_exchange_strong(expected, base | uint32_t(to), std::memory_order_acq_rel,
                                        std::memory_order_acquire);
}

Claim EngineRotation::claim(const SharedSlot& slot, std::chrono::microseconds deadline) {
  // This counter holds this slot's run of consecutive failed claims.
  uint32_t& failed = failures[slot.index % kSlotCount];
  // A frame the reader has not taken yet is taken back at once, without waiting.
  bool claimed = slot.swap(SlotState::Published, SlotState::Held);
  if (!claimed) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
      if (slot.swap(SlotState::Free, SlotState::Held)) {
        claimed = true;
        break;
      }
      // Once the word no longer carries this generation, waiting cannot help, so the loop stops at
      // once.
      if (!slot.carriesGeneration() || std::chrono::steady_clock::now() >= end) break;
      std::this_thread::yield();
    }
  }
  if (claimed) {
    failed = 0;
    return Claim::Claimed;
  }
  ++failed;
  // With kStrandedAfter at 8, failures one to seven return Busy, and the eighth and every later
  // failure return Stranded until a claim succeeds.
  return failed >= kStrandedAfter ? Claim::Stranded : Claim::Busy;
}

bool AcquireForReading(const SharedSlot& slot, std::chrono::microseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    // Only a published frame is taken; a free word, or one the engine holds, keeps the reader
    // waiting until the deadline.
    if (slot.swap(SlotState::Published, SlotState::Held)) return true;
    if (!slot.carriesGeneration() || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
}

// This fails, leaving the word alone, when the slot was reset to another generation while it was
// held.
bool ReleaseAfterReading(const SharedSlot& slot) { return slot.swap(SlotState::Held, SlotState::Free); }

}  // namespace pexon::preview
