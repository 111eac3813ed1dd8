// Live transcription driven as the recorder drives it: blocks of 48 kHz stereo on this thread,
// the part's start, end and written file; and the registry by output path.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

#include "support/EngineProcess.h"
#include "support/Wait.h"
#include "transcription/LiveTranscription.h"
#include "support/Files.h"

using pexon::test::ReadWholeFile;
using namespace pexon::transcription;
using pexon::test::Eventually;

namespace {

// What the fake model saw, shared with the test.
struct Seen {
  // Guards calls, and the increments of loads, against the test thread, which polls while
  // transcription runs asynchronously.
  std::mutex mutex;
  // One entry per Transcribe call.
  std::vector<std::pair<std::size_t, std::int64_t>> calls;  // sample count, offset
  int loads = 0;
  // Sum of sample counts over all calls. At 16 kHz, 10 s of sound is 160000 samples.
  std::size_t Samples() {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t n = 0;
    for (const auto& c : calls) n += c.first;
    return n;
  }
  std::size_t Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
};

// Answers every chunk with the given pieces shifted by the chunk's offset.
struct FakeModel : SpeechModel {
  // Not owned; each test's Seen outlives the transcription it watches.
  Seen* seen;
  std::vector<TimedPiece> answer;
  FakeModel(Seen* s, std::vector<TimedPiece> a) : seen(s), answer(std::move(a)) {}
  // Records the call before answering. Each piece is shifted by offset_ms, so {500, 900} at offset
  // 20000 becomes {20500, 20900}. Returning 0 reports success.
  int Transcribe(std::span<const float> samples, std::int64_t offset_ms, std::int32_t, const std::function<bool()>&,
                 std::vector<TimedPiece>& pieces) override {
    {
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->calls.emplace_back(samples.size(), offset_ms);
    }
    for (TimedPiece p : answer) {
      p.t0 += offset_ms;
      p.t1 += offset_ms;
      pieces.push_back(p);
    }
    return 0;
  }
};

// Each call of the loader counts one load in seen and builds a new FakeModel holding its own copy
// of answer.
LiveTranscription::Options OptionsFor(const std::filesystem::path& output, Seen* seen,
                                      std::vector<TimedPiece> answer = {}) {
  LiveTranscription::Options o;
  o.output = output;
  o.model = "tiny";
  o.threads = 1;
  o.load = [seen, answer]() -> std::unique_ptr<SpeechModel> {
    {
      std::lock_guard<std::mutex> lock(seen->mutex);
      ++seen->loads;
    }
    return std::make_unique<FakeModel>(seen, answer);
  };
  return o;
}

// Feeds `seconds` of a stereo tone in blocks of 480 frames from `position` on.
long long Feed(LiveTranscription& live, double seconds, long long position = 0) {
  // 480 frames is 10 ms at 48 kHz; the buffer holds 960 interleaved stereo floats.
  const int block = 480;
  std::vector<float> samples(block * 2, 0.25f);
  // For example, 10.0 s is 480000 frames, heard as 1000 blocks. The returned end position lets a
  // later call continue the timeline.
  const long long frames = static_cast<long long>(seconds * 48000);
  for (long long done = 0; done < frames; done += block) live.Hear(samples.data(), block, position + done);
  return position + frames;
}

bool Ends(LiveTranscription& live, LiveState state) {
  // Polls the status until it reaches state, and returns false if it never does.
  return Eventually([&] { return live.status().state == state; });
}

}  // namespace

TEST(LiveTranscriptionTest, GapsStayGapsAndOverlapsAreHeardOnce) {
  pexon::test::TempDir dir;
  const std::vector<float> block(4800 * 2, 0.1f);
  const struct {
    const char* name;
    long long second;         // position of the second 4800-frame block
    std::size_t frames48k;    // frames the conversion should cover
  } cases[] = {
      {"contiguous", 4800, 9600},
      {"480-frame gap: 10 ms of silence", 5280, 10080},
      {"100-frame overlap", 4700, 9500},
  };
  for (const auto& c : cases) {
    Seen seen;
    LiveTranscription live(OptionsFor(dir.path() / "t.json", &seen));
    live.Started();
    live.Hear(block.data(), 4800, 0);
    live.Hear(block.data(), 4800, c.second);
    live.Ended();
    ASSERT_TRUE(Eventually([&] { return seen.Calls() == 1; })) << c.name;
    // 48 kHz is resampled to 16 kHz, a third of the frames. Contiguous blocks give 9600 / 3 = 3200
    // samples. The 480-frame gap is filled with silence, giving 10080 / 3 = 3360. The 100
    // overlapping frames are heard once, giving 9500 / 3 ≈ 3167.
    const double expected = static_cast<double>(c.frames48k) / 3.0;
    EXPECT_NEAR(static_cast<double>(seen.Samples()), expected, 2.0) << c.name;
    // Ends this case's transcription before the next case reuses the same output path.
    live.Cancel();
  }
}

TEST(LiveTranscriptionTest, CancelBeforeTheStartLoadsNoModel) {
  pexon::test::TempDir dir;
  Seen seen;
  LiveTranscription live(OptionsFor(dir.path() / "t.json", &seen));
  live.Cancel();
  ASSERT_TRUE(Ends(live, LiveState::Cancelled));
  EXPECT_EQ(seen.loads, 0);
  // Options that leave the last two members empty are refused at construction with
  // invalid_argument.
  EXPECT_THROW(LiveTranscription({dir.path() / "u.json", "m", 1, {}, {}}), std::invalid_argument);
}

TEST(LiveTranscriptionTest, AShortPartIsOneChunkAfterItsEnd) {
  pexon::test::TempDir dir;
  Seen seen;
  const auto output = dir.path() / "transcript.json";
  LiveTranscription live(OptionsFor(output, &seen, {{0, 400, "hello", true}, {500, 900, "world.", true}}));
  live.Started();
  Feed(live, 10.0);
  // Nothing is transcribed while 30 s or less are waiting.
  ASSERT_TRUE(Eventually([&] { return live.status().heard_ms >= 9900; }));
  EXPECT_EQ(seen.Calls(), 0u);
  EXPECT_EQ(live.status().transcribed_ms, 0);
  live.Ended();
  ASSERT_TRUE(Eventually([&] { return seen.Calls() == 1; }));
  // 10 s at 16 kHz is 160000 samples, sent as a single chunk after Ended.
  EXPECT_NEAR(static_cast<double>(seen.Samples()), 160000.0, 2.0);
  // An origin of 0 keeps piece times unshifted.
  live.Written(0);
  ASSERT_TRUE(Ends(live, LiveState::Complete)) << live.status().error;
  EXPECT_EQ(live.status().transcribed_ms, live.status().heard_ms);
  const auto transcript = nlohmann::json::parse(ReadWholeFile(output));
  EXPECT_EQ(transcript["model"], "tiny");
  // Both pieces open a word, and they are joined with a space into one segment text.
  EXPECT_EQ(transcript["segments"][0]["text"], "hello world.");
}

TEST(LiveTranscriptionTest, ALongPartIsCutWhileItRecords) {
  pexon::test::TempDir dir;
  Seen seen;
  LiveTranscription live(OptionsFor(dir.path() / "t.json", &seen));
  live.Started();
  Feed(live, 70.0);
  // More than 30 s waited: chunks were cut before the end.
  ASSERT_TRUE(Eventually([&] { return seen.Calls() >= 1; }));
  live.Ended();
  // 70 s at 16 kHz is 1120000 samples; the slack of 2 allows for resampling rounding.
  ASSERT_TRUE(Eventually([&] { return seen.Samples() + 2 >= 70u * 16000; }));
  // Held for the rest of the test, so calls cannot change while it is read.
  std::lock_guard<std::mutex> lock(seen.mutex);
  ASSERT_GE(seen.calls.size(), 3u);
  std::int64_t offset = 0;
  // Chunks run back to back: each offset equals the previous offsets plus count / 16 ms. No chunk
  // is longer than 30 s (480000 samples).
  for (const auto& [count, at] : seen.calls) {
    EXPECT_EQ(at, offset);
    EXPECT_LE(count, 480000u);
    offset += static_cast<std::int64_t>(count) / 16;
  }
  // The first cut comes no earlier than 15 s (240000 samples).
  EXPECT_GE(seen.calls[0].first, 240000u);
}

TEST(LiveTranscriptionTest, TimesFollowTheFileOrigin) {
  pexon::test::TempDir dir;
  Seen seen;
  const auto output = dir.path() / "t.json";
  LiveTranscription live(OptionsFor(output, &seen, {{0, 1500, "early", true}, {1800, 2100, "edge", true},
                                                    {2500, 3000, "late", true}}));
  live.Started();
  Feed(live, 4.0);
  live.Ended();
  // The file's time zero is 2 s after the first block's time.
  live.Written(2000000);
  ASSERT_TRUE(Ends(live, LiveState::Complete));
  const auto words = nlohmann::json::parse(ReadWholeFile(output))["segments"][0]["words"];
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0]["text"], "edge");
  EXPECT_EQ(words[0]["start_ms"], 0);
  EXPECT_EQ(words[0]["end_ms"], 100);
  EXPECT_EQ(words[1]["start_ms"], 500);
  EXPECT_EQ(words[1]["end_ms"], 1000);
}

TEST(LiveTranscriptionTest, FailuresEndWithTheirReason) {
  pexon::test::TempDir dir;
  {
    Seen seen;
    LiveTranscription live(OptionsFor(dir.path() / "a.json", &seen));
    live.Started();
    Feed(live, 1.0);
    live.Ended();
    // No origin means the written part file had no streams, which fails the transcription.
    live.Written(std::nullopt);
    ASSERT_TRUE(Ends(live, LiveState::Failed));
    EXPECT_EQ(live.status().error, "the part's file holds no sound and no picture");
  }
  {
    LiveTranscription::Options o;
    o.output = dir.path() / "b.json";
    // A loader that returns null fails the transcription as soon as it starts, before any sound is
    // heard.
    o.load = []() -> std::unique_ptr<SpeechModel> { return nullptr; };
    LiveTranscription live(o);
    live.Started();
    ASSERT_TRUE(Ends(live, LiveState::Failed));
    EXPECT_EQ(live.status().error, "the speech model did not load");
  }
  {
    Seen seen;
    // The folder does not exist, so the transcript cannot be written.
    LiveTranscription live(OptionsFor(dir.path() / "missing" / "c.json", &seen));
    live.Started();
    Feed(live, 1.0);
    live.Ended();
    live.Written(0);
    ASSERT_TRUE(Ends(live, LiveState::Failed));
    EXPECT_EQ(live.status().error, "the transcript could not be written");
  }
}

TEST(LiveTranscriptionsTest, OnePerPathAndAtMostSixteenFinished) {
  pexon::test::TempDir dir;
  Seen seen;
  LiveTranscriptions registry;
  const auto path = dir.path() / "t.json";
  auto first = registry.Start(OptionsFor(path, &seen));
  // A second Start on the same path cancels the first entry and replaces it.
  auto second = registry.Start(OptionsFor(path, &seen));
  ASSERT_TRUE(Ends(*first, LiveState::Cancelled));
  EXPECT_EQ(registry.Find(path), second);
  EXPECT_EQ(registry.Status(path)->state, LiveState::Transcribing);
  EXPECT_TRUE(registry.Cancel(path));
  ASSERT_TRUE(Ends(*second, LiveState::Cancelled));
  // An entry that is already cancelled cannot be cancelled again.
  EXPECT_FALSE(registry.Cancel(path));
  EXPECT_FALSE(registry.Status(dir.path() / "unknown.json").has_value());

  // Seventeen finished entries: starting another lets the oldest go.
  for (int i = 0; i < 17; ++i) {
    auto entry = registry.Start(OptionsFor(dir.path() / ("p" + std::to_string(i)), &seen));
    entry->Cancel();
    ASSERT_TRUE(Ends(*entry, LiveState::Cancelled));
  }
  EXPECT_EQ(registry.Find(path), nullptr);  // `second` was the oldest finished one
  EXPECT_NE(registry.Find(dir.path() / "p0"), nullptr);
  auto live = registry.Start(OptionsFor(dir.path() / "new", &seen));
  EXPECT_EQ(registry.Find(dir.path() / "p0"), nullptr);
  EXPECT_NE(registry.Find(dir.path() / "p1"), nullptr);
  EXPECT_EQ(LiveStateName(static_cast<LiveState>(7)), std::string("cancelled"));
}
