/*
 * Parses an XML property list into a map from top-level dictionary keys to their string values. A
 * Lexer walks the text once, producing open, close, empty-element and text tokens with entities
 * decoded. Small helpers built on it skip blank text, read one simple element's text, or step over
 * a nested value. Parse drives them through the fixed shape plist, dict, then key and value pairs,
 * and returns nullopt at the first token out of place. Load caps the file size, reads the file
 * whole and hands it to Parse.
 */
#include "util/PropertyList.h"

#include <fstream>
#include <vector>

namespace pexon::util {

namespace {

// Nesting limit for values stepped over by SkipValue, counted as the height of its stack of open
// tags.
constexpr int kMaxDepth = 64;

struct Token {
  // Bad is the default, so a token that is built but never set reads as an error.
  enum Kind { Open, Close, Empty, Text, End, Bad } kind = Bad;
  std::string name;  // tag name, or the decoded text
};

// Splits the document into tags and text. Declarations, processing instructions, comments and
// the document type are skipped.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  Token Next() {
    for (;;) {
      if (at_ >= s_.size()) return {Token::End, {}};
      if (s_[at_] != '<') {
        const std::size_t end = s_.find('<', at_);
        // A text token runs up to the next '<', or to the end of input when none follows.
        const std::string_view raw = s_.substr(at_, end == std::string_view::npos ? s_.size() - at_ : end - at_);
        at_ += raw.size();
        std::string decoded;
        if (!Decode(raw, decoded)) return {Token::Bad, {}};
        return {Token::Text, std::move(decoded)};
      }
      // Checked before general tags because these forms also begin with '<'. An unclosed one sets
      // failed_ and jumps to the end, which yields Bad.
      if (Skip("<?", "?>") || Skip("<!--", "-->") || Skip("<!DOCTYPE", ">")) {
        if (failed_) return {Token::Bad, {}};
        continue;
      }
      const std::size_t close = s_.find('>', at_);
      if (close == std::string_view::npos) return {Token::Bad, {}};
      // The tag's body lies between '<' and '>'. Its name ends at the first whitespace, so
      // attributes drop away: `<plist version="1.0">` gives Open "plist".
      std::string_view tag = s_.substr(at_ + 1, close - at_ - 1);
      at_ = close + 1;
      Token t;
      t.kind = Token::Open;
      // "</key>" yields Close "key", and "<true/>" yields Empty "true".
      if (!tag.empty() && tag.front() == '/') {
        t.kind = Token::Close;
        tag.remove_prefix(1);
      } else if (!tag.empty() && tag.back() == '/') {
        t.kind = Token::Empty;
        tag.remove_suffix(1);
      }
      const std::size_t nameEnd = tag.find_first_of(" \t\r\n");
      t.name = std::string(tag.substr(0, nameEnd));
      // A nameless tag such as "<>" or "</>" is rejected.
      if (t.name.empty()) return {Token::Bad, {}};
      return t;
    }
  }

 private:
  bool Skip(std::string_view open, std::string_view close) {
    if (s_.substr(at_, open.size()) != open) return false;
    const std::size_t end = s_.find(close, at_ + open.size());
    if (end == std::string_view::npos) {
      failed_ = true;
      at_ = s_.size();
    } else {
      at_ = end + close.size();
    }
    return true;
  }

  // Encodes one code point as one to four bytes. For example, U+00E9 becomes 0xC3 0xA9: 0xC0 | 3,
  // then 0x80 | 0x29.
  static void AppendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  static bool Decode(std::string_view raw, std::string& out) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      const std::size_t semi = raw.find(';', i);
      // An entity has to close within 12 characters of its '&'; a lone '&' with no ';' fails.
      if (semi == std::string_view::npos || semi - i > 12) return false;
      const std::string_view entity = raw.substr(i + 1, semi - i - 1);
      if (entity == "amp") out += '&';
      else if (entity == "lt") out += '<';
      else if (entity == "gt") out += '>';
      else if (entity == "quot") out += '"';
      else if (entity == "apos") out += '\'';
      else if (entity.size() > 1 && entity[0] == '#') {
        // "&#x41;" and "&#65;" both decode to 'A'.
        const bool hex = entity[1] == 'x' || entity[1] == 'X';
        const std::string digits(entity.substr(hex ? 2 : 1));
        // The digits are checked first so that stoul sees only digits of the chosen base.
        if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
          return false;
        }
        const unsigned long cp = std::stoul(digits, nullptr, hex ? 16 : 10);
        // NUL, values beyond U+10FFFF and surrogate code points are rejected.
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        AppendUtf8(out, cp);
      } else {
        return false;
      }
      // The loop's ++i then resumes just past the ';'.
      i = semi;
    }
    return true;
  }

  std::string_view s_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

bool Blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// The next tag, passing over blank text between tags.
Token NextTag(Lexer& lexer) {
  // Text between structural tags may only be whitespace; any other text makes the document
  // invalid.
  for (;;) {
    Token t = lexer.Next();
    if (t.kind != Token::Text) return t;
    if (!Blank(t.name)) return {Token::Bad, {}};
  }
}

// Reads `<name>text</name>` after its opening tag: the text (empty for none).
std::optional<std::string> ElementText(Lexer& lexer, const std::string& name) {
  // "<key></key>" gives an empty string. Anything other than text followed by the matching close,
  // such as a nested tag, fails.
  std::string text;
  Token t = lexer.Next();
  if (t.kind == Token::Text) {
    text = std::move(t.name);
    t = lexer.Next();
  }
  if (t.kind != Token::Close || t.name != name) return std::nullopt;
  return text;
}

// Passes over one value whose opening tag was read, with everything nested in it.
bool SkipValue(Lexer& lexer, const std::string& name) {
  // Each close must name the innermost open tag; the value ends when the stack empties.
  std::vector<std::string> open{name};
  while (!open.empty()) {
    // Checked before each token, so a value nested more than kMaxDepth deep fails.
    if (open.size() > std::size_t(kMaxDepth)) return false;
    Token t = lexer.Next();
    switch (t.kind) {
      case Token::Open: open.push_back(t.name); break;
      case Token::Close:
        if (t.name != open.back()) return false;
        open.pop_back();
        break;
      case Token::Empty:
      // Text and empty elements inside a value leave the depth unchanged.
      case Token::Text: break;
      // End or Bad inside a value means it never closed.
      default: return false;
    }
  }
  return true;
}

}  // namespace

std::optional<PropertyList> PropertyList::Parse(std::string_view text) {
  // The cap also holds when Parse is called directly, not only through Load.
  if (text.size() > kMaxFileBytes) return std::nullopt;
  Lexer lexer(text);
  Token t = NextTag(lexer);
  if (t.kind != Token::Open || t.name != "plist") return std::nullopt;
  t = NextTag(lexer);
  if (t.kind != Token::Open || t.name != "dict") return std::nullopt;
  PropertyList list;
  for (;;) {
    t = NextTag(lexer);
    // Only the top-level dictionary is read; dictionaries nested in values are passed over whole
    // by SkipValue.
    if (t.kind == Token::Close && t.name == "dict") break;
    if (t.kind != Token::Open || t.name != "key") return std::nullopt;
    auto key = ElementText(lexer, "key");
    if (!key) return std::nullopt;
    t = NextTag(lexer);
    // A repeated key keeps only its last value. An empty element erases any earlier string, and
    // only <string/> puts an empty string back.
    if (t.kind == Token::Empty) {
      list.strings_.erase(*key);  // <true/>, <false/>, <string/> and the like
      if (t.name == "string") list.strings_[*key] = "";
      continue;
    }
    if (t.kind != Token::Open) return std::nullopt;
    if (t.name == "string") {
      auto value = ElementText(lexer, "string");
      if (!value) return std::nullopt;
      list.strings_[*key] = std::move(*value);
    } else {
      if (!SkipValue(lexer, t.name)) return std::nullopt;
      // A non-string value erases an earlier string stored under the same key.
      list.strings_.erase(*key);
    }
  }
  t = NextTag(lexer);
  if (t.kind != Token::Close || t.name != "plist") return std::nullopt;
  // After "</plist>" only whitespace may remain.
  if (NextTag(lexer).kind != Token::End) return std::nullopt;
  return list;
}

std::optional<PropertyList> PropertyList::Load(const std::filesystem::path& path, std::string* error) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    if (error) *error = "cannot read " + path.string() + ": " + ec.message();
    return std::nullopt;
  }
  if (size > kMaxFileBytes) {
    if (error) *error = path.string() + " is larger than " + std::to_string(kMaxFileBytes) + " bytes";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  // The buffer is sized from file_size, and the read has to fill it; a file that shrank in between
  // fails here.
  std::string text(std::size_t(size), '\0');
  if (!in || !in.read(text.data(), std::streamsize(text.size()))) {
    if (error) *error = "cannot read " + path.string();
    return std::nullopt;
  }
  auto list = Parse(text);
  // Every parse failure shares this one message.
  if (!list && error) *error = path.string() + " is not a property list with a dictionary at its top";
  return list;
}

std::optional<std::string> PropertyList::String(const std::string& key) const {
  auto it = strings_.find(key);
  if (it == strings_.end()) return std::nullopt;
  return it->second;
}

}  // namespace pexon::util
