// Transport: seeking with clamping, starting paused, pausing at the end, seamless looping and
// clock jumps.
#include <gtest/gtest.h>

#include "VideoTestSupport.h"
#include "video/VideoSource.h"

using namespace pexon::video;
using namespace pexon::video::test;

// Each case opens a fresh source with a deferred start, seeks once and compares the returned
// target and the clamping log line. In the av48.mp4 case, 10,000,000 − 240,000 = 9,760,000: the
// duration minus the end padding is the latest target. silent.mp4 has the same duration with
// 40,000 padding, so its limit is 9,960,000.
TEST(Transport, SeekTargetsAreClampedIntoTheFile) {
  struct Case {
    const char* file;
    int64_t requested;
    int64_t effective;
    // Matched as a substring of the log, so a case can check just the part that matters to it.
    const char* line;  // "" when no clamping line is expected
  };
  const Case cases[] = {
      {"av48.mp4", -5, 0, "requested_us=-5 effective_us=0"},
      {"av48.mp4", 3'000'000, 3'000'000, ""},
      {"av48.mp4", 60'000'000, 9'760'000,
       "warning|[media] operation=seek target clamped requested_us=60000000 effective_us=9760000 "
       "duration_us=10000000 end_padding_us=240000"},
      {"silent.mp4", 60'000'000, 9'960'000, "end_padding_us=40000"},
      // Shorter than its end padding: always the start.
      {"short.mp4", 100'000, 0, "requested_us=100000 effective_us=0 duration_us=200000 end_padding_us=240000"},
      {"short.mp4", 5'000'000, 0, "effective_us=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.requested));
    // Declared before the source, so the capture is already recording when the source logs its
    // open and its seek.
    MediaLog log;
    MediaSource source(Media(c.file));
    // The deferred start keeps the source from playing, so the seek under test is the only
    // transport change made after the open.
    source.setDeferStart(true);
    ASSERT_TRUE(source.open(0, 0));
    EXPECT_EQ(source.seek(c.requested), c.effective);
    if (*c.line) {
      EXPECT_TRUE(log.Has(c.line));
      // Printed so the full clamping line shows in the test output next to the substring that was
      // matched.
      std::cout << log.Find("target clamped") << "\n";
    } else {
      EXPECT_FALSE(log.Has("target clamped"));
    }
    // After the open and a single seek, the counter is expected to read 1 in every case, whether
    // or not the target was clamped.
    EXPECT_EQ(source.transportSegmentCounter(), 1u);
  }
}

TEST(Transport, ASourceStartedPausedShowsItsFirstFrameAndStaysThere) {
  BindAudioLink(nullptr);
  // No audio link is bound, so the source opens without sound and the picture follows the host
  // clock alone.
  auto video = VideoSource::Open(VideoFormat{Media("silent.mp4"), 0, 0}, "", nullptr, nullptr);
  ASSERT_TRUE(video);
  MediaSource& media = video->media();
  // The start argument true starts the source paused; the picture is still expected to reach the
  // cache.
  media.start(true);
  ASSERT_TRUE(WaitFor([&] { return video->cache().hasFrames(); }));
  EXPECT_TRUE(media.isPaused());
  EXPECT_EQ(media.positionUs(), 0);
  // Asking for the frame at the present host time of a paused source should give the frame at
  // position 0.
  const auto shown = video->FrameAt(media.presentHostTime());
  ASSERT_TRUE(shown.hasFrame);
  EXPECT_EQ(shown.frame.mediaPtsUs.count(), 0);

  // A seek while paused shows the first frame at the target.
  EXPECT_EQ(media.seek(2'000'000), 2'000'000);
  // A paused seek gives no playing time to advance the picture, so this waits for the frame at
  // exactly 2,000,000 to be decoded and shown.
  ASSERT_TRUE(WaitFor([&] {
    const auto r = video->FrameAt(media.presentHostTime());
    return r.hasFrame && r.frame.mediaPtsUs.count() == 2'000'000;
  }));
  EXPECT_TRUE(media.isPaused());
  EXPECT_EQ(media.positionUs(), 2'000'000);
}

TEST(Transport, PlaysToTheEndPausesThereAndResumesFromTheStart) {
  MediaLog log;
  BindAudioLink(nullptr);
  MediaSource source(Media("short.mp4"));
  source.setDeferStart(true);
  ASSERT_TRUE(source.open(0, 0));
  // With looping turned off, the end of the file pauses the source instead of starting a new pass.
  source.setLoopEnabled(false);
  EXPECT_TRUE(log.Has("info|[media] Loop disabled"));
  source.start(false);
  ASSERT_TRUE(log.WaitFor("info|[media] EOF, pausing at end"));
  ASSERT_TRUE(WaitFor([&] { return source.isPaused(); }));
  // A position of 200,000 is the full length of the 0.2 s file, so the source paused at its very
  // end.
  EXPECT_EQ(source.positionUs(), 200'000);
  // A resume from the end is expected to log the old position and then seek back to 0, which opens
  // generation 1.
  source.resume();
  EXPECT_TRUE(log.Has("info|[media] Resumed from 0.200s"));
  ASSERT_TRUE(log.WaitFor("info|[media] Seeked to 0.000s (gen=1)"));
  // The file is only 0.2 s long, so by this check the source may already have played through again
  // and paused a second time.
  EXPECT_TRUE(source.isPlaying() || log.Count("EOF, pausing at end") == 2);
}

TEST(Transport, PauseKeepsThePositionAndResumeAnnouncesANewSegment) {
  MediaLog log;
  auto link = std::make_shared<FakeAudioLink>();
  BindAudioLink(link);
  // The link is bound only while the source opens; the calls it receives after the unbinding show
  // that the source keeps the link it was opened with.
  auto video = VideoSource::Open(VideoFormat{Media("av48.mp4"), 0, 0}, "clip", nullptr, nullptr);
  BindAudioLink(nullptr);
  ASSERT_TRUE(video);
  // The routing is recorded as its integer value. The fake hands out id 5, and every later call
  // carries that id.
  EXPECT_TRUE(link->Called("addSource 3"));
  EXPECT_TRUE(link->Called("enableTransportSync 5"));
  MediaSource& media = video->media();
  media.start(false);
  ASSERT_TRUE(WaitFor([&] { return !link->Pushes().empty() && video->cache().hasFrames(); }));
  media.pause();
  EXPECT_TRUE(media.isPaused());
  // Pausing flushes the sound that the timeline still holds for this source.
  EXPECT_TRUE(link->Called("flushSource 5"));
  EXPECT_TRUE(log.Has("info|[clip] Paused at "));
  const int64_t position = media.positionUs();
  EXPECT_GE(position, 0);
  media.resume();
  // The resume opens segment generation 1 with preserve false, so no buffered sound is kept across
  // it.
  EXPECT_TRUE(link->Called("beginTransportSegment 5 1 false"));
  ASSERT_TRUE(log.WaitFor("Seeked to "));
  EXPECT_TRUE(media.isPlaying());
  // Destroying the source is expected to remove it from the link.
  video.reset();
  EXPECT_TRUE(link->Called("removeSource 5"));
}

TEST(Transport, LoopsSeamlesslyAtTheEnd) {
  MediaLog log;
  BindAudioLink(nullptr);
  MediaSource source(Media("short.mp4"));
  // Without a deferred start, opening also starts playback, and looping is on by default, so the
  // 0.2 s file reaches its end without further calls.
  ASSERT_TRUE(source.open(0, 0));
  ASSERT_TRUE(log.WaitFor("info|[media] EOF, looping (seamless continuation)"));
  ASSERT_TRUE(log.WaitFor("Loop continuation: "));
  const std::string line = log.Find("Loop continuation: ");
  std::cout << line << "\n";
  // The frame duration of 40,000 us and generation 1 are fixed by the file and by the first
  // continuation; the offset in front of them depends on timing and is not checked here.
  EXPECT_NE(line.find("us after the picture ends (frame_dur=40000us, preserve_tail=true, gen=1)"), std::string::npos)
      << line;
  EXPECT_TRUE(source.isPlaying());
}

// With the host clock stopped, the picture of the 0.2 s file ends exactly 200 ms after the anchor;
// where the next pass starts depends only on the sound the timeline still holds.
TEST(Transport, TheNextPassStartsAfterTheBufferedSoundOrSilenceFillsTheGap) {
  struct Case {
    int64_t bufferedUs;
    const char* after;
    int silenceFrames;  // 0: none
  };
  // The picture ends 200,000 us after the anchor. With 350,000 us of sound buffered, the next pass
  // starts 150,000 us after it. With only 100,000 us buffered, it starts at 0 and a gap of 100,000
  // us remains; at 48 kHz that gap is filled with 4800 frames of silence.
  const Case cases[] = {
      {350'000, "150000us after the picture ends", 0},
      {100'000, "0us after the picture ends", 4800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bufferedUs);
    TestHostClock::Scope clock;
    // The clock is frozen at a nonzero value, because 0 means the real clock plus the offset.
    TestHostClock::frozenUs = 50'000'000;
    MediaLog log;
    auto link = std::make_shared<FakeAudioLink>();
    // Set before the open, so the source reads this buffered time when it plans the loop.
    link->bufferedUs = c.bufferedUs;
    BindAudioLink(link);
    auto video = VideoSource::Open(VideoFormat{Media("short.mp4"), 0, 0}, "", nullptr, nullptr);
    BindAudioLink(nullptr);
    ASSERT_TRUE(video);
    video->media().start(false);
    ASSERT_TRUE(log.WaitFor("Loop continuation: "));
    const std::string line = log.Find("Loop continuation: ");
    std::cout << line << "\n";
    EXPECT_NE(line.find(c.after), std::string::npos) << line;
    EXPECT_NE(line.find("preserve_tail=true"), std::string::npos) << line;
    int silence = 0;
    // Counts only the all-zero pushes of exactly the expected size. In the case without silence,
    // no such push may appear.
    for (const auto& p : link->Pushes())
      if (p.allZero && p.frames == c.silenceFrames) ++silence;
    EXPECT_EQ(silence, c.silenceFrames ? 1 : 0);
    // A loop continuation opens generation 1 with preserve true, so the sound already in the
    // timeline is kept.
    EXPECT_TRUE(link->Called("beginTransportSegment 5 1 true"));
    video.reset();
  }
}

TEST(Transport, AHostClockJumpReanchorsCleanly) {
  TestHostClock::Scope clock;
  MediaLog log;
  BindAudioLink(nullptr);
  MediaSource source(Media("silent.mp4"));
  std::atomic<int> frames{0};
  // The callback runs off the test thread, hence the atomic counter.
  source.setVideoFrameCallback([&](TimedVideoFrame) { frames++; });
  ASSERT_TRUE(source.open(0, 0));
  ASSERT_TRUE(WaitFor([&] { return frames.load() >= 3; }));
  // The host clock jumps forward by 10 s while the source is playing.
  TestHostClock::offsetUs = 10'000'000;  // the machine slept for 10 s
  ASSERT_TRUE(log.WaitFor("[DISCONTINUITY] wake/stall clock gap delta="));
  // The jump is forward, so it must be reported as a gap and never as the clock running backward.
  EXPECT_FALSE(log.Has("wake/stall clock backward"));
  const int before = frames.load();
  // More frames after the jump show that playback carried on after reanchoring.
  EXPECT_TRUE(WaitFor([&] { return frames.load() > before + 2; }));
  // Playing on from where it was, not 10 s further.
  EXPECT_LT(source.positionUs(), 5'000'000);
}
