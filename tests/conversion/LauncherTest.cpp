// The soffice launcher with small shell programs standing in for LibreOffice: what the child is
// given, how its end is observed, the time limit, output collection, and the kills on shutdown
// and on a crash.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conversion/SofficeLauncher.h"
#include "support/EngineProcess.h"
#include "support/Wait.h"
#include "support/LogCapture.h"
#include "support/Files.h"

using pexon::test::ReadWholeFile;
using pexon::test::LogCapture;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pexon::conversion::ConversionCancellation;
using pexon::conversion::platform::LaunchSofficeAndWait;
using pexon::conversion::platform::SofficeResult;
using pexon::test::Eventually;
using pexon::test::TempDir;

namespace {

// Writes an executable shell program.
fs::path Script(const fs::path& folder, const std::string& name, const std::string& body) {
  // The program is written into the test's temporary folder, so every test starts from an empty
  // folder and a program name can be reused across tests without clashing.
  const fs::path path = folder / name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the permissions change and before anything runs the file; the shebang makes the kernel start
  // it with /bin/sh.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  // The default permission option replaces the mode, leaving read, write and execute for the owner
  // only, which is enough for the launcher to spawn it.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// getline drops the empty piece after a trailing separator, so the NUL-separated environment
// "A=1\0B=2\0" splits into exactly {"A=1", "B=2"}, and back() is the last real entry.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// Fields of /proc/<pid>/stat after the command name: index 0 is the state (field 3).
std::vector<std::string> StatFields(const std::string& stat) {
  // The command name in parentheses may itself contain spaces or ')', so the search starts after
  // the last ')'; the +2 skips ") ". Index i is stat field i+3, so index 2 is the process group
  // (field 5) and index 16 the nice value (field 19).
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

bool ProcessGone(pid_t pid) {
  // Signal 0 only tests for existence; ESRCH means no such process, while any other failure, such
  // as EPERM, counts as still present.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie whose parent is gone is reaped by init soon; count it as gone.
  return StatFields(ReadWholeFile("/proc/" + std::to_string(pid) + "/stat")).at(0) == "Z";
}

// Each test gets a fresh temporary folder as the child's working folder, its own cancellation
// registry, and a capture of the log lines under "general" that Logged searches.
class SofficeLauncher : public ::testing::Test {
 protected:
  TempDir dir;
  ConversionCancellation cancellation;
  LogCapture log{"general"};

  // The arguments are taken by value and the limit defaults to 60 seconds, so a test passes a
  // short limit only when it wants the timeout path.
  SofficeResult Launch(const fs::path& program, std::vector<std::string> arguments = {}, int timeoutSeconds = 60) {
    return LaunchSofficeAndWait(program, arguments, dir.path(), timeoutSeconds, cancellation);
  }

  // A substring match over every captured line, so a prefix such as "Process launched (PID="
  // matches whatever PID the launcher logged.
  bool Logged(const std::string& line) const {
    for (const std::string& entry : log.Lines()) {
      if (entry.find(line) != std::string::npos) return true;
    }
    return false;
  }
  // The running group is published for the shutdown and the crash path: the child may run
  // before the launcher gets there.
  bool Published() const { return Logged("[Converter] Process launched (PID="); }
};

}  // namespace

// The variables are set in the test process itself, so the child inherits them unless the launcher
// changes its environment; they are unset before any assertion so a failing ASSERT cannot leave
// them behind for later tests.
TEST_F(SofficeLauncher, ChildGetsArgumentsEnvironmentFolderPriorityGroupAndNothingElse) {
  ::setenv("PEXON_TCP_AUTH_TOKEN", "secret-token", 1);
  ::setenv("SAL_DISABLE_OPENCL", "0", 1);
  ::setenv("CONVERSION_TEST_KEPT", "yes", 1);
  // A descriptor of the engine that is not close-on-exec must still not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // dup2 clears FD_CLOEXEC on the new descriptor, so descriptor 57 is inherited by default and
  // only the launcher closing it keeps it from the script.
  ASSERT_EQ(::dup2(leaked, 57), 57);
  ::close(leaked);

  const fs::path out = dir.path() / "seen";
  fs::create_directory(out);
  // The script records, one file each, its arguments one per line, its environment, its stat line,
  // its working folder, the target of its standard input, whether descriptor 57 is open, and its
  // PID.
  const fs::path program = Script(dir.path(), "soffice",
                                  "out='" + out.string() + "'\n"
                                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out/args\"\n"
                                  "cat /proc/$$/environ > \"$out/environ\"\n"
                                  "cat /proc/$$/stat > \"$out/stat\"\n"
                                  "pwd > \"$out/pwd\"\n"
                                  "readlink /proc/$$/fd/0 > \"$out/stdin\"\n"
                                  "if [ -e /proc/$$/fd/57 ]; then echo open; else echo closed; fi > \"$out/fd57\"\n"
                                  "echo $$ > \"$out/pid\"\n"
                                  "exit 0\n");
  // An argument with a space and one with a percent sign show that arguments reach the child
  // unsplit and unescaped.
  const SofficeResult run = Launch(program, {"--headless", "two words", "-env:X=file:///a%20b"});
  ::close(57);
  ::unsetenv("PEXON_TCP_AUTH_TOKEN");
  ::unsetenv("SAL_DISABLE_OPENCL");
  ::unsetenv("CONVERSION_TEST_KEPT");

  ASSERT_TRUE(run.launched) << run.launchError;
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_FALSE(run.signal.has_value());
  EXPECT_FALSE(run.timedOut);
  EXPECT_TRUE(run.observeError.empty());
  EXPECT_TRUE(run.peakMemoryBytes.has_value());
  EXPECT_TRUE(run.physicalMemoryBytes.has_value());
  // elapsedSeconds holds whole milliseconds: multiplied by 1000 it is already an integer, so
  // rounding leaves it unchanged.
  EXPECT_DOUBLE_EQ(std::round(run.elapsedSeconds * 1000.0), run.elapsedSeconds * 1000.0);

  EXPECT_EQ(ReadWholeFile(out / "args"), "--headless\ntwo words\n-env:X=file:///a%20b\n");
  // The two variables the launcher adds come last and in this order, after the inherited ones.
  const std::vector<std::string> environment = Split(ReadWholeFile(out / "environ"), '\0');
  ASSERT_GE(environment.size(), 2u);
  EXPECT_EQ(environment[environment.size() - 2], "DISABLE_EXTENSION_SYNCHRONIZATION=1");
  // The inherited SAL_DISABLE_OPENCL=0 is replaced, not kept alongside the new value, as the loop
  // below checks.
  EXPECT_EQ(environment.back(), "SAL_DISABLE_OPENCL=1");
  bool kept = false;
  for (const std::string& entry : environment) {
    EXPECT_FALSE(entry.starts_with("PEXON_")) << entry;
    EXPECT_NE(entry, "SAL_DISABLE_OPENCL=0");
    kept = kept || entry == "CONVERSION_TEST_KEPT=yes";
  }
  EXPECT_TRUE(kept) << "the rest of the environment is passed on";

  EXPECT_EQ(ReadWholeFile(out / "pwd"), dir.path().string() + "\n");
  EXPECT_EQ(ReadWholeFile(out / "stdin"), "/dev/null\n");
  EXPECT_EQ(ReadWholeFile(out / "fd57"), "closed\n");
  const std::string pid = Split(ReadWholeFile(out / "pid"), '\n').at(0);
  const std::vector<std::string> stat = StatFields(ReadWholeFile(out / "stat"));
  // A process group ID equal to the script's own PID means the child was made leader of a new
  // group, which is what lets the timeout and shutdown paths kill it together with its
  // descendants.
  EXPECT_EQ(stat.at(2), pid) << "the child leads a process group of its own";
  EXPECT_EQ(stat.at(16), "10") << "nice value";
  EXPECT_TRUE(Logged("[Converter] Process launched (PID=" + pid + ")"));
  EXPECT_TRUE(Logged("[Converter] soffice exited with code 0"));
}

TEST_F(SofficeLauncher, ExitCodesAndSignalsAreReported) {
  SofficeResult run = Launch(Script(dir.path(), "three", "exit 3\n"));
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_FALSE(run.signal.has_value());

  // The shell sends SIGSEGV to itself, so the result carries the signal and no exit code.
  run = Launch(Script(dir.path(), "segv", "kill -SEGV $$\n"));
  EXPECT_FALSE(run.exitCode.has_value());
  EXPECT_EQ(run.signal, SIGSEGV);
  EXPECT_FALSE(run.timedOut);
}

// The script starts a background sleep in its own group and records its PID, then ignores SIGTERM
// apart from logging it, so only the later SIGKILL can end it, and only a kill of the whole group
// reaches the sleep.
TEST_F(SofficeLauncher, TimeOutTermsThenKillsTheWholeGroup) {
  const fs::path grandchild = dir.path() / "grandchild";
  const fs::path terms = dir.path() / "terms";
  const fs::path program = Script(dir.path(), "stuck",
                                  "sleep 300 &\n"
                                  "echo $! > '" + grandchild.string() + "'\n"
                                  "trap 'echo term >> \"" + terms.string() + "\"' TERM\n"
                                  "while :; do sleep 0.05; done\n");
  const SofficeResult run = Launch(program, {}, 1);
  ASSERT_TRUE(run.launched);
  EXPECT_TRUE(run.timedOut);
  EXPECT_FALSE(run.exitCode.has_value());
  EXPECT_FALSE(run.signal.has_value());
  // With a 1 second limit and SIGKILL 500 ms after SIGTERM, the run cannot end before 1.5 s.
  EXPECT_GE(run.elapsedSeconds, 1.5) << "SIGKILL comes 500 ms after SIGTERM";
  EXPECT_EQ(ReadWholeFile(terms), "term\n") << "SIGTERM reached the program first";
  const pid_t sleeper = std::stoi(ReadWholeFile(grandchild));
  // The sleep may stay a zombie for a moment after the kill; ProcessGone counts that as gone.
  EXPECT_TRUE(Eventually([&] { return ProcessGone(sleeper); })) << "the program's child died with the group";
  EXPECT_TRUE(Logged("[Converter] Timeout after 1s, killing process group "));
}

// seq -w pads 1..1000 to four digits, so every line from "0001\n" to "2000\n" is five bytes, and
// the standard error half is written only after the standard output half is done.
TEST_F(SofficeLauncher, OnlyTheLastOutputBytesAreKept) {
  // 2000 lines of five bytes: 10000 bytes on standard output and error together.
  const fs::path program = Script(dir.path(), "chatty", "seq -w 1 1000\nseq -w 1001 2000 >&2\n");
  const SofficeResult run = Launch(program);
  EXPECT_EQ(run.exitCode, 0);
  std::string all;
  for (int i = 1; i <= 2000; ++i) {
    char line[8];
    std::snprintf(line, sizeof(line), "%04d\n", i);
    all += line;
  }
  // outputBytes counts everything the child wrote, 10000 bytes, even though only the tail is kept.
  EXPECT_EQ(run.outputBytes, 10000u);
  EXPECT_EQ(run.output, all.substr(all.size() - 4096));
}

TEST_F(SofficeLauncher, MissingProgramIsNotLaunched) {
  // The spawn itself fails, so there is neither an exit code nor a signal, and the error carries
  // the errno text and number.
  const SofficeResult run = Launch(dir.path() / "no-such-soffice");
  EXPECT_FALSE(run.launched);
  EXPECT_EQ(run.launchError, "posix_spawn failed: No such file or directory (2)");
  EXPECT_FALSE(run.exitCode.has_value());
}

// The stopper waits until the script has run and the launcher has logged the launch; a Shutdown
// before the group is published could miss it and leave the sleep running for 300 s.
TEST_F(SofficeLauncher, ShutdownKillsTheRunningGroupAndEveryLaterOne) {
  const fs::path started = dir.path() / "started";
  const fs::path program = Script(dir.path(), "long", "touch '" + started.string() + "'\nsleep 300\n");
  std::thread stopper([&] {
    if (Eventually([&] { return fs::exists(started) && Published(); }, 30s)) cancellation.Shutdown();
  });
  SofficeResult run = Launch(program);
  stopper.join();
  EXPECT_EQ(run.signal, SIGKILL);
  EXPECT_FALSE(run.timedOut);
  EXPECT_TRUE(Logged("[Converter] Shutdown: killing soffice process group "));

  // After Shutdown the registry refuses new actions, so a later launch still starts its child but
  // kills it straight away.
  run = Launch(program);
  EXPECT_TRUE(run.launched);
  EXPECT_EQ(run.signal, SIGKILL);
  EXPECT_TRUE(Logged("[Converter] Engine shutting down, killing process group "));
}

// CrashCleanup is called three times: before any launch, during one, and after one ends, and only
// the middle call may kill anything.
TEST_F(SofficeLauncher, CrashCleanupKillsOnlyARunningGroup) {
  pexon::conversion::platform::CrashCleanup();  // nothing running: no kill of anything (this test lives on)

  const fs::path started = dir.path() / "started";
  const fs::path program = Script(dir.path(), "long", "touch '" + started.string() + "'\nsleep 300\n");
  std::thread crasher([&] {
    if (Eventually([&] { return fs::exists(started) && Published(); }, 30s)) pexon::conversion::platform::CrashCleanup();
  });
  // The crasher thread runs CrashCleanup while Launch blocks here, and the child dies of SIGKILL
  // rather than running its 300 s sleep.
  const SofficeResult run = Launch(program);
  crasher.join();
  EXPECT_EQ(run.signal, SIGKILL);

  pexon::conversion::platform::CrashCleanup();  // unpublished after the run: nothing happens
  EXPECT_EQ(Launch(Script(dir.path(), "quick", "exit 0\n")).exitCode, 0);
}

// Register returns an optional registration whose destruction removes the action; a second
// Register while one is held throws, and after Shutdown Register returns nothing.
TEST(ConversionCancellationRegistry, OneActionAtATimeAndNoneAfterShutdown) {
  ConversionCancellation cancellation;
  int runs = 0;
  {
    auto first = cancellation.Register([&] { ++runs; });
    ASSERT_TRUE(first.has_value());
    EXPECT_THROW(cancellation.Register([] {}), std::logic_error);
  }
  auto again = cancellation.Register([&] { ++runs; });
  ASSERT_TRUE(again.has_value()) << "destroying the registration removed the action";
  cancellation.Shutdown();
  // Shutdown ran only the action still registered; the first one was removed with its registration
  // and never ran.
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(cancellation.ShuttingDown());
  // The registration is dropped first, so the empty result below comes from the shutdown and not
  // from the one-at-a-time rule, which throws instead.
  again.reset();
  EXPECT_FALSE(cancellation.Register([] {}).has_value());
}
