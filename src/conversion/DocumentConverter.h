#pragma once
// Converting a user's document to PDF with LibreOffice for the CONVERT command: validation, one
// conversion at a time, the soffice arguments, up to two runs (the second on a wiped profile),
// detection of the finished PDF, the replies and the conversion's telemetry.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "conversion/ConversionFailure.h"

namespace pexon::conversion {

// A request refused by validation; the message is the refusal text.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one request measures for telemetry.
struct DocumentTiming {
  std::string operationId;
  std::string fileType = "unknown";
  std::optional<std::uint64_t> inputBytes;
  std::optional<std::uint64_t> peakMemoryBytes;
  std::int32_t attemptCount = 0;
};

inline constexpr std::int32_t kDefaultTimeoutSeconds = 600;
inline constexpr std::int32_t kMaxAttempts = 2;

// Runs one CONVERT request on the calling thread and returns the reply text; every failure
// becomes a failure reply. Blocks while another conversion runs and for the whole conversion.
std::string ProcessConvertRequest(const nlohmann::json& request);

// {"outputPath":...,"success":true}
std::string SuccessReply(const std::string& pdfPathUtf8);
// {"error":...,"exitCode":...,"reason":...,"success":false}; "exitCode" only when carried.
std::string FailureReply(const ConversionFailure& failure);

// Paths and UTF-8 text carry the same bytes.
std::filesystem::path PathFromUtf8(const std::string& text);
std::string PathToUtf8(const std::filesystem::path& path);

// The private LibreOffice profile: the folder "libreoffice-profile" in the storage folder.
// Removes the entry and everything in it; only a failed look-up raises.
void RemoveProfileArtifact(const std::filesystem::path& path, const std::string& description);
// Drops the lines holding "OfficeRestartInProgress"; only a failed existence check raises.
void ClearPendingOfficeRestart(const std::filesystem::path& settingsFile);
// Makes the office settings file keep a conversion off the network: the content providers that
// reach other machines (http, https, WebDAV, FTP, CMIS) are removed, links to content a document
// names outside it are blocked and never updated. Settings the file holds for the same keys are
// replaced, every other line is kept; a file without the closing tag of its item list is written
// anew. Raises when the file cannot be written: no conversion runs without these settings.
void KeepOfficeOffTheNetwork(const std::filesystem::path& settingsFile);
// "file:" URL of an absolute path (POSIX, drive or network); std::invalid_argument otherwise.
std::string FileUrlFromPath(const std::string& path);

}  // namespace pexon::conversion
