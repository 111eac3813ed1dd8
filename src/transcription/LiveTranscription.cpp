/*
 * Turns a recorded part's sound, heard while it records, into a transcript on a background worker
 * thread. On the recorder's thread, Hear converts each 48 kHz stereo block to 16 kHz mono in
 * scratch_ and then moves it into pending_ under mutex_. The worker waits for Started, loads the
 * model, and repeatedly takes a window of pending_. It cuts that window at a pause and transcribes
 * the part before the cut. Once Ended has drained the audio, the worker waits for Written, shifts
 * the piece times to the file's origin and writes the transcript. LiveTranscriptions keeps one
 * entry per output path and trims old finished ones.
 */
#include "transcription/LiveTranscription.h"

#include <stdexcept>
#include <system_error>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "logging/Log.h"
#include "platform/Threads.h"
#include "transcription/Transcript.h"

namespace pexon::transcription {

namespace {
// Model input rate: 16 samples make one millisecond, which is why sample counts are divided by 16
// below.
constexpr std::int64_t kRate = 16000;
}

// The default branch answers for Cancelled and for any value outside the enum.
const char* LiveStateName(LiveState state) {
  switch (state) {
    case LiveState::Transcribing: return "transcribing";
    case LiveState::Complete: return "complete";
    case LiveState::Failed: return "failed";
    default: return "cancelled";
  }
}

LiveTranscription::Downsampler::Downsampler() {
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  // On any failure the partly built context is freed and the constructor throws, so a Downsampler
  // only exists with a working converter.
  if (swr_alloc_set_opts2(&context_, &mono, AV_SAMPLE_FMT_FLT, 16000, &stereo, AV_SAMPLE_FMT_FLT, 48000, 0,
                          nullptr) < 0 ||
      context_ == nullptr || swr_init(context_) < 0) {
    swr_free(&context_);
    throw std::runtime_error("the sound could not be converted for the speech model");
  }
}

LiveTranscription::Downsampler::~Downsampler() { swr_free(&context_); }

void LiveTranscription::Downsampler::Convert(const float* input, int frames, std::vector<float>& out) {
  // The room covers these frames plus whatever the resampler still holds. With null input only the
  // held tail is asked for, which flushes it; 480 stereo frames yield about 160 mono samples plus
  // that tail.
  const int room = swr_get_out_samples(context_, input != nullptr ? frames : 0);
  if (room <= 0) return;
  const std::size_t before = out.size();
  out.resize(before + static_cast<std::size_t>(room));
  // `out` is grown to the upper bound, then shrunk to what was really produced, or back to its old
  // size on error.
  auto* target = reinterpret_cast<uint8_t*>(out.data() + before);
  const auto* source = reinterpret_cast<const uint8_t*>(input);
  const int produced = swr_convert(context_, &target, room, input != nullptr ? &source : nullptr,
                                   input != nullptr ? frames : 0);
  if (produced < 0) {
    PEXON_ERROR("transcription", "Converting the sound failed: {}", produced);
    out.resize(before);
    return;
  }
  out.resize(before + static_cast<std::size_t>(produced));
}

LiveTranscription::LiveTranscription(Options options) : options_(std::move(options)) {
  // Checked before the worker starts, so Work can always call load.
  if (!options_.load) throw std::invalid_argument("a live transcription needs a model to load");
  try {
    worker_ = std::thread(&LiveTranscription::Work, this);
  } catch (const std::system_error&) {
    // Thread creation failure reaches the caller as a std::system_error with
    // errc::resource_unavailable_try_again.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread constructor failed");
  }
}

LiveTranscription::~LiveTranscription() {
  // Cancel wakes the worker from whichever wait it is in, so the join below returns before any
  // member is destroyed.
  Cancel();
  if (worker_.joinable()) worker_.join();
}

void LiveTranscription::Started() {
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = true;
  wake_.notify_all();
}

// next_ is the 48 kHz frame position expected next. Take next_ = 1000. A block at 1480 is preceded
// by 480 silent frames (960 floats, about 160 output samples). A block at 900 with 300 frames
// skips its first 100 frames and ends with next_ = 1200.
void LiveTranscription::Hear(const float* samples, int frames, long long samplePosition) {
  if (samples == nullptr || frames <= 0 || cancelRequested_.load()) return;
  if (nextSet_ && samplePosition > next_) {
    // A gap in the recording stays a gap in time.
    const std::vector<float> silence(static_cast<std::size_t>(samplePosition - next_) * 2, 0.0f);
    downsampler_.Convert(silence.data(), static_cast<int>(samplePosition - next_), scratch_);
    next_ = samplePosition;
  } else if (!nextSet_) {
    next_ = samplePosition;
    nextSet_ = true;
  }
  // Once a gap has been filled, samplePosition equals next_ and nothing is skipped. A block lying
  // wholly before next_ skips all its frames.
  const long long skip = std::min<long long>(next_ - samplePosition, frames);
  if (skip < frames) {
    downsampler_.Convert(samples + skip * 2, static_cast<int>(frames - skip), scratch_);
  }
  next_ = std::max<long long>(next_, samplePosition + frames);
  std::lock_guard<std::mutex> lock(mutex_);
  // The first block's position anchors the shift computed in WriteTranscript.
  if (!firstPosition_) firstPosition_ = samplePosition;
  // After the transcription has ended, converted sound is dropped. scratch_ is cleared either way,
  // so it never accumulates.
  if (state_ == LiveState::Transcribing && !scratch_.empty()) {
    pending_.insert(pending_.end(), scratch_.begin(), scratch_.end());
    wake_.notify_all();
  }
  scratch_.clear();
}

void LiveTranscription::Ended() {
  // Flushes the resampler's tail, but only if any sound was heard.
  if (nextSet_) downsampler_.Convert(nullptr, 0, scratch_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == LiveState::Transcribing) pending_.insert(pending_.end(), scratch_.begin(), scratch_.end());
  scratch_.clear();
  // ended_ lets TranscribeAll take a final window shorter than the limit and then stop.
  ended_ = true;
  wake_.notify_all();
}

void LiveTranscription::Written(std::optional<std::int64_t> originUs) {
  std::lock_guard<std::mutex> lock(mutex_);
  written_ = true;
  // A missing origin makes WriteTranscript fail the transcription.
  origin_ = originUs;
  wake_.notify_all();
}

void LiveTranscription::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Cancelling only matters while transcribing. The flag is atomic because Hear, Work and the
  // model's cancel callback read it without the lock.
  if (state_ != LiveState::Transcribing) return;
  cancelRequested_.store(true);
  wake_.notify_all();
}

LiveStatus LiveTranscription::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Heard time counts both buffered and transcribed samples. EndLocked empties pending_, so after
  // the end the two figures match.
  return LiveStatus{state_, error_, (static_cast<std::int64_t>(pending_.size()) + transcribed_) / 16,
                    transcribed_ / 16};
}

// Runs load, transcribe, release the model, wait for Written, then write. Every path leaves
// through End or EndLocked.
void LiveTranscription::Work() {
  platform::NameCurrentThread("live-transcript");
  platform::LowerToBackgroundPriority();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A Cancel before Started ends here without ever loading the model.
    wake_.wait(lock, [this] { return started_ || cancelRequested_.load(); });
    if (!started_ || cancelRequested_.load()) {
      EndLocked(LiveState::Cancelled, "");
      return;
    }
  }
  std::unique_ptr<SpeechModel> model;
  try {
    model = options_.load();
  } catch (const std::exception& e) {
    PEXON_ERROR("transcription", "Loading the speech model threw: {}", e.what());
    model.reset();
  }
  if (!model) {
    End(LiveState::Failed, "the speech model did not load");
    return;
  }
  std::vector<TimedPiece> pieces;
  try {
    TranscribeAll(*model, pieces);
  } catch (const std::exception& e) {
    End(LiveState::Failed, e.what());
    return;
  }
  // The model is released before the possibly long wait for Written.
  model.reset();
  if (cancelRequested_.load()) {
    End(LiveState::Cancelled, "");
    return;
  }
  try {
    WriteTranscript(pieces);
  } catch (const std::exception& e) {
    // Writing may refuse text (not UTF-8): the transcription fails with the reason.
    End(LiveState::Failed, e.what());
  }
}

void LiveTranscription::TranscribeAll(SpeechModel& model, std::vector<TimedPiece>& pieces) {
  // Window limit in samples: a max_seconds of 30.0 gives 480000.
  const auto maxLen = static_cast<std::size_t>(options_.chunk.max_seconds * kRate);
  const std::function<bool()> cancelled = [this] { return cancelRequested_.load(); };
  std::vector<float> copy;
  bool moreMayCome = true;
  bool cut = false;
  do {
    std::int64_t offsetMs = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Waits for more than maxLen samples, so a full window plus one sample is available, or for
      // the end of the recording.
      wake_.wait(lock, [&] { return ended_ || pending_.size() > maxLen || cancelRequested_.load(); });
      if (cancelRequested_.load()) return;
      const std::size_t n = std::min(maxLen + 1, pending_.size());
      // The window is copied under the lock so the model runs without blocking Hear.
      copy.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
      moreMayCome = !ended_;
      // Piece times are measured from the first heard sample.
      offsetMs = transcribed_ / 16;
    }
    // A cut is a pause position within the window. Without a cut the whole copy is transcribed.
    const std::optional<std::uint64_t> at = nextCut(copy, 0, static_cast<std::int32_t>(kRate), options_.chunk);
    cut = at.has_value();
    const std::size_t n = cut ? static_cast<std::size_t>(*at) : copy.size();
    if (n > 0) {
      const int code = model.Transcribe(std::span<const float>(copy.data(), n), offsetMs, options_.threads, cancelled,
                                        pieces);
      if (cancelRequested_.load()) return;
      // A nonzero code outside cancellation becomes an exception, which Work turns into Failed.
      if (code != 0) throw std::runtime_error("the speech model failed a chunk with code " + std::to_string(code));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Never erases more than is buffered. Only the transcribed prefix goes, so the rest of the
    // window stays for the next round.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(std::min(n, pending_.size())));
    transcribed_ += static_cast<std::int64_t>(n);
  } while (moreMayCome || cut);
}

void LiveTranscription::WriteTranscript(std::vector<TimedPiece>& pieces) {
  std::int64_t shiftMs = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return written_ || cancelRequested_.load(); });
    if (cancelRequested_.load()) {
      EndLocked(LiveState::Cancelled, "");
      return;
    }
    if (!origin_ || !firstPosition_) {
      EndLocked(LiveState::Failed, "the part's file holds no sound and no picture");
      return;
    }
    // The first position is converted from 48 kHz frames to microseconds and then to a millisecond
    // shift. For example, 96000 frames is 2000000 µs; with an origin of 500000 µs the shift is
    // 1500 ms.
    shiftMs = (*firstPosition_ * 1000000LL / 48000 - *origin_) / 1000;
  }
  std::vector<TimedPiece> shifted;
  shifted.reserve(pieces.size());
  for (TimedPiece& piece : pieces) {
    piece.t0 += shiftMs;
    piece.t1 += shiftMs;
    // Pieces that end at or before the file's origin are dropped, and ones that straddle it are
    // clamped to 0.
    if (piece.t1 <= 0) continue;
    if (piece.t0 < 0) piece.t0 = 0;
    shifted.push_back(std::move(piece));
  }
  const TranscriptionResult result = transcriptFromPieces(shifted);
  if (writeTranscriptFile(options_.output, result, options_.model)) {
    End(LiveState::Complete, "");
  } else {
    End(LiveState::Failed, "the transcript could not be written");
  }
}

void LiveTranscription::End(LiveState state, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  EndLocked(state, message);
}

// The caller holds mutex_. Clearing pending_ frees the unneeded sound, and the changed state_
// stops Hear from appending more.
void LiveTranscription::EndLocked(LiveState state, const std::string& message) {
  if (state == LiveState::Failed) {
    PEXON_ERROR("transcription", "Live transcription into {} failed: {}", options_.output.string(), message);
  } else {
    PEXON_INFO("transcription", "Live transcription into {}: {}", options_.output.string(), LiveStateName(state));
  }
  state_ = state;
  error_ = message;
  pending_.clear();
}

LiveTranscriptions::~LiveTranscriptions() {
  std::vector<std::shared_ptr<LiveTranscription>> entries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : entries_) entry->Cancel();
    // The swapped entries are destroyed at the end of this function, after the lock is released.
    // Their destructors join each worker.
    entries.swap(entries_);
  }
}

std::shared_ptr<LiveTranscription> LiveTranscriptions::Start(LiveTranscription::Options options) {
  // Built outside the lock; a construction error propagates with the registry unchanged.
  auto created = std::make_shared<LiveTranscription>(std::move(options));
  std::vector<std::shared_ptr<LiveTranscription>> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      // An entry with the same path is cancelled and moved to `released`, so its thread is joined
      // only after the lock is gone.
      if ((*it)->output() == created->output()) {
        (*it)->Cancel();
        released.push_back(std::move(*it));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    entries_.push_back(created);
    std::size_t finished = 0;
    for (const auto& entry : entries_) finished += entry->status().state != LiveState::Transcribing ? 1 : 0;
    // Removes finished entries oldest-first until at most kKeptFinished (16) remain. Entries still
    // transcribing are never removed here.
    for (auto it = entries_.begin(); finished > kKeptFinished && it != entries_.end();) {
      if ((*it)->status().state != LiveState::Transcribing) {
        released.push_back(std::move(*it));
        it = entries_.erase(it);
        --finished;
      } else {
        ++it;
      }
    }
  }
  return created;  // `released` lets go here, outside the registry's lock
}

std::shared_ptr<LiveTranscription> LiveTranscriptions::Find(const std::filesystem::path& output) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : entries_) {
    // Start keeps paths unique, so the first match is the only one.
    if (entry->output() == output) return entry;
  }
  return nullptr;
}

std::optional<LiveStatus> LiveTranscriptions::Status(const std::filesystem::path& output) const {
  std::shared_ptr<LiveTranscription> entry = Find(output);
  if (!entry) return std::nullopt;
  return entry->status();
}

bool LiveTranscriptions::Cancel(const std::filesystem::path& output) {
  std::shared_ptr<LiveTranscription> entry = Find(output);
  // Returns false both for an unknown path and for an entry that has already ended.
  if (!entry || entry->status().state != LiveState::Transcribing) return false;
  entry->Cancel();
  return true;
}

}  // namespace pexon::transcription
