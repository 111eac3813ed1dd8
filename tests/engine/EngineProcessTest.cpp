// End-to-end behaviour of the engine process: start-up lines, exit statuses, the instance lock,
// signals and the stdin lifeline.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/EngineProcess.h"
#include "support/Files.h"

using pexon::test::ReadWholeFile;
using namespace std::chrono_literals;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;
using pexon::test::StdinMode;

namespace {

// Splits captured output into lines with std::getline, so a trailing newline adds no empty last
// line and an unterminated last line is still kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Position of the first line containing `text`, or -1.
long IndexOf(const std::vector<std::string>& lines, const std::string& text) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Matches a substring rather than the whole line, so callers pass the distinctive part of a
    // line; the index is cast to long so that -1 can mean "not found".
    if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
  }
  return -1;
}

// The shape every engine log line must have: a [hh:mm:ss.mmm] timestamp, a bracketed number, one
// of six levels, one of the listed logger names, then a [source:line] tag before the free text; a
// line from a logger missing from this list fails the check at the end of the first test.
const std::regex kLogLine(
    R"(^\[\d\d:\d\d:\d\d\.\d{3}\] \[\d+\] \[(trace|debug|info|warning|error|critical)\] )"
    R"(\[(general|frame|tcp|composite|chroma|slide|preload|perf|video|audio|recording|transcription|camera)\] )"
    R"(\[[^\]:]+:\d+\] .*$)");

}  // namespace

TEST(EngineProcess, StartsWithItsFirstLinesInOrderAndStopsOnSigterm) {
  EngineOptions options;
  // "--bogus" should be reported as ignored rather than stopping the engine, and a print interval
  // of 0 is expected to show up as "every 1 frames".
  options.args = {"--fps", "25", "--print-every", "0", "--bogus"};
  // A nullopt value leaves the variable out of the engine's environment, which is what triggers
  // the missing-resolution warning checked below.
  options.env["PEXON_RESOLUTION"] = std::nullopt;
  EngineProcess engine(options);
  // The interval line is the last start-up line checked, so once it has arrived the earlier lines
  // are already in the captured output and can be indexed.
  ASSERT_TRUE(engine.WaitForStdout("  Log interval: every 1 frames", 10s)) << engine.Stdout();

  const auto lines = Lines(engine.Stdout());
  const long handlers = IndexOf(lines, "  Error handlers installed (logging to: error_log.txt)");
  const long ignored = IndexOf(lines, "Arg ignored: --bogus");
  const long output = IndexOf(lines, "  Output: 1920x1080 @25 FPS");
  const long interval = IndexOf(lines, "  Log interval: every 1 frames");
  // The chain also proves each line is present: if any later index were -1, it could not be
  // greater than an index that is at least 0.
  EXPECT_GE(handlers, 0);
  EXPECT_GT(ignored, handlers);
  EXPECT_GT(output, ignored);
  EXPECT_GT(interval, output);
  EXPECT_TRUE(engine.WaitForStderr("[WARN] Missing PEXON_RESOLUTION env var. Expected WIDTHxHEIGHT. "
                                   "Falling back to 1920x1080.\n",
                                   5s));

  // SIGTERM must lead to an ordered stop with exit code 0 and the closing summary; no frame or
  // error has been counted by then.
  engine.Signal(SIGTERM);
  auto status = engine.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  const std::string out = engine.Stdout();
  EXPECT_NE(out.find("Exit."), std::string::npos);
  EXPECT_NE(out.find("Program completed normally"), std::string::npos);
  EXPECT_NE(out.find("Total frames processed: 0"), std::string::npos);
  EXPECT_NE(out.find("Total errors logged: 0"), std::string::npos);

  // Every line of the engine's standard output is a log line of one of its named loggers,
  // except the one port line for the host.
  const std::regex portLine(R"(^the engine listens on 127\.0\.0\.1:\d+$)");
  // Exactly one line may fall outside the log format: the line that tells the host the port.
  int portLines = 0;
  for (const auto& line : Lines(out)) {
    if (std::regex_match(line, portLine)) {
      ++portLines;
      continue;
    }
    EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
  }
  EXPECT_EQ(portLines, 1);
}

TEST(EngineProcess, ResolutionSettingForms) {
  struct Case {
    std::string value;
    std::string stdoutLine;
    std::string stderrLine;
  };
  // Leading spaces and an upper-case X are accepted, while a space before the separator, a missing
  // height, a zero dimension and a wrong separator each fall back to 1920x1080 with their own
  // warning.
  const std::vector<Case> cases = {
      {" 1280X720", "  Output: 1280x720 @30 FPS", ""},
      {"1280 x720", "  Output: 1920x1080 @30 FPS",
       "[WARN] Invalid PEXON_RESOLUTION format. Width/height must be integers. Falling back to 1920x1080."},
      {"1920x", "  Output: 1920x1080 @30 FPS",
       "[WARN] Invalid PEXON_RESOLUTION format. Width/height missing. Falling back to 1920x1080."},
      {"0x1080", "  Output: 1920x1080 @30 FPS",
       "[WARN] PEXON_RESOLUTION width/height must be positive integers. Falling back to 1920x1080."},
      {"1920-1080", "  Output: 1920x1080 @30 FPS",
       "[WARN] Invalid PEXON_RESOLUTION format. Expected WIDTHxHEIGHT. Falling back to 1920x1080."},
  };
  for (const auto& c : cases) {
    EngineOptions options;
    options.env["PEXON_RESOLUTION"] = c.value;
    EngineProcess engine(options);
    EXPECT_TRUE(engine.WaitForStdout(c.stdoutLine, 10s)) << c.value << "\n" << engine.Stdout();
    // An empty expected warning means stderr must stay completely empty, not just lack a
    // particular line.
    if (c.stderrLine.empty()) {
      EXPECT_EQ(engine.Stderr(), "") << c.value;
    } else {
      EXPECT_TRUE(engine.WaitForStderr(c.stderrLine, 5s)) << c.value << "\n" << engine.Stderr();
    }
    // SIGINT is expected to end the engine with 0, just as SIGTERM does in the other tests.
    engine.Signal(SIGINT);
    auto status = engine.Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
  }
}

TEST(EngineProcess, ExitStatusesOfStartUpFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    StdinMode stdinMode;
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"fps without value", {"--fps"}, {}, StdinMode::DevNull, 1,
       "Usage: [--fps F] [--print-every N] [--legacy-vcam] [--font-dir DIR]"},
      {"relative storage root", {}, {{"PEXON_STORAGE_ROOT", "relative/storage"}}, StdinMode::DevNull, 108,
       "INVALID ARGUMENT: PEXON_STORAGE_ROOT must be an absolute path"},
      {"unsupported lifeline", {}, {{"PEXON_PARENT_LIFELINE", "STDIN"}}, StdinMode::Pipe, 105,
       "RUNTIME ERROR: Unsupported PEXON_PARENT_LIFELINE='STDIN' (expected 'stdin')"},
      {"lifeline on a regular file", {}, {{"PEXON_PARENT_LIFELINE", "stdin"}}, StdinMode::RegularFile, 105,
       "RUNTIME ERROR: PEXON_PARENT_LIFELINE=stdin but stdin is not a pipe"},
  };
  for (const auto& c : cases) {
    EngineOptions options;
    options.args = c.args;
    options.env = c.env;
    options.stdinMode = c.stdinMode;
    EngineProcess engine(options);
    // None of these cases is signalled, because each engine should end by itself during start-up.
    auto status = engine.Wait(15s);
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_TRUE(status->exited) << c.name;
    EXPECT_EQ(status->code, c.status) << c.name;
    EXPECT_NE(engine.Stdout().find(c.line), std::string::npos) << c.name << "\n" << engine.Stdout();
    // The generic "Program exited with error code" line must appear for status 1 and be absent for
    // 105 and 108: the first argument is true when the line is missing, and it must differ from
    // "status is 1".
    EXPECT_NE(engine.Stdout().find("Program exited with error code") == std::string::npos, c.status == 1)
        << c.name;
  }
}

TEST(EngineProcess, FatalSignalWritesOneLineAndBacktraceThenDiesOfTheSignal) {
  EngineProcess engine;
  ASSERT_TRUE(engine.WaitForStdout("  Log interval:", 10s));
  // The signal comes from outside the process, and the engine is expected to report it, then die
  // of that same signal rather than exit normally.
  engine.Signal(SIGSEGV);
  auto status = engine.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->signaled);
  EXPECT_EQ(status->signal, SIGSEGV);

  const auto lines = Lines(engine.Stdout());
  int reports = 0;
  const std::regex report(
      R"(^\[\d\d:\d\d:\d\d\.\d{3}\] \[\d+\] \[error\] \[general\] \[FATAL\]\[SIGNAL\] Signal received: )"
      R"(SIGSEGV \(Segmentation Fault\) \| Details: last frame processed 0, stack:$)");
  // Exactly one report line is allowed, which catches a handler that runs twice for one signal.
  for (const auto& line : lines) reports += std::regex_match(line, report) ? 1 : 0;
  EXPECT_EQ(reports, 1) << engine.Stdout();

  // The detailed report goes to error_log.txt under the test's home and must name the process id
  // and the binary in its backtrace frames.
  const std::string log = ReadWholeFile(engine.home() / "Library" / "Logs" / "Pexon" / "error_log.txt");
  EXPECT_NE(log.find("Process: " + std::to_string(engine.pid())), std::string::npos);
  EXPECT_NE(log.find("Signal received: SIGSEGV (Segmentation Fault)"), std::string::npos);
  EXPECT_NE(log.find("pexon-engine"), std::string::npos) << "backtrace frames name the binary";
}

TEST(EngineProcess, ClosedStdinLifelineStopsTheEngine) {
  EngineOptions options;
  options.env["PEXON_PARENT_LIFELINE"] = "stdin";
  options.stdinMode = StdinMode::Pipe;
  EngineProcess engine(options);
  // The watchdog line confirms that the lowercase "stdin" value was accepted with a real pipe on
  // stdin.
  ASSERT_TRUE(engine.WaitForStdout("Parent watchdog started (lifeline: stdin)", 10s)) << engine.Stdout();
  ASSERT_TRUE(engine.WaitForStdout("  Log interval:", 10s));
  // Closing the test's end of the pipe gives the engine end-of-file, which it must treat as the
  // host being gone and shut down with 0.
  engine.CloseStdin();
  auto status = engine.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  const std::string out = engine.Stdout();
  EXPECT_NE(out.find("Host process is gone (stdin lifeline closed), shutting down"), std::string::npos);
  EXPECT_NE(out.find("Exit."), std::string::npos);
}

TEST(EngineProcess, SecondEngineWaitsForTheLockAndGoesOnWhenTheFirstEnds) {
  // Both engines share one home, so they contend for the same storage/engine.lock.
  pexon::test::TempDir home;
  EngineOptions options;
  options.home = home.path();
  EngineProcess first(options);
  ASSERT_TRUE(first.WaitForStdout("  Log interval:", 10s));

  EngineProcess second(options);
  ASSERT_TRUE(second.WaitForStdout("the engine waits for the engine before it to let go of its storage", 10s));
  // SIGKILL gives the first engine no chance to clean up, so the second may only go on because the
  // lock is freed when that process dies; it must start within 2 s of that.
  first.Signal(SIGKILL);
  ASSERT_TRUE(first.Wait(5s).has_value());
  EXPECT_TRUE(second.WaitForStdout("  Log interval:", 2s)) << second.Stdout();
  second.Signal(SIGTERM);
  ASSERT_TRUE(second.Wait(10s).has_value());

  const auto lines = Lines(second.Stdout());
  int waits = 0;
  // Adding the bool counts exact matches, so the wait message must be printed once, not once per
  // retry.
  for (const auto& l : lines) waits += l == "the engine waits for the engine before it to let go of its storage";
  EXPECT_EQ(waits, 1);
  // The lock file stays behind after both engines, and it is expected to be empty.
  EXPECT_TRUE(std::filesystem::exists(home.path() / "storage" / "engine.lock"));
  EXPECT_EQ(std::filesystem::file_size(home.path() / "storage" / "engine.lock"), 0u);
}

TEST(EngineProcess, SecondEngineGivesUpAfterElevenSecondsWithStatusFive) {
  pexon::test::TempDir home;
  EngineOptions options;
  options.home = home.path();
  EngineProcess first(options);
  ASSERT_TRUE(first.WaitForStdout("  Log interval:", 10s));

  EngineProcess second(options);
  const auto start = std::chrono::steady_clock::now();
  auto status = second.Wait(30s);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 5);
  // The name says eleven seconds, but only a lower bound of 10 s is checked, and the 30 s limit on
  // Wait caps the upper end.
  EXPECT_GE(waited, 10s);
  const std::string lockPath = (home.path() / "storage" / "engine.lock").string();
  EXPECT_NE(second.Stdout().find("another engine holds " + lockPath + "; the engine stops"), std::string::npos)
      << second.Stdout();
  first.Signal(SIGTERM);
  ASSERT_TRUE(first.Wait(10s).has_value());
}

TEST(EngineProcess, TemplateConfigurationIsReadFromBesideTheExecutable) {
  pexon::test::TempDir elsewhere;
  const auto copy = elsewhere.path() / "pexon-engine";
  std::filesystem::copy_file(EngineProcess::Binary(), copy);

  EngineOptions options;
  options.binary = copy;
  // Together with the missing "Usage:" line below, this proves the configuration beside the binary
  // is loaded before the command line is parsed.
  options.args = {"--fps"};  // would fail with 1 too, but only after the configuration
  {
    // The inner scope ends this EngineProcess object before the second engine is built from the
    // same options.
    EngineProcess engine(options);
    auto status = engine.Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 1);
    EXPECT_NE(engine.Stdout().find("Failed to load template_config.json from: " +
                                   (elsewhere.path() / "template_config.json").string()),
              std::string::npos)
        << engine.Stdout();
    EXPECT_EQ(engine.Stdout().find("Usage:"), std::string::npos) << "the command line is not read";
  }

  // With the configuration copied next to the copied binary, the same engine now starts fully.
  std::filesystem::copy_file(EngineProcess::Binary().parent_path() / "template_config.json",
                             elsewhere.path() / "template_config.json");
  options.args = {};
  EngineProcess engine(options);
  EXPECT_TRUE(engine.WaitForStdout("  Config: template_config.json", 10s)) << engine.Stdout();
  EXPECT_TRUE(engine.WaitForStdout("  Log interval:", 10s));
  engine.Signal(SIGTERM);
  ASSERT_TRUE(engine.Wait(10s).has_value());
}

TEST(EngineProcess, SavedLookIsAppliedAtStartUp) {
  struct Case {
    const char* session;
    std::vector<std::string> lines;
  };
  // The kit case should echo the saved values, with matte_enabled defaulting to false. The virtual
  // case should fall back to none on a machine without the person matte. The no-file case should
  // show the default similarity 0.435 and smoothness 0.08.
  const Case cases[] = {
      {R"({"chroma_key":{"green_screen":"kit","similarity":0.25,"smoothness":0.125,"key_color":[0,0,1]}})",
       {"Initialized from session: green_screen=kit, similarity=0.25, smoothness=0.125, matte_enabled=false",
        "ChromaKey active: Cb="}},
      // No person matte on this machine: the saved virtual green screen starts as none.
      {R"({"chroma_key":{"green_screen":"virtual"}})",
       {"Session green_screen is virtual but the person matte cannot run (",
        "Initialized from session: green_screen=none"}},
      // No session file at all: the default look, whose green screen is none.
      {nullptr, {"Initialized from session: green_screen=none, similarity=0.435, smoothness=0.08"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session ? c.session : "no session file");
    pexon::test::TempDir home;
    EngineOptions options;
    options.home = home.path();
    // The storage folder must exist before the session file can be written into it, so it is
    // created even for the case without a session file.
    std::filesystem::create_directories(home.path() / "storage");
    if (c.session != nullptr) {
      std::ofstream(home.path() / "storage" / ".session.json") << c.session;
    }
    EngineProcess engine(options);
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(engine.WaitForStdout(line, 10s)) << engine.Stdout();
    }
    engine.Signal(SIGTERM);
    ASSERT_TRUE(engine.Wait(10s).has_value());
  }
}
