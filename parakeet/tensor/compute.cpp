// The CPU kernels: every operation of a graph node, computed from its sources' data. Matrix
// products go through OpenBLAS; F16 and Q8_0 weights are widened to F32 per call.
#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstring>
#include <vector>

#include "parakeet/tensor/tensor.h"

namespace pexon::tensor {

namespace {

// Byte address of element (i0, i1, i2, i3) from the per-dimension byte strides nb, so permuted and
// strided views are read without copying; no bounds check.
inline char* At(const Tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
  return static_cast<char*>(t->data) + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Reads the element as F32, whatever the tensor's type.
inline float Get(const Tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
  return *reinterpret_cast<const float*>(At(t, i0, i1, i2, i3));
}

// Calls f once per row with i1 varying fastest, then i2, then i3; the elements along dimension 0
// are left to f.
template <typename F>
void ForEachRow(const Tensor* dst, F&& f) {
  for (int64_t i3 = 0; i3 < dst->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < dst->ne[2]; ++i2)
      for (int64_t i1 = 0; i1 < dst->ne[1]; ++i1) f(i1, i2, i3);
}

// op_params holds ints; a float parameter is stored bit for bit, so memcpy recovers the bits
// without a numeric conversion.
float ParamF(const Tensor* t, int i) {
  float v;
  std::memcpy(&v, &t->op_params[i], sizeof v);
  return v;
}

// Writes dst rows as contiguous F32 while a and b may be strided. b broadcasts: its row indices
// wrap by modulo on dimensions 1 to 3 and its elements wrap by bn along dimension 0. Example: n =
// 6 and bn = 3 read b elements 0, 1, 2, 0, 1, 2; b->ne[1] = 1 gives every row the same b row.
template <typename F>
void BinaryKernel(Tensor* dst, F op) {
  const Tensor* a = dst->src[0];
  const Tensor* b = dst->src[1];
  const int64_t n = dst->ne[0];
  const int64_t bn = b->ne[0];
  ForEachRow(dst, [&](int64_t i1, int64_t i2, int64_t i3) {
    float* d = reinterpret_cast<float*>(At(dst, 0, i1, i2, i3));
    const char* ar = At(a, 0, i1, i2, i3);
    const char* br = At(b, 0, i1 % b->ne[1], i2 % b->ne[2], i3 % b->ne[3]);
    // Fast path only when both rows are contiguous F32 and b needs no wrapping within the row.
    if (a->nb[0] == 4 && b->nb[0] == 4 && bn == n) {
      const float* x = reinterpret_cast<const float*>(ar);
      const float* y = reinterpret_cast<const float*>(br);
      for (int64_t i = 0; i < n; ++i) d[i] = op(x[i], y[i]);
    } else {
      for (int64_t i = 0; i < n; ++i) {
        const float x = *reinterpret_cast<const float*>(ar + i * a->nb[0]);
        const float y = *reinterpret_cast<const float*>(br + (i % bn) * b->nb[0]);
        d[i] = op(x, y);
      }
    }
  });
}

// Same layout rules as BinaryKernel with one source; a strided source is read by stepping a->nb[0]
// bytes.
template <typename F>
void UnaryKernel(Tensor* dst, F op) {
  const Tensor* a = dst->src[0];
  const int64_t n = dst->ne[0];
  ForEachRow(dst, [&](int64_t i1, int64_t i2, int64_t i3) {
    float* d = reinterpret_cast<float*>(At(dst, 0, i1, i2, i3));
    const char* ar = At(a, 0, i1, i2, i3);
    if (a->nb[0] == 4) {
      const float* x = reinterpret_cast<const float*>(ar);
      for (int64_t i = 0; i < n; ++i) d[i] = op(x[i]);
    } else {
      for (int64_t i = 0; i < n; ++i) d[i] = op(*reinterpret_cast<const float*>(ar + i * a->nb[0]));
    }
  });
}

// Normalizes each row to zero mean and unit variance, using the dst row as scratch: copy, subtract
// the mean, then scale, with sums in double. Example: row [1, 3] has mean 2 and variance 1, giving
// about [-1, 1] for a small eps.
void NormKernel(Tensor* dst) {
  const Tensor* a = dst->src[0];
  const float eps = ParamF(dst, 0);
  const int64_t n = dst->ne[0];
  ForEachRow(dst, [&](int64_t i1, int64_t i2, int64_t i3) {
    float* d = reinterpret_cast<float*>(At(dst, 0, i1, i2, i3));
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      d[i] = Get(a, i, i1, i2, i3);
      sum += d[i];
    }
    const float mean = static_cast<float>(sum / n);
    double var = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      d[i] -= mean;
      var += static_cast<double>(d[i]) * d[i];
    }
    // eps, op param 0, keeps the divisor positive for a constant row, whose variance is 0.
    const float inv = 1.0f / std::sqrt(static_cast<float>(var / n) + eps);
    for (int64_t i = 0; i < n; ++i) d[i] *= inv;
  });
}

// Per row: scale the input by op param 0, add the mask if given, then softmax. The mask row is
// indexed directly by i1; only its dimensions 2 and 3 wrap.
void SoftMaxKernel(Tensor* dst) {
  const Tensor* a = dst->src[0];
  const Tensor* mask = dst->src[1];
  const float scale = ParamF(dst, 0);
  const int64_t n = dst->ne[0];
  ForEachRow(dst, [&](int64_t i1, int64_t i2, int64_t i3) {
    float* d = reinterpret_cast<float*>(At(dst, 0, i1, i2, i3));
    // The row maximum is subtracted before exp, so the largest term is exp(0) = 1 and large inputs
    // do not overflow.
    float mx = -INFINITY;
    for (int64_t i = 0; i < n; ++i) {
      float v = Get(a, i, i1, i2, i3) * scale;
      if (mask) v += Get(mask, i, i1, i2 % mask->ne[2], i3 % mask->ne[3]);
      d[i] = v;
      mx = std::max(mx, v);
    }
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      d[i] = std::exp(d[i] - mx);
      sum += d[i];
    }
    // A sum that is not positive multiplies the row by 0 instead of dividing by it.
    const float inv = sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f;
    for (int64_t i = 0; i < n; ++i) d[i] *= inv;
  });
}

// Widens row `i1` of an F32, F16 or Q8_0 matrix to F32.
void RowToF32(const Tensor* a, int64_t i1, int64_t i2, int64_t i3, float* out) {
  // out must hold a->ne[0] floats. Q8_0 and I32 rows are read as contiguous; F32 and F16 rows fall
  // back to stepping by the stride.
  const char* row = At(a, 0, i1, i2, i3);
  switch (a->type) {
    case Type::F32:
      if (a->nb[0] == 4) {
        std::memcpy(out, row, a->ne[0] * sizeof(float));
      } else {
        for (int64_t i = 0; i < a->ne[0]; ++i) out[i] = *reinterpret_cast<const float*>(row + i * a->nb[0]);
      }
      break;
    case Type::F16:
      if (a->nb[0] == 2) {
        Fp16ToFp32Row(reinterpret_cast<const uint16_t*>(row), out, a->ne[0]);
      } else {
        for (int64_t i = 0; i < a->ne[0]; ++i) {
          out[i] = Fp16ToFp32(*reinterpret_cast<const uint16_t*>(row + i * a->nb[0]));
        }
      }
      break;
    case Type::Q8_0:
      Q8_0ToFp32Row(row, out, a->ne[0]);
      break;
    case Type::I32:
      for (int64_t i = 0; i < a->ne[0]; ++i) out[i] = static_cast<float>(reinterpret_cast<const int32_t*>(row)[i]);
      break;
  }
}

// Worker threads of the CPU backend, parked between calls. The caller works too.
class WorkerPool {
 public:
  // One pool per process, created on first use; its threads live until exit.
  static WorkerPool& Get() {
    static WorkerPool pool;
    return pool;
  }

  // Runs fn(0 .. n_tasks - 1) on up to n_threads threads; returns when all are done.
  void Run(int n_threads, int n_tasks, const std::function<void(int)>& fn) {
    // The caller counts as one thread, so n_threads 4 with 2 tasks gives 1 helper; with no helper
    // every task runs inline and no lock is taken.
    const int helpers = std::min(n_threads, n_tasks) - 1;
    if (helpers <= 0) {
      for (int i = 0; i < n_tasks; ++i) fn(i);
      return;
    }
    // One run at a time: callers on other threads wait for the pool.
    std::lock_guard<std::mutex> run_lock(run_mutex_);
    // mutex_ guards every shared field below except next_, which is atomic.
    std::unique_lock<std::mutex> lock(mutex_);
    // Threads are created on demand and kept, each with a fixed index, so the pool only grows.
    while (static_cast<int>(threads_.size()) < helpers) {
      threads_.emplace_back([this, index = static_cast<int>(threads_.size())] { Loop(index); });
    }
    fn_ = &fn;
    n_tasks_ = n_tasks;
    next_.store(0);
    active_ = helpers;
    // active_ lets only helpers with an index below it join this run; pending_ counts those still
    // to report back.
    pending_ = helpers;
    // The new generation is what wakes parked helpers; each works at most once per generation.
    ++generation_;
    lock.unlock();
    wake_.notify_all();
    // The caller takes tasks from the same counter, so each task goes to whichever thread asks
    // first.
    Work();
    lock.lock();
    // Waiting for every helper, even one that found no task left, keeps fn alive until no thread
    // can still call it.
    done_.wait(lock, [this] { return pending_ == 0; });
    fn_ = nullptr;
  }

  // stop_ is set under the lock so no waiting helper misses it, then every thread is joined.
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void Work() {
    // fetch_add hands out each task index once across all threads; a thread stops once the counter
    // reaches n_tasks_.
    for (int i = next_.fetch_add(1); i < n_tasks_; i = next_.fetch_add(1)) (*fn_)(i);
  }

  void Loop(int index) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // seen keeps a helper from running a generation twice; helpers at or beyond active_ stay
      // parked.
      wake_.wait(lock, [&] { return stop_ || (generation_ != seen && index < active_); });
      if (stop_) return;
      seen = generation_;
      lock.unlock();
      Work();
      lock.lock();
      // The last helper to finish wakes Run.
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::mutex run_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  const std::function<void(int)>* fn_ = nullptr;
  int n_tasks_ = 0;
  std::atomic<int> next_{0};
  int active_ = 0;
  int pending_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
};

// Grows v to at least n floats and never shrinks it; the data pointer changes when it grows.
float* Grow(std::vector<float>& v, size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

// Weight rows per task. The split does not depend on the thread count, so every output value is
// computed by the same call whatever the number of threads.
constexpr int64_t kRowsPerTask = 256;

// For each of the N rows of b, dst gets M outputs: the dot products with the M weight rows of a,
// each of length K. dst rows are taken as contiguous, M floats each.
void MulMatKernel(Tensor* dst, int n_threads) {
  const Tensor* a = dst->src[0];
  const Tensor* b = dst->src[1];
  const int64_t K = a->ne[0], M = a->ne[1], N = b->ne[1];
  // a's slices broadcast over b's: with a->ne[2] = 2 and b->ne[2] = 6, r2 = 3, so b slices 0 to 2
  // use a slice 0 and 3 to 5 use a slice 1.
  const int64_t r2 = b->ne[2] / a->ne[2], r3 = b->ne[3] / a->ne[3];
  // BLAS runs single-threaded; parallel work comes only from the pool.
  openblas_set_num_threads(1);
  static thread_local std::vector<float> input_scratch;
  for (int64_t i3 = 0; i3 < dst->ne[3]; ++i3) {
    for (int64_t i2 = 0; i2 < dst->ne[2]; ++i2) {
      const int64_t a2 = i2 / r2, a3 = i3 / r3;
      const float* B;
      int64_t ldb;
      // b is used in place when its rows are contiguous F32 with a whole-float row stride of at
      // least K; otherwise each slice is widened once into the caller's scratch, which every task
      // then reads.
      if (b->nb[0] == 4 && b->nb[1] % 4 == 0 && b->nb[1] / 4 >= static_cast<size_t>(K)) {
        B = reinterpret_cast<const float*>(At(b, 0, 0, i2, i3));
        ldb = static_cast<int64_t>(b->nb[1] / 4);
      } else {
        float* x = Grow(input_scratch, static_cast<size_t>(K * N));
        for (int64_t n = 0; n < N; ++n) RowToF32(b, n, i2, i3, x + n * K);
        B = x;
        ldb = K;
      }
      // Weight rows are used in place only under the same condition with type F32; other types are
      // widened per task into that thread's own scratch.
      const bool direct = a->type == Type::F32 && a->nb[0] == 4 && a->nb[1] % 4 == 0 &&
                          a->nb[1] / 4 >= static_cast<size_t>(K);
      float* C = reinterpret_cast<float*>(At(dst, 0, 0, i2, i3));
      // Example: M = 600 gives 3 tasks of 256, 256 and 88 rows.
      const int n_tasks = static_cast<int>((M + kRowsPerTask - 1) / kRowsPerTask);
      WorkerPool::Get().Run(n_threads, n_tasks, [&](int task) {
        const int64_t m0 = task * kRowsPerTask;
        const int64_t rows = std::min(kRowsPerTask, M - m0);
        const float* A;
        int64_t lda;
        static thread_local std::vector<float> weight_scratch;
        if (direct) {
          A = reinterpret_cast<const float*>(At(a, 0, m0, a2, a3));
          lda = static_cast<int64_t>(a->nb[1] / 4);
        } else {
          float* w = Grow(weight_scratch, static_cast<size_t>(K * rows));
          for (int64_t m = 0; m < rows; ++m) RowToF32(a, m0 + m, a2, a3, w + m * K);
          A = w;
          lda = K;
        }
        // Computes C[N x rows] = B[N x K] times A transposed, writing columns m0 to m0 + rows - 1
        // of each dst row with row stride M, so tasks write disjoint columns. Leading dimensions
        // are kept at least 1 for empty shapes.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(N), static_cast<int>(rows),
                    static_cast<int>(K), 1.0f, B, static_cast<int>(std::max<int64_t>(ldb, 1)), A,
                    static_cast<int>(std::max<int64_t>(lda, 1)), 0.0f, C + m0, static_cast<int>(std::max<int64_t>(M, 1)));
      });
    }
  }
}

// ids is a matrix of I32 row numbers; entry (i, j) copies row id of a, widened to F32, into dst
// row (i, j). With more than one id column, column j reads a's slice j; otherwise slice 0.
bool GetRowsKernel(Tensor* dst) {
  const Tensor* a = dst->src[0];
  const Tensor* ids = dst->src[1];
  bool ok = true;
  for (int64_t j = 0; j < ids->ne[1]; ++j) {
    for (int64_t i = 0; i < ids->ne[0]; ++i) {
      const int32_t id = *reinterpret_cast<const int32_t*>(At(ids, i, j, 0, 0));
      float* d = reinterpret_cast<float*>(At(dst, 0, i, j, 0));
      const int64_t a2 = ids->ne[1] == 1 ? 0 : j;
      // An id outside 0 to a->ne[1] - 1 is logged, its output row zeroed and the other ids still
      // run; the false result then ends Backend::Compute after this node. Example: with 10 rows,
      // id 10 is rejected.
      if (id < 0 || id >= a->ne[1]) {
        Log(LogLevel::Error, "%s: row id %d out of range 0 to %lld\n", "get_rows", id,
            static_cast<long long>(a->ne[1] - 1));
        std::fill(d, d + dst->ne[0], 0.0f);
        ok = false;
        continue;
      }
      RowToF32(a, id, a2, 0, d);
    }
  }
  return ok;
}

// Copies a, possibly strided, into dst's contiguous rows in the same index order, reading a as
// F32.
void ContKernel(Tensor* dst) {
  const Tensor* a = dst->src[0];
  ForEachRow(dst, [&](int64_t i1, int64_t i2, int64_t i3) {
    float* d = reinterpret_cast<float*>(At(dst, 0, i1, i2, i3));
    for (int64_t i = 0; i < dst->ne[0]; ++i) d[i] = Get(a, i, i1, i2, i3);
  });
}

// Copies every element of a into b, not dst, in b's own element order, so the shapes may differ
// when element counts match. Values become F16 when b is F16 and are written as F32 otherwise.
void CpyKernel(Tensor* dst) {
  const Tensor* a = dst->src[0];
  const Tensor* b = dst->src[1];
  int64_t j[4] = {0, 0, 0, 0};  // b's index, advanced in b's element order
  for (int64_t i3 = 0; i3 < a->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < a->ne[2]; ++i2)
      for (int64_t i1 = 0; i1 < a->ne[1]; ++i1)
        for (int64_t i0 = 0; i0 < a->ne[0]; ++i0) {
          const float v = Get(a, i0, i1, i2, i3);
          char* p = static_cast<char*>(b->data) + j[0] * b->nb[0] + j[1] * b->nb[1] + j[2] * b->nb[2] +
                    j[3] * b->nb[3];
          if (b->type == Type::F16) *reinterpret_cast<uint16_t*>(p) = Fp32ToFp16(v);
          else *reinterpret_cast<float*>(p) = v;
          // j advances like an odometer over b's dimensions: with b->ne = {3, 2, 1, 1} it runs
          // (0,0), (1,0), (2,0), (0,1) and so on.
          for (int k = 0; k < 4; ++k) {
            if (++j[k] < b->ne[k]) break;
            j[k] = 0;
          }
        }
}

// Joins a and b along dimension op_params[0]: indices below a's extent read a, the rest read b
// shifted back. Example: a->ne[dim] = 4 makes index 5 read b at 1.
void ConcatKernel(Tensor* dst) {
  const Tensor* a = dst->src[0];
  const Tensor* b = dst->src[1];
  const int dim = dst->op_params[0];
  ForEachRow(dst, [&](int64_t i1, int64_t i2, int64_t i3) {
    float* d = reinterpret_cast<float*>(At(dst, 0, i1, i2, i3));
    for (int64_t i0 = 0; i0 < dst->ne[0]; ++i0) {
      int64_t idx[4] = {i0, i1, i2, i3};
      if (idx[dim] < a->ne[dim]) {
        d[i0] = Get(a, idx[0], idx[1], idx[2], idx[3]);
      } else {
        idx[dim] -= a->ne[dim];
        d[i0] = Get(b, idx[0], idx[1], idx[2], idx[3]);
      }
    }
  });
}

// op_params 0, 2, 4 and 6 are the leading pads of dimensions 0 to 3; positions outside a read 0.
// Example: p[0] = 2 makes elements 0 and 1 of each row zero and element 2 read a's element 0.
void PadKernel(Tensor* dst) {
  const Tensor* a = dst->src[0];
  const int* p = dst->op_params;
  ForEachRow(dst, [&](int64_t i1, int64_t i2, int64_t i3) {
    float* d = reinterpret_cast<float*>(At(dst, 0, i1, i2, i3));
    const int64_t s1 = i1 - p[2], s2 = i2 - p[4], s3 = i3 - p[6];
    const bool row_in = s1 >= 0 && s1 < a->ne[1] && s2 >= 0 && s2 < a->ne[2] && s3 >= 0 && s3 < a->ne[3];
    for (int64_t i0 = 0; i0 < dst->ne[0]; ++i0) {
      const int64_t s0 = i0 - p[0];
      d[i0] = (row_in && s0 >= 0 && s0 < a->ne[0]) ? Get(a, s0, s1, s2, s3) : 0.0f;
    }
  });
}

// Unfolds input windows from src[1] into rows so a convolution becomes a matrix product. In 2D
// each dst row (ow, oh, n) holds ic * kh * kw values ordered by channel, kernel row, kernel
// column; in 1D each row (ol, n) holds ic * kw.
void Im2ColKernel(Tensor* dst) {
  const Tensor* in = dst->src[1];
  const int s0 = dst->op_params[0], s1 = dst->op_params[1], p0 = dst->op_params[2],
            p1 = dst->op_params[3], d0 = dst->op_params[4], d1 = dst->op_params[5];
  const bool is_2d = dst->op_params[6] != 0;
  const int64_t kw = dst->op_params[7], kh = dst->op_params[8];
  if (is_2d) {
    const int64_t ic = in->ne[2];
    for (int64_t n = 0; n < dst->ne[3]; ++n)
      for (int64_t oh = 0; oh < dst->ne[2]; ++oh)
        for (int64_t ow = 0; ow < dst->ne[1]; ++ow) {
          float* d = reinterpret_cast<float*>(At(dst, 0, ow, oh, n));
          for (int64_t c = 0; c < ic; ++c)
            for (int64_t y = 0; y < kh; ++y) {
              // Input position = output * stride + tap * dilation - padding: stride 2, padding 1,
              // oh = 0 and y = 0 give ih = -1, which reads 0.
              const int64_t ih = oh * s1 + y * d1 - p1;
              for (int64_t x = 0; x < kw; ++x) {
                const int64_t iw = ow * s0 + x * d0 - p0;
                const bool inside = ih >= 0 && ih < in->ne[1] && iw >= 0 && iw < in->ne[0];
                d[(c * kh + y) * kw + x] = inside ? Get(in, iw, ih, c, n) : 0.0f;
              }
            }
        }
  } else {
    const int64_t ic = in->ne[1];
    for (int64_t n = 0; n < dst->ne[2]; ++n)
      for (int64_t ol = 0; ol < dst->ne[1]; ++ol) {
        float* d = reinterpret_cast<float*>(At(dst, 0, ol, n, 0));
        for (int64_t c = 0; c < ic; ++c)
          for (int64_t k = 0; k < kw; ++k) {
            const int64_t il = ol * s0 + k * d0 - p0;
            d[c * kw + k] = (il >= 0 && il < in->ne[0]) ? Get(in, il, c, n, 0) : 0.0f;
          }
      }
  }
}

// Depthwise: channel c is convolved only with kernel slice c along k's dimension 3; taps outside
// the input are skipped, which equals zero padding.
void ConvDw2dKernel(Tensor* dst) {
  const Tensor* k = dst->src[0];
  const Tensor* in = dst->src[1];
  const int s0 = dst->op_params[0], s1 = dst->op_params[1], p0 = dst->op_params[2],
            p1 = dst->op_params[3], d0 = dst->op_params[4], d1 = dst->op_params[5];
  ForEachRow(dst, [&](int64_t oh, int64_t c, int64_t n) {
    float* d = reinterpret_cast<float*>(At(dst, 0, oh, c, n));
    for (int64_t ow = 0; ow < dst->ne[0]; ++ow) {
      float sum = 0.0f;
      for (int64_t y = 0; y < k->ne[1]; ++y) {
        const int64_t ih = oh * s1 + y * d1 - p1;
        if (ih < 0 || ih >= in->ne[1]) continue;
        for (int64_t x = 0; x < k->ne[0]; ++x) {
          const int64_t iw = ow * s0 + x * d0 - p0;
          if (iw < 0 || iw >= in->ne[0]) continue;
          sum += Get(k, x, y, 0, c) * Get(in, iw, ih, c, n);
        }
      }
      d[ow] = sum;
    }
  });
}

// dst rows are time steps with channels along dimension 0; each output mixes input rows t to t +
// k->ne[0] - 1 with the channel's taps k(j, c). No padding is applied, so the input needs k->ne[0]
// - 1 more rows than dst.
void ConvDw1dTimeKernel(Tensor* dst) {
  const Tensor* in = dst->src[0];
  const Tensor* k = dst->src[1];
  const int64_t C = dst->ne[0];
  ForEachRow(dst, [&](int64_t t, int64_t i2, int64_t i3) {
    float* d = reinterpret_cast<float*>(At(dst, 0, t, i2, i3));
    for (int64_t c = 0; c < C; ++c) d[c] = 0.0f;
    for (int64_t j = 0; j < k->ne[0]; ++j) {
      const char* row = At(in, 0, t + j, i2, i3);
      for (int64_t c = 0; c < C; ++c) {
        d[c] += Get(k, j, c, 0, 0) * *reinterpret_cast<const float*>(row + c * in->nb[0]);
      }
    }
  });
}

}  // namespace

// Ops that only reinterpret existing memory need no work here. The result is false only from
// GetRows with a bad id or from an op not listed.
bool ComputeNode(Tensor* t, int n_threads) {
  switch (t->op) {
    case Op::None:
    case Op::Reshape:
    case Op::View:
    case Op::Permute:
    case Op::Transpose:
      return true;
    case Op::Add: BinaryKernel(t, [](float x, float y) { return x + y; }); return true;
    case Op::Sub: BinaryKernel(t, [](float x, float y) { return x - y; }); return true;
    case Op::Mul: BinaryKernel(t, [](float x, float y) { return x * y; }); return true;
    case Op::Div: BinaryKernel(t, [](float x, float y) { return x / y; }); return true;
    case Op::Scale: {
      const float s = ParamF(t, 0);
      UnaryKernel(t, [s](float x) { return x * s; });
      return true;
    }
    case Op::Sqrt: UnaryKernel(t, [](float x) { return std::sqrt(x); }); return true;
    case Op::Relu: UnaryKernel(t, [](float x) { return x > 0.0f ? x : 0.0f; }); return true;
    case Op::Silu: UnaryKernel(t, [](float x) { return x / (1.0f + std::exp(-x)); }); return true;
    case Op::Sigmoid: UnaryKernel(t, [](float x) { return 1.0f / (1.0f + std::exp(-x)); }); return true;
    case Op::Tanh: UnaryKernel(t, [](float x) { return std::tanh(x); }); return true;
    case Op::Sin: UnaryKernel(t, [](float x) { return std::sin(x); }); return true;
    case Op::Cos: UnaryKernel(t, [](float x) { return std::cos(x); }); return true;
    case Op::Norm: NormKernel(t); return true;
    case Op::SoftMax: SoftMaxKernel(t); return true;
    case Op::MulMat: MulMatKernel(t, n_threads); return true;
    case Op::GetRows: return GetRowsKernel(t);
    case Op::Cont: ContKernel(t); return true;
    case Op::Cpy: CpyKernel(t); return true;
    case Op::Concat: ConcatKernel(t); return true;
    case Op::Pad: PadKernel(t); return true;
    case Op::Im2Col: Im2ColKernel(t); return true;
    case Op::ConvDw2d: ConvDw2dKernel(t); return true;
    case Op::ConvDw1dTime: ConvDw1dTimeKernel(t); return true;
  }
  return false;
}

// Flattens t to F32 in index order with i0 fastest, whatever its strides.
std::vector<float> ToFloatVector(const Tensor* t) {
  std::vector<float> out(static_cast<size_t>(NumElements(t)));
  size_t k = 0;
  for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
      for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
        // Q8_0 rows, and F16 rows with contiguous elements, are widened a whole row at a time;
        // Q8_0 rows never reach the element loop.
        if (t->type == Type::Q8_0 || (t->type == Type::F16 && t->nb[0] == 2)) {
          RowToF32(t, i1, i2, i3, out.data() + k);
          k += static_cast<size_t>(t->ne[0]);
          continue;
        }
        for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
          const char* p = At(t, i0, i1, i2, i3);
          switch (t->type) {
            case Type::F32: out[k++] = *reinterpret_cast<const float*>(p); break;
            case Type::F16: out[k++] = Fp16ToFp32(*reinterpret_cast<const uint16_t*>(p)); break;
            case Type::I32: out[k++] = static_cast<float>(*reinterpret_cast<const int32_t*>(p)); break;
            case Type::Q8_0: break;
          }
        }
      }
  return out;
}

}  // namespace pexon::tensor
