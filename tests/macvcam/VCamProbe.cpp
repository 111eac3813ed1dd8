// pexon-vcam-probe [--frames N] [--out DIR]: watches the virtual camera the way another
// application would. It finds the device by its UID on the camera host (PEXON_VCAM_HOST names
// another host), starts the source stream, prints one line per frame and, with --out, writes each
// frame as DIR/frame-<i>.yuv (luma rows, then interleaved chroma rows, packed). Exit 0 when done,
// 2 when the device is not found, 1 on any other failure.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "output/vcam/CameraPixels.h"
#include "platform/InstrumentedBuild.h"
#include "platform/vcam_host/VCamHost.h"

namespace host = pexon::vcam_host;

namespace {

// How long the probe waits for the next picture before it reports none; a sanitizer build
// composes many times slower.
constexpr auto kFrameWait = std::chrono::seconds(10) * pexon::platform::kSlowBuildFactor;

int Usage() {
  std::fprintf(stderr, "usage: pexon-vcam-probe [--frames N] [--out DIR]\n");
  return 1;
}

std::uint64_t PtsNs(const host::Time& t) {
  if (!t.valid() || t.value < 0) return 0;
  return std::uint64_t((unsigned __int128)std::uint64_t(t.value) * 1'000'000'000u / std::uint32_t(t.timescale));
}

bool WriteFrame(const std::filesystem::path& path, const pexon::soft::PixelBuffer& pb) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::uint32_t plane = 0; plane < pb.PlaneCount(); ++plane) {
    const std::size_t rowBytes =
        std::size_t(pb.PlaneWidth(plane)) * (pb.PixelFormat() == pexon::soft::kFourCC_BGRA ? 4 : plane == 0 ? 1 : 2);
    for (int y = 0; y < pb.PlaneHeight(plane); ++y) {
      out.write(reinterpret_cast<const char*>(pb.BaseAddress(plane) + std::size_t(y) * pb.BytesPerRow(plane)),
                std::streamsize(rowBytes));
    }
  }
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  long frames = 30;
  std::string outDir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      char* end = nullptr;
      frames = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || frames <= 0 || frames > 1'000'000) return Usage();
    } else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
      outDir = argv[++i];
    } else {
      return Usage();
    }
  }

  std::string error;
  auto client = host::Client::Connect(host::HostName(), &error);
  const host::ObjectId device = client ? client->FindDevice(pexon::mac_vcam::kDeviceUid) : 0;
  if (device == 0) {
    std::fprintf(stderr, "pexon-vcam-probe: device %s not found%s%s\n", pexon::mac_vcam::kDeviceUid,
                 error.empty() ? "" : ": ", error.c_str());
    return 2;
  }
  host::ObjectId source = 0;
  for (host::ObjectId id : client->ReadObjectList(device, host::kDeviceStreams)) {
    std::vector<std::uint8_t> dir;
    if (client->GetPropertyData(id, host::PropertyAddress{host::kStreamDirection}, 4, dir) == 0 && dir.size() == 4 &&
        dir[0] == 1) {
      source = id;
      break;
    }
  }
  if (source == 0) {
    std::fprintf(stderr, "pexon-vcam-probe: the device has no source stream\n");
    return 1;
  }

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::shared_ptr<host::SourceSample>> samples;
  client->OnSourceSample([&](std::shared_ptr<host::SourceSample> sample) {
    std::lock_guard lock(mutex);
    if (samples.size() < 8) samples.push_back(std::move(sample));  // a slow reader drops frames
    arrived.notify_one();
  });
  if (const std::int32_t status = client->StartStream(device, source); status != 0) {
    std::fprintf(stderr, "pexon-vcam-probe: starting the stream failed with status %d\n", status);
    return 1;
  }
  if (!outDir.empty()) std::filesystem::create_directories(outDir);
  int status = 0;
  for (long i = 0; i < frames; ++i) {
    std::shared_ptr<host::SourceSample> sample;
    {
      std::unique_lock lock(mutex);
      if (!arrived.wait_for(lock, kFrameWait, [&] { return !samples.empty() || !client->Alive(); }) ||
          samples.empty()) {
        std::fprintf(stderr, "pexon-vcam-probe: no frame arrived\n");
        status = 1;
        break;
      }
      sample = std::move(samples.front());
      samples.pop_front();
    }
    const auto& pb = *sample->pixelBuffer;
    std::printf("frame %ld %dx%d %s pts_ns=%llu discontinuity=%u\n", i, pb.Width(), pb.Height(),
                pexon::soft::FourCCText(pb.PixelFormat()).c_str(),
                static_cast<unsigned long long>(PtsNs(sample->presentationTime)), sample->discontinuity);
    std::fflush(stdout);
    if (!outDir.empty() &&
        !WriteFrame(std::filesystem::path(outDir) / ("frame-" + std::to_string(i) + ".yuv"), pb)) {
      std::fprintf(stderr, "pexon-vcam-probe: cannot write frame %ld\n", i);
      status = 1;
      break;
    }
  }
  client->StopStream(device, source);
  return status;
}
