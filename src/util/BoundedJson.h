#pragma once
// JSON text that someone else wrote (a client's request, a stored file) parsed with a bound on
// nesting. The library copies, compares, prints and walks values recursively, so a value nested
// far deeper than any document of this system would overflow the stack wherever it went next.
// A text nested deeper than the bound fails as a text that does not parse: the library's
// parse_error 101, at the byte of the bracket that opens the level too many.
#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pexon::util {

// The most levels of arrays and objects a parsed value may have (the top value is level 1). The
// documents of this system need fewer than 10.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The byte (counted from 1, as the library counts) of the bracket in `text` that opens level
// `maxDepth` + 1, or 0 when there is none. Brackets inside strings (and comments, when
// `comments`) do not count. Meant for a prefix of valid JSON, as a parser has read it.
inline std::size_t JsonDepthOverflowByte(std::string_view text, std::size_t maxDepth, bool comments) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // To the closing quote; a backslash takes the next character with it.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (comments && c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      i = text.find('\n', i + 2);
      if (i == std::string_view::npos) return 0;
    } else if (comments && c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      i = text.find("*/", i + 2);
      if (i == std::string_view::npos) return 0;
      ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return i + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return 0;
}

// The library's error for a text nested deeper than `maxDepth` at `byte`.
template <typename BasicJson = nlohmann::json>
typename BasicJson::parse_error JsonTooDeepError(std::size_t byte, std::size_t maxDepth = kMaxJsonDepth) {
  return BasicJson::parse_error::create(
      101, byte, "syntax error while parsing value - nesting deeper than " + std::to_string(maxDepth) + " levels",
      nullptr);
}

// Counts the levels a parser's events open and throws JsonTooDeepError at the one too many.
class JsonDepthGuard {
 public:
  JsonDepthGuard(std::string_view text, bool comments) : text_(text), comments_(comments) {}

  template <typename BasicJson = nlohmann::json>
  void Enter() {
    if (++depth_ > kMaxJsonDepth) {
      throw JsonTooDeepError<BasicJson>(JsonDepthOverflowByte(text_, kMaxJsonDepth, comments_));
    }
  }
  void Leave() { --depth_; }
  std::size_t Depth() const { return depth_; }

 private:
  std::string_view text_;
  bool comments_;
  std::size_t depth_ = 0;
};

namespace detail {

// The library's own value builder, with the depth bound on top.
template <typename BasicJson>
class BoundedDomBuilder : public nlohmann::detail::json_sax_dom_parser<BasicJson> {
  using Base = nlohmann::detail::json_sax_dom_parser<BasicJson>;

 public:
  BoundedDomBuilder(BasicJson& result, std::string_view text, bool comments)
      : Base(result, true), guard_(text, comments) {}

  bool start_object(std::size_t elements) {
    guard_.Enter<BasicJson>();
    return Base::start_object(elements);
  }
  bool end_object() {
    guard_.Leave();
    return Base::end_object();
  }
  bool start_array(std::size_t elements) {
    guard_.Enter<BasicJson>();
    return Base::start_array(elements);
  }
  bool end_array() {
    guard_.Leave();
    return Base::end_array();
  }

 private:
  JsonDepthGuard guard_;
};

}  // namespace detail

// Parses `text` as json::parse does (strict: nothing but white space after the value; comments
// only when `ignoreComments`), throwing the library's parse_error for a text that does not parse
// or is nested deeper than kMaxJsonDepth. An embedded NUL is a character like any other, as it is
// for the library; pass a shorter view to stop there.
template <typename BasicJson = nlohmann::json>
BasicJson ParseBoundedJson(std::string_view text, bool ignoreComments = false) {
  BasicJson result;
  detail::BoundedDomBuilder<BasicJson> builder(result, text, ignoreComments);
  BasicJson::sax_parse(text.data(), text.data() + text.size(), &builder, BasicJson::input_format_t::json,
                       /*strict=*/true, ignoreComments);
  return result;
}

// As ParseBoundedJson, but a text that does not parse (or is too deep) gives a discarded value,
// as json::parse(text, nullptr, false) does.
template <typename BasicJson = nlohmann::json>
BasicJson ParseBoundedJsonOrDiscarded(std::string_view text, bool ignoreComments = false) {
  try {
    return ParseBoundedJson<BasicJson>(text, ignoreComments);
  } catch (const typename BasicJson::parse_error&) {
    return BasicJson(BasicJson::value_t::discarded);
  }
}

// The rest of `in` as text.
inline std::string ReadAllText(std::istream& in) {
  std::string text;
  char chunk[65536];
  while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) text.append(chunk, static_cast<std::size_t>(in.gcount()));
  return text;
}

// Parses the rest of `in` with ParseBoundedJson.
template <typename BasicJson = nlohmann::json>
BasicJson ParseBoundedJson(std::istream& in, bool ignoreComments = false) {
  return ParseBoundedJson<BasicJson>(std::string_view(ReadAllText(in)), ignoreComments);
}

}  // namespace pexon::util
