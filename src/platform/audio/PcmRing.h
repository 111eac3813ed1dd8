#pragma once
// A lock-free single-producer single-consumer ring of interleaved float frames. The writer and
// the reader each work on contiguous regions (acquire, fill or drain, commit); positions cross
// threads with release on commit and acquire on read. Nothing is allocated after `init`.
#include <atomic>
#include <cstdint>
#include <memory>

namespace pexon::platform::audio {

class PcmRing {
 public:
  PcmRing() = default;
  PcmRing(const PcmRing&) = delete;
  PcmRing& operator=(const PcmRing&) = delete;

  // Allocates room for `capacityFrames` frames of `channels` floats. 0, or -EINVAL / -ENOMEM.
  int init(std::uint32_t channels, std::uint32_t capacityFrames);
  bool initialised() const { return data_ != nullptr; }
  // Empties the ring. Only while neither side is using it.
  void reset();

  std::uint32_t channels() const { return channels_; }
  std::uint32_t capacityFrames() const { return capacity_; }

  std::uint32_t readableFrames() const;
  std::uint32_t writableFrames() const;

  // Writer: up to `frames` frames of contiguous room at the write position (fewer at the end of
  // the buffer); `region` points at it. Commit what was filled.
  std::uint32_t acquireWrite(std::uint32_t frames, float** region);
  void commitWrite(std::uint32_t frames);

  // Reader: up to `frames` contiguous readable frames at the read position.
  std::uint32_t acquireRead(std::uint32_t frames, const float** region);
  void commitRead(std::uint32_t frames);

  // Reader: drops up to `frames` frames from the front; returns how many were dropped.
  std::uint32_t skip(std::uint32_t frames);

  // Convenience over acquire/commit: copies as many frames as fit (or are readable), in as many
  // pieces as the wrap needs. Returns the frames copied.
  std::uint32_t write(const float* frames, std::uint32_t count);
  std::uint32_t read(float* out, std::uint32_t count);

 private:
  std::unique_ptr<float[]> data_;
  std::uint32_t channels_ = 0;
  std::uint32_t capacity_ = 0;
  alignas(64) std::atomic<std::uint64_t> writePos_{0};
  alignas(64) std::atomic<std::uint64_t> readPos_{0};
};

}  // namespace pexon::platform::audio
