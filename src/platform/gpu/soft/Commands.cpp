// Command queues, command buffers and encoders of the soft GPU.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "logging/Log.h"
#include "platform/Threads.h"
#include "platform/gpu/soft/Internal.h"
#include "platform/gpu/soft/KernelMath.h"
#include "platform/gpu/soft/SoftGpu.h"

namespace pexon::soft {

namespace detail {

// The queue's threads and lists; shared with the command buffers so that a buffer committed or
// finishing after its queue object was released still finds them.
struct QueueCore {
  // Guards pending, finished and inFlight. stopping is also set under it, so a Commit and the
  // queue's destructor see one consistent order.
  std::mutex mutex;
  std::condition_variable cv;          // pending work, stop
  std::condition_variable drainedCv;   // a buffer's handlers have run
  std::deque<CommandBuffer*> pending;  // committed, not yet run (one reference each)
  std::deque<CommandBuffer*> finished; // run, handlers not yet run
  size_t inFlight = 0;                 // committed, handlers not yet run
  std::atomic<bool> stopping{false};
  std::thread executor, completer;

  // Runs committed buffers one at a time in commit order. Execution happens outside the lock, so
  // other threads can commit while a buffer runs.
  void ExecutorLoop() {
    for (;;) {
      CommandBuffer* buffer = nullptr;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return stopping.load() || !pending.empty(); });
        // The thread returns only when stopping is set and nothing is pending, so buffers already
        // committed still run after a stop.
        if (pending.empty()) return;  // stopping and drained
        // The buffer is only peeked here. It stays in pending through the pause below, so the
        // completer, whose exit test needs pending to be empty, cannot end while this buffer
        // waits.
        buffer = pending.front();
      }
      // Skipped once stopping is set, so a stop never waits on a pause.
      if (!stopping.load()) hooks::internal::WaitWhilePaused(stopping);
      {
        std::lock_guard lock(mutex);
        pending.pop_front();
      }
      buffer->Execute();
      {
        std::lock_guard lock(mutex);
        finished.push_back(buffer);
      }
      // Wakes the completer for the buffer just finished.
      cv.notify_all();
    }
  }

  // Runs completed handlers on a separate thread, in the order buffers finished, so a slow handler
  // does not delay the next buffer's execution.
  void CompletionLoop() {
    for (;;) {
      CommandBuffer* buffer = nullptr;
      {
        std::unique_lock lock(mutex);
        // Ends only when stopping is set, nothing is pending and every committed buffer has had
        // its handlers run.
        cv.wait(lock, [&] { return !finished.empty() || (stopping.load() && pending.empty() && inFlight == 0); });
        if (finished.empty()) return;
        buffer = finished.front();
        finished.pop_front();
      }
      buffer->RunCompletion();
      // Drops the reference Commit took; this may destroy the buffer, so it is not touched
      // afterwards.
      buffer->Release();
      {
        std::lock_guard lock(mutex);
        // Lowered only after the handlers and the release, so PendingCount still counts a buffer
        // whose handlers are running.
        --inFlight;
      }
      drainedCv.notify_all();
      cv.notify_all();
    }
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------

CommandQueue::CommandQueue(Device* device) : device_(Ref<Device>::Share(device)) {
  // The threads capture their own shared_ptr to the core rather than this, so they never touch the
  // queue object and may outlive it.
  core_ = std::make_shared<detail::QueueCore>();
  auto core = core_;
  core_->executor = std::thread([core] {
    pexon::platform::NameCurrentThread("softgpu-exec", false);
    core->ExecutorLoop();
  });
  core_->completer = std::thread([core] {
    pexon::platform::NameCurrentThread("softgpu-done", false);
    core->CompletionLoop();
  });
}

CommandQueue::~CommandQueue() {
  {
    std::lock_guard lock(core_->mutex);
    // Set under the lock: a Commit that takes the lock after this fails its buffer instead of
    // queuing it where no thread would run it.
    core_->stopping = true;
  }
  core_->cv.notify_all();
  const auto self = std::this_thread::get_id();
  // Released from one of its own threads (a handler held the last reference): they end by themselves.
  if (core_->executor.get_id() == self || core_->completer.get_id() == self) {
    // Detached threads keep the core alive through their captured shared_ptr and end once the work
    // is drained.
    core_->executor.detach();
    core_->completer.detach();
    return;
  }
  // Blocks until every committed buffer has run and its handlers have finished.
  core_->executor.join();
  core_->completer.join();
}

Ref<CommandBuffer> CommandQueue::NewCommandBuffer() {
  // The buffer shares core_, so it can still be committed, or finish, after the queue object is
  // gone.
  return Ref<CommandBuffer>::Adopt(new CommandBuffer(core_));
}

size_t CommandQueue::PendingCount() const {
  std::lock_guard lock(core_->mutex);
  // Counts buffers from commit until their handlers have run, not only those still waiting to
  // execute.
  return core_->inFlight;
}

// ---------------------------------------------------------------------------------------------

CommandBuffer::CommandBuffer(std::shared_ptr<detail::QueueCore> core) : core_(std::move(core)) {}

void CommandBuffer::Append(Command command) {
  // commands_ and rowLocal_ stay the same length: each command has an entry, null when it cannot
  // run band by band.
  commands_.push_back(std::move(command));
  rowLocal_.push_back(nullptr);
}

void CommandBuffer::AppendRowLocal(Command whole, std::shared_ptr<const RowLocal> rowLocal) {
  commands_.push_back(std::move(whole));
  // An entry with zero rows is stored as null, so that command runs whole.
  rowLocal_.push_back(rowLocal && rowLocal->rows > 0 ? std::move(rowLocal) : nullptr);
}

// Runs the group's commands over the union of their rows, split into bands. Every command in the
// group must have a non-null row-local entry; Execute guarantees this, which also keeps rows above
// zero. Example: one command on rows 0..100 costing 10 per row and one on 50..150 costing 20 per
// row give top 0, bottom 150, work 3000 and rowCost 20.
void CommandBuffer::RunTogether(size_t begin, size_t end) {
  uint32_t top = UINT32_MAX, bottom = 0;
  uint64_t work = 0;
  for (size_t i = begin; i < end; ++i) {
    const RowLocal& c = *rowLocal_[i];
    top = std::min(top, c.firstRow);
    bottom = std::max(bottom, c.firstRow + c.rows);
    work += uint64_t(c.rows) * c.rowCost;
  }
  const uint32_t rows = bottom - top;
  // The average cost per row, rounded up and capped at 2^30 so it fits in 32 bits.
  const uint32_t rowCost = uint32_t(std::min<uint64_t>((work + rows - 1) / rows, 1u << 30));
  ParallelRows(rows, rowCost, [&](uint32_t y0, uint32_t y1) {
    // The band's rows through every command in turn, while they are in the cache.
    for (size_t i = begin; i < end; ++i) {
      const RowLocal& c = *rowLocal_[i];
      // The band is turned into absolute rows, clipped to the command's own rows, and passed on
      // relative to its firstRow. Example: band 40..80 with top 0, for a command with firstRow 50
      // and 100 rows, gives run(0, 30). This relies on each command touching only its declared
      // rows.
      const uint32_t from = std::max(top + y0, c.firstRow), to = std::min(top + y1, c.firstRow + c.rows);
      if (from < to) c.run(from - c.firstRow, to - c.firstRow);
    }
  });
}

void CommandBuffer::BeginEncoder(CommandEncoder* encoder) {
  if (committed_) throw std::logic_error("encoding into a committed command buffer");
  // An ended encoder does not block a new one; EndEncoding clears openEncoder_, so a released
  // encoder is not dereferenced here.
  if (openEncoder_ && !openEncoder_->Ended()) throw std::logic_error("another encoder is still open");
  openEncoder_ = encoder;
}

Ref<ComputeCommandEncoder> CommandBuffer::ComputeEncoder() {
  auto e = Ref<pexon::soft::ComputeCommandEncoder>::Adopt(new pexon::soft::ComputeCommandEncoder(this));
  // If another encoder is still open this throws, and e is released as it leaves scope.
  BeginEncoder(e.get());
  return e;
}
Ref<BlitCommandEncoder> CommandBuffer::BlitEncoder() {
  auto e = Ref<pexon::soft::BlitCommandEncoder>::Adopt(new pexon::soft::BlitCommandEncoder(this));
  BeginEncoder(e.get());
  return e;
}
Ref<RenderCommandEncoder> CommandBuffer::RenderEncoder(const RenderPassDescriptor& pass) {
  auto e = Ref<pexon::soft::RenderCommandEncoder>::Adopt(new pexon::soft::RenderCommandEncoder(this, pass));
  BeginEncoder(e.get());
  return e;
}

void CommandBuffer::AddCompletedHandler(Handler handler) {
  // Handlers are fixed at commit, because the completer thread later reads them without a lock.
  if (committed_) throw std::logic_error("completed handler added after commit");
  handlers_.push_back(std::move(handler));
}

void CommandBuffer::Commit() {
  if (committed_) throw std::logic_error("command buffer committed twice");
  if (openEncoder_ && !openEncoder_->Ended()) throw std::logic_error("commit with an encoder still open");
  committed_ = true;
  openEncoder_ = nullptr;
  status_.store(CommandBufferStatus::Committed, std::memory_order_release);
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->stopping.load()) {
      // Marks each used texture as in use by a committed buffer; ReleaseTextures undoes this after
      // Execute.
      for (const Ref<Texture>& texture : usedTextures_) texture->gpuUses_.fetch_add(1, std::memory_order_relaxed);
      // Paired with the Release in CompletionLoop.
      Retain();  // the queue's reference until the handlers have run
      ++core_->inFlight;
      // Queued under the same lock that stopping is set under, so a buffer is either queued before
      // the threads stop, and then still runs, or failed below.
      core_->pending.push_back(this);
      core_->cv.notify_all();
      return;
    }
  }
  // The queue is gone: the buffer fails at once and its handlers run here.
  {
    std::lock_guard own(mutex_);
    // The commands never run, and the texture counts were not raised, so there is nothing to
    // release.
    error_ = Error::Make(kCommandBufferErrorDomain, 1, "the command queue was released");
  }
  status_.store(CommandBufferStatus::Error, std::memory_order_release);
  // The handlers run on the committing thread before Commit returns.
  RunCompletion();
}

namespace {
// Buffers currently executing, across every queue; Busy reports whether any are.
std::atomic<int> gRunningBuffers{0};
}  // namespace

bool Busy() { return gRunningBuffers.load() > 0; }

void CommandBuffer::Execute() {
  // Status moves Committed, then Scheduled, then Completed or Error.
  status_.store(CommandBufferStatus::Scheduled, std::memory_order_release);
  const int64_t startNs = UptimeRawNs();
  // The start time, in seconds of raw uptime.
  gpuStart_.store(double(startNs) / 1e9, std::memory_order_release);
  Ref<Error> failure;
  if (hooks::internal::TakeInjectedFailure()) {
    // An injected failure skips every command: the buffer ends with this error and is not counted
    // as running.
    failure = Error::Make(kCommandBufferErrorDomain, 1, "Internal Error (injected by PEXON_SOFT_GPU_FAIL_NEXT)");
  } else {
    gRunningBuffers.fetch_add(1);
    try {
      for (size_t i = 0; i < commands_.size();) {
        // Row-local commands on one target in a row run together; any other command alone.
        size_t end = i + 1;
        if (rowLocal_[i]) {
          // The group grows while the previous command does not close a run, the next command is
          // row-local, and it targets the same texture. Example: kernels A and B on T, a copy out
          // of T, then kernel C on T gives the groups {A, B, copy} and {C}.
          while (end < commands_.size() && !rowLocal_[end - 1]->endsRun && rowLocal_[end] &&
                 rowLocal_[end]->target == rowLocal_[i]->target) {
            ++end;
          }
        }
        if (end - i > 1) {
          RunTogether(i, end);
        } else {
          // A single command, row-local or not, runs its whole closure over the full grid.
          commands_[i]();
        }
        i = end;
      }
    } catch (const std::exception& e) {
      // An exception stops the buffer: the remaining commands are skipped and the error is
      // recorded.
      failure = Error::Make(kCommandBufferErrorDomain, 1, std::string("Internal Error (") + e.what() + ")");
    } catch (...) {
      failure = Error::Make(kCommandBufferErrorDomain, 1, "Internal Error");
    }
    // Reached after an exception too, since both catches are inside this branch.
    gRunningBuffers.fetch_sub(1);
  }
  commands_.clear();  // lets go of the resources the commands held
  rowLocal_.clear();
  // The test delay runs from the start of execution, so it sets a minimum total time. It sleeps in
  // slices of at most 5 ms so a stop can end it. Example: a 20 ms delay after 8 ms of work sleeps
  // about 12 ms.
  if (const int delay = hooks::internal::DelayMs(); delay > 0) {
    const int64_t until = startNs + int64_t(delay) * 1000000;
    for (int64_t now = UptimeRawNs(); now < until && !core_->stopping.load(); now = UptimeRawNs()) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(until - now, 5000000)));
    }
  }
  // Released after the delay, so the textures stay in use for its whole length.
  ReleaseTextures();
  // Stored before the status, so a reader that sees the final status with acquire also sees the
  // end time.
  gpuEnd_.store(double(UptimeRawNs()) / 1e9, std::memory_order_release);
  if (failure) {
    {
      std::lock_guard lock(mutex_);
      // Written before the status is set to Error, so GetError already returns it once that status
      // is visible.
      error_ = failure;
    }
    status_.store(CommandBufferStatus::Error, std::memory_order_release);
  } else {
    status_.store(CommandBufferStatus::Completed, std::memory_order_release);
  }
}

// Shared by all buffers: done is notified whenever any buffer lowers its textures' counts.
std::mutex detail::TextureUses::mutex;
std::condition_variable detail::TextureUses::done;
int detail::TextureUses::waiting = 0;

void CommandBuffer::Uses(Texture* texture) {
  // Unbound slots pass null; each texture is recorded once per buffer, whatever the number of
  // binds.
  if (texture == nullptr) return;
  for (const Ref<Texture>& used : usedTextures_) {
    if (used.get() == texture) return;
  }
  usedTextures_.push_back(Ref<Texture>::Share(texture));
}

void CommandBuffer::ReleaseTextures() {
  if (usedTextures_.empty()) return;
  {
    std::lock_guard lock(detail::TextureUses::mutex);
    // Lowered under the shared mutex, so a waiter that checks the counts under it cannot miss the
    // notification between its check and its wait.
    for (const Ref<Texture>& texture : usedTextures_) texture->gpuUses_.fetch_sub(1, std::memory_order_release);
  }
  detail::TextureUses::done.notify_all();
  usedTextures_.clear();
}

void CommandBuffer::RunCompletion() {
  std::vector<Handler> handlers;
  // Swapping the handlers out makes each run at most once.
  handlers.swap(handlers_);
  for (auto& handler : handlers) {
    try {
      // By now the buffer's status and error are final.
      handler(this);
    } catch (const std::exception& e) {
      PEXON_ERROR("general", "Soft GPU: a completed handler threw: {}", e.what());
    } catch (...) {
      PEXON_ERROR("general", "Soft GPU: a completed handler threw");
    }
  }
  handlers.clear();  // what the handlers held is let go before waiters wake
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so WaitUntilCompleted cannot miss the wake-up.
    done_ = true;
  }
  doneCv_.notify_all();
}

void CommandBuffer::WaitUntilCompleted() {
  std::unique_lock lock(mutex_);
  // Returns after the handlers have run, not merely after execution.
  doneCv_.wait(lock, [&] { return done_; });
}

bool CommandBuffer::WaitUntilCompletedFor(int64_t timeoutUs) {
  std::unique_lock lock(mutex_);
  // A negative timeout is treated as zero. The result is true when the handlers had run within the
  // wait.
  return doneCv_.wait_for(lock, std::chrono::microseconds(std::max<int64_t>(timeoutUs, 0)), [&] { return done_; });
}

Ref<Error> CommandBuffer::GetError() const {
  std::lock_guard lock(mutex_);
  // Null unless the buffer failed.
  return error_;
}

// ---------------------------------------------------------------------------------------------
// Encoders

void CommandEncoder::EndEncoding() {
  // Ending an encoder twice throws.
  CheckOpen();
  ended_ = true;
  // The buffer forgets its ended encoder: the caller may release it before opening the next.
  if (owner_->openEncoder_ == this) owner_->openEncoder_ = nullptr;
}

void CommandEncoder::CheckOpen() const {
  if (ended_) throw std::logic_error("encoder used after endEncoding");
  if (owner_->committed_) throw std::logic_error("encoder used after commit");
}

namespace {
void CheckIndex(uint32_t index, uint32_t limit, const char* what) {
  // Throws for a bind slot outside the fixed table, for example a texture index of kPxMaxTextures
  // or more.
  if (index >= limit) throw std::out_of_range(std::string(what) + " index out of range");
}
// Copied when set, so the caller may reuse its memory at once. A zero length gives an empty block
// and reads nothing.
std::shared_ptr<std::vector<uint8_t>> CopyBytes(const void* bytes, size_t length) {
  auto v = std::make_shared<std::vector<uint8_t>>(length);
  if (length) std::memcpy(v->data(), bytes, length);
  return v;
}
// Inline bytes take precedence over a buffer. Example: a 256-byte buffer at offset 64 gives a
// 192-byte view. An offset past the end, or no binding, gives an empty view.
PxBufferView BufferView(const Ref<Buffer>& buffer, uint64_t offset,
                        const std::shared_ptr<std::vector<uint8_t>>& bytes) {
  if (bytes) return PxBufferView{bytes->data(), bytes->size()};
  if (buffer && offset <= buffer->Length()) return PxBufferView{buffer->GpuAddress() + offset, buffer->Length() - offset};
  return PxBufferView{nullptr, 0};
}
}  // namespace

void ComputeCommandEncoder::SetComputePipelineState(ComputePipelineState* pipeline) {
  CheckOpen();
  pipeline_ = Ref<ComputePipelineState>::Share(pipeline);
}
void ComputeCommandEncoder::SetTexture(Texture* texture, uint32_t index) {
  CheckOpen();
  CheckIndex(index, kPxMaxTextures, "texture");
  textures_[index] = Ref<Texture>::Share(texture);
}
void ComputeCommandEncoder::SetBuffer(Buffer* buffer, uint64_t offset, uint32_t index) {
  CheckOpen();
  CheckIndex(index, kPxMaxBuffers, "buffer");
  buffers_[index] = Ref<Buffer>::Share(buffer);
  offsets_[index] = offset;
  // Binding a buffer clears the inline bytes at the same index, and SetBytes does the reverse, so
  // each index has one source.
  bytes_[index].reset();
}
void ComputeCommandEncoder::SetBytes(const void* bytes, size_t length, uint32_t index) {
  CheckOpen();
  CheckIndex(index, kPxMaxBuffers, "buffer");
  bytes_[index] = CopyBytes(bytes, length);
  buffers_[index].reset();
}
void ComputeCommandEncoder::SetSamplerState(SamplerState* sampler, uint32_t index) {
  CheckOpen();
  CheckIndex(index, kPxMaxSamplers, "sampler");
  samplers_[index] = Ref<SamplerState>::Share(sampler);
}

// Declares that the next dispatch touches only its own rows of target, with grid row 0 at texture
// row firstRow.
void ComputeCommandEncoder::SetRowLocal(Texture* target, uint32_t firstRow) {
  CheckOpen();
  rowLocalTarget_ = Ref<Texture>::Share(target);
  rowLocalFirst_ = firstRow;
}

void ComputeCommandEncoder::DispatchThreadgroups(ThreadCount groups, ThreadCount tpg) {
  // Turns a group count into a thread count: for example, 8 x 4 groups of 16 x 16 threads give a
  // 128 x 64 grid.
  Dispatch(ThreadCount{groups.width * tpg.width, groups.height * tpg.height, groups.depth * tpg.depth}, tpg);
}
void ComputeCommandEncoder::DispatchThreads(ThreadCount threads, ThreadCount tpg) { Dispatch(threads, tpg); }

void ComputeCommandEncoder::Dispatch(ThreadCount grid, ThreadCount group) {
  // A row-local declaration is for this dispatch alone, even one refused below.
  Ref<Texture> target = std::move(rowLocalTarget_);
  rowLocalTarget_.reset();
  CheckOpen();
  if (!pipeline_) throw std::logic_error("dispatch without a compute pipeline");
  // The product is taken in 64 bits so it cannot wrap. For example, 32 x 32 x 1 is accepted, while
  // 64 x 32 x 1 and any zero side are refused.
  if (uint64_t(group.width) * group.height * group.depth > 1024 || group.width == 0 || group.height == 0 ||
      group.depth == 0) {
    throw std::invalid_argument("threadgroup size outside 1..1024 threads");
  }
  // Snapshot of the bindings: the command keeps its own references.
  struct Snapshot {
    Ref<ComputePipelineState> pipeline;
    Ref<Texture> textures[kPxMaxTextures];
    Ref<Buffer> buffers[kPxMaxBuffers];
    std::shared_ptr<std::vector<uint8_t>> bytes[kPxMaxBuffers];
    Ref<SamplerState> samplers[kPxMaxSamplers];
    PxComputeArgs args{};
  };
  auto snap = std::make_shared<Snapshot>();
  snap->pipeline = pipeline_;
  PxComputeArgs& a = snap->args;
  a.abiVersion = kPxAbiVersion;
  a.gridWidth = grid.width, a.gridHeight = grid.height, a.gridDepth = grid.depth;
  a.groupWidth = group.width, a.groupHeight = group.height, a.groupDepth = group.depth;
  for (uint32_t i = 0; i < kPxMaxTextures; ++i) {
    snap->textures[i] = textures_[i];
    a.textures[i] = textures_[i] ? textures_[i]->View() : PxTextureView{};
    // Every bound texture counts as used by the buffer, whether it is read or written.
    owner_->Uses(textures_[i].get());
  }
  for (uint32_t i = 0; i < kPxMaxBuffers; ++i) {
    snap->buffers[i] = buffers_[i];
    snap->bytes[i] = bytes_[i];
    a.buffers[i] = BufferView(buffers_[i], offsets_[i], bytes_[i]);
  }
  for (uint32_t i = 0; i < kPxMaxSamplers; ++i) {
    snap->samplers[i] = samplers_[i];
    a.samplers[i] = samplers_[i] ? samplers_[i]->View() : PxSamplerView{};
  }
  auto whole = [snap] {
    const PxComputeArgs* args = &snap->args;
    // An empty grid draws nothing.
    if (args->gridWidth == 0 || args->gridHeight == 0 || args->gridDepth == 0) return;
    const PxComputeFn kernel = snap->pipeline->Kernel();
    // Grid rows are the unit of parallel work, at an estimated cost of width x depth x 4 per row.
    ParallelRows(args->gridHeight, args->gridWidth * args->gridDepth * 4,
                 [&](uint32_t y0, uint32_t y1) { kernel(args, y0, y1); });
  };
  // Runs whole when nothing was declared, the grid is empty, or the first row lies below the
  // target's last row.
  if (!target || a.gridWidth == 0 || a.gridDepth == 0 || rowLocalFirst_ >= uint32_t(target->Height())) {
    owner_->Append(std::move(whole));
    return;
  }
  auto rowLocal = std::make_shared<CommandBuffer::RowLocal>();
  rowLocal->target = std::move(target);
  rowLocal->firstRow = rowLocalFirst_;
  // Grid rows past the target's last row have nothing of it to read or write.
  rowLocal->rows = std::min<uint32_t>(a.gridHeight, uint32_t(rowLocal->target->Height()) - rowLocalFirst_);
  rowLocal->rowCost = uint32_t(std::min<uint64_t>(uint64_t(a.gridWidth) * a.gridDepth * 4, 1u << 30));
  // RunTogether passes rows relative to firstRow, which are grid rows.
  rowLocal->run = [snap](uint32_t y0, uint32_t y1) { snap->pipeline->Kernel()(&snap->args, y0, y1); };
  owner_->AppendRowLocal(std::move(whole), std::move(rowLocal));
}

// Blit ------------------------------------------------------------------------------------------

namespace {
void CheckTextureRegion(const Texture* t, Origin o, Size s) {
  if (!t) throw std::invalid_argument("blit without a texture");
  // Computed in 64 bits so a large origin plus size cannot wrap. A zero-sized region passes.
  if (o.x < 0 || o.y < 0 || s.width < 0 || s.height < 0 || int64_t(o.x) + s.width > t->Width() ||
      int64_t(o.y) + s.height > t->Height()) {
    throw std::out_of_range("blit region outside the texture");
  }
}
void CopyRows(uint8_t* dst, size_t dstStride, const uint8_t* src, size_t srcStride, size_t rowBytes, uint32_t rows) {
  // When both strides equal the row length, each band is a single memcpy.
  if (dstStride == rowBytes && srcStride == rowBytes) {
    // One contiguous block: copy it in bands so that a full frame uses the pool.
    const size_t total = rowBytes * rows;
    ParallelRows(rows, uint32_t(std::min<size_t>(rowBytes, 1u << 30)), [&](uint32_t y0, uint32_t y1) {
      std::memcpy(dst + y0 * rowBytes, src + y0 * rowBytes, size_t(y1 - y0) * rowBytes);
    });
    (void)total;
    return;
  }
  ParallelRows(rows, uint32_t(std::min<size_t>(rowBytes, 1u << 30)), [&](uint32_t y0, uint32_t y1) {
    for (uint32_t y = y0; y < y1; ++y) std::memcpy(dst + y * dstStride, src + y * srcStride, rowBytes);
  });
}
}  // namespace

void BlitCommandEncoder::CopyTexture(Texture* source, Origin so, Size size, Texture* destination, Origin dorig) {
  CheckOpen();
  CheckTextureRegion(source, so, size);
  CheckTextureRegion(destination, dorig, size);
  // The formats must match so that bytes per pixel agree on both sides.
  if (source->Format() != destination->Format()) throw std::invalid_argument("blit between pixel formats");
  auto src = Ref<Texture>::Share(source), dst = Ref<Texture>::Share(destination);
  owner_->Uses(source);
  owner_->Uses(destination);
  // The closure holds references to both textures until Execute clears the commands; addresses are
  // read when the command runs.
  owner_->Append([src, dst, so, dorig, size] {
    const size_t bpp = size_t(BytesPerPixel(src->Format()));
    CopyRows(dst->GpuAddress() + dorig.y * dst->BytesPerRow() + dorig.x * bpp, dst->BytesPerRow(),
             src->GpuAddress() + so.y * src->BytesPerRow() + so.x * bpp, src->BytesPerRow(), size.width * bpp,
             uint32_t(size.height));
  });
}

void BlitCommandEncoder::CopyTexture(Texture* source, Texture* destination) {
  if (!source || !destination) throw std::invalid_argument("blit without a texture");
  if (source->Width() != destination->Width() || source->Height() != destination->Height()) {
    throw std::invalid_argument("whole-texture blit between sizes");
  }
  // The format check happens in the region version.
  CopyTexture(source, Origin{}, Size{source->Width(), source->Height()}, destination, Origin{});
}

void BlitCommandEncoder::CopyTextureToBuffer(Texture* source, Origin so, Size size, Buffer* destination,
                                             uint64_t offset, uint64_t bytesPerRow) {
  CheckOpen();
  CheckTextureRegion(source, so, size);
  if (!destination) throw std::invalid_argument("blit without a buffer");
  const uint64_t bpp = uint64_t(BytesPerPixel(source->Format()));
  const uint64_t rowBytes = uint64_t(size.width) * bpp;
  // Destination rows may be padded wider than the region, but never narrower.
  if (bytesPerRow < rowBytes) throw std::invalid_argument("destination rows shorter than the region");
  // The last row needs only rowBytes, not a full stride. Example: 10 rows of 3840 bytes at a
  // stride of 4096 from offset 0 need 40704 bytes. A zero height skips the check, where
  // size.height - 1 would wrap.
  if (size.height > 0 && offset + bytesPerRow * uint64_t(size.height - 1) + rowBytes > destination->Length()) {
    throw std::out_of_range("blit past the end of the buffer");
  }
  auto src = Ref<Texture>::Share(source);
  auto dst = Ref<Buffer>::Share(destination);
  // Only the texture is recorded as used; buffers are not counted.
  owner_->Uses(source);
  auto whole = [src, dst, so, size, offset, bytesPerRow, rowBytes, bpp] {
    CopyRows(dst->GpuAddress() + offset, bytesPerRow, src->GpuAddress() + so.y * src->BytesPerRow() + so.x * bpp,
             src->BytesPerRow(), rowBytes, uint32_t(size.height));
  };
  // Reading rows of its texture into a buffer, the copy is row-local on the texture: it may run
  // band by band after the row-local passes that drew those rows.
  auto rowLocal = std::make_shared<CommandBuffer::RowLocal>();
  rowLocal->target = src;
  rowLocal->firstRow = uint32_t(so.y);
  rowLocal->rows = uint32_t(size.height);
  rowLocal->rowCost = uint32_t(std::min<uint64_t>(rowBytes, 1u << 30));
  // The copy closes its group, so a later kernel on the same texture starts a new group.
  rowLocal->endsRun = true;
  rowLocal->run = [src, dst, so, offset, bytesPerRow, rowBytes, bpp](uint32_t y0, uint32_t y1) {
    for (uint32_t y = y0; y < y1; ++y) {
      // Band rows are relative to so.y, so band row y lands at buffer row y.
      std::memcpy(dst->GpuAddress() + offset + uint64_t(y) * bytesPerRow,
                  src->GpuAddress() + (uint64_t(so.y) + y) * src->BytesPerRow() + so.x * bpp, rowBytes);
    }
  };
  owner_->AppendRowLocal(std::move(whole), std::move(rowLocal));
}

void BlitCommandEncoder::CopyBufferToTexture(Buffer* source, uint64_t offset, uint64_t bytesPerRow, Size size,
                                             Texture* destination, Origin dorig) {
  CheckOpen();
  CheckTextureRegion(destination, dorig, size);
  if (!source) throw std::invalid_argument("blit without a buffer");
  const uint64_t bpp = uint64_t(BytesPerPixel(destination->Format()));
  const uint64_t rowBytes = uint64_t(size.width) * bpp;
  if (bytesPerRow < rowBytes) throw std::invalid_argument("source rows shorter than the region");
  if (size.height > 0 && offset + bytesPerRow * uint64_t(size.height - 1) + rowBytes > source->Length()) {
    throw std::out_of_range("blit past the end of the buffer");
  }
  auto src = Ref<Buffer>::Share(source);
  auto dst = Ref<Texture>::Share(destination);
  owner_->Uses(destination);
  // This copy always runs whole; it is never row-local.
  owner_->Append([src, dst, dorig, size, offset, bytesPerRow, rowBytes, bpp] {
    CopyRows(dst->GpuAddress() + dorig.y * dst->BytesPerRow() + dorig.x * bpp, dst->BytesPerRow(),
             src->GpuAddress() + offset, bytesPerRow, rowBytes, uint32_t(size.height));
  });
}

void BlitCommandEncoder::CopyBuffer(Buffer* source, uint64_t so, Buffer* destination, uint64_t dof, uint64_t length) {
  CheckOpen();
  if (!source || !destination) throw std::invalid_argument("blit without a buffer");
  if (so + length > source->Length() || dof + length > destination->Length()) {
    throw std::out_of_range("blit past the end of a buffer");
  }
  auto src = Ref<Buffer>::Share(source), dst = Ref<Buffer>::Share(destination);
  // memmove lets the source and destination ranges overlap within one buffer.
  owner_->Append([src, dst, so, dof, length] { std::memmove(dst->GpuAddress() + dof, src->GpuAddress() + so, length); });
}

void BlitCommandEncoder::FillBuffer(Buffer* buffer, uint64_t offset, uint64_t length, uint8_t value) {
  CheckOpen();
  if (!buffer) throw std::invalid_argument("fill without a buffer");
  if (offset + length > buffer->Length()) throw std::out_of_range("fill past the end of the buffer");
  auto b = Ref<Buffer>::Share(buffer);
  owner_->Append([b, offset, length, value] { std::memset(b->GpuAddress() + offset, value, length); });
}

// Render ----------------------------------------------------------------------------------------

RenderCommandEncoder::RenderCommandEncoder(CommandBuffer* owner, const RenderPassDescriptor& pass)
    : CommandEncoder(owner), target_(pass.colorTexture) {
  if (!target_) throw std::invalid_argument("render pass without a colour attachment");
  owner->Uses(target_.get());
  // The clear is queued when the pass opens, ahead of its draws. Without Clear, the target keeps
  // its contents.
  if (pass.loadAction == LoadAction::Clear) {
    auto target = target_;
    const float clear[4] = {float(pass.clearColor[0]), float(pass.clearColor[1]), float(pass.clearColor[2]),
                            float(pass.clearColor[3])};
    std::array<float, 4> c{clear[0], clear[1], clear[2], clear[3]};
    owner->Append([target, c] {
      const PxTextureView view = target->View();
      ParallelRows(uint32_t(view.height), uint32_t(view.width) * 4, [&](uint32_t y0, uint32_t y1) {
        for (uint32_t y = y0; y < y1; ++y) {
          // Every texel of the target gets the clear colour.
          for (int x = 0; x < view.width; ++x) kernel::WriteTexel(view, x, int(y), c.data());
        }
      });
    });
  }
}

void RenderCommandEncoder::SetRenderPipelineState(RenderPipelineState* pipeline) {
  CheckOpen();
  pipeline_ = Ref<RenderPipelineState>::Share(pipeline);
}
void RenderCommandEncoder::SetVertexBytes(const void* bytes, size_t length, uint32_t index) {
  CheckOpen();
  CheckIndex(index, kPxMaxBuffers, "buffer");
  vbytes_[index] = CopyBytes(bytes, length);
  vbuffers_[index].reset();
}
void RenderCommandEncoder::SetVertexBuffer(Buffer* buffer, uint64_t offset, uint32_t index) {
  CheckOpen();
  CheckIndex(index, kPxMaxBuffers, "buffer");
  vbuffers_[index] = Ref<Buffer>::Share(buffer);
  voffsets_[index] = offset;
  vbytes_[index].reset();
}
void RenderCommandEncoder::SetFragmentBytes(const void* bytes, size_t length, uint32_t index) {
  CheckOpen();
  CheckIndex(index, kPxMaxBuffers, "buffer");
  fbytes_[index] = CopyBytes(bytes, length);
  fbuffers_[index].reset();
}
void RenderCommandEncoder::SetFragmentBuffer(Buffer* buffer, uint64_t offset, uint32_t index) {
  CheckOpen();
  CheckIndex(index, kPxMaxBuffers, "buffer");
  fbuffers_[index] = Ref<Buffer>::Share(buffer);
  foffsets_[index] = offset;
  fbytes_[index].reset();
}
void RenderCommandEncoder::SetFragmentTexture(Texture* texture, uint32_t index) {
  CheckOpen();
  CheckIndex(index, kPxMaxTextures, "texture");
  ftextures_[index] = Ref<Texture>::Share(texture);
}
void RenderCommandEncoder::SetFragmentSamplerState(SamplerState* sampler, uint32_t index) {
  CheckOpen();
  CheckIndex(index, kPxMaxSamplers, "sampler");
  fsamplers_[index] = Ref<SamplerState>::Share(sampler);
}

namespace {

// A vertex in pixel coordinates with its interpolated values.
struct ScreenVertex {
  float x, y;
  float v[kPxMaxVaryings];
};

// Fills the triangle's pixels whose centres lie inside it (top-left rule on shared edges), row
// band [y0, y1), calling the fragment function once per row run.
void RasterTriangle(const ScreenVertex& a, const ScreenVertex& b, const ScreenVertex& c, const PxRenderArgs* args,
                    PxFragmentFn fragment, const PxTextureView& target, uint32_t y0, uint32_t y1,
                    std::vector<float>& scratch) {
  // Twice the signed area. Zero or NaN area draws nothing, since the negated comparison is also
  // true for NaN.
  const float area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
  if (!(std::fabs(area) > 1e-12f)) return;
  // Varying gradients: v = va + dvdx * (x - a.x) + dvdy * (y - a.y).
  float dvdx[kPxMaxVaryings], dvdy[kPxMaxVaryings];
  for (uint32_t i = 0; i < kPxMaxVaryings; ++i) {
    const float d1 = b.v[i] - a.v[i], d2 = c.v[i] - a.v[i];
    // The plane through the three vertex values, solved for its x and y slopes.
    dvdx[i] = (d1 * (c.y - a.y) - d2 * (b.y - a.y)) / area;
    dvdy[i] = (d2 * (b.x - a.x) - d1 * (c.x - a.x)) / area;
  }
  const float minY = std::min({a.y, b.y, c.y}), maxY = std::max({a.y, b.y, c.y});
  // Rows whose centres y + 0.5 lie in [minY, maxY), clipped to the band. Example: minY 2.3 gives
  // row 2 (centre 2.5), and maxY 5.5 stops before row 5.
  const int rowStart = std::max<int>(int(y0), int(std::ceil(minY - 0.5f)));
  const int rowEnd = std::min<int>(int(y1), int(std::ceil(maxY - 0.5f)));
  const ScreenVertex* v[3] = {&a, &b, &c};
  for (int y = rowStart; y < rowEnd; ++y) {
    const float py = float(y) + 0.5f;
    // The x range inside all three edges (half-open on the right).
    float left = -1e30f, right = 1e30f;
    bool empty = false;
    for (int e = 0; e < 3 && !empty; ++e) {
      const ScreenVertex& p = *v[e];
      const ScreenVertex& q = *v[(e + 1) % 3];
      // Inside when the edge function has the sign of the area.
      const float ex = q.x - p.x, ey = q.y - p.y;
      // f(x) = ex * (py - p.y) - ey * (x - p.x), sign(area) * f(x) >= 0
      const float s = area > 0 ? 1.f : -1.f;
      // s·f(x) = k·x + c0, and inside means k·x + c0 >= 0. A positive k bounds x from the left, a
      // negative k from the right, and zero (a horizontal edge) leaves all or nothing of the row
      // inside.
      const float k = -ey * s;  // coefficient of x
      const float c0 = (ex * (py - p.y) + ey * p.x) * s;
      if (k == 0.f) {
        if (c0 < 0.f) empty = true;
      } else if (k > 0.f) {
        left = std::max(left, -c0 / k);
      } else {
        right = std::min(right, -c0 / k);
      }
    }
    if (empty) continue;
    // A pixel is drawn when its centre x + 0.5 is at least left and below right, clipped to the
    // target.
    const int x0 = std::max(0, int(std::ceil(left - 0.5f)));
    const int x1 = std::min(target.width, int(std::ceil(right - 0.5f)));
    if (x1 <= x0) continue;
    PxFragmentSpan span{};
    span.y = y, span.x0 = x0, span.x1 = x1;
    // The values at the first pixel centre; the fragment function steps them by dvdx per pixel.
    const float dx = float(x0) + 0.5f - a.x, dy = py - a.y;
    for (uint32_t i = 0; i < kPxMaxVaryings; ++i) {
      span.v0[i] = a.v[i] + dvdx[i] * dx + dvdy[i] * dy;
      span.dvdx[i] = dvdx[i];
    }
    // The fragment function writes four floats per pixel into scratch, which is reused across rows
    // within a band.
    scratch.resize(size_t(x1 - x0) * 4);
    span.out = scratch.data();
    fragment(args, &span);
    for (int x = x0; x < x1; ++x) kernel::WriteTexel(target, x, y, &scratch[size_t(x - x0) * 4]);
  }
}

}  // namespace

void RenderCommandEncoder::DrawPrimitives(PrimitiveType type, uint32_t vertexStart, uint32_t vertexCount,
                                          uint32_t instanceCount) {
  CheckOpen();
  if (!pipeline_) throw std::logic_error("draw without a render pipeline");
  // The pipeline must output the attachment's pixel format.
  if (pipeline_->ColorPixelFormat() != target_->Format()) {
    throw std::invalid_argument("render pipeline format differs from the colour attachment");
  }
  struct Snapshot {
    Ref<RenderPipelineState> pipeline;
    Ref<Texture> target;
    Ref<Buffer> vbuffers[kPxMaxBuffers], fbuffers[kPxMaxBuffers];
    std::shared_ptr<std::vector<uint8_t>> vbytes[kPxMaxBuffers], fbytes[kPxMaxBuffers];
    Ref<Texture> ftextures[kPxMaxTextures];
    Ref<SamplerState> fsamplers[kPxMaxSamplers];
    PxRenderArgs args{};
  };
  auto snap = std::make_shared<Snapshot>();
  snap->pipeline = pipeline_;
  snap->target = target_;
  PxRenderArgs& a = snap->args;
  a.abiVersion = kPxAbiVersion;
  a.targetWidth = target_->Width(), a.targetHeight = target_->Height();
  for (uint32_t i = 0; i < kPxMaxBuffers; ++i) {
    snap->vbuffers[i] = vbuffers_[i], snap->vbytes[i] = vbytes_[i];
    snap->fbuffers[i] = fbuffers_[i], snap->fbytes[i] = fbytes_[i];
    a.vertexBuffers[i] = BufferView(vbuffers_[i], voffsets_[i], vbytes_[i]);
    a.fragmentBuffers[i] = BufferView(fbuffers_[i], foffsets_[i], fbytes_[i]);
  }
  for (uint32_t i = 0; i < kPxMaxTextures; ++i) {
    snap->ftextures[i] = ftextures_[i];
    a.fragmentTextures[i] = ftextures_[i] ? ftextures_[i]->View() : PxTextureView{};
    // Fragment textures are recorded as used; the attachment was recorded when the pass opened.
    owner_->Uses(ftextures_[i].get());
  }
  for (uint32_t i = 0; i < kPxMaxSamplers; ++i) {
    snap->fsamplers[i] = fsamplers_[i];
    a.fragmentSamplers[i] = fsamplers_[i] ? fsamplers_[i]->View() : PxSamplerView{};
  }
  // Vertices are shaded once per run of the command, before any band rasterizes.
  owner_->Append([snap, type, vertexStart, vertexCount, instanceCount] {
    const PxRenderArgs* args = &snap->args;
    const PxTextureView target = snap->target->View();
    const float w = float(target.width), h = float(target.height);
    std::vector<ScreenVertex> tris;  // three per triangle
    for (uint32_t inst = 0; inst < instanceCount; ++inst) {
      std::vector<ScreenVertex> verts(vertexCount);
      for (uint32_t i = 0; i < vertexCount; ++i) {
        PxVertexOut out{};
        out.position[3] = 1.f;
        snap->pipeline->vertexFn_(args, vertexStart + i, inst, &out);
        // Divides by w (treating 0 as 1) and maps -1..1 to pixels with y flipped: position (0, 0)
        // on 1920 x 1080 lands at (960, 540).
        const float iw = out.position[3] != 0.f ? 1.f / out.position[3] : 1.f;
        verts[i].x = (out.position[0] * iw * 0.5f + 0.5f) * w;
        verts[i].y = (0.5f - out.position[1] * iw * 0.5f) * h;
        std::memcpy(verts[i].v, out.varyings, sizeof(verts[i].v));
      }
      // A triangle list takes independent triples and ignores leftover vertices. A strip takes
      // every three consecutive vertices: 4 vertices give 1 triangle as a list and 2 as a strip.
      // RasterTriangle accepts either winding.
      if (type == PrimitiveType::Triangle) {
        for (uint32_t i = 0; i + 2 < vertexCount + 0 && i + 2 < vertexCount; i += 3) {
          tris.insert(tris.end(), {verts[i], verts[i + 1], verts[i + 2]});
        }
      } else {
        for (uint32_t i = 0; i + 2 < vertexCount; ++i) tris.insert(tris.end(), {verts[i], verts[i + 1], verts[i + 2]});
      }
    }
    // With no triangles, no pixel is touched.
    if (tris.empty()) return;
    const PxFragmentFn fragment = snap->pipeline->fragmentFn_;
    // Each band rasterizes every triangle clipped to its own rows, so bands write disjoint rows.
    // Within a band, triangles are drawn in order, so later ones overwrite earlier ones.
    ParallelRows(uint32_t(target.height), uint32_t(target.width) * 16, [&](uint32_t y0, uint32_t y1) {
      std::vector<float> scratch;
      for (size_t t = 0; t + 2 < tris.size(); t += 3) {
        RasterTriangle(tris[t], tris[t + 1], tris[t + 2], args, fragment, target, y0, y1, scratch);
      }
    });
  });
}

}  // namespace pexon::soft
