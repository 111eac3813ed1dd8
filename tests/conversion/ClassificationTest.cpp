// The pure pieces of document conversion: failure classification, the profile's file URL and
// restart-marker clean-up, the settings that keep it off the network, the environment merge, the output tail and the file category.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conversion/ConversionFailure.h"
#include "conversion/DocumentConverter.h"
#include "conversion/SofficeLauncher.h"
#include "support/EngineProcess.h"
#include "telemetry/FileCategory.h"
#include "support/Files.h"

using pexon::test::ReadWholeFile;

namespace fs = std::filesystem;
using namespace pexon::conversion;
using pexon::conversion::platform::SofficeResult;

namespace {

// Bytes per MiB (1024 × 1024); the classifier's texts divide by it, so a peak of 812 here is
// reported as "812 MB".
constexpr std::uint64_t kMiB = 1048576;

// Builds the result of a run that was launched and ended. A nullopt peak or physical size leaves
// that field unset, which the classifier reports as "unknown". Physical memory defaults to 16384
// MiB, which is why most expected texts end in "of 16384 MB RAM".
SofficeResult Ended(std::optional<std::int64_t> exitCode, std::optional<std::int32_t> signal, double seconds,
                  std::optional<std::uint64_t> peakMiB, std::optional<std::uint64_t> physicalMiB = 16384) {
  SofficeResult run;
  run.launched = true;
  run.exitCode = exitCode;
  run.signal = signal;
  run.elapsedSeconds = seconds;
  if (peakMiB) run.peakMemoryBytes = *peakMiB * kMiB;
  if (physicalMiB) run.physicalMemoryBytes = *physicalMiB * kMiB;
  return run;
}

// Writes the text byte for byte in binary mode, so "\r\n" endings and embedded NULs survive. The
// temporary stream closes at the end of the statement. Unlike the helper in the support header, it
// does not create parent folders.
void WriteAll(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

// Each case is classified with a 600 s limit and checked for reason, message and exit code.
TEST(ConversionFailureClassification, RunsBecomeReasonsAndTexts) {
  // Default-constructed, so `launched` keeps its default and only `launchError` is set; this is
  // the LaunchFailed path.
  SofficeResult notLaunched;
  notLaunched.launchError = "posix_spawn failed: No such file or directory (2)";
  // Runs 600.4 s, but the expected text reads "600s".
  SofficeResult timedOut = Ended(std::nullopt, std::nullopt, 600.4, 300);
  timedOut.timedOut = true;
  // Has no exit code, no signal and no peak. The observe error is quoted in the text and the peak
  // is reported as unknown.
  SofficeResult unobserved = Ended(std::nullopt, std::nullopt, 1.0, std::nullopt);
  unobserved.observeError = "kevent failed: Bad file descriptor";

  struct Case {
    const char* name;
    SofficeResult run;
    FailureReason reason;
    std::string error;
    std::optional<std::int64_t> exitCode;
  };
  // The cases fix these rules. SIGKILL after 5.7 s is OutOfMemory, with the time floored to "5s",
  // but after 1.5 s it is Crashed. Exit 0 with a 13000 of 16384 MiB peak is OutOfMemory, but with
  // 100 MiB it is NoOutput. Exit 1 is NoOutput, while other codes and all signals are Crashed.
  // Signals without a known name print as "signal (n)".
  const std::vector<Case> cases = {
      {"killed after 5.7 s", Ended(std::nullopt, 9, 5.7, 812), FailureReason::OutOfMemory,
       "LibreOffice was killed by SIGKILL (9) after 5s: the system most likely ran out of memory "
       "(peak 812 MB of 16384 MB RAM)",
       std::nullopt},
      {"killed after 1.5 s", Ended(std::nullopt, 9, 1.5, 812), FailureReason::Crashed,
       "LibreOffice was killed by SIGKILL (9) (peak 812 MB of 16384 MB RAM)", std::nullopt},
      {"exit 0, small peak", Ended(0, std::nullopt, 3.2, 100), FailureReason::NoOutput,
       "LibreOffice finished without error but wrote no PDF (peak 100 MB of 16384 MB RAM)", 0},
      {"exit 0, peak near all memory", Ended(0, std::nullopt, 3.2, 13000), FailureReason::OutOfMemory,
       "LibreOffice exited with code 0 and wrote no PDF: out of memory (peak 13000 MB of 16384 MB RAM)", 0},
      {"exit 1", Ended(1, std::nullopt, 3.2, 100), FailureReason::NoOutput,
       "LibreOffice reported a failure (exit code 1) and wrote no PDF (peak 100 MB of 16384 MB RAM)", 1},
      {"exit 3", Ended(3, std::nullopt, 3.2, 100), FailureReason::Crashed,
       "LibreOffice exited with code 3 (peak 100 MB of 16384 MB RAM)", 3},
      {"SIGSEGV", Ended(std::nullopt, 11, 3.0, 100), FailureReason::Crashed,
       "LibreOffice was killed by SIGSEGV (11) (peak 100 MB of 16384 MB RAM)", std::nullopt},
      {"SIGBUS", Ended(std::nullopt, 7, 0.5, 100), FailureReason::Crashed,
       "LibreOffice was killed by SIGBUS (7) (peak 100 MB of 16384 MB RAM)", std::nullopt},
      {"other signal", Ended(std::nullopt, 1, 0.5, 100), FailureReason::Crashed,
       "LibreOffice was killed by signal (1) (peak 100 MB of 16384 MB RAM)", std::nullopt},
      {"end not observed", unobserved, FailureReason::Crashed,
       "LibreOffice's end could not be observed: kevent failed: Bad file descriptor (peak memory unknown)",
       std::nullopt},
      {"unknown peak", Ended(0, std::nullopt, 1.0, std::nullopt), FailureReason::NoOutput,
       "LibreOffice finished without error but wrote no PDF (peak memory unknown)", 0},
      {"unknown physical memory", Ended(2, std::nullopt, 1.0, 100, std::nullopt), FailureReason::Crashed,
       "LibreOffice exited with code 2 (peak 100 MB of unknown RAM)", 2},
      {"time-out", timedOut, FailureReason::Timeout, "LibreOffice timed out after 600s", std::nullopt},
      {"not launched", notLaunched, FailureReason::LaunchFailed,
       "Could not start LibreOffice: posix_spawn failed: No such file or directory (2)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 600 passed here is the time limit; it appears in the expected time-out text.
    const ConversionFailure failure = ClassifyFailure(c.run, 600);
    // Compares the reason names as strings, so a mismatch prints readable names rather than enum
    // values.
    EXPECT_EQ(ReasonText(failure.reason), std::string(ReasonText(c.reason)));
    EXPECT_EQ(failure.error, c.error);
    // Only runs that exited with a code carry one; signalled, unobserved, timed-out and unlaunched
    // runs give nullopt.
    EXPECT_EQ(failure.exitCode, c.exitCode);
  }
}

// Replies are compact JSON with keys in alphabetical order. `exitCode` appears only when it is
// set, and 0 is still written. An invalid byte such as 0xFF becomes U+FFFD (EF BF BD).
TEST(ConversionReplies, AreCompactSortedAndCarryTheExitCodeOnlyWhenKnown) {
  EXPECT_EQ(SuccessReply("/out/deck.pdf"), R"({"outputPath":"/out/deck.pdf","success":true})");
  EXPECT_EQ(FailureReply({FailureReason::NoOutput, "no PDF", 0}),
            R"({"error":"no PDF","exitCode":0,"reason":"no_output","success":false})");
  EXPECT_EQ(FailureReply({FailureReason::Timeout, "slow", std::nullopt}),
            R"({"error":"slow","reason":"timeout","success":false})");
  // Invalid UTF-8 from a path or soffice's output never breaks the reply.
  EXPECT_EQ(FailureReply({FailureReason::Crashed, std::string("bad \xff byte"), std::nullopt}),
            "{\"error\":\"bad \xEF\xBF\xBD byte\",\"reason\":\"crashed\",\"success\":false}");
}

// Spaces and each byte of non-ASCII text are percent-encoded. Backslashes turn into slashes, a
// drive path gets three slashes, and "//server" keeps the server as host. Letters, digits and
// "-_.~:" pass through, while "%", "#" and "?" are encoded.
TEST(LibreOfficeProfile, FileUrlsOfPaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/data/a b/libreoffice-profile", "file:///data/a%20b/libreoffice-profile"},
      {"/tmp/caf\xC3\xA9/p", "file:///tmp/caf%C3%A9/p"},
      {"C:\\Data\\x", "file:///C:/Data/x"},
      {"//server/share/x", "file://server/share/x"},
      {"/a-b_c.d~e:f/100%#?", "file:///a-b_c.d~e:f/100%25%23%3F"},
  };
  for (const auto& [path, url] : cases) EXPECT_EQ(FileUrlFromPath(path), url) << path;

  // A relative path, an empty string and a bare drive "C:" must each throw invalid_argument naming
  // the path.
  for (const std::string relative : {"relative/x", "", "C:"}) {
    try {
      FileUrlFromPath(relative);
      // Reached only if no exception was thrown.
      ADD_FAILURE() << "accepted " << relative;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "not an absolute path: " + relative);
    }
  }
}

// A line holding the OfficeRestartInProgress marker is dropped, and the rewritten file loses its
// final newline. A file without the marker stays byte for byte, "\r\n" and blank lines included. A
// missing file raises no error and is not created.
TEST(LibreOfficeProfile, PendingRestartMarkerLinesAreDropped) {
  pexon::test::TempDir dir;
  const fs::path settings = dir.path() / "registrymodifications.xcu";

  WriteAll(settings, "<a/>\n<item oor:path=\"/x\"><prop oor:name=\"OfficeRestartInProgress\"/></item>\n<b/>\n");
  ClearPendingOfficeRestart(settings);
  EXPECT_EQ(ReadWholeFile(settings), "<a/>\n<b/>");

  const std::string untouched = "<a/>\r\n<b/>\n\n";
  WriteAll(settings, untouched);
  ClearPendingOfficeRestart(settings);
  EXPECT_EQ(ReadWholeFile(settings), untouched);

  ClearPendingOfficeRestart(dir.path() / "missing.xcu");
  EXPECT_FALSE(fs::exists(dir.path() / "missing.xcu"));
}

// Expected content: the XML header, a removal of each of eight ProviderData nodes, three "fuse"
// settings, then the closing tag.
TEST(LibreOfficeProfile, OfficeSettingsKeepConversionsOffTheNetwork) {
  pexon::test::TempDir dir;
  const fs::path settings = dir.path() / "user" / "registrymodifications.xcu";
  const std::string header =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
  const std::string providers =
      "<item oor:path=\"/org.openoffice.ucb.Configuration/ContentProviders/Local/SecondaryKeys/Office/ProviderData\">";
  // Built in exactly the order the function must write it.
  std::string ours;
  for (const char* provider :
       {"Provider3", "Provider4", "Provider4a", "Provider12", "Provider12a", "Provider12b", "Provider6", "Provider43"}) {
    ours += providers + "<node oor:name=\"" + provider + "\" oor:op=\"remove\"/></item>\n";
  }
  ours +=
      "<item oor:path=\"/org.openoffice.Office.Common/Security/Scripting\"><prop oor:name=\"BlockUntrustedRefererLinks\" "
      "oor:op=\"fuse\"><value>true</value></prop></item>\n"
      "<item oor:path=\"/org.openoffice.Office.Writer/Content/Update\"><prop oor:name=\"Link\" oor:op=\"fuse\">"
      "<value>0</value></prop></item>\n"
      "<item oor:path=\"/org.openoffice.Office.Calc/Content/Update\"><prop oor:name=\"Link\" oor:op=\"fuse\">"
      "<value>1</value></prop></item>\n"
      "</oor:items>\n";

  // A fresh profile: the folder and the file are made.
  KeepOfficeOffTheNetwork(settings);
  // The "user" folder did not exist, so the function must create it as well as the file.
  EXPECT_EQ(ReadWholeFile(settings), header + ours);

  // The office's own lines stay; ours replace what the file held for the same keys (a setting
  // turned back, a provider put back), once each however often the file is prepared.
  const std::string kept =
      "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop oor:name=\"FirstRun\" oor:op=\"fuse\">"
      "<value>false</value></prop></item>\n";
  // Holds one office line to keep, our scripting key set to false with a "\r\n" ending, and a
  // Provider3 item. That item's path is the providers path minus its trailing `">` plus
  // "/Provider3", so it sits under a removed provider. After two runs, only the kept line plus our
  // block, once, must remain.
  WriteAll(settings, header + kept +
                         "<item oor:path=\"/org.openoffice.Office.Common/Security/Scripting\"><prop "
                         "oor:name=\"BlockUntrustedRefererLinks\" oor:op=\"fuse\"><value>false</value></prop></item>\r\n" +
                         providers.substr(0, providers.size() - 2) +
                         "/Provider3\"><prop oor:name=\"URLTemplate\"><value>http</value></prop></item>\n" +
                         "</oor:items>\n");
  KeepOfficeOffTheNetwork(settings);
  KeepOfficeOffTheNetwork(settings);
  EXPECT_EQ(ReadWholeFile(settings), header + kept + ours);

  // Damaged (cut short, or not the office's layout): written anew.
  for (const std::string& damaged : {header + kept, std::string("\0\xff garbage", 10), std::string()}) {
    WriteAll(settings, damaged);
    KeepOfficeOffTheNetwork(settings);
    EXPECT_EQ(ReadWholeFile(settings), header + ours);
  }

  // A settings file that cannot be written stops the conversion.
  fs::remove(settings);
  // A directory occupying the name settings + ".pexon-new" makes the write fail, and the failure
  // must surface as filesystem_error.
  fs::create_directories(settings.string() + ".pexon-new");
  EXPECT_THROW(KeepOfficeOffTheNetwork(settings), fs::filesystem_error);
}

// A symlink is removed without following it, so its target's contents stay. A directory goes with
// everything inside it. A missing path is not an error. The second argument is only a label.
TEST(LibreOfficeProfile, ArtifactsAreRemovedWithTheirContents) {
  pexon::test::TempDir dir;
  fs::create_directories(dir.path() / "crash" / "deep");
  WriteAll(dir.path() / "crash" / "deep" / "dump", "x");
  fs::create_directory_symlink(dir.path() / "crash", dir.path() / "link");

  RemoveProfileArtifact(dir.path() / "link", "a link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "link")));
  EXPECT_TRUE(fs::exists(dir.path() / "crash" / "deep" / "dump")) << "a link is removed, not followed";

  RemoveProfileArtifact(dir.path() / "crash", "the crash recovery data");
  EXPECT_FALSE(fs::exists(dir.path() / "crash"));
  RemoveProfileArtifact(dir.path() / "crash", "the crash recovery data");  // nothing there: no error
}

// Base entries whose key an override names are dropped, the rest keep their order, and the
// overrides follow in their own order. The two constants expand to the "=1" entries shown.
TEST(SofficeEnvironment, OverridesReplaceTheirKeysAndComeLast) {
  const std::vector<std::string> overrides = {platform::kDisableExtensionSynchronization,
                                              platform::kSkipOpenClDeviceBenchmark};
  EXPECT_EQ(MergeEnvironment({"PATH=/bin", "SAL_DISABLE_OPENCL=0"}, overrides, false),
            (std::vector<std::string>{"PATH=/bin", "DISABLE_EXTENSION_SYNCHRONIZATION=1", "SAL_DISABLE_OPENCL=1"}));
  // Keys: up to the first "=" after the first character; case only folds when asked.
  EXPECT_EQ(MergeEnvironment({"=C:=x", "path=/usr", "NOEQUALS", "A=1=2"}, {"=C:=y", "PATH=/bin", "NOEQUALS", "A=3"},
                             false),
            (std::vector<std::string>{"path=/usr", "=C:=y", "PATH=/bin", "NOEQUALS", "A=3"}));
  // With folding, "path" is dropped in favour of "PATH".
  EXPECT_EQ(MergeEnvironment({"path=/usr", "Home=/h"}, {"PATH=/bin"}, true),
            (std::vector<std::string>{"Home=/h", "PATH=/bin"}));
  // Keys must match whole: "PATHX" is not replaced by "PATH".
  EXPECT_EQ(MergeEnvironment({"PATHX=1"}, {"PATH=/bin"}, true), (std::vector<std::string>{"PATHX=1", "PATH=/bin"}));
}

// After 6 + 6 bytes with a limit of 8, the last 8, "efghijkl", remain. A 10-byte append longer
// than the limit keeps its own last 8, while `totalBytes` counts all 22.
TEST(SofficeOutput, TailKeepsTheLastBytesAndCountsAll) {
  OutputTail tail;
  tail.limit = 8;
  tail.Append("abcdef", 6);
  tail.Append("ghijkl", 6);
  EXPECT_EQ(tail.text, "efghijkl");
  EXPECT_EQ(tail.totalBytes, 12u);
  tail.Append("0123456789", 10);
  EXPECT_EQ(tail.text, "23456789");
  EXPECT_EQ(tail.totalBytes, 22u);
}

// One leading dot is stripped and ASCII letters are lowercased. Empty input, a lone dot, inner
// dots, a double dot, spaces, non-ASCII bytes and more than 16 characters all give "unknown";
// exactly 16 characters pass.
TEST(TelemetryFileCategory, NormalisesExtensions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".MP4", "mp4"},        {"docx", "docx"},       {".PPTX", "pptx"},
      {"", "unknown"},        {".", "unknown"},       {".webm.tmp", "unknown"},
      {"..pdf", "unknown"},   {".a b", "unknown"},    {"." + std::string(16, 'x'), std::string(16, 'x')},
      {"." + std::string(17, 'x'), "unknown"},        {".caf\xC3\xA9", "unknown"},
  };
  for (const auto& [extension, category] : cases) {
    EXPECT_EQ(pexon::telemetry::FileCategory(extension), category) << extension;
  }
}
