// Logging, clock, buffers, the device and registry model with its one CPU device, the CPU backend
// and the scheduler that places graph intermediates in reused compute memory.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "parakeet/tensor/tensor.h"
#include "parakeet/tensor/testing.h"

namespace pexon::tensor {

// Graphs flow from a Scheduler, which plans intermediates into one growable buffer of the first
// backend's device, to Backend::Compute, which binds views, checks that each node and its sources
// have memory and passes the node to ComputeNode. Reserve may be called first to size that buffer.
// AllocGraph plans a graph, and Scheduler::Compute plans again only when the graph's mark differs
// from the last one planned. Devices are reached through a flat index over registries: registered
// test devices first, the process-wide CPU registry last. The log sink, the CPU registry and the
// test-device list are process-wide state shared by every caller.
bool ComputeNode(Tensor* t, int n_threads);

// ---- logging and clock ----

namespace {

// Debug messages are dropped; every other level goes to stderr and is flushed at once rather than
// left in the stdio buffer.
void DefaultLog(LogLevel level, const char* text, void*) {
  if (level == LogLevel::Debug) return;
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// Process-wide sink used by Log; LogSet replaces it together with the user pointer passed back on
// every call.
LogCallback g_log_callback = DefaultLog;
void* g_log_user = nullptr;

}  // namespace

void LogSet(LogCallback callback, void* user_data) {
  g_log_callback = callback ? callback : DefaultLog;
  // A null callback restores DefaultLog and clears the user pointer as well.
  g_log_user = callback ? user_data : nullptr;
}

// Formats into a 1024-byte stack buffer first; when vsnprintf reports a longer result, the text is
// formatted again into a heap string of exactly n + 1 bytes. Example: a 1500-character message
// gives n = 1500, so a 1501-byte string is filled and passed on.
void LogFormatted(LogCallback callback, void* user_data, LogLevel level, const char* fmt, va_list args) {
  char stack[1024];
  va_list again;
  // The first vsnprintf consumes args, so a copy is taken beforehand for the possible second pass.
  va_copy(again, args);
  const int n = std::vsnprintf(stack, sizeof stack, fmt, args);
  if (n >= 0 && static_cast<size_t>(n) >= sizeof stack) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, again);
    callback(level, big.c_str(), user_data);
  } else {
    callback(level, stack, user_data);
  }
  va_end(again);
}

void Log(LogLevel level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  LogFormatted(g_log_callback, g_log_user, level, fmt, ap);
  va_end(ap);
}

// The first TimeUs call fixes the zero point, so calling TimeInit early makes later times count
// from that moment.
void TimeInit() { (void)TimeUs(); }

int64_t TimeUs() {
  // Initialized once on the first call; later calls measure from it on a monotonic clock, so
  // values never go backward.
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

// ---- buffers ----

namespace {
// Rounds v up to a multiple of a, e.g. AlignUp(100, 64) = 128 and AlignUp(128, 64) = 128; a must
// be nonzero.
size_t AlignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }
}  // namespace

// The buffer owns its memory and releases it with free, matching the aligned_alloc in
// BufferType::Allocate.
Buffer::~Buffer() { std::free(base_); }

const char* Buffer::Name() const { return type_->Name(); }
bool Buffer::IsHost() const { return type_->IsHost(); }

void Buffer::Clear(uint8_t value) {
  if (base_) std::memset(base_, value, size_);
}

size_t BufferType::AllocSize(const Tensor* t) const { return NumBytes(t); }

// Returns null when the type is set to fail or allocation fails; a zero size yields a buffer with
// no memory. Other sizes are rounded up to the alignment, because aligned_alloc needs a size that
// is a multiple of it.
std::unique_ptr<Buffer> BufferType::Allocate(size_t size) {
  if (fail_) return nullptr;
  if (size == 0) return std::unique_ptr<Buffer>(new Buffer(this, nullptr, 0));
  const size_t rounded = AlignUp(size, Alignment());
  void* p = std::aligned_alloc(Alignment(), rounded);
  if (!p) return nullptr;
  return std::unique_ptr<Buffer>(new Buffer(this, p, rounded));
}

// Once a list is set the type is restricted: SupportsOp is true only for listed ops, even when the
// list is empty.
void BufferType::SetSupportedOps(std::vector<Op> ops) {
  ops_ = std::move(ops);
  restricted_ = true;
}

bool BufferType::SupportsOp(Op op) const {
  return !restricted_ || std::find(ops_.begin(), ops_.end(), op) != ops_.end();
}

// Points t at offset bytes into the buffer; the offset is not checked against the buffer's size.
void TensorAlloc(Buffer* buffer, Tensor* t, size_t offset) {
  t->buffer = buffer;
  t->data = static_cast<char*>(buffer->Base()) + offset;
}

// Lays out every context tensor that has no data and is not a view back to back, each slot
// aligned, in one buffer sized by a first pass over the same tensors. Returns null when nothing
// needs memory or the allocation fails.
std::unique_ptr<Buffer> AllocContextTensors(Context& ctx, BufferType* type) {
  size_t total = 0;
  for (Tensor* t = ctx.FirstTensor(); t; t = ctx.NextTensor(t)) {
    if (t->data || t->view_src) continue;
    total += AlignUp(type->AllocSize(t), type->Alignment());
  }
  if (total == 0) return nullptr;
  std::unique_ptr<Buffer> buffer = type->Allocate(total);
  if (!buffer) return nullptr;
  size_t offset = 0;
  // This pass must skip exactly the tensors the first one skipped, so the offsets add up to the
  // allocated total.
  for (Tensor* t = ctx.FirstTensor(); t; t = ctx.NextTensor(t)) {
    if (t->data || t->view_src) continue;
    TensorAlloc(buffer.get(), t, offset);
    offset += AlignUp(type->AllocSize(t), type->Alignment());
  }
  // Views are bound only after their owners have memory; a view whose source still has none stays
  // without data.
  for (Tensor* t = ctx.FirstTensor(); t; t = ctx.NextTensor(t)) {
    if (t->view_src && t->view_src->data && !t->data) {
      t->data = static_cast<char*>(t->view_src->data) + t->view_offs;
      t->buffer = t->view_src->buffer;
    }
  }
  return buffer;
}

void TensorSet(Tensor* t, const void* data, size_t offset, size_t size) {
  if (size == 0) return;
  // A tensor with no data, or a range past NumBytes, throws: offset 8 and size 8 on a 12-byte
  // tensor is rejected.
  if (!t->data || offset + size > NumBytes(t)) throw std::out_of_range("tensor write out of range");
  std::memcpy(static_cast<char*>(t->data) + offset, data, size);
}

void TensorGet(const Tensor* t, void* data, size_t offset, size_t size) {
  if (size == 0) return;
  if (!t->data || offset + size > NumBytes(t)) throw std::out_of_range("tensor read out of range");
  std::memcpy(data, static_cast<const char*>(t->data) + offset, size);
}

// ---- devices and registries ----

namespace {

// Takes the text after the colon of the first "model name" line with leading blanks removed; falls
// back to "CPU" when the file is missing or has no such line.
std::string ProcessorName() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t start = line.find_first_not_of(" \t", colon + 1);
        if (start != std::string::npos) return line.substr(start);
      }
    }
  }
  return "CPU";
}

class CpuRegistry;

class CpuDevice final : public Device {
 public:
  explicit CpuDevice(Registry* reg) : reg_(reg), description_(ProcessorName()), buft_("CPU", this, true) {}
  const char* Name() const override { return "CPU"; }
  const char* Description() const override { return description_.c_str(); }
  DeviceType GetType() const override { return DeviceType::Cpu; }
  Registry* GetRegistry() const override { return reg_; }
  BufferType* DefaultBufferType() override { return &buft_; }
  // Sources with no buffer, or in this device's own buffer type, never block an op.
  bool SupportsOp(const Tensor* op) const override {
    // An operation whose operand lives in an extra buffer type runs only where that type allows.
    for (const Tensor* s : op->src) {
      if (s && s->buffer && s->buffer->Type() != &buft_ && !s->buffer->Type()->SupportsOp(op->op)) {
        return false;
      }
    }
    return true;
  }
  bool SupportsBufferType(const BufferType* type) const override { return type->GetDevice() == this; }
  std::unique_ptr<Backend> InitBackend() override { return std::make_unique<Backend>(this); }

  // extra owns the extra buffer types; extra_list mirrors them as raw pointers and always ends
  // with a null entry.
  std::vector<std::unique_ptr<BufferType>> extra;
  std::vector<BufferType*> extra_list;  // null-terminated

 private:
  Registry* reg_;
  std::string description_;
  BufferType buft_;
};

// Built once on the first call into a static list ending with a null pair, so callers walk it
// until the name is null.
const Feature* CpuFeatures(Registry*) {
  static std::vector<Feature> features = [] {
    std::vector<Feature> f;
    f.push_back({"BLAS", "OpenBLAS"});
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse3")) f.push_back({"SSE3", "1"});
    if (__builtin_cpu_supports("ssse3")) f.push_back({"SSSE3", "1"});
    if (__builtin_cpu_supports("avx")) f.push_back({"AVX", "1"});
    if (CpuHasF16c()) f.push_back({"F16C", "1"});
    if (__builtin_cpu_supports("avx2")) f.push_back({"AVX2", "1"});
    if (__builtin_cpu_supports("fma")) f.push_back({"FMA", "1"});
    if (__builtin_cpu_supports("avx512f")) f.push_back({"AVX512", "1"});
    f.push_back({nullptr, nullptr});
    return f;
  }();
  return features.data();
}

void SetThreads(Backend* backend, int n_threads) { backend->SetThreads(n_threads); }

BufferType** CpuExtraBufts(Device* device);

class CpuRegistry final : public Registry {
 public:
  CpuRegistry() : device_(this) { device_.extra_list.push_back(nullptr); }
  const char* Name() const override { return "CPU"; }
  size_t DeviceCount() const override { return 1; }
  Device* GetDevice(size_t i) const override { return i == 0 ? const_cast<CpuDevice*>(&device_) : nullptr; }
  // Functions are looked up by name; any other name gives null.
  void* GetProcAddress(const char* name) const override {
    if (std::strcmp(name, "ggml_backend_get_features") == 0) return reinterpret_cast<void*>(&CpuFeatures);
    if (std::strcmp(name, "ggml_backend_set_n_threads") == 0) return reinterpret_cast<void*>(&SetThreads);
    if (std::strcmp(name, "ggml_backend_dev_get_extra_bufts") == 0) {
      return reinterpret_cast<void*>(&CpuExtraBufts);
    }
    return nullptr;
  }
  CpuDevice& Cpu() { return device_; }

 private:
  CpuDevice device_;
};

// A device that stands for a GPU or an accelerator in tests: it computes on the CPU, but its
// memory does not count as host memory.
class TestDevice final : public Device, public Registry {
 public:
  TestDevice(std::string name, DeviceType type)
      : name_(std::move(name)), type_(type), buft_(name_, this, false) {}
  const char* Name() const override { return name_.c_str(); }
  const char* Description() const override { return name_.c_str(); }
  DeviceType GetType() const override { return type_; }
  // A TestDevice is its own registry, holding exactly one device: itself.
  Registry* GetRegistry() const override { return const_cast<TestDevice*>(this); }
  BufferType* DefaultBufferType() override { return &buft_; }
  // Accepts every op, but only its own buffer type.
  bool SupportsOp(const Tensor*) const override { return true; }
  bool SupportsBufferType(const BufferType* type) const override { return type == &buft_; }
  std::unique_ptr<Backend> InitBackend() override { return std::make_unique<Backend>(this); }
  size_t DeviceCount() const override { return 1; }
  Device* GetDevice(size_t i) const override { return i == 0 ? const_cast<TestDevice*>(this) : nullptr; }
  void* GetProcAddress(const char* name) const override {
    if (std::strcmp(name, "ggml_backend_set_n_threads") == 0) return reinterpret_cast<void*>(&SetThreads);
    return nullptr;
  }

 private:
  std::string name_;
  DeviceType type_;
  BufferType buft_;
};

// Created on first use and kept for the rest of the process.
CpuRegistry& TheCpuRegistry() {
  static CpuRegistry reg;
  return reg;
}

std::vector<std::unique_ptr<TestDevice>>& TestDevices() {
  static std::vector<std::unique_ptr<TestDevice>> devices;
  return devices;
}

// The array is null-terminated and points into extra_list, so it is valid only until that list
// changes.
BufferType** CpuExtraBufts(Device*) { return TheCpuRegistry().Cpu().extra_list.data(); }

}  // namespace

// Test registries come first and the CPU registry is always last: with two test devices the CPU
// registry has index 2.
size_t RegistryCount() { return TestDevices().size() + 1; }

Registry* RegistryGet(size_t i) {
  auto& tests = TestDevices();
  if (i < tests.size()) return tests[i].get();
  return i == tests.size() ? &TheCpuRegistry() : nullptr;
}

Registry* RegistryByName(const char* name) {
  for (size_t i = 0; i < RegistryCount(); ++i) {
    if (std::strcmp(RegistryGet(i)->Name(), name) == 0) return RegistryGet(i);
  }
  return nullptr;
}

size_t DeviceCount() {
  size_t n = 0;
  for (size_t i = 0; i < RegistryCount(); ++i) n += RegistryGet(i)->DeviceCount();
  return n;
}

// The index runs over every device of every registry in registry order; each registry's count is
// subtracted until the index falls inside one. Example: two test devices and the CPU give the CPU
// device index 2.
Device* DeviceGet(size_t index) {
  for (size_t i = 0; i < RegistryCount(); ++i) {
    Registry* reg = RegistryGet(i);
    if (index < reg->DeviceCount()) return reg->GetDevice(index);
    index -= reg->DeviceCount();
  }
  return nullptr;
}

// Test devices are searched before the CPU, so a test device registered with the CPU type is found
// ahead of it.
Device* DeviceByType(DeviceType type) {
  for (size_t i = 0; i < DeviceCount(); ++i) {
    if (DeviceGet(i)->GetType() == type) return DeviceGet(i);
  }
  return nullptr;
}

BufferType* CpuBufferType() { return TheCpuRegistry().Cpu().DefaultBufferType(); }

std::unique_ptr<Backend> CpuBackendInit() { return TheCpuRegistry().Cpu().InitBackend(); }

namespace testing {

// The list owns the device; the returned pointer is valid until ResetRegistrations clears the
// list.
Device* RegisterDevice(const std::string& name, DeviceType type) {
  TestDevices().push_back(std::make_unique<TestDevice>(name, type));
  return TestDevices().back().get();
}

BufferType* RegisterCpuExtraBufferType(const std::string& name, std::vector<Op> ops) {
  CpuDevice& cpu = TheCpuRegistry().Cpu();
  cpu.extra.push_back(std::make_unique<BufferType>(name, &cpu, true));
  cpu.extra.back()->SetSupportedOps(std::move(ops));
  // The last slot holds the terminator, so it takes the new type and a fresh terminator is
  // appended after it.
  cpu.extra_list.back() = cpu.extra.back().get();
  cpu.extra_list.push_back(nullptr);
  return cpu.extra.back().get();
}

void ResetRegistrations() {
  TestDevices().clear();
  CpuDevice& cpu = TheCpuRegistry().Cpu();
  cpu.extra.clear();
  // Leaves only the terminator, the same state the CpuRegistry constructor sets up.
  cpu.extra_list.assign(1, nullptr);
}

}  // namespace testing

// ---- backend ----

bool Backend::Compute(Graph* g) {
  // Nodes run strictly in graph order, and the first failure ends the call with later nodes left
  // uncomputed.
  for (int i = 0; i < g->n_nodes; ++i) {
    Tensor* t = g->nodes[i];
    // A view that has no address yet takes it from its source here.
    if (t->view_src && !t->data && t->view_src->data) {
      t->data = static_cast<char*>(t->view_src->data) + t->view_offs;
    }
    // A node counts as placed when it and every non-null source either have data or have no
    // elements.
    bool placed = t->data != nullptr || NumElements(t) == 0;
    for (Tensor* s : t->src) placed = placed && (!s || s->data || NumElements(s) == 0);
    if (!placed) {
      Log(LogLevel::Error, "%s: node '%s' (%s) has no memory\n", "backend_compute", t->name, OpName(t->op));
      return false;
    }
    // Empty nodes are skipped instead of being passed to a kernel.
    if (NumElements(t) == 0) continue;
    if (!ComputeNode(t, n_threads_)) return false;
  }
  return true;
}

// ---- scheduler ----

namespace {
// Cap on the free list; a freed range that would need a new entry beyond it is not recorded.
constexpr size_t kMaxFreeBlocks = 256;

// A view's memory belongs to its source, so use counts and releases go to the source.
Tensor* RootOf(Tensor* t) { return t->view_src ? t->view_src : t; }
}  // namespace

// Returns null with no backends; only the first backend computes and owns the compute buffer.
std::unique_ptr<Scheduler> Scheduler::Create(std::vector<Backend*> backends, size_t graph_size) {
  if (backends.empty()) return nullptr;
  std::unique_ptr<Scheduler> s(new Scheduler());
  s->backends_ = std::move(backends);
  s->graph_size_ = graph_size;
  s->free_blocks_.reserve(kMaxFreeBlocks);
  return s;
}

Scheduler::~Scheduler() = default;

Backend* Scheduler::ComputeBackend() const { return backends_.front(); }

// Walks the graph in execution order, handing out offsets from a free list and taking an
// intermediate's memory back after its last consumer. With `assign` the tensors get their data.
bool Scheduler::PlanGraph(Graph* g, size_t* needed, bool assign) {
  // Both the node count and the leaf count must fit within graph_size.
  if (g->n_nodes > static_cast<int32_t>(graph_size_) || g->n_leafs > static_cast<int32_t>(graph_size_)) {
    Log(LogLevel::Error, "%s: graph of %d nodes exceeds the budget of %zu\n", "sched_alloc", g->n_nodes,
        graph_size_);
    return false;
  }
  const size_t align = kBufferAlignment;
  free_blocks_.clear();
  size_t end = 0;
  // Best fit: the smallest free block that fits is split from its front. Example: with free blocks
  // (0,128) and (256,64), a 64-byte request takes the block at 256 whole and removes it; a 96-byte
  // request then takes offset 0 and leaves (96,32). A 0-byte request still takes one aligned unit,
  // so each tensor gets its own offset.
  auto take = [&](size_t size) -> size_t {
    size = AlignUp(std::max<size_t>(size, 1), align);
    size_t best = free_blocks_.size();
    for (size_t i = 0; i < free_blocks_.size(); ++i) {
      if (free_blocks_[i].second >= size &&
          (best == free_blocks_.size() || free_blocks_[i].second < free_blocks_[best].second)) {
        best = i;
      }
    }
    if (best != free_blocks_.size()) {
      const size_t off = free_blocks_[best].first;
      free_blocks_[best].first += size;
      free_blocks_[best].second -= size;
      if (free_blocks_[best].second == 0) free_blocks_.erase(free_blocks_.begin() + best);
      return off;
    }
    // Grow at the end, swallowing a free block that touches it.
    if (!free_blocks_.empty() && free_blocks_.back().first + free_blocks_.back().second == end) {
      // Example: a free block (192,64) with end at 256 and a 128-byte request returns 192 and
      // moves end to 320.
      const size_t off = free_blocks_.back().first;
      free_blocks_.pop_back();
      end = off + size;
      return off;
    }
    const size_t off = end;
    end += size;
    return off;
  };
  // free_blocks_ stays sorted by offset; the freed range joins the block before it, then possibly
  // the one after, or else the one after alone. Example: blocks (0,64) and (128,64) plus a freed
  // (64,64) become one block (0,192).
  auto give_back = [&](size_t off, size_t size) {
    size = AlignUp(std::max<size_t>(size, 1), align);
    auto it = std::lower_bound(free_blocks_.begin(), free_blocks_.end(), std::make_pair(off, size_t{0}));
    const size_t i = static_cast<size_t>(it - free_blocks_.begin());
    bool merged = false;
    if (i > 0 && free_blocks_[i - 1].first + free_blocks_[i - 1].second == off) {
      free_blocks_[i - 1].second += size;
      merged = true;
      if (i < free_blocks_.size() && free_blocks_[i - 1].first + free_blocks_[i - 1].second == free_blocks_[i].first) {
        free_blocks_[i - 1].second += free_blocks_[i].second;
        free_blocks_.erase(free_blocks_.begin() + i);
      }
    } else if (i < free_blocks_.size() && off + size == free_blocks_[i].first) {
      free_blocks_[i].first = off;
      free_blocks_[i].second += size;
      merged = true;
    }
    if (!merged && free_blocks_.size() < kMaxFreeBlocks) free_blocks_.insert(it, {off, size});
    // With the list full the block stays unused until the next graph: correct, only less tight.
  };

  // While planning, an owner's offset is kept in its (otherwise unused) view offset.
  for (int i = 0; i < g->n_leafs; ++i) g->leafs[i]->uses_left = 0;
  // Use counts are cleared, then each non-null source adds one to its root, so a tensor's memory
  // is held until its last consumer has run.
  for (int i = 0; i < g->n_nodes; ++i) g->nodes[i]->uses_left = 0;
  for (int i = 0; i < g->n_nodes; ++i) {
    for (Tensor* s : g->nodes[i]->src) {
      if (s) RootOf(s)->uses_left++;
    }
  }
  // Base is null before the first Reserve; dry runs with assign false use offsets only.
  char* base = buffer_ ? static_cast<char*>(buffer_->Base()) : nullptr;
  auto place = [&](Tensor* t) {
    const size_t off = take(NumBytes(t));
    // Marked even in a dry run, so later plans treat this memory as the scheduler's to reuse.
    t->allocated_by_sched = true;
    t->view_offs = t->view_src ? t->view_offs : off;  // the owner's own offset while planning
    if (assign) {
      t->data = base + off;
      t->buffer = buffer_.get();
    }
  };
  // Memory this scheduler handed out before (to this or an earlier graph) is planned afresh.
  auto needs_memory = [](Tensor* t) { return !t->view_src && (t->data == nullptr || t->allocated_by_sched); };

  // Leaves are placed before any node and, having op None, are never given back, so they keep
  // their slots for the whole graph.
  for (int i = 0; i < g->n_leafs; ++i) {
    Tensor* t = g->leafs[i];
    if (needs_memory(t)) place(t);
  }
  for (int i = 0; i < g->n_nodes; ++i) {
    Tensor* t = g->nodes[i];
    if (needs_memory(t)) {
      place(t);
    } else if (t->view_src && assign && t->view_src->data) {
      t->data = static_cast<char*>(t->view_src->data) + t->view_offs;
      t->buffer = t->view_src->buffer;
    }
    for (Tensor* s : t->src) {
      if (!s) continue;
      Tensor* r = RootOf(s);
      // Memory goes back after the last consumer only for scheduler-placed intermediates; inputs,
      // outputs and leaves keep theirs.
      if (--r->uses_left == 0 && r->allocated_by_sched && !(r->flags & (kFlagInput | kFlagOutput)) &&
          r->op != Op::None) {
        give_back(r->view_offs, NumBytes(r));
      }
    }
  }
  *needed = end;
  return true;
}

// Sizes the buffer from a dry run and only grows it, never shrinks it; a graph needing 0 bytes
// still gets a 1-byte buffer.
bool Scheduler::Reserve(Graph* g) {
  size_t needed = 0;
  if (!PlanGraph(g, &needed, false)) return false;
  if (!buffer_ || buffer_->Size() < needed) {
    BufferType* type = ComputeBackend()->GetDevice()->DefaultBufferType();
    std::unique_ptr<Buffer> grown = type->Allocate(std::max<size_t>(needed, 1));
    if (!grown) {
      Log(LogLevel::Error, "%s: failed to allocate %s buffer of size %zu\n", "sched_reserve", type->Name(), needed);
      return false;
    }
    grown->SetUsage(Buffer::Usage::Compute);
    buffer_ = std::move(grown);
  }
  // reserved_ follows the buffer's real size, which may exceed needed after alignment rounding.
  reserved_ = buffer_->Size();
  return true;
}

// Dry-runs first; Reserve grows the buffer when needed, planning again itself, and only then is
// the plan repeated with assign so tensors get addresses in the final buffer.
bool Scheduler::AllocGraph(Graph* g) {
  size_t needed = 0;
  if (!PlanGraph(g, &needed, false)) return false;
  if (!buffer_ || buffer_->Size() < needed) {
    if (!Reserve(g)) return false;
  }
  if (!PlanGraph(g, &needed, true)) return false;
  // While the graph's mark equals this one, Compute skips planning.
  allocated_mark_ = g->mark;
  return true;
}

bool Scheduler::Compute(Graph* g) {
  if (allocated_mark_ != g->mark && !AllocGraph(g)) return false;
  return ComputeBackend()->Compute(g);
}

// With the mark at zero, the next Compute plans again for any graph whose mark is not zero.
void Scheduler::Reset() { allocated_mark_ = 0; }

size_t Scheduler::BufferSize(const Backend* backend) const {
  // Only the first backend owns compute memory; every other backend reports 0.
  return (buffer_ && backend == backends_.front()) ? buffer_->Size() : 0;
}

}  // namespace pexon::tensor
