/*
 * Serves the test's canned screen state through the ScreenServer interface and records each
 * request it receives. Queries copy the test's fields under `mutex`. createStream hands back a
 * ScriptedStream whose frames and stops the test pushes by hand. screenshot either queues a Shot
 * for answer() or answers at once with autoShot. Every completion callback runs after the lock is
 * released, so a callback may call back into the server without deadlocking on the non-recursive
 * mutex.
 */
#pragma once
// A screen server whose displays, windows, desktops, streams and screenshots the test sets and
// drives by hand. Streams deliver when the test calls deliver(); screenshots wait for answer()
// unless an automatic answer is set.
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen/ScreenServer.h"

namespace pexon::test {

class ScriptedScreenServer : public pexon::screen::ScreenServer {
 public:
  // One queued screenshot request: the size answer() uses for its picture, and the callback it
  // must call exactly once.
  struct Shot {
    pexon::screen::Target target;
    int width = 0;
    int height = 0;
    std::function<void(cv::Mat, std::string)> done;
  };

  // start reports success or failure through startError only when answerStart is true; otherwise
  // the completion is never called, and the caller stays waiting.
  class ScriptedStream : public pexon::screen::Stream {
   public:
    explicit ScriptedStream(pexon::screen::StreamSink sink) : sink_(std::move(sink)) {}
    // Always refuses, so code that adds sound must handle the failure path.
    bool addSoundOutput(std::string& error) override {
      error = "no sound here";
      return false;
    }
    void start(pexon::screen::Completion done) override {
      starts++;
      if (answerStart) done(startError);
    }
    void stop(pexon::screen::Completion done) override {
      stops++;
      done("");
    }
    // Runs the sink's frame callback on the test's own thread, synchronously.
    void deliver(const cv::Mat& picture) { sink_.frame(picture); }
    void endBySystem(const std::string& why) { sink_.stopped(why); }

    // Atomic so the test can poll the counts without taking the server's mutex.
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    // Not guarded by `mutex`; createStream copies it from the server once, when the stream is
    // built.
    bool answerStart = true;
    std::string startError;

   private:
    pexon::screen::StreamSink sink_;
  };

  // --- what the test sets (under `mutex` once a source runs)
  std::mutex mutex;
  std::string unavailableText;
  std::vector<pexon::screen::Display> displayList;
  std::vector<pexon::screen::Window> windowList;
  std::optional<pexon::screen::Desktops> desktopInfo;
  std::optional<std::vector<pexon::screen::Display>> contentDisplays;  // else displayList
  std::optional<std::string> contentError;  // the query fails with it
  // When false, shareableContent returns without ever calling done, which simulates a query that
  // never answers.
  bool contentAnswers = true;
  std::optional<cv::Scalar> autoShot;  // answer screenshots at once with this colour
  bool streamStartAnswers = true;
  std::string streamStartError;

  // --- what happened
  std::vector<pexon::screen::StreamConfig> streamConfigs;
  // Entries are never removed, so a pointer outlives its stream once a source destroys it; use
  // only streams known to be alive.
  std::vector<ScriptedStream*> streams;  // owned by the sources
  std::deque<Shot> shots;                // unanswered screenshots
  std::atomic<int> shotCount{0};
  std::atomic<int> windowQueries{0};  // one per poll tick of a silent window source

  std::string unavailable() override {
    std::lock_guard lock(mutex);
    return unavailableText;
  }
  void shareableContent(
      std::function<void(std::optional<pexon::screen::Content>, std::string)> done) override {
    std::optional<pexon::screen::Content> content;
    std::string error;
    {
      std::lock_guard lock(mutex);
      // Returns with done uncalled, and the caller waits indefinitely.
      if (!contentAnswers) return;
      if (contentError) {
        error = *contentError;
      } else {
        // contentDisplays overrides the display list for this query only; windowList is always
        // included.
        content = pexon::screen::Content{contentDisplays.value_or(displayList), windowList};
      }
    }
    done(std::move(content), error);
  }
  std::vector<pexon::screen::Display> displays() override {
    std::lock_guard lock(mutex);
    return displayList;
  }
  std::vector<pexon::screen::Window> windows(bool onScreenOnly) override {
    std::lock_guard lock(mutex);
    std::vector<pexon::screen::Window> out;
    for (const auto& w : windowList) {
      // With onScreenOnly true, only windows whose onScreen flag is set are copied; with false,
      // the whole list is returned.
      if (!onScreenOnly || w.onScreen) out.push_back(w);
    }
    return out;
  }
  std::optional<pexon::screen::Window> window(std::uint32_t number) override {
    // Counted before locking, so even a query that finds nothing adds to the tick count.
    windowQueries++;
    std::lock_guard lock(mutex);
    for (const auto& w : windowList) {
      if (w.number == number) return w;
    }
    return std::nullopt;
  }
  bool displayOnline(std::uint32_t id) override {
    std::lock_guard lock(mutex);
    for (const auto& d : displayList) {
      // A display is online exactly when its id appears in displayList.
      if (d.id == id) return true;
    }
    return false;
  }
  std::optional<pexon::screen::Desktops> desktops() override {
    std::lock_guard lock(mutex);
    return desktopInfo;
  }
  std::unique_ptr<pexon::screen::Stream> createStream(const pexon::screen::Target&,
                                                      const pexon::screen::StreamConfig& config,
                                                      pexon::screen::StreamSink sink,
                                                      std::string&) override {
    // The target and error out-parameter are ignored; creation never fails here.
    auto stream = std::make_unique<ScriptedStream>(std::move(sink));
    std::lock_guard lock(mutex);
    // The start settings are copied at creation, so changing streamStartAnswers later affects only
    // streams made afterwards.
    stream->answerStart = streamStartAnswers;
    stream->startError = streamStartError;
    streamConfigs.push_back(config);
    streams.push_back(stream.get());
    return stream;
  }
  void screenshot(const pexon::screen::Target& target, int width, int height,
                  std::function<void(cv::Mat, std::string)> done) override {
    // Counts every request, whether it is queued or answered automatically.
    shotCount++;
    std::optional<cv::Scalar> colour;
    {
      std::lock_guard lock(mutex);
      colour = autoShot;
      if (!colour) {
        // The callback is moved into the queue and stays uncalled until answer() pops it.
        shots.push_back({target, width, height, std::move(done)});
        return;
      }
    }
    // With autoShot set, a zero or negative size fails; for 64x32 the callback gets a 32-row,
    // 64-column, four-channel picture filled with the colour.
    if (width < 1 || height < 1) return done({}, "empty size");
    done(cv::Mat(height, width, CV_8UC4, *colour), "");
  }

  // Answers the oldest waiting screenshot with a picture of its size, or with an error.
  bool answer(std::optional<std::string> error = std::nullopt) {
    Shot shot;
    {
      std::lock_guard lock(mutex);
      if (shots.empty()) return false;
      // The shot is taken off the queue under the lock, and its callback runs after the lock is
      // released.
      shot = std::move(shots.front());
      shots.pop_front();
    }
    if (error) {
      shot.done({}, *error);
    } else {
      // Sizes are clamped to at least 1, so a 0x0 request gets a 1x1 opaque green picture here
      // rather than the "empty size" error the automatic path gives.
      shot.done(cv::Mat(std::max(1, shot.height), std::max(1, shot.width), CV_8UC4,
                        cv::Scalar(0, 255, 0, 255)),
                "");
    }
    return true;
  }
  std::size_t waitingShots() {
    std::lock_guard lock(mutex);
    return shots.size();
  }
};

}  // namespace pexon::test
