/*
 * Tests the telemetry contract module: the built-in schema, its self-check, versioned definition
 * lookup and the value validators for text, numbers, field sets, identifiers, timestamps and
 * metric rules. Most cases are tables run in a loop, each giving the exact what() text expected.
 * Failure runs a call and captures both the exception's dynamic type name and its message. This
 * lets a test tell a plain std::logic_error apart from a std::invalid_argument or a nlohmann
 * exception carrying similar text.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "telemetry/TelemetryContract.h"

namespace contract = pexon::telemetry::contract;
using nlohmann::json;

namespace {

// Runs `call` and returns the what() of the exception it throws, with its dynamic type.
template <typename Call>
std::pair<std::string, std::string> Failure(Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    // typeid on a reference to a polymorphic type yields the dynamic type, so a thrown
    // std::invalid_argument reports its own name here, not std::exception's.
    return {typeid(e).name(), e.what()};
  }
  // When nothing is thrown, the type is empty and the message is a readable marker, so a failing
  // EXPECT_EQ shows plainly that no error happened.
  return {"", "(no exception)"};
}

// These names are compared exactly, so std::invalid_argument does not match kLogicError even
// though it derives from std::logic_error.
const std::string kInvalidArgument = typeid(std::invalid_argument).name();
const std::string kLogicError = typeid(std::logic_error).name();

// Builds a string from raw byte values, including ones above 0x7F that cannot be written directly
// in a narrow string literal.
std::string Bytes(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

TEST(ContractSchema, AcceptsTheBuiltInDocumentOnce) {
  const json& schema = contract::Schema();
  // Comparing addresses shows Schema hands back the same object on every call rather than parsing
  // again.
  EXPECT_EQ(&schema, &contract::Schema());
  EXPECT_EQ(schema, json::parse(contract::kContractJson));
  EXPECT_EQ(schema.at("measurements").size(), 35u);
  EXPECT_NO_THROW(contract::detail::Check(schema));
}

TEST(ContractSchema, MalformedTextFailsWithTheParserError) {
  // Text that is not valid JSON surfaces as nlohmann's parse_error, not as a contract message.
  EXPECT_THROW(contract::detail::ParseChecked("{\"limits\": "), json::parse_error);
}

// Each case changes one thing in the shipped document and names the self-check's refusal.
struct BrokenContract {
  const char* name;
  // Edits a copy of the schema to introduce exactly one fault.
  std::function<void(json&)> change;
  std::string message;
};

TEST(ContractSchema, RefusesSelfContradictingDocuments) {
  // Some faults share one message: a history entry that is not an object reports the same text as
  // history for an unknown measurement. The blank-only outcome mixes ASCII blanks with no-break
  // space, ideographic space and U+FEFF, so blankness is judged by code point, not by ASCII
  // whitespace alone.
  const std::vector<BrokenContract> cases = {
      {"outcome not text", [](json& d) { d["outcomes"]["success"] = 1; },
       "performance definition must contain text"},
      {"outcome empty", [](json& d) { d["outcomes"]["failure"] = ""; }, "performance definition must not be blank"},
      {"outcome blanks only", [](json& d) { d["outcomes"]["failure"] = " \t\u00a0\u3000\ufeff"; },
       "performance definition must not be blank"},
      {"history not object", [](json& d) { d["historical_measurements"] = json::array(); },
       "performance definition history must be an object"},
      {"history of unknown measurement", [](json& d) { d["historical_measurements"]["nope"] = json::object(); },
       "performance definition history requires a registered measurement"},
      {"history entry not object", [](json& d) { d["historical_measurements"]["startup"] = json::array(); },
       "performance definition history requires a registered measurement"},
      {"version 2 without history", [](json& d) { d["measurements"]["frame_spans"]["version"] = 2; },
       "performance definition history must contain every prior version"},
      {"history without current version bump",
       [](json& d) { d["historical_measurements"]["frame_spans"]["1"] = d["measurements"]["frame_spans"]; },
       "performance definition history must contain every prior version"},
      {"historical version differs from key",
       [](json& d) { d["historical_measurements"]["startup"]["1"]["version"] = 3; },
       "performance historical version does not match its key"},
      {"owner blank", [](json& d) { d["measurements"]["update"]["owner"] = "   "; },
       "performance definition must not be blank"},
      {"exclusions not text", [](json& d) { d["measurements"]["update"]["exclusions"] = nullptr; },
       "performance definition must contain text"},
      {"historical purpose blank", [](json& d) { d["historical_measurements"]["camera_delivery"]["1"]["purpose"] = ""; },
       "performance definition must not be blank"},
      {"destination unknown", [](json& d) { d["measurements"]["update"]["destination"] = "email"; },
       "performance definition destination must be registered"},
      {"destination not text", [](json& d) { d["measurements"]["update"]["destination"] = json::array(); },
       "performance definition destination must be registered"},
      {"metrics not array", [](json& d) { d["measurements"]["update"]["metrics"] = json::object(); },
       "performance definition categories must be arrays"},
      {"dimensions not array", [](json& d) { d["measurements"]["update"]["dimensions"] = "stage"; },
       "performance definition categories must be arrays"},
      {"duplicate dimension", [](json& d) { d["measurements"]["update"]["dimensions"].push_back("stage"); },
       "performance definition category must be unique nonempty text"},
      {"empty metric name", [](json& d) { d["measurements"]["update"]["metrics"].push_back(""); },
       "performance definition category must be unique nonempty text"},
      {"metric name not text", [](json& d) { d["measurements"]["update"]["metrics"].push_back(7); },
       "performance definition category must be unique nonempty text"},
      {"version as text", [](json& d) { d["measurements"]["update"]["version"] = "1"; },
       "performance definition version must be an integer"},
      {"version fraction", [](json& d) { d["measurements"]["update"]["version"] = 1.5; },
       "performance definition version must be a positive exact integer"},
      {"version zero", [](json& d) { d["measurements"]["update"]["version"] = 0; },
       "performance definition version must be a positive exact integer"},
      {"version past safe integer", [](json& d) { d["measurements"]["update"]["version"] = 9007199254740992ull; },
       "performance definition version must be a positive exact integer"},
      {"benchmark variant of a PostHog measurement",
       [](json& d) { d["benchmark_variants"]["startup"] = json::object(); },
       "benchmark variants require a registered benchmark measurement"},
      {"benchmark variant of an unknown measurement",
       [](json& d) { d["benchmark_variants"]["nope"] = json::object(); },
       "benchmark variants require a registered benchmark measurement"},
  };
  for (const auto& c : cases) {
    // Copies the shared schema so each case starts from the unchanged document and the object
    // returned by Schema is never modified.
    json document = contract::Schema();
    c.change(document);
    const auto [type, message] = Failure([&] { contract::detail::Check(document); });
    EXPECT_EQ(message, c.message) << c.name;
    // Every refusal in the table must be exactly std::logic_error, not a subclass.
    EXPECT_EQ(type, kLogicError) << c.name;
  }
}

TEST(ContractSchema, StructuralAndEncodingFaultsKeepTheirOwnErrors) {
  json document = contract::Schema();
  // History that has only a version-2 entry, or a measurement missing its owner, fails with
  // nlohmann's out_of_range instead of a contract message.
  document["historical_measurements"]["startup"] = json{{"2", document["historical_measurements"]["startup"]["1"]}};
  EXPECT_THROW(contract::detail::Check(document), json::out_of_range);

  document = contract::Schema();
  document["measurements"]["update"].erase("owner");
  EXPECT_THROW(contract::detail::Check(document), json::out_of_range);

  document = contract::Schema();
  // 0xC0 0x80 is an overlong encoding; the decoder's invalid_argument passes through Check
  // unchanged.
  document["measurements"]["update"]["purpose"] = Bytes({'a', 0xC0, 0x80});
  const auto [type, message] = Failure([&] { contract::detail::Check(document); });
  EXPECT_EQ(type, kInvalidArgument);
  EXPECT_EQ(message, "performance text contains invalid UTF-8");
}

TEST(ContractSchema, HistoryMayBeAbsentWhenEveryMeasurementIsAtVersionOne) {
  json document = contract::Schema();
  document.erase("historical_measurements");
  // Without history, the check fails while any measurement is above version one. Setting these
  // three to version 1 and removing benchmark_variants lets it pass.
  EXPECT_THROW(contract::detail::Check(document), std::logic_error);
  for (const char* name : {"startup", "document_conversion_attempt", "camera_delivery"}) {
    document["measurements"][name]["version"] = 1;
  }
  document.erase("benchmark_variants");
  EXPECT_NO_THROW(contract::detail::Check(document));
}

TEST(ContractDefinition, FindsCurrentAndEarlierVersions) {
  // With no version given, Definition returns the current definition; asking for that version
  // number returns the same object. Older versions come from history.
  const json& current = contract::Definition("startup");
  EXPECT_EQ(current.at("version"), 2);
  EXPECT_EQ(&contract::Definition("startup", 2), &current);
  const json& first = contract::Definition("startup", 1);
  EXPECT_EQ(first.at("version"), 1);
  EXPECT_NE(first.at("finish"), current.at("finish"));
  // camera_delivery has 16 metrics at version 1 and 33 now, so lookups really return distinct
  // historical definitions.
  EXPECT_EQ(contract::Definition("camera_delivery", 1).at("metrics").size(), 16u);
  EXPECT_EQ(contract::Definition("camera_delivery").at("metrics").size(), 33u);

  // Version 0, a version past the current one, and version 2 of frame_spans (which is still at
  // version 1) all count as unknown versions. An unknown or empty name reports a different
  // message.
  EXPECT_EQ(Failure([] { contract::Definition("startup", 3); }).second, "unknown performance measurement version");
  EXPECT_EQ(Failure([] { contract::Definition("startup", 0); }).second, "unknown performance measurement version");
  EXPECT_EQ(Failure([] { contract::Definition("frame_spans", 2); }).second,
            "unknown performance measurement version");
  EXPECT_EQ(Failure([] { contract::Definition("nope"); }).second, "unknown performance measurement");
  EXPECT_EQ(Failure([] { contract::Definition(""); }).second, "unknown performance measurement");
}

struct Utf8Case {
  std::string bytes;
  std::u32string codePoints;
  // An empty error means the bytes must decode to codePoints.
  std::string error;  // empty when the text decodes
};

TEST(ContractText, DecodesStrictUtf8) {
  // Embedded NUL, BOM and U+10FFFF all decode. The errors split by cause. Bad lead bytes (0x80,
  // 0xC0, 0xC1, 0xF5, 0xFF) are invalid. A sequence cut off at the end of the text is truncated. A
  // following byte that is not of the form 10xxxxxx is a continuation error. Overlong three- and
  // four-byte forms, surrogates and values above U+10FFFF are invalid scalar values.
  const std::vector<Utf8Case> cases = {
      {"", U"", ""},
      {std::string("a\0b", 3), std::u32string(U"a\0b", 3), ""},
      {Bytes({0xC3, 0xA9}), U"\u00e9", ""},
      {Bytes({0xE2, 0x82, 0xAC}), U"\u20ac", ""},
      {Bytes({0xEF, 0xBB, 0xBF}), U"\ufeff", ""},
      {Bytes({0xF0, 0x9F, 0x98, 0x80}), U"\U0001F600", ""},
      {Bytes({0xF4, 0x8F, 0xBF, 0xBF}), U"\U0010FFFF", ""},
      {Bytes({0xC0, 0x80}), U"", "performance text contains invalid UTF-8"},
      {Bytes({0xC1, 0xBF}), U"", "performance text contains invalid UTF-8"},
      {Bytes({0x80}), U"", "performance text contains invalid UTF-8"},
      {Bytes({0xF5, 0x80, 0x80, 0x80}), U"", "performance text contains invalid UTF-8"},
      {Bytes({0xFF}), U"", "performance text contains invalid UTF-8"},
      {Bytes({'x', 0xE2, 0x82}), U"", "performance text contains truncated UTF-8"},
      {Bytes({0xF0, 0x9F, 0x98}), U"", "performance text contains truncated UTF-8"},
      {Bytes({0xE2, 0x28, 0xA1}), U"", "performance text contains invalid UTF-8 continuation"},
      {Bytes({0xC3, 0xC3}), U"", "performance text contains invalid UTF-8 continuation"},
      {Bytes({0xE0, 0x80, 0x80}), U"", "performance text contains invalid Unicode scalar value"},
      {Bytes({0xED, 0xA0, 0x80}), U"", "performance text contains invalid Unicode scalar value"},
      {Bytes({0xF0, 0x8F, 0xBF, 0xBF}), U"", "performance text contains invalid Unicode scalar value"},
      {Bytes({0xF4, 0x90, 0x80, 0x80}), U"", "performance text contains invalid Unicode scalar value"},
  };
  // The case index is printed because byte strings show poorly in failure output.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    if (c.error.empty()) {
      EXPECT_EQ(contract::CodePoints(c.bytes), c.codePoints) << "case " << i;
    } else {
      const auto [type, message] = Failure([&] { contract::CodePoints(c.bytes); });
      EXPECT_EQ(message, c.error) << "case " << i;
      EXPECT_EQ(type, kInvalidArgument) << "case " << i;
    }
  }
}

TEST(ContractText, BlankCodePointsComeFromTheDocument) {
  // Every code point listed under blank_code_points in the document counts as whitespace. U+0085,
  // U+200B, U+180E and U+2060 do not, even though some tools treat them as spaces.
  for (const json& blank : contract::Schema().at("blank_code_points")) {
    EXPECT_TRUE(contract::Whitespace(static_cast<char32_t>(blank.get<std::uint32_t>()))) << blank;
  }
  for (char32_t notBlank : {U'a', U'\0', U'\u0085', U'\u200b', U'\u180e', U'\u2060', U'\u3001'}) {
    EXPECT_FALSE(contract::Whitespace(notBlank)) << static_cast<std::uint32_t>(notBlank);
  }
}

TEST(ContractText, BoundedTextCountsCodePoints) {
  const std::string bound = "performance text is empty, blank or over its code-point bound";
  std::string twoByte;
  // 128 copies of é are 256 bytes but 128 code points, so it still fits the 128 code-point context
  // bound; one more character fails. The bound therefore counts code points, not bytes.
  for (int i = 0; i < 128; ++i) twoByte += "\u00e9";

  struct Case {
    json value;
    const char* limit;
    bool refuseBlank;
    std::string error;
  };
  // With refuseBlank false, blank-only text passes but empty text is still refused. Non-strings
  // fail first, and truncated UTF-8 keeps the decoder's message.
  const std::vector<Case> cases = {
      {std::string(128, 'a'), "context_code_points", true, ""},
      {std::string(129, 'a'), "context_code_points", true, bound},
      {twoByte, "context_code_points", true, ""},
      {twoByte + "e", "context_code_points", true, bound},
      {std::string(320, 'x'), "identity_code_points", true, ""},
      {std::string(321, 'x'), "identity_code_points", true, bound},
      {"", "context_code_points", false, bound},
      {" \u00a0 \u2028", "context_code_points", true, bound},
      {" \u00a0 \u2028", "context_code_points", false, ""},
      {" x ", "context_code_points", true, ""},
      {42, "context_code_points", true, "performance text must be a string"},
      {nullptr, "context_code_points", true, "performance text must be a string"},
      {Bytes({'a', 0xE2, 0x82}), "context_code_points", true, "performance text contains truncated UTF-8"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    if (c.error.empty()) {
      // On success the validated string is returned unchanged.
      EXPECT_EQ(contract::BoundedText(c.value, c.limit, c.refuseBlank), c.value.get<std::string>()) << "case " << i;
    } else {
      EXPECT_EQ(Failure([&] { contract::BoundedText(c.value, c.limit, c.refuseBlank); }).second, c.error)
          << "case " << i;
    }
  }
}

TEST(ContractNumber, AppliesSignAndIntegerRules) {
  const std::string range = "performance measurement is nonfinite, negative or an inexact integer";
  struct Case {
    json value;
    bool allowNegative;
    bool requireInteger;
    std::string error;
  };
  // With integers required, 2^53-1 passes and 2^53 fails, while 2^53 passes when integers are not
  // required. -0.0 counts as non-negative. Infinities and NaN are refused even when negatives are
  // allowed. Strings, booleans and null are not numbers.
  const std::vector<Case> cases = {
      {0, false, true, ""},
      {5.0, false, true, ""},
      {5.5, false, false, ""},
      {5.5, false, true, range},
      {9007199254740991ull, false, true, ""},
      {9007199254740992ull, false, true, range},
      {9007199254740992ull, false, false, ""},
      {-9007199254740991ll, true, true, ""},
      {-9007199254740992ll, true, true, range},
      {-1, false, false, range},
      {-1, true, false, ""},
      {-12.5, true, false, ""},
      {-0.0, false, true, ""},
      {std::numeric_limits<double>::infinity(), true, false, range},
      {-std::numeric_limits<double>::infinity(), true, false, range},
      {std::nan(""), true, false, range},
      {"5", false, false, "performance measurement must be a number"},
      {true, false, false, "performance measurement must be a number"},
      {nullptr, false, false, "performance measurement must be a number"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    if (c.error.empty()) {
      EXPECT_EQ(contract::Number(c.value, c.allowNegative, c.requireInteger), c.value.get<double>()) << "case " << i;
    } else {
      EXPECT_EQ(Failure([&] { contract::Number(c.value, c.allowNegative, c.requireInteger); }).second, c.error)
          << "case " << i;
    }
  }
}

TEST(ContractFields, ReportsTheFirstUnknownMemberInKeyOrder) {
  // The allowed names are given as a JSON array of strings.
  const json allowed = {"alpha", "beta"};
  EXPECT_NO_THROW(contract::ExactFields(json::object(), allowed));
  EXPECT_NO_THROW(contract::ExactFields(json{{"beta", 1}}, allowed));
  // nlohmann's default object keeps keys sorted, so iteration visits alpha, gamma, zeta; gamma is
  // reported even though zeta was written first.
  EXPECT_EQ(Failure([&] { contract::ExactFields(json{{"zeta", 1}, {"gamma", 2}, {"alpha", 3}}, allowed); }).second,
            "unknown performance field: gamma");
  EXPECT_EQ(Failure([&] { contract::ExactFields(json::array({"alpha"}), allowed); }).second,
            "performance value must be an object");
  EXPECT_EQ(Failure([&] { contract::ExactFields(nullptr, allowed); }).second, "performance value must be an object");
}

TEST(ContractIdentifier, MatchesThePatternInFull) {
  // These cases establish the following. 160 characters pass and 161 fail. A trailing newline
  // fails, so the whole string must match, not just one line. Non-ASCII, blanks, slashes and
  // non-strings are refused, and a 1 MiB string is refused without trouble.
  const std::vector<std::pair<json, bool>> cases = {
      {std::string(160, 'a'), true},
      {"0123456789abcdef0123456789abcdef", true},
      {"Az09_.:-", true},
      {std::string(161, 'a'), false},
      {"", false},
      {"has blank", false},
      {"a/b", false},
      {"trailing\n", false},
      {"caf\u00e9", false},
      {std::string(1 << 20, 'a'), false},
      {nullptr, false},
      {12, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [value, valid] = cases[i];
    if (valid) {
      EXPECT_EQ(contract::Identifier(value), value.get<std::string>()) << "case " << i;
    } else {
      // The binding is copied into a named capture because C++17 lambdas cannot capture structured
      // bindings directly.
      EXPECT_EQ(Failure([&value = value] { contract::Identifier(value); }).second, "performance identifier is invalid")
          << "case " << i;
    }
  }
}

TEST(ContractTimestamp, ChecksPatternThenRanges) {
  const std::string pattern = "occurred_at must be an ISO UTC timestamp";
  const std::string ranges = "occurred_at has invalid UTC date/time ranges";
  // The pattern is checked first. It needs a T separator, an uppercase Z, one to three fractional
  // digits and nothing after the Z. Only then are ranges checked: 2024 and 2000 are leap years
  // while 2023 and 1900 are not, month lengths apply, and hour 24, minute 60 and second 60 are
  // refused.
  const std::vector<std::pair<json, std::string>> cases = {
      {"2024-02-29T23:59:59.123Z", ""},
      {"2024-05-01T07:08:09Z", ""},
      {"2024-05-01T07:08:09.0Z", ""},
      {"2000-02-29T00:00:00Z", ""},
      {"0000-01-01T00:00:00Z", ""},
      {"9999-12-31T23:59:59.999Z", ""},
      {"2023-02-29T00:00:00Z", ranges},
      {"1900-02-29T00:00:00Z", ranges},
      {"2024-04-31T00:00:00Z", ranges},
      {"2024-13-01T00:00:00Z", ranges},
      {"2024-00-10T00:00:00Z", ranges},
      {"2024-01-00T00:00:00Z", ranges},
      {"2024-01-01T24:00:00Z", ranges},
      {"2024-01-01T00:60:00Z", ranges},
      {"2024-01-01T00:00:60Z", ranges},
      {"2024-01-01T00:00:00.1234Z", pattern},
      {"2024-01-01T00:00:00.Z", pattern},
      {"2024-01-01T00:00:00+00:00", pattern},
      {"2024-01-01T00:00:00z", pattern},
      {"2024-01-01 00:00:00Z", pattern},
      {"2024-01-01T00:00:00Z ", pattern},
      {nullptr, pattern},
      {20240101, pattern},
  };
  for (const auto& [value, error] : cases) {
    if (error.empty()) {
      EXPECT_EQ(contract::Timestamp(value), value.get<std::string>());
    } else {
      // The value itself is printed, so a failing case shows which timestamp it was.
      EXPECT_EQ(Failure([&value = value] { contract::Timestamp(value); }).second, error) << value;
    }
  }
}

TEST(ContractMetricRule, FollowsFromTheNameAlone) {
  const json& document = contract::Schema();
  struct Case {
    const char* metric;
    const char* unit;
    bool isSigned;
    bool integer;
  };
  const std::vector<Case> cases = {
      {"drift_ms", "ms", true, false},
      {"exit_code", "code", true, false},
      {"frames_count", "count", false, true},
      {"peak_memory_bytes", "bytes", false, true},
      {"camera_fps", "frames/second", false, false},
      {"bitrate_kbps", "kilobits/second", false, false},
      {"download_mbps", "megabits/second", false, false},
      {"period_ms", "ms", false, false},
      {"gpu_name", "code", false, false},
      {"count", "code", false, false},
      {"ms_count", "count", false, true},
  };
  for (const auto& c : cases) {
    // Units follow from the name's suffix: _ms gives ms, _count and _bytes give unsigned integers,
    // and _fps, _kbps and _mbps give rates. Any other name, including plain count, gets the unit
    // code. ms_count takes count, so the last suffix decides. drift_ms and exit_code are signed
    // while period_ms is not.
    EXPECT_EQ(contract::MetricRule(document, c.metric),
              (json{{"type", "number"}, {"unit", c.unit}, {"signed", c.isSigned}, {"integer", c.integer}}))
        << c.metric;
  }
  // Registered matches only string members equal to the name, so the number 1 does not match the
  // text "1", and an empty array matches nothing.
  EXPECT_TRUE(contract::Registered(json{"a", 1, "b"}, "b"));
  EXPECT_FALSE(contract::Registered(json{"a", 1}, "1"));
  EXPECT_FALSE(contract::Registered(json::array(), ""));
}
