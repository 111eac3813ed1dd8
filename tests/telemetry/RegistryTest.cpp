/*
 * Checks the telemetry contract document against the names engine code submits and against the
 * contract's own structural rules. A local table of submitted measurements is looked up through
 * contract::Definition and contract::Registered. Two helper functions build the long metric lists
 * for that table, and those lists also fix the exact metric counts of their measurements. Other
 * tests read contract::Schema to check which measurements are at version 2 with one historical
 * entry. One test parses the raw contract text in order-preserving form to pin the top-level
 * member order, and another walks the benchmark field descriptions recursively to check their
 * types and attributes.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "telemetry/TelemetryContract.h"

namespace contract = pexon::telemetry::contract;
using nlohmann::json;

namespace {

// What engine code writes into observations. Every component that submits a measurement adds
// its names here, so a name the contract does not register fails this test instead of being
// refused at run time.
struct Submitted {
  // Name passed to contract::Definition; SCOPED_TRACE also labels every failure in the loop with
  // it.
  std::string measurement;
  // Each name must be found by contract::Registered in the definition's "metrics" member. An empty
  // list checks nothing for that measurement.
  std::vector<std::string> metrics;
  // Each name must be registered in the definition's "dimensions" member.
  std::vector<std::string> dimensions;
};

// Builds 12 base names plus four suffixed names for each of the 40 spans, so 12 + 40 * 4 = 172
// names. That total is compared with the contract's count below.
std::vector<std::string> FrameSpansMetrics() {
  std::vector<std::string> names = {"period_ms",       "frames_count",       "late_frames_count", "target_fps",
                                    "loop_fps",        "work_p50_ms",        "work_p95_ms",       "work_max_ms",
                                    "interval_p95_ms", "interval_max_ms",    "unaccounted_p50_ms", "unaccounted_p95_ms"};
  // Each span gains "_p50_ms", "_p95_ms", "_max_ms" and "_count"; for example "zoom" yields
  // "zoom_p50_ms" through "zoom_count".
  const char* spans[] = {"message_pump",      "scene_apply",     "camera_take",     "scene_update",
                         "video_update",      "camera_prep",     "letterbox",       "zoom",
                         "chroma",            "chroma_upload",   "person_matte_wait", "composite",
                         "camera_upload",     "composite_layers", "composite_draw", "preview_present",
                         "readback_drain",    "readback_wait",   "snapshot",        "record_enqueue",
                         "vcam_write",        "idle_handoff",    "encode",          "encode_convert",
                         "camera_convert",    "person_matte",    "vcam_publish",    "vcam_pipe_send",
                         "gpu_camera_prep",   "gpu_person_matte", "gpu_chroma",     "gpu_composite",
                         "gpu_video_convert", "gpu_preview",     "gpu_nv12",        "camera_present_age",
                         "vcam_frame_age",    "vcam_pickup_wait", "record_lost",    "vcam_lost"};
  for (const char* span : spans) {
    for (const char* suffix : {"_p50_ms", "_p95_ms", "_max_ms", "_count"}) names.push_back(std::string(span) + suffix);
  }
  return names;
}

// Builds 21 fixed names plus one "camera_lost_<reason>_count" per loss reason, giving 21 + 12 = 33
// names.
std::vector<std::string> CameraDeliveryMetrics() {
  std::vector<std::string> names = {"period_ms",
                                    "camera_frames_count",
                                    "loop_frames_count",
                                    "camera_dropped_count",
                                    "frame_wait_count",
                                    "frame_wait_hit_count",
                                    "frame_wait_ms",
                                    "skipped_no_cadence_count",
                                    "skipped_no_slack_count",
                                    "skipped_not_due_count",
                                    "skipped_late_count",
                                    "camera_fps",
                                    "loop_fps",
                                    "windows_count",
                                    "worst_window_camera_fps",
                                    "worst_window_camera_dropped_count",
                                    "target_fps",
                                    "width_count",
                                    "height_count",
                                    "camera_sent_count",
                                    "camera_gap_count"};
  for (const char* loss : {"short_sample", "wrong_size", "decode_failed", "gpu_decoder_probe", "no_decoder",
                           "wrap_failed", "os_late", "os_out_of_buffers", "os_discontinuity", "os_unknown",
                           "replaced", "closed"}) {
    // For example "os_late" becomes "camera_lost_os_late_count".
    names.push_back(std::string("camera_lost_") + loss + "_count");
  }
  return names;
}

// Built fresh on each call, so each test run sees the generated metric lists in full.
std::vector<Submitted> EngineSubmissions() {
  return {
      {"telemetry_queue_health", {"issue_total_count"}, {"queue"}},
      {"camera_gpu_fallback", {"gpu_pictures_count"}, {"stage", "reason", "gpu_decoder", "camera_backend", "gpu_name"}},
      {"person_matte_unavailable", {}, {"reason", "runtime", "gpu_name"}},
      {"camera_keying_failed", {}, {"reason", "green_screen", "picture_size", "camera_canvas", "gpu_name"}},
      {"camera_keying_recovered", {"time_to_recover_ms"}, {"reason", "green_screen"}},
      {"camera_fallback_shown",
       {"cameras_count", "first_frame_wait_ms", "attempts_count"},
       {"camera_backend", "reason", "cameras", "saved_camera", "attempts", "trigger"}},
      {"camera_recovered", {"time_to_recover_ms", "retries_count"}, {"camera_backend", "trigger"}},
      {"camera_delivery",
       CameraDeliveryMetrics(),
       {"camera_format", "camera_backend", "camera_decode", "camera_canvas", "gpu_name", "reason"}},
      {"frame_spans", FrameSpansMetrics(), {"recording", "unaccounted_high", "gpu_timing"}},
  };
}

}  // namespace

TEST(MeasurementRegistry, EverythingTheEngineSubmitsIsRegistered) {
  for (const auto& submitted : EngineSubmissions()) {
    SCOPED_TRACE(submitted.measurement);
    const json& definition = contract::Definition(submitted.measurement);
    // Every measurement in the table must route to this one destination string.
    EXPECT_EQ(definition.at("destination"), "posthog");
    for (const auto& metric : submitted.metrics) {
      // The metric name is streamed into the failure message, so a single unregistered name is
      // easy to spot among many.
      EXPECT_TRUE(contract::Registered(definition.at("metrics"), metric)) << metric;
    }
    for (const auto& dimension : submitted.dimensions) {
      EXPECT_TRUE(contract::Registered(definition.at("dimensions"), dimension)) << dimension;
    }
  }
  // The loop above proves every generated name is registered. Equal sizes also keep the contract
  // from listing more metrics for these two measurements than the generated lists hold, so a name
  // dropped here must also leave the contract.
  EXPECT_EQ(contract::Definition("frame_spans").at("metrics").size(), FrameSpansMetrics().size());
  EXPECT_EQ(contract::Definition("camera_delivery").at("metrics").size(), CameraDeliveryMetrics().size());
}

TEST(MeasurementRegistry, CurrentVersionsFollowTheirHistory) {
  const json& schema = contract::Schema();
  // Exactly these three measurements are at version 2; every other one must be at version 1 with
  // no historical entry.
  const std::set<std::string> revised = {"startup", "document_conversion_attempt", "camera_delivery"};
  for (const auto& [name, definition] : schema.at("measurements").items()) {
    const bool hasHistory = schema.at("historical_measurements").contains(name);
    EXPECT_EQ(definition.at("version"), revised.count(name) ? 2 : 1) << name;
    // A history entry is required for revised names and forbidden for all others, so the check
    // runs in both directions.
    EXPECT_EQ(hasHistory, revised.count(name) == 1) << name;
    if (hasHistory) {
      // Each revised measurement keeps exactly one older definition.
      EXPECT_EQ(schema.at("historical_measurements").at(name).size(), 1u) << name;
      // Asking Definition for version 1 must return that older definition, not the current one.
      EXPECT_EQ(contract::Definition(name, 1).at("version"), 1) << name;
    }
  }
}

TEST(MeasurementRegistry, DocumentKeepsItsMembersInOrder) {
  // Uses ordered_json because plain nlohmann::json stores objects in a sorted map and would lose
  // the document's member order.
  const auto ordered = nlohmann::ordered_json::parse(contract::kContractJson);
  std::vector<std::string> members;
  for (const auto& [name, value] : ordered.items()) members.push_back(name);
  const std::vector<std::string> expected = {
      "limits", "destinations", "outcomes", "context_fields", "platforms", "environments", "observation_fields",
      "identifier_pattern", "category_pattern", "metric_unit_suffixes", "signed_metrics", "integer_metric_suffixes",
      "occurred_at_pattern", "recording_identity_measurements", "blank_code_points", "duration_unit",
      "duration_clock", "default_metric_unit", "protected_context_fields", "queue_health_queues",
      "historical_measurements", "measurements", "benchmark_variants", "benchmark_metadata"};
  // All 24 top-level members, in this exact order; adding, removing or moving one fails here.
  EXPECT_EQ(members, expected);
  EXPECT_EQ(ordered.at("measurements").begin().key(), "telemetry_queue_health");
  // Decrementing end() reaches the last member, so the measurements object must begin and end with
  // these two names.
  EXPECT_EQ((--ordered.at("measurements").end()).key(), "frame_spans");
}

TEST(MeasurementRegistry, BenchmarkFieldsAreWellFormed) {
  const json& schema = contract::Schema();
  const json& variants = schema.at("benchmark_variants");
  // ASSERT stops the test here, because the .at lookups below would throw if this variant were
  // absent.
  ASSERT_TRUE(variants.contains("preview_transport"));
  // This measurement goes to the benchmark destination rather than the one the engine submissions
  // use.
  EXPECT_EQ(contract::Definition("preview_transport").at("destination"), "benchmark");

  // Four records held by pointer into the schema, each checked the same way in the loop below.
  std::vector<std::pair<std::string, const json*>> records = {
      {"copy", &variants.at("preview_transport").at("copy")},
      {"summary", &variants.at("preview_transport").at("summary")},
      {"context", &schema.at("benchmark_metadata").at("context")},
      {"run", &schema.at("benchmark_metadata").at("run")}};
  const std::set<std::string> types = {"identifier", "number", "text", "boolean", "object", "telemetry_context"};
  // Declared as std::function so the lambda can call itself on the nested "fields" of an object
  // field.
  std::function<void(const json&)> checkFields = [&](const json& fields) {
    for (const auto& [name, field] : fields.items()) {
      SCOPED_TRACE(name);
      const std::string type = field.at("type");
      EXPECT_TRUE(types.count(type));
      EXPECT_TRUE(field.at("required").is_boolean());
      // The key may be absent, but when present it must be exactly true.
      if (field.contains("nullable")) {
        EXPECT_EQ(field.at("nullable"), true);
      }
      // Number fields must state a unit and whether they are integer and signed.
      if (type == "number") {
        EXPECT_TRUE(field.at("unit").is_string());
        EXPECT_TRUE(field.at("integer").is_boolean());
        EXPECT_TRUE(field.at("signed").is_boolean());
      }
      if (type == "text") {
        EXPECT_GT(field.at("max_code_points").get<int>(), 0);
      }
      // Object fields are checked recursively to any depth.
      if (type == "object") checkFields(field.at("fields"));
    }
  };
  for (const auto& [kind, record] : records) {
    SCOPED_TRACE(kind);
    // Each record is at version 1 and has at least one field.
    EXPECT_EQ(record->at("version"), 1);
    EXPECT_FALSE(record->at("fields").empty());
    checkFields(record->at("fields"));
  }
  // The "machine" object inside the run metadata must hold exactly five fields.
  EXPECT_EQ(schema.at("benchmark_metadata").at("run").at("fields").at("machine").at("fields").size(), 5u);
}
