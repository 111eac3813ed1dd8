/*
 * Checks the performance-observation contract end to end. ParseObservation turns a JSON line into
 * a PerformanceObservation and refuses bad input with std::invalid_argument. The routine,
 * destination and retained parsers add rules on top of it, and ParseSource checks the shared
 * context. Serialize* writes records back in one canonical form. Refusals are compared by exact
 * message through Failure, and several tables pin which rule reports first when a line breaks more
 * than one. Round-trip cases fix the written form byte for byte: sorted keys, whole numbers as
 * floats, and measurement_version always present.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "telemetry/PerformanceObservation.h"

namespace telemetry = pexon::telemetry;
namespace contract = pexon::telemetry::contract;
using contract::ObservationOrigin;
using nlohmann::json;

namespace {

// Turns the outcome of a call into one string so EXPECT_EQ can compare refusals. An
// invalid_argument gives its bare message. Any other std::exception is prefixed, so a wrong
// exception type can never match an expected message. No exception gives a fixed marker text.
// Exceptions not derived from std::exception are not caught and fail the test directly.
template <typename Call>
std::string Failure(Call&& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("unexpected exception: ") + e.what();
  }
  return "(no exception)";
}

// A complete, valid source object written in the exact key order and number form that
// SerializeSource produces, so tests can compare dump() output with this text byte for byte. Its
// distinct_id is null, which covers the case where no identity is present.
constexpr const char* kSource =
    R"({"context":{"app":"desktop","app_version":"1.2.3","arch":"x64","build_number":42,"environment":"test","os_version":"Debian 12","platform":"linux"},"distinct_id":null})";

// Builds a retained-journal shape: the record line plus the shared source under "source", which is
// what ParseRetained expects. The line must parse to a JSON object for the key assignment to work.
json WithSource(const std::string& line) {
  json value = json::parse(line);
  value["source"] = json::parse(kSource);
  return value;
}

}  // namespace

// --- parsing ------------------------------------------------------------------------------------

struct RefusedObservation {
  // A raw pointer into text owned elsewhere. Every row's text must outlive the table, so the
  // longCategory row depends on longCategory staying alive through the loop.
  const char* line;
  // True parses the line as a start record, where an outcome is forbidden. False parses it as a
  // terminal record, where a known outcome is required.
  bool start;
  // Decides which version applies when measurement_version is absent; see
  // MissingVersionDependsOnOrigin.
  ObservationOrigin origin;
  // Compared verbatim with the exception text, so any change to wording in the parser must be
  // mirrored here.
  std::string message;
};

// Each row is parsed on its own, and the expected message is that of the first rule the line
// breaks. The last rows pin this order: an unknown top-level field is reported before an unknown
// measurement, a bad operation_id before a bad outcome, and an unknown metric before missing
// recording ids.
TEST(ObservationParse, RefusesWithTheFirstBrokenRule) {
  const auto S = ObservationOrigin::Submitted;
  const auto R = ObservationOrigin::Retained;
  const std::string number = "performance measurement must be a number";
  const std::string range = "performance measurement is nonfinite, negative or an inexact integer";
  const std::string identifier = "performance identifier is invalid";
  const std::string category = "performance dimension must be a bounded category";
  const std::string queue = "queue health requires an immutable cumulative snapshot without elapsed time";
  const std::string duration = "interrupted observations cannot invent elapsed duration";
  // Built by concatenation to give a reason of 129 characters. That is one more than the
  // 128-character reason accepted in AcceptsTheRecordsTheContractAllows, so this is the shortest
  // reason that is refused.
  const std::string longCategory = std::string(R"({"measurement":"scene_assets","operation_id":"a","outcome":"success","dimensions":{"reason":")") +
                                   std::string(129, 'r') + "\"}}";
  // Numeric fields split into two messages. A value of the wrong JSON type, such as "2" or "12",
  // gives the number message. A number that is negative or fractional where an integer is
  // expected, such as version 1.5, frames_count 3.5 or period_ms -0.5, gives the range message. A
  // start refuses any outcome key, even null, while a terminal line without one reports an unknown
  // outcome.
  const std::vector<RefusedObservation> cases = {
      {R"([])", false, S, "performance value must be an object"},
      {R"("frame_spans")", true, S, "performance value must be an object"},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":"success","extra":1})", false, S,
       "unknown performance field: extra"},
      {R"({"source":{},"measurement":"frame_spans","operation_id":"a"})", true, S, "unknown performance field: source"},
      {R"({"operation_id":"a"})", true, S, "unknown performance measurement"},
      {R"({"measurement":"nope","operation_id":"a"})", true, S, "unknown performance measurement"},
      {R"({"measurement":5,"operation_id":"a"})", true, S, "unknown performance measurement"},
      {R"({"measurement":"startup","measurement_version":0,"operation_id":"a"})", true, S,
       "performance measurement version must be positive"},
      {R"({"measurement":"startup","measurement_version":-1,"operation_id":"a"})", true, S, range},
      {R"({"measurement":"startup","measurement_version":1.5,"operation_id":"a"})", true, S, range},
      {R"({"measurement":"startup","measurement_version":"2","operation_id":"a"})", true, S, number},
      {R"({"measurement":"startup","measurement_version":3,"operation_id":"a"})", true, S,
       "unknown performance measurement version"},
      {R"({"measurement":"frame_spans","measurement_version":2,"operation_id":"a"})", true, R,
       "unknown performance measurement version"},
      {R"({"measurement":"frame_spans"})", true, S, "performance operation_id is required"},
      {R"({"measurement":"frame_spans","operation_id":null})", true, S, identifier},
      {R"({"measurement":"frame_spans","operation_id":"a/b"})", true, S, identifier},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":"success"})", true, S,
       "performance start cannot contain a terminal outcome"},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":null})", true, S,
       "performance start cannot contain a terminal outcome"},
      {R"({"measurement":"frame_spans","operation_id":"a"})", false, S, "unknown performance outcome"},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":"done"})", false, S, "unknown performance outcome"},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":true})", false, S, "unknown performance outcome"},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":"success","observation_id":null})", false, S,
       identifier},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":"success","session_id":""})", false, S, identifier},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":"success","parent_operation_id":"a b"})", false, S,
       identifier},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":"success","occurred_at":"2024-01-01"})", false, S,
       "occurred_at must be an ISO UTC timestamp"},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":"success","occurred_at":"2023-02-29T00:00:00Z"})",
       false, S, "occurred_at has invalid UTC date/time ranges"},
      {R"({"measurement":"frame_spans","operation_id":"a","duration_ms":1})", true, S, duration},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":"interrupted","duration_ms":0})", false, S,
       duration},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":"success","duration_ms":-1})", false, S, range},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":"success","duration_ms":"1"})", false, S, number},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":"success","metrics":{"frames_count":3.5}})", false,
       S, range},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":"success","metrics":{"frames_count":-1}})", false,
       S, range},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":"success","metrics":{"period_ms":-0.5}})", false,
       S, range},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":"success","metrics":{"period_ms":"12"}})", false,
       S, number},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":"success","metrics":{"drift_ms":1}})", false, S,
       "unknown performance field: drift_ms"},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":"success","metrics":[]})", false, S,
       "performance value must be an object"},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":"success","dimensions":null})", false, S,
       "performance value must be an object"},
      {R"({"measurement":"frame_spans","operation_id":"a","outcome":"success","dimensions":{"stage":"x"}})", false, S,
       "unknown performance field: stage"},
      {R"({"measurement":"scene_assets","operation_id":"a","outcome":"success","dimensions":{"reason":""}})", false, S,
       category},
      {longCategory.c_str(), false, S, category},
      {R"({"measurement":"scene_assets","operation_id":"a","outcome":"success","dimensions":{"reason":1}})", false, S,
       category},
      {R"({"measurement":"scene_assets","operation_id":"a","outcome":"success","dimensions":{"reason":null}})", false,
       S, category},
      {R"({"measurement":"scene_assets","operation_id":"a","outcome":"success","dimensions":{"reason":"a/b"}})", false,
       S, category},
      // A retained camera_delivery line without a version follows version 1, which lacks windows_count.
      {R"({"measurement":"camera_delivery","operation_id":"a","outcome":"success","metrics":{"windows_count":1}})",
       false, R, "unknown performance field: windows_count"},
      {R"({"measurement":"recording_part","operation_id":"a","outcome":"success","recording_id":"r"})", false, S,
       "recording measurement requires recording_id and part_id"},
      {R"({"measurement":"recording_encoder","operation_id":"a","part_id":"p"})", true, S,
       "recording measurement requires recording_id and part_id"},
      // The first failing rule wins.
      {R"({"measurement":"nope","operation_id":"a","zzz":1})", true, S, "unknown performance field: zzz"},
      {R"({"measurement":"frame_spans","operation_id":"a b","outcome":"done"})", false, S, identifier},
      {R"({"measurement":"recording_part","operation_id":"a","outcome":"success","metrics":{"x_count":1}})", false, S,
       "unknown performance field: x_count"},
  };
  // Streams the failing line into the assertion output so a broken row can be found in the table.
  for (const auto& c : cases) {
    EXPECT_EQ(Failure([&] { contract::ParseObservation(json::parse(c.line), c.start, c.origin); }), c.message)
        << c.line;
  }
}

// The good record is the accepted snapshot. Each change below removes exactly one of its required
// properties: the fixed "native" queue dimension, the absence of duration_ms, a success outcome,
// observation_id, occurred_at, or non-empty metrics. Every one of those changes must produce the
// same queue message.
TEST(ObservationParse, QueueHealthMustBeAnImmutableSnapshot) {
  const json good = json::parse(
      R"({"measurement":"telemetry_queue_health","operation_id":"stream","observation_id":"o1","occurred_at":"2024-05-01T07:08:09.045Z","outcome":"success","metrics":{"issue_total_count":7},"dimensions":{"queue":"native"}})");
  const auto record = contract::ParseObservation(good, false, ObservationOrigin::Submitted);
  // Metrics are stored as doubles, so the integer 7 in the line reads back as 7.0.
  EXPECT_EQ(record.metrics->at("issue_total_count"), 7.0);

  const std::string message = "queue health requires an immutable cumulative snapshot without elapsed time";
  const std::vector<std::function<void(json&)>> changes = {
      [](json& v) { v["dimensions"]["queue"] = "elsewhere"; },
      [](json& v) { v["dimensions"]["queue"] = true; },
      [](json& v) { v.erase("dimensions"); },
      [](json& v) { v["duration_ms"] = 0; },
      [](json& v) { v["outcome"] = "failure"; },
      [](json& v) { v.erase("observation_id"); },
      [](json& v) { v.erase("occurred_at"); },
      [](json& v) { v["metrics"] = json::object(); },
      [](json& v) { v.erase("metrics"); },
  };
  // Each change is applied to a fresh copy of good, so only one rule is broken per parse.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    json value = good;
    changes[i](value);
    EXPECT_EQ(Failure([&] { contract::ParseObservation(value, false, ObservationOrigin::Submitted); }), message)
        << "change " << i;
  }
  // A start form of the snapshot is also refused with the queue message rather than a
  // start-specific one, so queue health can only arrive as a terminal record.
  json start = good;
  start.erase("outcome");
  EXPECT_EQ(Failure([&] { contract::ParseObservation(start, true, ObservationOrigin::Submitted); }), message);
}

// Each row pairs a line with its kind; only the text "start" parses as a start. The rows show that
// interrupted needs no duration, and that cancelled may carry duration 0 and empty metrics. They
// also show that drift_ms and exit_code may be negative, so sign rules apply per metric.
// Dimensions may hold booleans or free text with spaces and punctuation, and startup accepts an
// explicit version 1.
TEST(ObservationParse, AcceptsTheRecordsTheContractAllows) {
  const auto S = ObservationOrigin::Submitted;
  const char* accepted[][2] = {
      {R"({"measurement":"frame_spans","operation_id":"w1"})", "start"},
      {R"({"measurement":"camera_recovered","operation_id":"o","outcome":"interrupted"})", "terminal"},
      {R"({"measurement":"camera_recovered","operation_id":"o","outcome":"cancelled","duration_ms":0,"metrics":{}})",
       "terminal"},
      {R"({"measurement":"av_sync_problem","operation_id":"o","outcome":"failure","metrics":{"drift_ms":-12.5,"underflow_count":0}})",
       "terminal"},
      {R"({"measurement":"service_readiness","operation_id":"o","outcome":"failure","metrics":{"exit_code":-9}})",
       "terminal"},
      {R"j({"measurement":"camera_delivery","operation_id":"o","outcome":"success","dimensions":{"camera_format":"1280x720 (MJPEG)","gpu_name":"Apple M2 Pro, 10-core: v1.0+"}})j",
       "terminal"},
      {R"({"measurement":"frame_spans","operation_id":"o","outcome":"success","dimensions":{"recording":true,"gpu_timing":false},"metrics":{"frames_count":9007199254740991,"period_ms":0.25}})",
       "terminal"},
      {R"({"measurement":"startup","measurement_version":1,"operation_id":"o","outcome":"timeout","duration_ms":3.5})",
       "terminal"},
  };
  for (const auto& [line, kind] : accepted) {
    EXPECT_NO_THROW(contract::ParseObservation(json::parse(line), std::string(kind) == "start", S)) << line;
  }
  // A reason of exactly 128 characters is accepted, so the bound is inclusive; the 129-character
  // row above is the matching refusal.
  json longest = json::parse(R"({"measurement":"scene_assets","operation_id":"a","outcome":"success"})");
  longest["dimensions"]["reason"] = std::string(128, 'r');
  EXPECT_NO_THROW(contract::ParseObservation(longest, false, S));
}

// When measurement_version is absent, a submitted camera_delivery line takes version 2 and a
// retained one takes version 1. An explicit version wins regardless of origin.
TEST(ObservationParse, MissingVersionDependsOnOrigin) {
  const json line = json::parse(R"({"measurement":"camera_delivery","operation_id":"a"})");
  EXPECT_EQ(contract::ParseObservation(line, true, ObservationOrigin::Submitted).measurement_version, 2u);
  EXPECT_EQ(contract::ParseObservation(line, true, ObservationOrigin::Retained).measurement_version, 1u);
  json explicitVersion = line;
  explicitVersion["measurement_version"] = 1;
  EXPECT_EQ(contract::ParseObservation(explicitVersion, true, ObservationOrigin::Submitted).measurement_version, 1u);
}

// An empty metrics object is kept as an engaged but empty optional, and absent dimensions stay
// nullopt. Serialisation preserves both: it writes "metrics":{}, omits dimensions, and adds
// measurement_version 1 even though the input did not carry it.
TEST(ObservationParse, EmptyMetricsStayPresentAndAbsentStaysAbsent) {
  const auto withEmpty = contract::ParseObservation(
      json::parse(R"({"measurement":"camera_keying_failed","operation_id":"a","outcome":"failure","metrics":{}})"), false,
      ObservationOrigin::Submitted);
  ASSERT_TRUE(withEmpty.metrics.has_value());
  EXPECT_TRUE(withEmpty.metrics->empty());
  EXPECT_FALSE(withEmpty.dimensions.has_value());
  EXPECT_EQ(contract::SerializeObservation(withEmpty).dump(),
            R"({"measurement":"camera_keying_failed","measurement_version":1,"metrics":{},"operation_id":"a","outcome":"failure"})");
}

// Each measurement here is bound to one destination: av_sync_problem to sentry, scene_assets to
// posthog and preview_transport to benchmark. ParseRoutineObservation accepts only PostHog-bound
// measurements. ParseDestinationObservation takes the destination name and refuses any mismatch,
// including unknown and empty names.
TEST(ObservationParse, DestinationsAreEnforced) {
  const json sentry = json::parse(R"({"measurement":"av_sync_problem","operation_id":"a","outcome":"failure","metrics":{"drift_ms":-3}})");
  const json posthog = json::parse(R"({"measurement":"scene_assets","operation_id":"a","outcome":"success"})");
  const json benchmark = json::parse(R"({"measurement":"preview_transport","operation_id":"a","outcome":"success"})");
  const auto S = ObservationOrigin::Submitted;

  EXPECT_NO_THROW(contract::ParseRoutineObservation(posthog, false, S));
  EXPECT_EQ(Failure([&] { contract::ParseRoutineObservation(sentry, false, S); }),
            "native journal requires the PostHog destination");
  EXPECT_EQ(Failure([&] { contract::ParseRoutineObservation(benchmark, false, S); }),
            "native journal requires the PostHog destination");

  EXPECT_EQ(contract::ParseDestinationObservation(sentry, "sentry").metrics->at("drift_ms"), -3.0);
  EXPECT_NO_THROW(contract::ParseDestinationObservation(benchmark, "benchmark"));
  const std::string wrong = "performance measurement has the wrong destination";
  EXPECT_EQ(Failure([&] { contract::ParseDestinationObservation(sentry, "posthog"); }), wrong);
  EXPECT_EQ(Failure([&] { contract::ParseDestinationObservation(sentry, "email"); }), wrong);
  EXPECT_EQ(Failure([&] { contract::ParseDestinationObservation(sentry, ""); }), wrong);
  // Destination observations are terminal records: a start is refused by the parser first.
  json start = sentry;
  start.erase("outcome");
  // The missing-outcome check fires before the destination check, so the message concerns the
  // outcome even though "sentry" is the right destination.
  EXPECT_EQ(Failure([&] { contract::ParseDestinationObservation(start, "sentry"); }), "unknown performance outcome");
}

// --- JSON form ----------------------------------------------------------------------------------

TEST(ObservationJson, RecordsRoundTripToTheExactLine) {
  // Every line is already in canonical form, with sorted keys, floats written with a fraction, and
  // version present. Parsing and then serialising must reproduce each one exactly, including a
  // 32-character operation_id and identifiers containing ':' or '.'.
  const std::vector<std::string> lines = {
      R"({"measurement":"frame_spans","measurement_version":1,"operation_id":"w1"})",
      R"({"dimensions":{"camera_backend":"avfoundation","trigger":"frame"},"duration_ms":1250.0,"measurement":"camera_recovered","measurement_version":1,"metrics":{"retries_count":3.0,"time_to_recover_ms":1250.0},"observation_id":"obs-1","occurred_at":"2024-05-01T07:08:09.045Z","operation_id":"0123456789abcdef0123456789abcdef","outcome":"success","parent_operation_id":"parent:1","session_id":"s.1"})",
      R"({"dimensions":{"gpu_timing":false,"recording":true,"unaccounted_high":false},"measurement":"frame_spans","measurement_version":1,"metrics":{"frames_count":300.0,"loop_fps":29.971,"period_ms":10009.5},"operation_id":"w2","outcome":"success"})",
      R"({"dimensions":{"encoder":"libx264"},"measurement":"recording_part","measurement_version":1,"metrics":{},"operation_id":"op","outcome":"failure","part_id":"p1","recording_id":"r1"})",
      R"({"duration_ms":0.125,"measurement":"startup","measurement_version":1,"operation_id":"boot","outcome":"timeout"})",
      R"({"measurement":"startup","measurement_version":2,"operation_id":"boot","outcome":"interrupted"})",
  };
  for (const auto& line : lines) {
    const json value = json::parse(line);
    // A line counts as a start exactly when it has no outcome key, which matches the parser's own
    // start rule.
    const bool start = !value.contains("outcome");
    const auto record = contract::ParseObservation(value, start, ObservationOrigin::Submitted);
    EXPECT_EQ(contract::SerializeObservation(record).dump(), line);
  }
}

// The input keys are unordered and its numbers are integers. The output must list keys in sorted
// order and write 12 as 12.0 and 5 as 5.0.
TEST(ObservationJson, WholeNumbersAreWrittenAsFloats) {
  const auto record = contract::ParseObservation(
      json::parse(R"({"outcome":"success","operation_id":"op","measurement":"camera_keying_recovered","duration_ms":12,"metrics":{"time_to_recover_ms":5},"measurement_version":1})"),
      false, ObservationOrigin::Submitted);
  EXPECT_EQ(contract::SerializeObservation(record).dump(),
            R"({"duration_ms":12.0,"measurement":"camera_keying_recovered","measurement_version":1,"metrics":{"time_to_recover_ms":5.0},"operation_id":"op","outcome":"success"})");

  // Built directly in code rather than parsed, to show that serialisation gives the same float
  // form and key order for values set by hand.
  telemetry::PerformanceObservation built;
  built.measurement = "camera_recovered";
  built.measurement_version = 1;
  built.operation_id = "o";
  built.outcome = "success";
  built.duration_ms = 12;
  built.metrics = std::map<std::string, double>{{"time_to_recover_ms", 12}, {"retries_count", 0}};
  built.dimensions = std::map<std::string, telemetry::DimensionValue>{{"trigger", std::string("frame")},
                                                                       {"camera_backend", std::string("x")}};
  EXPECT_EQ(contract::SerializeObservation(built).dump(),
            R"({"dimensions":{"camera_backend":"x","trigger":"frame"},"duration_ms":12.0,"measurement":"camera_recovered","measurement_version":1,"metrics":{"retries_count":0.0,"time_to_recover_ms":12.0},"operation_id":"o","outcome":"success"})");
  // Parsing the serialised record must yield a record equal to the original under operator==.
  EXPECT_EQ(contract::ParseObservation(contract::SerializeObservation(built), false, ObservationOrigin::Submitted),
            built);
}

// Key joins measurement and operation_id with '|'; the other fields are left unset here.
TEST(ObservationJson, KeyJoinsMeasurementAndOperation) {
  telemetry::PerformanceObservation record;
  record.measurement = "frame_spans";
  record.operation_id = "abc";
  EXPECT_EQ(record.Key(), "frame_spans|abc");
}

// --- sources and retained records ---------------------------------------------------------------

TEST(ObservationSource, ParsesAndSerialisesTheCommonContext) {
  // build_number is read as an unsigned integer, and a null distinct_id becomes an empty optional.
  const auto source = contract::ParseSource(json::parse(kSource));
  EXPECT_EQ(source.context.app_version, "1.2.3");
  EXPECT_EQ(source.context.build_number, 42u);
  EXPECT_EQ(source.context.platform, "linux");
  EXPECT_EQ(source.context.environment, "test");
  EXPECT_FALSE(source.distinct_id.has_value());
  EXPECT_EQ(contract::SerializeSource(source).dump(), kSource);

  // A non-ASCII identity must survive the round trip. Here the serialised form is compared as a
  // JSON value rather than as dumped text.
  json withIdentity = json::parse(kSource);
  withIdentity["distinct_id"] = "user-\u00e9";
  const auto identified = contract::ParseSource(withIdentity);
  EXPECT_EQ(identified.distinct_id, std::optional<std::string>("user-\u00e9"));
  EXPECT_EQ(contract::SerializeSource(identified), withIdentity);
}

// Each mutation is applied to a fresh copy of kSource, so one rule is broken per case. A category
// field with a non-string value, such as platform 1, reports the category message. A free-text
// field, such as arch 64, reports the string message instead. A value made only of spaces and a
// no-break space counts as blank. os_version is refused above 128 code points and distinct_id
// above 320.
TEST(ObservationSource, RefusesBrokenSources) {
  const std::string fields = "performance context requires registered common fields";
  const std::string category = "performance context category is invalid";
  const std::string bounded = "performance text is empty, blank or over its code-point bound";
  const std::string range = "performance measurement is nonfinite, negative or an inexact integer";
  const std::vector<std::pair<std::function<void(json&)>, std::string>> cases = {
      {[](json& s) { s = json::array(); }, "performance value must be an object"},
      {[](json& s) { s.erase("distinct_id"); }, "performance source requires context and distinct_id"},
      {[](json& s) { s.erase("context"); }, "performance source requires context and distinct_id"},
      {[](json& s) { s["extra"] = 1; }, "unknown performance field: extra"},
      {[](json& s) { s["context"] = "desktop"; }, "performance value must be an object"},
      {[](json& s) { s["context"].erase("environment"); }, fields},
      {[](json& s) { s["context"]["device"] = "x"; }, "unknown performance field: device"},
      {[](json& s) { s["context"]["app"] = "mobile"; }, category},
      {[](json& s) { s["context"]["platform"] = "beos"; }, category},
      {[](json& s) { s["context"]["platform"] = 1; }, category},
      {[](json& s) { s["context"]["environment"] = "staging"; }, category},
      {[](json& s) { s["context"]["app_version"] = ""; }, bounded},
      {[](json& s) { s["context"]["os_version"] = std::string(129, 'v'); }, bounded},
      {[](json& s) { s["context"]["arch"] = " \u00a0"; }, bounded},
      {[](json& s) { s["context"]["arch"] = 64; }, "performance text must be a string"},
      {[](json& s) { s["context"]["build_number"] = -1; }, range},
      {[](json& s) { s["context"]["build_number"] = 1.5; }, range},
      {[](json& s) { s["context"]["build_number"] = "42"; }, "performance measurement must be a number"},
      {[](json& s) { s["distinct_id"] = ""; }, bounded},
      {[](json& s) { s["distinct_id"] = std::string(321, 'd'); }, bounded},
      {[](json& s) { s["distinct_id"] = 7; }, "performance text must be a string"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json source = json::parse(kSource);
    cases[i].first(source);
    EXPECT_EQ(Failure([&] { contract::ParseSource(source); }), cases[i].second) << "case " << i;
  }
  // Exactly 320 characters of distinct_id and 128 of os_version are accepted, so both bounds are
  // inclusive.
  json longest = json::parse(kSource);
  longest["distinct_id"] = std::string(320, 'd');
  longest["context"]["os_version"] = std::string(128, 'v');
  EXPECT_NO_THROW(contract::ParseSource(longest));
}

// A retained line is the record's fields plus a "source" object. ParseRetained splits these into
// observation and source. SerializeRetained merges them back, with source landing at its sorted
// place after session_id.
TEST(ObservationRetained, RoundTripsAJournalLine) {
  const std::string line =
      std::string(R"({"dimensions":{"queue":"native"},"measurement":"telemetry_queue_health","measurement_version":1,"metrics":{"issue_total_count":3.0},"observation_id":"o1","occurred_at":"2024-05-01T07:08:09.045Z","operation_id":"stream","outcome":"success","session_id":"s1","source":)") +
      kSource + "}";
  const json value = json::parse(line);
  const auto retained = contract::ParseRetained(value, false);
  EXPECT_EQ(retained.observation.session_id, std::optional<std::string>("s1"));
  EXPECT_EQ(retained.source.context.os_version, "Debian 12");
  EXPECT_EQ(contract::SerializeRetained(retained).dump(), line);
  EXPECT_TRUE(value.contains("source"));  // the caller's value is left alone
  // The serialised observation on its own never carries the source; only SerializeRetained adds
  // it.
  EXPECT_FALSE(contract::SerializeObservation(retained.observation).contains("source"));
}

// With starts allowed, an outcome-less retained record is kept, and its version defaults to the
// retained value of 1. With starts disallowed, the same record fails on its outcome.
TEST(ObservationRetained, StartsOnlyWhenAllowed) {
  const json start = WithSource(R"({"measurement":"camera_recovered","operation_id":"o","observation_id":"b","session_id":"s"})");
  const auto kept = contract::ParseRetained(start, true);
  EXPECT_FALSE(kept.observation.outcome.has_value());
  EXPECT_EQ(kept.observation.measurement_version, 1u);
  EXPECT_EQ(Failure([&] { contract::ParseRetained(start, false); }), "unknown performance outcome");

  // With starts allowed, a record carrying an outcome is still a terminal record.
  const json terminal = WithSource(
      R"({"measurement":"camera_recovered","operation_id":"o","observation_id":"b","session_id":"s","outcome":"interrupted","occurred_at":"2024-05-01T07:08:09Z"})");
  // This occurred_at has no fractional seconds and is still accepted.
  EXPECT_EQ(contract::ParseRetained(terminal, true).observation.outcome, std::optional<std::string>("interrupted"));
}

// Every retained record needs a source, and a JSON array counts as having none. Both
// observation_id and session_id are required even for starts, and a terminal record additionally
// needs occurred_at, as the fifth case shows. A retained record must also be PostHog-bound, which
// is why av_sync_problem is refused.
TEST(ObservationRetained, RefusesIncompleteRecords) {
  const std::string identity = "retained performance identity and timestamp are required";
  const std::vector<std::tuple<json, bool, std::string>> cases = {
      {json::parse(R"({"measurement":"frame_spans","operation_id":"o"})"), true, "retained performance source is required"},
      {json::array(), true, "retained performance source is required"},
      {WithSource(R"({"measurement":"frame_spans","operation_id":"o","session_id":"s"})"), true, identity},
      {WithSource(R"({"measurement":"frame_spans","operation_id":"o","observation_id":"b"})"), true, identity},
      {WithSource(R"({"measurement":"frame_spans","operation_id":"o","observation_id":"b","session_id":"s","outcome":"success"})"),
       false, identity},
      {WithSource(R"({"measurement":"av_sync_problem","operation_id":"o","observation_id":"b","session_id":"s","outcome":"failure","occurred_at":"2024-05-01T07:08:09Z"})"),
       false, "native journal requires the PostHog destination"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [value, startsAllowed, message] = cases[i];
    // Structured bindings cannot be captured by lambdas before C++20, hence the init-captures.
    EXPECT_EQ(Failure([&value = value, allowed = startsAllowed] { contract::ParseRetained(value, allowed); }), message)
        << "case " << i;
  }
  // The source is checked before the record itself.
  json both = WithSource(R"({"measurement":"nope","operation_id":"o"})");
  // The record's measurement "nope" would be refused on its own, but the invalid app category in
  // the source is reported first.
  both["source"]["context"]["app"] = "web";
  EXPECT_EQ(Failure([&] { contract::ParseRetained(both, true); }), "performance context category is invalid");
}

// --- categories ---------------------------------------------------------------------------------

TEST(ObservationCategory, KeepsOnlyCategoryCharacters) {
  const std::string allowed300(300, 'a');
  // TelemetryCategory first drops every character outside letters, digits, space and _.:+,()-.
  // This removes non-ASCII text, NUL and newline. It then keeps at most largest characters, and
  // returns the fallback when nothing is left. For example, "ab/cd" with a limit of 3 loses '/' to
  // become "abcd", then is cut to "abc". Filtering before cutting is why the result is not "ab".
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"Apple M2 Pro/Max", 128, "Apple M2 ProMax"},
      {"\u00e9\u00e8\u4e2d", 128, "unknown"},
      {"", 128, "unknown"},
      {std::string("a\0b", 3), 128, "ab"},
      {allowed300, 128, std::string(128, 'a')},
      {"_.:+, ()-", 128, "_.:+, ()-"},
      {"1280x720 (MJPEG)\n", 128, "1280x720 (MJPEG)"},
      {"ab/cd", 3, "abc"},
      {"caf\u00e9 au lait", 128, "caf au lait"},
  };
  for (const auto& [text, largest, expected] : cases) {
    EXPECT_EQ(telemetry::TelemetryCategory(text, largest, "unknown"), expected) << text;
  }
  // Whatever the input, the result is a dimension value the contract accepts.
  json record = json::parse(R"({"measurement":"scene_assets","operation_id":"a","outcome":"success"})");
  // The 500 '#' characters, the non-ASCII byte and the tab are all dropped, leaving "x" followed
  // by 300 'a's. That is cut to "x" plus 127 'a's, 128 characters in all, which the scene_assets
  // reason bound accepts.
  record["dimensions"]["reason"] = telemetry::TelemetryCategory(std::string(500, '#') + "x\u00ff\t" + allowed300, 128, "unknown");
  EXPECT_NO_THROW(contract::ParseObservation(record, false, ObservationOrigin::Submitted));
}
