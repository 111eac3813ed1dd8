// The gate's outline of a request line against the JSON library itself: for every text, the
// same acceptance, the same error at the same byte, and the action and token the built value
// would give.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tcp/RequestOutline.h"
#include "util/BoundedJson.h"

using nlohmann::json;
using pexon::tcp::RequestOutline;

namespace {

constexpr std::size_t kMost = RequestOutline::kMostMemberBytes;

// What a reader made of a text: its error, or the action (or the action's type error) and token.
std::string Outcome(std::string_view text, bool library) {
  try {
    if (library) {
      const json value = pexon::util::ParseBoundedJson(text);
      std::string action;
      try {
        const json& member = value.at("action");
        action = member.is_string() ? member.get<std::string>().substr(0, kMost) : member.get<std::string>();
      } catch (const json::out_of_range&) {
        // no action: read as empty
      } catch (const json::type_error& e) {
        action = e.what();
      }
      const auto token = value.is_object() ? value.find("auth_token") : value.end();
      const bool isToken = value.is_object() && token != value.end() && token->is_string() &&
                           token->get_ref<const std::string&>().size() <= kMost;
      return "action [" + action + "] token [" + (isToken ? token->get<std::string>() : "") + "]";
    }
    const RequestOutline outline(text);
    std::string action;
    try {
      action = outline.Action();
    } catch (const json::type_error& e) {
      action = e.what();
    }
    return "action [" + action + "] token [" + outline.Token() + "]";
  } catch (const json::parse_error& e) {
    return "parse error " + std::to_string(e.id) + " at byte " + std::to_string(e.byte);
  } catch (const json::out_of_range& e) {
    // The outline names at most 64 bytes of an overflowing number.
    std::string what = e.what();
    const std::size_t number = what.find("parsing '") + 9;
    if (library && what.size() - number > 65) what = what.substr(0, number + 64) + "...'";
    return what;
  }
}

void ExpectSameAsTheLibrary(const std::string& text) {
  EXPECT_EQ(Outcome(text, false), Outcome(text, true)) << "text (" << text.size() << " bytes): " << text.substr(0, 120);
}

std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

// One text for each way the library accepts or refuses a text, and each way a member is read.
TEST(RequestOutline, AcceptsRefusesAndReadsAsTheLibraryDoes) {
  const std::vector<std::string> texts = {
      // Whole requests, and what the gate keeps of them.
      R"({"action":"PING"})", R"( {"action" : "PING" , "auth_token":"t"} )", R"({"auth_token":"t","action":"A","auth_token":"x"})",
      R"({"action":"A","n":{"action":"B","auth_token":"t"},"m":[{"auth_token":"u"}]})", R"({"action":{"a":1}})",
      R"({"action":null})", R"({"action":1.5,"auth_token":2})", R"({"action":true})", R"({"action":[]})",
      R"({"auth_token":{"auth_token":"t"}})", R"({"\u0061ction":"\u0050I\u004eG","auth_token":"\ud83d\ude00\n\"\\\/\b\f\r\t"})",
      R"({"action":"\u00e9\u20ac\u0000x"})", "{\"action\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"}",
      R"({"actio":"A","actions":"B","action ":"C"})", R"({})", R"([])", R"("action")", R"(12)", R"(-3)", R"(null)",
      R"(true)", R"(false)", R"([{"action":"A"}])",
      // The byte-order mark, whole or not.
      "\xef\xbb\xbf{\"action\":\"A\"}", "\xef\xbb{}", "\xef{}", "\xef", "\xef\xbb", " \xef\xbb\xbf{}",
      // Empty, blank and broken-off texts.
      "", " ", "\t\r\n ", "{", "[", "{\"a\"", "{\"a\":", "{\"a\":1", "{\"a\":1,", "[1,", "[1", "\"abc", "\"\\", "\"\\u12",
      // Literals.
      "tru", "trUe", "nul", "nulll", "f", "fals", "falsey", "[true false]", "[nan]", "[NaN]", "[Infinity]", "x", "@", "}",
      "]", ":", ",",
      // Strings: escapes, surrogates, control characters and ill-formed UTF-8.
      R"(["\x"])", R"(["\u12G4"])", R"(["\uD800"])", R"(["\uD800x"])", R"(["\uD800\x"])", R"(["\uD800\u0041"])",
      R"(["\uD800\uDBFF"])", R"(["\uD800\uDC00"])", R"(["\uDC00"])", R"(["\uDBFF\uDFFF"])", R"(["\uD800\u12"])",
      "[\"a\tb\"]", "[\"\x01\"]", "[\"\x1f\"]", "[\"\x7f\"]", "[\"\x80\"]", "[\"\xc1\xbf\"]", "[\"\xc2\"]", "[\"\xc2\x7f\"]",
      "[\"\xdf\xc0\"]", "[\"\xe0\x9f\x80\"]", "[\"\xe0\xa0\x7f\"]", "[\"\xed\xa0\x80\"]", "[\"\xed\x9f\xbf\"]",
      "[\"\xee\x80\"]", "[\"\xef\xbf\xbf\"]", "[\"\xf0\x8f\x80\x80\"]", "[\"\xf0\x90\x80\"]", "[\"\xf3\xbf\xbf\xbf\"]",
      "[\"\xf4\x90\x80\x80\"]", "[\"\xf4\x8f\xbf\xc0\"]", "[\"\xf5\x80\x80\x80\"]", "[\"\xff\"]", "\xc3\xa9",
      // Numbers: syntax, integer ranges, and the edge of a double.
      "-", "-a", "--1", "-01", "01", "00", "0.", "0.a", ".5", "1e", "1e+", "1e-a", "1E5", "1.5e-3", "1.e5", "0x10", "+1",
      "[1.5,-0,0e0,-0.0e-0]", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "1" + std::string(400, '0'), "-1" + std::string(308, '0'), "1" + std::string(308, '0'),
      "1e308", "1e309", "-1e309", "1e-400", "0e999999999999999999999", "0.000e400", "10e308", "0.1e309", "0.01e310",
      "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623158079372897140530341e308",
      "1.797693134862315807937289714053e308", "1.797693134862315807937289714052e308", "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497792",
      "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497791.99999",
      "1e99999999999999999999999", "1e-99999999999999999999999", "[1e400]", R"({"action":"A","x":1e400})",
      // Structure.
      "[1,]", "[,1]", "[1 2]", "{\"a\" 1}", "{\"a\":1,}", "{,}", "{1:2}", "{\"a\":1 \"b\":2}", "{\"a\"::1}", "[1]]",
      "{}}", "{} {}", "1 2", "[1] x", "[]\x01", "{\"a\":[1,{\"b\":[]}],\"c\":{}}", "[[[]],[[[]]]]",
      // Nesting at the bound, one level beyond it, and far beyond it.
      Nested(64), Nested(65), "[" + Nested(63) + "," + Nested(64) + "]", R"({"a":{"b":[)" + std::string(64, '[') + "]]}}",
      " " + Nested(100000), R"({"action":"A","auth_token":"t","slots":)" + Nested(1000) + "}",
      std::string(64, '[') + "1 " + std::string(64, ']'), std::string(64, '[') + "x",
      // Long members: kept up to the bound, a longer token is none.
      R"({"action":")" + std::string(kMost + 10, 'Q') + "\"}", R"({"auth_token":")" + std::string(kMost, 't') + "\"}",
      R"({"auth_token":")" + std::string(kMost + 1, 't') + "\"}",
      R"({"auth_token":")" + std::string(kMost - 1, 't') + R"(\u00e9"})",
      R"({"action":"PING","filler":")" + std::string(1 << 20, 'x') + "\"}",
  };
  for (const std::string& text : texts) ExpectSameAsTheLibrary(text);
}

// Texts changed at random from whole requests: each reads as the library reads it.
TEST(RequestOutline, RandomlyDamagedRequestsReadAsTheLibraryReadsThem) {
  const std::vector<std::string> seeds = {
      R"({"action":"SET_LAYER","auth_token":"tok","meta":{"current_page":1e308,"page_count":-2,"x":[1.5e-3,true,null]}})",
      R"({"action":"UPDATE","auth_token":"t\u00e9\ud83d\ude00","slots":[{"x":0.5,"y":-0,"s":"a\"b\\c\/"},[],{}]})",
      "{\"action\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"n\":[18446744073709551615,-9223372036854775808,1E+2]}",
  };
  const std::string alphabet = std::string("[]{}:,\"\\/ubfnrtuexE.-+0159aDdCcFf \t\r\n") + "\x01\x1f\x7f\x80\xbf\xc2\xdf\xe0\xa0\xed\x9f\xf0\x90\xf4\x8f\xf5\xff\xef\xbb";
  std::mt19937 random(20261215);
  int changed = 0;
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string text = seed;
      const int edits = 1 + static_cast<int>(random() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = random() % text.size();
        const char c = alphabet[random() % alphabet.size()];
        switch (random() % 4) {
          case 0: text[at] = c; break;
          case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
          case 2: text.erase(at, 1 + random() % 3); break;
          default: text.resize(at); break;
        }
      }
      ExpectSameAsTheLibrary(text);
      if (::testing::Test::HasFailure()) return;  // the first difference says enough
      ++changed;
    }
  }
  EXPECT_EQ(changed, 9000);
}

// A number beyond a double is named in its error, cut when it is long: a client cannot have
// megabytes of digits echoed and logged.
TEST(RequestOutline, ALongOverflowingNumberIsCutInItsError) {
  const std::string digits = "9" + std::string(1 << 20, '9');
  try {
    RequestOutline outline(R"({"action":"PING","n":)" + digits + "}");
    FAIL() << "read";
  } catch (const json::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()),
              "[json.exception.out_of_range.406] number overflow parsing '" + digits.substr(0, 64) + "...'");
  }
}
