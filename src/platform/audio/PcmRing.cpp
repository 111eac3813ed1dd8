#include "platform/audio/PcmRing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace pexon::platform::audio {

int PcmRing::init(std::uint32_t channels, std::uint32_t capacityFrames) {
  if (channels == 0 || capacityFrames == 0) return -EINVAL;
  const std::size_t samples = static_cast<std::size_t>(channels) * capacityFrames;
  std::unique_ptr<float[]> data(new (std::nothrow) float[samples]);
  if (!data) return -ENOMEM;
  std::memset(data.get(), 0, samples * sizeof(float));
  data_ = std::move(data);
  channels_ = channels;
  capacity_ = capacityFrames;
  reset();
  return 0;
}

void PcmRing::reset() {
  writePos_.store(0, std::memory_order_release);
  readPos_.store(0, std::memory_order_release);
}

std::uint32_t PcmRing::readableFrames() const {
  const std::uint64_t w = writePos_.load(std::memory_order_acquire);
  const std::uint64_t r = readPos_.load(std::memory_order_acquire);
  return static_cast<std::uint32_t>(w - r);
}

std::uint32_t PcmRing::writableFrames() const { return capacity_ - readableFrames(); }

std::uint32_t PcmRing::acquireWrite(std::uint32_t frames, float** region) {
  *region = nullptr;
  if (!data_) return 0;
  const std::uint64_t w = writePos_.load(std::memory_order_relaxed);
  const std::uint64_t r = readPos_.load(std::memory_order_acquire);
  const auto room = static_cast<std::uint32_t>(capacity_ - (w - r));
  const auto index = static_cast<std::uint32_t>(w % capacity_);
  const std::uint32_t n = std::min({frames, room, capacity_ - index});
  *region = data_.get() + static_cast<std::size_t>(index) * channels_;
  return n;
}

void PcmRing::commitWrite(std::uint32_t frames) {
  writePos_.store(writePos_.load(std::memory_order_relaxed) + frames, std::memory_order_release);
}

std::uint32_t PcmRing::acquireRead(std::uint32_t frames, const float** region) {
  *region = nullptr;
  if (!data_) return 0;
  const std::uint64_t r = readPos_.load(std::memory_order_relaxed);
  const std::uint64_t w = writePos_.load(std::memory_order_acquire);
  const auto avail = static_cast<std::uint32_t>(w - r);
  const auto index = static_cast<std::uint32_t>(r % capacity_);
  const std::uint32_t n = std::min({frames, avail, capacity_ - index});
  *region = data_.get() + static_cast<std::size_t>(index) * channels_;
  return n;
}

void PcmRing::commitRead(std::uint32_t frames) {
  readPos_.store(readPos_.load(std::memory_order_relaxed) + frames, std::memory_order_release);
}

std::uint32_t PcmRing::skip(std::uint32_t frames) {
  const std::uint32_t n = std::min(frames, readableFrames());
  if (n > 0) commitRead(n);
  return n;
}

std::uint32_t PcmRing::write(const float* frames, std::uint32_t count) {
  std::uint32_t done = 0;
  while (done < count) {
    float* region = nullptr;
    const std::uint32_t n = acquireWrite(count - done, &region);
    if (n == 0) break;
    std::memcpy(region, frames + static_cast<std::size_t>(done) * channels_,
                static_cast<std::size_t>(n) * channels_ * sizeof(float));
    commitWrite(n);
    done += n;
  }
  return done;
}

std::uint32_t PcmRing::read(float* out, std::uint32_t count) {
  std::uint32_t done = 0;
  while (done < count) {
    const float* region = nullptr;
    const std::uint32_t n = acquireRead(count - done, &region);
    if (n == 0) break;
    std::memcpy(out + static_cast<std::size_t>(done) * channels_, region,
                static_cast<std::size_t>(n) * channels_ * sizeof(float));
    commitRead(n);
    done += n;
  }
  return done;
}

}  // namespace pexon::platform::audio
