#include "tcp/RequestOutline.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "util/BoundedJson.h"
#include "util/ClientText.h"

namespace pexon::tcp {

namespace {

using nlohmann::json;

constexpr int kEof = -1;

// The most bytes of an overflowing number that its error text shows.
constexpr std::size_t kMostNumberBytes = 64;

enum class Token {
  True,
  False,
  Null,
  String,
  Number,
  BeginArray,
  EndArray,
  BeginObject,
  EndObject,
  NameSeparator,
  ValueSeparator,
  Error,
  End,
};

bool IsDigit(int c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// True when the decimal number `number` (its syntax already checked) is beyond a double, so that
// strtod would give infinity. Decided from its order of magnitude; only a number within a factor
// of ten of the largest double is converted, from its leading digits.
bool BeyondDouble(std::string_view number) {
  std::size_t i = number[0] == '-' ? 1 : 0;
  const std::size_t intStart = i;
  while (i < number.size() && IsDigit(number[i])) ++i;
  const std::size_t intEnd = i;
  std::size_t fracStart = intEnd;
  std::size_t fracEnd = intEnd;
  if (i < number.size() && number[i] == '.') {
    fracStart = ++i;
    while (i < number.size() && IsDigit(number[i])) ++i;
    fracEnd = i;
  }
  std::int64_t exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    const bool negative = number[i] == '-';
    if (number[i] == '-' || number[i] == '+') ++i;
    for (; i < number.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // The value is 0.d1d2d3... times 10^order, d1 its first digit that is not 0.
  std::int64_t order = 0;
  std::size_t first = intStart;
  while (first < intEnd && number[first] == '0') ++first;
  if (first < intEnd) {
    order = static_cast<std::int64_t>(intEnd - first) + exponent;
  } else {
    first = fracStart;
    while (first < fracEnd && number[first] == '0') ++first;
    if (first == fracEnd) return false;  // zero
    order = exponent - static_cast<std::int64_t>(first - fracStart);
  }
  // The largest double is about 1.8 * 10^308.
  if (order < 309) return false;
  if (order > 309) return true;
  // Near it every double is a whole number of 309 digits: 400 leading digits, and a 1 standing
  // for any that follow and are not 0, round exactly as the whole number does.
  std::string digits;
  bool more = false;
  for (std::size_t k = first; k < fracEnd; ++k) {
    if (k == intEnd) continue;  // the decimal point
    if (digits.size() < 400) {
      digits += number[k];
    } else if (number[k] != '0') {
      more = true;
      break;
    }
  }
  if (more) digits += '1';
  const std::int64_t scale = order - static_cast<std::int64_t>(digits.size());
  const std::string text = digits + "e" + std::to_string(scale);  // no decimal point: any locale reads it
  return std::isinf(std::strtod(text.c_str(), nullptr));
}

// The library's lexer, walking the text in place: it reads the same characters in the same order
// and counts them as it does (the end of the text counts as a character read, a character looked
// at and put back does not), so an error is found at the same byte.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Token Scan() {
    if (read_ == 0 && !SkipByteOrderMark()) return Fail("invalid BOM; must be 0xEF 0xBB 0xBF if given");
    do {
      Get();
    } while (current_ == ' ' || current_ == '\t' || current_ == '\n' || current_ == '\r');
    switch (current_) {
      case '[': return Token::BeginArray;
      case ']': return Token::EndArray;
      case '{': return Token::BeginObject;
      case '}': return Token::EndObject;
      case ':': return Token::NameSeparator;
      case ',': return Token::ValueSeparator;
      case 't': return ScanLiteral("true", Token::True);
      case 'f': return ScanLiteral("false", Token::False);
      case 'n': return ScanLiteral("null", Token::Null);
      case '"': return ScanString();
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': return ScanNumber();
      case '\0':
      case kEof: return Token::End;
      default: return Fail("invalid literal");
    }
  }

  // The characters read so far: the byte an error is reported at.
  std::size_t Position() const { return read_; }
  const char* Error() const { return error_; }
  // The last string's bytes between its quotes, escapes as they were sent.
  std::string_view RawString() const { return string_; }
  // The last number's text and its type as the library reads it.
  std::string_view Number() const { return number_; }
  json::value_t NumberType() const { return numberType_; }

 private:
  int Get() {
    ++read_;
    if (ungot_) {
      ungot_ = false;
    } else {
      current_ = next_ < text_.size() ? static_cast<unsigned char>(text_[next_++]) : kEof;
    }
    return current_;
  }
  void Unget() {
    ungot_ = true;
    --read_;
  }
  Token Fail(const char* error) {
    error_ = error;
    return Token::Error;
  }

  bool SkipByteOrderMark() {
    if (Get() == 0xEF) return Get() == 0xBB && Get() == 0xBF;
    Unget();
    return true;
  }

  Token ScanLiteral(std::string_view literal, Token token) {
    for (std::size_t i = 1; i < literal.size(); ++i) {
      if (Get() != literal[i]) return Fail("invalid literal");
    }
    return token;
  }

  // The bytes of the next UTF-8 sequence after its first: each within its range.
  bool NextBytesInRange(std::initializer_list<int> ranges) {
    for (auto it = ranges.begin(); it != ranges.end(); it += 2) {
      const int c = Get();
      if (c < it[0] || c > it[1]) {
        error_ = "invalid string: ill-formed UTF-8 byte";
        return false;
      }
    }
    return true;
  }

  // Four hex digits after "\u"; -1 at the first that is not one.
  int CodePoint() {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = Get();
      const int digit = c == kEof ? -1 : HexValue(static_cast<char>(c));
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  Token ScanString() {
    const std::size_t start = next_;
    while (true) {
      // A run of plain characters at once; no character is put back inside a string.
      std::size_t plain = next_;
      while (plain < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[plain]);
        if (c < 0x20 || c > 0x7F || c == '"' || c == '\\') break;
        ++plain;
      }
      read_ += plain - next_;
      next_ = plain;

      const int c = Get();
      if (c == kEof) return Fail("invalid string: missing closing quote");
      if (c == '"') {
        string_ = text_.substr(start, next_ - 1 - start);
        return Token::String;
      }
      if (c == '\\') {
        switch (Get()) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't': break;
          case 'u': {
            const int first = CodePoint();
            if (first == -1) return Fail("invalid string: '\\u' must be followed by 4 hex digits");
            if (first >= 0xD800 && first <= 0xDBFF) {
              if (!(Get() == '\\' && Get() == 'u')) {
                return Fail("invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
              }
              const int second = CodePoint();
              if (second == -1) return Fail("invalid string: '\\u' must be followed by 4 hex digits");
              if (second < 0xDC00 || second > 0xDFFF) {
                return Fail("invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
              }
            } else if (first >= 0xDC00 && first <= 0xDFFF) {
              return Fail("invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
            }
            break;
          }
          default: return Fail("invalid string: forbidden character after backslash");
        }
        continue;
      }
      bool wellFormed = true;
      if (c < 0x20) {
        return Fail("invalid string: control character must be escaped");
      } else if (c <= 0x7F) {
        // plain (only reached when the run above stopped at the end of a chunk)
      } else if (c >= 0xC2 && c <= 0xDF) {
        wellFormed = NextBytesInRange({0x80, 0xBF});
      } else if (c == 0xE0) {
        wellFormed = NextBytesInRange({0xA0, 0xBF, 0x80, 0xBF});
      } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        wellFormed = NextBytesInRange({0x80, 0xBF, 0x80, 0xBF});
      } else if (c == 0xED) {
        wellFormed = NextBytesInRange({0x80, 0x9F, 0x80, 0xBF});
      } else if (c == 0xF0) {
        wellFormed = NextBytesInRange({0x90, 0xBF, 0x80, 0xBF, 0x80, 0xBF});
      } else if (c >= 0xF1 && c <= 0xF3) {
        wellFormed = NextBytesInRange({0x80, 0xBF, 0x80, 0xBF, 0x80, 0xBF});
      } else if (c == 0xF4) {
        wellFormed = NextBytesInRange({0x80, 0x8F, 0x80, 0xBF, 0x80, 0xBF});
      } else {
        return Fail("invalid string: ill-formed UTF-8 byte");
      }
      if (!wellFormed) return Token::Error;
    }
  }

  Token ScanNumber() {
    const std::size_t start = read_ - 1;
    enum class State { Minus, Zero, Integer, Point, Fraction, Exponent, Sign, ExponentDigits, Done };
    State state = current_ == '-' ? State::Minus : current_ == '0' ? State::Zero : State::Integer;
    numberType_ = json::value_t::number_unsigned;
    while (state != State::Done) {
      int c = 0;
      switch (state) {
        case State::Minus:
          numberType_ = json::value_t::number_integer;
          c = Get();
          if (c == '0') {
            state = State::Zero;
          } else if (IsDigit(c)) {
            state = State::Integer;
          } else {
            return Fail("invalid number; expected digit after '-'");
          }
          break;
        case State::Zero:
        case State::Integer:
          c = Get();
          if (state == State::Integer && IsDigit(c)) break;
          state = c == '.' ? State::Point : (c == 'e' || c == 'E') ? State::Exponent : State::Done;
          break;
        case State::Point:
          numberType_ = json::value_t::number_float;
          if (!IsDigit(Get())) return Fail("invalid number; expected digit after '.'");
          state = State::Fraction;
          break;
        case State::Fraction:
          c = Get();
          if (IsDigit(c)) break;
          state = (c == 'e' || c == 'E') ? State::Exponent : State::Done;
          break;
        case State::Exponent:
          numberType_ = json::value_t::number_float;
          c = Get();
          if (c == '+' || c == '-') {
            state = State::Sign;
          } else if (IsDigit(c)) {
            state = State::ExponentDigits;
          } else {
            return Fail("invalid number; expected '+', '-', or digit after exponent");
          }
          break;
        case State::Sign:
          if (!IsDigit(Get())) return Fail("invalid number; expected digit after exponent sign");
          state = State::ExponentDigits;
          break;
        case State::ExponentDigits:
          if (!IsDigit(Get())) state = State::Done;
          break;
        case State::Done: break;
      }
    }
    Unget();
    number_ = text_.substr(start, read_ - start);
    // A whole number beyond its integer type is read as a double, as the library reads it.
    const char* const end = number_.data() + number_.size();
    if (numberType_ == json::value_t::number_unsigned) {
      std::uint64_t value = 0;
      if (std::from_chars(number_.data(), end, value).ec != std::errc()) numberType_ = json::value_t::number_float;
    } else if (numberType_ == json::value_t::number_integer) {
      std::int64_t value = 0;
      if (std::from_chars(number_.data(), end, value).ec != std::errc()) numberType_ = json::value_t::number_float;
    }
    return Token::Number;
  }

  std::string_view text_;
  std::size_t next_ = 0;  // index of the next character to fetch
  std::size_t read_ = 0;  // characters read, as the library counts them
  int current_ = kEof;
  bool ungot_ = false;
  const char* error_ = "";
  std::string_view string_;
  std::string_view number_;
  json::value_t numberType_ = json::value_t::number_unsigned;
};

void AppendUtf8(std::string& out, unsigned codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint <= 0x7FF) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint <= 0xFFFF) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

unsigned Hex4(std::string_view digits) {
  unsigned value = 0;
  for (const char c : digits.substr(0, 4)) value = value * 16 + static_cast<unsigned>(HexValue(c));
  return value;
}

// A checked string's text (`raw`: its bytes between the quotes) with its escapes resolved, up to
// the first `most` + 1 bytes.
std::string Unescape(std::string_view raw, std::size_t most) {
  std::string out;
  for (std::size_t i = 0; i < raw.size() && out.size() <= most; ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    const char escaped = raw[++i];
    switch (escaped) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned codePoint = Hex4(raw.substr(i + 1));
        i += 4;
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
          codePoint = (codePoint << 10) + Hex4(raw.substr(i + 3)) - 0x35FDC00u;  // "\uDC00" follows
          i += 6;
        }
        AppendUtf8(out, codePoint);
        break;
      }
      default: out += escaped; break;  // '"', '\\' and '/'
    }
  }
  return out;
}

}  // namespace

// The library's parser over the lexer above, its grammar and its errors step by step, with the
// nesting bound and the events the outline keeps.
class OutlineReader {
 public:
  OutlineReader(RequestOutline& outline, std::string_view text) : outline_(outline), lexer_(text) {}

  void Read() {
    Next();
    std::vector<bool> inArray;  // per open level: an array (true) or an object
    bool closed = false;        // a level has just closed: on to what follows it
    while (true) {
      if (!closed) {
        switch (last_) {
          case Token::BeginObject:
            Enter(json::value_t::object);
            if (Next() == Token::EndObject) {
              --depth_;
              break;
            }
            Key();
            inArray.push_back(false);
            Next();
            continue;
          case Token::BeginArray:
            Enter(json::value_t::array);
            if (Next() == Token::EndArray) {
              --depth_;
              break;
            }
            inArray.push_back(true);
            continue;
          case Token::Number:
            if (lexer_.NumberType() == json::value_t::number_float && BeyondDouble(lexer_.Number())) {
              const std::string shown = util::SanitizedText(lexer_.Number(), kMostNumberBytes);
              throw json::out_of_range::create(406, "number overflow parsing '" + shown + "'", nullptr);
            }
            Value(lexer_.NumberType());
            break;
          case Token::True:
          case Token::False: Value(json::value_t::boolean); break;
          case Token::Null: Value(json::value_t::null); break;
          case Token::String: Value(json::value_t::string); break;
          default: Fail();
        }
      }
      closed = false;
      if (inArray.empty()) break;
      if (Next() == Token::ValueSeparator) {
        if (!inArray.back()) {
          Next();
          Key();
        }
        Next();
        continue;
      }
      if (last_ != (inArray.back() ? Token::EndArray : Token::EndObject)) Fail();
      --depth_;
      inArray.pop_back();
      closed = true;
    }
    if (Next() != Token::End) Fail();
  }

 private:
  Token Next() { return last_ = lexer_.Scan(); }

  [[noreturn]] void Fail() const {
    const char* what = last_ == Token::Error ? lexer_.Error() : "unexpected token";
    throw json::parse_error::create(101, lexer_.Position(), std::string("syntax error - ") + what, nullptr);
  }

  void Enter(json::value_t type) {
    Value(type);
    if (++depth_ > util::kMaxJsonDepth) throw util::JsonTooDeepError(lexer_.Position());
  }

  // A member's name (the current token), then its separator.
  void Key() {
    if (last_ != Token::String) Fail();
    member_ = nullptr;
    if (depth_ == 1) {
      const std::string name = Unescape(lexer_.RawString(), 16);
      member_ = name == "action" ? &outline_.action_ : name == "auth_token" ? &outline_.token_ : nullptr;
    }
    if (Next() != Token::NameSeparator) Fail();
  }

  void Value(json::value_t type) {
    if (depth_ == 0) {
      outline_.top_ = type;
    } else if (depth_ == 1 && member_ != nullptr) {
      // A repeated member counts as its last value, as it does in the built value.
      member_->type = type;
      member_->text.clear();
      member_->cut = false;
      if (type == json::value_t::string) {
        member_->text = Unescape(lexer_.RawString(), RequestOutline::kMostMemberBytes);
        member_->cut = member_->text.size() > RequestOutline::kMostMemberBytes;
        if (member_->cut) member_->text.resize(RequestOutline::kMostMemberBytes);
      }
      member_ = nullptr;
    }
  }

  RequestOutline& outline_;
  Lexer lexer_;
  Token last_ = Token::End;
  std::size_t depth_ = 0;
  RequestOutline::Member* member_ = nullptr;
};

RequestOutline::RequestOutline(std::string_view text) { OutlineReader(*this, text).Read(); }

std::string RequestOutline::Action() const {
  if (top_ != json::value_t::object) (void)json(top_).at("action");
  if (!action_.type) return {};
  if (*action_.type != json::value_t::string) return json(*action_.type).get<std::string>();
  return action_.text;
}

std::string RequestOutline::Token() const {
  return token_.type == json::value_t::string && !token_.cut ? token_.text : std::string();
}

}  // namespace pexon::tcp
