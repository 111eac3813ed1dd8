/*
 * Tests ObsInterleaver, which holds packets from a video and an audio stream until it can fix a
 * common origin. Audio before that origin is dropped, and timestamps are shifted so the output
 * begins at zero before packets reach the container. A fixture writes a real MP4 header with a
 * microsecond video stream and an optional 48 kHz audio stream. It submits tiny key packets timed
 * in microseconds, then flushes, writes the trailer and reads every packet back sorted by time.
 * Tests cover audio before, after or equal to video, video only, audio alone past a two-second
 * gate, flushing with no start, and Submit before Init.
 */
#include <algorithm>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "recording/FFmpegRecorder.h"
#include "recording/RecordingTestSupport.h"
#include "support/LogCapture.h"

extern "C" {
#include <libavformat/avformat.h>

using pexon::test::LogCapture;
}

using pexon::recording::ObsInterleaver;

namespace {

// One packet read back: its stream kind and its pts in microseconds.
struct ReadPacket {
  bool video;
  std::int64_t ptsUs;
};

// A real MP4 with a video stream (time base 1/1000000) and optionally an audio stream (1/48000),
// fed with small opaque packets through the interleaver, then read back with libavformat.
class InterleaverTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kAudioPacketUs = 21333;  // 1024 samples at 48 kHz

  void Open(bool withAudio) {
    // Each test gets its own scratch directory named after the test, so outputs never collide.
    dir_ = recording_test::ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    path_ = dir_ / "out.mp4";
    ASSERT_GE(avformat_alloc_output_context2(&container_, nullptr, "mp4", path_.c_str()), 0);
    AVStream* v = avformat_new_stream(container_, nullptr);
    v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    // The codec and size only need to let the MP4 header be written; packets are read back without
    // decoding.
    v->codecpar->codec_id = AV_CODEC_ID_MJPEG;
    v->codecpar->width = 16;
    v->codecpar->height = 16;
    v->time_base = AVRational{1, 1000000};
    int audio = -1;
    if (withAudio) {
      AVStream* a = avformat_new_stream(container_, nullptr);
      a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
      a->codecpar->codec_id = AV_CODEC_ID_AAC;
      a->codecpar->sample_rate = 48000;
      av_channel_layout_default(&a->codecpar->ch_layout, 2);
      a->codecpar->frame_size = 1024;
      // AAC-LC, 48 kHz, stereo.
      a->codecpar->extradata = static_cast<std::uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
      a->codecpar->extradata[0] = 0x11;
      a->codecpar->extradata[1] = 0x90;
      a->codecpar->extradata_size = 2;
      a->time_base = AVRational{1, 48000};
      audio = a->index;
    }
    ASSERT_GE(avio_open(&container_->pb, path_.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(container_, nullptr), 0);
    // Video is stream 0; audio is stream 1 or -1 when absent, with the flag saying whether audio
    // is expected.
    interleaver_.Init(container_, 0, audio, withAudio);
  }

  void TearDown() override {
    interleaver_.Cleanup();
    if (container_ != nullptr) {
      avio_closep(&container_->pb);
      avformat_free_context(container_);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  int Submit(bool video, std::int64_t us) {
    AVPacket* p = av_packet_alloc();
    av_new_packet(p, 8);
    std::fill(p->data, p->data + 8, 0x11);
    // Video stays in microseconds; audio is rescaled to samples, e.g. 500000 us becomes 24000.
    const std::int64_t ts = video ? us : av_rescale(us, 48000, 1000000);
    p->pts = p->dts = ts;
    // Durations are one 30 fps frame or one 1024-sample audio frame.
    p->duration = video ? 33333 : 1024;
    p->flags = AV_PKT_FLAG_KEY;
    p->stream_index = video ? 0 : 1;
    const int ret = interleaver_.Submit(p, video);
    av_packet_free(&p);
    return ret;
  }

  // Audio packets every 1024 samples covering [fromUs, toUs).
  void SubmitAudio(std::int64_t fromUs, std::int64_t toUs) {
    // Steps in samples so packets sit on 1024-sample boundaries; e.g. 0 to 1000000 us gives s = 0
    // through 47104, 47 packets.
    for (std::int64_t s = av_rescale(fromUs, 48000, 1000000); s * 1000000 / 48000 < toUs; s += 1024) {
      ASSERT_EQ(Submit(false, s * 1000000 / 48000), 0);
    }
  }

  std::vector<ReadPacket> Finish() {
    // Flush must write what is still held before the trailer closes the file.
    EXPECT_EQ(interleaver_.Flush(), 0);
    EXPECT_GE(av_write_trailer(container_), 0);
    avio_closep(&container_->pb);
    std::vector<ReadPacket> out;
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path_.c_str(), nullptr, nullptr) < 0) {
      ADD_FAILURE() << "cannot read back " << path_;
      return out;
    }
    AVPacket* p = av_packet_alloc();
    while (av_read_frame(in, p) >= 0) {
      const AVStream* st = in->streams[p->stream_index];
      out.push_back({st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO,
                     av_rescale_q(p->pts, st->time_base, AVRational{1, 1000000})});
      av_packet_unref(p);
    }
    av_packet_free(&p);
    avformat_close_input(&in);
    // Stable, so packets with equal times keep the order in which they were read from the file.
    std::stable_sort(out.begin(), out.end(), [](const ReadPacket& a, const ReadPacket& b) { return a.ptsUs < b.ptsUs; });
    return out;
  }

  static std::vector<ReadPacket> Of(const std::vector<ReadPacket>& all, bool video) {
    std::vector<ReadPacket> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const ReadPacket& p) { return p.video == video; });
    return out;
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  AVFormatContext* container_ = nullptr;
  ObsInterleaver interleaver_;
};

TEST_F(InterleaverTest, VideoAtHalfASecondPrunesEarlierSound) {
  LogCapture log("recording");
  Open(true);
  // 47 audio packets covering 0 to about 0.98 s, all before any video.
  SubmitAudio(0, 1000000);
  // Audio alone, with no video yet, does not start the interleaver.
  EXPECT_FALSE(interleaver_.started());
  ASSERT_EQ(Submit(true, 500000), 0);
  EXPECT_TRUE(interleaver_.started());
  ASSERT_TRUE(interleaver_.origin_usec().has_value());
  // The origin is the first video frame at 0.5 s; the 24 audio packets below 24000 samples (s up
  // to 23552) are pruned, and 24000 is that origin in samples.
  EXPECT_EQ(*interleaver_.origin_usec(), 500000);
  ASSERT_EQ(Submit(true, 533333), 0);
  const auto all = Finish();
  const auto video = Of(all, true);
  const auto audio = Of(all, false);
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[0].ptsUs, 0);
  ASSERT_FALSE(audio.empty());
  EXPECT_GE(audio.front().ptsUs, 0);
  // The first audio kept is at 24576 samples, 512000 us, which is 12000 us after the origin, so it
  // lies within one packet of zero.
  EXPECT_LT(audio.front().ptsUs, kAudioPacketUs);
  EXPECT_EQ(audio.size(), 23u);  // the packets at 0.5 s and later of the 47 submitted
  const auto lines = log.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("info|[SYNC:OBS] interleaver started: pruned 24 leading packets, video_offset=500000 audio_offset=24000", 0) == 0;
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("info|[SYNC:AVSTART] input A/V skew = +500.0 ms", 0) == 0;
  }));
}

TEST_F(InterleaverTest, WaitsUntilTheSoundReachesTheFirstFrame) {
  Open(true);
  SubmitAudio(0, 400000);
  // The video at 0.5 s arrives while audio reaches only about 0.38 s, so the interleaver keeps
  // waiting.
  ASSERT_EQ(Submit(true, 500000), 0);
  EXPECT_FALSE(interleaver_.started());
  SubmitAudio(400000, 520000);
  // Audio now passes 0.5 s, so the start happens with the origin still at the video frame.
  EXPECT_TRUE(interleaver_.started());
  EXPECT_EQ(*interleaver_.origin_usec(), 500000);
  Finish();
}

TEST_F(InterleaverTest, SoundStartingAfterVideoIsKept) {
  Open(true);
  ASSERT_EQ(Submit(true, 200000), 0);
  ASSERT_EQ(Submit(false, 300000), 0);
  EXPECT_TRUE(interleaver_.started());
  EXPECT_EQ(*interleaver_.origin_usec(), 200000);
  const auto all = Finish();
  const auto audio = Of(all, false);
  ASSERT_EQ(audio.size(), 1u);
  // Audio at 0.3 s with the origin at 0.2 s lands at about 100000 us; the tolerance allows for
  // rounding between the two time bases.
  EXPECT_NEAR(static_cast<double>(audio[0].ptsUs), 100000.0, 30.0);
  EXPECT_EQ(Of(all, true).front().ptsUs, 0);
}

TEST_F(InterleaverTest, VideoOnlyStartsWithTheFirstFrame) {
  Open(false);
  ASSERT_EQ(Submit(true, 700000), 0);
  EXPECT_TRUE(interleaver_.started());
  EXPECT_EQ(*interleaver_.origin_usec(), 700000);
  ASSERT_EQ(Submit(true, 733333), 0);
  const auto video = Of(Finish(), true);
  ASSERT_EQ(video.size(), 2u);
  // Without audio the first frame alone sets the origin, and the 33333 us spacing is kept.
  EXPECT_EQ(video[0].ptsUs, 0);
  EXPECT_EQ(video[1].ptsUs, 33333);
}

TEST_F(InterleaverTest, SoundWithoutVideoForcesAStartPastTwoSeconds) {
  LogCapture log("recording");
  Open(true);
  // Audio from 4800 samples (100000 us) up to 100032 samples (2084000 us), still within 2 s of the
  // first packet.
  SubmitAudio(100000, 2100000);
  EXPECT_FALSE(interleaver_.started());
  // This packet is 2100000 us after the first audio, past the 2000000 us bound, so a start is
  // forced with the origin at the first audio packet.
  ASSERT_EQ(Submit(false, 2200000), 0);
  EXPECT_TRUE(interleaver_.started());
  ASSERT_TRUE(interleaver_.origin_usec().has_value());
  EXPECT_NEAR(static_cast<double>(*interleaver_.origin_usec()), 100000.0, 30.0);
  const auto lines = log.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("warning|[SYNC:OBS] start gate not reached within 2000000us", 0) == 0 &&
           l.find("have_video=false have_audio=true") != std::string::npos;
  }));
  const auto audio = Of(Finish(), false);
  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(audio.front().ptsUs, 0);
}

TEST_F(InterleaverTest, EqualTimesStartAtOnceWithoutPruning) {
  Open(true);
  ASSERT_EQ(Submit(false, 0), 0);
  ASSERT_EQ(Submit(true, 0), 0);
  EXPECT_TRUE(interleaver_.started());
  EXPECT_EQ(*interleaver_.origin_usec(), 0);
  const auto all = Finish();
  ASSERT_EQ(all.size(), 2u);
  // Equal times start at once, and the read-back order puts the video packet first.
  EXPECT_TRUE(all[0].video);  // same time: video first
  EXPECT_EQ(all[1].ptsUs, 0);
}

TEST_F(InterleaverTest, FlushWithoutAStartWritesEverythingUntrimmed) {
  for (int withPackets = 0; withPackets < 2; ++withPackets) {
    SCOPED_TRACE(withPackets);
    LogCapture log("recording");
    Open(true);
    // 300000 to 500000 us gives 10 packets, at 14400 through 23616 samples.
    if (withPackets == 1) SubmitAudio(300000, 500000);
    const auto all = Finish();
    EXPECT_EQ(all.size(), withPackets == 1 ? 10u : 0u);
    // An origin is recorded only when some packet was buffered.
    EXPECT_EQ(interleaver_.origin_usec().has_value(), withPackets == 1);
    const std::string expected = std::string("warning|[SYNC:OBS] interleaver flushed without a clean start (one stream "
                                             "absent); writing ") + (withPackets == 1 ? "10" : "0") + " buffered packets untrimmed";
    const auto lines = log.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end());
    // TearDown closes and frees this round's container and scratch directory; clearing the pointer
    // keeps the fixture's own TearDown from freeing it again.
    TearDown();
    container_ = nullptr;
  }
}

TEST(InterleaverNoContainerTest, PacketsBeforeInitAreIgnored) {
  ObsInterleaver interleaver;
  AVPacket* p = av_packet_alloc();
  av_new_packet(p, 4);
  // With no container, Submit returns 0 and leaves the packet as it was; Flush then returns 0 and
  // the interleaver never starts.
  EXPECT_EQ(interleaver.Submit(p, true), 0);
  EXPECT_EQ(p->size, 4);  // left untouched
  av_packet_free(&p);
  EXPECT_EQ(interleaver.Flush(), 0);
  EXPECT_FALSE(interleaver.started());
}

}  // namespace
