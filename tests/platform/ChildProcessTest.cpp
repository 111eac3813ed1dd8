// Starting child programs: the nice value a launched program starts at, the signal
// dispositions a child does not inherit, and the parent-death signal that ends it with the engine.
#include <signal.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/ChildProcess.h"
#include "support/EngineProcess.h"
#include "support/Files.h"
#include "support/Wait.h"

using pexon::test::ReadWholeFile;

namespace proc = pexon::platform::process;
namespace fs = std::filesystem;

namespace {

// The nice value (field 19) of a /proc/<pid>/stat line.
std::string NiceOf(const std::string& stat) {
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> values(std::istream_iterator<std::string>(fields), {});
  return values.size() > 16 ? values[16] : std::string();
}

// Runs a shell program that writes its own nice value, and that of a second process it starts,
// the moment it runs; returns both.
std::pair<std::string, std::string> NiceValuesSeenByAChild(const fs::path& folder, std::optional<int> niceValue) {
  const fs::path script = folder / "nice.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                           "cat /proc/$$/stat > '" << (folder / "own").string() << "'\n"
                           "sh -c 'cat /proc/$$/stat' > '" << (folder / "started").string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);

  int readEnd = -1;
  int writeEnd = -1;
  EXPECT_EQ(proc::OpenOutputPipe(readEnd, writeEnd), 0);
  proc::SpawnRequest request{script, {script.string()}, proc::CurrentEnvironment(), folder, writeEnd, niceValue};
  pid_t pid = -1;
  EXPECT_EQ(proc::SpawnInOwnGroup(request, pid), 0);
  proc::CloseFd(writeEnd);
  const proc::Reaped reaped = proc::Reap(pid, false);
  proc::CloseFd(readEnd);
  EXPECT_EQ(reaped.error, 0);
  EXPECT_TRUE(WIFEXITED(reaped.status) && WEXITSTATUS(reaped.status) == 0);
  return {NiceOf(ReadWholeFile(folder / "own")), NiceOf(ReadWholeFile(folder / "started"))};
}

}  // namespace

TEST(ChildProcess, AChildStartsAtItsNiceValueAndTheCallerKeepsItsOwn) {
  pexon::test::TempDir dir;
  errno = 0;
  const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  ASSERT_LT(before, 10) << "the test needs a caller below nice 10";

  // Read by the child itself before anything else could change it.
  const auto lowered = NiceValuesSeenByAChild(dir.path(), 10);
  EXPECT_EQ(lowered.first, "10");
  EXPECT_EQ(lowered.second, "10") << "what the child starts inherits it";
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), before);

  const auto unchanged = NiceValuesSeenByAChild(dir.path(), std::nullopt);
  EXPECT_EQ(unchanged.first, std::to_string(before));
}

TEST(ChildProcess, AStartThatFailsOnTheStartingThreadReportsItsError) {
  pexon::test::TempDir dir;
  int readEnd = -1;
  int writeEnd = -1;
  ASSERT_EQ(proc::OpenOutputPipe(readEnd, writeEnd), 0);
  proc::SpawnRequest request{dir.path() / "missing", {"missing"}, {}, dir.path(), writeEnd, 10};
  pid_t pid = -1;
  EXPECT_EQ(proc::SpawnInOwnGroup(request, pid), ENOENT);
  EXPECT_EQ(pid, -1);
  proc::CloseFd(writeEnd);
  proc::CloseFd(readEnd);
}

// A process that ignores SIGPIPE (the screen layer makes the engine one) starts its helper
// programs with the default: a helper that writes to a reader that has gone ends as it would.
TEST(ChildProcess, AHelperStartsWithBrokenPipesAtTheirDefault) {
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &previous), 0);
  ::signal(SIGPIPE, SIG_IGN);
  const std::string script =
      "mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
      "if [ $(( 0x$mask & 0x1000 )) -eq 0 ]; then printf default; else printf ignored; fi\n";
  std::string seen(7, '\0');
  {
    pexon::platform::ChildProcess child("/bin/sh", {"-c", script}, proc::CurrentEnvironment());
    EXPECT_TRUE(child.Read(seen.data(), seen.size()));
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(seen, "default");
}

// A child ends with the engine through its parent-death signal, which follows the thread that
// started it: a child started from a thread that has since ended must still run. Both ways of
// starting a child are checked; each child then gets a SIGTERM of ours, and its end tells which
// signal came first (a parent-death SIGKILL would already have ended it).
TEST(ChildProcess, AChildOutlivesTheThreadThatStartedIt) {
  pexon::test::TempDir dir;
  int readEnd = -1;
  int writeEnd = -1;
  ASSERT_EQ(proc::OpenOutputPipe(readEnd, writeEnd), 0);
  pid_t grouped = -1;
  std::optional<pexon::platform::ChildProcess> piped;
  pid_t starter = 0;
  std::thread([&] {
    starter = ::gettid();
    proc::SpawnRequest request{"/bin/sleep", {"sleep", "60"}, proc::CurrentEnvironment(), dir.path(), writeEnd, 10};
    EXPECT_EQ(proc::SpawnInOwnGroup(request, grouped), 0);
    piped.emplace("/bin/sleep", std::vector<std::string>{"60"}, proc::CurrentEnvironment());
  }).join();
  proc::CloseFd(writeEnd);
  proc::CloseFd(readEnd);
  // Gone from the task list: the thread's exit, and any signal it sends its children, is over.
  ASSERT_TRUE(pexon::test::Eventually([&] { return !fs::exists("/proc/self/task/" + std::to_string(starter)); }));

  ASSERT_GT(grouped, 0);
  ASSERT_EQ(::kill(grouped, SIGTERM), 0);
  const proc::Reaped reaped = proc::Reap(grouped, false);
  EXPECT_TRUE(WIFSIGNALED(reaped.status) && WTERMSIG(reaped.status) == SIGTERM) << reaped.status;
  ASSERT_EQ(::kill(piped->Pid(), SIGTERM), 0);
  EXPECT_TRUE(pexon::test::Eventually([&] { return piped->Ended().has_value(); }));
  EXPECT_EQ(piped->Ended(), std::optional<std::string>("signal 15"));
}

// A child starts with the parent-death signal its request names, and SIGKILL when it names none.
TEST(ChildProcess, AChildStartsWithItsParentDeathSignal) {
  pexon::test::TempDir dir;
  for (const int signal : {SIGKILL, SIGTERM}) {
    int readEnd = -1;
    int writeEnd = -1;
    ASSERT_EQ(proc::OpenOutputPipe(readEnd, writeEnd), 0);
    // The child asks the kernel for its signal: prctl (157) with PR_GET_PDEATHSIG (2).
    proc::SpawnRequest request{"/usr/bin/perl",
                               {"perl", "-e", "my $v = pack('i', 0); syscall(157, 2, $v, 0, 0, 0); print unpack('i', $v)"},
                               proc::CurrentEnvironment(),
                               dir.path(),
                               writeEnd,
                               std::nullopt};
    if (signal != SIGKILL) request.parentDeathSignal = signal;
    pid_t pid = -1;
    ASSERT_EQ(proc::SpawnInOwnGroup(request, pid), 0);
    proc::CloseFd(writeEnd);
    const proc::Reaped reaped = proc::Reap(pid, false);
    std::string out(16, '\0');
    const long got = proc::ReadSome(readEnd, out.data(), out.size());
    proc::CloseFd(readEnd);
    EXPECT_TRUE(WIFEXITED(reaped.status) && WEXITSTATUS(reaped.status) == 0);
    EXPECT_EQ(out.substr(0, got > 0 ? static_cast<std::size_t>(got) : 0), std::to_string(signal));
  }
}

// A released keeper ends without touching its group and is reaped; the group's end when the
// engine goes first is checked by killing engines during a conversion.
TEST(ChildProcess, AReleasedGroupKeeperLeavesItsGroupAlone) {
  pexon::test::TempDir dir;
  int readEnd = -1;
  int writeEnd = -1;
  ASSERT_EQ(proc::OpenOutputPipe(readEnd, writeEnd), 0);
  proc::SpawnRequest request{"/bin/sleep", {"sleep", "60"}, proc::CurrentEnvironment(), dir.path(), writeEnd, 10};
  pid_t group = -1;
  ASSERT_EQ(proc::SpawnInOwnGroup(request, group), 0);
  proc::CloseFd(writeEnd);
  proc::CloseFd(readEnd);
  {
    proc::GroupKeeper keeper;
    ASSERT_EQ(keeper.Start(group), 0);
    const pid_t keeperPid = keeper.Pid();
    keeper.Release();
    EXPECT_EQ(::waitpid(keeperPid, nullptr, WNOHANG), -1) << "the keeper is reaped";
    EXPECT_EQ(errno, ECHILD);
  }
  EXPECT_FALSE(proc::HasEnded(group));
  ASSERT_EQ(proc::SignalGroup(group, SIGTERM), 0);
  const proc::Reaped reaped = proc::Reap(group, false);
  EXPECT_TRUE(WIFSIGNALED(reaped.status) && WTERMSIG(reaped.status) == SIGTERM) << reaped.status;
}
