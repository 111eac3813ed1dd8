// The video open queue with a scripted opener: which requests are opened and when, what a new
// wanted set keeps, operator options for opening videos, tickets, file releases and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "composite/VideoOpenQueue.h"
#include "composite/VideoReveal.h"

namespace {

using Request = VideoOpenQueue::Request;
using namespace std::chrono_literals;

// Polls the predicate every millisecond until it holds or the limit passes, and returns false on
// timeout. Callers wrap it in ASSERT so a wait that never ends fails instead of hanging.
bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An opener that records each request and holds it until the test lets files of its source go.
class ScriptedOpener {
 public:
  // Runs on a queue worker. It records the start, then blocks until its source is let go or LetAll
  // is called. It then records the finish and runs the OnFinish callback while still holding the
  // lock.
  void operator()(const Request& request) {
    std::unique_lock lock(mutex_);
    started_.push_back(request);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_.count(request.format.source) > 0 || stopAll_; });
    finished_.push_back(request.format.source);
    if (onFinish_) onFinish_(request);
  }
  // A let-go source stays released, so any later open of the same source returns at once.
  void Let(const std::string& source) {
    std::lock_guard lock(mutex_);
    released_.insert(source);
    changed_.notify_all();
  }
  // TearDown calls this so that no open stays blocked when the queue stops.
  void LetAll() {
    std::lock_guard lock(mutex_);
    stopAll_ = true;
    changed_.notify_all();
  }
  // The callback runs under the non-recursive mutex_, so it must not call Started, StartedCount or
  // Finished.
  void OnFinish(std::function<void(const Request&)> f) {
    std::lock_guard lock(mutex_);
    onFinish_ = std::move(f);
  }
  // Returns a copy, so callers can inspect it without holding the lock.
  std::vector<Request> Started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  size_t StartedCount(const std::string& source) const {
    size_t n = 0;
    // The comparison adds 1 for each start whose source matches.
    for (const Request& r : Started()) n += r.format.source == source;
    return n;
  }
  std::vector<std::string> Finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Request> started_;
  std::vector<std::string> finished_;
  std::set<std::string> released_;
  bool stopAll_ = false;
  std::function<void(const Request&)> onFinish_;
};

// Builds a request that passes the queue's checks: a layer, a scene key, a source with a decode
// size, and a reveal in the waiting state.
Request Wanted(const std::string& layer, const std::string& source, const std::string& scene = "p/s1",
               int32_t width = 1280, int32_t height = 720) {
  Request r;
  r.layerId = layer;
  r.sceneKey = scene;
  r.format = {source, width, height};
  // Each call makes a new reveal, so two requests built for the same layer still have different
  // reveals.
  r.reveal = VideoReveal::Waiting(VideoReveal::SteadyNowNs(), "mp4");
  return r;
}

class OpenQueue : public ::testing::Test {
 protected:
  void TearDown() override {
    opener->LetAll();
    queue.Stop();
  }
  std::shared_ptr<ScriptedOpener> opener = std::make_shared<ScriptedOpener>();
  // With one worker, only one open runs at a time, so the next request waits behind a blocked one.
  // The lambda holds its own reference to the opener.
  VideoOpenQueue queue{[o = opener](const Request& r) { (*o)(r); }, 1};
};

TEST(VideoOpenQueueConstruction, RefusesAMissingOpenerOrAWorkerCountOutsideOneToFour) {
  const auto noop = [](const Request&) {};
  // Only worker counts from 1 to 4 are accepted, so 0, 5 and -1 throw.
  for (int workers : {0, 5, -1}) {
    EXPECT_THROW(VideoOpenQueue(noop, workers), std::invalid_argument) << workers;
  }
  // A missing opener is refused even when the worker count is valid.
  EXPECT_THROW(VideoOpenQueue({}, 2), std::invalid_argument);
  try {
    VideoOpenQueue q({}, 1);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "VideoOpenQueue requires an opener and 1-4 workers");
  }
  // Four workers is the accepted upper bound.
  VideoOpenQueue four(noop, 4);
}

TEST_F(OpenQueue, AnInvalidWantedListIsRefusedAndKeepsThePreviousSet) {
  queue.SetWanted({Wanted("a", "/f/a.mp4")});
  const uint64_t ticket = queue.Find("a")->ticket;

  Request noReveal = Wanted("b", "/f/b.mp4");
  noReveal.reveal.reset();
  // Each list breaks one rule: a duplicate layer ID, an empty file, a missing reveal, a negative
  // width, and an empty layer ID.
  const std::vector<std::vector<Request>> invalid = {
      {Wanted("b", "/f/b.mp4"), Wanted("b", "/f/c.mp4")},
      {Wanted("b", "")},
      {noReveal},
      {Wanted("b", "/f/b.mp4", "p/s1", -1, 720)},
      {Wanted("", "/f/b.mp4")}};
  for (const auto& list : invalid) {
    try {
      queue.SetWanted(list);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Video open requires unique layer IDs, a file, a reveal and non-negative decode size");
    }
    // A refused list changes nothing: "a" keeps its ticket and "b" is never added.
    ASSERT_TRUE(queue.Find("a"));
    EXPECT_EQ(queue.Find("a")->ticket, ticket);
    EXPECT_FALSE(queue.Find("b"));
  }
}

TEST_F(OpenQueue, AnEmptyListCancelsEveryRequestAndAbandonsItsReveal) {
  queue.SetWanted({Wanted("a", "/f/a.mp4"), Wanted("b", "/f/b.mp4")});
  // With one worker, "a" is running and "b" is still pending.
  ASSERT_TRUE(WaitFor([&] { return opener->Started().size() == 1; }));
  const Request running = queue.Find("a").value();
  const Request waiting = queue.Find("b").value();
  queue.SetWanted({});
  // Emptying the list cancels both requests and abandons both reveals, whether the request was
  // running or pending.
  EXPECT_TRUE(running.cancelled->load());
  EXPECT_TRUE(waiting.cancelled->load());
  EXPECT_EQ(running.reveal->state(), VideoReveal::kAbandoned);
  EXPECT_EQ(waiting.reveal->state(), VideoReveal::kAbandoned);
  EXPECT_FALSE(queue.Find("a"));
  opener->Let("/f/a.mp4");
  // Wait returns once the released open of "a" has finished.
  queue.Wait();
  EXPECT_EQ(opener->StartedCount("/f/b.mp4"), 0u) << "a cancelled pending request is never opened";
  EXPECT_FALSE(queue.Busy());
}

TEST_F(OpenQueue, TheSameListKeepsEveryTicketAndDoesNotQueueARunningOpenAgain) {
  const std::vector<Request> list = {Wanted("a", "/f/a.mp4"), Wanted("b", "/f/b.mp4")};
  queue.SetWanted(list);
  ASSERT_TRUE(WaitFor([&] { return opener->Started().size() == 1; }));
  // Each request gets its own ticket.
  const uint64_t ta = queue.Find("a")->ticket, tb = queue.Find("b")->ticket;
  EXPECT_NE(ta, tb);
  // Applying an identical list again keeps the tickets and does not queue "a" a second time while
  // it is running.
  queue.SetWanted(list);
  queue.SetWanted(list);
  EXPECT_EQ(queue.Find("a")->ticket, ta);
  EXPECT_EQ(queue.Find("b")->ticket, tb);
  opener->Let("/f/a.mp4");
  opener->Let("/f/b.mp4");
  queue.Wait();
  EXPECT_EQ(opener->StartedCount("/f/a.mp4"), 1u);
  EXPECT_EQ(opener->StartedCount("/f/b.mp4"), 1u);
}

TEST_F(OpenQueue, TheSameFileFromAnotherSceneKeepsTheTicketAndTakesTheNewReveal) {
  queue.SetWanted({Wanted("a", "/f/a.mp4", "p/s1")});
  ASSERT_TRUE(WaitFor([&] { return opener->Started().size() == 1; }));
  const Request first = queue.Find("a").value();
  Request again = Wanted("a", "/f/a.mp4", "p/s2");
  // Options such as loop are taken from the new request as well.
  again.loop = false;
  queue.SetWanted({again});
  const Request now = queue.Find("a").value();
  EXPECT_EQ(now.ticket, first.ticket);
  // The same cancel flag is kept, so the running open is not stopped.
  EXPECT_EQ(now.cancelled, first.cancelled);
  EXPECT_FALSE(now.cancelled->load());
  EXPECT_EQ(now.reveal, again.reveal);
  EXPECT_EQ(now.sceneKey, "p/s2");
  EXPECT_EQ(now.loop, std::optional<bool>(false));
  // The reveal is replaced rather than reused: the old one is abandoned and the new one keeps
  // waiting.
  EXPECT_EQ(first.reveal->state(), VideoReveal::kAbandoned);
  EXPECT_EQ(again.reveal->state(), VideoReveal::kWaiting);
  opener->Let("/f/a.mp4");
  queue.Wait();
  EXPECT_EQ(opener->StartedCount("/f/a.mp4"), 1u);
}

TEST_F(OpenQueue, ANewDecodeSizeGetsANewTicketAndTheOldOpenIsNoLongerWanted) {
  queue.SetWanted({Wanted("a", "/f/a.mp4", "p/s1", 640, 360)});
  ASSERT_TRUE(WaitFor([&] { return opener->Started().size() == 1; }));
  const Request old = queue.Find("a").value();
  queue.SetWanted({Wanted("a", "/f/a.mp4", "p/s1", 1280, 720)});
  const Request resized = queue.Find("a").value();
  // A new decode size makes a new request with a new ticket, and the running 640x360 open is
  // cancelled.
  EXPECT_NE(resized.ticket, old.ticket);
  EXPECT_TRUE(old.cancelled->load());
  EXPECT_FALSE(queue.Complete(old, true)) << "a stale ticket completes nothing";
  EXPECT_EQ(resized.reveal->state(), VideoReveal::kWaiting);
  opener->Let("/f/a.mp4");
  queue.Wait();
  // Two opens run: the cancelled 640x360 one, which was already running, and then the new 1280x720
  // one.
  EXPECT_EQ(opener->StartedCount("/f/a.mp4"), 2u);
  const auto done = queue.Complete(resized, true);
  ASSERT_TRUE(done);
  // Complete hands back the stored request, so the caller sees the decode size it asked for.
  EXPECT_EQ(done->format.decodeWidth, 1280);
}

TEST_F(OpenQueue, OperatorOptionsChangeTheWantedRequestOnly) {
  queue.SetWanted({Wanted("a", "/f/a.mp4")});
  // A negative seek position is clamped to 0.
  EXPECT_TRUE(queue.Seek("a", -5'000'000));
  EXPECT_EQ(queue.Find("a")->seekPositionUs, std::optional<int64_t>(0));
  EXPECT_TRUE(queue.Seek("a", 2'500'000));
  EXPECT_EQ(queue.Find("a")->seekPositionUs, std::optional<int64_t>(2'500'000));
  EXPECT_TRUE(queue.SetPaused("a", true));
  EXPECT_TRUE(queue.SetLoop("a", false));
  // An unknown layer ID changes nothing, and each option call reports false.
  EXPECT_FALSE(queue.SetLoop("missing", true));
  EXPECT_FALSE(queue.SetPaused("missing", true));
  EXPECT_FALSE(queue.Seek("missing", 1));
  const Request a = queue.Find("a").value();
  EXPECT_TRUE(a.startPaused);
  EXPECT_EQ(a.loop, std::optional<bool>(false));
  // Completing hands back the newest options; a failed completion stops the reveal's wait.
  const auto done = queue.Complete(a, false);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->startPaused);
  EXPECT_NE(a.reveal->StopNs(), a.reveal->startNs() + VideoReveal::kDeadlineNs);
  // A request completes only once, and a second Complete with the same ticket returns nothing.
  EXPECT_FALSE(queue.Complete(a, true)) << "completed once";
}

TEST_F(OpenQueue, ARunningOpenThatThrowsCompletesAsFailed) {
  // This separate two-worker queue uses an opener that always throws.
  VideoOpenQueue throwing([](const Request& r) { throw std::runtime_error("no decoder for " + r.layerId); }, 2);
  Request a = Wanted("a", "/f/a.mp4");
  throwing.SetWanted({a});
  throwing.Wait();
  EXPECT_FALSE(throwing.Find("a"));
  // As with a failed Complete, the reveal's stop time no longer equals start plus kDeadlineNs.
  EXPECT_FALSE(a.reveal->StopNs() == a.reveal->startNs() + VideoReveal::kDeadlineNs);
}

TEST_F(OpenQueue, AReleaseWaitsForTheRunningOpenAndHoldsNewOpensOfTheFile) {
  // The sleep delays each open's return after its finish is recorded. ReleaseFiles must wait for
  // the open call itself to return, not just for the record.
  opener->OnFinish([](const Request&) { std::this_thread::sleep_for(5ms); });
  queue.SetWanted({Wanted("a", "/f/a.mp4")});
  ASSERT_TRUE(WaitFor([&] { return opener->Started().size() == 1; }));
  const Request running = queue.Find("a").value();

  const auto isA = [](const VideoFormat& f) { return f.source == "/f/a.mp4"; };
  // BeginRelease returns a barrier id, and opens of files it matches are cancelled.
  const uint64_t release = queue.BeginRelease(isA);
  EXPECT_TRUE(running.cancelled->load()) << "the release cancels the matching open";

  std::atomic<bool> closed{false};
  std::vector<std::string> order;
  std::mutex orderMutex;
  // ReleaseFiles blocks until the matching open ends, so it runs on another thread.
  auto releasing = std::async(std::launch::async, [&] {
    queue.ReleaseFiles(release, [&] {
      std::lock_guard lock(orderMutex);
      // The close callback records how many opens had finished when it ran.
      order.push_back("close:" + std::to_string(opener->Finished().size()));
      closed = true;
    });
  });
  // A request for A made during the release waits for it.
  queue.SetWanted({Wanted("a", "/f/a.mp4", "p/s2")});
  // The 50 ms timeout shows that ReleaseFiles is still blocked on the running open.
  EXPECT_EQ(releasing.wait_for(50ms), std::future_status::timeout) << "the running open of A has not finished";
  EXPECT_FALSE(closed);
  opener->Let("/f/a.mp4");
  releasing.get();
  EXPECT_TRUE(closed);
  EXPECT_EQ(order, std::vector<std::string>{"close:1"}) << "the callback runs after the open ended";
  // Once the release ends, the request made during it is opened, which is the second start of the
  // file.
  ASSERT_TRUE(WaitFor([&] { return opener->StartedCount("/f/a.mp4") == 2; }));
  queue.Wait();
}

TEST_F(OpenQueue, OverlappingReleasesKeepWhatTheFirstHolds) {
  const auto isA = [](const VideoFormat& f) { return f.source == "/f/a.mp4"; };
  // The barrier is taken before any request exists, so requests made after it are held, not
  // cancelled.
  const uint64_t first = queue.BeginRelease(isA);
  queue.SetWanted({Wanted("a", "/f/a.mp4")});
  const Request heldRequest = queue.Find("a").value();
  const uint64_t second = queue.BeginRelease(isA);
  EXPECT_FALSE(heldRequest.cancelled->load()) << "the second release keeps a request the first one holds";
  ASSERT_TRUE(queue.Find("a"));
  EXPECT_TRUE(queue.Busy());
  // A held request is counted as busy but is not opened.
  EXPECT_EQ(opener->Started().size(), 0u);
  int closes = 0;
  // Ending the first barrier runs its close callback, but the second barrier still holds the file.
  queue.ReleaseFiles(first, [&] { ++closes; });
  EXPECT_EQ(opener->Started().size(), 0u) << "still held by the second release";
  // Both callbacks have now run, the hold is lifted, and the pending request opens.
  queue.ReleaseFiles(second, [&] { ++closes; });
  EXPECT_EQ(closes, 2);
  ASSERT_TRUE(WaitFor([&] { return opener->Started().size() == 1; }));
}

TEST_F(OpenQueue, AReleaseNeedsAnActiveBarrierAndACloseCallback) {
  const std::string text = "Video file release requires an active barrier and a close callback";
  try {
    // An id that BeginRelease never returned is refused.
    queue.ReleaseFiles(42, [] {});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), text);
  }
  // A release with an empty matcher still returns a barrier id.
  const uint64_t id = queue.BeginRelease({});
  try {
    // An empty close callback is refused with the same message.
    queue.ReleaseFiles(id, {});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), text);
  }
  // The hold went with the error: new requests are opened.
  queue.SetWanted({Wanted("a", "/f/a.mp4")});
  ASSERT_TRUE(WaitFor([&] { return opener->Started().size() == 1; }));
}

TEST_F(OpenQueue, FormatsForSceneListWantedThenRunningRequestsOfTheScene) {
  queue.SetWanted({Wanted("a", "/f/a.mp4", "p/s1"), Wanted("b", "/f/b.mp4", "p/s1"), Wanted("c", "/f/c.mp4", "p/s2")});
  ASSERT_TRUE(WaitFor([&] { return opener->Started().size() == 1; }));
  std::vector<std::string> sources;
  for (const VideoFormat& f : queue.FormatsForScene("p/s1")) sources.push_back(f.source);
  // The wanted requests of the scene come first in list order, then the running open of "a" again.
  // "c" belongs to another scene and is left out.
  EXPECT_EQ(sources, (std::vector<std::string>{"/f/a.mp4", "/f/b.mp4", "/f/a.mp4"}));
  // A scene with no requests gives an empty list.
  EXPECT_TRUE(queue.FormatsForScene("p/none").empty());
}

TEST_F(OpenQueue, AfterStopNothingIsBusyAndNothingIsWanted) {
  queue.SetWanted({Wanted("a", "/f/a.mp4")});
  ASSERT_TRUE(WaitFor([&] { return opener->Started().size() == 1; }));
  // The blocked open is let go first, so the worker can return before the queue stops.
  opener->LetAll();
  queue.Stop();
  EXPECT_FALSE(queue.Busy());
  // After Stop, a new wanted list is not stored, and the queue stays idle.
  queue.SetWanted({Wanted("b", "/f/b.mp4")});
  EXPECT_FALSE(queue.Find("b"));
  EXPECT_FALSE(queue.Busy());
}

}  // namespace
