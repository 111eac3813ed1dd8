#pragma once
// What the engine and the shell's preview module agree on to carry the engine's picture: the
// names, the 4096-byte notify block (header and slot words), the surface request and reply
// messages, and the rules for claiming, completing and publishing slots. Plain C++ over the
// platform's IPC layer, so the preview module links it without the engine.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/ipc/posix/PosixSharedMemory.h"

namespace pexon::preview {

// Names, each followed by the engine's pid in decimal.
inline constexpr const char* kNotifyPrefix = "PxNP_";
inline constexpr const char* kSurfaceServicePrefix = "pexon.preview.surfaces.";
inline constexpr const char* kMacFrameSemaphoreSuffix = pexon::ipc::PosixSharedMemory::kFrameSuffix;
inline constexpr const char* kResizeSemaphoreSuffix = pexon::ipc::PosixSharedMemory::kResizeSuffix;

std::string NotifyName(pid_t pid);          // "PxNP_<pid>"
std::string SurfaceServiceName(pid_t pid);  // "pexon.preview.surfaces.<pid>"

// Notify block.
inline constexpr size_t kNotifyBlockSize = 4096;
inline constexpr uint32_t kNotifyMagic = 0x50584E50;  // "PXNP"
inline constexpr uint32_t kNotifyVersion = 4;
inline constexpr size_t kOffMagic = 0;
inline constexpr size_t kOffVersion = 4;
inline constexpr size_t kOffGeneration = 8;
inline constexpr size_t kOffSlot = 12;
inline constexpr size_t kOffWidth = 16;
inline constexpr size_t kOffHeight = 20;
inline constexpr size_t kOffFlags = 24;
inline constexpr size_t kOffSeqLock = 28;
inline constexpr size_t kOffFrameSequence = 32;
inline constexpr size_t kOffSlotWords = 40;  // three u32, one per slot
inline constexpr size_t kHeaderEnd = 56;
inline constexpr uint32_t kSlotCount = 3;
inline constexpr uint32_t kFlagPresenting = 1;

// Slot words: (generation << 2) | state.
enum class SlotState : uint32_t { Free = 0, Published = 1, Held = 2 };
constexpr uint32_t SlotWord(uint32_t generation, SlotState state) { return (generation << 2) | uint32_t(state); }
constexpr uint32_t SlotGenerationBase(uint32_t word) { return word & ~3u; }

// Surfaces: BGRA, 4 bytes per pixel, rows of width x 4 rounded up to 64 bytes (the reply carries
// no pitch, so a reader derives it the same way).
inline constexpr uint32_t kSurfacePixelFormat = 0x42475241;  // "BGRA"
constexpr uint64_t SurfaceBytesPerRow(int32_t width) { return (uint64_t(width) * 4 + 63) / 64 * 64; }

// Messages. Dispositions as the request and reply bits name them.
inline constexpr uint32_t kDispositionMoveSend = 17;
inline constexpr uint32_t kDispositionMoveSendOnce = 18;
inline constexpr uint32_t kDispositionCopySend = 19;
inline constexpr uint32_t kDispositionMakeSendOnce = 21;
inline constexpr uint32_t kMsgBitsComplex = 0x80000000u;
constexpr uint32_t RemoteDisposition(uint32_t bits) { return bits & 0x1F; }
constexpr uint32_t LocalDisposition(uint32_t bits) { return (bits >> 8) & 0x1F; }

inline constexpr uint32_t kRequestId = 0x50585352;  // "PXSR"
inline constexpr uint32_t kReplyId = 0x50585353;    // "PXSS"
inline constexpr uint32_t kRequestBits = 0x1513;    // copy-send remote, make-send-once local
inline constexpr uint32_t kReplyBits = 0x80000012;  // complex, move-send-once remote

struct MessageHeader {
  uint32_t bits;
  uint32_t size;
  uint32_t remotePort;
  uint32_t localPort;
  uint32_t voucherPort;
  uint32_t id;
};
static_assert(sizeof(MessageHeader) == 24);

// The surface request: a header only.
using SurfaceRequest = MessageHeader;

struct PortDescriptor {
  uint32_t name;  // the surface's id; 0 without a trio
  uint32_t pad1;
  uint16_t pad2;
  uint8_t disposition;  // move-send
  uint8_t type;         // port descriptor (0)
};
static_assert(sizeof(PortDescriptor) == 12);

// The surface reply; the three surfaces' memory travels beside it, in slot order.
struct SurfaceReply {
  MessageHeader header;
  uint32_t descriptorCount;
  PortDescriptor ports[kSlotCount];
  uint32_t generation;
  int32_t width;
  int32_t height;
};
static_assert(sizeof(SurfaceReply) == 76);
static_assert(offsetof(SurfaceReply, ports) == 28 && offsetof(SurfaceReply, generation) == 64);

// Bytes the engine reads of one request datagram.
inline constexpr size_t kRequestReceiveBytes = 44;

SurfaceRequest MakeSurfaceRequest(uint32_t replyPort);
// The reply to a request; null ids, generation 0 and size 0 when `ids` is null.
SurfaceReply MakeSurfaceReply(const SurfaceRequest& request, const uint32_t* ids, uint32_t generation,
                              int32_t width, int32_t height);
// Whether the engine answers this datagram (its length, id, size and reply disposition).
bool IsSurfaceRequest(const void* data, size_t length);
// Whether a reader accepts this datagram as the reply for `generation`.
bool IsSurfaceReply(const void* data, size_t length, uint32_t generation);

// ---------------------------------------------------------------------------------------------
// The notify block in memory. Words are reached atomically: compare-and-swap for slot words,
// release stores for the header (acquire loads on the reader's side).

std::atomic_ref<uint32_t> BlockWord(void* block, size_t offset);
std::atomic_ref<uint64_t> BlockFrameSequence(void* block);

// Writes magic and version and zeros bytes 8 to 55.
void InitialiseBlock(void* block);
// Every slot word to (generation << 2) | free.
void ResetSlotWords(void* block, uint32_t generation);

struct HeaderFields {
  uint32_t generation = 0;
  uint32_t slot = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t flags = 0;
  uint64_t frameSequence = 0;
  bool operator==(const HeaderFields&) const = default;
};

// The engine's publication under the sequence lock: shadow + 1, the fields in order, shadow + 2.
// Returns the new shadow. The caller posts the frame semaphore.
uint32_t PublishHeader(void* block, uint32_t shadow, const HeaderFields& fields);
// The reader's read under the sequence lock; nullopt when no stable read came within `attempts`.
std::optional<HeaderFields> ReadHeader(void* block, int attempts = 64);

// One slot word of the block and the generation it is expected to carry.
struct SharedSlot {
  void* block = nullptr;
  uint32_t index = 0;
  uint32_t base = 0;  // generation << 2

  std::atomic_ref<uint32_t> word() const { return BlockWord(block, kOffSlotWords + 4 * index); }
  // Compare-and-swap from base|from to base|to; false when the word holds anything else.
  bool swap(SlotState from, SlotState to) const;
  bool carriesGeneration() const { return SlotGenerationBase(word().load(std::memory_order_acquire)) == base; }
};

enum class Claim { Claimed, Busy, Stranded };

// The engine's slot rotation: the next slot to draw into and each slot's run of failed claims.
class EngineRotation {
 public:
  static constexpr uint32_t kStrandedAfter = 8;
  static constexpr std::chrono::microseconds kClaimDeadline{2000};

  // Claims `slot` (the slot at `index`) for drawing: takes back a published frame at once, else
  // waits up to the deadline for the slot to be free.
  Claim claim(const SharedSlot& slot, std::chrono::microseconds deadline = kClaimDeadline);
  uint32_t index = 0;
  uint32_t failures[kSlotCount] = {0, 0, 0};
  void reset() {
    index = 0;
    for (uint32_t& f : failures) f = 0;
  }
  void advance() { index = (index + 1) % kSlotCount; }
};

// The reader's side of a slot: take a published frame of `generation` (retrying for up to
// `deadline` while the word still carries that generation) and give it back.
bool AcquireForReading(const SharedSlot& slot, std::chrono::microseconds deadline = std::chrono::microseconds(2000));
bool ReleaseAfterReading(const SharedSlot& slot);

}  // namespace pexon::preview
