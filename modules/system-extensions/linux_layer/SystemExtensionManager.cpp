/*
 * Answers extension requests from a JSON scenario file whose path comes from
 * PEXON_SYSTEM_EXTENSION_SCRIPT. SubmitRequest posts the playback onto the request's own queue.
 * Playback loads the scenario, takes the step array under the request kind ("activate" or
 * "deactivate") and the extension id, and replays each step as a call on the request's delegate.
 * Any load failure ends the request with a single DidFailWithError. Each replacement answer is
 * appended to a file next to the scenario.
 */
#include "linux_layer/SystemExtensionManager.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "util/BoundedJson.h"

namespace pexon::system_extensions {

namespace {

using nlohmann::json;

constexpr const char* kErrorDomain = "OSSystemExtensionErrorDomain";
constexpr std::int64_t kErrorUnknown = 1;
constexpr std::int64_t kErrorExtensionNotFound = 4;
// 1 << 20 is 1,048,576 bytes. Larger files are refused before anything is read.
constexpr std::uintmax_t kMaxScenarioBytes = 1 << 20;

// The scenario's steps for this request, or the error the request ends with.
struct Script {
  json steps = json::array();
  std::optional<ExtensionError> error;
};

Script LoadScript(const std::string& path, const Request& request) {
  Script script;
  // The lambda returns a copy of `script` with the error set, so every failing path returns empty
  // steps and one error.
  auto fail = [&](std::int64_t code, std::string description) {
    script.error = ExtensionError{kErrorDomain, code, std::move(description)};
    return script;
  };
  if (path.empty()) return fail(kErrorUnknown, "no system extension manager on this system");
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > kMaxScenarioBytes) {
    return fail(kErrorUnknown, "the system extension scenario " + path + " cannot be read");
  }
  std::ifstream in(path);
  // Whatever the parser gives back, anything other than a JSON object is refused just below.
  const json scenario = pexon::util::ParseBoundedJsonOrDiscarded(pexon::util::ReadAllText(in));
  if (!scenario.is_object()) {
    return fail(kErrorUnknown, "the system extension scenario " + path + " is not a JSON object");
  }
  const char* kind = request.kind == RequestKind::Activation ? "activate" : "deactivate";
  const auto byKind = scenario.find(kind);
  // A missing kind section and a missing extension id both give the same not-found error, code 4.
  if (byKind == scenario.end() || !byKind->is_object()) {
    return fail(kErrorExtensionNotFound, "extension not found: " + request.identifier);
  }
  const auto steps = byKind->find(request.identifier);
  if (steps == byKind->end() || !steps->is_array()) {
    return fail(kErrorExtensionNotFound, "extension not found: " + request.identifier);
  }
  script.steps = *steps;
  return script;
}

ExtensionProperties PropertiesOf(const json& value) {
  ExtensionProperties properties;
  if (!value.is_object()) return properties;
  // json::value throws type_error when the key is present with another type. Play catches that for
  // each step, so one malformed step is skipped and the rest still run.
  properties.bundleShortVersion = value.value("shortVersion", "");
  properties.bundleVersion = value.value("build", "");
  properties.enabled = value.value("enabled", false);
  return properties;
}

void RecordAnswer(const std::string& path, ReplacementAction action) {
  // Each answer appends one line, "replace" or "cancel", to "<scenario path>.answers". The file is
  // created when absent.
  std::ofstream out(path + ".answers", std::ios::app);
  out << (action == ReplacementAction::Replace ? "replace" : "cancel") << '\n';
}

void Play(const Request& request, const std::string& path) {
  RequestDelegate& delegate = *request.delegate;
  const Script script = LoadScript(path, request);
  if (script.error) {
    delegate.DidFailWithError(*script.error);
    return;
  }
  for (const json& step : script.steps) {
    // Non-object steps and unknown "call" values are skipped silently. Steps after a "finished" or
    // "failed" step are still played.
    if (!step.is_object()) continue;
    try {
      const std::string call = step.value("call", "");
      if (call == "replacing") {
        const auto action = delegate.ActionForReplacingExtension(PropertiesOf(step.value("existing", json())),
                                                                 PropertiesOf(step.value("replacement", json())));
        RecordAnswer(path, action);
      } else if (call == "needsUserApproval") {
        delegate.RequestNeedsUserApproval();
      } else if (call == "finished") {
        delegate.DidFinishWithResult(step.value("result", std::int64_t{0}));
      } else if (call == "failed") {
        delegate.DidFailWithError(ExtensionError{step.value("domain", ""), step.value("code", std::int64_t{0}),
                                                 step.value("description", "")});
      }
    } catch (const json::exception&) {
      // A step whose values have the wrong types is no call the system would make.
    }
  }
}

}  // namespace

ExtensionManager& ExtensionManager::Shared() {
  // Created on first use and never deleted, so no destructor for it runs at exit.
  static auto* manager = new ExtensionManager();
  return *manager;
}

void ExtensionManager::SubmitRequest(Request request) {
  // The variable is read on every submission, so a change to it applies to the next request.
  const char* script = std::getenv("PEXON_SYSTEM_EXTENSION_SCRIPT");
  std::string path = script ? script : "";
  SerialWorker* queue = request.queue;
  // The request is moved into the task, which keeps its delegate alive during playback. `queue` is
  // dereferenced here, so it must be set. SubmitRequest returns before any delegate call is made.
  queue->post([request = std::move(request), path = std::move(path)] { Play(request, path); });
}

}  // namespace pexon::system_extensions
