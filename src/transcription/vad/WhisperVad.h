#pragma once
// The voice-activity interface the silence skipping is written against: a detector context loaded
// from memory through a loader, default parameters, and speech segments over 16 kHz samples with
// times in centiseconds. Debian packages no library offering it, so this folder provides it: the
// Silero v5 network from the engine's own blob, run on the speech runtime's tensor layer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct whisper_vad_context;
struct whisper_vad_segments;

struct whisper_vad_model_loader {
  void* context;
  std::size_t (*read)(void* ctx, void* output, std::size_t read_size);
  bool (*eof)(void* ctx);
  void (*close)(void* ctx);
};

struct whisper_vad_context_params {
  int n_threads;
  bool use_gpu;
  int gpu_device;
};

struct whisper_vad_params {
  float threshold;                // a window at or above it is speech
  int min_speech_duration_ms;     // shorter segments are dropped
  int min_silence_duration_ms;    // silence that ends a segment
  float max_speech_duration_s;    // longer segments are split; unlimited by default
  int speech_pad_ms;              // added on both sides of a segment
  float samples_overlap;          // seconds a split segment's continuation starts early
};

whisper_vad_context_params whisper_vad_default_context_params();
whisper_vad_params whisper_vad_default_params();

// Null when the blob is not a voice-activity model of this layout (logged on "transcription").
whisper_vad_context* whisper_vad_init_with_params(whisper_vad_model_loader* loader, whisper_vad_context_params params);
void whisper_vad_free(whisper_vad_context* ctx);

// Speech segments of 16 kHz mono samples; null on failure. Release with whisper_vad_free_segments.
whisper_vad_segments* whisper_vad_segments_from_samples(whisper_vad_context* ctx, whisper_vad_params params,
                                                        const float* samples, int n_samples);
int whisper_vad_segments_n_segments(whisper_vad_segments* segments);
float whisper_vad_segments_get_segment_t0(whisper_vad_segments* segments, int i);  // centiseconds
float whisper_vad_segments_get_segment_t1(whisper_vad_segments* segments, int i);  // centiseconds
void whisper_vad_free_segments(whisper_vad_segments* segments);

namespace pexon::transcription::vad {

inline constexpr int kWindow = 512;   // samples the network judges at once
inline constexpr int kContext = 64;   // samples of the previous window put before each window

// One thread at a time per context (it keeps its graph between calls).
// The speech probability of every 512-sample window of the input (the last one zero-padded),
// with the network's state starting from zero. Throws std::runtime_error when the network fails.
std::vector<float> SpeechProbabilities(whisper_vad_context* ctx, std::span<const float> samples);

// A segment in samples, end exclusive.
struct SampleSegment {
  std::int64_t begin = 0;
  std::int64_t end = 0;
};

// Segments from window probabilities (one per kWindow samples) of an input of `n_samples`.
std::vector<SampleSegment> SegmentsFromProbabilities(std::span<const float> probabilities, std::int64_t n_samples,
                                                     const whisper_vad_params& params);

}  // namespace pexon::transcription::vad
