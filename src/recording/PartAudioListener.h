#pragma once
// What hears a recorded part's sound while it is recorded (live transcription does). The recording
// manager calls, for one part and in this order: Started once the part records; Hear for every
// record-bus block; Ended when the stop begins; Written from the finalize thread once the file is
// closed. Started and Ended run on the thread that starts or stops the part, with the manager's
// start/stop mutex held, so no call may start or stop a recording.
#include <cstdint>
#include <optional>

namespace pexon::recording {

class PartAudioListener {
 public:
  virtual ~PartAudioListener() = default;

  // The part records.
  virtual void Started() = 0;
  // One block of the record mix: interleaved 32-bit float stereo at 48000 Hz; `samplePosition` is
  // the block's first frame, counted in 48000 Hz frames from the part's start.
  virtual void Hear(const float* samples, int frames, long long samplePosition) = 0;
  // The part stops; no Hear follows.
  virtual void Ended() = 0;
  // The file is closed. `originUs` is the time on the recording's clock that became time zero of
  // the file; absent when the file never aligned its streams.
  virtual void Written(std::optional<std::int64_t> originUs) = 0;
};

}  // namespace pexon::recording
