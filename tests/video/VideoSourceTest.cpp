// The video source: argument checks, wiring to the audio timeline, and a picture that moves on
// only together with the sound after a seek.
#include <gtest/gtest.h>

#include "VideoTestSupport.h"
#include "video/VideoSource.h"

using namespace pexon::video;
using namespace pexon::video::test;

TEST(VideoSource, RefusesAnEmptyPathOrANegativeSize) {
  // An empty path, a negative width and a negative height are each expected to throw the same
  // invalid_argument.
  const VideoFormat bad[] = {{"", 0, 0}, {Media("silent.mp4"), -1, 0}, {Media("silent.mp4"), 0, -1}};
  for (const VideoFormat& f : bad) {
    try {
      VideoSource::Open(f, "", nullptr, nullptr);
      ADD_FAILURE() << "no exception for " << f.source;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Video source requires a file and non-negative decode size");
    }
  }
  BindAudioLink(nullptr);
  auto source = VideoSource::Open({Media("silent.mp4"), 0, 0}, "", nullptr, nullptr);
  ASSERT_TRUE(source);
  // With a decode size of 0 × 0, this file's output width is 1280.
  EXPECT_EQ(source->media().outputWidth(), 1280);
  EXPECT_FALSE(source->media().isPlaying());  // opened, not started
  EXPECT_EQ(source->playbackId().size(), 32u);
  EXPECT_EQ(source->lastCommandStamp.load(), 0);
  // A missing file and an open whose cancel flag is already set both give an empty result instead
  // of throwing.
  EXPECT_FALSE(VideoSource::Open({Media("missing.mp4"), 0, 0}, "", nullptr, nullptr));
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_FALSE(VideoSource::Open({Media("silent.mp4"), 0, 0}, "", nullptr, cancel));
}

TEST(VideoSource, WithoutAnAudioEngineTheFilePlaysWithoutSound) {
  BindAudioLink(nullptr);
  auto source = VideoSource::Open({Media("av48.mp4"), 0, 0}, "", nullptr, nullptr);
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->media().hasAudio());
  // Without a bound link, no audio source is registered, so the id stays 0.
  EXPECT_EQ(source->audioSourceId(), 0u);
  EXPECT_EQ(source->media().playbackSampleRate(), 48000);  // from the decoder
  source->media().start(false);
  ASSERT_TRUE(WaitFor([&] { return source->FrameAt(source->media().presentHostTime()).hasFrame; }));
}

TEST(VideoSource, AfterASeekThePictureWaitsUntilTheSoundIsReady) {
  MediaLog log;
  auto link = std::make_shared<FakeAudioLink>();
  BindAudioLink(link);
  auto source = VideoSource::Open({Media("av48.mp4"), 0, 0}, "", nullptr, nullptr);
  BindAudioLink(nullptr);
  ASSERT_TRUE(source);
  // The link is bound, so the source registers and receives the fake's id 5.
  ASSERT_EQ(source->audioSourceId(), 5u);
  MediaSource& media = source->media();
  media.start(false);
  ASSERT_TRUE(WaitFor([&] { return source->FrameAt(media.presentHostTime()).hasFrame; }));
  ASSERT_TRUE(WaitFor([&] { return !link->Pushes().empty(); }));
  EXPECT_TRUE(link->Called("anchorSourceFull 5 "));
  // The sound from before any seek belongs to generation 0 and arrives in stereo.
  EXPECT_EQ(link->Pushes().front().generation, 0u);
  EXPECT_EQ(link->Pushes().front().channels, 2);

  media.seek(5'000'000);
  // Waits until the picture side marks generation 1 as primed, so the new frames are in the cache.
  ASSERT_TRUE(WaitFor([&] { return link->primed() == 1u; }));
  // Video of generation 1 is in the cache; the sound is not ready yet, so the old picture stays.
  for (int i = 0; i < 5; ++i) {
    // Even 10 s ahead, the picture stays on generation 0 while the link reports no ready
    // generation.
    const auto r = source->FrameAt(pexon::TimeUs<pexon::HostClockTag>(MediaHostNowUs() + 10'000'000));
    ASSERT_TRUE(r.hasFrame);
    EXPECT_EQ(r.frame.generation, 0u);
    EXPECT_LT(r.frame.mediaPtsUs.count(), 5'000'000);
  }
  // Once the link reports generation 1 ready, the next frame comes from the seek target.
  link->readyGeneration = 1;
  const auto r = source->FrameAt(pexon::TimeUs<pexon::HostClockTag>(MediaHostNowUs() + 1'000));
  ASSERT_TRUE(r.hasFrame);
  EXPECT_EQ(r.frame.generation, 1u);
  EXPECT_GE(r.frame.mediaPtsUs.count(), 5'000'000);
  // Sound of the new generation starts at the target, never before it.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& p : link->Pushes())
      if (p.generation == 1) return true;
    return false;
  }));
  for (const auto& p : link->Pushes())
    if (p.generation == 1) {
      // Sound of generation 1 may start up to 30,000 us before the 5,000,000 target; earlier than
      // that fails.
      EXPECT_GE(p.mediaUs, 5'000'000 - 30'000);
    }
  source.reset();
  EXPECT_TRUE(link->Called("removeSource 5"));
}
