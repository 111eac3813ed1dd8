// Tensor descriptors, contexts, graphs and the operation constructors.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "parakeet/tensor/tensor.h"

namespace pexon::tensor {

namespace {

// Alignment used for every slot, graph and pointer array that this file places in a context;
// TensorOverhead and GraphOverhead budget with the same value.
constexpr size_t kArenaAlign = 16;

// Rounds v up to the next multiple of a, which must be nonzero: v = 17, a = 16 gives (17 + 15) /
// 16 * 16 = 32, and v = 32 stays 32.
size_t AlignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

// Every shape and type check of the operation constructors goes through here, so a rejected
// operand surfaces as std::invalid_argument carrying the given message.
void Require(bool ok, const char* what) {
  if (!ok) throw std::invalid_argument(what);
}

// Packed strides from the extents: nb[0] is one block, nb[1] is a whole row (blocks in ne[0] times
// nb[0]), and each higher stride multiplies by the lower extent. For F32 with ne = {5, 3, 2, 1}
// and s bytes per value this gives {s, 5s, 15s, 30s}. The integer division assumes ne[0] is a
// multiple of the block size.
void SetContiguousStrides(Tensor* t) {
  t->nb[0] = TypeSize(t->type);
  t->nb[1] = t->nb[0] * static_cast<size_t>(t->ne[0] / BlockSize(t->type));
  for (int i = 2; i < kMaxDims; ++i) t->nb[i] = t->nb[i - 1] * static_cast<size_t>(t->ne[i - 1]);
}

// Turns the null that a full context returns into std::length_error, so constructors built on it
// never hand back null.
Tensor* Checked(Tensor* t) {
  if (t == nullptr) throw std::length_error("tensor context is full");
  return t;
}

// Always asks for four dimensions, so ne must point at four extents.
Tensor* NewResult(Context& ctx, Type type, const int64_t* ne) {
  return Checked(ctx.NewTensor(type, 4, ne));
}

// Makes a descriptor that shares memory with a. view_src always names the tensor that owns the
// memory, never another view, so a view of a view points at the root and inherits its offset;
// callers then overwrite extents and strides and add their own offset. src[0] = a keeps a in the
// graph as a dependency.
Tensor* ViewOf(Context& ctx, Tensor* a, Op op) {
  Tensor* t = Checked(ctx.NewTensor(a->type, 4, a->ne));
  Tensor* root = a->view_src ? a->view_src : a;
  t->view_src = root;
  t->view_offs = a->view_src ? a->view_offs : 0;
  for (int i = 0; i < kMaxDims; ++i) t->nb[i] = a->nb[i];
  t->op = op;
  t->src[0] = a;
  return t;
}

// If the root already has data placed, the view points into it at view_offs and shares its buffer;
// otherwise data stays null here.
void PlaceView(Tensor* t) {
  if (t->view_src && t->view_src->data) {
    t->data = static_cast<char*>(t->view_src->data) + t->view_offs;
    t->buffer = t->view_src->buffer;
  }
}

// Both operands must be F32, and every extent of b must divide the matching extent of a: a = {8,
// 4, 1, 1} accepts b = {8, 1, 1, 1} but rejects b = {3, 4, 1, 1}. The result takes a's shape.
Tensor* Binary(Context& ctx, Op op, Tensor* a, Tensor* b) {
  Require(a->type == Type::F32 && b->type == Type::F32, "element-wise operands must be F32");
  for (int i = 0; i < kMaxDims; ++i) Require(a->ne[i] % b->ne[i] == 0, "b does not broadcast over a");
  Tensor* t = NewResult(ctx, Type::F32, a->ne);
  t->op = op;
  t->src[0] = a;
  t->src[1] = b;
  return t;
}

// F32 in, F32 out, same shape as a; op-specific parameters are written by the caller afterwards.
Tensor* Unary(Context& ctx, Op op, Tensor* a) {
  Require(a->type == Type::F32, "operand must be F32");
  Tensor* t = NewResult(ctx, Type::F32, a->ne);
  t->op = op;
  t->src[0] = a;
  return t;
}

// Output length of a strided, padded, dilated window: in = 10, k = 3, s = 2, p = 1, d = 1 gives
// (10 + 2 - 2 - 1) / 2 + 1 = 5.
int64_t ConvOut(int64_t in, int64_t k, int s, int p, int d) {
  return (in + 2 * p - d * (k - 1) - 1) / s + 1;
}

}  // namespace

// ---- descriptors ----

int64_t NumElements(const Tensor* t) { return t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3]; }
// Number of rows of ne[0] values, the product of dimensions 1 to 3.
int64_t NumRows(const Tensor* t) { return t->ne[1] * t->ne[2] * t->ne[3]; }

// Span from the first byte to one past the last: one row plus (ne[i] - 1) * nb[i] for each higher
// dimension, so permuted or strided layouts are measured by their actual reach. F32 ne = {4, 3, 1,
// 1} packed gives 4s + 2 * 4s = 12s. Any extent of zero or less yields 0.
size_t NumBytes(const Tensor* t) {
  size_t bytes = RowSize(t->type, t->ne[0]);
  for (int i = 1; i < kMaxDims; ++i) {
    if (t->ne[i] <= 0) return 0;
    bytes += static_cast<size_t>(t->ne[i] - 1) * t->nb[i];
  }
  return t->ne[0] <= 0 ? 0 : bytes;
}

// True when values lie packed in index order. A dimension of extent 1 may carry any stride because
// it is never stepped. A transposed {3, 2} F32 tensor has nb[0] = 3s and fails the first test.
bool IsContiguous(const Tensor* t) {
  size_t expect = TypeSize(t->type);
  if (t->nb[0] != expect) return false;
  expect = RowSize(t->type, t->ne[0]);
  for (int i = 1; i < kMaxDims; ++i) {
    if (t->ne[i] != 1 && t->nb[i] != expect) return false;
    expect *= static_cast<size_t>(t->ne[i]);
  }
  return true;
}

// Compares extents only; type and strides are not considered.
bool SameShape(const Tensor* a, const Tensor* b) {
  for (int i = 0; i < kMaxDims; ++i) {
    if (a->ne[i] != b->ne[i]) return false;
  }
  return true;
}

// snprintf truncates to the field size and always terminates the name.
void SetName(Tensor* t, const char* name) {
  std::snprintf(t->name, sizeof t->name, "%s", name);
}

// printf-style naming with the same truncation as SetName.
void FormatName(Tensor* t, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(t->name, sizeof t->name, fmt, ap);
  va_end(ap);
}

const char* GetName(const Tensor* t) { return t->name; }
// Flags are OR'd in, so a tensor can be both input and output; nothing here clears them.
void SetInput(Tensor* t) { t->flags |= kFlagInput; }
void SetOutput(Tensor* t) { t->flags |= kFlagOutput; }

// ---- contexts ----

struct Context::Slot {
  // Links slots in creation order; FirstTensor, NextTensor and FindTensor walk this list.
  Slot* next = nullptr;
  // Embedded, so NextTensor can recover the slot from a tensor address with offsetof.
  Tensor tensor;
};

// One aligned slot plus kArenaAlign of slack for the padding Allocate may insert before it.
size_t TensorOverhead() { return AlignUp(sizeof(Context::Slot), kArenaAlign) + kArenaAlign; }
// The graph header and its two pointer arrays (nodes and leafs), each rounded up, plus one
// alignment slack for each of the three allocations NewGraph makes.
size_t GraphOverhead(size_t size) {
  return AlignUp(sizeof(Graph), kArenaAlign) + 2 * AlignUp(size * sizeof(Tensor*), kArenaAlign) +
         3 * kArenaAlign;
}

// A null mem means the context owns a heap block; at least one byte is requested so a zero size
// still yields a distinct pointer. Given memory is never freed here.
Context::Context(size_t mem_size, void* mem)
    : mem_(static_cast<unsigned char*>(mem)), size_(mem_size), owned_(mem == nullptr) {
  if (owned_) mem_ = static_cast<unsigned char*>(::operator new(size_ > 0 ? size_ : 1));
}

Context::~Context() {
  if (owned_) ::operator delete(mem_);
}

// Bump allocator with no per-block free: the absolute address is aligned, so alignment holds
// whatever mem_'s own alignment. With base ending in 0x08, used_ = 0 and align 16, start is 8. The
// two-part test avoids overflow, and a failure leaves used_ unchanged.
void* Context::Allocate(size_t bytes, size_t align) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(mem_);
  const size_t start = AlignUp(base + used_, align) - base;
  if (start > size_ || bytes > size_ - start) return nullptr;
  used_ = start + bytes;
  return mem_ + start;
}

// n_dims outside 1..4 yields null. Placement new applies Tensor's defaults, so unspecified extents
// stay 1, op is None and all sources are null; the slot is appended at the list tail.
Tensor* Context::NewTensor(Type type, int n_dims, const int64_t* ne) {
  if (n_dims < 1 || n_dims > kMaxDims) return nullptr;
  void* p = Allocate(sizeof(Slot), kArenaAlign);
  if (!p) return nullptr;
  Slot* slot = new (p) Slot();
  if (last_) last_->next = slot;
  else first_ = slot;
  last_ = slot;
  Tensor* t = &slot->tensor;
  t->type = type;
  for (int i = 0; i < n_dims; ++i) t->ne[i] = ne[i];
  SetContiguousStrides(t);
  return t;
}

Tensor* Context::NewTensor1d(Type type, int64_t ne0) { return NewTensor(type, 1, &ne0); }
Tensor* Context::NewTensor2d(Type type, int64_t ne0, int64_t ne1) {
  const int64_t ne[2] = {ne0, ne1};
  return NewTensor(type, 2, ne);
}
Tensor* Context::NewTensor3d(Type type, int64_t ne0, int64_t ne1, int64_t ne2) {
  const int64_t ne[3] = {ne0, ne1, ne2};
  return NewTensor(type, 3, ne);
}
Tensor* Context::NewTensor4d(Type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
  const int64_t ne[4] = {ne0, ne1, ne2, ne3};
  return NewTensor(type, 4, ne);
}

// Null for a context with no tensors.
Tensor* Context::FirstTensor() const { return first_ ? &first_->tensor : nullptr; }

// t must be a descriptor created by a context, since its slot is found by stepping back from the
// tensor address.
Tensor* Context::NextTensor(const Tensor* t) const {
  const Slot* slot = reinterpret_cast<const Slot*>(reinterpret_cast<const char*>(t) - offsetof(Slot, tensor));
  return slot->next ? &slot->next->tensor : nullptr;
}

// Linear search in creation order; the first tensor with that name wins, and name must not be
// null.
Tensor* Context::FindTensor(const char* name) const {
  for (Slot* s = first_; s; s = s->next) {
    if (std::strcmp(s->tensor.name, name) == 0) return &s->tensor;
  }
  return nullptr;
}

// ---- graphs ----

Graph* NewGraph(Context& ctx, size_t size) {
  // Three separate allocations; if a later one fails, null is returned but the space taken by
  // earlier ones stays used.
  void* gp = ctx.Allocate(sizeof(Graph), kArenaAlign);
  void* np = ctx.Allocate(size * sizeof(Tensor*), kArenaAlign);
  void* lp = ctx.Allocate(size * sizeof(Tensor*), kArenaAlign);
  if (!gp || !np || !lp) return nullptr;
  Graph* g = new (gp) Graph();
  // The budget is narrowed to int32_t, the type of the counters Visit compares against it.
  g->size = static_cast<int32_t>(size);
  g->nodes = static_cast<Tensor**>(np);
  g->leafs = static_cast<Tensor**>(lp);
  // A process-wide counter gives each graph its own mark, so visit_mark values left on tensors by
  // earlier graphs do not count as visited; the atomic keeps marks distinct across threads.
  static std::atomic<int32_t> next_mark{0};
  // Pre-increment makes the first mark 1, never the 0 every tensor starts with.
  g->mark = ++next_mark;
  return g;
}

namespace {

// Depth-first post-order: sources are added before the tensor, so nodes holds every node after its
// inputs, the order Backend::Compute runs them in. The mark is set before recursing, so shared
// subexpressions enter once and repeated BuildForwardExpand calls on one graph add only new
// tensors. Op::None tensors go to leafs, all others to nodes; exceeding size throws with the graph
// partly filled.
void Visit(Graph* g, Tensor* t) {
  if (t->visit_mark == g->mark) return;
  t->visit_mark = g->mark;
  for (Tensor* s : t->src) {
    if (s) Visit(g, s);
  }
  // Brings in the tensor owning a view's memory even when it is not among the view's sources.
  if (t->view_src && t->view_src->visit_mark != g->mark) Visit(g, t->view_src);
  if (t->op == Op::None) {
    if (g->n_leafs >= g->size) throw std::length_error("graph node budget exceeded");
    g->leafs[g->n_leafs++] = t;
  } else {
    if (g->n_nodes >= g->size) throw std::length_error("graph node budget exceeded");
    g->nodes[g->n_nodes++] = t;
  }
}

}  // namespace

void BuildForwardExpand(Graph* g, Tensor* t) { Visit(g, t); }

// Leafs are searched before nodes and the first match is returned.
Tensor* GraphGetTensor(const Graph* g, const char* name) {
  for (int i = 0; i < g->n_leafs; ++i) {
    if (std::strcmp(g->leafs[i]->name, name) == 0) return g->leafs[i];
  }
  for (int i = 0; i < g->n_nodes; ++i) {
    if (std::strcmp(g->nodes[i]->name, name) == 0) return g->nodes[i];
  }
  return nullptr;
}

Tensor* GraphNode(const Graph* g, int i) {
  // Negative indices count from the end: -1 is the last node. Anything out of range gives null.
  if (i < 0) i += g->n_nodes;
  return (i >= 0 && i < g->n_nodes) ? g->nodes[i] : nullptr;
}

// ---- operation constructors ----

Tensor* MulMat(Context& ctx, Tensor* a, Tensor* b) {
  // a is K x M weights, b is K x N input; dimensions 2 and 3 of a must divide b's. a = {64, 10, 2,
  // 1}, b = {64, 7, 6, 1} gives {10, 7, 6, 1}.
  Require(a->type == Type::F32 || a->type == Type::F16 || a->type == Type::Q8_0,
          "matrix product weights must be F32, F16 or Q8_0");
  Require(b->type == Type::F32, "matrix product input must be F32");
  Require(a->ne[0] == b->ne[0], "matrix product inner extents differ");
  Require(b->ne[2] % a->ne[2] == 0 && b->ne[3] % a->ne[3] == 0, "matrix product does not broadcast");
  const int64_t ne[4] = {a->ne[1], b->ne[1], b->ne[2], b->ne[3]};
  Tensor* t = NewResult(ctx, Type::F32, ne);
  t->op = Op::MulMat;
  t->src[0] = a;
  t->src[1] = b;
  return t;
}

Tensor* Add(Context& ctx, Tensor* a, Tensor* b) { return Binary(ctx, Op::Add, a, b); }
Tensor* Sub(Context& ctx, Tensor* a, Tensor* b) { return Binary(ctx, Op::Sub, a, b); }
Tensor* Mul(Context& ctx, Tensor* a, Tensor* b) { return Binary(ctx, Op::Mul, a, b); }
Tensor* Div(Context& ctx, Tensor* a, Tensor* b) { return Binary(ctx, Op::Div, a, b); }

Tensor* Scale(Context& ctx, Tensor* a, float s) {
  Tensor* t = Unary(ctx, Op::Scale, a);
  // op_params is int32_t, so the float is stored bit for bit with memcpy.
  std::memcpy(&t->op_params[0], &s, sizeof s);
  return t;
}

Tensor* Sqrt(Context& ctx, Tensor* a) { return Unary(ctx, Op::Sqrt, a); }
Tensor* Relu(Context& ctx, Tensor* a) { return Unary(ctx, Op::Relu, a); }
Tensor* Silu(Context& ctx, Tensor* a) { return Unary(ctx, Op::Silu, a); }
Tensor* Sigmoid(Context& ctx, Tensor* a) { return Unary(ctx, Op::Sigmoid, a); }
Tensor* Tanh(Context& ctx, Tensor* a) { return Unary(ctx, Op::Tanh, a); }
Tensor* Sin(Context& ctx, Tensor* a) { return Unary(ctx, Op::Sin, a); }
Tensor* Cos(Context& ctx, Tensor* a) { return Unary(ctx, Op::Cos, a); }

Tensor* Norm(Context& ctx, Tensor* a, float eps) {
  Tensor* t = Unary(ctx, Op::Norm, a);
  std::memcpy(&t->op_params[0], &eps, sizeof eps);
  return t;
}

// The result is created before the mask checks run. The mask may be longer than a's rows but not
// shorter; a null mask leaves src[1] null.
Tensor* SoftMaxExt(Context& ctx, Tensor* a, Tensor* mask, float scale) {
  Tensor* t = Unary(ctx, Op::SoftMax, a);
  if (mask) {
    Require(mask->type == Type::F32, "mask must be F32");
    Require(mask->ne[0] == a->ne[0] && mask->ne[1] >= a->ne[1], "mask does not cover the rows");
    Require(a->ne[2] % mask->ne[2] == 0 && a->ne[3] % mask->ne[3] == 0, "mask does not broadcast");
  }
  t->src[1] = mask;
  std::memcpy(&t->op_params[0], &scale, sizeof scale);
  return t;
}

// Result is {a.ne0, ids.ne0, ids.ne1, 1}, always F32: a = {512, 1000, 1, 1} with ids = {7} gives
// {512, 7, 1, 1}. ids.ne1 must be 1 or equal a's ne2.
Tensor* GetRows(Context& ctx, Tensor* a, Tensor* ids) {
  Require(ids->type == Type::I32, "row ids must be I32");
  Require(a->type != Type::I32, "rows must be F32, F16 or Q8_0");
  const int64_t ne[4] = {a->ne[0], ids->ne[0], ids->ne[1], 1};
  Require(ids->ne[1] == 1 || ids->ne[1] == a->ne[2], "row ids do not match the matrices");
  Tensor* t = NewResult(ctx, Type::F32, ne);
  t->op = Op::GetRows;
  t->src[0] = a;
  t->src[1] = ids;
  return t;
}

Tensor* Reshape4d(Context& ctx, Tensor* a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
  // New strides are recomputed as packed from the new shape, so only a packed source maps
  // correctly: {6, 4} can become {3, 8}.
  Require(IsContiguous(a), "reshape needs a contiguous tensor");
  Require(ne0 * ne1 * ne2 * ne3 == NumElements(a), "reshape changes the element count");
  Tensor* t = ViewOf(ctx, a, Op::Reshape);
  t->ne[0] = ne0;
  t->ne[1] = ne1;
  t->ne[2] = ne2;
  t->ne[3] = ne3;
  SetContiguousStrides(t);
  PlaceView(t);
  return t;
}
Tensor* Reshape1d(Context& ctx, Tensor* a, int64_t ne0) { return Reshape4d(ctx, a, ne0, 1, 1, 1); }
Tensor* Reshape2d(Context& ctx, Tensor* a, int64_t ne0, int64_t ne1) {
  return Reshape4d(ctx, a, ne0, ne1, 1, 1);
}
Tensor* Reshape3d(Context& ctx, Tensor* a, int64_t ne0, int64_t ne1, int64_t ne2) {
  return Reshape4d(ctx, a, ne0, ne1, ne2, 1);
}

Tensor* View4d(Context& ctx, Tensor* a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
               size_t nb1, size_t nb2, size_t nb3, size_t offset) {
  Tensor* t = ViewOf(ctx, a, Op::View);
  t->ne[0] = ne0;
  t->ne[1] = ne1;
  t->ne[2] = ne2;
  t->ne[3] = ne3;
  // The first stride is forced to one value; only nb1 to nb3 are free.
  t->nb[0] = TypeSize(a->type);
  t->nb[1] = nb1;
  t->nb[2] = nb2;
  t->nb[3] = nb3;
  t->view_offs += offset;
  Tensor* root = t->view_src;
  // The view's reach, counted from the root's start, must fit in the root: an F32 root of 10
  // values (40 bytes) takes a 4-value view at offset 24 (24 + 16 = 40) but not at offset 28. Empty
  // views skip the check.
  Require(t->view_offs + NumBytes(t) <= NumBytes(root) || NumElements(t) == 0,
          "view reaches past its tensor");
  PlaceView(t);
  return t;
}
Tensor* View1d(Context& ctx, Tensor* a, int64_t ne0, size_t offset) {
  const size_t row = RowSize(a->type, ne0);
  // Upper strides equal the row size; they are never stepped because those extents are 1.
  return View4d(ctx, a, ne0, 1, 1, 1, row, row, row, offset);
}
Tensor* View2d(Context& ctx, Tensor* a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset) {
  // Dimensions 2 and 3 have extent 1, so their strides are set as if packed after dimension 1.
  return View4d(ctx, a, ne0, ne1, 1, 1, nb1, nb1 * ne1, nb1 * ne1, offset);
}
Tensor* View3d(Context& ctx, Tensor* a, int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1,
               size_t nb2, size_t offset) {
  return View4d(ctx, a, ne0, ne1, ne2, 1, nb1, nb2, nb2 * ne2, offset);
}

// Each axis 0..3 must appear exactly once. Extent and stride of dimension i move to axes[i]: ne =
// {5, 3, 2, 1} with (1, 0, 2, 3) gives {3, 5, 2, 1}. No data moves; the axes are kept in
// op_params[0..3].
Tensor* Permute(Context& ctx, Tensor* a, int axis0, int axis1, int axis2, int axis3) {
  const int axes[4] = {axis0, axis1, axis2, axis3};
  bool seen[4] = {};
  for (int ax : axes) {
    Require(ax >= 0 && ax < 4 && !seen[ax], "permute needs each axis once");
    seen[ax] = true;
  }
  Tensor* t = ViewOf(ctx, a, Op::Permute);
  for (int i = 0; i < 4; ++i) {
    t->ne[axes[i]] = a->ne[i];
    t->nb[axes[i]] = a->nb[i];
  }
  std::memcpy(t->op_params, axes, sizeof axes);
  PlaceView(t);
  return t;
}

// The result's op is Permute with axes (1, 0, 2, 3), not Op::Transpose.
Tensor* Transpose(Context& ctx, Tensor* a) { return Permute(ctx, a, 1, 0, 2, 3); }

Tensor* Cont(Context& ctx, Tensor* a) {
  Require(a->type == Type::F32, "cont needs an F32 tensor");
  // Unlike the views, this is a new tensor with packed strides and memory of its own.
  Tensor* t = NewResult(ctx, Type::F32, a->ne);
  t->op = Op::Cont;
  t->src[0] = a;
  return t;
}

Tensor* Cpy(Context& ctx, Tensor* a, Tensor* b) {
  Require(a->type == Type::F32 && (b->type == Type::F32 || b->type == Type::F16),
          "copy is from F32 to F32 or F16");
  Require(NumElements(a) == NumElements(b), "copy changes the element count");
  // The result is a view of b, with b's shape and strides; src[0] is then overwritten with a so
  // the graph sees both the source and the destination.
  Tensor* t = ViewOf(ctx, b, Op::Cpy);
  t->src[0] = a;
  t->src[1] = b;
  PlaceView(t);
  return t;
}

Tensor* Concat(Context& ctx, Tensor* a, Tensor* b, int dim) {
  Require(dim >= 0 && dim < 4, "concat dimension out of range");
  Require(a->type == Type::F32 && b->type == Type::F32, "concat needs F32 tensors");
  int64_t ne[4];
  for (int i = 0; i < 4; ++i) {
    if (i != dim) Require(a->ne[i] == b->ne[i], "concat extents differ");
    // Extents must match except along dim, where they add: {4, 3} and {4, 5} on dim 1 give {4, 8}.
    ne[i] = i == dim ? a->ne[i] + b->ne[i] : a->ne[i];
  }
  Tensor* t = NewResult(ctx, Type::F32, ne);
  t->op = Op::Concat;
  t->op_params[0] = dim;
  t->src[0] = a;
  t->src[1] = b;
  return t;
}

Tensor* PadExt(Context& ctx, Tensor* a, int lp0, int rp0, int lp1, int rp1, int lp2, int rp2,
               int lp3, int rp3) {
  Require(a->type == Type::F32, "pad needs an F32 tensor");
  const int p[8] = {lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3};
  for (int v : p) Require(v >= 0, "padding must not be negative");
  // Each extent grows by its two paddings: ne0 = 10 with lp0 = 1, rp0 = 2 becomes 13. The eight
  // amounts are kept in op_params[0..7] in argument order.
  const int64_t ne[4] = {a->ne[0] + lp0 + rp0, a->ne[1] + lp1 + rp1, a->ne[2] + lp2 + rp2,
                         a->ne[3] + lp3 + rp3};
  Tensor* t = NewResult(ctx, Type::F32, ne);
  t->op = Op::Pad;
  std::memcpy(t->op_params, p, sizeof p);
  t->src[0] = a;
  return t;
}

Tensor* Pad(Context& ctx, Tensor* a, int p0, int p1, int p2, int p3) {
  // Pads only after the data along each dimension.
  return PadExt(ctx, a, 0, p0, 0, p1, 0, p2, 0, p3);
}

Tensor* Im2Col(Context& ctx, Tensor* kernel, Tensor* input, int s0, int s1, int p0, int p1,
               int d0, int d1, bool is_2d) {
  Require(input->type == Type::F32, "im2col input must be F32");
  // In 1-D, s1 and d1 are not checked.
  Require(s0 > 0 && d0 > 0 && (!is_2d || (s1 > 0 && d1 > 0)), "stride and dilation must be positive");
  Tensor* t;
  if (is_2d) {
    Require(kernel->ne[2] == input->ne[2], "im2col channel counts differ");
    const int64_t ow = ConvOut(input->ne[0], kernel->ne[0], s0, p0, d0);
    const int64_t oh = ConvOut(input->ne[1], kernel->ne[1], s1, p1, d1);
    Require(ow > 0 && oh > 0, "im2col output would be empty");
    const int64_t ne[4] = {kernel->ne[0] * kernel->ne[1] * kernel->ne[2], ow, oh, input->ne[3]};
    t = NewResult(ctx, Type::F32, ne);
  } else {
    Require(kernel->ne[1] == input->ne[1], "im2col channel counts differ");
    const int64_t ol = ConvOut(input->ne[0], kernel->ne[0], s0, p0, d0);
    Require(ol > 0, "im2col output would be empty");
    // 1-D example: kernel {3, 80}, input {100, 80, 1}, s = 1, p = 1, d = 1 gives OL = 100 and a
    // result of {240, 100, 1, 1}.
    const int64_t ne[4] = {kernel->ne[0] * kernel->ne[1], ol, input->ne[2], 1};
    t = NewResult(ctx, Type::F32, ne);
  }
  // op_params 0..6 hold strides, paddings, dilations and the 2-D flag; 7 and 8 hold kernel width
  // and height, the height being 1 in 1-D.
  const int32_t params[7] = {s0, s1, p0, p1, d0, d1, is_2d ? 1 : 0};
  std::memcpy(t->op_params, params, sizeof params);
  t->op_params[7] = static_cast<int32_t>(kernel->ne[0]);
  t->op_params[8] = static_cast<int32_t>(is_2d ? kernel->ne[1] : 1);
  t->op = Op::Im2Col;
  t->src[0] = kernel;
  t->src[1] = input;
  return t;
}

Tensor* Im2Col1d(Context& ctx, Tensor* kernel, Tensor* input, int s0, int p0, int d0) {
  return Im2Col(ctx, kernel, input, s0, 0, p0, 0, d0, 0, false);
}

Tensor* ConvDw2d(Context& ctx, Tensor* kernel, Tensor* input, int s0, int s1, int p0, int p1,
                 int d0, int d1) {
  Require(kernel->type == Type::F32 && input->type == Type::F32, "depthwise convolution needs F32");
  Require(kernel->ne[2] == 1 && kernel->ne[3] == input->ne[2], "one filter per channel");
  Require(s0 > 0 && s1 > 0 && d0 > 0 && d1 > 0, "stride and dilation must be positive");
  const int64_t ow = ConvOut(input->ne[0], kernel->ne[0], s0, p0, d0);
  // input {32, 32, C, N} with a 3x3 kernel, s = 2, p = 1, d = 1: (32 + 2 - 2 - 1) / 2 + 1 = 16 per
  // side.
  const int64_t oh = ConvOut(input->ne[1], kernel->ne[1], s1, p1, d1);
  Require(ow > 0 && oh > 0, "convolution output would be empty");
  const int64_t ne[4] = {ow, oh, input->ne[2], input->ne[3]};
  Tensor* t = NewResult(ctx, Type::F32, ne);
  const int32_t params[6] = {s0, s1, p0, p1, d0, d1};
  std::memcpy(t->op_params, params, sizeof params);
  t->op = Op::ConvDw2d;
  t->src[0] = kernel;
  t->src[1] = input;
  return t;
}

Tensor* ConvDw1dTime(Context& ctx, Tensor* input, Tensor* kernel) {
  Require(kernel->type == Type::F32 && input->type == Type::F32, "depthwise convolution needs F32");
  Require(kernel->ne[1] == input->ne[0], "one filter per channel");
  Require(input->ne[1] >= kernel->ne[0], "sequence shorter than the kernel");
  // Unpadded: C = 256, L = 100, K = 9 gives {256, 92}. The sources are input then kernel, the
  // reverse of ConvDw2d.
  const int64_t ne[4] = {input->ne[0], input->ne[1] - kernel->ne[0] + 1, input->ne[2], input->ne[3]};
  Tensor* t = NewResult(ctx, Type::F32, ne);
  t->op = Op::ConvDw1dTime;
  t->src[0] = input;
  t->src[1] = kernel;
  return t;
}

const char* OpName(Op op) {
  // Indexed by enumerator value, so the table must follow Op's declaration order; out-of-range
  // values give "?".
  static const char* const kNames[] = {
      "NONE", "ADD", "SUB", "MUL", "DIV", "SCALE", "SQRT", "RELU", "SILU", "SIGMOID", "TANH",
      "SIN", "COS", "NORM", "SOFT_MAX", "MUL_MAT", "GET_ROWS", "RESHAPE", "VIEW", "PERMUTE",
      "TRANSPOSE", "CONT", "CPY", "CONCAT", "PAD", "IM2COL", "CONV_2D_DW", "CONV_1D_DW_TIME"};
  const int i = static_cast<int>(op);
  return i >= 0 && i < static_cast<int>(sizeof kNames / sizeof kNames[0]) ? kNames[i] : "?";
}

}  // namespace pexon::tensor
