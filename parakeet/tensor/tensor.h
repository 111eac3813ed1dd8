// CPU tensor layer of the speech runtime: element types, tensor descriptors, contexts, graphs, the
// operations the runtime's networks are built from, and the device, buffer, backend and scheduler
// model the runtime places weights and computations with. Matrix products run through OpenBLAS.
//
// Conventions: extents are given fastest dimension first (ne[0] is the row length); nb[] are byte
// strides. A matrix product mul_mat(a, b) with a of K x M and b of K x N gives M x N:
// result[n][m] = sum_k a[m][k] * b[n][k], broadcast over dimensions 2 and 3.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pexon::tensor {

// ---- element types (numbers as stored in model files) ----

enum class Type : int32_t { F32 = 0, F16 = 1, Q8_0 = 8, I32 = 26 };

constexpr int kTypeCount = 43;       // type numbers 0 .. 42 are in range
constexpr int kMaxDims = 4;
constexpr int kQ8BlockSize = 32;     // Q8_0: a binary16 scale, then 32 signed bytes
constexpr size_t kBufferAlignment = 64;

// Whether this layer can hold type number `number` (F32, F16, Q8_0, I32).
bool TypeSupported(int number);
const char* TypeName(Type type);
// Bytes of one block and values per block (1 for the plain types).
size_t TypeSize(Type type);
int64_t BlockSize(Type type);
// Bytes of `n` values of `type` (n a multiple of the block size).
size_t RowSize(Type type, int64_t n);
// File-type code (0 F32, 1 F16, 7 Q8_0) to a type; false for any other code.
bool TypeFromFileType(int code, Type* out);

float Fp16ToFp32(uint16_t h);
uint16_t Fp32ToFp16(float f);
// Row conversions; the F16 one uses F16C where the processor has it.
// True when the processor converts binary16 in hardware (F16C, with AVX enabled by the OS).
bool CpuHasF16c();
void Fp16ToFp32Row(const uint16_t* in, float* out, int64_t n);
void Fp32ToFp16Row(const float* in, uint16_t* out, int64_t n);
void Q8_0ToFp32Row(const void* in, float* out, int64_t n);
void Fp32ToQ8_0Row(const float* in, void* out, int64_t n);

// ---- operations ----

enum class Op : int32_t {
  None, Add, Sub, Mul, Div, Scale, Sqrt, Relu, Silu, Sigmoid, Tanh, Sin, Cos, Norm, SoftMax,
  MulMat, GetRows, Reshape, View, Permute, Transpose, Cont, Cpy, Concat, Pad, Im2Col, ConvDw2d,
  ConvDw1dTime,
};
const char* OpName(Op op);

enum TensorFlags : int32_t { kFlagInput = 1, kFlagOutput = 2 };

class Buffer;

struct Tensor {
  Type type = Type::F32;
  Buffer* buffer = nullptr;
  int64_t ne[kMaxDims] = {1, 1, 1, 1};
  size_t nb[kMaxDims] = {0, 0, 0, 0};
  Op op = Op::None;
  int32_t op_params[16] = {};
  int32_t flags = 0;
  Tensor* src[3] = {nullptr, nullptr, nullptr};
  Tensor* view_src = nullptr;
  size_t view_offs = 0;
  void* data = nullptr;
  char name[64] = {};

  // Graph and allocator bookkeeping.
  int32_t visit_mark = 0;
  int32_t uses_left = 0;
  bool allocated_by_sched = false;
};

int64_t NumElements(const Tensor* t);
int64_t NumRows(const Tensor* t);
size_t NumBytes(const Tensor* t);
bool IsContiguous(const Tensor* t);
bool SameShape(const Tensor* a, const Tensor* b);
void SetName(Tensor* t, const char* name);
void FormatName(Tensor* t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
const char* GetName(const Tensor* t);
void SetInput(Tensor* t);
void SetOutput(Tensor* t);

// ---- contexts and graphs ----

// A context holds tensor descriptors and graphs, never tensor data: data comes from buffers or a
// scheduler. Its memory is either given (a caller's metadata buffer, reused from graph to graph)
// or owned; building in it never touches the heap.
class Context {
 public:
  Context(size_t mem_size, void* mem = nullptr);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Null when the context is full.
  Tensor* NewTensor(Type type, int n_dims, const int64_t* ne);
  Tensor* NewTensor1d(Type type, int64_t ne0);
  Tensor* NewTensor2d(Type type, int64_t ne0, int64_t ne1);
  Tensor* NewTensor3d(Type type, int64_t ne0, int64_t ne1, int64_t ne2);
  Tensor* NewTensor4d(Type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
  void* Allocate(size_t bytes, size_t align = alignof(std::max_align_t));

  Tensor* FirstTensor() const;
  Tensor* NextTensor(const Tensor* t) const;
  Tensor* FindTensor(const char* name) const;
  size_t Used() const { return used_; }
  size_t Size() const { return size_; }

  struct Slot;

 private:
  unsigned char* mem_;
  size_t size_;
  size_t used_ = 0;
  bool owned_;
  Slot* first_ = nullptr;
  Slot* last_ = nullptr;
};

// Bytes a context needs per tensor descriptor and per graph of `size` nodes.
size_t TensorOverhead();
size_t GraphOverhead(size_t size);
constexpr size_t kDefaultGraphSize = 8192;

struct Graph {
  int32_t size = 0;
  int32_t n_nodes = 0;
  int32_t n_leafs = 0;
  Tensor** nodes = nullptr;
  Tensor** leafs = nullptr;
  int32_t mark = 0;
};

// Null when the context has no room.
Graph* NewGraph(Context& ctx, size_t size = kDefaultGraphSize);
// Adds `t` and everything it depends on; throws std::length_error past the node budget.
void BuildForwardExpand(Graph* g, Tensor* t);
Tensor* GraphGetTensor(const Graph* g, const char* name);
Tensor* GraphNode(const Graph* g, int i);  // negative counts from the end

// ---- operations (each returns a new descriptor; nothing is computed until a graph runs) ----

Tensor* MulMat(Context& ctx, Tensor* a, Tensor* b);
Tensor* Add(Context& ctx, Tensor* a, Tensor* b);  // b broadcast over a
Tensor* Sub(Context& ctx, Tensor* a, Tensor* b);
Tensor* Mul(Context& ctx, Tensor* a, Tensor* b);
Tensor* Div(Context& ctx, Tensor* a, Tensor* b);
Tensor* Scale(Context& ctx, Tensor* a, float s);
Tensor* Sqrt(Context& ctx, Tensor* a);
Tensor* Relu(Context& ctx, Tensor* a);
Tensor* Silu(Context& ctx, Tensor* a);
Tensor* Sigmoid(Context& ctx, Tensor* a);
Tensor* Tanh(Context& ctx, Tensor* a);
Tensor* Sin(Context& ctx, Tensor* a);
Tensor* Cos(Context& ctx, Tensor* a);
// Normalises every row to zero mean and unit variance: (x - mean) / sqrt(var + eps).
Tensor* Norm(Context& ctx, Tensor* a, float eps);
// Softmax over each row of (a * scale + mask); mask (F32, rows of ne0 values, may be null) is
// indexed by row and broadcast over dimensions 2 and 3.
Tensor* SoftMaxExt(Context& ctx, Tensor* a, Tensor* mask, float scale);
// Rows of a (F32, F16 or Q8_0) chosen by the I32 vector ids: F32 result of ne0(a) x ne0(ids).
Tensor* GetRows(Context& ctx, Tensor* a, Tensor* ids);
Tensor* Reshape1d(Context& ctx, Tensor* a, int64_t ne0);
Tensor* Reshape2d(Context& ctx, Tensor* a, int64_t ne0, int64_t ne1);
Tensor* Reshape3d(Context& ctx, Tensor* a, int64_t ne0, int64_t ne1, int64_t ne2);
Tensor* Reshape4d(Context& ctx, Tensor* a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
// Views with byte strides nb1.. and a byte offset into a.
Tensor* View1d(Context& ctx, Tensor* a, int64_t ne0, size_t offset);
Tensor* View2d(Context& ctx, Tensor* a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset);
Tensor* View3d(Context& ctx, Tensor* a, int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1,
               size_t nb2, size_t offset);
Tensor* View4d(Context& ctx, Tensor* a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
               size_t nb1, size_t nb2, size_t nb3, size_t offset);
// Dimension i of a becomes dimension axis_i of the result.
Tensor* Permute(Context& ctx, Tensor* a, int axis0, int axis1, int axis2, int axis3);
Tensor* Transpose(Context& ctx, Tensor* a);
Tensor* Cont(Context& ctx, Tensor* a);
// Copies a's values (F32) into b (F32 or F16, same element count, any layout); the result is b.
Tensor* Cpy(Context& ctx, Tensor* a, Tensor* b);
Tensor* Concat(Context& ctx, Tensor* a, Tensor* b, int dim);
// Zero padding: lpN values before and rpN after along dimension N.
Tensor* PadExt(Context& ctx, Tensor* a, int lp0, int rp0, int lp1, int rp1, int lp2, int rp2,
               int lp3, int rp3);
Tensor* Pad(Context& ctx, Tensor* a, int p0, int p1, int p2, int p3);
// 2-D: kernel [KW, KH, IC, OC], input [IW, IH, IC, N] -> [IC*KH*KW, OW, OH, N] (columns ordered
// channel, kernel row, kernel column, column fastest). 1-D: kernel [K, IC, OC], input [L, IC, N]
// -> [IC*K, OL, N]. Only the kernel's shape is used.
Tensor* Im2Col(Context& ctx, Tensor* kernel, Tensor* input, int s0, int s1, int p0, int p1,
               int d0, int d1, bool is_2d);
Tensor* Im2Col1d(Context& ctx, Tensor* kernel, Tensor* input, int s0, int p0, int d0);
// Depthwise 2-D convolution: kernel [KW, KH, 1, C] (F32), input [W, H, C, N] -> [OW, OH, C, N].
Tensor* ConvDw2d(Context& ctx, Tensor* kernel, Tensor* input, int s0, int s1, int p0, int p1,
                 int d0, int d1);
// Depthwise convolution over time of a channel-fastest sequence: input [C, L] (F32), kernel
// [K, C] (one K-tap filter per channel) -> [C, L - K + 1] (no padding; pad time first).
Tensor* ConvDw1dTime(Context& ctx, Tensor* input, Tensor* kernel);

// ---- logging and clock ----

enum class LogLevel : int32_t { None = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Cont = 5 };
using LogCallback = void (*)(LogLevel level, const char* text, void* user_data);
// Null restores the default (standard error, debug suppressed).
void LogSet(LogCallback callback, void* user_data);
void Log(LogLevel level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats one message and hands it to `callback`.
void LogFormatted(LogCallback callback, void* user_data, LogLevel level, const char* fmt, va_list args);

void TimeInit();
int64_t TimeUs();

// ---- devices, buffers, backends ----

enum class DeviceType : int32_t { Cpu = 0, Gpu = 1, IntegratedGpu = 2, Accelerator = 3 };

class Device;
class Registry;
class Backend;
class BufferType;

class Buffer {
 public:
  ~Buffer();
  BufferType* Type() const { return type_; }
  const char* Name() const;
  bool IsHost() const;
  size_t Size() const { return size_; }
  void* Base() const { return base_; }
  void Clear(uint8_t value);
  enum class Usage { Any, Weights, Compute };
  void SetUsage(Usage usage) { usage_ = usage; }
  Usage GetUsage() const { return usage_; }

 private:
  friend class BufferType;
  Buffer(BufferType* type, void* base, size_t size) : type_(type), base_(base), size_(size) {}
  BufferType* type_;
  void* base_;
  size_t size_;
  Usage usage_ = Usage::Any;
};

class BufferType {
 public:
  BufferType(std::string name, Device* device, bool is_host)
      : name_(std::move(name)), device_(device), is_host_(is_host) {}
  const char* Name() const { return name_.c_str(); }
  Device* GetDevice() const { return device_; }
  bool IsHost() const { return is_host_; }
  size_t Alignment() const { return kBufferAlignment; }
  // Bytes a tensor occupies in a buffer of this type.
  size_t AllocSize(const Tensor* t) const;
  // Null when the memory cannot be had (or size is 0 after rounding up to the alignment).
  std::unique_ptr<Buffer> Allocate(size_t size);
  // Test hook: the next allocations fail.
  void FailAllocations(bool fail) { fail_ = fail; }
  // Operations whose operands may live in this type (all unless restricted).
  void SetSupportedOps(std::vector<Op> ops);
  bool SupportsOp(Op op) const;

 private:
  std::string name_;
  Device* device_;
  bool is_host_;
  bool fail_ = false;
  bool restricted_ = false;
  std::vector<Op> ops_;
};

// Places every tensor of the context without data into one new buffer of the type. Null when the
// context holds no such tensor or the buffer cannot be allocated.
std::unique_ptr<Buffer> AllocContextTensors(Context& ctx, BufferType* type);
// Places one tensor at `offset` of the buffer.
void TensorAlloc(Buffer* buffer, Tensor* t, size_t offset);
void TensorSet(Tensor* t, const void* data, size_t offset, size_t size);
void TensorGet(const Tensor* t, void* data, size_t offset, size_t size);

struct Feature {
  const char* name;
  const char* value;
};
// Procedures a registry may offer by name.
using GetFeaturesProc = const Feature* (*)(Registry* reg);
using SetThreadsProc = void (*)(Backend* backend, int n_threads);
using GetExtraBuftsProc = BufferType** (*)(Device* device);

class Device {
 public:
  virtual ~Device() = default;
  virtual const char* Name() const = 0;
  virtual const char* Description() const = 0;
  virtual DeviceType GetType() const = 0;
  virtual Registry* GetRegistry() const = 0;
  virtual BufferType* DefaultBufferType() = 0;
  virtual bool SupportsOp(const Tensor* op) const = 0;
  virtual bool SupportsBufferType(const BufferType* type) const = 0;
  // Null when the backend cannot be created.
  virtual std::unique_ptr<Backend> InitBackend() = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual const char* Name() const = 0;
  virtual size_t DeviceCount() const = 0;
  virtual Device* GetDevice(size_t i) const = 0;
  // Null for a procedure the registry does not offer.
  virtual void* GetProcAddress(const char* name) const = 0;
};

size_t DeviceCount();
Device* DeviceGet(size_t i);
Device* DeviceByType(DeviceType type);
size_t RegistryCount();
Registry* RegistryGet(size_t i);
Registry* RegistryByName(const char* name);
BufferType* CpuBufferType();

class Backend {
 public:
  explicit Backend(Device* device) : device_(device) {}
  Device* GetDevice() const { return device_; }
  const char* Name() const { return device_->Name(); }
  void SetThreads(int n) { n_threads_ = n < 1 ? 1 : n; }
  int Threads() const { return n_threads_; }
  // Runs the graph's nodes in order on the CPU; every node must have its data placed.
  bool Compute(Graph* g);

 private:
  Device* device_;
  int n_threads_ = 1;
};

std::unique_ptr<Backend> CpuBackendInit();

// ---- scheduler ----

// Runs graphs over a list of backends. Graph inputs and intermediates get memory from one compute
// buffer per backend; an intermediate's memory is reused once its last consumer has run. After a
// reserve with the largest graph, allocating graphs of that size or smaller takes nothing from the
// heap and never grows the buffers.
class Scheduler {
 public:
  static std::unique_ptr<Scheduler> Create(std::vector<Backend*> backends, size_t graph_size);
  ~Scheduler();
  bool Reserve(Graph* g);
  bool AllocGraph(Graph* g);
  // Allocates the graph unless it is the one allocated since the last reset, then runs it.
  bool Compute(Graph* g);
  void Reset();
  size_t BufferSize(const Backend* backend) const;
  size_t BackendCount() const { return backends_.size(); }
  Backend* GetBackend(size_t i) const { return backends_[i]; }

 private:
  Scheduler() = default;
  struct Plan;
  bool PlanGraph(Graph* g, size_t* needed, bool assign);
  Backend* ComputeBackend() const;
  std::vector<Backend*> backends_;
  size_t graph_size_ = 0;
  std::unique_ptr<Buffer> buffer_;
  size_t reserved_ = 0;
  std::vector<std::pair<size_t, size_t>> free_blocks_;  // capacity fixed at creation
  int32_t allocated_mark_ = 0;  // the graph allocated since the last reset
};

// Row-major rectangle of values, for tests and tools: converts any tensor of this layer to F32.
std::vector<float> ToFloatVector(const Tensor* t);

}  // namespace pexon::tensor
