#pragma once
// The file one recorded part is written into.
//
// While the part records, the file is a fragmented MP4: a header whose movie box holds no samples,
// then a fragment (moof + mdat) at each key frame and at least every second. Whatever reached the
// file therefore plays, up to its last whole fragment, even when the engine is killed or the
// machine loses power mid-part. A fragment is written whole with its moof typed "free" and gets its
// real type back only once its last byte is in the file, so a fragment torn by a kill stays
// invisible to players; a sync thread flushes the file to the disk every second.
//
// The timing of every packet is noted as it is written. When the part ends normally the file is
// rewritten from those notes as the regular MP4 a direct write of the same packets makes (one moov,
// after the media), into a hidden file beside it that is then renamed over it.
//
// The first failed write sticks: nothing more is written, every later call returns that failure,
// and closing cuts the file back to its last whole fragment.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace pexon::recording {

class Mp4PartFile {
 public:
  // A fragment is cut at each key frame and at least this often.
  static constexpr std::int64_t kFragmentUs = 1000000;
  // Packets whose timing is kept for the rewrite (about 14 hours of a part); a longer part keeps
  // its fragmented form.
  static constexpr std::size_t kMaxNotedPackets = 4u << 20;

  // The muxer for `path`, whose file is created (emptied) now. Null, with the reason in `error`
  // ("Failed to create output context: ..." or "Failed to open output file: ..."), on failure.
  static std::unique_ptr<Mp4PartFile> Create(const std::string& path, std::string* error);
  ~Mp4PartFile();
  Mp4PartFile(const Mp4PartFile&) = delete;
  Mp4PartFile& operator=(const Mp4PartFile&) = delete;

  // The container: streams are added to it before WriteHeader.
  AVFormatContext* container() const { return container_; }
  const std::string& path() const { return path_; }

  // Each returns 0 or a negative FFmpeg error; after the first failure, that failure.
  int WriteHeader();
  // Takes the packet's data, as av_interleaved_write_frame does; timestamps in its stream's base.
  int WritePacket(AVPacket* packet);
  int WriteTrailer();
  int failure() const { return failure_.load(); }

  // Stops the sync thread, flushes the file to the disk and closes it; after a failure the file is
  // first cut back to its last whole fragment. Later calls do nothing.
  void Close();

  // After WriteTrailer and Close: replaces the file by the regular MP4 of the same packets. 0, or a
  // negative FFmpeg error with the reason in `why`; the fragmented file then stays as it is.
  int ConvertToRegular(std::string* why);

  // The hidden file a conversion writes before it is renamed over `path`.
  static std::filesystem::path ConversionPath(const std::filesystem::path& path);

 private:
  struct Noted {
    std::int64_t pts = 0;
    std::int32_t dtsBehind = 0;  // pts - dts
    std::int32_t duration = 0;
    std::uint32_t size = 0;
    std::uint8_t stream = 0;
    std::uint8_t flags = 0;
  };
  struct StreamCopy {
    AVCodecParameters* parameters = nullptr;
    AVRational timeBase{0, 1};
    AVRational avgFrameRate{0, 1};
    AVRational sampleAspectRatio{0, 1};
    int disposition = 0;
    AVDictionary* metadata = nullptr;
  };

  explicit Mp4PartFile(std::string path);
  static int OnWrite(void* opaque, std::uint8_t* data, int size);
  int Commit();
  int Fail(int error);
  void Note(const AVPacket* packet);
  void SyncLoop();
  void StopSync();

  std::string path_;
  AVFormatContext* container_ = nullptr;
  AVIOContext* io_ = nullptr;
  int fd_ = -1;
  std::vector<std::uint8_t> pending_;
  std::atomic<std::int64_t> committed_{0};
  std::atomic<int> failure_{0};
  bool headerWritten_ = false;
  bool trailerWritten_ = false;
  bool closed_ = false;
  std::vector<StreamCopy> streams_;
  std::deque<Noted> noted_;
  bool notesComplete_ = true;

  std::mutex syncMutex_;
  std::condition_variable syncWake_;
  bool syncStop_ = false;
  std::thread syncThread_;
};

// What start-up found in a part file that an earlier run left unfinished.
enum class PartRepair {
  Regular,       // a regular MP4: nothing to do
  Whole,         // fragmented and whole: plays as it is
  Cut,           // a torn or hidden tail was cut; plays up to its last whole fragment
  NoMedia,       // the header was written but no fragment: nothing to play
  NotPlayable,   // missing, or not a part file this recorder writes: left as it is
};

// Makes a part file left by a crash playable: cuts what follows its last whole fragment, giving a
// whole fragment hidden by an interrupted write its type back first. Touches only files that
// start with an "ftyp" box followed by a movie box.
PartRepair RepairUnfinishedPart(const std::filesystem::path& file);

}  // namespace pexon::recording
