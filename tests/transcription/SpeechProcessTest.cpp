// The child process layer, the speech worker run as the engine's own executable, the engine-side
// proxy against a fake worker that misbehaves on request, and a file job whose model load hangs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/process/ChildProcess.h"
#include "support/EngineProcess.h"
#include "support/Processes.h"
#include "support/Wait.h"
#include "transcription/ParakeetTranscriber.h"
#include "transcription/SpeechProcess.h"
#include "transcription/SpeechWire.h"
#include "support/LogCapture.h"

using pexon::test::HasExactLine;
using pexon::test::LogCapture;
using namespace pexon::transcription;
using pexon::platform::ChildProcess;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Cancel predicate for Transcribe calls that must run to the end: it is polled and never asks to
// stop.
const std::function<bool()> kNever = [] { return false; };

// Counts the entries of /proc/self/fd, i.e. the descriptors open in this process. The iterator's
// own descriptor is counted in every call, so it cancels out when two counts are compared.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The test process's environment at the time of the call, so children also inherit variables that
// a ScopedEnv has set.
std::vector<std::string> Env() { return pexon::platform::process::CurrentEnvironment(); }

// Sets an environment variable for the test's scope (the children inherit it).
class ScopedEnv {
 public:
  // The third argument 1 overwrites an existing value. The destructor unsets the name rather than
  // restoring an earlier value. Only the pointer is kept, so the name must outlive the object; the
  // tests pass string literals.
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Starts the fake worker program with no arguments. The tests choose how it misbehaves through
// FAKE_WORKER_* environment variables, which it inherits.
SpeechProcess::Command FakeWorker() { return {FAKE_SPEECH_WORKER, {}}; }

// Runs the built engine as the speech worker with `input` on its standard input.
struct WorkerRun {
  // The shell's exit code, or -1 when the shell did not exit normally.
  int status = -1;
  std::string out;
  std::string err;
};

// Writes input to stdinFile. It then runs the engine binary with --speech-worker through the
// shell, with stdin from that file and stdout and stderr sent to stdinFile plus .out and .err, and
// reads both back. The inner scope closes the input file before the shell reads it. The paths are
// single-quoted, so they cannot contain a quote.
WorkerRun RunWorker(const Bytes& input, const std::string& stdinFile) {
  {
    std::ofstream f(stdinFile, std::ios::binary);
    f.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
  const std::string outFile = stdinFile + ".out";
  const std::string errFile = stdinFile + ".err";
  const std::string command = "'" + pexon::test::EngineProcess::Binary().string() + "' --speech-worker < '" + stdinFile +
                              "' > '" + outFile + "' 2> '" + errFile + "'";
  WorkerRun run;
  const int status = std::system(command.c_str());
  // Turns std::system's wait status into an exit code; a death by signal becomes -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream o(outFile, std::ios::binary), e(errFile, std::ios::binary);
  run.out.assign(std::istreambuf_iterator<char>(o), std::istreambuf_iterator<char>());
  run.err.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
  return run;
}

}  // namespace

// The constructor throws on a missing program, and any pipes it opened must be closed again, so
// the descriptor count is the same before and after.
TEST(ChildProcessTest, AMissingProgramLeavesNoDescriptorOpen) {
  const std::size_t before = OpenDescriptors();
  try {
    ChildProcess child("/nonexistent/program", {}, Env());
    ADD_FAILURE() << "started a missing program";
  } catch (const std::runtime_error& e) {
    // The message holds the program path and the system's text for ENOENT.
    EXPECT_EQ(std::string(e.what()), "starting /nonexistent/program failed: No such file or directory");
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(ChildProcessTest, EndsAreDescribedAndChildrenReaped) {
  {
    ChildProcess child("/bin/sh", {"-c", "exit 3"}, Env());
    // The child exits asynchronously, so Ended is polled until it reports an end.
    ASSERT_TRUE(pexon::test::Eventually([&] { return child.Ended().has_value(); }));
    EXPECT_EQ(child.Ended(), std::optional<std::string>("exit code 3"));
    // A second call gives the same answer, so the end is remembered once the child is reaped.
    EXPECT_EQ(child.Ended(), std::optional<std::string>("exit code 3"));
    // Killing a child that has already ended leaves its recorded end unchanged.
    child.Kill();
    EXPECT_EQ(child.Ended(), std::optional<std::string>("exit code 3"));
    // Writing to a child that has gone fails instead of raising SIGPIPE.
    const char bytes[8] = {};
    EXPECT_FALSE(child.Write(bytes, sizeof(bytes)));
    char in;
    EXPECT_TRUE(child.Readable(0));  // the hang-up counts as ready
    EXPECT_FALSE(child.Read(&in, 1));
  }
  pid_t pid = -1;
  {
    ChildProcess child("/bin/sleep", {"60"}, Env());
    pid = child.Pid();
    EXPECT_FALSE(child.Ended().has_value());
    // A sleeping child writes nothing, so with a zero timeout nothing is readable.
    EXPECT_FALSE(child.Readable(0));
    child.Kill();
    // Right after Kill, with no polling, Ended already reports the signal.
    EXPECT_EQ(child.Ended(), std::optional<std::string>("signal 9"));
  }
  {
    ChildProcess child("/bin/sleep", {"60"}, Env());
    // The pid is kept past the destructor for the waitpid check below.
    pid = child.Pid();
  }
  // Destroyed: killed and reaped, so no zombie is left to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  // ECHILD means the pid is no longer a child of this process, so it has been reaped.
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcessTest, TheChildSeesOnlyItsPipesAndTheGivenEnvironment) {
  // The script echoes the line it reads together with the variable, then counts its own open
  // descriptors. PATH is given because the list passed is the child's whole environment.
  ChildProcess child("/bin/sh", {"-c", "read line; echo \"$line $PEXON_CHILD_VALUE\"; ls /proc/self/fd | wc -l"},
                     {"PEXON_CHILD_VALUE=seen", "PATH=/usr/bin:/bin"});
  // True means all 5 bytes were written.
  ASSERT_TRUE(child.Write("ping\n", 5));
  std::string got;
  char c;
  while (child.Read(&c, 1)) got += c;
  // 0, 1, 2 and the descriptor ls opens for /proc/self/fd: nothing inherited.
  EXPECT_EQ(got, "ping seen\n4\n");
}

// Each RunWorker call starts a fresh worker and feeds it one whole input file.
TEST(SpeechWorkerRun, ServesUntilItsInputEndsAndRefusesBrokenRequests) {
  pexon::test::TempDir dir;
  const std::string input = (dir.path() / "in").string();

  // On empty input the worker meets end of input at once, exits 0 and writes nothing.
  WorkerRun quiet = RunWorker({}, input);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_TRUE(quiet.out.empty());

  // A request that ends early makes the worker exit with 1 and log a prefixed message to stderr.
  WorkerRun broken = RunWorker({1, 0, 0, 0, 1}, input);
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("[speech process]"), std::string::npos) << broken.err;
  EXPECT_NE(broken.err.find("The engine's request is not one: a speech message ends early"), std::string::npos);

  // A chunk before any load is answered -1 with no pieces, and the worker serves on.
  Bytes twoChunks = wire::EncodeTranscribe(std::vector<float>(16, 0.0f), 0, 1);
  // The load names a model that does not exist, so it also fails and is logged.
  const Bytes again = wire::EncodeLoad("/nonexistent/model.bin", SpeechGpus::CpuOnly);
  twoChunks.insert(twoChunks.end(), again.begin(), again.end());
  WorkerRun served = RunWorker(twoChunks, input);
  EXPECT_EQ(served.status, 0);
  const std::string noModel("\x0c\x00\x00\x00\xff\xff\xff\xff\x00\x00\x00\x00\x00\x00\x00\x00", 16);
  // The chunk and the failed load get the same 16-byte answer, so the expected output is that
  // answer twice.
  EXPECT_EQ(served.out, noModel + noModel);
  EXPECT_NE(served.err.find("No model file at /nonexistent/model.bin"), std::string::npos);
}

// Every variable is set before Load, so the fake worker inherits them and dumps its environment to
// envFile. The dump must keep the ordinary variable and lack the token and every variable with the
// filtered prefix.
TEST(SpeechProcessTest, AnswersThroughTheChildAndKeepsTheTokenOutOfItsEnvironment) {
  pexon::test::TempDir dir;
  const std::string envFile = (dir.path() / "env").string();
  ScopedEnv token("PEXON_TCP_AUTH_TOKEN", "secret-token");
  ScopedEnv dsn("PEXON_SENTRY_DSN_ENGINE", "https://key@example.invalid/1");
  ScopedEnv kept("PEXON_TEST_KEPT", "yes");
  ScopedEnv dump("FAKE_WORKER_ENV_FILE", envFile.c_str());
  auto model = SpeechProcess::Load("model.bin", SpeechGpus::CpuOnly, FakeWorker());
  ASSERT_NE(model, nullptr);
  std::vector<TimedPiece> pieces;
  // 1600 samples starting at 3000 ms. The fake worker answers with its GPU setting and the sample
  // count. The expected end is 3100 because 1600 samples at 16 kHz last 100 ms.
  ASSERT_EQ(model->Transcribe(std::vector<float>(1600, 0.0f), 3000, 2, kNever, pieces), 0);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].t0, 3000);
  EXPECT_EQ(pieces[0].t1, 3100);
  EXPECT_EQ(pieces[0].text, "gpus=0 samples=1600");
  std::ifstream in(envFile);
  const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(env.find("PEXON_TEST_KEPT=yes"), std::string::npos);
  EXPECT_EQ(env.find("PEXON_TCP_AUTH_TOKEN"), std::string::npos);
  EXPECT_EQ(env.find("PEXON_SENTRY_DSN_"), std::string::npos);

  // Load returns null both for a missing model file and for a worker program that cannot start.
  EXPECT_EQ(SpeechProcess::Load("missing", SpeechGpus::CpuOnly, FakeWorker()), nullptr);
  EXPECT_EQ(SpeechProcess::Load("model.bin", SpeechGpus::CpuOnly, {"/nonexistent/worker", {}}), nullptr);
}

TEST(SpeechProcessTest, AChildDyingWhileLoadingOnAGpuPolicyIsRestartedOnTheCpu) {
  LogCapture log("transcription");
  ScopedEnv die("FAKE_WORKER_DIE_ON_GPU_LOAD", "1");
  // The fake worker exits while loading on a GPU policy. Load then starts a new CPU-only worker,
  // which Gpus() reports.
  auto model = SpeechProcess::Load("model.bin", SpeechGpus::Any, FakeWorker());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->Gpus(), SpeechGpus::CpuOnly);
  EXPECT_TRUE(HasExactLine(log.Lines(), "error|The speech process ended while it loaded the model (exit code 9)"));
  EXPECT_TRUE(HasExactLine(log.Lines(), "warning|Loading the speech model on the CPU instead"));
}

TEST(SpeechProcessTest, AChildKilledOnAChunkHandsTheSameChunkToACpuChild) {
  LogCapture log("transcription");
  ScopedEnv kill("FAKE_WORKER_KILL_ON_GPU_CHUNK", "1");
  auto model = SpeechProcess::Load("model.bin", SpeechGpus::Any, FakeWorker());
  ASSERT_NE(model, nullptr);
  std::vector<TimedPiece> pieces;
  // The first child is killed on this chunk. The same 3200 samples and offset 500 go to a CPU
  // child, whose answer shows gpus=0.
  ASSERT_EQ(model->Transcribe(std::vector<float>(3200, 0.0f), 500, 1, kNever, pieces), 0);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].text, "gpus=0 samples=3200");
  EXPECT_EQ(pieces[0].t0, 500);
  EXPECT_TRUE(HasExactLine(log.Lines(), "warning|The speech process ended on a chunk (signal 9): transcribing it, and the rest, on the CPU"));
  // Later chunks stay on the CPU child.
  ASSERT_EQ(model->Transcribe(std::vector<float>(16, 0.0f), 0, 1, kNever, pieces), 0);
  EXPECT_EQ(pieces.back().text, "gpus=0 samples=16");
}

TEST(SpeechProcessTest, CancelDuringAHangingChunkReturnsAndReapsTheChild) {
  ScopedEnv hang("FAKE_WORKER_HANG_ON_CHUNK", "1");
  auto model = SpeechProcess::Load("model.bin", SpeechGpus::Any, FakeWorker());
  ASSERT_NE(model, nullptr);
  std::atomic<bool> cancel{false};
  std::atomic<int> result{1};
  // The worker never answers, so Transcribe blocks; it runs on its own thread while this thread
  // sets the cancel flag.
  std::thread caller([&] {
    std::vector<TimedPiece> pieces;
    result = model->Transcribe(std::vector<float>(160, 0.0f), 0, 1, [&] { return cancel.load(); }, pieces);
  });
  // The flag may be set before or after the chunk is sent; either way the call must return -1.
  cancel = true;
  caller.join();
  EXPECT_EQ(result.load(), -1);
  // Released: every later chunk answers -1 at once, and no child is left to reap.
  std::vector<TimedPiece> pieces;
  EXPECT_EQ(model->Transcribe(std::vector<float>(160, 0.0f), 0, 1, kNever, pieces), -1);
  // With -1 as the pid, ECHILD means this process has no children left at all, so the worker was
  // reaped as well as stopped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Only a regular file is a model: anything else is refused before a worker starts.
TEST(SpeechProcessTest, OnlyARegularFileIsLoadedAsAModel) {
  pexon::test::TempDir dir;
  const std::string fifo = (dir.path() / "model.fifo").string();
  // A FIFO as a model path: opening it would wait for a writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string started = (dir.path() / "started").string();
  // The fake worker writes this file when it starts, so the file's absence at the end shows that
  // no worker ran.
  ScopedEnv dump("FAKE_WORKER_ENV_FILE", started.c_str());
  // A FIFO, a directory and a character device each fail the regular-file check.
  for (const std::string& path : {fifo, dir.path().string(), std::string("/dev/zero")}) {
    // A new capture for each path, so each check sees only that path's log lines.
    LogCapture log("transcription");
    EXPECT_EQ(SpeechProcess::Load(path, SpeechGpus::Any, FakeWorker()), nullptr) << path;
    EXPECT_TRUE(HasExactLine(log.Lines(), "error|The speech model is not a regular file: " + path)) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(started)) << "a worker was started";
}

// A cancel while the worker loads the model stops the worker and returns at once, with no
// second try on the CPU.
TEST(SpeechProcessTest, ACancelWhileLoadingStopsTheWorker) {
  pexon::test::TempDir dir;
  const std::string pidFile = (dir.path() / "worker.pid").string();
  // The fake worker writes its pid and a newline to this file, then hangs in the load.
  ScopedEnv hang("FAKE_WORKER_HANG_ON_LOAD", pidFile.c_str());
  std::atomic<bool> cancel{false};
  std::unique_ptr<SpeechProcess> model;
  std::thread loader([&] {
    model = SpeechProcess::Load("model.bin", SpeechGpus::Any, FakeWorker(), [&] { return cancel.load(); });
  });
  std::string pid;
  ASSERT_TRUE(pexon::test::Eventually([&] {
    pid = pexon::test::ReadWholeFile(pidFile);
    // Waiting for the trailing newline keeps a half-written pid from being read.
    return !pid.empty() && pid.back() == '\n';
  }));
  cancel = true;
  loader.join();
  EXPECT_EQ(model, nullptr);
  // The newline is stripped to get the pid. A missing /proc entry means the worker was stopped and
  // reaped.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid.substr(0, pid.size() - 1))) << "the worker still runs";
}

// A file job cancelled while its model loads ends as cancelled, and the next job starts.
TEST(FileTranscriberTest, ACancelWhileTheModelLoadsEndsTheJob) {
  pexon::test::TempDir dir;
  const std::string model = (dir.path() / "model.bin").string();
  // Any regular file passes the model check; the fake worker decides how the load goes.
  std::ofstream(model) << "a model";
  const std::string pidFile = (dir.path() / "worker.pid").string();
  ParakeetTranscriber transcriber(FakeWorker());
  TranscriptionConfig config;
  config.model_path = model;
  {
    // The variable is unset when this scope ends. The next job's worker starts after that, so it
    // loads normally.
    ScopedEnv hang("FAKE_WORKER_HANG_ON_LOAD", pidFile.c_str());
    // transcribeFile returns once the job has started; talk.wav is never created.
    ASSERT_TRUE(transcriber.transcribeFile((dir.path() / "talk.wav").string(), config));
    ASSERT_TRUE(pexon::test::Eventually([&] { return !pexon::test::ReadWholeFile(pidFile).empty(); }));
    // While the worker hangs in the load, the job stays in Loading.
    EXPECT_EQ(transcriber.status(), TranscriptionStatus::Loading);
    transcriber.cancel();
    EXPECT_TRUE(pexon::test::Eventually([&] { return transcriber.status() == TranscriptionStatus::Cancelled; }));
  }
  // The next job loads (the fake worker answers now) and fails on its missing sound.
  ASSERT_TRUE(transcriber.transcribeFile((dir.path() / "talk.wav").string(), config));
  EXPECT_TRUE(pexon::test::Eventually([&] { return transcriber.status() == TranscriptionStatus::Failed; }));
  // This error comes after the model has loaded, which shows that the second load succeeded.
  EXPECT_EQ(transcriber.result().error, "Failed to extract audio from " + (dir.path() / "talk.wav").string());
}
