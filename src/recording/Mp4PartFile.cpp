/*
 * Writes one recording part as a fragmented MP4 through a custom AVIO sink, and can later remux it
 * into a regular MP4 or repair a part left unfinished. The muxer's bytes collect in pending_
 * through OnWrite; after each header, packet or trailer call, Commit writes them to the descriptor
 * with every moof hidden as "free" until the whole run is on disk, and a thread started by
 * WriteHeader fdatasyncs newly committed bytes about once a second. The calls go Create,
 * WriteHeader, WritePacket for each packet, WriteTrailer, then optionally ConvertToRegular. The
 * first failure is latched, later header, packet and trailer calls return it, and Close truncates
 * the file back to the last committed byte. RepairUnfinishedPart walks the top-level boxes of a
 * file left behind, restores hidden fragments and cuts a torn tail.
 */
#include "recording/Mp4PartFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/Threads.h"
#include "recording/FfmpegErrors.h"
#include "util/DurableFile.h"

namespace pexon::recording {

namespace fs = std::filesystem;

namespace {

// Size of the AVIO buffer; it only sets how often OnWrite runs, since everything OnWrite receives
// waits in pending_ until Commit.
constexpr int kIoBufferBytes = 1 << 16;
// SyncLoop wakes at most this often, so committed bytes may stay unsynced for about a second.
constexpr auto kSyncEvery = std::chrono::seconds(1);
// Packets read ahead of the one the rewrite needs, per stream: far more than one fragment holds.
constexpr std::size_t kMaxReadAhead = 1u << 16;

// MP4 box sizes are big-endian: bytes 00 00 00 18 give 24.
std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Reads the 64-bit size that follows a box header whose 32-bit size is 1.
std::uint64_t Be64(const std::uint8_t* p) { return (std::uint64_t{Be32(p)} << 32) | Be32(p + 4); }

// Falls back to EIO when errno is 0, so a failed call can never come back as 0, which means
// success.
int ErrnoError() { return AVERROR(errno != 0 ? errno : EIO); }

// Loops over short writes and retries on EINTR; a write of 0 bytes counts as EIO so the loop
// cannot spin forever.
int WriteWhole(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError();
    if (n == 0) return AVERROR(EIO);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// One top-level box of a file: where it starts, its whole size (header included) and its type.
struct Box {
  std::uint64_t at = 0;
  std::uint64_t size = 0;
  char type[5] = {0, 0, 0, 0, 0};
  std::uint64_t end() const { return at + size; }
  bool is(const char* name) const { return std::memcmp(type, name, 4) == 0; }
};

// The box at `at`, when its header is readable and it fits in a file of `fileSize` bytes.
std::optional<Box> ReadBox(int fd, std::uint64_t at, std::uint64_t fileSize) {
  // Sixteen bytes, room for the 8-byte header plus a 64-bit size.
  std::uint8_t header[16];
  if (at + 8 > fileSize || ::pread(fd, header, 8, static_cast<off_t>(at)) != 8) return std::nullopt;
  Box box;
  box.at = at;
  box.size = Be32(header);
  std::memcpy(box.type, header + 4, 4);
  // A size of 1 means a 64-bit size follows the type; a size of 0 means the box runs to the end of
  // the file.
  if (box.size == 1) {
    if (at + 16 > fileSize || ::pread(fd, header + 8, 8, static_cast<off_t>(at + 8)) != 8) return std::nullopt;
    box.size = Be64(header + 8);
  } else if (box.size == 0) {
    box.size = fileSize - at;
  }
  // Rejects a size smaller than a header and a box past the file's end: with at=100 and
  // fileSize=1000, a size of 1200 fails. fileSize - at cannot underflow because at + 8 <= fileSize
  // was checked.
  if (box.size < 8 || box.size > fileSize - at) return std::nullopt;
  return box;
}

// Whether the payload of `box` starts with a child box of type `child`.
bool StartsWithChild(int fd, const Box& box, const char* child) {
  std::uint8_t header[8];
  // Under 16 bytes the payload cannot hold a child header; the child's type is at box.at + 12.
  if (box.size < 16 || ::pread(fd, header, 8, static_cast<off_t>(box.at + 8)) != 8) return false;
  return std::memcmp(header + 4, child, 4) == 0;
}

// Whether the movie box has a child of type `child` (a fragmented file's moov holds "mvex").
bool HasChild(int fd, const Box& box, const char* child) {
  // Reading children bounded by box.end() keeps a damaged child from being taken as reaching past
  // its parent.
  for (std::uint64_t at = box.at + 8; at + 8 <= box.end();) {
    const std::optional<Box> inner = ReadBox(fd, at, box.end());
    if (!inner) return false;
    if (inner->is(child)) return true;
    at = inner->end();
  }
  return false;
}

// A length-prefixed H.264 packet (as the MP4 muxer stores it) back to the start-code form the
// encoder gave it, so that the muxer makes the same bytes of it a second time.
bool ToStartCodes(AVPacket* packet) {
  // The bytes are rewritten in place, and a demuxed packet may share its buffer.
  if (av_packet_make_writable(packet) < 0) return false;
  std::uint8_t* data = packet->data;
  const std::size_t size = static_cast<std::size_t>(packet->size);
  // Each NAL unit is a 4-byte big-endian length and its payload; 00 00 00 05 plus 5 bytes becomes
  // 00 00 00 01 plus the same 5 bytes, and `at` moves on by 9. The size never changes, since both
  // prefixes are 4 bytes.
  for (std::size_t at = 0; at < size;) {
    if (size - at < 4) return false;
    const std::uint32_t length = Be32(data + at);
    if (length > size - at - 4) return false;
    data[at] = 0;
    data[at + 1] = 0;
    data[at + 2] = 0;
    data[at + 3] = 1;
    at += 4 + length;
  }
  return true;
}

// Extradata opening with a 3- or 4-byte start code marks a stream whose packets the encoder gave
// in start-code form, while the file holds them length-prefixed; ConvertToRegular converts those
// back before remuxing.
bool StartCodeExtradata(const AVCodecParameters* p) {
  if (p->codec_id != AV_CODEC_ID_H264 || p->extradata == nullptr || p->extradata_size < 4) return false;
  const std::uint8_t* e = p->extradata;
  return e[0] == 0 && e[1] == 0 && (e[2] == 1 || (e[2] == 0 && e[3] == 1));
}

}  // namespace

Mp4PartFile::Mp4PartFile(std::string path) : path_(std::move(path)) {}

std::unique_ptr<Mp4PartFile> Mp4PartFile::Create(const std::string& path, std::string* error) {
  std::unique_ptr<Mp4PartFile> file(new Mp4PartFile(path));
  int ret = avformat_alloc_output_context2(&file->container_, nullptr, "mp4", path.c_str());
  if (ret < 0 || file->container_ == nullptr) {
    *error = "Failed to create output context: " + AvErrorText(ret < 0 ? ret : AVERROR_UNKNOWN);
    return nullptr;
  }
  // O_TRUNC empties any file already at this path.
  file->fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file->fd_ < 0) {
    *error = "Failed to open output file: " + AvErrorText(ErrnoError());
    return nullptr;
  }
  // The new entry survives a power loss once the first fragment does.
  const fs::path folder = fs::path(path).parent_path();
  pexon::telemetry::durable::SyncDirectory(folder.empty() ? fs::path(".") : folder);
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
  if (buffer != nullptr) {
    // There is no seek callback, so the muxer cannot go back to patch earlier bytes; the
    // fragmented movflags set in WriteHeader let it write forward only.
    file->io_ = avio_alloc_context(buffer, kIoBufferBytes, 1, file.get(), nullptr, &Mp4PartFile::OnWrite, nullptr);
  }
  if (file->io_ == nullptr) {
    av_free(buffer);
    *error = "Failed to open output file: " + AvErrorText(AVERROR(ENOMEM));
    return nullptr;
  }
  file->container_->pb = file->io_;
  // Marks pb as the caller's, so avformat does not close it; the destructor frees it.
  file->container_->flags |= AVFMT_FLAG_CUSTOM_IO;
  return file;
}

// Close comes first, so the sync thread is joined and the descriptor closed before the context and
// buffers it uses are freed.
Mp4PartFile::~Mp4PartFile() {
  Close();
  if (container_ != nullptr) avformat_free_context(container_);
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  for (StreamCopy& copy : streams_) {
    avcodec_parameters_free(&copy.parameters);
    av_dict_free(&copy.metadata);
  }
}

// Never fails: disk errors only show up in Commit, which writes what this gathered.
int Mp4PartFile::OnWrite(void* opaque, std::uint8_t* data, int size) {
  auto* self = static_cast<Mp4PartFile*>(opaque);
  if (size > 0) self->pending_.insert(self->pending_.end(), data, data + size);
  return size;
}

// Only the first error is kept and returned: Fail(ENOSPC) then Fail(EIO) both return ENOSPC.
int Mp4PartFile::Fail(int error) {
  int expected = 0;
  failure_.compare_exchange_strong(expected, error);
  return failure_.load();
}

// What the muxer wrote during one call is a run of whole top-level boxes. Each fragment's moof is
// written as "free" and renamed only once the write is complete, so a torn fragment stays hidden.
int Mp4PartFile::Commit() {
  if (pending_.empty()) return 0;
  if (fd_ < 0) {
    pending_.clear();
    return AVERROR(EBADF);
  }
  // committed_ is the end of everything written so far, so pending_[0] lands at file offset base.
  const std::int64_t base = committed_.load();
  std::vector<std::int64_t> hidden;
  for (std::size_t at = 0; at + 8 <= pending_.size();) {
    const std::uint32_t size = Be32(&pending_[at]);
    if (size < 8 || size > pending_.size() - at) break;
    if (std::memcmp(&pending_[at + 4], "moof", 4) == 0) {
      std::memcpy(&pending_[at + 4], "free", 4);
      // Keeps the file offset of the type field: with base 1000 and a moof at 24, "moof" is
      // written back at 1028.
      hidden.push_back(base + static_cast<std::int64_t>(at) + 4);
    }
    at += size;
  }
  const std::size_t size = pending_.size();
  const int ret = WriteWhole(fd_, pending_.data(), size);
  // Cleared even on failure, so the same bytes are never written twice.
  pending_.clear();
  if (ret < 0) return ret;
  // Names are restored only after the whole run is written; a stop in between leaves "free" boxes
  // starting with mfhd, which RepairUnfinishedPart turns back into moofs.
  for (const std::int64_t typeAt : hidden) {
    if (::pwrite(fd_, "moof", 4, typeAt) != 4) return ErrnoError();
  }
  // Advances only when every write succeeded; Close truncates to this value after a failure.
  committed_.store(base + static_cast<std::int64_t>(size));
  return 0;
}

int Mp4PartFile::WriteHeader() {
  if (const int failed = failure_.load()) return failed;
  // Snapshots each stream's parameters, so ConvertToRegular can build identical streams in the
  // regular file.
  for (unsigned i = 0; i < container_->nb_streams; ++i) {
    const AVStream* st = container_->streams[i];
    StreamCopy copy;
    copy.parameters = avcodec_parameters_alloc();
    if (copy.parameters == nullptr || avcodec_parameters_copy(copy.parameters, st->codecpar) < 0) {
      avcodec_parameters_free(&copy.parameters);
      return Fail(AVERROR(ENOMEM));
    }
    copy.timeBase = st->time_base;
    copy.avgFrameRate = st->avg_frame_rate;
    copy.sampleAspectRatio = st->sample_aspect_ratio;
    copy.disposition = st->disposition;
    av_dict_copy(&copy.metadata, st->metadata, 0);
    streams_.push_back(copy);
  }
  AVDictionary* options = nullptr;
  // empty_moov writes the movie box at the start without media, frag_keyframe starts fragments at
  // keyframes, and default_base_moof makes each fragment's offsets relative to its own moof.
  av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  av_dict_set_int(&options, "frag_duration", kFragmentUs, 0);
  const int ret = avformat_write_header(container_, &options);
  av_dict_free(&options);
  if (ret < 0) return Fail(ret);
  headerWritten_ = true;
  // Pushes the AVIO buffer into OnWrite so Commit sees every header byte.
  avio_flush(io_);
  if (const int committed = Commit(); committed < 0) return Fail(committed);
  // The sync thread starts only once the header is committed; Close stops and joins it.
  syncThread_ = std::thread([this] { SyncLoop(); });
  return 0;
}

void Mp4PartFile::Note(const AVPacket* packet) {
  // Once one packet fails to fit, notes are never taken again and ConvertToRegular answers E2BIG.
  if (!notesComplete_) return;
  const bool fits = noted_.size() < kMaxNotedPackets && packet->pts != AV_NOPTS_VALUE &&
                    packet->dts != AV_NOPTS_VALUE && packet->pts - packet->dts >= INT32_MIN &&
                    packet->pts - packet->dts <= INT32_MAX && packet->duration >= INT32_MIN &&
                    packet->duration <= INT32_MAX && packet->size >= 0 && packet->stream_index >= 0 &&
                    packet->stream_index < static_cast<int>(streams_.size()) && packet->stream_index <= 255;
  if (!fits) {
    notesComplete_ = false;
    // Swapping with an empty deque releases the memory, which clear would keep.
    std::deque<Noted>().swap(noted_);
    return;
  }
  // Stores dts as its distance behind pts; ConvertToRegular rebuilds it as pts - dtsBehind.
  noted_.push_back(Noted{packet->pts, static_cast<std::int32_t>(packet->pts - packet->dts),
                         static_cast<std::int32_t>(packet->duration), static_cast<std::uint32_t>(packet->size),
                         static_cast<std::uint8_t>(packet->stream_index), static_cast<std::uint8_t>(packet->flags)});
}

int Mp4PartFile::WritePacket(AVPacket* packet) {
  // The packet is unreferenced here so the caller's packet ends consumed, as a successful write
  // leaves it.
  if (const int failed = failure_.load()) {
    av_packet_unref(packet);
    return failed;
  }
  // Notes follow submission order; the muxer may interleave streams differently, which is why
  // ConvertToRegular matches packets in per-stream queues.
  Note(packet);
  const int ret = av_interleaved_write_frame(container_, packet);
  avio_flush(io_);
  // Commit runs even after a failed write so the bytes the muxer did produce reach the file; the
  // write error is latched first.
  const int committed = Commit();
  if (ret < 0) return Fail(ret);
  if (committed < 0) return Fail(committed);
  return 0;
}

int Mp4PartFile::WriteTrailer() {
  if (const int failed = failure_.load()) return failed;
  // Without a header nothing is written and trailerWritten_ stays false, so ConvertToRegular
  // refuses the part.
  if (!headerWritten_) return 0;
  const int ret = av_write_trailer(container_);
  avio_flush(io_);
  const int committed = Commit();
  if (ret < 0) return Fail(ret);
  if (committed < 0) return Fail(committed);
  trailerWritten_ = true;
  return 0;
}

void Mp4PartFile::SyncLoop() {
  pexon::platform::NameCurrentThread("recording-sync", false);
  std::int64_t synced = 0;
  std::unique_lock lock(syncMutex_);
  while (!syncStop_) {
    syncWake_.wait_for(lock, kSyncEvery, [this] { return syncStop_; });
    const std::int64_t now = committed_.load();
    // Skips the sync when nothing was committed since the last one.
    if (syncStop_ || now == synced) continue;
    // The lock is released during fdatasync, so StopSync waits only for the sync already running.
    lock.unlock();
    // Data the disk did not take is a failed write like any other.
    if (::fdatasync(fd_) != 0 && errno != EINVAL) Fail(ErrnoError());
    // Bytes committed while the sync ran are synced in the next round.
    synced = now;
    lock.lock();
  }
}

void Mp4PartFile::StopSync() {
  {
    // Setting the flag under the mutex keeps the wait's predicate from missing it.
    std::lock_guard lock(syncMutex_);
    syncStop_ = true;
  }
  syncWake_.notify_all();
  if (syncThread_.joinable()) syncThread_.join();
}

void Mp4PartFile::Close() {
  // Runs once; both the destructor and ConvertToRegular call it.
  if (closed_) return;
  closed_ = true;
  StopSync();
  if (fd_ < 0) return;
  if (failure_.load() != 0) {
    // What a failed write left after the last whole fragment goes; on a full disk that is space too.
    while (::ftruncate(fd_, committed_.load()) != 0 && errno == EINTR) {
    }
  }
  if (::fdatasync(fd_) != 0 && errno != EINVAL) Fail(ErrnoError());
  ::close(fd_);
  fd_ = -1;
}

// "/r/part1.mp4" gives "/r/.part1.mp4.tmp": a hidden file in the same folder as the target.
fs::path Mp4PartFile::ConversionPath(const fs::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".tmp");
}

int Mp4PartFile::ConvertToRegular(std::string* why) {
  if (!trailerWritten_ || failure_.load() != 0) {
    *why = "the part was not finished";
    return AVERROR(EINVAL);
  }
  if (!notesComplete_) {
    *why = "the part is too long to rewrite";
    return AVERROR(E2BIG);
  }
  Close();
  const fs::path target = path_;
  const fs::path temporary = ConversionPath(target);
  AVFormatContext* in = nullptr;
  AVFormatContext* out = nullptr;
  AVPacket* read = av_packet_alloc();
  std::vector<std::deque<AVPacket*>> queued(streams_.size());
  // The only exit: frees queued packets, the read packet and both contexts, and on failure removes
  // the temporary file and sets the reason.
  const auto finish = [&](int ret, std::string reason) {
    for (auto& queue : queued) {
      for (AVPacket* p : queue) av_packet_free(&p);
    }
    av_packet_free(&read);
    avformat_close_input(&in);
    if (out != nullptr) {
      if (out->pb != nullptr) avio_closep(&out->pb);
      avformat_free_context(out);
    }
    if (ret < 0) {
      std::error_code ec;
      fs::remove(temporary, ec);
      *why = std::move(reason);
    }
    return ret;
  };
  if (read == nullptr) return finish(AVERROR(ENOMEM), "out of memory");

  int ret = avformat_open_input(&in, path_.c_str(), nullptr, nullptr);
  if (ret < 0) return finish(ret, "the fragmented file did not open: " + AvErrorText(ret));
  if (in->nb_streams != streams_.size()) return finish(AVERROR_INVALIDDATA, "the fragmented file lost a stream");
  ret = avformat_alloc_output_context2(&out, nullptr, "mp4", temporary.c_str());
  if (ret < 0 || out == nullptr) return finish(ret < 0 ? ret : AVERROR_UNKNOWN, "no MP4 muxer");
  std::vector<bool> startCodes;
  for (const StreamCopy& copy : streams_) {
    AVStream* st = avformat_new_stream(out, nullptr);
    if (st == nullptr || avcodec_parameters_copy(st->codecpar, copy.parameters) < 0) {
      return finish(AVERROR(ENOMEM), "out of memory");
    }
    st->time_base = copy.timeBase;
    st->avg_frame_rate = copy.avgFrameRate;
    st->sample_aspect_ratio = copy.sampleAspectRatio;
    st->disposition = copy.disposition;
    av_dict_copy(&st->metadata, copy.metadata, 0);
    startCodes.push_back(StartCodeExtradata(copy.parameters));
  }
  ret = avio_open(&out->pb, temporary.c_str(), AVIO_FLAG_WRITE);
  if (ret < 0) return finish(ret, "the regular file could not be created: " + AvErrorText(ret));
  ret = avformat_write_header(out, nullptr);
  if (ret < 0) return finish(ret, "writing the regular file failed: " + AvErrorText(ret));
  // Noted timestamps are in the fragmented file's muxer time bases, so they carry over unchanged
  // only when the new muxer chose the same ones.
  for (unsigned i = 0; i < out->nb_streams; ++i) {
    if (av_cmp_q(out->streams[i]->time_base, container_->streams[i]->time_base) != 0) {
      return finish(AVERROR_BUG, "the regular file's time bases differ from the fragmented one's");
    }
  }

  // Notes are in write order; for each, packets are read until the note's stream has one, and
  // packets of other streams wait in their queues, at most kMaxReadAhead each.
  for (const Noted& note : noted_) {
    std::deque<AVPacket*>& queue = queued[note.stream];
    while (queue.empty()) {
      ret = av_read_frame(in, read);
      if (ret < 0) return finish(ret, "the fragmented file ended before its last packet: " + AvErrorText(ret));
      const int index = read->stream_index;
      if (index < 0 || index >= static_cast<int>(queued.size()) || queued[index].size() >= kMaxReadAhead) {
        av_packet_unref(read);
        return finish(AVERROR_INVALIDDATA, "the fragmented file's packets are out of order");
      }
      AVPacket* copy = av_packet_alloc();
      if (copy == nullptr) return finish(AVERROR(ENOMEM), "out of memory");
      av_packet_move_ref(copy, read);
      queued[index].push_back(copy);
    }
    AVPacket* packet = queue.front();
    queue.pop_front();
    // Start-code streams must convert cleanly; other streams must keep the noted size.
    const bool same = startCodes[note.stream] ? ToStartCodes(packet) : packet->size == static_cast<int>(note.size);
    if (!same) {
      av_packet_free(&packet);
      return finish(AVERROR_INVALIDDATA, "a packet of the fragmented file differs from the one written");
    }
    // Timing and flags come from the notes, so the regular file gets the values the encoder gave
    // rather than those read back.
    av_packet_free_side_data(packet);
    packet->pts = note.pts;
    packet->dts = note.pts - note.dtsBehind;
    packet->duration = note.duration;
    packet->flags = note.flags;
    packet->stream_index = note.stream;
    packet->pos = -1;
    ret = av_interleaved_write_frame(out, packet);
    av_packet_free(&packet);
    if (ret < 0) return finish(ret, "writing the regular file failed: " + AvErrorText(ret));
  }
  ret = av_write_trailer(out);
  if (ret < 0) return finish(ret, "writing the regular file failed: " + AvErrorText(ret));
  ret = avio_closep(&out->pb);
  if (ret < 0) return finish(ret, "writing the regular file failed: " + AvErrorText(ret));
  if (!pexon::telemetry::durable::Replace(temporary, target)) {
    return finish(AVERROR(EIO), "the regular file could not take the fragmented one's place");
  }
  return finish(0, {});
}

PartRepair RepairUnfinishedPart(const fs::path& file) {
  // Opened for writing because hidden fragments are renamed and a torn tail cut in place.
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return PartRepair::NotPlayable;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return PartRepair::NotPlayable;
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Syncs before closing so renames and truncation reach the disk.
  const auto done = [fd](PartRepair result) {
    ::fdatasync(fd);
    ::close(fd);
    return result;
  };
  // A playable part starts with ftyp.
  const std::optional<Box> ftyp = ReadBox(fd, 0, size);
  if (!ftyp || !ftyp->is("ftyp")) return done(PartRepair::NotPlayable);
  const std::optional<Box> moov = ReadBox(fd, ftyp->end(), size);
  if (!moov || !moov->is("moov")) {
    // A regular file keeps its movie box after the media.
    for (std::optional<Box> box = ftyp; box; box = ReadBox(fd, box->end(), size)) {
      if (box->is("moov")) return done(PartRepair::Regular);
    }
    return done(PartRepair::NotPlayable);
  }
  // A movie box without mvex is not fragmented.
  if (!HasChild(fd, *moov, "mvex")) return done(PartRepair::Regular);

  std::uint64_t whole = moov->end();
  int fragments = 0;
  bool restored = false;
  // A fragment counts only as a moof, or a hidden "free" starting with mfhd, followed directly by
  // its mdat; `whole` moves past complete pairs only, and an mfra box ends the scan inside it.
  for (std::optional<Box> box = ReadBox(fd, whole, size); box; box = ReadBox(fd, whole, size)) {
    if (box->is("mfra")) {
      whole = box->end();
      break;
    }
    const bool moof = box->is("moof");
    const bool hidden = box->is("free") && StartsWithChild(fd, *box, "mfhd");
    if (!moof && !hidden) break;
    const std::optional<Box> mdat = ReadBox(fd, box->end(), size);
    if (!mdat || !mdat->is("mdat")) break;
    if (hidden) {
      if (::pwrite(fd, "moof", 4, static_cast<off_t>(box->at + 4)) != 4) break;
      restored = true;
    }
    whole = mdat->end();
    ++fragments;
  }
  // Anything after the last whole fragment goes: with size 5000 and whole 4200, the file is cut to
  // 4200.
  const bool cut = whole < size;
  if (cut && ::ftruncate(fd, static_cast<off_t>(whole)) != 0) return done(PartRepair::NotPlayable);
  // Checked after the cut, so a part with no whole fragment is also left holding only its header
  // boxes.
  if (fragments == 0) return done(PartRepair::NoMedia);
  // Whole only when nothing was renamed or cut.
  return done(cut || restored ? PartRepair::Cut : PartRepair::Whole);
}

}  // namespace pexon::recording
