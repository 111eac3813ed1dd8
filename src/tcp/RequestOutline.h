#pragma once
// A request line read for the gate without building its value. The line is walked once, in
// place: nothing of it is copied but the first bytes of the top value's "action" and
// "auth_token" strings, so a line of tens of megabytes costs no memory beside itself before its
// token is checked. The line is accepted and refused exactly as the JSON library's parser
// (strict, without comments) under the nesting bound of util::ParseBoundedJson accepts and
// refuses it: the same exceptions with the same numbers at the same bytes, so a refused line
// gets the same reply whichever of the two read it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pexon::tcp {

class RequestOutline {
 public:
  // The most bytes kept of the action and the token: longer ones are neither a command name nor
  // the token, and the log and error texts show only their start.
  static constexpr std::size_t kMostMemberBytes = 65536;

  // Reads `text`. Throws json::parse_error 101 for a text that does not parse or is nested deeper
  // than util::kMaxJsonDepth, and json::out_of_range 406 for a number beyond a double (its text
  // cut to 64 bytes in the message).
  explicit RequestOutline(std::string_view text);

  // The action as the value would give it: missing reads as empty; a request that is not an
  // object, or an action that is not a string, raises the library's type error.
  std::string Action() const;

  // The token as sent: anything but a string (or one too long to be it) is not the token.
  std::string Token() const;

  // The last value of a top-level member the outline keeps ("action" or "auth_token").
  struct Member {
    std::optional<nlohmann::json::value_t> type;
    std::string text;  // a string's first kMostMemberBytes bytes
    bool cut = false;  // the string was longer
  };

 private:
  friend class OutlineReader;

  nlohmann::json::value_t top_ = nlohmann::json::value_t::null;
  Member action_;
  Member token_;
};

}  // namespace pexon::tcp
