// Vocabulary: piece text, special ids and greedy longest-match tokenisation.
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "parakeet/parakeet_internal.h"

// A three-byte marker, matching kMarkerLength.
const char* const PARAKEET_SPM_SPACE = "\xE2\x96\x81";

namespace {

constexpr size_t kMarkerLength = 3;

// Control pieces render as no text and are never emitted by tokenisation.
bool IsSpecialPiece(const std::string& piece) {
  return piece == "<s>" || piece == "</s>" || piece == "<unk>" || piece == "[BLANK]";
}

// A continuation or invalid lead byte counts as 1, so unmatched input always advances.
size_t Utf8Length(unsigned char lead) {
  if ((lead & 0x80) == 0x00) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

// Each marker becomes a space. With strip, markers before any other character are dropped, so
// marker + "hi" gives "hi" rather than " hi". Special pieces give an empty string.
std::string sentencepiece_piece_to_text(const std::string& piece, bool strip) {
  std::string text;
  if (IsSpecialPiece(piece)) return text;
  text.reserve(piece.size());
  for (size_t i = 0; i < piece.size();) {
    if (piece.compare(i, kMarkerLength, PARAKEET_SPM_SPACE) == 0) {
      if (!(strip && text.empty())) text += ' ';
      i += kMarkerLength;
    } else {
      text += piece[i++];
    }
  }
  return text;
}

// Returns the full text length even when buf is smaller. The copy is cut to size - 1 bytes and
// always terminated when size > 0; a null piece has length 0.
int32_t parakeet_token_to_text(const char* piece, bool strip_leading_space, char* buf, int32_t size) {
  const std::string text = sentencepiece_piece_to_text(piece ? std::string(piece) : std::string(), strip_leading_space);
  const int32_t length = static_cast<int32_t>(text.size());
  if (buf != nullptr && size > 0) {
    const int32_t n = std::min(length, size - 1);
    if (n > 0) std::memcpy(buf, text.data(), static_cast<size_t>(n));
    buf[n > 0 ? n : 0] = '\0';
  }
  return length;
}

// Marks the start and every whitespace byte, then matches greedily. At each position it tries the
// longest substring up to max_token_length and shrinks it until a non-special piece is found.
int32_t parakeet_tokenize(parakeet_context* ctx, const char* text, int32_t* tokens, int32_t n_max_tokens) {
  const parakeet_vocab& vocab = ctx->vocab;
  if (text == nullptr || *text == '\0') return 0;
  std::string work = PARAKEET_SPM_SPACE;
  for (const char* p = text; *p; ++p) {
    if (std::isspace(static_cast<unsigned char>(*p))) work += PARAKEET_SPM_SPACE;
    else work += *p;
  }
  std::vector<int32_t> ids;
  size_t pos = 0;
  while (pos < work.size()) {
    const size_t longest = std::min<uint64_t>(work.size() - pos, vocab.max_token_length);
    bool matched = false;
    for (size_t n = longest; n >= 1; --n) {
      auto it = vocab.token_to_id.find(work.substr(pos, n));
      if (it != vocab.token_to_id.end() && !IsSpecialPiece(it->first)) {
        ids.push_back(it->second);
        pos += n;
        matched = true;
        break;
      }
    }
    // Skipping a whole UTF-8 character keeps a multi-byte character from being split across
    // several unknown tokens.
    if (!matched) {
      if (vocab.token_unk >= 0) ids.push_back(vocab.token_unk);
      pos += Utf8Length(static_cast<unsigned char>(work[pos]));
    }
  }
  const int32_t count = static_cast<int32_t>(ids.size());
  // On overflow nothing is copied and the negated count is returned; parakeet_token_count uses
  // this with a zero limit to learn the size.
  if (count > n_max_tokens) {
    PARAKEET_LOG_ERROR("%s: too many resulting tokens: %d (max %d)\n", "parakeet_tokenize", count, n_max_tokens);
    return -count;
  }
  if (tokens != nullptr && count > 0) std::memcpy(tokens, ids.data(), ids.size() * sizeof(int32_t));
  return count;
}

int32_t parakeet_token_count(parakeet_context* ctx, const char* text) { return -parakeet_tokenize(ctx, text, nullptr, 0); }

int32_t parakeet_token_blank(parakeet_context* ctx) { return ctx->vocab.token_blank; }
int32_t parakeet_token_unk(parakeet_context* ctx) { return ctx->vocab.token_unk; }
int32_t parakeet_token_bos(parakeet_context* ctx) { return ctx->vocab.token_bos; }

// An unknown id throws std::out_of_range, as map::at would.
const char* parakeet_token_to_str(parakeet_context* ctx, int32_t id) {
  auto it = ctx->vocab.id_to_token.find(id);
  if (it == ctx->vocab.id_to_token.end()) throw std::out_of_range("map::at:  key not found");
  return it->second.c_str();
}
