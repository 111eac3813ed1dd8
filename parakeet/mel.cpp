// The mel front end: pre-emphasis, padding, windowed FFT frames every 10 ms, the model's filter bank,
// a guarded natural logarithm and per-band normalisation over the input.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "parakeet/parakeet_internal.h"

namespace {

// Frames start kHop samples apart, so the frame count is (padded length - n_fft) / kHop + 1; with
// n_fft 512 and 16000 input samples the padded length is 16512 and there are 101 frames.
constexpr int kHop = 160;
constexpr float kPreemphasis = 0.97f;

// Recursive FFT of n real values with twiddles from the cache tables; out holds n interleaved
// (re, im) pairs. scratch must hold 6 * n floats.
void fft(const parakeet_mel_cache& cache, const float* in, int n, float* out, float* scratch) {
  // A single real value is its own transform, with zero imaginary part.
  if (n == 1) {
    out[0] = in[0];
    out[1] = 0.0f;
    return;
  }
  // The twiddle for index k at size n is entry k * n_fft / n of the full-size cache tables. For
  // example, n_fft 512 and n 128 give step 4. This needs n to divide cache.n_fft.
  const int step = cache.n_fft / n;
  // Odd sizes cannot be halved, so they fall back to a direct O(n^2) DFT. For example, n_fft 400
  // halves down to 25, which is then summed directly with step 16.
  if (n % 2 == 1) {
    for (int k = 0; k < n; ++k) {
      float re = 0.0f;
      float im = 0.0f;
      for (int j = 0; j < n; ++j) {
        // k * j * step can exceed int range, so it is formed in 64 bits and wrapped modulo n_fft;
        // the twiddles repeat with that period.
        const auto idx = static_cast<size_t>((static_cast<int64_t>(k) * j * step) % cache.n_fft);
        re += in[j] * cache.cos_vals[idx];
        im -= in[j] * cache.sin_vals[idx];
      }
      out[2 * k] = re;
      out[2 * k + 1] = im;
    }
    return;
  }
  // Each level uses 3n floats of scratch: even and odd inputs share the first n, then n for
  // even_out and n for odd_out. Deeper levels take the rest from `next`, so the total 3n + 3n/2 +
  // ... stays under 6n.
  const int half = n / 2;
  float* even = scratch;
  float* odd = scratch + half;
  float* even_out = scratch + n;
  float* odd_out = even_out + n;
  float* next = odd_out + n;
  for (int i = 0; i < half; ++i) {
    even[i] = in[2 * i];
    odd[i] = in[2 * i + 1];
  }
  // Both halves reuse the same `next` area one after the other; the first half's result is already
  // safe in even_out.
  fft(cache, even, half, even_out, next);
  fft(cache, odd, half, odd_out, next);
  // Butterfly: X[k] = E[k] + W^k O[k] and X[k + half] = E[k] - W^k O[k], with W^k = cos - i sin
  // taken from the cache.
  for (int k = 0; k < half; ++k) {
    const auto idx = static_cast<size_t>(k * step);
    const float w_re = cache.cos_vals[idx];
    const float w_im = -cache.sin_vals[idx];
    const float o_re = odd_out[2 * k];
    const float o_im = odd_out[2 * k + 1];
    const float t_re = w_re * o_re - w_im * o_im;
    const float t_im = w_re * o_im + w_im * o_re;
    out[2 * k] = even_out[2 * k] + t_re;
    out[2 * k + 1] = even_out[2 * k + 1] + t_im;
    out[2 * (k + half)] = even_out[2 * k] - t_re;
    out[2 * (k + half) + 1] = even_out[2 * k + 1] - t_im;
  }
}

}  // namespace

// Handles frames ith, ith + n_threads, and so on. Each thread writes only its own frames' rows of
// mel.data, so threads share inputs read-only and need no locking. Every thread allocates its own
// FFT buffers.
void log_mel_spectrogram_worker_thread(const mel_worker_params& params, const std::vector<float>& window,
                                       const std::vector<float>& samples, const parakeet_filters& filters,
                                       parakeet_mel& mel, const parakeet_mel_cache& cache) {
  const int n_fft = params.n_fft;
  std::vector<float> fft_in(static_cast<size_t>(n_fft));
  std::vector<float> fft_out(2 * static_cast<size_t>(n_fft));
  std::vector<float> scratch(6 * static_cast<size_t>(n_fft) + 8);
  // Sized to the filter bank width, which the loader requires to be n_fft / 2 + 1; only the first
  // n_bins entries are filled and used.
  std::vector<double> power(static_cast<size_t>(filters.n_fft));
  // A window shorter than n_fft is centred in the frame. With n_fft 512 and a 400-point window,
  // offset is 56, samples land in positions 56..455, and the rest stay zero.
  const int offset = (n_fft - params.n_window) / 2;
  const int n_bins = std::min(filters.n_fft, n_fft);

  for (int frame = params.ith; frame < mel.n_len; frame += params.n_threads) {
    std::fill(fft_in.begin(), fft_in.end(), 0.0f);
    const int64_t start = static_cast<int64_t>(params.hop) * frame;
    // Near the end of the padded input, take shrinks. A frame starting past the end stays all
    // zero, and its bands come out at the log floor.
    const int64_t left = std::max<int64_t>(0, params.n_samples - start);
    const int64_t take = std::min<int64_t>(params.n_window, left);
    for (int64_t j = 0; j < take; ++j) {
      fft_in[static_cast<size_t>(offset + j)] =
          window[static_cast<size_t>(j)] * samples[static_cast<size_t>(start + j)];
    }
    fft(cache, fft_in.data(), n_fft, fft_out.data(), scratch.data());
    for (int j = 0; j < n_bins; ++j) {
      const double re = fft_out[2 * static_cast<size_t>(j)];
      const double im = fft_out[2 * static_cast<size_t>(j) + 1];
      power[static_cast<size_t>(j)] = re * re + im * im;
    }
    // Each band is the dot product of the power spectrum with that band's filter row. Adding 2^-24
    // keeps an all-zero band finite at about -16.6 instead of -inf.
    for (int m = 0; m < mel.n_mel; ++m) {
      const float* row = filters.data.data() + static_cast<size_t>(m) * static_cast<size_t>(filters.n_fft);
      double sum = 0.0;
      for (int j = 0; j < n_bins; ++j) sum += power[static_cast<size_t>(j)] * static_cast<double>(row[j]);
      mel.data[static_cast<size_t>(frame) * static_cast<size_t>(mel.n_mel) + static_cast<size_t>(m)] =
          static_cast<float>(std::log(sum + std::ldexp(1.0, -24)));
    }
  }
}

int parakeet_pcm_to_mel_with_state(parakeet_context* ctx, parakeet_state* state, const float* samples,
                                   int n_samples, int n_threads) {
  const int64_t t_start = tensor::TimeUs();
  // Thread counts below one are rejected with std::length_error before any state changes.
  if (n_threads < 1) throw std::length_error("cannot create std::vector larger than max_size()");
  // A negative count is treated as empty input. That still yields one all-padding frame.
  n_samples = std::max(0, n_samples);
  const int n_fft = ctx->model.hparams.n_fft;
  // n_fft / 2 zeros on each side centre the first and last frames on the ends of the signal.
  const int pad = n_fft / 2;

  std::vector<float> padded(static_cast<size_t>(n_samples) + 2 * static_cast<size_t>(pad), 0.0f);
  for (int i = 0; i < n_samples; ++i) {
    // Pre-emphasis y[i] = x[i] - 0.97 x[i-1], keeping the first sample as is. For example, [1, 1]
    // becomes [1, 0.03].
    padded[static_cast<size_t>(pad + i)] = i == 0 ? samples[0] : samples[i] - kPreemphasis * samples[i - 1];
  }
  const int n_padded = static_cast<int>(padded.size());

  parakeet_mel& mel = state->mel;
  const parakeet_filters& filters = ctx->model.filters;
  mel.n_len = std::max(0, (n_padded - n_fft) / kHop + 1);
  // The length queries at the end of this file return n_len_org, copied here from n_len.
  mel.n_len_org = mel.n_len;
  mel.n_mel = filters.n_mel;
  mel.data.assign(static_cast<size_t>(mel.n_len) * static_cast<size_t>(mel.n_mel), 0.0f);

  // An empty loaded window falls back to the cached Hann window.
  const std::vector<float>& window = ctx->window.empty() ? ctx->mel_cache.hann_window : ctx->window;
  mel_worker_params base;
  // A window longer than n_fft is cut to n_fft points.
  base.n_window = static_cast<int>(std::min<size_t>(window.size(), static_cast<size_t>(n_fft)));
  base.n_samples = n_padded;
  base.n_fft = n_fft;
  base.hop = kHop;
  base.n_threads = n_threads;
  {
    // Workers live in this block, so every one is joined before normalisation reads mel.data; the
    // calling thread processes the base parameters itself.
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(n_threads - 1));
    for (int w = 1; w < n_threads; ++w) {
      mel_worker_params p = base;
      p.ith = w;
      // std::cref and std::ref make the threads see the shared buffers and the output mel;
      // std::thread would otherwise copy each argument.
      workers.emplace_back(log_mel_spectrogram_worker_thread, p, std::cref(window), std::cref(padded),
                           std::cref(filters), std::ref(mel), std::cref(ctx->mel_cache));
    }
    log_mel_spectrogram_worker_thread(base, window, padded, filters, mel, ctx->mel_cache);
    for (auto& t : workers) t.join();
  }

  // Per-band normalisation over the frames the input fills.
  const int k = std::min(n_samples / kHop, mel.n_len);
  // Each band gets the mean and the n-1 standard deviation over its first k frames. The result is
  // applied to all n_len frames, including the padded tail. For example, 16000 samples give k =
  // 100 of 101 frames. With k 0 the mean is 0 and dev is 1, so values pass through. With k 1 only
  // the mean is removed.
  for (int m = 0; m < mel.n_mel; ++m) {
    auto at = [&](int t) -> float& {
      return mel.data[static_cast<size_t>(t) * static_cast<size_t>(mel.n_mel) + static_cast<size_t>(m)];
    };
    double mean = 0.0;
    for (int t = 0; t < k; ++t) mean += at(t);
    if (k > 0) mean /= k;
    double dev = 1.0;
    if (k >= 2) {
      double sq = 0.0;
      for (int t = 0; t < k; ++t) sq += (at(t) - mean) * (at(t) - mean);
      // The 0.00001 keeps a constant band from dividing by zero.
      dev = std::sqrt(sq / (k - 1)) + 0.00001;
    }
    for (int t = 0; t < mel.n_len; ++t) at(t) = static_cast<float>((at(t) - mean) / dev);
  }

  // Adds to the time already accumulated in the state rather than replacing it.
  state->t_mel_us += tensor::TimeUs() - t_start;
  return 0;
}

int parakeet_pcm_to_mel(parakeet_context* ctx, const float* samples, int n_samples, int n_threads) {
  return parakeet_pcm_to_mel_with_state(ctx, ctx->state, samples, n_samples, n_threads);
}

int parakeet_n_len_from_state(parakeet_state* state) { return state->mel.n_len_org; }
int parakeet_n_len(parakeet_context* ctx) { return ctx->state->mel.n_len_org; }
