/*
 * Loads the embedded contract once, checks that it agrees with itself, then validates observation
 * values against it. The self-check requires nonblank outcome and definition texts. It also
 * requires each measurement to have a whole version from 1 to the safe-integer limit, with each
 * earlier version kept under its decimal key, and benchmark variants to name benchmark
 * measurements. The validators call Schema() and read bounds, blank code points, patterns and unit
 * rules from it.
 */
#include "telemetry/TelemetryContract.h"

#include <cmath>
#include <regex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "util/BoundedJson.h"

namespace pexon::telemetry::contract {

using nlohmann::json;

namespace {

// --- self-check -------------------------------------------------------------------------------

const json::object_t& ObjectOf(const json& value) {
  // Structural misuse: let the JSON library report a wrong type.
  return value.get_ref<const json::object_t&>();
}

// Linear scan of blank_code_points; entries that are not integers never match. AllBlank and
// BoundedText call it once per code point.
bool BlankIn(const json& document, char32_t codePoint) {
  for (const json& blank : document.at("blank_code_points")) {
    if (blank.is_number_integer() && blank.get<std::int64_t>() == static_cast<std::int64_t>(codePoint)) {
      return true;
    }
  }
  return false;
}

bool AllBlank(const json& document, std::string_view text) {
  for (char32_t codePoint : CodePoints(text)) {
    if (!BlankIn(document, codePoint)) return false;
  }
  return true;  // an empty text is blank too
}

// Invalid UTF-8 in a definition text throws std::invalid_argument from CodePoints rather than
// logic_error.
void RequireDefinitionText(const json& document, const json& value) {
  if (!value.is_string()) throw std::logic_error("performance definition must contain text");
  if (AllBlank(document, value.get_ref<const std::string&>())) {
    throw std::logic_error("performance definition must not be blank");
  }
}

// Each element is compared by JSON equality with the elements before it; an element that is not
// text, is empty, or repeats an earlier one fails.
void RequireCategories(const json& list) {
  if (!list.is_array()) throw std::logic_error("performance definition categories must be arrays");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json& name = list[i];
    bool repeated = false;
    for (std::size_t j = 0; j < i && !repeated; ++j) repeated = list[j] == name;
    if (!name.is_string() || name.get_ref<const std::string&>().empty() || repeated) {
      throw std::logic_error("performance definition category must be unique nonempty text");
    }
  }
}

void CheckDefinition(const json& document, const json& definition) {
  // at() throws when any of these members is missing, so each definition must carry all six.
  for (const char* member : {"owner", "purpose", "start", "finish", "success", "exclusions"}) {
    RequireDefinitionText(document, definition.at(member));
  }
  const json& destination = definition.at("destination");
  if (!destination.is_string() ||
      !document.at("destinations").contains(destination.get_ref<const std::string&>())) {
    throw std::logic_error("performance definition destination must be registered");
  }
  RequireCategories(definition.at("metrics"));
  RequireCategories(definition.at("dimensions"));
  const json& version = definition.at("version");
  if (!version.is_number()) throw std::logic_error("performance definition version must be an integer");
  const double value = version.get<double>();
  const double safe = document.at("limits").at("safe_integer").get<double>();
  // The version must be whole and between 1 and the safe-integer limit: 2.0 passes, 2.5 and 0
  // fail. This range also keeps the cast in VersionOf exact.
  if (!std::isfinite(value) || value != std::trunc(value) || value < 1 || value > safe) {
    throw std::logic_error("performance definition version must be a positive exact integer");
  }
}

// Meaningful only after CheckDefinition has passed; the double is cast straight to an unsigned
// integer.
std::uint64_t VersionOf(const json& definition) {
  return static_cast<std::uint64_t>(definition.at("version").get<double>());
}

// --- rules ------------------------------------------------------------------------------------

bool EndsWith(std::string_view text, std::string_view suffix) {
  // The length test guards substr, which would throw for a suffix longer than the text.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The contract's tables are never destroyed: a journal writer that shutdown gave up on may still
// read them while the process runs its exit-time destructors.
const std::regex& IdentifierPattern() {
  // Compiled once, on first use, from the contract's identifier_pattern with ECMAScript syntax;
  // building it calls Schema().
  static const std::regex& pattern =
      *new std::regex(Schema().at("identifier_pattern").get<std::string>(), std::regex::ECMAScript);
  return pattern;
}

const std::regex& TimestampPattern() {
  static const std::regex& pattern =
      *new std::regex(Schema().at("occurred_at_pattern").get<std::string>(), std::regex::ECMAScript);
  return pattern;
}

// No digit check: the caller must first match a pattern that puts ASCII digits at these positions.
int Digits(const std::string& text, std::size_t from, std::size_t count) {
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A year divisible by 100 is leap only when it is also divisible by 400. Month must be 1 to 12,
  // since it indexes kDays.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

namespace detail {

void Check(const json& document) {
  for (const auto& [name, text] : ObjectOf(document.at("outcomes"))) {
    RequireDefinitionText(document, text);
  }

  // A missing historical_measurements member reads as an empty history, and a measurement without
  // history reads as having no earlier versions.
  static const json kNoHistory = json::object();
  const json& history = document.contains("historical_measurements")
                            ? document.at("historical_measurements")
                            : kNoHistory;
  if (!history.is_object()) throw std::logic_error("performance definition history must be an object");

  const json& measurements = document.at("measurements");
  const json::object_t& current = ObjectOf(measurements);
  // Each history entry must name a current measurement and hold an object of versions.
  for (const auto& [name, versions] : history.items()) {
    if (!current.count(name) || !versions.is_object()) {
      throw std::logic_error("performance definition history requires a registered measurement");
    }
  }

  for (const auto& [name, definition] : current) {
    CheckDefinition(document, definition);
    // CheckDefinition runs first, so VersionOf reads a validated version.
    const std::uint64_t version = VersionOf(definition);
    const auto found = history.find(name);
    const json& earlier = found != history.end() ? *found : kNoHistory;
    // Exactly version - 1 entries are required: version 3 needs keys "1" and "2". A key named
    // otherwise, such as "01", makes the at() below throw.
    if (earlier.size() != version - 1) {
      throw std::logic_error("performance definition history must contain every prior version");
    }
    for (std::uint64_t i = 1; i < version; ++i) {
      const json& old = earlier.at(std::to_string(i));
      CheckDefinition(document, old);
      if (VersionOf(old) != i) {
        throw std::logic_error("performance historical version does not match its key");
      }
    }
  }

  // Optional; each variant key must name a current measurement whose destination is exactly
  // benchmark.
  if (document.contains("benchmark_variants")) {
    const json& variants = document.at("benchmark_variants");
    if (!variants.is_object()) {
      throw std::logic_error("benchmark variants require a registered benchmark measurement");
    }
    for (const auto& [name, kinds] : variants.items()) {
      const auto it = current.find(name);
      if (it == current.end() || it->second.at("destination") != "benchmark") {
        throw std::logic_error("benchmark variants require a registered benchmark measurement");
      }
    }
  }
}

json ParseChecked(std::string_view text) {
  json document = pexon::util::ParseBoundedJson(text);
  Check(document);
  return document;
}

}  // namespace detail

const json& Schema() {
  // A throwing initialiser leaves the static uninitialised, so the next call tries again.
  static const json& document = *new json(detail::ParseChecked(kContractJson));
  return document;
}

const json& Definition(std::string_view measurement, std::optional<std::uint64_t> version) {
  const json& document = Schema();
  const json& measurements = document.at("measurements");
  const auto found = measurements.find(std::string(measurement));
  if (found == measurements.end()) throw std::invalid_argument("unknown performance measurement");
  // With no version, or the current one, the current definition is returned; asking for 1 when the
  // current version is 3 looks up history key "1".
  if (!version || *version == VersionOf(*found)) return *found;

  const auto history = document.find("historical_measurements");
  if (history != document.end()) {
    const auto versions = history->find(std::string(measurement));
    if (versions != history->end()) {
      const auto old = versions->find(std::to_string(*version));
      if (old != versions->end()) return *old;
    }
  }
  throw std::invalid_argument("unknown performance measurement version");
}

std::u32string CodePoints(std::string_view text) {
  std::u32string result;
  // Each code point takes at least one byte, so the byte count bounds the result.
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      result.push_back(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes 80 to BF, reach the else branch
    // and are refused.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
      throw std::invalid_argument("performance text contains invalid UTF-8");
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end never reads
    // past the text.
    if (text.size() - i < length) throw std::invalid_argument("performance text contains truncated UTF-8");
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) {
        throw std::invalid_argument("performance text contains invalid UTF-8 continuation");
      }
      // Worked example: C3 A9 starts with value 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
      value = (value << 6) | (next & 0x3F);
    }
    // smallest refuses overlong forms such as E0 80 80, which decodes to 0. The other tests refuse
    // values past U+10FFFF and UTF-16 surrogates.
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      throw std::invalid_argument("performance text contains invalid Unicode scalar value");
    }
    result.push_back(value);
    i += length;
  }
  return result;
}

bool Whitespace(char32_t codePoint) { return BlankIn(Schema(), codePoint); }

std::string BoundedText(const json& value, std::string_view limit, bool refuseBlank) {
  const json& document = Schema();
  if (!value.is_string()) throw std::invalid_argument("performance text must be a string");
  const std::string& text = value.get_ref<const std::string&>();
  const std::u32string codePoints = CodePoints(text);
  // The bound counts code points, not bytes: "é" counts as one although it takes two bytes.
  const auto bound = document.at("limits").at(std::string(limit)).get<std::uint64_t>();
  bool blank = true;
  for (char32_t codePoint : codePoints) {
    if (!BlankIn(document, codePoint)) {
      blank = false;
      break;
    }
  }
  // Empty text is refused whatever refuseBlank says; blank but nonempty text passes unless
  // refuseBlank is set.
  if (codePoints.empty() || codePoints.size() > bound || (refuseBlank && blank)) {
    throw std::invalid_argument("performance text is empty, blank or over its code-point bound");
  }
  return text;
}

double Number(const json& value, bool allowNegative, bool requireInteger) {
  if (!value.is_number()) throw std::invalid_argument("performance measurement must be a number");
  const double number = value.get<double>();
  // The safe-integer bound applies only with requireInteger, and to the magnitude, so it limits
  // negative integers too. For example, 3.5 fails only with requireInteger, and -2 fails only
  // without allowNegative.
  const double safe = Schema().at("limits").at("safe_integer").get<double>();
  if (!std::isfinite(number) || (!allowNegative && number < 0) ||
      (requireInteger && (number != std::trunc(number) || std::fabs(number) > safe))) {
    throw std::invalid_argument("performance measurement is nonfinite, negative or an inexact integer");
  }
  return number;
}

// Entries of allowed that are not text are ignored, and an empty object always passes.
void ExactFields(const json& value, const json& allowed) {
  if (!value.is_object()) throw std::invalid_argument("performance value must be an object");
  for (const auto& [name, member] : value.items()) {
    bool known = false;
    for (const json& candidate : allowed) {
      if (candidate.is_string() && candidate.get_ref<const std::string&>() == name) {
        known = true;
        break;
      }
    }
    if (!known) throw std::invalid_argument("unknown performance field: " + name);
  }
}

std::string Identifier(const json& value) {
  const std::regex& pattern = IdentifierPattern();
  // regex_match must cover the whole text.
  if (!value.is_string() || !std::regex_match(value.get_ref<const std::string&>(), pattern)) {
    throw std::invalid_argument("performance identifier is invalid");
  }
  return value.get<std::string>();
}

std::string Timestamp(const json& value) {
  const std::regex& pattern = TimestampPattern();
  if (!value.is_string() || !std::regex_match(value.get_ref<const std::string&>(), pattern)) {
    throw std::invalid_argument("occurred_at must be an ISO UTC timestamp");
  }
  const std::string& text = value.get_ref<const std::string&>();
  // Fixed offsets of a YYYY-MM-DDTHH:MM:SS layout.
  const int year = Digits(text, 0, 4);
  const int month = Digits(text, 5, 2);
  const int day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2);
  const int minute = Digits(text, 14, 2);
  const int second = Digits(text, 17, 2);
  // Month is tested before DaysInMonth runs, which keeps its table index in range. Seconds stop at
  // 59, so a leap second is refused, and day 29 of month 2 passes only in leap years.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    throw std::invalid_argument("occurred_at has invalid UTC date/time ranges");
  }
  return text;
}

bool Registered(const json& array, std::string_view text) {
  for (const json& element : array) {
    if (element.is_string() && element.get_ref<const std::string&>() == text) return true;
  }
  return false;
}

json MetricRule(const json& document, std::string_view metric) {
  // The contract's default unit applies when no suffix matches.
  std::string unit = document.at("default_metric_unit").get<std::string>();
  // Object members iterate in ascending byte order of the suffixes.
  for (const auto& [suffix, suffixUnit] : document.at("metric_unit_suffixes").items()) {
    // The first matching suffix in byte order wins, not the longest one.
    if (EndsWith(metric, suffix)) {
      unit = suffixUnit.get<std::string>();
      break;
    }
  }
  bool integer = false;
  // No break here: any matching integer suffix makes the metric an integer.
  for (const json& suffix : document.at("integer_metric_suffixes")) {
    if (suffix.is_string() && EndsWith(metric, suffix.get_ref<const std::string&>())) integer = true;
  }
  return json{{"type", "number"},
              {"unit", unit},
              {"signed", Registered(document.at("signed_metrics"), metric)},
              {"integer", integer}};
}

}  // namespace pexon::telemetry::contract
