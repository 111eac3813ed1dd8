// Finishing an hour-long part: the fragmented file written while it recorded becomes the regular
// MP4 (read back, rewritten with one moov, synced and renamed into place). Beside it, the floor:
// copying the same bytes into a new file, synced and renamed the same way. The part is one hour at
// 30 fps of synthetic H.264 packets at the recorder's 6.25 Mbit/s (a key frame every 2 s) with the
// real encoder headers, and AAC packets at the recorder's 256 kbit/s; it is written before the timing
// starts.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "recording/AudioEncodePipeline.h"
#include "recording/Mp4PartFile.h"
#include "recording/VideoEncoderCascade.h"

namespace {

namespace fs = std::filesystem;
using pexon::recording::Mp4PartFile;

constexpr int kFps = 30;
constexpr int kSeconds = 3600;
constexpr int kVideoBytes = 6250000 / 8 / kFps;
constexpr int kAudioBytes = pexon::recording::AudioEncodePipeline::kBitrateKbps * 1000 / 8 * 1024 / 48000;

fs::path ScratchDir() {
  auto dir = fs::temp_directory_path() / ("pexon-finalize-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

AVPacket* Packet(int stream, std::int64_t pts, std::int64_t duration, int size, bool key) {
  AVPacket* packet = av_packet_alloc();
  av_new_packet(packet, size);
  std::fill_n(packet->data, size, std::uint8_t{0xAA});
  if (stream == 0) {
    // One NAL unit in start-code form, as the encoder gives it.
    packet->data[0] = 0;
    packet->data[1] = 0;
    packet->data[2] = 0;
    packet->data[3] = 1;
    packet->data[4] = key ? 0x65 : 0x41;
  }
  packet->stream_index = stream;
  packet->pts = pts;
  packet->dts = pts;
  packet->duration = duration;
  if (key) packet->flags |= AV_PKT_FLAG_KEY;
  return packet;
}

// The hour-long part as the recorder leaves it when it stops: fragmented, finished and closed.
// Its streams are the recorder's own: the encoder cascade's H.264 and the AAC pipeline's.
std::unique_ptr<Mp4PartFile> WriteHourLongPart(const fs::path& path, std::int64_t* bytes) {
  std::string error;
  std::unique_ptr<Mp4PartFile> file = Mp4PartFile::Create(path.string(), &error);
  pexon::recording::VideoEncoderCascade::Result video = pexon::recording::VideoEncoderCascade::Open({1920, 1080, kFps, ""});
  if (file == nullptr || video.context == nullptr) return nullptr;
  AVStream* st = avformat_new_stream(file->container(), nullptr);
  avcodec_parameters_from_context(st->codecpar, video.context);
  st->time_base = video.context->time_base;
  avcodec_free_context(&video.context);
  pexon::recording::AudioEncodePipeline audio;
  if (!audio.Init(file->container(), pexon::recording::AudioEncodePipeline::Config{})) return nullptr;
  if (file->WriteHeader() < 0) return nullptr;
  std::int64_t soundAt = 0;
  for (std::int64_t frame = 0; frame < std::int64_t{kFps} * kSeconds; ++frame) {
    const std::int64_t videoUs = frame * 1000000 / kFps;
    if (file->WritePacket(Packet(0, videoUs, 1000000 / kFps, kVideoBytes, frame % (2 * kFps) == 0)) < 0) return nullptr;
    while (soundAt * 1000000 < (videoUs + 1000000 / kFps) * 48000) {
      if (file->WritePacket(Packet(1, soundAt, 1024, kAudioBytes, true)) < 0) return nullptr;
      soundAt += 1024;
    }
  }
  if (file->WriteTrailer() < 0) return nullptr;
  file->Close();
  *bytes = static_cast<std::int64_t>(fs::file_size(path));
  return file;
}

void BM_FinalizeHourLongPart(benchmark::State& state) {
  const fs::path dir = ScratchDir();
  const fs::path path = dir / "recording.mp4";
  for (auto _ : state) {
    state.PauseTiming();
    std::int64_t bytes = 0;
    std::unique_ptr<Mp4PartFile> file = WriteHourLongPart(path, &bytes);
    if (file == nullptr) {
      state.SkipWithError("the hour-long part could not be written");
      break;
    }
    state.counters["part_bytes"] = static_cast<double>(bytes);
    state.ResumeTiming();
    std::string why;
    if (file->ConvertToRegular(&why) < 0) {
      state.SkipWithError(why.c_str());
      break;
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_FinalizeHourLongPart)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The floor: the same bytes copied into a new file, synced and renamed over the old one.
void BM_CopyHourLongPart(benchmark::State& state) {
  const fs::path dir = ScratchDir();
  const fs::path path = dir / "recording.mp4";
  const fs::path copy = dir / ".recording.mp4.tmp";
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    state.PauseTiming();
    std::int64_t bytes = 0;
    if (WriteHourLongPart(path, &bytes) == nullptr) {
      state.SkipWithError("the hour-long part could not be written");
      break;
    }
    state.counters["part_bytes"] = static_cast<double>(bytes);
    state.ResumeTiming();
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    for (ssize_t n = 0; ok && (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
      ok = ::write(out, buffer.data(), static_cast<std::size_t>(n)) == n;
    }
    ok = ok && ::fsync(out) == 0;
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    ok = ok && std::rename(copy.c_str(), path.c_str()) == 0;
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      ::fsync(folder);
      ::close(folder);
    }
    if (!ok) {
      state.SkipWithError("the copy failed");
      break;
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_CopyHourLongPart)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
