// The journal front: admission on the caller's thread, the single writer, control and shutdown.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "journal/JournalTestSupport.h"
#include "support/EngineProcess.h"
#include "telemetry/JournalFiles.h"
#include "telemetry/PerformanceJournal.h"
#include "telemetry/PerformanceStore.h"
#include "telemetry/Submit.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;

namespace fs = std::filesystem;
using namespace journal_test;
using pexon::telemetry::PerformanceJournal;
using pexon::telemetry::detail::JournalFiles;
using pexon::telemetry::detail::PerformanceStore;

namespace {

// Real files, with a gate that can hold the writer inside a file operation, and a record of the
// threads that touched the disk.
class GatedFiles : public JournalFiles {
 public:
  std::optional<std::string> Read(const fs::path& file, std::uint64_t bound) const override {
    // Every override passes the gate before delegating, so a closed gate holds the writer inside
    // any file operation.
    Enter();
    return JournalFiles::Read(file, bound);
  }
  bool Append(const fs::path& file, std::string_view line) const override {
    Enter();
    return JournalFiles::Append(file, line);
  }
  bool Replace(const fs::path& file, std::string_view content) const override {
    Enter();
    // With failActive set, writing the active-starts file fails before any real write, while other
    // replacements still go through.
    if (failActive && file.native().ends_with(".active")) return false;
    return JournalFiles::Replace(file, content);
  }

  // From now on every file operation blocks in Enter until Open is called.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = false;
    }
    // Notifying after the lock is released wakes a held writer, which then sees closed_ false and
    // continues.
    changed_.notify_all();
  }
  // Waits until the writer stands at the closed gate.
  bool WaitForHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false if no file operation reached the closed gate within ten seconds.
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return held_; });
  }
  std::set<std::thread::id> Threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so the caller can inspect it while the writer keeps
    // running.
    return threads_;
  }

  std::atomic<bool> failActive{false};

 private:
  // The thread is recorded before the gate, so even a held call counts; held_ is set and announced
  // so WaitForHeld wakes, and cleared once Open releases the gate.
  void Enter() const {
    std::unique_lock<std::mutex> lock(mutex_);
    threads_.insert(std::this_thread::get_id());
    if (closed_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !closed_; });
      held_ = false;
    }
  }

  // These are mutable because the overridden file operations are const.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool closed_ = false;
  mutable bool held_ = false;
  mutable std::set<std::thread::id> threads_;
};

// A start carries only measurement and operation_id; TerminalJson adds outcome and duration_ms to
// close it.
json StartJson(const std::string& operation, const std::string& measurement = "scene_assets") {
  return {{"measurement", measurement}, {"operation_id", operation}};
}

json TerminalJson(const std::string& operation, const std::string& measurement = "scene_assets") {
  return {{"measurement", measurement}, {"operation_id", operation}, {"outcome", "success"}, {"duration_ms", 3}};
}

template <typename Call>
std::string Failure(Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// Runs `call` on another thread and reports whether it finished; a guard against a deadlock.
template <typename Call>
bool FinishesPromptly(Call&& call) {
  auto done = std::async(std::launch::async, std::forward<Call>(call));
  // Five seconds is the limit before the call counts as stuck.
  return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

class JournalTest : public ::testing::Test {
 protected:
  // Setting the source before each test's Initialize is what switches admission on; one test
  // clears it to start disabled.
  void SetUp() override { SetPerformanceEnv(std::nullopt, std::string(kSource)); }
  void TearDown() override { SetPerformanceEnv(std::nullopt, std::nullopt); }
  fs::path Journal() const { return dir_.path() / "telemetry" / "native-performance.jsonl"; }

  pexon::test::TempDir dir_;
  std::shared_ptr<GatedFiles> files_ = std::make_shared<GatedFiles>();
};

}  // namespace

TEST_F(JournalTest, NothingIsAdmittedBeforeInitialize) {
  PerformanceJournal journal(8192, files_);
  // Before Initialize nothing is admitted, the common context is an empty object and Peek throws.
  EXPECT_FALSE(journal.Begin(StartJson("a")));
  EXPECT_FALSE(journal.Append(TerminalJson("a")));
  EXPECT_EQ(journal.CommonContext(), json::object());
  EXPECT_EQ(Failure([&] { journal.Peek(); }), "native performance recovery is suspended");
  journal.Initialize(Journal());
  EXPECT_EQ(journal.Peek().at("dropped_records_count"), 0);
}

TEST_F(JournalTest, AdmissionRulesAndTheRecordOnDisk) {
  PerformanceJournal journal(8192, files_);
  journal.Initialize(Journal());
  ASSERT_TRUE(journal.Begin(StartJson("a")));
  // A second start for a key that is still open throws, while a terminal with no start simply
  // returns false.
  EXPECT_EQ(Failure([&] { journal.Begin(StartJson("a")); }), "native performance operation is already active");
  EXPECT_FALSE(journal.Append(TerminalJson("never-begun")));
  ASSERT_TRUE(journal.Append(TerminalJson("a")));
  // Closing "a" freed its key, so a new start with the same key is admitted.
  EXPECT_TRUE(journal.Begin(StartJson("a")));  // the key is free again

  // A terminal record must follow its start's version.
  ASSERT_TRUE(journal.Begin({{"measurement", "camera_delivery"}, {"operation_id", "c"}, {"measurement_version", 1}}));
  EXPECT_EQ(Failure([&] { journal.Append(TerminalJson("c", "camera_delivery")); }),
            "native performance terminal version does not match its accepted start");

  const json page = journal.Peek();
  // Only the first "a" was closed; the second "a" start and "c" are still open, so one record is
  // listed.
  ASSERT_EQ(page.at("records").size(), 1u);
  const json& record = page.at("records")[0];
  EXPECT_EQ(record.at("outcome"), "success");
  // The integer duration 3 comes back as a floating-point 3.0.
  EXPECT_EQ(record.at("duration_ms"), 3.0);
  EXPECT_EQ(record.at("observation_id").get<std::string>().size(), 32u);
  // Each record carries the session ID from the diagnostic identity and the source's context
  // becomes the common context.
  EXPECT_EQ(record.at("session_id"), journal.DiagnosticIdentity().at("session_id"));
  EXPECT_EQ(journal.CommonContext(), json::parse(kSource).at("context"));
}

TEST_F(JournalTest, WriterNeverHoldsTheAdmissionLockOnTheDiskAndCallersNeverTouchIt) {
  PerformanceJournal journal(8192, files_);
  journal.Initialize(Journal());
  // With the gate closed, the first start sends the writer into a file operation where it stays
  // held.
  files_->Close();
  ASSERT_TRUE(journal.Begin(StartJson("a")));
  ASSERT_TRUE(files_->WaitForHeld());  // the writer is inside a file operation now

  // Admission and reads of context and identity must all finish while the writer is stuck, so none
  // of them waits on the writer or the disk.
  EXPECT_TRUE(FinishesPromptly([&] {
    EXPECT_TRUE(journal.Begin(StartJson("b")));
    EXPECT_TRUE(journal.Append(TerminalJson("a")));
    EXPECT_TRUE(journal.Append(TerminalJson("b")));
    journal.CommonContext();
    journal.DiagnosticIdentity();
  }));
  files_->Open();
  // Once released, the writer commits both terminals, so two records are pending.
  EXPECT_EQ(journal.Peek().at("pending_records_count"), 2);
  // The test thread never touched the files, not even during Initialize; one thread, the writer,
  // did all the disk work.
  EXPECT_EQ(files_->Threads().count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(files_->Threads().size(), 1u);  // the writer alone
}

TEST_F(JournalTest, CapacityRefusalsAreCountedAndTheFirstIsLogged) {
  PerformanceJournal journal(8192, files_);
  journal.Initialize(Journal());
  files_->Close();
  LogCapture log("general");
  // Sixteen starts are admitted while the writer is held; the two after them are refused.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(journal.Begin(StartJson("op" + std::to_string(i))));
  ASSERT_TRUE(files_->WaitForHeld());
  EXPECT_FALSE(journal.Begin(StartJson("x")));
  EXPECT_FALSE(journal.Begin(StartJson("y")));
  int warnings = 0;
  // Both refusals are counted as drops, but only the first logs a warning.
  for (const auto& line : log.Lines()) warnings += line == "warning|Native performance start capacity reached";
  EXPECT_EQ(warnings, 1);
  files_->Open();
  EXPECT_EQ(journal.Peek().at("dropped_records_count"), 2);
}

TEST_F(JournalTest, AStartTheStoreRefusesCannotBeClosed) {
  PerformanceJournal journal(8192, files_);
  journal.Initialize(Journal());
  files_->failActive = true;
  ASSERT_TRUE(journal.Begin(StartJson("a")));
  // Peek returns only after the writer has run every command queued before it, so the failed
  // active write has already happened.
  journal.Peek();  // every command queued before has run
  // The store refused the start because its active file could not be written, so the terminal
  // finds no start to close and one drop is counted.
  EXPECT_FALSE(journal.Append(TerminalJson("a")));
  files_->failActive = false;
  EXPECT_EQ(journal.Peek().at("dropped_records_count"), 1);
}

TEST_F(JournalTest, DiagnosticIdentityNamesAnOpenRecordingPart) {
  PerformanceJournal journal(8192, files_);
  journal.Initialize(Journal());
  // By default the identity has one member, the session ID; an open recording part adds
  // recording_id and part_id.
  EXPECT_EQ(journal.DiagnosticIdentity().size(), 1u);
  ASSERT_TRUE(journal.Begin(
      {{"measurement", "recording_part"}, {"operation_id", "p"}, {"recording_id", "rec1"}, {"part_id", "part1"}}));
  const json identity = journal.DiagnosticIdentity();
  EXPECT_EQ(identity.at("recording_id"), "rec1");
  EXPECT_EQ(identity.at("part_id"), "part1");
}

TEST_F(JournalTest, ConfigureChecksTheSourceAndSwitchesAdmission) {
  PerformanceJournal journal(8192, files_);
  SetPerformanceEnv(std::nullopt, std::nullopt);
  // With no source in the environment, Initialize leaves admission off.
  journal.Initialize(Journal());
  EXPECT_FALSE(journal.Begin(StartJson("a")));
  // An empty source is refused with invalid_argument and admission stays off.
  EXPECT_THROW(journal.Configure(true, json::object()), std::invalid_argument);
  EXPECT_FALSE(journal.Begin(StartJson("a")));

  journal.Configure(true, json::parse(kSource));
  ASSERT_TRUE(journal.Begin(StartJson("a")));
  journal.Configure(false, json::parse(kSource));
  // Switching off drops open starts, so the terminal for "a" has nothing to close.
  EXPECT_FALSE(journal.Append(TerminalJson("a")));  // its start was dropped with the switch
  EXPECT_FALSE(journal.Begin(StartJson("b")));
}

TEST_F(JournalTest, ShutdownDrainsTheQueueAndReportsItsOutcomeOnce) {
  PerformanceJournal journal(8192, files_);
  journal.Initialize(Journal());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(journal.Begin(StartJson("op" + std::to_string(i))));
    ASSERT_TRUE(journal.Append(TerminalJson("op" + std::to_string(i))));
  }
  // Shutdown drains every queued command within the wait; a second call reports the same success.
  EXPECT_TRUE(journal.Shutdown(2000));
  EXPECT_TRUE(journal.Shutdown(0));
  EXPECT_FALSE(journal.Begin(StartJson("late")));
  // After shutdown nothing is admitted and Peek reports a stopped writer.
  EXPECT_EQ(Failure([&] { journal.Peek(); }), "native performance writer has stopped");

  // A fresh store on the same file proves the three drained records were committed to disk.
  PerformanceStore store(8192, std::make_shared<JournalFiles>());
  store.Initialize(Journal());
  EXPECT_EQ(store.Records().size(), 3u);
}

TEST_F(JournalTest, ShutdownGivesUpOnAStuckWriter) {
  PerformanceJournal journal(8192, files_);
  journal.Initialize(Journal());
  files_->Close();
  ASSERT_TRUE(journal.Begin(StartJson("a")));
  ASSERT_TRUE(journal.Append(TerminalJson("a")));
  ASSERT_TRUE(files_->WaitForHeld());
  LogCapture log("general");
  // The held writer cannot finish within 20 ms; a later, longer call still reports failure, so an
  // abandoned writer is not awaited again.
  EXPECT_FALSE(journal.Shutdown(20));
  EXPECT_FALSE(journal.Shutdown(2000));
  ASSERT_FALSE(log.Lines().empty());
  // The two uncommitted commands are the held start and its terminal.
  EXPECT_EQ(log.Lines().back(), "error|Native performance writer shutdown timed out with 2 uncommitted commands");
  files_->Open();  // the abandoned writer finishes on its own
  // Waiting for the abandoned writer keeps it from outliving files_ and the temporary folder.
  EXPECT_TRUE(journal.WaitForWriter(20000)) << "the test ends only after the writer it abandoned";
}

TEST_F(JournalTest, SubmitAndRecordThroughTheProcessJournal) {
  // Submit and Record go through the process-wide instance, so it is initialized here on this
  // test's file.
  PerformanceJournal& journal = PerformanceJournal::Instance();
  journal.Initialize(Journal());
  LogCapture log("general");
  using pexon::telemetry::Submit;

  const std::string operation = pexon::telemetry::NewId();
  ASSERT_TRUE(Submit(StartJson(operation)));
  pexon::telemetry::Record("scene_assets", operation, "success", 4.0, {{"layer_count", 2}}, json::object());
  // A terminal whose start was never admitted returns false without logging.
  EXPECT_FALSE(Submit(TerminalJson("no-start")));
  EXPECT_TRUE(log.Lines().empty());

  // A record with a duration but no outcome is refused with the interrupted-duration message.
  EXPECT_FALSE(Submit({{"measurement", "scene_assets"}, {"operation_id", "d"}, {"duration_ms", 1}}));
  EXPECT_FALSE(Submit(json::array()));
  // The recording_part start is admitted, but the Record below lacks recording_id and part_id and
  // is refused; the three refusals are logged in order.
  ASSERT_TRUE(Submit({{"measurement", "recording_part"}, {"operation_id", "r"}, {"recording_id", "x"}, {"part_id", "y"}}));
  pexon::telemetry::Record("recording_part", "r", "success", 1.0, json::object(), json::object());
  const std::vector<std::string> expected = {
      "error|Native performance observation rejected: interrupted observations cannot invent elapsed duration",
      "error|Native performance observation rejected: performance value must be an object",
      "error|Native performance observation rejected: recording measurement requires recording_id and part_id"};
  EXPECT_EQ(log.Lines(), expected);

  const json page = journal.Peek();
  ASSERT_EQ(page.at("records").size(), 1u);
  // The integer metric 2 comes back as 2.0, and only the scene_assets record reaches the page.
  EXPECT_EQ(page.at("records")[0].at("metrics"), json({{"layer_count", 2.0}}));
  EXPECT_EQ(page.at("records")[0].at("operation_id"), operation);
}

// A writer killed with SIGKILL loses nothing it has appended, and its open start comes back
// as an interrupted record.
TEST_F(JournalTest, EverythingAppendedSurvivesKillNine) {
  // The pipe tells the parent when the child has queued everything; the child writes 'y' only if
  // every call was admitted.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    try {
      PerformanceJournal journal(8192, std::make_shared<JournalFiles>());
      journal.Initialize(Journal());
      bool admitted = true;
      for (int i = 0; i < 5; ++i) {
        admitted &= journal.Begin(StartJson("op" + std::to_string(i)));
        admitted &= journal.Append(TerminalJson("op" + std::to_string(i)));
      }
      admitted &= journal.Begin(StartJson("open"));
      // Peek is the barrier: once it returns, every earlier command has been written.
      journal.Peek();  // the writer has run every command queued before this one
      const char signal = admitted ? 'y' : 'n';
      // _exit leaves the child without running the test framework's exit code; 1 and 2 only mark
      // failure paths.
      if (write(ready[1], &signal, 1) != 1) _exit(2);
    } catch (...) {
      _exit(1);
    }
    // The child waits here until the parent's SIGKILL, so it never returns into the test runner.
    for (;;) pause();
  }
  close(ready[1]);
  char signal = 0;
  // If the child exits before writing, read returns 0 and the ASSERT_EQ below fails.
  const ssize_t got = read(ready[0], &signal, 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(got, 1);
  ASSERT_EQ(signal, 'y');
  ASSERT_TRUE(WIFSIGNALED(status));

  // Recovery yields six records: five successes in order and the still-open start as an
  // interrupted record, with no drops.
  PerformanceStore store(8192, std::make_shared<JournalFiles>());
  store.Initialize(Journal());
  ASSERT_EQ(store.Records().size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(store.Records()[i].observation.outcome, "success");
  EXPECT_EQ(store.Records()[5].observation.operation_id, "open");
  EXPECT_EQ(store.Records()[5].observation.outcome, "interrupted");
  EXPECT_EQ(store.DroppedRecordsCount(), 0u);
}
