// The preview channel's rules on a notify block in memory: slot words, claims, rebuild after a
// stranded slot, header publication under the sequence lock, and the message layouts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "output/preview/PreviewChannel.h"

using namespace pexon::preview;
using namespace std::chrono_literals;

namespace {

// The array is aligned to 64 bytes so the atomic words inside it are aligned. slot(k, generation)
// builds a SharedSlot whose expected word is the generation shifted left by two; SlotWord(4, Free)
// is 4 << 2, so Free takes the low bits as zero.
struct Block {
  alignas(64) uint8_t bytes[kNotifyBlockSize] = {};
  Block() { InitialiseBlock(bytes); }
  uint32_t word(size_t offset) { return BlockWord(bytes, offset).load(); }
  // Slot words sit 4 bytes apart from kOffSlotWords, so slot 2's word is at kOffSlotWords + 8.
  uint32_t slotWord(uint32_t k) { return word(kOffSlotWords + 4 * k); }
  SharedSlot slot(uint32_t k, uint32_t generation) { return SharedSlot{bytes, k, generation << 2}; }
};

}  // namespace

TEST(PreviewChannel, AFreshBlockHasMagicVersionAndZeros) {
  Block b;
  const uint8_t start[8] = {0x50, 0x4E, 0x58, 0x50, 0x04, 0x00, 0x00, 0x00};
  // Only the first eight bytes of a fresh block hold fixed values; every later byte must be zero.
  EXPECT_EQ(std::memcmp(b.bytes, start, 8), 0);
  for (size_t i = 8; i < kNotifyBlockSize; ++i) ASSERT_EQ(b.bytes[i], 0) << i;
  EXPECT_EQ(NotifyName(1234), "PxNP_1234");
  EXPECT_EQ(SurfaceServiceName(1234), "pexon.preview.surfaces.1234");
  EXPECT_EQ(std::string(kMacFrameSemaphoreSuffix), "_Frame");
  EXPECT_EQ(SurfaceBytesPerRow(1920), 7680u);
  // 17 pixels are 68 bytes, which is rounded up to a 128-byte row; 1920 pixels give 7680
  // unchanged.
  EXPECT_EQ(SurfaceBytesPerRow(17), 128u);
}

TEST(PreviewChannel, SwapsNamingAnotherGenerationChangeNothing) {
  Block b;
  ResetSlotWords(b.bytes, 5);
  EXPECT_EQ(b.slotWord(1), SlotWord(5, SlotState::Free));
  // A reader still on generation 4 can neither take nor release a slot of generation 5.
  EXPECT_FALSE(b.slot(1, 4).swap(SlotState::Free, SlotState::Held));
  EXPECT_FALSE(AcquireForReading(b.slot(1, 4), 0us));
  EXPECT_FALSE(ReleaseAfterReading(b.slot(1, 4)));
  EXPECT_EQ(b.slotWord(1), SlotWord(5, SlotState::Free));
  // The current generation's swaps go through, once.
  EXPECT_TRUE(b.slot(1, 5).swap(SlotState::Free, SlotState::Published));
  EXPECT_TRUE(AcquireForReading(b.slot(1, 5), 0us));
  EXPECT_EQ(b.slotWord(1), SlotWord(5, SlotState::Held));
  EXPECT_TRUE(ReleaseAfterReading(b.slot(1, 5)));
  // The second release fails because the word is already Free, so a double release cannot disturb
  // the slot.
  EXPECT_FALSE(ReleaseAfterReading(b.slot(1, 5)));
  EXPECT_EQ(b.slotWord(1), SlotWord(5, SlotState::Free));
}

// With no reader, each published slot can be claimed again by the next pass round the three slots,
// so the rotation runs 0, 1, 2 repeatedly.
TEST(PreviewChannel, WithoutAReaderSlotsCycleWithoutWaiting) {
  Block b;
  ResetSlotWords(b.bytes, 1);
  EngineRotation rotation;
  std::vector<uint32_t> drawn;
  const auto start = std::chrono::steady_clock::now();
  for (int frame = 0; frame < 9; ++frame) {
    const SharedSlot slot = b.slot(rotation.index, 1);
    ASSERT_EQ(rotation.claim(slot), Claim::Claimed);
    drawn.push_back(rotation.index);
    rotation.advance();
    // Held to Published is the engine's publish step, and claim accepts a Published slot back
    // straight away.
    ASSERT_TRUE(slot.swap(SlotState::Held, SlotState::Published));  // completed and published
  }
  EXPECT_EQ(drawn, (std::vector<uint32_t>{0, 1, 2, 0, 1, 2, 0, 1, 2}));
  // Published frames are taken back at once: no claim waited out its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2ms * 9);
}

TEST(PreviewChannel, ASlotHeldThroughEightClaimsIsStrandedOnce) {
  Block b;
  ResetSlotWords(b.bytes, 3);
  ASSERT_TRUE(b.slot(0, 3).swap(SlotState::Free, SlotState::Published));
  ASSERT_TRUE(AcquireForReading(b.slot(0, 3)));  // the reader holds slot 0 and never lets go
  EngineRotation rotation;
  std::vector<Claim> results;
  // Each claim waits 100 µs on the held slot 0. The first seven return Busy and the eighth
  // consecutive failure returns Stranded; index never moves because advance is not called.
  for (int i = 0; i < 8; ++i) results.push_back(rotation.claim(b.slot(rotation.index, 3), 100us));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(results[size_t(i)], Claim::Busy) << i;
  EXPECT_EQ(results[7], Claim::Stranded);
  EXPECT_EQ(rotation.failures[0], 8u);
  EXPECT_EQ(rotation.index, 0u);  // the rotation stays on the held slot

  // The rebuild: new generation, all words free, rotation from 0; the old reader's release fails.
  ResetSlotWords(b.bytes, 4);
  rotation.reset();
  for (uint32_t k = 0; k < kSlotCount; ++k) EXPECT_EQ(b.slotWord(k), 4u << 2);
  EXPECT_FALSE(ReleaseAfterReading(b.slot(0, 3)));
  EXPECT_EQ(rotation.claim(b.slot(0, 4)), Claim::Claimed);
  EXPECT_EQ(rotation.failures[0], 0u);
}

TEST(PreviewChannel, AClaimStopsWaitingWhenTheGenerationMoves) {
  Block b;
  ResetSlotWords(b.bytes, 2);
  // The slot is left Held under generation 2, then the words move to generation 3. The claim made
  // under generation 2 must give up as soon as it sees the new generation, instead of sleeping out
  // its 10 s deadline.
  ASSERT_TRUE(b.slot(0, 2).swap(SlotState::Free, SlotState::Held));
  ResetSlotWords(b.bytes, 3);
  EngineRotation rotation;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rotation.claim(b.slot(0, 2), 10s), Claim::Busy);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(PreviewChannel, PublicationMovesTheLockByTwoAndReadersSeeWholeHeaders) {
  Block b;
  HeaderFields f{7, 2, 1920, 1080, kFlagPresenting, 41};
  // PublishHeader takes the writer's own copy of the lock word and returns the new value: 0
  // becomes 2.
  uint32_t shadow = PublishHeader(b.bytes, 0, f);
  EXPECT_EQ(shadow, 2u);
  EXPECT_EQ(b.word(kOffSeqLock), 2u);
  EXPECT_EQ(ReadHeader(b.bytes), f);
  uint64_t sequence;
  std::memcpy(&sequence, b.bytes + kOffFrameSequence, 8);
  EXPECT_EQ(sequence, 41u);

  // While the lock word is odd a reader gets nothing.
  BlockWord(b.bytes, kOffSeqLock).store(3);
  EXPECT_FALSE(ReadHeader(b.bytes, 8).has_value());
  BlockWord(b.bytes, kOffSeqLock).store(2);

  // A writer publishing headers whose fields all carry one number: no read mixes two of them.
  std::atomic<bool> stop{false};
  // Each header the writer publishes has every field equal to n, so a torn read would show fields
  // that disagree.
  std::thread writer([&] {
    uint32_t s = shadow;
    for (uint32_t n = 1; !stop.load(); ++n) {
      s = PublishHeader(b.bytes, s, HeaderFields{n, n, int32_t(n), int32_t(n), n, n});
    }
  });
  int reads = 0;
  for (int i = 0; i < 20000; ++i) {
    const auto h = ReadHeader(b.bytes, 1000);
    if (!h) continue;
    ++reads;
    if (h->generation == 7) continue;  // the first header, before the writer's first
    ASSERT_EQ(h->slot, h->generation);
    ASSERT_EQ(uint32_t(h->width), h->generation);
    ASSERT_EQ(uint32_t(h->height), h->generation);
    ASSERT_EQ(h->frameSequence, h->generation);
  }
  stop = true;
  writer.join();
  EXPECT_GT(reads, 0);
}

TEST(PreviewChannel, MessagesHaveTheAgreedLayoutAndChecks) {
  // The request and the reply are compared byte for byte with the agreed layout. IsSurfaceRequest
  // refuses any change to bits, id, size field or datagram length.
  const SurfaceRequest request = MakeSurfaceRequest(77);
  uint8_t raw[24];
  std::memcpy(raw, &request, 24);
  const uint8_t expected[24] = {0x13, 0x15, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0, 77, 0, 0, 0, 0, 0, 0, 0, 0x52, 0x53, 0x58, 0x50};
  EXPECT_EQ(std::memcmp(raw, expected, 24), 0);
  EXPECT_TRUE(IsSurfaceRequest(&request, sizeof(request)));

  struct Case {
    const char* what;
    uint32_t bits, size, id;
    size_t length;
  } refused[] = {
      {"copy-send reply right", 0x1313, 24, kRequestId, 24},
      {"wrong id", 0x1513, 24, kReplyId, 24},
      {"wrong size field", 0x1513, 28, kRequestId, 24},
      {"long datagram", 0x1513, 24, kRequestId, 28},
      {"short datagram", 0x1513, 24, kRequestId, 20},
  };
  for (const Case& c : refused) {
    // The 44-byte buffer lets the 28-byte "long datagram" case be read without going past the end.
    uint8_t bytes[44] = {};
    SurfaceRequest r = request;
    r.bits = c.bits, r.size = c.size, r.id = c.id;
    std::memcpy(bytes, &r, sizeof(r));
    EXPECT_FALSE(IsSurfaceRequest(bytes, c.length)) << c.what;
  }

  const uint32_t ids[3] = {11, 12, 13};
  // The reply carries three 12-byte port descriptors from offset 28, then the generation and the
  // size at 64, 68 and 72, for 76 bytes in all.
  const SurfaceReply reply = MakeSurfaceReply(request, ids, 4, 1920, 1080);
  uint8_t out[76];
  std::memcpy(out, &reply, 76);
  auto u32 = [&](size_t offset) {
    uint32_t v;
    std::memcpy(&v, out + offset, 4);
    return v;
  };
  EXPECT_EQ(u32(0), 0x80000012u);
  EXPECT_EQ(u32(4), 76u);
  EXPECT_EQ(u32(8), 77u);  // echoes the request's reply port
  EXPECT_EQ(u32(20), kReplyId);
  EXPECT_EQ(u32(24), 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(u32(28 + 12 * k), ids[k]);
    EXPECT_EQ(out[28 + 12 * k + 10], 17);  // move-send
    EXPECT_EQ(out[28 + 12 * k + 11], 0);   // port descriptor
  }
  EXPECT_EQ(u32(64), 4u);
  EXPECT_EQ(u32(68), 1920u);
  EXPECT_EQ(u32(72), 1080u);
  EXPECT_TRUE(IsSurfaceReply(&reply, sizeof(reply), 4));
  // IsSurfaceReply also checks the generation, so a reply for generation 4 is refused when 5 is
  // expected.
  EXPECT_FALSE(IsSurfaceReply(&reply, sizeof(reply), 5));

  // With no ports, the reply is the empty answer: generation 0, width 0 and a null port name.
  const SurfaceReply empty = MakeSurfaceReply(request, nullptr, 4, 1920, 1080);
  EXPECT_EQ(empty.generation, 0u);
  EXPECT_EQ(empty.width, 0);
  EXPECT_EQ(empty.ports[0].name, 0u);
}
