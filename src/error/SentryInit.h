#pragma once
// Crash and event reporting of the engine: whether it is on (decided once from the environment),
// the tags and contexts every report carries, and the calls the rest of the engine makes to send
// warning events and breadcrumbs. Every reporting call is a no-op while reporting is off; the
// checks of structured data apply either way.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// True once reporting was started; cleared by ShutdownSentry.
extern std::atomic<bool> g_sentry_initialised;

// "pexon@2.1.0.1015".
extern const char* const kSentryRelease;

using SentryStringExtras = std::vector<std::pair<std::string, std::string>>;

// What is known about the current recording.
struct RecordingContext {
  struct CaptureFigures {
    double cameraFps = 0;
    double loopFps = 0;
    double measuredFps = 0;
    std::int64_t cameraDropped = 0;
    std::string cameraFormat;
  };
  std::string encoder;
  std::string encoderFallback = "none";
  std::optional<CaptureFigures> capture;
};
extern RecordingContext g_recording_context;
extern std::mutex g_recording_context_mutex;

void InitSentry();
void ShutdownSentry();

void SetEngineTelemetryInternal(bool isInternal);
void ReportGPUContext(const std::string& apiType, const std::string& name, const std::string& featureLevel,
                      bool available);
void ReportRecordingEncoderContext(const std::string& encoder,
                                   const std::vector<std::pair<std::string, std::string>>& rejected);
void ReportRecordingCaptureContext(double cameraFps, double loopFps, double measuredFps, std::int64_t cameraDropped,
                                   const std::string& cameraFormat);
// Sets the context "recording"; the caller holds g_recording_context_mutex.
void PublishRecordingContext(const RecordingContext& context);

void CaptureEngineEvent(const char* level, const char* logger, const std::string& message,
                        const SentryStringExtras& extras);
// Throws std::invalid_argument when `structured` is not an object of at most 16 384 bytes of
// compact JSON or breaks the bounds of StructuredSentryValue.
void CaptureEngineEventWithStructuredExtras(const char* level, const char* logger, const std::string& message,
                                            const SentryStringExtras& extras, const nlohmann::json& structured);

// The event budget: 10 events per key ("<logger>: <message>") and 100 per process.
bool AdmitEngineEvent(const std::string& key);

// Checks the bounds of structured data (depth 8, 64 members, 64 elements, finite numbers) and
// returns the value the reporting client carries. Throws std::invalid_argument.
nlohmann::json StructuredSentryValue(const nlohmann::json& value, unsigned depth);

// Throws std::invalid_argument when `data` is not an object of at most 4 096 bytes of compact JSON.
void AddEngineBreadcrumb(const char* category, const std::string& message, const nlohmann::json& data);

void CaptureVCamError(const std::string& code, const std::string& detail, const char* source);

bool HasSentrySmokeTestFlag(int argc, char** argv);
int RunSentrySmokeTest();

namespace pexon::error {

class EngineEventBudget {
 public:
  static constexpr std::uint64_t kPerKey = 10;
  static constexpr std::uint64_t kPerProcess = 100;
  enum Outcome : int { kAdmitted = 0, kRefusedReport = 1, kRefusedSilently = 2 };

  struct Kind {
    std::uint64_t admitted = 0;
    bool refusalReported = false;
  };

  Outcome Admit(const std::string& key);

 private:
  std::mutex mutex_;
  std::map<std::string, Kind> kinds_;
  std::uint64_t admitted_ = 0;
  bool processRefusalReported_ = false;
};

// Whether `text` is a lowercase UUID (8-4-4-4-12 digits and a-f).
bool IsLowercaseUuid(const std::string& text);

}  // namespace pexon::error
