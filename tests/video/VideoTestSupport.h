/*
 * Provides test media paths, polling with a deadline, a capture of the video and audio logs, a
 * settable host clock, and a recording audio link. A test installs the clock with
 * TestHostClock::Scope and moves it through the static offsetUs and frozenUs. It binds a
 * FakeAudioLink before opening a source and then reads back what was pushed and called. The fake's
 * buffered time, ready generation and playhead are atomics, so a test can change them while
 * decoder threads read them.
 */
#pragma once
// Shared pieces of the media playback tests: the generated files, a recording audio link, a host
// clock the tests can stop and move, and waiting with a deadline.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/HostTime.h"
#include "support/LogCapture.h"
#include "video/AudioLink.h"
#include "video/MediaSource.h"

namespace pexon::video::test {

// Joins the build-time media directory and the file name.
inline std::string Media(const std::string& name) { return std::string(PEXON_TEST_MEDIA_DIR) + "/" + name; }

// Waits for `predicate` with a generous deadline (a loaded machine decodes slowly).
inline bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 2 ms. The predicate is tried once more after the deadline is checked, so a wait
  // that ends in time still returns true.
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The "video" and "audio" loggers, read back together.
class MediaLog {
 public:
  MediaLog() : video_("video"), audio_("audio") {}
  std::vector<std::string> Lines() const {
    // Video lines come first, then audio lines, so Find returns the first match in that order.
    auto lines = video_.Lines();
    for (auto& l : audio_.Lines()) lines.push_back(l);
    return lines;
  }
  bool Has(const std::string& text) const {
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string Find(const std::string& text) const {
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) return l;
    return "";
  }
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return test::WaitFor([&] { return Has(text); }, limit);
  }
  std::size_t Count(const std::string& text) const {
    std::size_t n = 0;
    // Each line counts once, however often the text appears in it.
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  pexon::test::LogCapture video_;
  pexon::test::LogCapture audio_;
};

// Host time as the real clock plus an offset, or frozen at a set value.
struct TestHostClock {
  static inline std::atomic<int64_t> offsetUs{0};
  static inline std::atomic<int64_t> frozenUs{0};  // 0: not frozen
  static int64_t Now() {
    const int64_t frozen = frozenUs.load();
    // A nonzero frozen value replaces the clock entirely, and the offset is ignored while the
    // clock is frozen.
    return frozen != 0 ? frozen : pexon::audio::HostTimeNowUs() + offsetUs.load();
  }
  // Installs the clock for the life of the object.
  struct Scope {
    Scope() {
      // Both values are reset on install, so no setting carries over from an earlier test.
      offsetUs = 0;
      frozenUs = 0;
      SetMediaHostClock(&TestHostClock::Now);
    }
    // Uninstalls the clock when the scope ends.
    ~Scope() { SetMediaHostClock(nullptr); }
  };
};

// An audio engine at 48 kHz stereo whose timeline records what it is told. The buffered time
// and the ready generation are the test's to set.
class FakeAudioLink : public AudioLink {
 public:
  struct Push {
    uint32_t id;
    int64_t mediaUs;
    int frames;
    int channels;
    uint32_t generation;
    bool allZero;
  };

  // Returned as is for every source id.
  std::atomic<int64_t> bufferedUs{0};
  // Starts at kNoGeneration, so no generation is reported ready until a test sets one.
  std::atomic<uint32_t> readyGeneration{kNoGeneration};
  std::atomic<uint32_t> playheadGeneration{kNoGeneration};
  std::atomic<int64_t> playheadUs{kUnknownPosition};
  std::atomic<int64_t> underfed{0};

  std::vector<Push> Pushes() const {
    std::lock_guard lock(mutex_);
    return pushes_;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool Called(const std::string& text) const {
    for (const auto& c : Calls())
      if (c.find(text) != std::string::npos) return true;
    return false;
  }

  int sampleRate() const override { return 48000; }
  int channels() const override { return 2; }
  std::pair<int64_t, int64_t> audioOutputLatencyUs() const override { return {0, 0}; }
  int64_t audioOutputLatencyFullUs() const override { return 0; }
  OutputFifoProbeSnapshot outputFifoProbeSnapshot() const override { return {}; }

  uint32_t addSource(AudioRouting routing) override {
    Record("addSource " + std::to_string(int(routing)));
    // Every registration gets id 5, whatever the routing.
    return 5;
  }
  void removeSource(uint32_t id) override { Record("removeSource " + std::to_string(id)); }
  void enableTransportSync(uint32_t id) override { Record("enableTransportSync " + std::to_string(id)); }
  void beginTransportSegment(uint32_t id, uint32_t generation, bool preserve) override {
    Record("beginTransportSegment " + std::to_string(id) + " " + std::to_string(generation) + " " +
           (preserve ? "true" : "false"));
  }
  void markVideoPrimed(uint32_t id, uint32_t generation) override {
    std::lock_guard lock(mutex_);
    // Only the last primed generation is kept.
    primed_ = generation;
  }
  uint32_t sourceReadyGeneration(uint32_t) const override { return readyGeneration.load(); }
  uint32_t sourcePlayheadGeneration(uint32_t) const override { return playheadGeneration.load(); }
  void pushAudio(uint32_t id, TimeUs<MediaClockTag> pts, const float* samples, int frames, int channels,
                 std::optional<TimeUs<HostClockTag>>, uint32_t generation) override {
    bool zero = true;
    // The samples are scanned before the lock is taken. A push of zero frames counts as all-zero.
    for (int i = 0; i < frames * channels; ++i) zero = zero && samples[i] == 0.0f;
    std::lock_guard lock(mutex_);
    pushes_.push_back({id, pts.count(), frames, channels, generation, zero});
  }
  void flushSource(uint32_t id) override { Record("flushSource " + std::to_string(id)); }
  void markSourceEnded(uint32_t id) override { Record("markSourceEnded " + std::to_string(id)); }
  void anchorSourceFull(uint32_t id, TimeUs<MediaClockTag> media) override {
    Record("anchorSourceFull " + std::to_string(id) + " " + std::to_string(media.count()));
  }
  std::optional<int64_t> sourcePlayhead(uint32_t) const override {
    const int64_t p = playheadUs.load();
    // kUnknownPosition stands for no playhead and is returned as nullopt.
    return p == kUnknownPosition ? std::nullopt : std::optional<int64_t>(p);
  }
  std::optional<int64_t> sourceAudiblePlayhead(uint32_t id) const override { return sourcePlayhead(id); }
  int64_t sourceBufferedUs(uint32_t) const override { return bufferedUs.load(); }
  int64_t underfedBlocks(uint32_t) const override { return underfed.load(); }
  SourceEpochSnapshot sourceEpochSnapshot(uint32_t) const override { return {}; }
  SourceFlowSnapshot sourceFlowSnapshot(uint32_t) const override { return {}; }
  LiveDriftSnapshot liveDriftSnapshot() const override { return {}; }
  int64_t clockGapReanchorCount() const override { return 0; }
  int timelineSampleRate() const override { return 48000; }
  int deepestBacklogFrames() const override { return 0; }
  int ringCapacityFrames() const override { return 48000; }

  uint32_t primed() const {
    std::lock_guard lock(mutex_);
    return primed_;
  }

 private:
  // Each call is stored as its name followed by its arguments in decimal, which the Called
  // substring checks match against.
  void Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Guards the pushes, the calls and the primed generation, since decoder threads and the test
  // thread reach them concurrently.
  mutable std::mutex mutex_;
  std::vector<Push> pushes_;
  std::vector<std::string> calls_;
  uint32_t primed_ = kNoGeneration;
};

}  // namespace pexon::video::test
