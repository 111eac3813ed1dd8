// Parsing JSON from outside with a bound on nesting.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "util/BoundedJson.h"

using nlohmann::json;
using pexon::util::kMaxJsonDepth;
using pexon::util::ParseBoundedJson;
using pexon::util::ParseBoundedJsonOrDiscarded;

namespace {

// Nested(3) gives "[[[1]]]".
std::string Nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The parse error of `text`, or "parsed".
std::string ErrorOf(const std::string& text, bool comments = false) {
  try {
    (void)ParseBoundedJson(text, comments);
    return "parsed";
  } catch (const json::parse_error& e) {
    // Joins the id, the byte offset and the message into one string, so each case pins all three.
    return std::to_string(e.id) + " at " + std::to_string(e.byte) + ": " + e.what();
  }
}

// Builds the full text expected when the 65th open bracket is met at the 1-based byte `byte`.
std::string TooDeepAt(std::size_t byte) {
  const std::string at = std::to_string(byte);
  return "101 at " + at + ": [json.exception.parse_error.101] parse error at byte " + at +
         ": syntax error while parsing value - nesting deeper than 64 levels";
}

}  // namespace

TEST(ParseBoundedJson, AcceptsTheBoundAndRefusesOneLevelMoreAtItsBracket) {
  EXPECT_EQ(ParseBoundedJson(Nested(kMaxJsonDepth)), json::parse(Nested(kMaxJsonDepth)));
  struct Case {
    std::string text;
    std::string error;
  };
  // The leading space puts the 65th bracket at byte 66, and a million levels fail at the same
  // byte. In the object case, 11 characters reach depth 3, so the 62nd of the 64 brackets makes
  // level 65 at byte 11 + 62 = 73.
  const Case cases[] = {
      {" " + Nested(kMaxJsonDepth + 1), TooDeepAt(66)},
      {" " + Nested(1000000), TooDeepAt(66)},
      // Objects count as arrays do; brackets inside strings and escaped quotes do not.
      {R"({"a":{"b":[)" + std::string(64, '[') + "]]}}", TooDeepAt(73)},
      {R"(["[[[\"[[[",{"k{":)" + Nested(62) + "}]", "parsed"},
      {R"(["[[[\"[[[",{"k{":)" + Nested(63) + "}]", TooDeepAt(81)},
      // Siblings do not add up: only the depth counts.
      {"[" + Nested(63) + "," + Nested(63) + "]", "parsed"},
      // A text that breaks off before the bound is the library's own error.
      {Nested(3).substr(0, 5),
       "101 at 6: [json.exception.parse_error.101] parse error at line 1, column 6: syntax error while parsing array - "
       "unexpected end of input; expected ']'"},
  };
  // Only the first 80 characters label a failure, because some texts are a million brackets long.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.text), c.error) << c.text.substr(0, 80);
}

TEST(ParseBoundedJson, CommentsAreSkippedWhenAllowedAndTheResultMatchesTheLibrary) {
  // Brackets in both comment styles are skipped, leaving one object level plus 63 brackets,
  // exactly 64 levels.
  const std::string withComments = "// [[[[\n{\"a\": /* {{{{ */ " + Nested(63) + "}";
  EXPECT_EQ(ErrorOf(withComments, true), "parsed");
  EXPECT_EQ(ErrorOf("/* [ */ " + Nested(65), true).substr(0, 7), "101 at ");
  EXPECT_EQ(ParseBoundedJson(withComments, true), json::parse(withComments, nullptr, true, true));

  // The document has a duplicate key, the largest unsigned 64-bit value and mixed types, and the
  // result must match the library's own parse.
  const std::string doc = R"({"x":[1,2.5,-3,18446744073709551615,"s",null,true,{"y":{}}],"x":0})";
  EXPECT_EQ(ParseBoundedJson(doc), json::parse(doc));
  // The results are compared as dumps so that key order also counts.
  EXPECT_EQ(ParseBoundedJson<nlohmann::ordered_json>(doc).dump(), nlohmann::ordered_json::parse(doc).dump());
  std::istringstream stream(doc);
  EXPECT_EQ(ParseBoundedJson(stream), json::parse(doc));
}

TEST(ParseBoundedJsonOrDiscarded, GivesADiscardedValueForEveryFailure) {
  // The failures are: too deep, unclosed, empty, and two values in a row.
  for (const std::string& text : {Nested(kMaxJsonDepth + 1), std::string("{"), std::string(), std::string("1 2")}) {
    EXPECT_TRUE(ParseBoundedJsonOrDiscarded(text).is_discarded()) << text.substr(0, 40);
  }
  EXPECT_EQ(ParseBoundedJsonOrDiscarded("[1]"), json::array({1}));
}
