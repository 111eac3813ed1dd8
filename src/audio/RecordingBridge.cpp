/*
 * Moves the record mix from the mixer thread to a callback on its own thread through a PcmRing,
 * paired with a positions array indexed in step with the ring. start resets the counters and
 * indices, creates a fresh ring, stores the callback, launches the thread and opens a new session
 * number; writeRecordBus accepts only blocks tagged with that number. The thread delivers blocks
 * of 480 frames, splitting them wherever positions are not consecutive. stop closes the session,
 * joins the thread after it drains the ring, then drops the callback and ring. Frames the ring
 * cannot hold are counted as dropped.
 */
#include "audio/RecordingBridge.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "logging/Log.h"
#include "platform/Threads.h"

namespace pexon::audio {

namespace {
constexpr int kChannels = 2;
}

// positions_ is allocated once, zeroed and sized to the ring, and it is reused by every session.
RecordingBridge::RecordingBridge() : positions_(new std::int64_t[kRingFrames]()) {}

RecordingBridge::~RecordingBridge() { stop(); }

bool RecordingBridge::start(Callback callback, std::int64_t recordStartHostUs) {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  // lifecycleMutex_ serialises start and stop, and a start while running fails without changing
  // anything.
  if (running_.load(std::memory_order_acquire)) {
    PEXON_WARN("audio", "[RecordingBridge] Already running");
    return false;
  }
  recordStartHostUs_ = recordStartHostUs;
  droppedFrames_.store(0, std::memory_order_release);
  sessionFrames_ = 0;
  writeIndex_.store(0, std::memory_order_release);
  readIndex_.store(0, std::memory_order_release);
  auto ring = std::make_unique<platform::audio::PcmRing>();
  // On failure this returns before the callback, the thread or the session are touched, so
  // running_ stays false.
  if (ring->init(kChannels, kRingFrames) != 0) {
    PEXON_ERROR("audio", "[RecordingBridge] Record ring buffer init failed");
    return false;
  }
  // The ring and callback are set before running_ and the thread, so run finds them in place on
  // its first access.
  ring_ = std::move(ring);
  callback_ = std::move(callback);
  running_.store(true, std::memory_order_release);
  thread_ = std::thread([this] { run(); });
  // The count is incremented before use, so the first session is 1; writeRecordBus treats session
  // 0 as untagged.
  ++sessionCount_;
  session_.open(static_cast<std::int64_t>(sessionCount_));
  PEXON_INFO("audio", "[RecordingBridge] Started (unified record bus, session {})", sessionCount_);
  return true;
}

void RecordingBridge::stop() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (!running_.load(std::memory_order_acquire)) return;
  // The session is closed first, then the thread is told to stop and joined; run drains the ring
  // before it exits, so frames already written still reach the callback.
  session_.close("RecordingBridge");
  running_.store(false, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
  callback_ = nullptr;
  ring_.reset();
  const std::uint64_t dropped = droppedFrames_.load(std::memory_order_acquire);
  if (dropped > 0) {
    // Dropped frames are reported in ms at 48000 per second, so 960 frames gives 20.0 ms.
    PEXON_ERROR("audio",
                "[avsync] [DROP] stage=record-bus stream=audio cumulative_ms={:.1f} total_frames={} "
                "(recording incomplete)",
                static_cast<double>(dropped) * 1000.0 / 48000.0, dropped);
  }
  PEXON_INFO("audio", "[RecordingBridge] Stopped");
}

std::uint64_t RecordingBridge::openSession() const {
  // The mixer tags its blocks with this number.
  return static_cast<std::uint64_t>(session_.admitted());
}

void RecordingBridge::writeRecordBus(const float* samples, int frames, int channels,
                                     TimeUs<HostClockTag> hostTime, std::uint64_t session) {
  // Wrong channel counts, empty or untagged blocks are ignored without being counted as dropped.
  if (channels != kChannels || session == 0 || frames <= 0 || samples == nullptr) return;
  // enter returns the current session, and a mismatch means the block was mixed for an older or
  // closed one. leave is paired with enter on both paths.
  if (static_cast<std::uint64_t>(session_.enter()) != session) {
    session_.leave();
    return;
  }
  // The first block of a session anchors its position at its host time since recordStartHostUs_,
  // clamped at 0, and later blocks follow on contiguously. For example, 250000 us after the start
  // gives 250000 × 48000 / 1e6 = 12000.
  if (sessionFrames_ == 0) {
    sessionStartPosition_ =
        std::max<std::int64_t>(0, (hostTime.count() - recordStartHostUs_) * 48000 / 1000000);
  }
  const std::int64_t first = sessionStartPosition_ + sessionFrames_;
  // Every offered frame advances sessionFrames_, even if it is dropped below, so a drop leaves a
  // hole in the positions that deliver turns into a separate callback run.
  sessionFrames_ += frames;

  platform::audio::PcmRing& ring = *ring_;
  std::uint32_t index = writeIndex_.load(std::memory_order_relaxed);
  int done = 0;
  while (done < frames) {
    float* region = nullptr;
    // acquireWrite can return fewer frames than asked, for example at the wrap, so the write
    // loops.
    const std::uint32_t n = ring.acquireWrite(static_cast<std::uint32_t>(frames - done), &region);
    if (n == 0) break;
    std::memcpy(region, samples + static_cast<std::size_t>(done) * kChannels,
                static_cast<std::size_t>(n) * kChannels * sizeof(float));
    // Positions go into the same slots as their frames, and writeIndex_ is published before
    // commitWrite, so the reader sees the positions along with the samples.
    for (std::uint32_t i = 0; i < n; ++i) positions_[(index + i) % kRingFrames] = first + done + i;
    index = (index + n) % kRingFrames;
    writeIndex_.store(index, std::memory_order_release);
    ring.commitWrite(n);
    done += static_cast<int>(n);
  }
  // Whatever does not fit is counted as dropped, because the mixer never waits for room.
  if (done < frames) {
    droppedFrames_.fetch_add(static_cast<std::uint64_t>(frames - done), std::memory_order_acq_rel);
  }
  session_.leave();
}

// Copies up to maxFrames into the delivery buffers, which hold kBlockFrames, then commits the read
// and calls the callback once per run of consecutive positions. For example, positions 100–299 and
// then 500–779 give two calls: 200 frames at 100 and 280 at 500.
void RecordingBridge::deliver(int maxFrames) {
  platform::audio::PcmRing& ring = *ring_;
  const float* region = nullptr;
  const std::uint32_t got = ring.acquireRead(static_cast<std::uint32_t>(maxFrames), &region);
  if (got == 0) return;
  std::uint32_t index = readIndex_.load(std::memory_order_relaxed);
  std::memcpy(deliverySamples_.get(), region, static_cast<std::size_t>(got) * kChannels * sizeof(float));
  for (std::uint32_t i = 0; i < got; ++i) deliveryPositions_[i] = positions_[(index + i) % kRingFrames];
  ring.commitRead(got);
  readIndex_.store((index + got) % kRingFrames, std::memory_order_release);

  std::uint32_t runStart = 0;
  // The loop runs up to i == got so that the last run is flushed too.
  for (std::uint32_t i = 1; i <= got; ++i) {
    if (i == got || deliveryPositions_[i] != deliveryPositions_[i - 1] + 1) {
      if (callback_) {
        callback_(deliverySamples_.get() + static_cast<std::size_t>(runStart) * kChannels,
                  static_cast<int>(i - runStart), deliveryPositions_[runStart]);
      }
      runStart = i;
    }
  }
  // nextPosition_ is used only in the log line when the thread stops.
  nextPosition_ = deliveryPositions_[got - 1] + 1;
}

void RecordingBridge::run() {
  platform::NameCurrentThread("record-bus", true);
  PEXON_INFO("audio", "[RecordingBridge] Record-bus thread started");
  // The delivery buffers are allocated on the first run and reused by later sessions, which keeps
  // allocation off the mixer thread.
  if (!deliverySamples_) {
    deliverySamples_.reset(new float[static_cast<std::size_t>(kBlockFrames) * kChannels]);
    deliveryPositions_.reset(new std::int64_t[kBlockFrames]);
  }
  nextPosition_ = 0;
  // ring_ stays valid until stop resets it after the join.
  platform::audio::PcmRing& ring = *ring_;
  while (running_.load(std::memory_order_acquire)) {
    // Sleeps in 2 ms steps until a full block is queued, then takes whole blocks while running.
    if (ring.readableFrames() < static_cast<std::uint32_t>(kBlockFrames)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    while (ring.readableFrames() >= static_cast<std::uint32_t>(kBlockFrames) &&
           running_.load(std::memory_order_acquire)) {
      deliver(kBlockFrames);
    }
  }
  while (ring.readableFrames() > 0) deliver(kBlockFrames);
  PEXON_INFO("audio", "[RecordingBridge] Record-bus thread stopped (recPos={})", nextPosition_);
}

}  // namespace pexon::audio
