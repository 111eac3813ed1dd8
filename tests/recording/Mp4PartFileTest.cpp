// The part file: real H.264 and AAC packets written through it come out as the same bytes a direct
// MP4 write makes; a file torn or hidden at any point of a fragment is cut back to what plays; the
// first failed write sticks and leaves a playable file; and the note of an unfinished part is
// acted on once at the next start.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "recording/Mp4PartFile.h"
#include "recording/RecordingTestSupport.h"
#include "recording/UnfinishedPartJournal.h"
#include "recording/VideoEncoderCascade.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/Media.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

using pexon::test::LogCapture;
using pexon::test::ReadWholeFile;
using pexon::test::DecodeErrors;

namespace fs = std::filesystem;
using pexon::recording::Mp4PartFile;
using pexon::recording::PartRepair;
using pexon::recording::RepairUnfinishedPart;
using namespace recording_test;

namespace {

// Truncates and rewrites the file with the given raw bytes, which lets a test plant a torn part, a
// note, an integrity record or a half conversion at a chosen path.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The top-level boxes of an MP4 held in memory: type and where each ends.
std::vector<std::pair<std::string, std::size_t>> TopBoxes(const std::string& bytes) {
  std::vector<std::pair<std::string, std::size_t>> boxes;
  // Reads each box's 32-bit big-endian size and jumps by it, so a file starting with size 24 and
  // type "ftyp" gives ("ftyp", 24) and the next box is read at offset 24.
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const std::size_t size = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    // A size below 8 stops the walk; without this, a size of 0 (MP4's "to the end of the file")
    // would loop forever, and a size of 1 (a 64-bit size follows) would be misread.
    if (size < 8) break;
    // The end is the declared one even when the buffer is shorter, so a torn last box is still
    // listed with the end it claims; the loop then stops because the next header would lie past
    // the data.
    boxes.emplace_back(bytes.substr(at + 4, 4), at + size);
    at += size;
  }
  return boxes;
}

// Packets ffprobe reads per stream type, "video,N" and "audio,M" lines.
std::string PacketCounts(const fs::path& file) {
  // Runs ffprobe through the shell; each stream prints one "type,count" line in stream order, and
  // -count_packets makes ffprobe read every packet.
  return Run("ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0 '" +
             file.string() + "'");
}

// A few seconds of real packets from the recorder's H.264 encoder and an AAC encoder, in the order
// the interleaver hands them over (by decoding time, video first on a tie).
struct Encoded {
  // Owned here and freed in the destructor; stays null when the recorder's encoder cascade finds
  // nothing to open.
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  std::vector<AVPacket*> packets;  // stream 0 video, 1 audio; timestamps in the encoders' bases

  // All encoding happens in the constructor, so every test reads the same finished packet list.
  explicit Encoded(double seconds) {
    pexon::recording::VideoEncoderCascade::Result opened =
        pexon::recording::VideoEncoderCascade::Open({kWidth, kHeight, 30, ""});
    video = opened.context;
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    audio = avcodec_alloc_context3(aac);
    audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
    audio->sample_rate = 48000;
    av_channel_layout_default(&audio->ch_layout, 2);
    audio->bit_rate = 128000;
    audio->time_base = AVRational{1, 48000};
    audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // When either encoder fails, the constructor stops here with no packets; SetUp then stops
    // every test on a null video context.
    if (video == nullptr || avcodec_open2(audio, aac, nullptr) < 0) return;

    AVFrame* picture = av_frame_alloc();
    picture->format = video->pix_fmt;
    picture->width = kWidth;
    picture->height = kHeight;
    av_frame_get_buffer(picture, 0);
    AVFrame* sound = av_frame_alloc();
    sound->format = AV_SAMPLE_FMT_FLTP;
    sound->nb_samples = audio->frame_size;
    sound->sample_rate = 48000;
    av_channel_layout_copy(&sound->ch_layout, &audio->ch_layout);
    av_frame_get_buffer(sound, 0);

    // 3.5 s at 30 fps gives 105 pictures.
    const int frames = static_cast<int>(seconds * 30);
    std::int64_t soundAt = 0;
    for (int i = 0; i < frames; ++i) {
      av_frame_make_writable(picture);
      for (int y = 0; y < kHeight; ++y) {
        // Brightness ramps along x and y and moves by 5 per frame, so every picture differs and
        // the encoder has motion to code.
        for (int x = 0; x < kWidth; ++x) picture->data[0][y * picture->linesize[0] + x] = static_cast<std::uint8_t>(x + y + i * 5);
      }
      for (int plane = 1; plane < 3; ++plane) {
        // The two half-size chroma planes are set to 128, the neutral value, so the pictures are
        // gray.
        for (int y = 0; y < kHeight / 2; ++y) std::fill_n(picture->data[plane] + y * picture->linesize[plane], kWidth / 2, 128);
      }
      // Frame i sits at i * 1000000 / 30 on a millionths-of-a-second scale, so frame 3 is at
      // 100000.
      picture->pts = i * 1000000LL / 30;
      Encode(video, picture, 0);
      // The sound up to the end of this frame.
      while (soundAt * 30 < (i + 1) * 48000LL) {
        av_frame_make_writable(sound);
        for (int s = 0; s < sound->nb_samples; ++s) {
          // A 440 Hz tone at 0.3 amplitude; the phase comes from the running sample position, so
          // the wave is continuous across blocks. Both channels get the same value.
          const float v = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(soundAt + s) / 48000.0f);
          reinterpret_cast<float*>(sound->data[0])[s] = v;
          reinterpret_cast<float*>(sound->data[1])[s] = v;
        }
        sound->pts = soundAt;
        Encode(audio, sound, 1);
        soundAt += sound->nb_samples;
      }
    }
    // A null frame drains each encoder, so delayed packets end up in the list too.
    Encode(video, nullptr, 0);
    Encode(audio, nullptr, 1);
    av_frame_free(&picture);
    av_frame_free(&sound);
    // Orders the packets as the interleaver hands them over. av_compare_ts compares decoding times
    // across the two time bases, a tie puts stream 0 first, and the stable sort keeps each
    // encoder's own order among equal keys.
    std::stable_sort(packets.begin(), packets.end(), [this](const AVPacket* a, const AVPacket* b) {
      const AVRational ta = a->stream_index == 0 ? video->time_base : audio->time_base;
      const AVRational tb = b->stream_index == 0 ? video->time_base : audio->time_base;
      const int order = av_compare_ts(a->dts, ta, b->dts, tb);
      return order < 0 || (order == 0 && a->stream_index < b->stream_index);
    });
  }
  ~Encoded() {
    for (AVPacket* p : packets) av_packet_free(&p);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
  }

  // Sends one frame, or null to drain, then takes packets until receive returns an error (more
  // input needed, or end of stream).
  void Encode(AVCodecContext* encoder, AVFrame* frame, int stream) {
    avcodec_send_frame(encoder, frame);
    for (;;) {
      AVPacket* packet = av_packet_alloc();
      if (avcodec_receive_packet(encoder, packet) < 0) {
        av_packet_free(&packet);
        return;
      }
      // A video packet with no duration gets one frame's length, 1000000 / 30 = 33333.
      if (stream == 0 && packet->duration < 1) packet->duration = 1000000 / 30;
      packet->stream_index = stream;
      packets.push_back(packet);
    }
  }

  // Video is added first and audio second, so the stream indices 0 and 1 match the stream_index
  // set on each packet.
  void AddStreams(AVFormatContext* container) const {
    for (const AVCodecContext* encoder : {video, audio}) {
      AVStream* st = avformat_new_stream(container, nullptr);
      avcodec_parameters_from_context(st->codecpar, encoder);
      st->time_base = encoder->time_base;
    }
  }

  // The packets written as the recorder wrote them before: straight into an MP4 muxer.
  void WriteDirect(const fs::path& path) const {
    AVFormatContext* container = nullptr;
    // The ASSERTs in this void helper return from it on failure, and the calling test fails.
    ASSERT_GE(avformat_alloc_output_context2(&container, nullptr, "mp4", path.c_str()), 0);
    AddStreams(container);
    ASSERT_GE(avio_open(&container->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(container, nullptr), 0);
    for (const AVPacket* p : packets) {
      // av_interleaved_write_frame takes over the packet reference it is given, so a clone goes in
      // and the shared list stays whole for later tests.
      AVPacket* copy = av_packet_clone(p);
      ASSERT_GE(av_interleaved_write_frame(container, copy), 0);
      av_packet_free(&copy);
    }
    ASSERT_GE(av_write_trailer(container), 0);
    avio_closep(&container->pb);
    avformat_free_context(container);
  }

  // The packets through a part file, finished and closed.
  std::unique_ptr<Mp4PartFile> WritePart(const fs::path& path) const {
    std::string error;
    // Create hands back null and fills error when the file cannot be made.
    std::unique_ptr<Mp4PartFile> file = Mp4PartFile::Create(path.string(), &error);
    EXPECT_NE(file, nullptr) << error;
    if (file == nullptr) return nullptr;
    AddStreams(file->container());
    EXPECT_EQ(file->WriteHeader(), 0);
    // Each packet goes in as a fresh clone, so the shared list is left for the other tests.
    for (const AVPacket* p : packets) EXPECT_EQ(file->WritePacket(av_packet_clone(p)), 0);
    EXPECT_EQ(file->WriteTrailer(), 0);
    // The object is returned after Close so the caller can still call ConvertToRegular on it, as
    // the first test does.
    file->Close();
    return file;
  }
};

class PartFile : public ::testing::Test {
 protected:
  // Runs once for the suite. The resolution is set before encoding because the pictures use kWidth
  // and kHeight, and the 3.5 s of packets are shared by every test.
  static void SetUpTestSuite() {
    UseSmallResolution();
    encoded_ = new Encoded(3.5);
  }
  static void TearDownTestSuite() {
    delete encoded_;
    encoded_ = nullptr;
  }
  void SetUp() override {
    // A null video context means the encoders never opened, and no test can say anything.
    ASSERT_NE(encoded_->video, nullptr);
    // Each test gets a scratch folder named after it, removed in TearDown.
    dir_ = ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { fs::remove_all(dir_); }

  static inline Encoded* encoded_ = nullptr;
  fs::path dir_;
};

TEST_F(PartFile, AFinishedPartIsTheSameFileADirectWriteMakes) {
  encoded_->WriteDirect(dir_ / "direct.mp4");
  std::unique_ptr<Mp4PartFile> file = encoded_->WritePart(dir_ / "recording.mp4");
  ASSERT_NE(file, nullptr);
  // While it records the file is fragments: at each key frame and at least every second.
  const std::string fragmented = ReadWholeFile(dir_ / "recording.mp4");
  const auto boxes = TopBoxes(fragmented);
  ASSERT_GE(boxes.size(), 4u);
  EXPECT_EQ(boxes[0].first, "ftyp");
  EXPECT_EQ(boxes[1].first, "moov");
  // 3.5 s with a fragment at least every second must yield three or more moof boxes.
  EXPECT_GE(std::count_if(boxes.begin(), boxes.end(), [](const auto& b) { return b.first == "moof"; }), 3);
  // The last box ends exactly at the end of the file, so a finished part has no torn tail.
  EXPECT_EQ(boxes.back().second, fragmented.size());

  std::string why;
  // The conversion rewrites the same path; the comparison below needs the result to be byte for
  // byte the direct write.
  ASSERT_EQ(file->ConvertToRegular(&why), 0) << why;
  const std::string regular = ReadWholeFile(dir_ / "recording.mp4");
  EXPECT_TRUE(regular == ReadWholeFile(dir_ / "direct.mp4")) << "the finished part differs from a direct write";
  std::vector<std::string> types;
  for (const auto& box : TopBoxes(regular)) types.push_back(box.first);
  // The regular layout ends with the index box: ftyp, free, mdat, then moov.
  EXPECT_EQ(types, (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
  // The conversion's scratch file is gone after a successful conversion.
  EXPECT_FALSE(fs::exists(Mp4PartFile::ConversionPath(dir_ / "recording.mp4")));
}

TEST_F(PartFile, ATornOrHiddenTailIsCutBackToWhatPlays) {
  encoded_->WritePart(dir_ / "whole.mp4");
  const std::string whole = ReadWholeFile(dir_ / "whole.mp4");
  const auto boxes = TopBoxes(whole);
  std::vector<std::size_t> moofs;  // index of each fragment's moof in `boxes`
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (boxes[i].first == "moof") moofs.push_back(i);
  }
  ASSERT_GE(moofs.size(), 3u);
  // A box starts where the box before it ends; the first box starts at 0.
  const auto startOf = [&](std::size_t box) { return box == 0 ? std::size_t{0} : boxes[box - 1].second; };
  // The expectations cut back to the end of box third - 1, the media box of the second fragment,
  // when the third fragment is damaged.
  const std::size_t third = moofs[2];
  const std::size_t last = moofs.back();
  // Overwrites the four type bytes of the box at that offset with "free", so a reader skips the
  // box as padding.
  const auto hide = [](std::string bytes, std::size_t at) {
    bytes.replace(at + 4, 4, "free");
    return bytes;
  };
  encoded_->WriteDirect(dir_ / "direct.mp4");
  const std::string regular = ReadWholeFile(dir_ / "direct.mp4");

  // One planted file: what RepairUnfinishedPart must report, and the file's size afterwards.
  struct Row {
    const char* name;
    std::string bytes;
    PartRepair repair;
    std::size_t size;  // the file's size afterwards
  };
  // In order: a finished part is kept whole. A tear 100 bytes before the end of the third
  // fragment's media, or 12 bytes into its moof, or a hidden and torn third moof, is cut to the
  // end of the second fragment. A hidden last moof whose media is complete is reported as Cut yet
  // keeps its full length up to that media box. ftyp and moov alone mean no media. A direct write
  // is Regular. A 29-byte JSON text is NotPlayable and stays as it is.
  const std::vector<Row> rows = {
      {"whole, with its fragment index", whole, PartRepair::Whole, whole.size()},
      {"torn in a fragment's media", whole.substr(0, boxes[third + 1].second - 100), PartRepair::Cut,
       boxes[third - 1].second},
      {"torn inside a moof", whole.substr(0, startOf(third) + 12), PartRepair::Cut, boxes[third - 1].second},
      {"torn and hidden", hide(whole, startOf(third)).substr(0, boxes[third + 1].second - 1), PartRepair::Cut,
       boxes[third - 1].second},
      {"a whole fragment still hidden", hide(whole, startOf(last)).substr(0, boxes[last + 1].second), PartRepair::Cut,
       boxes[last + 1].second},
      {"the header alone", whole.substr(0, boxes[1].second), PartRepair::NoMedia, boxes[1].second},
      {"a regular file", regular, PartRepair::Regular, regular.size()},
      {"not an MP4", std::string("{\"audio_frames_dropped\":null}"), PartRepair::NotPlayable, 29},
  };
  // Every row reuses the same path, overwritten by WriteFile first.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir_ / "recording.mp4";
    WriteFile(file, row.bytes);
    EXPECT_EQ(RepairUnfinishedPart(file), row.repair);
    EXPECT_EQ(fs::file_size(file), row.size);
    // Only outcomes meant to play are decoded and probed.
    if (row.repair == PartRepair::Whole || row.repair == PartRepair::Cut) {
      EXPECT_EQ(DecodeErrors(file), "");
      const std::string counts = PacketCounts(file);
      EXPECT_NE(counts.find("video,"), std::string::npos) << counts;
      EXPECT_NE(counts.find("audio,"), std::string::npos) << counts;
      // ",0" followed by a newline would mean a stream of which ffprobe read no packets.
      EXPECT_EQ(counts.find(",0\n"), std::string::npos) << counts;
    }
  }
}

TEST_F(PartFile, TheFirstFailedWriteSticksAndTheFileKeepsItsWholeFragments) {
  encoded_->WriteDirect(dir_ / "direct.mp4");
  const fs::path path = dir_ / "recording.mp4";
  std::string error;
  std::unique_ptr<Mp4PartFile> file = Mp4PartFile::Create(path.string(), &error);
  ASSERT_NE(file, nullptr) << error;
  encoded_->AddStreams(file->container());
  ASSERT_EQ(file->WriteHeader(), 0);

  // The file may not grow past half of the whole part: a write in the middle fails.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the process;
  // the old handler and limit are put back after the loop.
  const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  // The soft size limit is half the size of the direct write, so the part fails partway through
  // its packets.
  small.rlim_cur = fs::file_size(dir_ / "direct.mp4") / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int first = 0;
  std::uintmax_t sizeAtFailure = 0;
  std::size_t refused = 0;
  for (const AVPacket* p : encoded_->packets) {
    const int ret = file->WritePacket(av_packet_clone(p));
    // Keeps the first error code and the file size at that moment; all later refusals are only
    // counted.
    if (ret < 0 && first == 0) {
      first = ret;
      sizeAtFailure = fs::file_size(path);
    }
    if (ret < 0) ++refused;
  }
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previousHandler);

  EXPECT_EQ(first, AVERROR(EFBIG));
  EXPECT_GT(refused, 10u);
  EXPECT_EQ(file->failure(), first);
  EXPECT_EQ(fs::file_size(path), sizeAtFailure) << "nothing is written after the first failure";
  // WriteTrailer returns the same stored failure instead of writing.
  EXPECT_EQ(file->WriteTrailer(), first);
  file->Close();

  const std::string left = ReadWholeFile(path);
  const auto boxes = TopBoxes(left);
  ASSERT_GE(boxes.size(), 4u);
  // The file ends on a complete media box, so only whole fragments remain, all within the size
  // limit.
  EXPECT_EQ(boxes.back().first, "mdat");
  EXPECT_EQ(boxes.back().second, left.size());
  EXPECT_LE(left.size(), small.rlim_cur);
  EXPECT_EQ(DecodeErrors(path), "");
  EXPECT_NE(PacketCounts(path).find("video,"), std::string::npos);

  std::string why;
  // A part that failed cannot be converted; the reason is given, and the file is left byte for
  // byte as it was.
  EXPECT_LT(file->ConvertToRegular(&why), 0);
  EXPECT_EQ(why, "the part was not finished");
  EXPECT_EQ(ReadWholeFile(path), left);
}

TEST_F(PartFile, TheNextStartRepairsAndReportsAnUnfinishedPartOnce) {
  const fs::path part = dir_ / "talk" / "recording.mp4";
  fs::create_directories(part.parent_path());
  encoded_->WritePart(part);
  const std::string whole = ReadWholeFile(part);
  // Dropping the last 2000 bytes tears the final fragment.
  WriteFile(part, whole.substr(0, whole.size() - 2000));  // the last fragment torn
  // A null dropped-frame count marks the record as unsealed; the later section shows that a sealed
  // record, with 0, means the part was finished.
  WriteFile(part.parent_path() / "recording-integrity.json", R"({"audio_frames_dropped":null})");
  // A leftover conversion file that the recovery must remove.
  WriteFile(Mp4PartFile::ConversionPath(part), "half a conversion");
  const fs::path note = dir_ / "storage" / ".recording-part.json";
  // Begin writes the note that names this part as unfinished.
  pexon::recording::UnfinishedPartJournal(note).Begin(part);
  ASSERT_TRUE(fs::exists(note));

  const std::string report = "warning|A recording part was left unfinished by the last run: " + part.string() +
                             " -- its torn end was cut off: it plays up to its last whole fragment";
  {
    LogCapture log("recording");
    // The second call finds no note, so the report is logged exactly once.
    pexon::recording::UnfinishedPartJournal(note).RecoverAtStart();
    pexon::recording::UnfinishedPartJournal(note).RecoverAtStart();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{report});
  }
  EXPECT_FALSE(fs::exists(note));
  EXPECT_FALSE(fs::exists(Mp4PartFile::ConversionPath(part)));
  EXPECT_EQ(DecodeErrors(part), "");
  // The recovery leaves the integrity record untouched.
  EXPECT_EQ(ReadWholeFile(part.parent_path() / "recording-integrity.json"), R"({"audio_frames_dropped":null})");

  // A part whose stop sealed its record was finished: its file is kept and nothing is said.
  WriteFile(part.parent_path() / "recording-integrity.json", R"({"audio_frames_dropped":0})");
  pexon::recording::UnfinishedPartJournal(note).Begin(part);
  {
    LogCapture log("recording");
    pexon::recording::UnfinishedPartJournal(note).RecoverAtStart();
    EXPECT_TRUE(log.Lines().empty());
  }
  EXPECT_FALSE(fs::exists(note));
  EXPECT_EQ(DecodeErrors(part), "");

  // A note that does not read, or names anything but a part file, is set aside with a warning.
  for (const std::string& bad : {std::string("{\"file\":"), std::string(R"({"file":"relative/recording.mp4"})"),
                                 std::string(R"({"file":"/etc/passwd"})")}) {
    SCOPED_TRACE(bad);
    WriteFile(note, bad);
    LogCapture log("recording");
    pexon::recording::UnfinishedPartJournal(note).RecoverAtStart();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"warning|The note of an unfinished recording part does not read: it is set aside"});
    EXPECT_FALSE(fs::exists(note));
    // The bad note is moved aside to the same path with ".bad" added, unchanged, rather than
    // deleted.
    EXPECT_EQ(ReadWholeFile(note.string() + ".bad"), bad);
  }
}

}  // namespace
