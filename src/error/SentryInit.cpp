/*
 * Connects the engine to Sentry error reporting through the pexon::crash client and filters what
 * it sends. InitSentry reads the environment, starts the client, hooks its crash writer into the
 * fatal-signal report, and sets tags, user and OS context; ShutdownSentry detaches the hook and
 * closes the client. The reporting functions return early while g_sentry_initialised is false.
 * Engine and vcam events must pass a per-process and per-key budget. Structured extras and
 * breadcrumb data are checked for size, nesting, width, type and finite numbers before they are
 * copied into an event. The recording context is kept under its mutex and republished whole on
 * each update.
 */
#include "error/SentryInit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "error/CrashHandler.h"
#include "logging/Log.h"
#include "platform/Threads.h"
#include "platform/crash/CrashEvent.h"
#include "platform/crash/ReportClient.h"

using nlohmann::json;

// Set only after the client starts and cleared by ShutdownSentry's exchange, so only one shutdown
// closes the client.
std::atomic<bool> g_sentry_initialised{false};
const char* const kSentryRelease = "pexon@2.1.0.1015";
// Guarded by g_recording_context_mutex: an encoder report resets it, and a capture report fills in
// only the capture figures.
RecordingContext g_recording_context;
std::mutex g_recording_context_mutex;

namespace {

// Bytes of the compact JSON dump, as measured by CompactSize.
constexpr std::size_t kMaxExtrasBytes = 16384;
constexpr std::size_t kMaxBreadcrumbDataBytes = 4096;
// The top value is depth 0, so a scalar at depth 8 passes and any value at depth 9 throws.
constexpr unsigned kMaxDepth = 8;
constexpr std::size_t kMaxMembers = 64;
constexpr std::size_t kMaxElements = 64;
constexpr std::size_t kMaxBreadcrumbs = 30;

// An unset variable reads as empty, so callers cannot tell the two apart.
std::string EnvText(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::size_t CompactSize(const json& value) {
  // dump(-1) is the compact form; invalid UTF-8 is replaced instead of throwing, so measuring
  // cannot fail on bad strings.
  return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Anything but the four names, including null, "warn" or "Error", becomes "error".
const char* EventLevel(const char* level) {
  const std::string text = OrEmpty(level);
  if (text == "fatal") return "fatal";
  if (text == "warning") return "warning";
  if (text == "info") return "info";
  if (text == "debug") return "debug";
  return "error";
}

std::filesystem::path DatabaseFolder() {
  const std::string home = EnvText("HOME");
  // A folder relative to the working folder is used when HOME is unset or empty.
  if (!home.empty()) return std::filesystem::path(home) / ".local/share/Pexon/sentry-native";
  return ".sentry-native";
}

void SetTagIfNotEmpty(const std::string& key, const std::string& value) {
  if (!value.empty()) pexon::crash::SetTag(key, value);
}

}  // namespace

namespace pexon::error {

// The process limit is checked first, so once it is reached no per-key state changes and only the
// first such refusal is reported. Otherwise each key gets kPerKey admissions; its first refusal
// returns kRefusedReport and later ones return kRefusedSilently. Only admissions count against the
// process total.
EngineEventBudget::Outcome EngineEventBudget::Admit(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (admitted_ >= kPerProcess) {
    if (processRefusalReported_) return kRefusedSilently;
    processRefusalReported_ = true;
    return kRefusedReport;
  }
  Kind& kind = kinds_[key];
  if (kind.admitted < kPerKey) {
    ++kind.admitted;
    ++admitted_;
    return kAdmitted;
  }
  if (kind.refusalReported) return kRefusedSilently;
  kind.refusalReported = true;
  return kRefusedReport;
}

// Checks shape only: 36 characters, hyphens at 8, 13, 18 and 23, and lowercase hex elsewhere.
// There is no version or variant check, and any uppercase letter fails.
bool IsLowercaseUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace pexon::error

void InitSentry() {
  // Only success sets the flag, so after an early return a later call tries again.
  if (g_sentry_initialised.load()) return;
  const std::string dsn = EnvText("PEXON_SENTRY_DSN_ENGINE");
  if (dsn.empty()) {
    PEXON_INFO("general", "Sentry not initialised: PEXON_SENTRY_DSN_ENGINE is empty");
    return;
  }
  const std::string optOut = EnvText("PEXON_SENTRY_OPT_OUT");
  // Any non-empty value but "0" opts out, "false" included, and returns without a log line.
  if (!optOut.empty() && optOut != "0") return;
  std::string environment = EnvText("PEXON_SENTRY_ENVIRONMENT");
  // An unset environment counts as development, so Sentry stays off unless an environment is
  // named.
  if (environment.empty()) environment = "development";
  if (environment == "development") {
    PEXON_INFO("general", "Sentry not initialised: development build");
    return;
  }

  pexon::crash::Options options;
  options.dsn = dsn;
  options.release = kSentryRelease;
  options.environment = environment;
  options.maxBreadcrumbs = kMaxBreadcrumbs;
  options.debug = false;
  options.databasePath = DatabaseFolder();
  if (!pexon::crash::Init(options)) {
    PEXON_ERROR("general", "Sentry init failed for {}", kSentryRelease);
    return;
  }
  g_sentry_initialised.store(true);
  // From here on, a fatal signal also writes a crash event through the client.
  pexon::error::SetCrashReportWriter(&pexon::crash::WriteCrashEvent);

  pexon::crash::SetTag("component", "engine");
  SetTagIfNotEmpty("session_id", EnvText("PEXON_SESSION_ID"));
  SetTagIfNotEmpty("update_channel", EnvText("PEXON_UPDATE_CHANNEL"));

  const char* deviceId = std::getenv("PEXON_DEVICE_ID");
  // A missing or invalid id is logged, but initialisation goes on without a user.
  if (deviceId != nullptr && pexon::error::IsLowercaseUuid(deviceId)) {
    pexon::crash::SetUser(json{{"id", deviceId}});
  } else {
    PEXON_ERROR("general", "Sentry user not set: PEXON_DEVICE_ID is {}",
                deviceId == nullptr ? "missing" : "not a lowercase UUID");
  }

  // Only the exact text "true" gives "true"; "TRUE" or "1" give "false".
  pexon::crash::SetTag("is_internal", EnvText("PEXON_IS_INTERNAL") == "true" ? "true" : "false");

  const pexon::platform::OsDescription os = pexon::platform::DescribeThisOs();
  json osContext = json::object();
  // Empty fields are left out rather than sent as empty strings.
  if (!os.name.empty()) osContext["name"] = os.name;
  if (!os.version.empty()) osContext["version"] = os.version;
  if (!os.build.empty()) osContext["build"] = os.build;
  if (!os.raw.empty()) osContext["raw_description"] = os.raw;
  pexon::crash::SetContext("os", osContext);
  SetTagIfNotEmpty("os.build", os.build);
  SetTagIfNotEmpty("os.release", os.release);

  PEXON_INFO("general", "Sentry initialised: release={} environment={}", kSentryRelease, environment);
}

void ShutdownSentry() {
  if (!g_sentry_initialised.exchange(false)) return;
  // The crash writer is detached before Close, so a later fatal signal no longer reaches the
  // client.
  pexon::error::SetCrashReportWriter(nullptr);
  pexon::crash::Close();
}

void SetEngineTelemetryInternal(bool isInternal) {
  if (!g_sentry_initialised.load()) return;
  // Overrides the is_internal tag that InitSentry took from PEXON_IS_INTERNAL.
  pexon::crash::SetTag("is_internal", isInternal ? "true" : "false");
}

void ReportGPUContext(const std::string& apiType, const std::string& name, const std::string& featureLevel,
                      bool available) {
  if (!g_sentry_initialised.load()) return;
  json gpu = json::object();
  if (!name.empty()) gpu["name"] = name;
  if (!apiType.empty()) gpu["api_type"] = apiType;
  if (!featureLevel.empty()) gpu["version"] = featureLevel;
  pexon::crash::SetContext("gpu", gpu);
  SetTagIfNotEmpty("gpu.name", name);
  SetTagIfNotEmpty("gpu.feature_level", featureLevel);
  pexon::crash::SetTag("gpu.available", available ? "true" : "false");
}

void PublishRecordingContext(const RecordingContext& context) {
  // Does not check initialisation; both callers check it first and hold g_recording_context_mutex.
  // The capture fields appear only after a capture report has filled them in.
  json recording = {{"encoder", context.encoder}, {"encoder_fallback", context.encoderFallback}};
  if (context.capture) {
    const auto& figures = *context.capture;
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    recording["camera_fps"] = figures.cameraFps;
    recording["loop_fps"] = figures.loopFps;
    recording["measured_fps"] = figures.measuredFps;
    // Clamped into 32 bits: 5,000,000,000 dropped pictures are sent as 2,147,483,647.
    recording["camera_dropped"] = static_cast<std::int32_t>(std::clamp(figures.cameraDropped, kMin, kMax));
    recording["camera_format"] = figures.cameraFormat;
  }
  pexon::crash::SetContext("recording", recording);
}

void ReportRecordingEncoderContext(const std::string& encoder,
                                   const std::vector<std::pair<std::string, std::string>>& rejected) {
  if (!g_sentry_initialised.load()) return;
  std::string fallback;
  for (const auto& [name, reason] : rejected) {
    if (!fallback.empty()) fallback += ",";
    // {("a","x"),("b","y")} gives "a:x,b:y", and an empty list gives "none".
    fallback += name + ":" + reason;
  }
  if (fallback.empty()) fallback = "none";
  {
    std::lock_guard lock(g_recording_context_mutex);
    // A fresh context also drops the figures of an earlier capture report.
    g_recording_context = RecordingContext{};
    g_recording_context.encoder = encoder;
    g_recording_context.encoderFallback = fallback;
    PublishRecordingContext(g_recording_context);
  }
  pexon::crash::SetTag("recording.encoder", encoder);
  pexon::crash::SetTag("recording.encoder_fallback", fallback);
  for (const auto& [name, reason] : rejected) pexon::crash::SetTag("recording.fallback." + name, reason);
}

void ReportRecordingCaptureContext(double cameraFps, double loopFps, double measuredFps, std::int64_t cameraDropped,
                                   const std::string& cameraFormat) {
  if (!g_sentry_initialised.load()) return;
  const std::string format = cameraFormat.empty() ? "unknown" : cameraFormat;
  {
    std::lock_guard lock(g_recording_context_mutex);
    // The encoder fields from the last encoder report are kept.
    g_recording_context.capture = RecordingContext::CaptureFigures{cameraFps, loopFps, measuredFps, cameraDropped, format};
    PublishRecordingContext(g_recording_context);
  }
  pexon::crash::SetTag("recording.camera_format", format);
}

bool AdmitEngineEvent(const std::string& key) {
  // One budget for the whole process, built on first use; its mutex serialises callers.
  static pexon::error::EngineEventBudget budget;
  switch (budget.Admit(key)) {
    case pexon::error::EngineEventBudget::kAdmitted:
      return true;
    case pexon::error::EngineEventBudget::kRefusedReport:
      PEXON_WARN("general",
                 "Sentry event not sent, this process's budget is spent: {}. Events refused after this one are "
                 "not logged.",
                 key);
      return false;
    default:
      return false;
  }
}

json StructuredSentryValue(const json& value, unsigned depth) {
  if (depth > kMaxDepth) throw std::invalid_argument("native diagnostic nesting exceeds bound");
  // Returns a fresh copy; binary and discarded values reach the default case and throw.
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::string:
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return value;
    case json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) throw std::invalid_argument("native diagnostic number is not finite");
      return value;
    case json::value_t::object: {
      if (value.size() > kMaxMembers) throw std::invalid_argument("native diagnostic object exceeds bound");
      json result = json::object();
      for (const auto& [key, member] : value.items()) result[key] = StructuredSentryValue(member, depth + 1);
      return result;
    }
    case json::value_t::array: {
      if (value.size() > kMaxElements) throw std::invalid_argument("native diagnostic array exceeds bound");
      json result = json::array();
      for (const auto& element : value) result.push_back(StructuredSentryValue(element, depth + 1));
      return result;
    }
    default:
      throw std::invalid_argument("native diagnostic value type is unsupported");
  }
}

void CaptureEngineEvent(const char* level, const char* logger, const std::string& message,
                        const SentryStringExtras& extras) {
  CaptureEngineEventWithStructuredExtras(level, logger, message, extras, json::object());
}

void CaptureEngineEventWithStructuredExtras(const char* level, const char* logger, const std::string& message,
                                            const SentryStringExtras& extras, const json& structured) {
  // Checked before the initialisation test, so bad input throws even with Sentry off; string
  // extras are not size-checked.
  if (!structured.is_object() || CompactSize(structured) > kMaxExtrasBytes) {
    throw std::invalid_argument("native structured diagnostic is invalid or too large");
  }
  if (!g_sentry_initialised.load()) return;
  const std::string loggerName = OrEmpty(logger);
  // The budget key is the logger plus the message, so a null logger with message "x" gives ": x".
  // A refused event is dropped.
  if (!AdmitEngineEvent(loggerName + ": " + message)) return;

  json event = {{"level", EventLevel(level)},
                {"logger", loggerName},
                {"message", {{"formatted", message}}},
                {"fingerprint", json::array({loggerName, message})}};
  // With no extras of either kind, the event has no extra field.
  if (!extras.empty() || !structured.empty()) {
    json extra = StructuredSentryValue(structured, 0);
    // A string extra replaces a structured member with the same key.
    for (const auto& [key, value] : extras) extra[key] = value;
    event["extra"] = std::move(extra);
  }
  pexon::crash::CaptureEvent(event);
}

void AddEngineBreadcrumb(const char* category, const std::string& message, const json& data) {
  if (!data.is_object() || CompactSize(data) > kMaxBreadcrumbDataBytes) {
    throw std::invalid_argument("native breadcrumb data is invalid or too large");
  }
  if (!g_sentry_initialised.load()) return;
  json crumb = {{"type", "default"},
                {"message", message},
                {"category", OrEmpty(category)},
                {"data", StructuredSentryValue(data, 0)}};
  pexon::crash::AddBreadcrumb(crumb);
}

void CaptureVCamError(const std::string& code, const std::string& detail, const char* source) {
  if (!g_sentry_initialised.load()) return;
  // Exceptions are logged, not thrown, so a vcam failure path cannot fail again here.
  try {
    if (!AdmitEngineEvent("vcam: " + code)) return;
    json event = {{"level", "error"},
                  {"logger", "vcam"},
                  {"message", {{"formatted", detail}}},
                  {"fingerprint", json::array({"vcam", code})},
                  {"tags", {{"vcam_error_code", code}, {"vcam_error_source", OrEmpty(source)}}}};
    pexon::crash::CaptureEvent(event);
  } catch (const std::exception& e) {
    PEXON_ERROR("general", "vcam Sentry event not sent: {}", e.what());
  }
}

bool HasSentrySmokeTestFlag(int argc, char** argv) {
  // Starts at 1 to skip the program name; only an exact match counts.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], "--sentry-smoke-test") == 0) return true;
  }
  return false;
}

int RunSentrySmokeTest() {
  InitSentry();
  // InitSentry returns early when Sentry is already initialised, so a client started earlier is
  // used.
  if (g_sentry_initialised.load()) {
    pexon::crash::SetTag("smoke_test", "step-3");
    pexon::crash::CaptureEvent(json{{"level", "error"},
                                    {"logger", "smoke_test"},
                                    {"message", {{"formatted", "sentry-smoke-test-engine (safe to ignore -- Step 3 "
                                                               "verification)"}}}});
    ShutdownSentry();
    std::fputs("Sentry smoke test: event dispatched.\n", stderr);
    return 0;
  }
  std::fputs(
      "Sentry smoke test: PEXON_SENTRY_DSN_ENGINE is unset. Set it in the environment (Pexon's main process passes "
      "it on from pexon.env) and retry.\n",
      stderr);
  // Any reason InitSentry left Sentry off ends here with status 1.
  return 1;
}
