/*
 * Starts the engine binary as a child process, with an environment built from a small base plus
 * the test's options. The child's standard output and error go through pipes to two reader
 * threads, which append them to strings under mutex_. WaitFor polls those strings and reaps the
 * child. Reaping joins the readers, so after it the captured output is complete. The destructor
 * kills a child that is still running, joins the readers, and fails the current test if the
 * engine's error output holds a ThreadSanitizer report.
 */
#include "support/EngineProcess.h"

#include "support/Sanitizers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace pexon::test {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "pexon-test-XXXXXX").string();
  // mkdtemp writes the created name over the trailing XXXXXX in templ's own buffer, so templ then
  // holds the real path.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, and removal failures are ignored.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path EngineProcess::Binary() {
  const char* bin = std::getenv("PEXON_ENGINE_BIN");
  // An empty value is treated the same as an unset one.
  if (bin == nullptr || *bin == '\0') throw std::runtime_error("PEXON_ENGINE_BIN is not set");
  return bin;
}

EngineProcess::EngineProcess(EngineOptions options) {
  if (options.home.empty()) {
    ownHome_.emplace();
    home_ = ownHome_->path();
  } else {
    home_ = options.home;
  }
  storage_ = options.storage.empty() ? home_ / "storage" : options.storage;

  // The keys of a std::map are unique, so each later assignment replaces the earlier value rather
  // than adding a duplicate entry.
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  env["HOME"] = home_.string();
  env["PEXON_STORAGE_ROOT"] = storage_.string();
  env["PEXON_DEVICES"] = "stand-in";
  // A ThreadSanitizer run (`make tsan`) or a run with glibc's heap checks turned up checks the
  // engine children with the test's own settings.
  for (const char* name : {"TSAN_OPTIONS", "GLIBC_TUNABLES", "MALLOC_PERTURB_"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  // The options are applied last, so they override both the base and the forwarded variables. A
  // std::nullopt value erases the variable.
  for (const auto& [key, value] : options.env) {
    if (value) env[key] = *value;
    else env.erase(key);
  }
  std::vector<std::string> envStrings;
  for (const auto& [key, value] : env) envStrings.push_back(key + "=" + value);
  std::vector<char*> envp;
  // The pointers stay valid because envStrings is not changed after this point.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Made absolute because the child changes into home_ before execve, where a relative path would
  // no longer resolve.
  const std::string bin = std::filesystem::absolute(options.binary.empty() ? Binary() : options.binary).string();
  std::vector<std::string> argStrings{bin};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];
  int inPipe[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of exec'd programs. The copies that dup2 places on descriptors
  // 0 to 2 do not carry the flag, so the engine keeps those.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int stdinChild = -1;
  switch (options.stdinMode) {
    case StdinMode::Pipe:
      if (pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      stdinChild = inPipe[0];
      stdinFd_ = inPipe[1];
      break;
    case StdinMode::RegularFile: {
      auto file = home_ / "stdin.txt";
      FILE* f = std::fopen(file.c_str(), "w");
      if (f) std::fclose(f);
      // The empty file just created is the child's standard input, so the engine reads end-of-file
      // at once.
      stdinChild = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      break;
    }
    case StdinMode::DevNull:
      stdinChild = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      break;
  }

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(stdinChild, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // Put the child in its own process group so a test's signal never reaches the runner.
    setpgid(0, 0);
    // It works in its own home, so nothing it writes to a relative place lands beside the test.
    if (chdir(home_.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    // execve returns only on failure, and exit status 127 marks that case.
    _exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent closes its copies of the write ends. Without this, the readers would never see
  // end-of-file after the child exits.
  if (stdinChild >= 0) ::close(stdinChild);
  outThread_ = std::thread([this, fd = outPipe[0]] { Reader(fd, &out_); });
  errThread_ = std::thread([this, fd = errPipe[0]] { Reader(fd, &err_); });
}

EngineProcess::~EngineProcess() {
  // A child that has not been reaped yet gets SIGKILL and is then waited for for up to 10 seconds,
  // a time that Wait stretches by kSlowBuildFactor.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  CloseStdin();
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  // A sanitizer report of the engine fails the test that started it, whatever it checked.
  if (err_.find("WARNING: ThreadSanitizer") != std::string::npos ||
      err_.find("ERROR: ThreadSanitizer") != std::string::npos) {
    // ADD_FAILURE is non-fatal, so it can report from a destructor.
    ADD_FAILURE() << "ThreadSanitizer reported in the engine (pid " << pid_ << "):\n" << err_;
  }
}

void EngineProcess::Reader(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    // A read interrupted by a signal is retried. End-of-file or any other error ends the reader,
    // which then closes its descriptor.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    sink->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

bool EngineProcess::WaitFor(const std::string& text, std::chrono::milliseconds timeout, bool fromStdout) {
  // The deadline is the given timeout multiplied by kSlowBuildFactor. Between checks the loop
  // sleeps 10 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout * kSlowBuildFactor;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::string& s = fromStdout ? out_ : err_;
      if (s.find(text) != std::string::npos) return true;
    }
    if (status_) return false;
    // TryReap has joined both readers, so the buffer now holds all the output. One last search
    // decides the result.
    if (TryReap()) {
      std::lock_guard<std::mutex> lock(mutex_);
      return (fromStdout ? out_ : err_).find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool EngineProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(text, timeout, true);
}
bool EngineProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(text, timeout, false);
}

std::string EngineProcess::Stdout() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}
std::string EngineProcess::Stderr() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

bool EngineProcess::TryReap() {
  int st = 0;
  // WNOHANG returns at once. A child still running, or a waitpid error, gives false and leaves
  // status_ unset.
  if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
  ExitStatus es;
  es.exited = WIFEXITED(st);
  es.code = es.exited ? WEXITSTATUS(st) : -1;
  es.signaled = WIFSIGNALED(st);
  es.signal = es.signaled ? WTERMSIG(st) : 0;
  status_ = es;
  // The readers end once every holder of the pipes is gone.
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  return true;
}

void EngineProcess::Signal(int sig) {
  // Once the child has been reaped, its pid is no longer signaled.
  if (!status_) ::kill(pid_, sig);
}

// The descriptor is reset to -1, so calling this again, as the destructor does, has no effect.
void EngineProcess::CloseStdin() {
  if (stdinFd_ >= 0) {
    ::close(stdinFd_);
    stdinFd_ = -1;
  }
}

std::optional<ExitStatus> EngineProcess::Wait(std::chrono::milliseconds timeout) {
  // A status already recorded is returned at once, without waiting again.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout * kSlowBuildFactor;
  for (;;) {
    if (TryReap()) return status_;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace pexon::test
