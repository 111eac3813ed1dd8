// The speech worker's wire format: round trips, every refusal text, the smallest-piece rule.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "transcription/SpeechWire.h"

namespace wire = pexon::transcription::wire;
using pexon::transcription::SpeechGpus;
using pexon::transcription::TimedPiece;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Appends the value's bytes as they lie in memory, so a body can be built field by field.
template <typename T>
void Put(Bytes& bytes, T value) {
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

// Drops the first four bytes of an encoded frame, leaving the body that the decoders take.
Bytes Body(const Bytes& frame) { return Bytes(frame.begin() + 4, frame.end()); }

// Builds kind byte 2, an 8-byte field set to 0, a 4-byte field set to 1, the sample count, then
// sampleBytes zeros; count 2 needs 8 bytes, so 12 bytes run on and 4 bytes end early.
Bytes TranscribeBody(std::uint64_t count, std::size_t sampleBytes) {
  Bytes b{2};
  Put<std::int64_t>(b, 0);
  Put<std::int32_t>(b, 1);
  Put<std::uint64_t>(b, count);
  b.resize(b.size() + sampleBytes, 0);
  return b;
}

// Turns a runtime_error into its text and success into "accepted", so each case compares a single
// string; any other exception still fails the test.
std::string RequestRefusal(const Bytes& body) {
  try {
    wire::DecodeRequest(body);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "accepted";
}

std::string ReplyRefusal(const Bytes& body) {
  try {
    wire::DecodeReply(body);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "accepted";
}

}  // namespace

TEST(SpeechWire, RequestsAndRepliesSurviveTheRoundTrip) {
  const Bytes load = wire::EncodeLoad("/models/tiny.bin", SpeechGpus::Any);
  // The frame is a 4-byte prefix, the kind byte, the gpus byte and a 4-byte path length, followed
  // by the 16 path bytes.
  ASSERT_EQ(load.size(), 4u + 6u + 16u);
  // std::get throws if the decoder returns another kind of request, and that fails the test.
  const auto loaded = std::get<wire::LoadRequest>(wire::DecodeRequest(Body(load)));
  EXPECT_EQ(loaded.path, "/models/tiny.bin");
  EXPECT_EQ(loaded.gpus, SpeechGpus::Any);

  const std::vector<float> samples{0.5f, -1.0f, 0.25f};
  const auto chunk = std::get<wire::TranscribeRequest>(wire::DecodeRequest(Body(wire::EncodeTranscribe(samples, -20000, 3))));
  EXPECT_EQ(chunk.offset_ms, -20000);
  EXPECT_EQ(chunk.threads, 3);
  EXPECT_EQ(chunk.samples, samples);

  // The reply covers a negative code, an empty text and both word_start values.
  const wire::Reply reply{-6, {{0, 80, "hel", true}, {80, 120, "", false}, {120, 400, "l\xC3\xB6", false}}};
  const wire::Reply back = wire::DecodeReply(Body(wire::EncodeReply(reply)));
  EXPECT_EQ(back.code, -6);
  EXPECT_EQ(back.pieces, reply.pieces);
}

TEST(SpeechWire, MalformedMessagesAreRefusedWithTheirText) {
  // Kind 1 with gpus byte 3 and an empty path.
  Bytes loadGpus3{1, 3};
  Put<std::uint32_t>(loadGpus3, 0);
  Bytes longPath{1, 0};
  // The path is one byte over the 4096-byte limit, with all its bytes present, so only the length
  // can cause the refusal.
  Put<std::uint32_t>(longPath, 4097);
  longPath.resize(longPath.size() + 4097, 'a');
  // A one-byte path followed by a stray zero byte.
  Bytes pathAndMore{1, 0};
  Put<std::uint32_t>(pathAndMore, 1);
  pathAndMore.push_back('a');
  pathAndMore.push_back(0);
  Bytes tooMuchSound{2};
  Put<std::int64_t>(tooMuchSound, 0);
  Put<std::int32_t>(tooMuchSound, 1);
  // The count is one sample over 0x4000000 and no sample bytes follow; the expected text shows
  // that the count limit is checked before the bytes are.
  Put<std::uint64_t>(tooMuchSound, 0x4000001);

  const struct {
    const char* name;
    Bytes body;
    const char* text;
  } cases[] = {
      {"empty body", {}, "a speech message ends early"},
      {"load without its gpus byte", {1}, "a speech message ends early"},
      {"unknown kind", {3, 0, 0, 0, 0, 0}, "a speech request of no kind it knows"},
      {"gpus 3", loadGpus3, "a speech message names no GPUs it knows"},
      {"path above 4096 bytes", longPath, "a speech message's text is too long"},
      {"bytes after the path", pathAndMore, "a speech message runs on past its end"},
      {"count 2 with 12 sample bytes", TranscribeBody(2, 12), "a speech message runs on past its end"},
      {"count 2 with 4 sample bytes", TranscribeBody(2, 4), "a speech message ends early"},
      {"count above the limit", tooMuchSound, "a speech request's sound is too long"},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestRefusal(c.body), c.text) << c.name;
}

TEST(SpeechWire, RepliesCountNoMorePiecesThanTheirBytesHold) {
  // Holds only the code and the count, 12 bytes, with no room for the one piece it claims.
  Bytes claimsOne;
  Put<std::int32_t>(claimsOne, 0);
  Put<std::uint64_t>(claimsOne, 1);
  EXPECT_EQ(ReplyRefusal(claimsOne), "a speech reply counts more pieces than it holds");

  // One empty-text piece is exactly 21 bytes: 12 + 21 = 33 bytes hold one piece.
  Bytes onePiece = claimsOne;
  // Two 8-byte times, one flag byte and a 4-byte text length of zero make up the 21 bytes.
  Put<std::int64_t>(onePiece, 5);
  Put<std::int64_t>(onePiece, 6);
  onePiece.push_back(2);  // any non-zero byte starts a word
  Put<std::uint32_t>(onePiece, 0);
  ASSERT_EQ(onePiece.size(), 33u);
  const wire::Reply reply = wire::DecodeReply(onePiece);
  ASSERT_EQ(reply.pieces.size(), 1u);
  EXPECT_TRUE(reply.pieces[0].word_start);

  // One byte more or one byte less than the 33 must each be refused with its own text.
  Bytes trailing = onePiece;
  trailing.push_back(0);
  EXPECT_EQ(ReplyRefusal(trailing), "a speech message runs on past its end");
  Bytes cut(onePiece.begin(), onePiece.end() - 1);
  EXPECT_EQ(ReplyRefusal(cut), "a speech message ends early");

  // A text length of 4097 is refused from the length alone, before any text bytes are needed.
  Bytes longText = claimsOne;
  Put<std::int64_t>(longText, 0);
  Put<std::int64_t>(longText, 0);
  longText.push_back(0);
  Put<std::uint32_t>(longText, 4097);
  EXPECT_EQ(ReplyRefusal(longText), "a speech message's text is too long");
}

TEST(SpeechWire, EncodersRefuseBodiesAboveTheFrameLimit) {
  // 0x4000000 samples make a body of 21 + 256 MiB: one past the limit. The samples are never read.
  static const float sample = 0.0f;
  const std::span<const float> huge(&sample, 0x4000000);
  EXPECT_THROW(wire::EncodeTranscribe(huge, 0, 1), std::length_error);
  // The call is made again because EXPECT_THROW does not expose the message; the check above
  // already requires the throw.
  try {
    wire::EncodeTranscribe(huge, 0, 1);
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "a speech message is too long");
  }
}
