/*
 * Drives CaptureDevices, a worker that opens and closes the devices through hooks and reports each
 * state change. The test hooks count their calls, can be held inside a Gate and can throw on
 * demand. Start and Stop return a state at once while the worker moves through Opening, On,
 * Closing and Off. A Stop while a recording runs or a lease is held parks in HeldByRecording and
 * re-asks every 250 ms on a FakeWaitClock, so the tests move time by hand. A hook exception ends
 * in Failed, which ignores later requests, and Shutdown joins the worker.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "device/CaptureDevices.h"
#include "device/FakeWaitClock.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;
using namespace std::chrono_literals;
using pexon::device::CaptureDevices;
using State = pexon::device::CaptureDevicesState;

namespace {

// A hook that can be made to stop inside until the test lets it go.
class Gate {
 public:
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  // Only opening needs a notify, since PassThrough blocks only while the gate is closed.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
    changed_.notify_all();
  }
  // Counts the entry and wakes AwaitInside before blocking, so a test can tell the hook is inside
  // even while it is held there.
  void PassThrough() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !closed_; });
  }
  // Returns false after 20 s instead of hanging, so an ASSERT fails the test.
  bool AwaitInside(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return inside_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int inside_ = 0;
};

class Worker : public ::testing::Test {
 protected:
  // The hooks read the fixture's fields at call time, so openThrows and closeThrows set before the
  // triggering request take effect. The open hook counts before passing its gate, so opens is
  // already 1 while it is held.
  void Make() {
    CaptureDevices::Hooks hooks;
    hooks.open = [this]() -> std::string {
      ++opens;
      openGate.PassThrough();
      if (openThrows == 1) throw std::runtime_error("camera initialization failed");
      if (openThrows == 2) throw 42;
      // This text appears in the "On:" log line.
      return "camera and mic";
    };
    hooks.close = [this] {
      ++closes;
      closeGate.PassThrough();
      if (closeThrows) throw std::runtime_error("mic would not close");
    };
    hooks.recording = [this] {
      ++recordingAsked;
      return recording.load();
    };
    hooks.failed = [this] { ++failedCalls; };
    hooks.state_changed = [this](State state) {
      std::lock_guard<std::mutex> lock(statesMutex);
      states.push_back(state);
      statesChanged.notify_all();
    };
    // Passing the fake clock keeps every hold period under the test's control.
    devices = std::make_unique<CaptureDevices>(std::move(hooks), 250ms, clock);
  }

  // Compares only the latest recorded state, waiting up to 20 s.
  bool AwaitState(State state) {
    std::unique_lock<std::mutex> lock(statesMutex);
    return statesChanged.wait_for(lock, 20s, [&] { return !states.empty() && states.back() == state; });
  }

  std::vector<State> States() {
    std::lock_guard<std::mutex> lock(statesMutex);
    return states;
  }

  LogCapture log{"general"};
  FakeWaitClock clock;
  Gate openGate;
  Gate closeGate;
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<int> recordingAsked{0};
  std::atomic<int> failedCalls{0};
  std::atomic<bool> recording{false};
  int openThrows = 0;  // 1 a standard exception, 2 anything else
  bool closeThrows = false;
  std::mutex statesMutex;
  std::condition_variable statesChanged;
  std::vector<State> states;
  std::unique_ptr<CaptureDevices> devices;
};

}  // namespace

TEST(CaptureDevicesHooks, OpenCloseAndRecordingAreRequired) {
  // Each pass leaves out exactly one of the three hooks, and every pass must throw
  // invalid_argument with the same message.
  for (int missing = 0; missing < 3; ++missing) {
    CaptureDevices::Hooks hooks;
    hooks.open = [] { return std::string("camera"); };
    hooks.close = [] {};
    hooks.recording = [] { return false; };
    if (missing == 0) hooks.open = nullptr;
    if (missing == 1) hooks.close = nullptr;
    if (missing == 2) hooks.recording = nullptr;
    try {
      CaptureDevices devices(std::move(hooks), 250ms);
      ADD_FAILURE() << "no exception for missing hook " << missing;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "CaptureDevices needs open, close and recording hooks");
    }
  }
}

TEST(CaptureDevicesHooks, StateNames) {
  // Values 6 and -1 fall outside the named states, and both print as unknown.
  const std::pair<int, const char*> names[] = {{0, "off"},     {1, "opening"},
                                               {2, "on"},      {3, "closing"},
                                               {4, "held_by_recording"}, {5, "failed"},
                                               {6, "unknown"}, {-1, "unknown"}};
  for (const auto& [value, name] : names) {
    EXPECT_EQ(pexon::device::CaptureDevicesStateName(static_cast<State>(value)), name) << value;
  }
}

TEST_F(Worker, StartOpensAndStopClosesWithTheirLogLines) {
  Make();
  EXPECT_EQ(devices->State(), State::Off);
  EXPECT_TRUE(devices->CameraOffFlag().load());
  // Holding the open hook keeps the worker in Opening, so both Start calls return Opening.
  openGate.Close();
  EXPECT_EQ(devices->Start(), State::Opening);
  EXPECT_EQ(devices->Start(), State::Opening) << "a second Start changes nothing";
  openGate.Open();
  ASSERT_TRUE(AwaitState(State::On));
  EXPECT_FALSE(devices->CameraOffFlag().load());
  EXPECT_TRUE(devices->Wanted());
  EXPECT_EQ(devices->Start(), State::On);

  EXPECT_EQ(devices->Stop(), State::Closing);
  ASSERT_TRUE(AwaitState(State::Off));
  EXPECT_TRUE(devices->CameraOffFlag().load());
  EXPECT_EQ(devices->Stop(), State::Off);
  devices->Shutdown();

  EXPECT_EQ(States(), (std::vector<State>{State::Opening, State::On, State::Closing, State::Off}));
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(closes, 1);
  // Stop asks the recording hook once; it says false, so the close runs without any wait.
  EXPECT_EQ(recordingAsked, 1);
  EXPECT_EQ(failedCalls, 0);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                             "[Devices] Start requested", "[Devices] Opening camera, then mic",
                             "[Devices] On: camera and mic", "[Devices] Stop requested",
                             "[Devices] Closing mic, then camera", "[Devices] Off"}));
}

TEST_F(Worker, ALeaseHoldsTheStopUntilReleasedWithoutWaitingOutThePeriod) {
  Make();
  EXPECT_FALSE(devices->LeaseIfWanted()) << "no lease while the devices are not wanted";
  devices->Start();
  ASSERT_TRUE(AwaitState(State::On));
  auto lease = devices->LeaseIfWanted();
  ASSERT_TRUE(lease);
  EXPECT_EQ(devices->Stop(), State::Closing);
  ASSERT_TRUE(AwaitState(State::HeldByRecording));
  // Proves the worker is already waiting on the clock before the lease is released.
  ASSERT_TRUE(clock.AwaitWaits(1));
  EXPECT_EQ(closes, 0);
  EXPECT_FALSE(devices->LeaseIfWanted()) << "no new lease once the stop is asked";

  lease.reset();  // the release wakes the worker; the clock never moves
  ASSERT_TRUE(AwaitState(State::Off));
  EXPECT_EQ(closes, 1);
  // One wait only: the release ended it without the 250 ms ever passing.
  EXPECT_EQ(clock.WaitsBegun(), 1u);
  EXPECT_EQ(States(), (std::vector<State>{State::Opening, State::On, State::Closing,
                                          State::HeldByRecording, State::Closing, State::Off}));
}

TEST_F(Worker, ARunningRecordingIsReaskedEveryPeriodAndTheFirstFalseCloses) {
  Make();
  devices->Start();
  ASSERT_TRUE(AwaitState(State::On));
  recording = true;
  devices->Stop();
  ASSERT_TRUE(AwaitState(State::HeldByRecording));
  // Each pass first waits until the worker has begun its pass-th wait, by which point it has asked
  // pass times. Clearing recording on the third pass makes the fourth ask return false, which
  // gives four asks, three 250 ms waits and one close.
  for (std::size_t pass = 1; pass <= 3; ++pass) {
    ASSERT_TRUE(clock.AwaitWaits(pass));
    EXPECT_EQ(recordingAsked, static_cast<int>(pass));
    if (pass == 3) recording = false;
    clock.Advance(250ms);
  }
  ASSERT_TRUE(AwaitState(State::Off));
  EXPECT_EQ(recordingAsked, 4);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(clock.Requested(), (std::vector<std::chrono::milliseconds>{250ms, 250ms, 250ms}));
  const auto lines = log.Messages();
  // The hold is logged once, not once per period.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Devices] Stop held until the recording ends"), 1);
}

TEST_F(Worker, StartWhileHeldGoesBackOnWithoutAnyHook) {
  Make();
  devices->Start();
  ASSERT_TRUE(AwaitState(State::On));
  auto lease = devices->LeaseIfWanted();
  devices->Stop();
  ASSERT_TRUE(AwaitState(State::HeldByRecording));
  EXPECT_EQ(devices->Start(), State::On);
  // The devices were never closed, so releasing the lease now must not close them; closes stays 0.
  lease.reset();
  devices->Shutdown();
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(States(), (std::vector<State>{State::Opening, State::On, State::Closing,
                                          State::HeldByRecording, State::On}));
}

TEST_F(Worker, AStopDuringAnOpenLetsItFinishThenCloses) {
  Make();
  openGate.Close();
  devices->Start();
  ASSERT_TRUE(openGate.AwaitInside(1));
  // The Stop is accepted while the open hook is held. The open finishes, then the close runs, and
  // On is never reported.
  EXPECT_EQ(devices->Stop(), State::Closing);
  openGate.Open();
  ASSERT_TRUE(AwaitState(State::Off));
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(States(), (std::vector<State>{State::Opening, State::Closing, State::Off}));
}

TEST_F(Worker, AStartDuringACloseWaitsForItThenOpensAgain) {
  Make();
  devices->Start();
  ASSERT_TRUE(AwaitState(State::On));
  closeGate.Close();
  devices->Stop();
  ASSERT_TRUE(closeGate.AwaitInside(1));
  // The flag is already set while the close hook is still held.
  EXPECT_TRUE(devices->CameraOffFlag().load());
  EXPECT_EQ(devices->Start(), State::Opening);
  // The new open waits for the close to finish.
  EXPECT_EQ(opens, 1);
  closeGate.Open();
  ASSERT_TRUE(AwaitState(State::On));
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(devices->CameraOffFlag().load());
  EXPECT_EQ(States(), (std::vector<State>{State::Opening, State::On, State::Closing,
                                          State::Opening, State::On}));
}

// One way the worker can fail: which hook throws, the states expected, and a log line that must
// appear.
struct FailureCase {
  const char* name;
  int openThrows;
  bool closeThrows;
  std::vector<State> states;
  const char* line;
};

// Lets gtest name the case in its output.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WorkerFailure : public Worker, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WorkerFailure, IsFinal) {
  const FailureCase& c = GetParam();
  openThrows = c.openThrows;
  closeThrows = c.closeThrows;
  Make();
  devices->Start();
  // A close can fail only after an open succeeded, so the test reaches On before asking to stop.
  if (c.closeThrows) {
    ASSERT_TRUE(AwaitState(State::On));
    devices->Stop();
  }
  ASSERT_TRUE(AwaitState(State::Failed));
  // These counts must not move afterwards, since requests in Failed call no hook.
  const int opensBefore = opens;
  const int closesBefore = closes;
  EXPECT_EQ(devices->Stop(), State::Failed);
  EXPECT_EQ(devices->Start(), State::Failed);
  EXPECT_FALSE(devices->LeaseIfWanted());
  devices->Shutdown();  // joins: every hook call the requests could cause has happened
  EXPECT_EQ(devices->State(), State::Failed);
  EXPECT_EQ(opens, opensBefore);
  EXPECT_EQ(closes, closesBefore);
  EXPECT_EQ(failedCalls, 1);
  EXPECT_EQ(States(), c.states);
  const auto lines = log.Messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
}

// The second case throws an int, which carries no message, so the log line names a non-standard
// exception. The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerFailure,
    ::testing::Values(
        FailureCase{"OpenThrows", 1, false, {State::Opening, State::Failed},
                    "[Devices] Opening failed: camera initialization failed"},
        FailureCase{"OpenThrowsNonStandard", 2, false, {State::Opening, State::Failed},
                    "[Devices] Opening failed (non-standard exception)"},
        FailureCase{"CloseThrows", 0, true, {State::Opening, State::On, State::Closing, State::Failed},
                    "[Devices] Closing failed: mic would not close"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Worker, ShutdownWaitsForARunningOpenAndClosesNothing) {
  Make();
  openGate.Close();
  devices->Start();
  ASSERT_TRUE(openGate.AwaitInside(1));
  std::atomic<bool> shutdownReturned{false};
  std::thread stopper([&] {
    devices->Shutdown();
    shutdownReturned = true;
  });
  // Checked while the open hook is still held, so Shutdown must not have returned yet.
  EXPECT_FALSE(shutdownReturned.load());
  openGate.Open();
  stopper.join();
  EXPECT_TRUE(shutdownReturned.load());
  // Shutdown lets a running open finish but runs no close.
  EXPECT_EQ(devices->State(), State::On);
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(devices->Stop(), State::On) << "requests after shutdown change nothing";
  EXPECT_FALSE(devices->LeaseIfWanted());
}
