// Test hooks and the band thread pool of the soft GPU.
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "platform/Threads.h"
#include "platform/gpu/soft/Internal.h"
#include "platform/gpu/soft/SoftGpu.h"

namespace pexon::soft {

namespace hooks {
namespace {
std::atomic<bool> gNoDevice{false};
std::atomic<int> gDelayMs{0};
std::atomic<int> gFailNext{0};
std::mutex gPauseMutex;
std::condition_variable gPauseCv;
bool gPaused = false;  // under gPauseMutex
std::atomic<bool> gPausedFlag{false};

bool EnvTrue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string s(v);
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s == "1" || s == "true" || s == "yes" || s == "on";
}
int EnvInt(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return 0;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 0) return 0;
  return int(std::min<long>(n, 1000000));
}
std::once_flag gLoaded;
void LoadOnce();
void EnsureLoaded() { std::call_once(gLoaded, LoadOnce); }
}  // namespace

void LoadFromEnvironment() {
  EnsureLoaded();
  LoadOnce();
}

namespace {
void LoadOnce() {
  gNoDevice = EnvTrue("PEXON_SOFT_GPU_NO_DEVICE");
  gDelayMs = EnvInt("PEXON_SOFT_GPU_DELAY_MS");
  gFailNext = EnvInt("PEXON_SOFT_GPU_FAIL_NEXT");
  const bool paused = EnvTrue("PEXON_SOFT_GPU_PAUSE");
  std::lock_guard lock(gPauseMutex);
  gPaused = paused;
  gPausedFlag = paused;
}
}  // namespace

void SetNoDevice(bool on) {
  EnsureLoaded();
  gNoDevice = on;
}
bool NoDevice() {
  EnsureLoaded();
  return gNoDevice.load();
}
void SetDelayPerCommandBufferMs(int ms) {
  EnsureLoaded();
  gDelayMs = std::max(0, ms);
}
void FailNextCommandBuffers(int count) {
  EnsureLoaded();
  gFailNext = std::max(0, count);
}
void SetQueuesPaused(bool paused) {
  EnsureLoaded();
  {
    std::lock_guard lock(gPauseMutex);
    gPaused = paused;
    gPausedFlag = paused;
  }
  gPauseCv.notify_all();
}
bool QueuesPaused() {
  EnsureLoaded();
  return gPausedFlag.load();
}
void Reset() {
  SetNoDevice(false);
  SetDelayPerCommandBufferMs(0);
  FailNextCommandBuffers(0);
  SetQueuesPaused(false);
}

namespace internal {
int DelayMs() {
  EnsureLoaded();
  return gDelayMs.load(std::memory_order_relaxed);
}
bool TakeInjectedFailure() {
  EnsureLoaded();
  int n = gFailNext.load();
  while (n > 0) {
    if (gFailNext.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}
void WaitWhilePaused(const std::atomic<bool>& stop) {
  EnsureLoaded();
  if (!gPausedFlag.load()) return;
  std::unique_lock lock(gPauseMutex);
  while (gPaused && !stop.load()) gPauseCv.wait_for(lock, std::chrono::milliseconds(20));
}
}  // namespace internal
}  // namespace hooks

// ---------------------------------------------------------------------------------------------
// Band pool: a few workers that take bands of one job at a time; the submitting thread works too.

namespace {

// The CPUs this process may run on (taskset, cgroup cpusets), not the machine's count: more
// workers than CPUs only fight over them.
int AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max(1, int(std::thread::hardware_concurrency()));
}

}  // namespace

BandPlan PlanBands(uint32_t rows, uint32_t rowCost, int threads) {
  BandPlan plan;
  if (rows == 0) return plan;
  // A thread is worth waking for about 256 KiB of row work: a small job runs on the caller alone,
  // a memory-bound pass over part of a frame wakes a few workers, a full frame all of them.
  const uint64_t cost = std::max<uint64_t>(rowCost, 1);
  const uint64_t total = cost * rows;
  constexpr uint64_t kPerThread = 256 * 1024;
  const uint64_t worth = std::max<uint64_t>(1, (total + kPerThread / 2) / kPerThread);
  const int users = int(std::min<uint64_t>({worth, uint64_t(std::max(threads, 1)), rows}));
  // Bands of about 64 KiB of row work, at least one row, at most 4 per thread at work.
  uint32_t band = uint32_t(std::max<uint64_t>(1, 65536 / cost));
  band = std::max(band, (rows + uint32_t(users) * 4 - 1) / (uint32_t(users) * 4));
  plan.band = band;
  plan.bands = (rows + band - 1) / band;
  plan.helpers = std::min(users, int(plan.bands)) - 1;
  return plan;
}

namespace {

class BandPool {
 public:
  BandPool() {
    int n = AllowedCpus();
    if (const char* v = std::getenv("PEXON_SOFT_GPU_THREADS")) {
      const int asked = std::atoi(v);
      if (asked > 0) n = asked;
    } else {
      n = std::min(n, 8);
    }
    threads_ = std::max(1, std::min(n, 64));
    for (int i = 1; i < threads_; ++i) {
      workers_.emplace_back([this] {
        pexon::platform::NameCurrentThread("softgpu-band", false);
        WorkerLoop();
      });
    }
  }
  ~BandPool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }
  int Threads() const { return threads_; }

  void Run(uint32_t rows, uint32_t rowCost, const std::function<void(uint32_t, uint32_t)>& fn) {
    if (rows == 0) return;
    const BandPlan plan = PlanBands(rows, rowCost, threads_);
    if (plan.helpers == 0) {
      fn(0, rows);
      return;
    }
    std::lock_guard jobLock(jobMutex_);  // one job at a time
    Job job;
    job.fn = &fn, job.rows = rows, job.band = plan.band, job.bands = plan.bands, job.wanted = plan.helpers;
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      ++jobSerial_;
    }
    // Only as many workers as the job has use for: the others sleep on.
    for (int i = 0; i < plan.helpers; ++i) cv_.notify_one();
    Work(job);
    {
      std::unique_lock lock(mutex_);
      // Workers that never joined are not waited for; the job leaves once no band is running.
      doneCv_.wait(lock, [&] { return job.finished.load() == job.bands && job.active == 0; });
      job_ = nullptr;
    }
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  struct Job {
    const std::function<void(uint32_t, uint32_t)>* fn = nullptr;
    uint32_t rows = 0, band = 1, bands = 0;
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> finished{0};
    int wanted = 0;  // workers asked to help, under mutex_
    int joined = 0;  // workers that took the job, under mutex_
    int active = 0;  // workers inside Work, under mutex_
    std::mutex errorMutex;
    std::exception_ptr error;
  };

  static void Work(Job& job) {
    for (;;) {
      const uint32_t b = job.next.fetch_add(1);
      if (b >= job.bands) return;
      const uint32_t y0 = b * job.band;
      const uint32_t y1 = std::min(job.rows, y0 + job.band);
      try {
        (*job.fn)(y0, y1);
      } catch (...) {
        std::lock_guard lock(job.errorMutex);
        if (!job.error) job.error = std::current_exception();
      }
      job.finished.fetch_add(1);
    }
  }

  void WorkerLoop() {
    uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || (job_ && jobSerial_ != seen && job_->joined < job_->wanted); });
      if (stop_) return;
      seen = jobSerial_;
      Job* job = job_;
      ++job->joined;
      ++job->active;
      lock.unlock();
      Work(*job);
      lock.lock();
      --job->active;
      doneCv_.notify_all();
    }
  }

  int threads_ = 1;
  std::vector<std::thread> workers_;
  std::mutex jobMutex_;
  std::mutex mutex_;
  std::condition_variable cv_, doneCv_;
  Job* job_ = nullptr;
  uint64_t jobSerial_ = 0;
  bool stop_ = false;
};

BandPool& Pool() {
  static BandPool* pool = new BandPool();  // lives to the end of the process
  return *pool;
}

}  // namespace

void ParallelRows(uint32_t rows, uint32_t rowCost, const std::function<void(uint32_t, uint32_t)>& fn) {
  Pool().Run(rows, rowCost, fn);
}
int BandThreadCount() { return Pool().Threads(); }

}  // namespace pexon::soft
