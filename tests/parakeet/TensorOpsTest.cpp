// The tensor layer's operations against plain double-precision loops, the matrix product for every
// weight type, thread counts, and the scheduler's memory reuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "../../bench/perf/CountingNew.h"
#include "parakeet/tensor/tensor.h"
#include "parakeet/tensor/testing.h"

namespace pexon::tensor {
namespace tensor = pexon::tensor;
namespace {

// Logical values of a tensor, index i0 + ne0 * (i1 + ne1 * (i2 + ne2 * i3)).
struct Arr {
  // Shape as reported by the tensor. It is the only source of strides for operator(), so ne[3]
  // never enters the index.
  int64_t ne[4];
  std::vector<double> v;
  // Example: with ne = {7,5,3,2}, (1,2,0,0) maps to 1 + 7*2 = 15 and (0,0,1,0) to 7*5 = 35.
  // Omitted indices default to 0, so a 2-D Arr can be read as A(i, r).
  double operator()(int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) const {
    return v[static_cast<size_t>(i0 + ne[0] * (i1 + ne[1] * (i2 + ne[2] * i3)))];
  }
};

// Widens each element to double so references are summed in double precision. The values come
// through ToFloatVector, so an f16 or q8_0 tensor contributes its stored, already rounded values,
// not the floats it was filled from.
Arr Values(const Tensor* t) {
  Arr a{{t->ne[0], t->ne[1], t->ne[2], t->ne[3]}, {}};
  for (float f : ToFloatVector(t)) a.v.push_back(f);
  return a;
}

using Ref = std::vector<double>;

// Fills `out` over the shape in logical order.
Ref Over(const int64_t* ne, const std::function<double(int64_t, int64_t, int64_t, int64_t)>& f) {
  Ref out;
  // i0 is the innermost loop, so the output order matches Arr's index formula and the order in
  // which ToFloatVector lists the result. ExpectNear compares the two element by element.
  for (int64_t i3 = 0; i3 < ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < ne[2]; ++i2)
      for (int64_t i1 = 0; i1 < ne[1]; ++i1)
        for (int64_t i0 = 0; i0 < ne[0]; ++i0) out.push_back(f(i0, i1, i2, i3));
  return out;
}

// Weights and inputs live in their own buffers; everything the graph makes comes from a scheduler.
class Bench {
 public:
  // The context holds only descriptors and graph bookkeeping, with room for 4096 tensors and one
  // default-size graph. Tensor data lives in buffers_ or in the scheduler's memory.
  Bench() : ctx_(4096 * TensorOverhead() + GraphOverhead(kDefaultGraphSize)) {}

  // Builds a tensor of up to four dimensions; dimensions not given stay 1. Each tensor gets its
  // own CPU buffer, owned by buffers_ for the Bench's lifetime, and is filled from a uniform [lo,
  // hi) draw. A fixed seed reproduces the same data on every run.
  Tensor* Input(Type type, std::initializer_list<int64_t> shape, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    int64_t ne[4] = {1, 1, 1, 1};
    int n = 0;
    // n counts the given dimensions and becomes the tensor's rank.
    for (int64_t e : shape) ne[n++] = e;
    Tensor* t = ctx_.NewTensor(type, n, ne);
    buffers_.push_back(CpuBufferType()->Allocate(NumBytes(t)));
    TensorAlloc(buffers_.back().get(), t, 0);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> values(static_cast<size_t>(NumElements(t)));
    for (float& v : values) v = dist(rng);
    // Fill converts the floats into the tensor's storage type, so f16 and q8_0 inputs hold rounded
    // values from the start.
    Fill(t, values);
    return t;
  }

  // Expects values in logical order, ne[0] floats per row, at least NumRows * ne[0] of them. Each
  // row is converted separately: for example, a 7-wide f16 row takes 14 bytes, and a 64-wide q8_0
  // row takes 68.
  static void Fill(Tensor* t, const std::vector<float>& values) {
    const int64_t rows = NumRows(t);
    for (int64_t r = 0; r < rows; ++r) {
      const float* src = values.data() + r * t->ne[0];
      // Rows are placed RowSize bytes apart from the data start, so rows are taken to be packed
      // back to back as Input lays them out.
      char* dst = static_cast<char*>(t->data) + RowSize(t->type, t->ne[0]) * r;
      switch (t->type) {
        case Type::F32: std::memcpy(dst, src, t->ne[0] * sizeof(float)); break;
        case Type::F16: Fp32ToFp16Row(src, reinterpret_cast<uint16_t*>(dst), t->ne[0]); break;
        case Type::Q8_0: Fp32ToQ8_0Row(src, dst, t->ne[0]); break;
        case Type::I32:
          // static_cast truncates toward zero. Callers pass whole numbers such as row ids, so the
          // stored ints are exact.
          for (int64_t i = 0; i < t->ne[0]; ++i) reinterpret_cast<int32_t*>(dst)[i] = static_cast<int32_t>(src[i]);
          break;
      }
    }
  }

  // Each call builds its own graph, CPU backend and scheduler with the requested thread count.
  // Inputs already sit in Bench buffers, so the scheduler only has to place what the graph
  // computes.
  std::vector<float> Run(Tensor* out, int threads = 1) {
    Graph* g = NewGraph(ctx_);
    BuildForwardExpand(g, out);
    std::unique_ptr<Backend> cpu = CpuBackendInit();
    cpu->SetThreads(threads);
    auto sched = Scheduler::Create({cpu.get()}, kDefaultGraphSize);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(sched->Compute(g));
    // The result is read back before sched and cpu go out of scope, while the scheduler's memory
    // still holds out.
    return ToFloatVector(out);
  }

  Context& ctx() { return ctx_; }

 private:
  Context ctx_;
  std::vector<std::unique_ptr<Buffer>> buffers_;
};

// Tolerance is relative with an absolute floor: tol * (1 + |want|). With tol 1e-5 and want 100 the
// allowed error is 1.01e-3. The first mismatch stops the test and reports its name and flat index.
void ExpectNear(const std::vector<float>& got, const Ref& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << what << " at " << i;
  }
}

// make builds operands inside the given Bench and returns the result node with its
// double-precision reference. The reference is taken from the inputs before the graph runs.
struct OpCase {
  const char* name;
  std::function<std::pair<Tensor*, Ref>(Bench&)> make;
};

double Sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Every stored lambda captures its parameters by value, since it runs after the helper that built
// it has returned.
std::vector<OpCase> OpCases() {
  std::vector<OpCase> cases;
  // The first operand is always logically 7x5x3x2: either stored so or as a swapped-axes view of
  // 5x7x3x2, which exercises a non-contiguous operand. The second operand's shape may have 1s for
  // broadcasting and is drawn from [0.5, 2), so division never nears zero.
  auto binary = [&](const char* name, Tensor* (*op)(Context&, Tensor*, Tensor*), std::function<double(double, double)> f,
                    std::vector<int64_t> bshape, bool permuted) {
    cases.push_back({name, [=](Bench& b) {
                       Tensor* a = permuted ? Permute(b.ctx(), b.Input(Type::F32, {5, 7, 3, 2}, 1), 1, 0, 2, 3)
                                            : b.Input(Type::F32, {7, 5, 3, 2}, 1);
                       Tensor* y = b.Input(Type::F32, {bshape[0], bshape[1], bshape[2], bshape[3]}, 2, 0.5f, 2.0f);
                       const Arr A = Values(a), B = Values(y);
                       Tensor* out = op(b.ctx(), a, y);
                       return std::make_pair(out, Over(out->ne, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                                               // Modulo implements broadcasting: a size-1 dimension
                                               // always reads index 0. For example, with B shaped
                                               // {7,1,1,1}, a(3,4,2,1) pairs with B(3,0,0,0).
                                               return f(A(i0, i1, i2, i3), B(i0 % B.ne[0], i1 % B.ne[1], i2 % B.ne[2], i3 % B.ne[3]));
                                             }));
                     }});
  };
  binary("add same shape", Add, [](double x, double y) { return x + y; }, {7, 5, 3, 2}, false);
  binary("add row broadcast", Add, [](double x, double y) { return x + y; }, {7, 1, 1, 1}, false);
  binary("sub column broadcast", Sub, [](double x, double y) { return x - y; }, {1, 5, 3, 1}, false);
  binary("mul permuted operand", Mul, [](double x, double y) { return x * y; }, {7, 1, 3, 1}, true);
  binary("div scalar broadcast", Div, [](double x, double y) { return x / y; }, {1, 1, 1, 1}, true);

  // Input is 13x3x2 with a per-case range. sqrt gets [0, 4) so no input is negative; silu and
  // sigmoid stay within [-6, 6).
  auto unary = [&](const char* name, std::function<Tensor*(Context&, Tensor*)> op, std::function<double(double)> f,
                   float lo, float hi) {
    cases.push_back({name, [=](Bench& b) {
                       Tensor* a = b.Input(Type::F32, {13, 3, 2}, 3, lo, hi);
                       const Arr A = Values(a);
                       Tensor* out = op(b.ctx(), a);
                       return std::make_pair(out, Over(out->ne, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                                               return f(A(i0, i1, i2, i3));
                                             }));
                     }});
  };
  unary("scale", [](Context& c, Tensor* a) { return Scale(c, a, -0.37f); }, [](double x) { return -0.37 * x; }, -2, 2);
  unary("sqrt", [](Context& c, Tensor* a) { return Sqrt(c, a); }, [](double x) { return std::sqrt(x); }, 0, 4);
  unary("relu", [](Context& c, Tensor* a) { return Relu(c, a); }, [](double x) { return x > 0 ? x : 0; }, -2, 2);
  unary("silu", [](Context& c, Tensor* a) { return Silu(c, a); }, [](double x) { return x * Sigmoid(x); }, -6, 6);
  unary("sigmoid", [](Context& c, Tensor* a) { return Sigmoid(c, a); }, Sigmoid, -6, 6);
  unary("tanh", [](Context& c, Tensor* a) { return Tanh(c, a); }, [](double x) { return std::tanh(x); }, -3, 3);
  unary("sin", [](Context& c, Tensor* a) { return Sin(c, a); }, [](double x) { return std::sin(x); }, -7, 7);
  unary("cos", [](Context& c, Tensor* a) { return Cos(c, a); }, [](double x) { return std::cos(x); }, -7, 7);

  // Transposing a 4x33 input gives a 33x4 view, so each of the 4 normalised rows gathers 33
  // strided values. The reference subtracts the row mean and divides by sqrt(variance + eps), with
  // no scale or shift.
  cases.push_back({"layer norm of a transposed operand", [](Bench& b) {
                     Tensor* a = Transpose(b.ctx(), b.Input(Type::F32, {4, 33}, 4, -3, 5));
                     const Arr A = Values(a);
                     Tensor* out = Norm(b.ctx(), a, 1e-5f);
                     Ref ref;
                     for (int64_t r = 0; r < A.ne[1]; ++r) {
                       double mean = 0, var = 0;
                       for (int64_t i = 0; i < A.ne[0]; ++i) mean += A(i, r);
                       mean /= A.ne[0];
                       for (int64_t i = 0; i < A.ne[0]; ++i) var += (A(i, r) - mean) * (A(i, r) - mean);
                       // Population variance: divided by the count, not the count minus one.
                       var /= A.ne[0];
                       for (int64_t i = 0; i < A.ne[0]; ++i) ref.push_back((A(i, r) - mean) / std::sqrt(var + 1e-5));
                     }
                     return std::make_pair(out, ref);
                   }});
  // The mask has 6 rows but the scores only 4 per slice. The reference uses mask rows 0 to 3 for
  // both slices of the third dimension. Scores are multiplied by 0.5 before the mask is added.
  cases.push_back({"softmax with mask and scale", [](Bench& b) {
                     Tensor* a = b.Input(Type::F32, {9, 4, 2}, 5, -4, 4);
                     Tensor* mask = b.Input(Type::F32, {9, 6}, 6, -1, 0);
                     std::vector<float> m(54, 0.0f);
                     // Row i, columns 7 and 8. The last two of nine positions get -1e30, so their
                     // exponent underflows to 0 and the other seven share all the probability.
                     for (int i = 0; i < 6; ++i) m[static_cast<size_t>(i * 9 + 7)] = m[static_cast<size_t>(i * 9 + 8)] = -1e30f;
                     Bench::Fill(mask, m);
                     const Arr A = Values(a), M = Values(mask);
                     Tensor* out = SoftMaxExt(b.ctx(), a, mask, 0.5f);
                     Ref ref;
                     for (int64_t i2 = 0; i2 < 2; ++i2)
                       for (int64_t r = 0; r < 4; ++r) {
                         std::vector<double> e(9);
                         double mx = -1e300, sum = 0;
                         // The row maximum is subtracted before exponentiating, so exp never
                         // overflows.
                         for (int i = 0; i < 9; ++i) mx = std::max(mx, e[i] = A(i, r, i2) * 0.5 + M(i, r));
                         for (int i = 0; i < 9; ++i) sum += (e[i] = std::exp(e[i] - mx));
                         for (int i = 0; i < 9; ++i) ref.push_back(e[i] / sum);
                       }
                     return std::make_pair(out, ref);
                   }});
  // Ids {9, 0, 4, 9} include the last of the 10 rows and a repeated row. The reference reads A, so
  // for f16 and q8_0 it uses the stored, rounded weights.
  for (Type type : {Type::F32, Type::F16, Type::Q8_0}) {
    cases.push_back({type == Type::F32 ? "row gather f32" : type == Type::F16 ? "row gather f16" : "row gather q8_0",
                     [type](Bench& b) {
                       Tensor* a = b.Input(type, {64, 10}, 7);
                       // The random values Input writes here are at once replaced by the ids
                       // below.
                       Tensor* ids = b.Input(Type::I32, {4}, 8);
                       Bench::Fill(ids, {9, 0, 4, 9});
                       const Arr A = Values(a);
                       Tensor* out = GetRows(b.ctx(), a, ids);
                       // Mirror of the ids written above; the reference indexes rows with it.
                       const int rows[4] = {9, 0, 4, 9};
                       return std::make_pair(out, Over(out->ne, [&](int64_t i0, int64_t i1, int64_t, int64_t) {
                                               return A(i0, rows[i1]);
                                             }));
                     }});
  }
  cases.push_back({"cont of a permuted view", [](Bench& b) {
                     Tensor* x = b.Input(Type::F32, {3, 4, 5, 2}, 9);
                     Tensor* p = Permute(b.ctx(), x, 2, 0, 3, 1);
                     const Arr X = Values(x);
                     Tensor* out = Cont(b.ctx(), p);
                     // result (j0, j1, j2, j3) = x(i0, i1, i2, i3) with j2 = i0, j0 = i1, j3 = i2, j1 = i3
                     return std::make_pair(out, Over(out->ne, [&](int64_t j0, int64_t j1, int64_t j2, int64_t j3) {
                                             // Example: out(1,0,2,3) = X(2,1,3,0). The result has
                                             // shape {4,2,3,5}.
                                             return X(j2, j0, j3, j1);
                                           }));
                   }});
  cases.push_back({"reshape and strided view", [](Bench& b) {
                     Tensor* x = b.Input(Type::F32, {6, 5, 2}, 10);
                     Tensor* r = Reshape2d(b.ctx(), x, 15, 4);
                     // A 7x3 window of the reshaped 15x4 matrix, with row stride one full row of
                     // 15 floats, starting at row 1 column 2. Element (i0, i1) is flat (i1+1)*15 +
                     // 2 + i0: (0,0) is 17 and (6,2) is 53, within the 60 floats.
                     Tensor* v = View2d(b.ctx(), r, 7, 3, r->nb[1], 2 * sizeof(float) + r->nb[1]);
                     Tensor* y = b.Input(Type::F32, {7}, 11);
                     const Arr X = Values(x), Y = Values(y);
                     Tensor* out = Add(b.ctx(), v, y);
                     return std::make_pair(out, Over(out->ne, [&](int64_t i0, int64_t i1, int64_t, int64_t) {
                                             const int64_t flat = (i1 + 1) * 15 + 2 + i0;
                                             // x is contiguous and reshaping keeps its order, so
                                             // the flat index reads x's storage directly. y is
                                             // broadcast over the window's rows.
                                             return X.v[static_cast<size_t>(flat)] + Y(i0);
                                           }));
                   }});
  cases.push_back({"copy into an f16 view of a state", [](Bench& b) {
                     Tensor* x = b.Input(Type::F32, {5, 3}, 12);
                     Tensor* state = b.Input(Type::F16, {40}, 13);
                     // A 3x5 window of the 40-element f16 state, with row stride 8 halves and
                     // offset 2. It covers elements 2..4, 10..12, up to 34..36, and leaves the
                     // rest of the state untouched.
                     Tensor* dst = View2d(b.ctx(), state, 3, 5, 8 * sizeof(uint16_t), 2 * sizeof(uint16_t));
                     const Arr X = Values(Transpose(b.ctx(), x));
                     // The transposed 3x5 source matches the window's shape, so each element lands
                     // at the same logical index.
                     Tensor* out = Cpy(b.ctx(), Transpose(b.ctx(), x), dst);
                     Ref ref;
                     for (int64_t r = 0; r < 5; ++r)
                       for (int64_t c = 0; c < 3; ++c) ref.push_back(static_cast<double>(Fp16ToFp32(Fp32ToFp16(static_cast<float>(X(c, r))))));
                     return std::make_pair(out, ref);
                   }});
  for (int dim = 0; dim < 3; ++dim) {
    // Both operands are 4x3x2 except that the second has 5 along dim. For example, with dim 1 the
    // result is 4x8x2, and out(0,5,1) reads c(0,2,1).
    cases.push_back({dim == 0 ? "concat dim 0" : dim == 1 ? "concat dim 1" : "concat dim 2", [dim](Bench& b) {
                       int64_t sa[3] = {4, 3, 2}, sb[3] = {4, 3, 2};
                       sb[dim] = 5;
                       Tensor* a = b.Input(Type::F32, {sa[0], sa[1], sa[2]}, 14);
                       Tensor* c = b.Input(Type::F32, {sb[0], sb[1], sb[2]}, 15);
                       const Arr A = Values(a), C = Values(c);
                       Tensor* out = Concat(b.ctx(), a, c, dim);
                       return std::make_pair(out, Over(out->ne, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
                                               int64_t idx[3] = {i0, i1, i2};
                                               // Indices below the first operand's extent read it;
                                               // the rest are shifted back by that extent and read
                                               // the second operand.
                                               if (idx[dim] < sa[dim]) return A(i0, i1, i2);
                                               idx[dim] -= sa[dim];
                                               return C(idx[0], idx[1], idx[2]);
                                             }));
                     }});
  }
  cases.push_back({"zero padding before and after", [](Bench& b) {
                     Tensor* a = b.Input(Type::F32, {5, 3, 2}, 16);
                     const Arr A = Values(a);
                     // Arguments read in before/after pairs per dimension: leading pads 1, 0, 2, 0
                     // and trailing pads 2, 3, 0, 1, giving an 8x6x4x2 result. The reference
                     // checks every element, so any padded cell that is not zero fails.
                     Tensor* out = PadExt(b.ctx(), a, 1, 2, 0, 3, 2, 0, 0, 1);
                     return std::make_pair(out, Over(out->ne, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                                             const int64_t s0 = i0 - 1, s1 = i1, s2 = i2 - 2;
                                             const bool in = s0 >= 0 && s0 < 5 && s1 < 3 && s2 >= 0 && s2 < 2 && i3 == 0;
                                             return in ? A(s0, s1, s2) : 0.0;
                                           }));
                   }});
  cases.push_back({"im2col 2-D, stride 2, padding 1", [](Bench& b) {
                     Tensor* k = b.Input(Type::F32, {3, 3, 2, 4}, 17);
                     Tensor* x = b.Input(Type::F32, {9, 7, 2, 2}, 18);
                     const Arr X = Values(x);
                     // Kernel 3x3, 2 channels, 4 filters, over 9x7 images with 2 channels and
                     // batch 2, stride 2 and padding 1. The width is (9 + 2 - 3)/2 + 1 = 5 and the
                     // height (7 + 2 - 3)/2 + 1 = 4, as checked below.
                     Tensor* out = Im2Col(b.ctx(), k, x, 2, 2, 1, 1, 1, 1, true);
                     EXPECT_EQ(out->ne[1], 5);
                     EXPECT_EQ(out->ne[2], 4);
                     return std::make_pair(out, Over(out->ne, [&](int64_t col, int64_t ow, int64_t oh, int64_t n) {
                                             // Column index is c*9 + ky*3 + kx; for example, col
                                             // 13 gives c = 1, ky = 1, kx = 1.
                                             const int64_t c = col / 9, ky = (col / 3) % 3, kx = col % 3;
                                             const int64_t iw = ow * 2 + kx - 1, ih = oh * 2 + ky - 1;
                                             // Positions outside the image come from the padding
                                             // and read as zero.
                                             return (iw >= 0 && iw < 9 && ih >= 0 && ih < 7) ? X(iw, ih, c, n) : 0.0;
                                           }));
                   }});
  cases.push_back({"im2col 1-D with dilation", [](Bench& b) {
                     Tensor* k = b.Input(Type::F32, {3, 2, 4}, 19);
                     Tensor* x = b.Input(Type::F32, {11, 2, 2}, 20);
                     const Arr X = Values(x);
                     // The reference reads the operation as stride 1, padding 2 and dilation 2
                     // over length 11. Column index is c*3 + j, and tap j sits 2*j - 2 steps from
                     // the output position.
                     Tensor* out = Im2Col1d(b.ctx(), k, x, 1, 2, 2);
                     return std::make_pair(out, Over(out->ne, [&](int64_t col, int64_t ol, int64_t n, int64_t) {
                                             const int64_t c = col / 3, j = col % 3;
                                             const int64_t il = ol + j * 2 - 2;
                                             return (il >= 0 && il < 11) ? X(il, c, n) : 0.0;
                                           }));
                   }});
  cases.push_back({"depthwise 3x3 convolution, stride 2", [](Bench& b) {
                     Tensor* k = b.Input(Type::F32, {3, 3, 1, 3}, 21);
                     Tensor* x = b.Input(Type::F32, {9, 8, 3, 1}, 22);
                     const Arr K = Values(k), X = Values(x);
                     // Each of the 3 channels is convolved only with its own 3x3 kernel
                     // K(.,.,0,c), so channels never mix. Stride 2 and padding 1 give a 5x4 output
                     // from 9x8.
                     Tensor* out = ConvDw2d(b.ctx(), k, x, 2, 2, 1, 1, 1, 1);
                     return std::make_pair(out, Over(out->ne, [&](int64_t ow, int64_t oh, int64_t c, int64_t n) {
                                             double s = 0;
                                             for (int ky = 0; ky < 3; ++ky)
                                               for (int kx = 0; kx < 3; ++kx) {
                                                 const int64_t iw = ow * 2 + kx - 1, ih = oh * 2 + ky - 1;
                                                 if (iw >= 0 && iw < 9 && ih >= 0 && ih < 8) s += K(kx, ky, 0, c) * X(iw, ih, c, n);
                                               }
                                             return s;
                                           }));
                   }});
  cases.push_back({"depthwise convolution over time", [](Bench& b) {
                     Tensor* x = b.Input(Type::F32, {5, 10}, 23);
                     Tensor* k = b.Input(Type::F32, {3, 5}, 24);
                     const Arr K = Values(k), X = Values(x);
                     // Channels lie along dim 0 and time along dim 1. One step of padding on each
                     // side of time gives 12 steps; a 3-tap kernel then yields 10 outputs, checked
                     // below.
                     Tensor* out = ConvDw1dTime(b.ctx(), PadExt(b.ctx(), x, 0, 0, 1, 1, 0, 0, 0, 0), k);
                     EXPECT_EQ(out->ne[1], 10);
                     return std::make_pair(out, Over(out->ne, [&](int64_t c, int64_t t, int64_t, int64_t) {
                                             double s = 0;
                                             for (int j = 0; j < 3; ++j) {
                                               // Tap j reads step t + j - 1 without flipping the
                                               // kernel, so this is a correlation centred on t.
                                               const int64_t ti = t + j - 1;
                                               if (ti >= 0 && ti < 10) s += K(j, c) * X(c, ti);
                                             }
                                             return s;
                                           }));
                   }});
  return cases;
}

TEST(TensorOps, EveryOperationMatchesPlainLoops) {
  for (const OpCase& c : OpCases()) {
    // A fresh Bench per case, so descriptors and buffers do not pile up across the case list.
    Bench bench;
    // make runs before Run, so the reference is taken from the inputs as filled, before anything
    // computes.
    auto [out, ref] = c.make(bench);
    ExpectNear(bench.Run(out), ref, 1e-5, c.name);
  }
}

// Computes out(m, n) = sum over k of A(k,m) * B(k,n): both operands share ne[0]. A is broadcast
// over batches. With A.ne[2] = 2 and B.ne[2] = 4 the ratio is 2, so B slices 0 and 1 use A slice
// 0, and slices 2 and 3 use A slice 1.
Ref NaiveMatMul(const Arr& A, const Arr& B, const int64_t* ne) {
  return Over(ne, [&](int64_t m, int64_t n, int64_t i2, int64_t i3) {
    double s = 0;
    const int64_t a2 = i2 / (B.ne[2] / A.ne[2]), a3 = i3 / (B.ne[3] / A.ne[3]);
    for (int64_t k = 0; k < A.ne[0]; ++k) s += A(k, m, a2, a3) * B(k, n, i2, i3);
    return s;
  });
}

TEST(TensorOps, MatrixProductForEveryWeightType) {
  struct Case {
    Type type;
    bool transposed_input;
  };
  for (Case c : {Case{Type::F32, false}, Case{Type::F16, false}, Case{Type::Q8_0, false}, Case{Type::F32, true},
                 Case{Type::Q8_0, true}}) {
    Bench bench;
    // Two weight slices against four input slices exercise the batch broadcast in NaiveMatMul.
    Tensor* a = bench.Input(c.type, {64, 19, 2}, 30);
    // The transposed case feeds a non-contiguous 64x11x4 view built from an 11x64x4 buffer.
    Tensor* b = c.transposed_input ? Transpose(bench.ctx(), bench.Input(Type::F32, {11, 64, 4}, 31))
                                   : bench.Input(Type::F32, {64, 11, 4}, 31);
    Tensor* out = MulMat(bench.ctx(), a, b);
    ASSERT_EQ(out->ne[0], 19);
    ASSERT_EQ(out->ne[1], 11);
    ASSERT_EQ(out->ne[2], 4);
    // The reference uses the weights as stored (widened), so only float rounding differs.
    ExpectNear(bench.Run(out), NaiveMatMul(Values(a), Values(b), out->ne), 1e-4,
               std::string(TypeName(c.type)) + (c.transposed_input ? " transposed" : ""));
  }
}

TEST(TensorOps, QuantisedWeightsStayCloseToTheirFloatValues) {
  Bench bench;
  std::vector<float> values(64 * 3);
  // Values lie in [-3, 3]. The 64-wide rows fit whole 32-element q8_0 blocks.
  for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.1f * static_cast<float>(i)) * 3.0f;
  for (Type type : {Type::F16, Type::Q8_0}) {
    // Seed 0's random contents are overwritten by Fill on the next line.
    Tensor* t = bench.Input(type, {64, 3}, 0);
    Bench::Fill(t, values);
    const std::vector<float> back = ToFloatVector(t);
    // For |x| below 4, f16 spacing is at most 2^-9, well inside 2e-3. For q8_0, 3/127 is one step
    // of 127 levels across the largest magnitude 3.
    for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(back[i], values[i], type == Type::F16 ? 2e-3 : 3.0 / 127) << i;
  }
}

TEST(TensorOps, OneAndFourThreadsGiveEqualResults) {
  auto run = [](int threads) {
    Bench bench;
    Tensor* w = bench.Input(Type::F16, {256, 300}, 40);
    Tensor* x = bench.Input(Type::F32, {256, 77}, 41);
    // A 256x300 f16 weight times a 256x77 input gives 300x77, then silu, a row norm and an
    // unmasked softmax.
    Tensor* y = Silu(bench.ctx(), MulMat(bench.ctx(), w, x));
    Tensor* out = SoftMaxExt(bench.ctx(), Norm(bench.ctx(), y, 1e-5f), nullptr, 1.0f);
    return bench.Run(out, threads);
  };
  // Vector equality compares bit for bit, so splitting work over four threads must not change the
  // order of any sum.
  EXPECT_EQ(run(1), run(4));
}

TEST(TensorOps, ScalesTypesAndFileCodes) {
  EXPECT_EQ(TypeSize(Type::Q8_0), 34u);
  EXPECT_EQ(BlockSize(Type::Q8_0), 32);
  // Two 34-byte blocks of 32 elements make 68 bytes.
  EXPECT_EQ(RowSize(Type::Q8_0, 64), 68u);
  EXPECT_EQ(RowSize(Type::F16, 7), 14u);
  Type t;
  EXPECT_TRUE(TypeFromFileType(7, &t));
  EXPECT_EQ(t, Type::Q8_0);
  EXPECT_TRUE(TypeFromFileType(1, &t));
  EXPECT_EQ(t, Type::F16);
  EXPECT_FALSE(TypeFromFileType(2, &t));
  EXPECT_TRUE(TypeSupported(26));
  EXPECT_FALSE(TypeSupported(2));
  // The values include 65504 (the largest finite half), 6.1e-5 (near the smallest normal half) and
  // 3e-7 (a subnormal). The 6e-8 absolute slack covers the half subnormal spacing of about 6e-8.
  for (float f : {0.0f, -1.5f, 65504.0f, 6.1e-5f, 3.0e-7f, 1.0f / 3.0f}) {
    EXPECT_NEAR(Fp16ToFp32(Fp32ToFp16(f)), f, std::fabs(f) * 1e-3 + 6e-8) << f;
  }
}

TEST(TensorGraph, LooksUpNodesByNameAndKeepsTheBudget) {
  // Room for 64 descriptors and a graph of only 4 nodes, so the capacity check below can be
  // reached.
  Context ctx(64 * TensorOverhead() + GraphOverhead(4));
  Tensor* x = ctx.NewTensor1d(Type::F32, 4);
  SetName(x, "x");
  Tensor* y = Relu(ctx, Scale(ctx, x, 2.0f));
  // Printf-style formatting; the name becomes "out_3".
  FormatName(y, "out_%d", 3);
  Graph* g = NewGraph(ctx, 4);
  BuildForwardExpand(g, y);
  EXPECT_EQ(GraphGetTensor(g, "x"), x);
  EXPECT_EQ(GraphGetTensor(g, "out_3"), y);
  // Index -1 counts from the end, so the last node is the result.
  EXPECT_EQ(GraphNode(g, -1), y);
  EXPECT_EQ(GraphGetTensor(g, "missing"), nullptr);
  Tensor* z = y;
  for (int i = 0; i < 4; ++i) z = Relu(ctx, z);
  // Four more Relu nodes exceed the 4-node capacity given to NewGraph, and BuildForwardExpand
  // throws instead of growing.
  EXPECT_THROW(BuildForwardExpand(g, z), std::length_error);
}

// A chain of element-wise steps: each step's input is free once the step has run.
Tensor* Chain(Context& ctx, Tensor* x, int steps) {
  // Steps alternate 0.5*y (even i) and y + x (odd i). For example, three steps from x give 0.5x,
  // 1.5x, 0.75x. Only x, the current step and its input need to be live at once.
  Tensor* y = x;
  for (int i = 0; i < steps; ++i) y = (i % 2) ? Add(ctx, y, x) : Scale(ctx, y, 0.5f);
  return y;
}

TEST(TensorScheduler, ReusesIntermediatesAlongADeepChain) {
  // 262144 floats of 4 bytes: each tensor in the chain is 1 MiB.
  constexpr int64_t kN = 262144;  // 1 MB of floats
  std::unique_ptr<Backend> cpu = CpuBackendInit();
  auto sched = Scheduler::Create({cpu.get()}, kDefaultGraphSize);
  Context ctx(512 * TensorOverhead() + GraphOverhead(kDefaultGraphSize));
  Tensor* x = ctx.NewTensor1d(Type::F32, kN);
  SetInput(x);
  Tensor* y = Chain(ctx, x, 100);
  SetOutput(y);
  Graph* g = NewGraph(ctx);
  BuildForwardExpand(g, y);
  // Without reuse, 100 steps would need about 100 MiB. The 3 to 5 MiB bounds require intermediates
  // to share memory. At least three tensors are live at once: x, which every Add reads, the step
  // being computed and its input.
  ASSERT_TRUE(sched->Reserve(g));
  EXPECT_LT(sched->BufferSize(cpu.get()), 5u << 20);
  EXPECT_GE(sched->BufferSize(cpu.get()), 3u << 20);

  ASSERT_TRUE(sched->AllocGraph(g));
  std::vector<float> in(kN);
  for (int64_t i = 0; i < kN; ++i) in[static_cast<size_t>(i)] = static_cast<float>(i % 97) - 40.0f;
  // Must follow AllocGraph: x has no buffer of its own, so it has no memory until the scheduler
  // places it.
  TensorSet(x, in.data(), 0, in.size() * sizeof(float));
  ASSERT_TRUE(sched->Compute(g));
  std::vector<float> out(kN);
  TensorGet(y, out.data(), 0, out.size() * sizeof(float));
  // Every 4099th element is checked. The expected value replays the same alternating chain in
  // double precision.
  for (int64_t i = 0; i < kN; i += 4099) {
    double v = in[static_cast<size_t>(i)];
    double r = v;
    for (int s = 0; s < 100; ++s) r = (s % 2) ? r + v : r * 0.5;
    ASSERT_NEAR(out[static_cast<size_t>(i)], r, 1e-3 * (1 + std::fabs(r))) << i;
  }
}

TEST(TensorScheduler, SmallerGraphsAfterReserveNeitherGrowNorAllocate) {
  std::unique_ptr<Backend> cpu = CpuBackendInit();
  auto sched = Scheduler::Create({cpu.get()}, kDefaultGraphSize);
  const size_t meta_size = 256 * TensorOverhead() + GraphOverhead(kDefaultGraphSize);
  // Both contexts are built on this caller-owned block, so creating the second context allocates
  // no heap memory for metadata.
  std::vector<unsigned char> meta(meta_size);
  {
    Context ctx(meta.size(), meta.data());
    Tensor* x = ctx.NewTensor2d(Type::F32, 64, 300);
    SetInput(x);
    Graph* g = NewGraph(ctx);
    BuildForwardExpand(g, Chain(ctx, x, 50));
    // The first context's scope closes before the second context reuses the same bytes.
    ASSERT_TRUE(sched->Reserve(g));
  }
  const size_t reserved = sched->BufferSize(cpu.get());
  // Reset drops the previous graph's placements. The buffer sized by Reserve stays, as the size
  // check below confirms.
  sched->Reset();

  // Everything from here on, including context, graph and allocation, must run without a single
  // counted allocation, since the smaller graph fits the reserved space.
  const long before = bench_alloc::AllocationCount();
  Context ctx(meta.size(), meta.data());
  Tensor* x = ctx.NewTensor2d(Type::F32, 64, 120);
  SetInput(x);
  Tensor* y = Chain(ctx, x, 20);
  Graph* g = NewGraph(ctx);
  BuildForwardExpand(g, y);
  ASSERT_TRUE(sched->AllocGraph(g));
  EXPECT_EQ(bench_alloc::AllocationCount(), before);
  EXPECT_EQ(sched->BufferSize(cpu.get()), reserved);

  std::vector<float> ones(64 * 120, 1.0f);
  TensorSet(x, ones.data(), 0, ones.size() * sizeof(float));
  ASSERT_TRUE(sched->Compute(g));
  float first = 0;
  // All inputs are 1, so every element equals the first; only element 0 is read.
  TensorGet(y, &first, 0, sizeof first);
  double r = 1.0;
  for (int s = 0; s < 20; ++s) r = (s % 2) ? r + 1.0 : r * 0.5;
  EXPECT_NEAR(first, r, 1e-6);
}

TEST(TensorScheduler, RowGatherOutOfRangeFailsTheComputation) {
  Bench bench;
  Tensor* a = bench.Input(Type::F32, {8, 4}, 50);
  Tensor* ids = bench.Input(Type::I32, {2}, 51);
  // Row 4 lies outside the 4 rows of a, whose valid indices are 0 to 3.
  Bench::Fill(ids, {1, 4});
  Tensor* out = GetRows(bench.ctx(), a, ids);
  Graph* g = NewGraph(bench.ctx());
  BuildForwardExpand(g, out);
  std::unique_ptr<Backend> cpu = CpuBackendInit();
  auto sched = Scheduler::Create({cpu.get()}, kDefaultGraphSize);
  // A no-op log callback keeps the expected error quiet; LogSet(nullptr, nullptr) afterwards
  // restores the default. Bench::Run is not used because it expects success.
  LogSet([](LogLevel, const char*, void*) {}, nullptr);
  EXPECT_FALSE(sched->Compute(g));
  LogSet(nullptr, nullptr);
}

}  // namespace
}  // namespace pexon::tensor

namespace pexon::tensor {
namespace tensor = pexon::tensor;
namespace {

TEST(TensorDevices, CpuRegistryOffersItsProcedures) {
  // Before the test registrations below, only the CPU registry and device exist.
  ASSERT_EQ(RegistryCount(), 1u);
  ASSERT_EQ(DeviceCount(), 1u);
  Registry* reg = RegistryByName("CPU");
  ASSERT_NE(reg, nullptr);
  Device* cpu = DeviceGet(0);
  EXPECT_EQ(cpu->GetType(), DeviceType::Cpu);
  EXPECT_STREQ(cpu->Name(), "CPU");
  EXPECT_GT(std::strlen(cpu->Description()), 0u);
  EXPECT_EQ(cpu->DefaultBufferType(), CpuBufferType());
  EXPECT_STREQ(CpuBufferType()->Name(), "CPU");

  // Extension procedures are looked up by name and cast to their typed signatures; an unknown name
  // yields null, as checked at the end of this block.
  auto features = reinterpret_cast<GetFeaturesProc>(reg->GetProcAddress("ggml_backend_get_features"));
  ASSERT_NE(features, nullptr);
  const Feature* f = features(reg);
  EXPECT_STREQ(f[0].name, "BLAS");
  EXPECT_STREQ(f[0].value, "OpenBLAS");
  auto extra = reinterpret_cast<GetExtraBuftsProc>(reg->GetProcAddress("ggml_backend_dev_get_extra_bufts"));
  ASSERT_NE(extra, nullptr);
  // The extra buffer type list is null-terminated.
  EXPECT_EQ(extra(cpu)[0], nullptr);  // the engine registers none
  auto set_threads = reinterpret_cast<SetThreadsProc>(reg->GetProcAddress("ggml_backend_set_n_threads"));
  ASSERT_NE(set_threads, nullptr);
  std::unique_ptr<Backend> backend = CpuBackendInit();
  set_threads(backend.get(), 3);
  EXPECT_EQ(backend->Threads(), 3);
  EXPECT_EQ(reg->GetProcAddress("no_such_procedure"), nullptr);

  // Test-only devices come ahead of the CPU and are not host memory.
  Device* gpu = tensor::testing::RegisterDevice("TestGPU", DeviceType::IntegratedGpu);
  // The extra buffer type registered for MulMat joins the CPU device's list, ahead of the null
  // terminator.
  BufferType* extra_type = tensor::testing::RegisterCpuExtraBufferType("CPU_EXTRA", {Op::MulMat});
  EXPECT_EQ(DeviceCount(), 2u);
  EXPECT_EQ(DeviceGet(0), gpu);
  EXPECT_EQ(DeviceByType(DeviceType::Cpu), cpu);
  EXPECT_FALSE(gpu->DefaultBufferType()->IsHost());
  EXPECT_EQ(extra(cpu)[0], extra_type);
  EXPECT_EQ(extra(cpu)[1], nullptr);
  // Removes the test device and the extra type, so later tests see the single CPU device again.
  tensor::testing::ResetRegistrations();
  EXPECT_EQ(DeviceCount(), 1u);
  EXPECT_EQ(extra(cpu)[0], nullptr);
}

TEST(TensorDevices, BuffersAndTensorAccess) {
  // The size may round up, but never below the 100 bytes requested.
  std::unique_ptr<Buffer> buffer = CpuBufferType()->Allocate(100);
  ASSERT_NE(buffer, nullptr);
  EXPECT_TRUE(buffer->IsHost());
  EXPECT_STREQ(buffer->Name(), "CPU");
  EXPECT_GE(buffer->Size(), 100u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->Base()) % kBufferAlignment, 0u);
  // Every byte is set; byte 99, the last one requested, is checked.
  buffer->Clear(0xAB);
  EXPECT_EQ(static_cast<unsigned char*>(buffer->Base())[99], 0xAB);
  buffer->SetUsage(Buffer::Usage::Weights);
  EXPECT_EQ(buffer->GetUsage(), Buffer::Usage::Weights);

  // Room for only 4 descriptors, so the refusal checked below is reached within a few calls.
  Context ctx(4 * TensorOverhead());
  Tensor* t = ctx.NewTensor2d(Type::F32, 3, 2);
  ASSERT_NE(t, nullptr);
  TensorAlloc(buffer.get(), t, 0);
  const float in[6] = {1, 2, 3, 4, 5, 6};
  TensorSet(t, in, 0, sizeof in);
  float out[2] = {};
  // An offset of 3 floats reads elements 3 and 4, values 4 and 5.
  TensorGet(t, out, 3 * sizeof(float), sizeof out);
  EXPECT_EQ(out[0], 4.0f);
  EXPECT_EQ(out[1], 5.0f);
  // Writing 24 bytes at offset 4 would end at byte 28 of a 24-byte tensor.
  EXPECT_THROW(TensorSet(t, in, sizeof(float), sizeof in), std::out_of_range);
  // A context without room refuses further descriptors instead of writing past its memory.
  EXPECT_NE(ctx.NewTensor1d(Type::F32, 1), nullptr);
  Tensor* more = nullptr;
  // The bound of 8 attempts ends the loop even if the context never refuses.
  for (int i = 0; i < 8 && (more = ctx.NewTensor1d(Type::F32, 1)) != nullptr; ++i) {
  }
  EXPECT_EQ(more, nullptr);
}

}  // namespace
}  // namespace pexon::tensor

namespace pexon::tensor {
namespace {

// A graph whose input tensor object outlives one computation (kept across graphs) gets fresh
// memory in the next graph instead of keeping a place another intermediate may now use.
TEST(TensorScheduler, TensorsKeptAcrossGraphsArePlacedAgain) {
  std::unique_ptr<Backend> cpu = CpuBackendInit();
  auto sched = Scheduler::Create({cpu.get()}, kDefaultGraphSize);
  // Room for two graphs, because NewGraph is called once per round on the same context.
  Context ctx(64 * TensorOverhead() + 2 * GraphOverhead(kDefaultGraphSize));
  Tensor* x = ctx.NewTensor1d(Type::F32, 1000);
  SetInput(x);
  std::vector<float> in(1000, 2.0f);
  for (int round = 0; round < 2; ++round) {
    // Round 0 runs 6 steps and round 1 runs 3, so the graphs differ and x may be placed elsewhere
    // in the second round.
    Tensor* y = Chain(ctx, x, round == 0 ? 6 : 3);
    Graph* g = NewGraph(ctx);
    BuildForwardExpand(g, y);
    ASSERT_TRUE(sched->AllocGraph(g));
    // Rewritten every round after AllocGraph, because x's placement can change and data written in
    // the earlier round is not kept.
    TensorSet(x, in.data(), 0, in.size() * sizeof(float));
    ASSERT_TRUE(sched->Compute(g));
    float out = 0;
    TensorGet(y, &out, 999 * sizeof(float), sizeof out);
    double r = 2.0;
    // From 2, six steps give 1, 3, 1.5, 3.5, 1.75, 3.75 and three give 1, 3, 1.5.
    for (int s = 0; s < (round == 0 ? 6 : 3); ++s) r = (s % 2) ? r + 2.0 : r * 0.5;
    EXPECT_NEAR(out, r, 1e-6) << round;
    // Clears this round's placements before the next graph is allocated.
    sched->Reset();
  }
}

}  // namespace
}  // namespace pexon::tensor
