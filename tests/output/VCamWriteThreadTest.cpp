// The virtual-camera write thread against a fake camera that can be held inside a call, so the
// queue's states (a frame being written, one waiting, requests behind it) are set up exactly.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/VCamWriteThread.h"
#include "support/ManualClock.h"

namespace {

// Records every call as text ("create 4x2@30", "frame 7", ...). A held camera blocks inside
// its next call until released, telling the test it has entered.
class FakeCamera final : public IVirtualCamWriter {
 public:
  // State shared by the test's Rig and the FakeCamera that the write thread owns. Every field is
  // read and written under `mutex`. `changed` is notified whenever `calls`, `inside` or `hold`
  // change, so either side can wait on it. Shared ownership keeps it readable after the thread has
  // destroyed the camera.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    // While true, each call through Enter records itself and then blocks until Release clears the
    // flag.
    bool hold = false;
    int inside = 0;  // calls that entered while held and wait to be released
    // Makes WriteFrame throw after its call is recorded, so "frame N" still appears in `calls` for
    // a write that fails.
    bool throwOnFrame = false;
    // The value Create returns; tests flip it to check that the thread passes the camera's answer
    // through.
    bool createAnswer = true;
    // Copies of every frame that reached the camera, so tests can compare the exact bytes
    // delivered.
    std::vector<std::vector<std::uint8_t>> frames;
  };

  explicit FakeCamera(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}
  // Uses Record rather than Enter so the destructor never blocks on `hold`; the "destroyed" entry
  // shows when the thread let the camera go relative to its other calls.
  ~FakeCamera() override { Record("destroyed"); }

  bool Create(std::uint32_t w, std::uint32_t h, std::int32_t fps) override {
    Enter("create " + std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(fps));
    std::lock_guard lock(s_->mutex);
    return s_->createAnswer;
  }
  // Copies 4 * 4 * 2 = 32 bytes, one 4x2 BGRA frame at 4 bytes per pixel, which matches the 4x2
  // size every test creates.
  VCamWrite WriteFrame(const std::uint8_t* pixels, pexon::PixelOrder, std::int64_t ts) override {
    Enter("frame " + std::to_string(ts));
    std::lock_guard lock(s_->mutex);
    if (s_->throwOnFrame) throw std::runtime_error("sink exploded");
    s_->frames.emplace_back(pixels, pixels + 4 * 4 * 2);
    return VCamWrite::Delivered;
  }
  bool TakesFrames() const override { return true; }
  bool AcceptsNv12() const override { return true; }
  // The buffer is 4 * 2 * 3 / 2 = 12 bytes, one 4x2 NV12 frame: 8 luma bytes plus 4 chroma bytes.
  // A fill that returns false yields WrongSize and stores nothing.
  VCamWrite WriteNv12Frame(const Nv12Fill& fill, std::int64_t ts) override {
    Enter("nv12 " + std::to_string(ts));
    std::vector<std::uint8_t> bytes(4 * 2 * 3 / 2);
    if (!fill(bytes.data(), 4, 2)) return VCamWrite::WrongSize;
    std::lock_guard lock(s_->mutex);
    s_->frames.push_back(bytes);
    return VCamWrite::Delivered;
  }
  // Always empty; the records the tests check come from VCamWriteThread::TakeWritten, not from the
  // camera.
  std::vector<Written> TakeWritten() override { return {}; }
  void StopSending() override { Enter("stop"); }
  bool Resize(std::uint32_t w, std::uint32_t h, std::int32_t) override {
    Enter("resize " + std::to_string(w) + "x" + std::to_string(h));
    return true;
  }
  void MaybeReconnect() override { Enter("reconnect"); }
  void RefreshConsumersThrottled() override { Enter("refresh"); }
  void Close() override { Enter("close"); }
  std::atomic<bool>& active_flag() override { return active_; }
  // Fixed answers, so a status query can be checked against known values while the worker is held.
  bool VCamInUse() const override { return true; }
  nlohmann::json VCamError() const override { return {{"code", "x"}, {"detail", "y"}}; }

 private:
  // Appends without looking at `hold`, so it never blocks.
  void Record(const std::string& call) {
    std::lock_guard lock(s_->mutex);
    s_->calls.push_back(call);
    s_->changed.notify_all();
  }
  // The call is recorded before any blocking, so Calls() already lists a held call. When held, the
  // call counts itself in `inside` and notifies so WaitInside wakes, then waits for Release. The
  // final notify also wakes waiters after a call that was not held.
  void Enter(const std::string& call) {
    std::unique_lock lock(s_->mutex);
    s_->calls.push_back(call);
    if (s_->hold) {
      ++s_->inside;
      s_->changed.notify_all();
      s_->changed.wait(lock, [&] { return !s_->hold; });
      --s_->inside;
    }
    s_->changed.notify_all();
  }
  std::shared_ptr<Shared> s_;
  std::atomic<bool> active_{false};
};

// One write thread wrapping a fresh FakeCamera. `shared` and `clock` are declared before `thread`,
// so they are constructed before it and destroyed after it.
struct Rig {
  std::shared_ptr<FakeCamera::Shared> shared = std::make_shared<FakeCamera::Shared>();
  pexon::testing::ManualClock clock;
  std::unique_ptr<VCamWriteThread> thread =
      std::make_unique<VCamWriteThread>(std::make_unique<FakeCamera>(shared), clock);
  // 4 * 2 * 4 = 32 bytes of 0x11, one 4x2 BGRA frame.
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(4 * 2 * 4, 0x11);

  // Only calls that start after this block; a call already past Enter runs on.
  void Hold() {
    std::lock_guard lock(shared->mutex);
    shared->hold = true;
  }
  // The notify wakes any call parked in Enter so it can see `hold` is false.
  void Release() {
    std::lock_guard lock(shared->mutex);
    shared->hold = false;
    shared->changed.notify_all();
  }
  // Waits until the camera sits inside a held call.
  bool WaitInside() {
    std::unique_lock lock(shared->mutex);
    // Gives up after 20 seconds and returns false, so a worker that never reaches the camera fails
    // the test instead of hanging it.
    return shared->changed.wait_for(lock, std::chrono::seconds(20), [&] { return shared->inside > 0; });
  }
  // Returns a copy taken under the mutex, so the worker can keep appending while the test
  // compares.
  std::vector<std::string> Calls() {
    std::lock_guard lock(shared->mutex);
    return shared->calls;
  }
  // Every frame shares one pixel buffer and BGRA order; only the timestamp tells frames apart in
  // the call log.
  VCamWrite Frame(std::int64_t ts) { return thread->WriteFrame(pixels.data(), pexon::PixelOrder::Bgra, ts); }
  // Starts with a created camera that is held inside the first frame.
  void BusyWithFirstFrame() {
    ASSERT_TRUE(thread->Create(4, 2, 30));
    Hold();
    // Hold is set before frame 1 is queued, so the worker blocks inside WriteFrame(1). WaitInside
    // then proves that frame 1 is being written and that nothing else waits.
    ASSERT_EQ(Frame(1), VCamWrite::Queued);
    ASSERT_TRUE(WaitInside());
  }
};

using WrittenList = std::vector<IVirtualCamWriter::Written>;

// Reduces write records to (result, timestamp) pairs so they compare directly with expected
// vectors.
std::vector<std::pair<VCamWrite, std::int64_t>> Results(const WrittenList& list) {
  std::vector<std::pair<VCamWrite, std::int64_t>> out;
  for (const auto& w : list) out.emplace_back(w.result, w.timestamp_us);
  return out;
}

// A named test body run against a fresh Rig; the name also becomes the gtest test name.
struct Scenario {
  const char* name;
  std::function<void(Rig&)> run;
};

const Scenario kScenarios[] = {
    {"NewestFrameWinsWhileTheCameraIsBusy",
     [](Rig& rig) {
       rig.BusyWithFirstFrame();
       // Frame 1 is still held, so frame 2 becomes the waiting frame. The next frame replaces it
       // and leaves a CameraBusy record for timestamp 2.
       EXPECT_EQ(rig.Frame(2), VCamWrite::Queued);
       EXPECT_EQ(rig.Frame(3), VCamWrite::Queued);
       // Frame 2 was replaced the moment frame 3 came.
       EXPECT_EQ(Results(rig.thread->TakeWritten()),
                 (std::vector<std::pair<VCamWrite, std::int64_t>>{{VCamWrite::CameraBusy, 2}}));
       rig.Release();
       rig.thread->Close();
       // After Release the worker finishes frame 1 and then writes only frame 3. The close is
       // served behind it, so the log is complete once Close returns.
       EXPECT_EQ(rig.Calls(), (std::vector<std::string>{"create 4x2@30", "frame 1", "frame 3", "close"}));
       EXPECT_EQ(Results(rig.thread->TakeWritten()),
                 (std::vector<std::pair<VCamWrite, std::int64_t>>{{VCamWrite::Delivered, 1},
                                                                  {VCamWrite::Delivered, 3}}));
     }},
    {"StopSendingDropsTheWaitingFrameAndKeepsTicketsRight",
     [](Rig& rig) {
       rig.BusyWithFirstFrame();
       EXPECT_EQ(rig.Frame(2), VCamWrite::Queued);
       // The stop arrives while frame 1 is held and frame 2 waits. The expected log shows that
       // frame 2 is never written and that the stop runs next.
       rig.thread->StopSending();
       rig.Release();
       rig.thread->Close();  // returns only if the tickets stayed consistent
       EXPECT_EQ(rig.Calls(), (std::vector<std::string>{"create 4x2@30", "frame 1", "stop", "close"}));
       // Frame 2 has no record at all; frame 1 its own.
       EXPECT_EQ(Results(rig.thread->TakeWritten()),
                 (std::vector<std::pair<VCamWrite, std::int64_t>>{{VCamWrite::Delivered, 1}}));
     }},
    {"StopSendingWithNothingWaitingIsServedInOrder",
     [](Rig& rig) {
       ASSERT_TRUE(rig.thread->Create(4, 2, 30));
       rig.thread->StopSending();
       rig.thread->Close();
       // With no frame waiting, the stop is served in the order it was asked, between create and
       // close.
       EXPECT_EQ(rig.Calls(), (std::vector<std::string>{"create 4x2@30", "stop", "close"}));
     }},
    {"FramesBeforeCreateAreInactiveAndQueueNothing",
     [](Rig& rig) {
       // Before Create, both frame kinds answer Inactive at once and reach no camera call; the log
       // holds only the close.
       EXPECT_EQ(rig.Frame(5), VCamWrite::Inactive);
       EXPECT_EQ(rig.thread->WriteNv12Frame([](std::uint8_t*, std::uint32_t, std::uint32_t) { return true; }, 6),
                 VCamWrite::Inactive);
       rig.thread->Close();
       EXPECT_EQ(rig.Calls(), (std::vector<std::string>{"close"}));
       EXPECT_TRUE(rig.thread->TakeWritten().empty());
     }},
    {"ResizeToZeroRefusesFramesAgain",
     [](Rig& rig) {
       ASSERT_TRUE(rig.thread->Create(4, 2, 30));
       // Resize to 0x0 succeeds but puts the thread back into refusing frames, as before Create.
       EXPECT_TRUE(rig.thread->Resize(0, 0, 30));
       EXPECT_EQ(rig.Frame(5), VCamWrite::Inactive);
     }},
    {"ACameraThatThrowsOnAFrameRecordsWriteFailedAndGoesOn",
     [](Rig& rig) {
       ASSERT_TRUE(rig.thread->Create(4, 2, 30));
       {
         std::lock_guard lock(rig.shared->mutex);
         // Set under the mutex because WriteFrame reads it under the same mutex on the worker
         // thread.
         rig.shared->throwOnFrame = true;
       }
       EXPECT_EQ(rig.Frame(7), VCamWrite::Queued);
       rig.thread->Close();
       // The exception thrown inside WriteFrame becomes a WriteFailed record for timestamp 7, and
       // the worker still serves the close after it.
       EXPECT_EQ(Results(rig.thread->TakeWritten()),
                 (std::vector<std::pair<VCamWrite, std::int64_t>>{{VCamWrite::WriteFailed, 7}}));
       EXPECT_EQ(rig.Calls(), (std::vector<std::string>{"create 4x2@30", "frame 7", "close"}));
     }},
    {"CreateAnswersTheCamerasResult",
     [](Rig& rig) {
       {
         std::lock_guard lock(rig.shared->mutex);
         rig.shared->createAnswer = false;
       }
       // Create returns the camera's own answer, and a failed Create can be retried on the same
       // thread.
       EXPECT_FALSE(rig.thread->Create(4, 2, 30));
       {
         std::lock_guard lock(rig.shared->mutex);
         rig.shared->createAnswer = true;
       }
       EXPECT_TRUE(rig.thread->Create(4, 2, 30));
     }},
    {"ResizeThenCloseReturnsAfterBoth",
     [](Rig& rig) {
       ASSERT_TRUE(rig.thread->Create(4, 2, 30));
       // The fake logs only width and height, so the 25 fps does not show in the expected "resize
       // 8x6".
       EXPECT_TRUE(rig.thread->Resize(8, 6, 25));
       rig.thread->Close();
       EXPECT_EQ(rig.Calls(), (std::vector<std::string>{"create 4x2@30", "resize 8x6", "close"}));
     }},
    {"DestroyingServesQueuedRequestsThenClosesThenDestroysTheCamera",
     [](Rig& rig) {
       rig.BusyWithFirstFrame();
       EXPECT_EQ(rig.Frame(2), VCamWrite::Queued);
       rig.thread->Resize(4, 2, 30);
       // Destruction runs on another thread because it waits while the camera is held inside frame
       // 1. Once released, it serves frame 2 and the resize, then closes, then destroys the
       // camera.
       std::thread destroyer([&] { rig.thread.reset(); });
       // The destructor queues its close behind what waits; release the camera to let it run.
       rig.Release();
       destroyer.join();
       EXPECT_EQ(rig.Calls(), (std::vector<std::string>{"create 4x2@30", "frame 1", "frame 2", "resize 4x2",
                                                        "close", "destroyed"}));
     }},
    {"TakeWrittenHandsEachRecordOutOnce",
     [](Rig& rig) {
       ASSERT_TRUE(rig.thread->Create(4, 2, 30));
       // The returned result is ignored; what counts is the record TakeWritten hands out below.
       rig.Frame(1);
       rig.thread->Close();  // the frame is handled before the close returns
       // The first take returns the record for frame 1 and the second returns nothing: each record
       // is handed out once.
       EXPECT_EQ(rig.thread->TakeWritten().size(), 1u);
       EXPECT_TRUE(rig.thread->TakeWritten().empty());
     }},
    {"WishesCoalesceIntoOneCallPerWake",
     [](Rig& rig) {
       rig.BusyWithFirstFrame();
       // Fifty of each request pile up while frame 1 is held. The expected log shows each served
       // once after the release, refresh before reconnect, whatever order they were asked in.
       for (int i = 0; i < 50; ++i) {
         rig.thread->MaybeReconnect();
         rig.thread->RefreshConsumersThrottled();
       }
       rig.Release();
       rig.thread->Close();
       // Refresh before reconnect, each once, then the close request.
       EXPECT_EQ(rig.Calls(), (std::vector<std::string>{"create 4x2@30", "frame 1", "refresh", "reconnect", "close"}));
     }},
    {"Nv12FramesAreFilledOnTheCallersThreadAndCopiedToTheCamera",
     [](Rig& rig) {
       ASSERT_TRUE(rig.thread->Create(4, 2, 30));
       // The fill runs before WriteNv12Frame returns, so a fill that fails is answered WrongSize
       // straight away and nothing reaches the camera; `frames` later holds only the second frame.
       EXPECT_EQ(rig.thread->WriteNv12Frame([](std::uint8_t*, std::uint32_t, std::uint32_t) { return false; }, 3),
                 VCamWrite::WrongSize);
       EXPECT_EQ(rig.thread->WriteNv12Frame(
                     [](std::uint8_t* d, std::uint32_t w, std::uint32_t h) {
                       // For 4x2 this writes 4 * 2 * 3 / 2 = 12 bytes, valued 0 to 11, which is
                       // the content expected in frames[0].
                       for (std::uint32_t i = 0; i < w * h * 3 / 2; ++i) d[i] = std::uint8_t(i);
                       return true;
                     },
                     4),
                 VCamWrite::Queued);
       rig.thread->Close();
       // Close has returned, so the worker's copy is already stored; the lock is still taken
       // because `frames` is shared state.
       std::lock_guard lock(rig.shared->mutex);
       ASSERT_EQ(rig.shared->frames.size(), 1u);
       EXPECT_EQ(rig.shared->frames[0], (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
     }},
    {"StatusQueriesBypassTheWorker",
     [](Rig& rig) {
       rig.BusyWithFirstFrame();
       // These answer while the worker is still held inside frame 1, so they cannot be waiting in
       // its queue; the values are the fake's fixed ones.
       EXPECT_TRUE(rig.thread->VCamInUse());
       EXPECT_EQ(rig.thread->VCamError()["code"], "x");
       EXPECT_TRUE(rig.thread->TakesFrames());
       rig.Release();
     }},
};

// Lets gtest print a Scenario by its name in failure output instead of its raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class VCamWriteThreadCase : public ::testing::TestWithParam<Scenario> {};

// Each scenario gets a fresh Rig. The Release afterwards frees a worker a scenario left held, so
// the Rig's thread can shut down when the Rig is destroyed.
TEST_P(VCamWriteThreadCase, Behaves) {
  Rig rig;
  GetParam().run(rig);
  rig.Release();
}

// Each scenario's name is its test name, so the names must be valid gtest identifiers and
// distinct.
INSTANTIATE_TEST_SUITE_P(Table, VCamWriteThreadCase, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// A null camera makes the constructor throw invalid_argument with this exact message; FAIL runs
// only if nothing is thrown.
TEST(VCamWriteThread, RefusesANullCamera) {
  pexon::testing::ManualClock clock;
  try {
    VCamWriteThread thread(nullptr, clock);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "VCamWriteThread needs a camera");
  }
}

}  // namespace
