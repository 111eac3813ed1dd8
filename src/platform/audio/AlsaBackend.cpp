// The ALSA backend: one PCM per device, interleaved float stereo at 48000 Hz on the client side;
// what the hardware refuses (float samples, two channels, the rate) is converted here with
// libswresample. One thread per started device moves one period at a time between the PCM and
// the data callback and recovers from xruns.
#include <alsa/asoundlib.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "logging/Log.h"
#include "platform/Threads.h"
#include "platform/audio/DeviceBackend.h"

namespace pexon::platform::audio {

namespace {

// Receives each ALSA library diagnostic once AlsaRouteLibraryMessages has installed it. It formats
// the printf-style message into a 512-byte buffer, which cuts longer text, and logs it at debug
// level on "audio" with its source location and error code; a null file or function prints as "?".
void AlsaLibraryMessage(const char* file, int line, const char* function, int err, const char* fmt,
                        ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  PEXON_DEBUG("audio", "[ALSA] {} ({}:{} {}, err={})", text, file ? file : "?", line,
              function ? function : "?", err);
}

// The longest a single snd_pcm_wait blocks, so a device thread sees a stop request within about
// 100 ms even when the PCM never becomes ready.
constexpr int kWaitMs = 100;

// One opened PCM with its buffers and optional converter. open must return 0 before start, and
// while started only the device thread (run) touches the buffers, swr_ and failed_.
class AlsaDevice final : public DeviceBackend {
 public:
  AlsaDevice(AudioDevice* device, const DeviceConfig& config) : device_(device), config_(config) {}
  ~AlsaDevice() override {
    stop();
    if (swr_) swr_free(&swr_);
    if (pcm_) snd_pcm_close(pcm_);
  }

  // Negotiates hardware parameters in a fixed order (access, format, channels, rate, period size,
  // period count), then sizes the buffers of both sides. It returns 0 or the negative ALSA or
  // libswresample error; a PCM opened before a later failure is closed by the destructor when
  // MakeAlsaDevice drops the object.
  int open() {
    const bool capture = config_.type == DeviceType::Capture;
    // Playback always opens "default"; capture opens the configured id unless that id is all zero.
    const char* name =
        capture && !config_.captureId.isDefault() ? config_.captureId.name : "default";
    int rc = snd_pcm_open(&pcm_, name, capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
    if (rc < 0) {
      pcm_ = nullptr;
      PEXON_WARN("audio", "[AudioDevice] snd_pcm_open failed ({})", rc);
      return rc;
    }
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    if ((rc = snd_pcm_hw_params_any(pcm_, hw)) < 0) return rc;
    if ((rc = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return rc;
    // Float is tried first because it needs no sample conversion; S16 is the only fallback, and
    // when both are refused the S16 error is returned.
    if (snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_FLOAT_LE) == 0) {
      format_ = SND_PCM_FORMAT_FLOAT_LE;
    } else if ((rc = snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE)) == 0) {
      format_ = SND_PCM_FORMAT_S16_LE;
    } else {
      return rc;
    }
    unsigned int channels = 2;
    // Tries stereo, then mono, then the count nearest to 2; the count is read back because after a
    // successful set to 1 the local still holds 2.
    if (snd_pcm_hw_params_set_channels(pcm_, hw, 2) != 0) {
      if (snd_pcm_hw_params_set_channels(pcm_, hw, 1) != 0 &&
          (rc = snd_pcm_hw_params_set_channels_near(pcm_, hw, &channels)) < 0) {
        return rc;
      }
      if (snd_pcm_hw_params_get_channels(hw, &channels) < 0) channels = 1;
    }
    // The rate may come back different from the client rate, for example 44100 on a card without
    // 48000; the converter then bridges the two rates.
    unsigned int rate = config_.sampleRate;
    if ((rc = snd_pcm_hw_params_set_rate_near(pcm_, hw, &rate, nullptr)) < 0) return rc;
    // For example, 48000 Hz and 10 ms give 480 frames; a rate and period that round down to 0
    // frames are raised to 1.
    snd_pcm_uframes_t period =
        static_cast<snd_pcm_uframes_t>(static_cast<std::uint64_t>(rate) * config_.periodMs / 1000);
    if (period == 0) period = 1;
    // The results of this call and of the period-count request are not checked: the hardware may
    // settle on nearby values, and the installed ones are read back after snd_pcm_hw_params.
    snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, nullptr);
    unsigned int periods = 3;
    snd_pcm_hw_params_set_periods_near(pcm_, hw, &periods, nullptr);
    if ((rc = snd_pcm_hw_params(pcm_, hw)) < 0) return rc;
    // All sizes below use these read-back values, not the requested ones.
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    snd_pcm_hw_params_get_periods(hw, &periods, nullptr);
    snd_pcm_hw_params_get_channels(hw, &channels);
    snd_pcm_hw_params_get_rate(hw, &rate, nullptr);

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    // Wakes the thread only when a full period is available, and starts playback as soon as one
    // period has been written instead of waiting for the whole buffer.
    if (snd_pcm_sw_params_current(pcm_, sw) == 0) {
      snd_pcm_sw_params_set_avail_min(pcm_, sw, period);
      if (!capture) snd_pcm_sw_params_set_start_threshold(pcm_, sw, period);
      snd_pcm_sw_params(pcm_, sw);
    }

    // These DeviceBackend fields are what AudioDevice reports as its client and internal geometry.
    internalRate = rate;
    internalChannels = channels;
    internalPeriodFrames = static_cast<std::uint32_t>(period);
    internalPeriods = periods;
    clientRate = config_.sampleRate;
    clientChannels = config_.channels;
    hwSampleBytes_ = format_ == SND_PCM_FORMAT_FLOAT_LE ? 4 : 2;

    // Only an exact match of format, channel count and rate skips the converter; swr_ then stays
    // null and the thread hands buffers straight through.
    const bool same = format_ == SND_PCM_FORMAT_FLOAT_LE && channels == clientChannels &&
                      rate == clientRate;
    if (!same && (rc = makeConverter()) < 0) return rc;

    // One hardware period; capture reads this many frames per pass.
    hwBuffer_.assign(static_cast<std::size_t>(period) * channels * hwSampleBytes_, 0);
    // Client side of one period, with room for what the resampler holds back.
    clientFrames_ = static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(period) * clientRate + internalRate - 1) / internalRate);
    // Example: a 441-frame period at 44100 Hz with a 48000 Hz client gives clientFrames_ =
    // ceil(441 * 48000 / 44100) = 480 and a capacity of 480 * 2 + 256 = 1216 frames.
    clientCapacity_ = clientFrames_ * 2 + 256;
    clientBuffer_.assign(static_cast<std::size_t>(clientCapacity_) * clientChannels, 0.0f);
    // The client capacity converted back to hardware frames, rounded up, plus 256. Continuing the
    // example: ceil(1216 * 44100 / 48000) = 1118, plus 256 gives 1374.
    hwCapacity_ = static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(clientCapacity_) * internalRate + clientRate - 1) / clientRate + 256);
    // Converted playback output goes into hwBuffer_, so the buffer is widened to hwCapacity_
    // frames; capture and unconverted playback keep one period.
    if (!same && config_.type == DeviceType::Playback) {
      hwBuffer_.assign(static_cast<std::size_t>(hwCapacity_) * channels * hwSampleBytes_, 0);
    }
    return 0;
  }

 protected:
  // Runs in DeviceBackend::start before the thread exists. It clears an earlier unrecoverable
  // failure so a restarted device loops again, and a failing prepare aborts the start.
  int beforeStart() override {
    failed_ = false;
    return snd_pcm_prepare(pcm_);
  }
  // Runs after the thread has been joined; it drops pending frames so the next start's prepare
  // begins with an empty buffer.
  void afterStop() override { snd_pcm_drop(pcm_); }

 private:
  // Maps the negotiated ALSA format to the matching libswresample one; open can only pick these
  // two formats.
  AVSampleFormat hwAvFormat() const {
    return format_ == SND_PCM_FORMAT_FLOAT_LE ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16;
  }

  // Builds the converter in the direction the data flows, with default layouts for each channel
  // count: hardware to client for capture, client to hardware for playback. On failure swr_ is
  // left null or freed, and the error is returned.
  int makeConverter() {
    AVChannelLayout hwLayout;
    AVChannelLayout clientLayout;
    av_channel_layout_default(&hwLayout, static_cast<int>(internalChannels));
    av_channel_layout_default(&clientLayout, static_cast<int>(clientChannels));
    int rc = 0;
    if (config_.type == DeviceType::Capture) {
      rc = swr_alloc_set_opts2(&swr_, &clientLayout, AV_SAMPLE_FMT_FLT, static_cast<int>(clientRate),
                               &hwLayout, hwAvFormat(), static_cast<int>(internalRate), 0, nullptr);
    } else {
      rc = swr_alloc_set_opts2(&swr_, &hwLayout, hwAvFormat(), static_cast<int>(internalRate),
                               &clientLayout, AV_SAMPLE_FMT_FLT, static_cast<int>(clientRate), 0,
                               nullptr);
    }
    // The layouts are only needed while the options are set.
    av_channel_layout_uninit(&hwLayout);
    av_channel_layout_uninit(&clientLayout);
    if (rc < 0) return rc;
    if ((rc = swr_init(swr_)) < 0) {
      swr_free(&swr_);
      return rc;
    }
    return 0;
  }

  // Waits for the PCM for a short while so a stop request is seen; true when it is ready.
  bool waitReady() {
    // A negative result, such as an xrun, goes through recover. 0 is a timeout, and callers just
    // loop and check stopRequested again.
    const int rc = snd_pcm_wait(pcm_, kWaitMs);
    if (rc < 0) {
      recover(rc);
      return false;
    }
    return rc > 0;
  }

  // Lets ALSA repair the stream. A capture stream has no start threshold, so it is started again
  // by hand. If recovery fails, failed_ ends the thread's loop, but the device stays started until
  // stop is called.
  bool recover(int err) {
    const int rc = snd_pcm_recover(pcm_, err, 1);
    if (rc < 0) {
      PEXON_ERROR("audio", "[AudioDevice] ALSA could not recover from error {} ({})", err, rc);
      failed_ = true;
      return false;
    }
    if (config_.type == DeviceType::Capture) snd_pcm_start(pcm_);
    return true;
  }

  void run() override {
    // Runs on the thread created by DeviceBackend::start. Capture is started explicitly; playback
    // starts by itself once one period has been written.
    RaiseToAudioPriority();
    if (config_.type == DeviceType::Capture) {
      snd_pcm_start(pcm_);
      runCapture();
    } else {
      runPlayback();
    }
  }

  // Each pass reads up to one period. Without conversion the callback gets the hardware buffer
  // itself as float frames. With conversion, swr_convert may return fewer or more client frames
  // than were read, because it holds back filter delay, and a pass that yields no frames skips the
  // callback.
  void runCapture() {
    while (!stopRequested() && !failed_) {
      if (!waitReady()) continue;
      const snd_pcm_sframes_t n = snd_pcm_readi(pcm_, hwBuffer_.data(), internalPeriodFrames);
      if (n == -EAGAIN) continue;
      if (n < 0) {
        recover(static_cast<int>(n));
        continue;
      }
      if (n == 0) continue;
      if (swr_ == nullptr) {
        config_.callback(device_, nullptr, reinterpret_cast<const float*>(hwBuffer_.data()),
                         static_cast<std::uint32_t>(n));
        continue;
      }
      const std::uint8_t* in[1] = {hwBuffer_.data()};
      std::uint8_t* out[1] = {reinterpret_cast<std::uint8_t*>(clientBuffer_.data())};
      // Output room is clientCapacity_ frames (1216 in the example), enough for a period plus the
      // frames held back.
      const int got = swr_convert(swr_, out, static_cast<int>(clientCapacity_), in, static_cast<int>(n));
      if (got > 0) {
        config_.callback(device_, nullptr, clientBuffer_.data(), static_cast<std::uint32_t>(got));
      }
    }
  }

  // Each pass asks the callback for exactly clientFrames_ frames in a zeroed buffer, so a callback
  // that writes nothing plays silence; after conversion the number of hardware frames varies from
  // pass to pass.
  void runPlayback() {
    while (!stopRequested() && !failed_) {
      std::memset(clientBuffer_.data(), 0, clientBuffer_.size() * sizeof(float));
      config_.callback(device_, clientBuffer_.data(), nullptr, clientFrames_);
      const std::uint8_t* data = reinterpret_cast<const std::uint8_t*>(clientBuffer_.data());
      std::uint32_t frames = clientFrames_;
      if (swr_ != nullptr) {
        const std::uint8_t* in[1] = {data};
        std::uint8_t* out[1] = {hwBuffer_.data()};
        const int got = swr_convert(swr_, out, static_cast<int>(hwCapacity_), in,
                                    static_cast<int>(clientFrames_));
        // When the resampler holds back all of its input, nothing is written and the next period
        // is requested.
        if (got <= 0) continue;
        data = hwBuffer_.data();
        frames = static_cast<std::uint32_t>(got);
      }
      writeAll(data, frames);
    }
  }

  // Writes may be partial. The pointer advances by n frames of channels times 2 or 4 bytes until
  // every frame is written, a stop is requested, or recovery fails; in the last two cases the rest
  // is dropped.
  void writeAll(const std::uint8_t* data, std::uint32_t frames) {
    const std::size_t frameBytes = static_cast<std::size_t>(internalChannels) * hwSampleBytes_;
    while (frames > 0 && !stopRequested() && !failed_) {
      if (!waitReady()) continue;
      const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data, frames);
      if (n == -EAGAIN) continue;
      if (n < 0) {
        recover(static_cast<int>(n));
        continue;
      }
      data += static_cast<std::size_t>(n) * frameBytes;
      frames -= static_cast<std::uint32_t>(n);
    }
  }

  AudioDevice* device_;
  DeviceConfig config_;
  snd_pcm_t* pcm_ = nullptr;
  snd_pcm_format_t format_ = SND_PCM_FORMAT_FLOAT_LE;
  std::uint32_t hwSampleBytes_ = 4;
  SwrContext* swr_ = nullptr;
  std::vector<std::uint8_t> hwBuffer_;
  std::vector<float> clientBuffer_;
  std::uint32_t clientFrames_ = 0;
  std::uint32_t clientCapacity_ = 0;
  std::uint32_t hwCapacity_ = 0;
  bool failed_ = false;  // device thread only
};

// The hint's description as given, line breaks kept as '\n' (its first line names the device).
std::string Description(const char* text) {
  std::string s;
  // A null hint gives an empty string. Only '\r' is removed, so "\r\n" line endings become "\n".
  for (const char* c = text ? text : ""; *c != '\0'; ++c) {
    if (*c != '\r') s.push_back(*c);
  }
  return s;
}

}  // namespace

// call_once installs the handler once per process, however many contexts, devices or listings call
// this and from whatever thread.
void AlsaRouteLibraryMessages() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&AlsaLibraryMessage); });
}

std::unique_ptr<DeviceBackend> MakeAlsaDevice(AudioDevice* device, const DeviceConfig& config,
                                              int& rc) {
  AlsaRouteLibraryMessages();
  auto alsa = std::make_unique<AlsaDevice>(device, config);
  // On failure rc carries the error, and the device object is destroyed on return, closing any PCM
  // it opened.
  rc = alsa->open();
  if (rc < 0) return nullptr;
  return alsa;
}

// Appends to out. A hint without IOID serves both directions and counts as input, and the "null"
// PCM is skipped. Each hint string comes from malloc and is freed here, whether or not it was
// used.
int AlsaListCaptureDevices(std::vector<CaptureDeviceInfo>& out) {
  AlsaRouteLibraryMessages();
  void** hints = nullptr;
  const int rc = snd_device_name_hint(-1, "pcm", &hints);
  if (rc < 0) return rc;
  for (void** h = hints; h != nullptr && *h != nullptr; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* desc = snd_device_name_get_hint(*h, "DESC");
    char* ioid = snd_device_name_get_hint(*h, "IOID");
    const bool input = ioid == nullptr || std::strcmp(ioid, "Input") == 0;
    if (name != nullptr && input && std::strcmp(name, "null") != 0) {
      CaptureDeviceInfo info;
      info.id = name;
      info.description = Description(desc);
      info.isDefault = std::strcmp(name, "default") == 0;
      out.push_back(std::move(info));
    }
    std::free(name);
    std::free(desc);
    std::free(ioid);
  }
  snd_device_name_free_hint(hints);
  return 0;
}

}  // namespace pexon::platform::audio
