/*
 * Serves one CONVERT request from start to finish: it parses and checks the JSON, finds a soffice
 * executable, cleans a per-user office profile, and runs soffice into a private folder inside the
 * output folder. A PDF is moved into place only when one appears. A process-wide session lets only
 * one conversion run at a time and lets Shutdown cancel a running soffice. Crashed or no-output
 * runs are retried on a wiped profile, up to kMaxAttempts. The office's settings file is rewritten
 * before every attempt, and each request and attempt is reported to telemetry.
 */
#include "conversion/DocumentConverter.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/Log.h"
#include "platform/Paths.h"
#include "telemetry/FileCategory.h"
#include "telemetry/Submit.h"
#include "telemetry/TelemetryContract.h"
#include "telemetry/UniqueId.h"
#include "util/ClientText.h"
#include "util/JsonNumbers.h"

namespace pexon::conversion {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kProfileFolderName = "libreoffice-profile";
// ClearPendingOfficeRestart drops every settings line that contains this text.
constexpr const char* kRestartMarker = "OfficeRestartInProgress";
// Header of a settings file written from scratch; KeepOfficeOffTheNetwork treats a file without a
// kSettingsEnd line as damaged and starts again from this header.
constexpr const char* kSettingsHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
constexpr const char* kSettingsEnd = "</oor:items>";

// One setting of the office's user layer, written as the office writes it: one item a line.
struct OfficeSetting {
  const char* path;
  const char* name;
  const char* value;  // null: the set member `name` is removed
};

constexpr const char* kContentProviders =
    "/org.openoffice.ucb.Configuration/ContentProviders/Local/SecondaryKeys/Office/ProviderData";

// What keeps a conversion off the network. Without the providers of the network schemes the
// office cannot open any URL on another machine (or on this one through a socket); the other
// settings block remote links and the updating of links where a document asks for them.
constexpr OfficeSetting kOfflineSettings[] = {
    {kContentProviders, "Provider3", nullptr},    // http
    {kContentProviders, "Provider4", nullptr},    // vnd.sun.star.webdav
    {kContentProviders, "Provider4a", nullptr},   // webdav
    {kContentProviders, "Provider12", nullptr},   // https
    {kContentProviders, "Provider12a", nullptr},  // vnd.sun.star.webdavs
    {kContentProviders, "Provider12b", nullptr},  // webdavs
    {kContentProviders, "Provider6", nullptr},    // ftp
    {kContentProviders, "Provider43", nullptr},   // vnd.libreoffice.cmis
    {"/org.openoffice.Office.Common/Security/Scripting", "BlockUntrustedRefererLinks", "true"},
    {"/org.openoffice.Office.Writer/Content/Update", "Link", "0"},  // never
    {"/org.openoffice.Office.Calc/Content/Update", "Link", "1"},    // never
};

// A null value becomes an oor:op="remove" node item, any other value a "fuse" prop item, e.g.
// <item oor:path="/org.openoffice.Office.Writer/Content/Update"><prop oor:name="Link"
// oor:op="fuse"><value>0</value></prop></item>.
std::string SettingLine(const OfficeSetting& setting) {
  const std::string item = std::string("<item oor:path=\"") + setting.path + "\">";
  if (setting.value == nullptr) return item + "<node oor:name=\"" + setting.name + "\" oor:op=\"remove\"/></item>";
  return item + "<prop oor:name=\"" + setting.name + "\" oor:op=\"fuse\"><value>" + setting.value +
         "</value></prop></item>";
}

// Whether a line of the settings file is about one of the offline settings' keys.
bool AboutOfflineSetting(const std::string& line) {
  // Three shapes match: a prop item or a node item on the setting's path with its name, or an item
  // whose path continues below the name. Matching lines are dropped before the settings are
  // appended again, so they never appear twice.
  for (const OfficeSetting& setting : kOfflineSettings) {
    const std::string path = std::string("oor:path=\"") + setting.path;
    const std::string named = std::string(" oor:name=\"") + setting.name + "\"";
    if (line.find(path + "\"><prop" + named) != std::string::npos ||
        line.find(path + "\"><node" + named) != std::string::npos ||
        line.find(path + "/" + setting.name + "\"") != std::string::npos) {
      return true;
    }
  }
  return false;
}
// Only this many trailing bytes of soffice's output are appended to a failure message.
constexpr std::size_t kOutputExcerptBytes = 300;
// WaitForProducedPdf polls every kOutputPollInterval until kOutputWait has passed, which gives
// about six checks.
constexpr auto kOutputWait = std::chrono::milliseconds(500);
constexpr auto kOutputPollInterval = std::chrono::milliseconds(100);

// The process-wide conversion session: one conversion at a time, and the way shutdown reaches a
// running soffice.
struct ConverterSession {
  std::mutex mutex;
  ConversionCancellation cancellation;
};
// Shared by every request; Shutdown reaches the running soffice through its cancellation.
ConverterSession g_session;

// Holds the session for one request; the profile is only touched while one exists.
class ProfileLease {
 public:
  // The lock is first tried without blocking only so that a wait can be logged; the constructor
  // then blocks. It is released when the lease is destroyed.
  explicit ProfileLease(ConverterSession& session) : lock_(session.mutex, std::try_to_lock) {
    if (!lock_.owns_lock()) {
      PEXON_INFO("general", "[Converter] Waiting for the conversion in progress to finish");
      lock_.lock();
    }
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Compact output; invalid UTF-8 in an error text is replaced instead of making dump throw.
std::string Dump(const json& reply) { return reply.dump(-1, ' ', false, json::error_handler_t::replace); }

// A path or text from a request made fit for a log line.
std::string Printable(const std::string& text) { return pexon::util::SanitizedText(text, 4096); }

// Only ASCII letters change, so ".CSV" matches ".csv" while other bytes stay as they are.
std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The import filter LibreOffice is told to use for inputs it would otherwise guess at.
std::optional<std::string> InputFilter(const fs::path& input) {
  // Returns nullopt for every other extension, so soffice receives no --infilter argument.
  const std::string extension = LowerAscii(input.extension().string());
  if (extension == ".csv") return "CSV:44,34,76,1,,0,false,true,true,false,false";
  if (extension == ".txt") return "Text_(encoded):UTF8";
  if (extension == ".htm" || extension == ".html") return "HTML_(StarWriter)";
  if (extension == ".xls") return "MS_Excel_97";
  if (extension == ".doc") return "MS_Word_97";
  if (extension == ".ppt") return "MS_PowerPoint_97";
  return std::nullopt;
}

std::string Mebibytes(const std::optional<std::uint64_t>& bytes) {
  return bytes ? std::to_string(*bytes / 1048576u) : std::string("unknown");
}

// Text that is all whitespace becomes empty.
std::string TrimTrailingSpace(std::string text) {
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  text.erase(last == std::string::npos ? 0 : last + 1);
  return text;
}

// A private folder for one conversion inside the output folder: soffice writes there, and only a
// finished PDF is moved to its place, so a failed run never touches an existing PDF. Removed with
// everything in it when the request ends.
class PrivateOutputFolder {
 public:
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the created folder's name; failure
  // throws with errno.
  explicit PrivateOutputFolder(const fs::path& outputDir) {
    std::string pattern = (outputDir / ".pexon-convert-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw fs::filesystem_error("the conversion's private folder cannot be created", outputDir,
                                 std::error_code(errno, std::generic_category()));
    }
    path_ = pattern;
  }
  // Removal errors are ignored so that the destructor never throws.
  ~PrivateOutputFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  PrivateOutputFolder(const PrivateOutputFolder&) = delete;
  PrivateOutputFolder& operator=(const PrivateOutputFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The produced PDF when it is a regular file with content.
std::optional<std::uint64_t> ProducedPdfSize(const fs::path& pdf) {
  std::error_code ec;
  if (!fs::is_regular_file(pdf, ec)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(pdf, ec);
  if (ec || size == 0) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

// Checks once before any sleeping, so a PDF that is already there costs no wait; otherwise it
// gives up after roughly kOutputWait.
std::optional<std::uint64_t> WaitForProducedPdf(const fs::path& pdf) {
  const auto first = Clock::now();
  for (;;) {
    if (auto size = ProducedPdfSize(pdf)) return size;
    if (Clock::now() - first >= kOutputWait) return std::nullopt;
    std::this_thread::sleep_for(kOutputPollInterval);
  }
}

// Outcome and reason of one run, as the attempt's telemetry records it.
std::pair<const char*, const char*> AttemptOutcome(const platform::SofficeResult& run, bool shuttingDown) {
  if (shuttingDown) return {"cancelled", "engine_shutdown"};
  if (run.timedOut) return {"timeout", "timeout"};
  if (!run.launched) return {"failure", "launch_failed"};
  if (run.signal) return {"failure", "signal"};
  if (!run.exitCode || *run.exitCode != 0) return {"failure", "process_failed"};
  return {"success", "process_completed"};
}

// Optional metrics are sent only when the run measured them; signal is "0" when no signal ended
// the run.
void SubmitAttemptEnd(const std::string& attemptId, const DocumentTiming& timing, int attempt,
                      const platform::SofficeResult& run, double durationMs, bool shuttingDown) {
  const auto [outcome, reason] = AttemptOutcome(run, shuttingDown);
  json metrics = {{"attempt_count", attempt}};
  if (run.peakMemoryBytes) metrics["peak_memory_bytes"] = *run.peakMemoryBytes;
  if (run.physicalMemoryBytes) metrics["physical_memory_bytes"] = *run.physicalMemoryBytes;
  if (run.exitCode) metrics["exit_code"] = *run.exitCode;
  json observation = {
      {"measurement", "document_conversion_attempt"},
      {"operation_id", attemptId},
      {"parent_operation_id", timing.operationId},
      {"outcome", outcome},
      {"duration_ms", durationMs},
      {"metrics", std::move(metrics)},
      {"dimensions",
       {{"file_type", timing.fileType},
        {"reason", reason},
        {"signal", run.signal ? std::to_string(*run.signal) : std::string("0")}}},
  };
  pexon::telemetry::Submit(std::move(observation));
}

// output may hold only the last bytes of what soffice wrote, so outputBytes larger than
// output.size() is logged as "last ones".
void LogRun(int attempt, const platform::SofficeResult& run) {
  PEXON_INFO("general", "[Converter] Attempt {}/{}: {:.1f}s, exit code {}, signal {}, timed out {}, peak memory {} MB of {} MB RAM",
             attempt, kMaxAttempts, run.elapsedSeconds,
             run.exitCode ? std::to_string(*run.exitCode) : std::string("unknown"), run.signal.value_or(0),
             run.timedOut, Mebibytes(run.peakMemoryBytes), Mebibytes(run.physicalMemoryBytes));
  if (run.outputBytes != 0) {
    PEXON_INFO("general", "[Converter] soffice output ({} bytes{}):\n{}", run.outputBytes,
               run.outputBytes > run.output.size() ? ", last ones" : "", run.output);
  }
}

std::string ShuttingDownReply() {
  PEXON_WARN("general", "[Converter] Not starting LibreOffice: {}", "the engine is shutting down");
  return FailureReply({FailureReason::LaunchFailed, "the engine is shutting down", std::nullopt});
}

// Resolves and cleans the profile folder; returns it.
fs::path PrepareProfile() {
  const fs::path storage = pexon::getPexonLocalStoragePath();
  if (storage.empty()) throw std::runtime_error("the per-user app data directory could not be resolved");
  const fs::path profile = storage / kProfileFolderName;
  fs::create_directories(profile);
  RemoveProfileArtifact(profile / "crash", "the crash recovery data");
  RemoveProfileArtifact(profile / "user" / ".lock", "the stale instance lock");
  RemoveProfileArtifact(profile / "user" / "uno_packages", "the extension packages");
  ClearPendingOfficeRestart(profile / "user" / "registrymodifications.xcu");
  return profile;
}

struct ConvertRequest {
  std::string inputPath;
  std::string outputDir;
  std::string format;
  std::int32_t timeoutSeconds = kDefaultTimeoutSeconds;
};

// Any JSON error, including a missing inputPath or outputDir or a field of the wrong type, becomes
// BadRequest; format defaults to "pdf".
ConvertRequest ReadRequest(const json& request) {
  ConvertRequest parsed;
  try {
    parsed.inputPath = request.at("inputPath").get<std::string>();
    parsed.outputDir = request.at("outputDir").get<std::string>();
    parsed.format = request.value("format", std::string("pdf"));
    // Read wide and clamped: a huge value means "no practical limit", never a wrapped small one.
    parsed.timeoutSeconds = pexon::util::ClampedMember<int>(request, "timeoutSeconds", kDefaultTimeoutSeconds);
  } catch (const json::exception& e) {
    throw BadRequest(std::string("malformed CONVERT request: ") + e.what());
  }
  return parsed;
}

// Takes a lease it never reads, so it can only be called while the session lock is held.
std::string ConvertWithProfile(const json& request, DocumentTiming& timing, const ProfileLease&) {
  const ConvertRequest parsed = ReadRequest(request);
  PEXON_INFO("general", "[Converter] Request: {} -> {} (format={}, timeout={}s)", Printable(parsed.inputPath),
             Printable(parsed.outputDir), Printable(parsed.format), parsed.timeoutSeconds);
  if (parsed.format != "pdf") throw BadRequest("unsupported format \"" + parsed.format + "\" (only pdf)");
  if (parsed.timeoutSeconds <= 0) throw BadRequest("timeoutSeconds must be positive");
  const fs::path input = PathFromUtf8(parsed.inputPath);
  const fs::path outputDir = PathFromUtf8(parsed.outputDir);
  if (!input.has_root_directory()) throw BadRequest("inputPath is not absolute: " + parsed.inputPath);
  if (!outputDir.has_root_directory()) throw BadRequest("outputDir is not absolute: " + parsed.outputDir);

  std::error_code ec;
  const fs::file_status inputStatus = fs::status(input, ec);
  // not_found is tolerated here so that a missing input is reported as a bad request on the next
  // line, not as a filesystem error.
  if (ec && inputStatus.type() != fs::file_type::not_found) throw fs::filesystem_error("status", input, ec);
  if (!fs::is_regular_file(inputStatus)) throw BadRequest("input file not found: " + parsed.inputPath);
  timing.inputBytes = static_cast<std::uint64_t>(fs::file_size(input));
  timing.fileType = pexon::telemetry::FileCategory(input.extension().string());

  fs::create_directories(outputDir, ec);
  if (ec) throw BadRequest("outputDir cannot be created: " + ec.message());

  // The PDF is named after the input's stem, e.g. /docs/report.docx gives <outputDir>/report.pdf.
  const fs::path pdfName = fs::path(input.stem().string() + ".pdf");
  const fs::path pdfPath = outputDir / pdfName;
  // equivalent reports an error when either path is missing; in that case ec is set and the check
  // passes.
  if (fs::equivalent(input, pdfPath, ec) && !ec) {
    throw BadRequest("the output would overwrite the input: " + PathToUtf8(pdfPath));
  }

  // The executable: the first candidate that exists.
  std::optional<fs::path> soffice;
  std::vector<std::string> missing;
  for (const fs::path& candidate : platform::SofficeCandidates()) {
    std::error_code lookError;
    // symlink_status means a candidate that is a dangling symlink still counts as present.
    const fs::file_status status = fs::symlink_status(candidate, lookError);
    if (lookError && status.type() != fs::file_type::not_found) {
      throw fs::filesystem_error("status", candidate, lookError);
    }
    if (fs::exists(status)) {
      soffice = candidate;
      break;
    }
    missing.push_back(PathToUtf8(candidate));
  }
  if (!soffice) {
    std::string list;
    // Joins the paths that were tried with ", " for the error text.
    for (const std::string& path : missing) list += (list.empty() ? "" : ", ") + path;
    const ConversionFailure failure{FailureReason::SofficeNotFound,
                                    "LibreOffice is missing from this installation (looked in " + list + ")",
                                    std::nullopt};
    PEXON_ERROR("general", "[Converter] FAILED: {}", failure.error);
    return FailureReply(failure);
  }
  PEXON_INFO("general", "[Converter] Using soffice: {}", PathToUtf8(*soffice));

  const fs::path profile = PrepareProfile();
  PEXON_INFO("general", "[Converter] Profile: {}", PathToUtf8(profile));

  // Its destructor removes the folder and whatever soffice left in it on every return path from
  // here.
  const PrivateOutputFolder work(outputDir);
  const fs::path producedPdf = work.path() / pdfName;

  std::vector<std::string> arguments = {
      "--headless",
      "--invisible",
      "--nologo",
      "--norestore",
      "--nolockcheck",
      "--nofirststartwizard",
      "-env:UserInstallation=" + FileUrlFromPath(PathToUtf8(profile)),
      std::string("-env:") + platform::kDisableExtensionSynchronization,
      "--convert-to",
      parsed.format,
      "--outdir",
      PathToUtf8(work.path()),
  };
  // The filter goes before the input path, which must be the last argument.
  if (const auto filter = InputFilter(input)) arguments.push_back("--infilter=" + *filter);
  arguments.push_back(parsed.inputPath);
  const fs::path workingFolder = soffice->parent_path();

  ConversionCancellation& cancellation = g_session.cancellation;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (cancellation.ShuttingDown()) return ShuttingDownReply();
    // Removes a PDF left by an earlier attempt so that it cannot be taken for this attempt's
    // output.
    fs::remove(producedPdf);

    const std::string attemptId = pexon::benchmark::UniqueId();
    pexon::telemetry::Submit({{"measurement", "document_conversion_attempt"},
                              {"operation_id", attemptId},
                              {"parent_operation_id", timing.operationId},
                              {"dimensions", {{"file_type", timing.fileType}}}});

    // Runs before every attempt because a retry wipes the profile, settings file included.
    KeepOfficeOffTheNetwork(profile / "user" / "registrymodifications.xcu");
    const auto runStart = Clock::now();
    const platform::SofficeResult run =
        platform::LaunchSofficeAndWait(*soffice, arguments, workingFolder, parsed.timeoutSeconds, cancellation);
    const double runMs = MillisecondsSince(runStart);
    const bool shuttingDown = cancellation.ShuttingDown();

    timing.attemptCount = attempt;
    // Keeps the highest peak seen across all attempts.
    if (run.peakMemoryBytes) {
      timing.peakMemoryBytes = std::max(timing.peakMemoryBytes.value_or(0), *run.peakMemoryBytes);
    }
    SubmitAttemptEnd(attemptId, timing, attempt, run, runMs, shuttingDown);
    LogRun(attempt, run);

    // A PDF is looked for even when soffice exited with a nonzero code; any non-empty PDF counts
    // as success.
    if (run.launched && !run.timedOut && !shuttingDown) {
      if (const auto size = WaitForProducedPdf(producedPdf)) {
        std::error_code moveError;
        // The private folder lies inside outputDir, so this is a rename within one directory tree,
        // and it replaces an existing PDF of the same name.
        fs::rename(producedPdf, pdfPath, moveError);
        if (moveError) {
          // A PDF that cannot be moved into place is reported as LaunchFailed, which ends the
          // request without a retry.
          const ConversionFailure failure{
              FailureReason::LaunchFailed,
              "the PDF could not be moved to " + PathToUtf8(pdfPath) + ": " + moveError.message(), std::nullopt};
          PEXON_ERROR("general", "[Converter] Attempt {}/{} FAILED ({}): {}", attempt, kMaxAttempts,
                      ReasonText(failure.reason), failure.error);
          return FailureReply(failure);
        }
        PEXON_INFO("general", "[Converter] Success on attempt {}: {} ({} bytes, {:.1f}s)", attempt,
                   PathToUtf8(pdfPath), *size, run.elapsedSeconds);
        return SuccessReply(PathToUtf8(pdfPath));
      }
    }

    // Reached also when soffice exited 0 but wrote nothing within the wait; ClassifyFailure
    // reports that as NoOutput.
    ConversionFailure failure = ClassifyFailure(run, parsed.timeoutSeconds);
    const std::string output = TrimTrailingSpace(run.output);
    if (!output.empty()) {
      // Keeps the tail only: 1000 bytes of output give the last 300.
      failure.error += "; soffice output: " +
                       output.substr(output.size() > kOutputExcerptBytes ? output.size() - kOutputExcerptBytes : 0);
    }
    // During shutdown the reason is forced to LaunchFailed, which also rules out a retry.
    if (shuttingDown) {
      failure.reason = FailureReason::LaunchFailed;
      failure.error += "; the engine is shutting down, which stops LibreOffice";
    }
    PEXON_ERROR("general", "[Converter] Attempt {}/{} FAILED ({}): {}", attempt, kMaxAttempts,
                ReasonText(failure.reason), failure.error);

    const bool retryable = failure.reason == FailureReason::Crashed || failure.reason == FailureReason::NoOutput;
    if (shuttingDown || !retryable || attempt >= kMaxAttempts) return FailureReply(failure);

    PEXON_WARN("general", "[Converter] Retrying on a fresh profile (wiping {})", PathToUtf8(profile));
    try {
      // After the wipe, the next attempt's KeepOfficeOffTheNetwork writes the settings file again;
      // PrepareProfile is not run a second time.
      fs::remove_all(profile);
      fs::create_directories(profile);
    } catch (const fs::filesystem_error& e) {
      PEXON_ERROR("general", "[Converter] Could not wipe the profile, not retrying: {}", e.what());
      failure.error += std::string("; the profile could not be wiped for a retry: ") + e.what();
      return FailureReply(failure);
    }
  }
  return ShuttingDownReply();  // not reached: the last attempt always returns
}

}  // namespace

std::string SuccessReply(const std::string& pdfPathUtf8) {
  return Dump(json{{"outputPath", pdfPathUtf8}, {"success", true}});
}

// exitCode appears in the reply only when the failure knows one.
std::string FailureReply(const ConversionFailure& failure) {
  json reply = {{"error", failure.error}, {"reason", ReasonText(failure.reason)}, {"success", false}};
  if (failure.exitCode) reply["exitCode"] = *failure.exitCode;
  return Dump(reply);
}

fs::path PathFromUtf8(const std::string& text) { return fs::path(text); }

std::string PathToUtf8(const fs::path& path) { return path.string(); }

// An operation_id given in the request replaces the generated one; an invalid one is rejected
// before the session lock is taken. Every exception from the conversion becomes a failure reply:
// BadRequest keeps its reason and all others become LaunchFailed.
std::string ProcessConvertRequest(const json& request) {
  const auto start = Clock::now();
  DocumentTiming timing;
  timing.operationId = pexon::benchmark::UniqueId();

  if (request.is_object()) {
    const auto given = request.find("operation_id");
    if (given != request.end()) {
      try {
        timing.operationId = pexon::telemetry::contract::Identifier(*given);
      } catch (const std::exception& e) {
        return FailureReply(
            {FailureReason::BadRequest, std::string("operation_id is invalid: ") + e.what(), std::nullopt});
      }
    }
  }

  pexon::telemetry::Submit({{"measurement", "document_conversion"}, {"operation_id", timing.operationId}});

  // The lease is held until this function returns, telemetry included, so the next conversion
  // waits for it too.
  const ProfileLease lease(g_session);
  std::string reply;
  try {
    reply = ConvertWithProfile(request, timing, lease);
  } catch (const BadRequest& e) {
    PEXON_ERROR("general", "[Converter] FAILED (bad request): {}", Printable(e.what()));
    reply = FailureReply({FailureReason::BadRequest, e.what(), std::nullopt});
  } catch (const std::exception& e) {
    PEXON_ERROR("general", "[Converter] FAILED before starting LibreOffice: {}", Printable(e.what()));
    reply = FailureReply({FailureReason::LaunchFailed, e.what(), std::nullopt});
  }

  const bool shuttingDown = g_session.cancellation.ShuttingDown();
  // The reply is parsed again so that success, outputPath and reason for telemetry come from
  // exactly what the caller receives.
  const json parsed = json::parse(reply);
  json metrics = {{"attempt_count", timing.attemptCount}};
  if (timing.inputBytes) metrics["input_bytes"] = *timing.inputBytes;
  if (timing.peakMemoryBytes) metrics["peak_memory_bytes"] = *timing.peakMemoryBytes;
  const bool success = parsed.value("success", false);
  if (success) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(PathFromUtf8(parsed.value("outputPath", std::string())), ec);
    if (!ec) metrics["output_bytes"] = static_cast<std::uint64_t>(size);
  }
  const std::string reason = parsed.value("reason", std::string());
  // Shutdown counts as cancelled even when the reply's reason is timeout.
  const char* outcome = success ? "success" : shuttingDown ? "cancelled" : reason == "timeout" ? "timeout" : "failure";
  pexon::telemetry::Record("document_conversion", timing.operationId, outcome, MillisecondsSince(start),
                           std::move(metrics),
                           {{"file_type", timing.fileType}, {"reason", reason.empty() ? "output_ready" : reason}});
  return reply;
}

// Does not take the session mutex, so it can reach a conversion that is running now.
void Shutdown() { g_session.cancellation.Shutdown(); }

// symlink_status means a symlink is removed itself, not followed; a missing path does nothing.
// Failure to read the status throws, while failure to remove is only logged.
void RemoveProfileArtifact(const fs::path& path, const std::string& description) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec && status.type() != fs::file_type::not_found) throw fs::filesystem_error("status", path, ec);
  if (!fs::exists(status)) return;
  PEXON_INFO("general", "[Converter] Removing {} from the profile", description);
  fs::remove_all(path, ec);
  if (ec) PEXON_WARN("general", "[Converter] Failed to remove {}: {}", description, ec.message());
}

// Drops whole lines that contain the marker and rewrites the file only when one was dropped,
// joining lines with '\n' and adding no trailing newline. Any error is logged, never thrown.
void ClearPendingOfficeRestart(const fs::path& settingsFile) {
  if (!fs::exists(settingsFile)) return;
  try {
    std::vector<std::string> kept;
    bool dropped = false;
    {
      std::ifstream in(settingsFile, std::ios::binary);
      std::string line;
      while (std::getline(in, line)) {
        if (line.find(kRestartMarker) != std::string::npos) {
          dropped = true;
        } else {
          kept.push_back(std::move(line));
        }
      }
    }
    if (!dropped) return;
    PEXON_INFO("general", "[Converter] Cleared OfficeRestartInProgress from profile");
    std::ofstream out(settingsFile, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i != 0) out << '\n';
      out << kept[i];
    }
  } catch (const std::exception& e) {
    PEXON_WARN("general", "[Converter] Failed to clear OfficeRestartInProgress: {}", e.what());
  }
}

// Copies lines up to the closing tag, without trailing '\r' and without any line about an offline
// setting, then appends every offline setting and the closing tag. A missing or unclosed file is
// rebuilt from the header. The result is written beside the file and renamed over it; a failed
// write throws.
void KeepOfficeOffTheNetwork(const fs::path& settingsFile) {
  std::vector<std::string> lines;
  bool closed = false;
  {
    std::ifstream in(settingsFile, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == kSettingsEnd) {
        closed = true;
        break;
      }
      if (!AboutOfflineSetting(line)) lines.push_back(std::move(line));
    }
  }
  if (!closed) {
    if (fs::exists(settingsFile)) PEXON_WARN("general", "[Converter] The office settings are damaged, writing them anew");
    lines = {kSettingsHeader};
  }
  for (const OfficeSetting& setting : kOfflineSettings) lines.push_back(SettingLine(setting));
  lines.emplace_back(kSettingsEnd);

  fs::create_directories(settingsFile.parent_path());
  fs::path written = settingsFile;
  written += ".pexon-new";
  {
    std::ofstream out(written, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) out << line << '\n';
    out.close();
    if (out.fail()) {
      std::error_code ignored;
      fs::remove(written, ignored);
      throw fs::filesystem_error("the office settings could not be written", written,
                                 std::make_error_code(std::errc::io_error));
    }
  }
  fs::rename(written, settingsFile);
}

std::string FileUrlFromPath(const std::string& path) {
  std::string normalized = path;
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  auto asciiLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  std::string url;
  if (normalized.size() >= 3 && asciiLetter(normalized[0]) && normalized[1] == ':' && normalized[2] == '/') {
    url = "file:///";
  } else if (normalized.starts_with("//")) {
    url = "file:";
  } else if (normalized.starts_with("/")) {
    url = "file://";
  } else {
    throw std::invalid_argument("not an absolute path: " + path);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : normalized) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = asciiLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                       c == '/' || c == ':';
    if (plain) {
      url.push_back(c);
    } else {
      url.push_back('%');
      url.push_back(kHex[u >> 4]);
      url.push_back(kHex[u & 0xf]);
    }
  }
  return url;
}

}  // namespace pexon::conversion
