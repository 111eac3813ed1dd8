// Token text and tokenisation over the vocabulary of a generated model.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "ParakeetTestSupport.h"

namespace {

using parakeet_test::LogLines;
using parakeet_test::ModelPath;

// The word-start marker of the pieces; the rows below show it becoming a space, and with strip set
// the leading space it yields is dropped, even when two markers lead the piece.
const std::string kMark = "\xE2\x96\x81";

// Each test gets its own context loaded from the f32 model without decoding state, and frees it in
// TearDown.
class Vocab : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captures the loader's log output while the model is read, so only the lines of a test body
    // reach the per-test captures.
    LogLines quiet;
    ctx_ = parakeet_init_from_file_with_params_no_state(ModelPath("f32.bin").c_str(), parakeet_context_default_params());
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override { parakeet_free(ctx_); }
  parakeet_context* ctx_ = nullptr;
};

// The return value is the text length without its terminator, and the bracketed special pieces all
// yield empty text; a marker inside a piece still becomes a space, as in "a b".
TEST_F(Vocab, PieceToText) {
  struct Row {
    std::string piece;
    bool strip;
    std::string text;
  };
  const Row rows[] = {
      {kMark + "hello", false, " hello"}, {kMark + "hello", true, "hello"}, {kMark, false, " "},
      {kMark, true, ""},                  {"lo", false, "lo"},              {"a" + kMark + "b", true, "a b"},
      {kMark + kMark + "x", true, "x"},  {"[BLANK]", false, ""},           {"<unk>", false, ""},
      {"<s>", true, ""},                  {"</s>", false, ""},
  };
  for (const Row& r : rows) {
    char buf[64];
    // Prefilled with 'Z' so that std::string(buf) only matches the expected text if a terminating
    // NUL was written right after it.
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(parakeet_token_to_text(r.piece.c_str(), r.strip, buf, sizeof buf), static_cast<int32_t>(r.text.size()))
        << r.piece << " strip " << r.strip;
    EXPECT_EQ(std::string(buf), r.text) << r.piece << " strip " << r.strip;
  }
}

// On a short buffer the call writes capacity minus one bytes plus a NUL but still returns the full
// length: " hello" is 6 long, so a 4-byte buffer gets " he" and 6 comes back; a null buffer of
// size 0 is a pure length query.
TEST_F(Vocab, ShortBufferKeepsTheFullLength) {
  const std::string piece = kMark + "hello";
  char buf[4] = {'Z', 'Z', 'Z', 'Z'};
  EXPECT_EQ(parakeet_token_to_text(piece.c_str(), false, buf, 4), 6);
  EXPECT_EQ(std::string(buf, 4), std::string(" he\0", 4));
  EXPECT_EQ(parakeet_token_to_text(piece.c_str(), true, buf, 4), 5);
  EXPECT_EQ(std::string(buf, 4), std::string("hel\0", 4));
  EXPECT_EQ(parakeet_token_to_text(piece.c_str(), true, nullptr, 0), 5);
  char one = 'Z';
  EXPECT_EQ(parakeet_token_to_text(piece.c_str(), true, &one, 1), 5);
  EXPECT_EQ(one, '\0');
}

// Greedy longest match from the left: "hello world." starts with marker + "hel", so piece 1 wins
// over the lone marker 9, then "lo", marker + "world" and "." follow; a tab separates words like a
// space does.
TEST_F(Vocab, TokenizeLongestMatchFirst) {
  struct Row {
    const char* text;
    std::vector<int32_t> ids;
  };
  // Pieces: 0 <unk>, 1 _hel, 2 lo, 3 _world, 4 ",", 5 ".", 6 _a, 7 b, 8 _b, 9 _, 10 a, 11 _the, 12 he, 13 llo
  const Row rows[] = {
      {"a b", {6, 8}},
      {"hello world.", {1, 2, 3, 5}},
      {"a\tb", {6, 8}},
      {"\xC3\xBC", {9, 0}},  // a lone marker, then an unknown two-byte character
      {"ab,", {6, 7, 4}},
  };
  for (const Row& r : rows) {
    LogLines log;
    int32_t ids[16];
    const int32_t n = parakeet_tokenize(ctx_, r.text, ids, 16);
    // std::max guards a negative error result, which would otherwise form a reversed range.
    EXPECT_EQ(std::vector<int32_t>(ids, ids + std::max(n, 0)), r.ids) << r.text;
    // The count-only call must agree with the number of ids tokenize produced.
    EXPECT_EQ(parakeet_token_count(ctx_, r.text), static_cast<int32_t>(r.ids.size())) << r.text;
  }
}

// Empty text counts zero tokens and logs nothing; when the ids do not fit, the call returns -2,
// leaves the array untouched and logs the needed and allowed counts.
TEST_F(Vocab, CountsAndCapacity) {
  {
    LogLines log;
    EXPECT_EQ(parakeet_token_count(ctx_, ""), 0);
    EXPECT_TRUE(log.Lines().empty());
  }
  LogLines log;
  int32_t ids[1] = {-7};
  EXPECT_EQ(parakeet_tokenize(ctx_, "a b", ids, 1), -2);
  EXPECT_EQ(ids[0], -7);
  EXPECT_TRUE(log.Has("parakeet_tokenize: too many resulting tokens: 2 (max 1)\n")) << log.All();
}

TEST_F(Vocab, SpecialIdsAndRawPieces) {
  // The blank id sits after the listed pieces, while unk and bos share id 0.
  EXPECT_EQ(parakeet_token_blank(ctx_), 16);
  EXPECT_EQ(parakeet_token_unk(ctx_), 0);
  EXPECT_EQ(parakeet_token_bos(ctx_), 0);
  EXPECT_EQ(std::string(parakeet_token_to_str(ctx_, 3)), kMark + "world");
  EXPECT_EQ(std::string(parakeet_token_to_str(ctx_, 16)), "[BLANK]");
  try {
    parakeet_token_to_str(ctx_, 17);
    FAIL() << "an unknown id must throw";
  } catch (const std::out_of_range& e) {
    // The message is the standard library's own map::at text, so an unknown id reaches the caller
    // as that exception unchanged.
    EXPECT_STREQ(e.what(), "map::at:  key not found");
  }
  EXPECT_THROW(parakeet_token_to_str(ctx_, -1), std::out_of_range);
}

}  // namespace
