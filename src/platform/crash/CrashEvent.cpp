#include "platform/crash/CrashEvent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace pexon::crash {
namespace {

constexpr std::size_t kPathCapacity = 4096;

// Everything the signal path reads; filled before the descriptor is published.
struct CrashState {
  std::atomic<int> fd{-1};
  std::atomic<bool> writing{false};
  char pendingPath[kPathCapacity] = {};
  char finalPath[kPathCapacity] = {};
  char eventId[64] = {};
  // Two scope buffers: writers fill the one not published, then publish it.
  char scope[2][kCrashScopeCapacity] = {};
  std::size_t scopeSize[2] = {0, 0};
  std::atomic<int> published{-1};
};
CrashState g_crash;

// Buffered writes to a descriptor with no allocation.
class FdWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Put(const char* data, std::size_t size) {
    while (size > 0) {
      if (used_ == sizeof(buffer_)) Flush();
      const std::size_t n = size < sizeof(buffer_) - used_ ? size : sizeof(buffer_) - used_;
      std::memcpy(buffer_ + used_, data, n);
      used_ += n;
      data += n;
      size -= n;
    }
  }
  void Put(const char* text) { Put(text, std::strlen(text)); }
  void Decimal(std::uint64_t value, unsigned minWidth = 1) {
    char digits[24];
    unsigned n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n < minWidth) digits[n++] = '0';
    while (n > 0) Put(&digits[--n], 1);
  }
  void Hex(std::uintptr_t value) {
    char digits[2 * sizeof(value)];
    unsigned n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value != 0);
    Put("0x");
    while (n > 0) Put(&digits[--n], 1);
  }
  bool Flush() {
    const char* data = buffer_;
    std::size_t size = used_;
    used_ = 0;
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return !failed_;
  }
  bool failed() const { return failed_; }

 private:
  int fd_;
  char buffer_[4096];
  std::size_t used_ = 0;
  bool failed_ = false;
};

struct SignalText {
  const char* type;
  const char* value;
};

SignalText DescribeSignal(int signal) {
  switch (signal) {
    case SIGABRT: return {"SIGABRT", "Abort"};
    case SIGSEGV: return {"SIGSEGV", "Segmentation Fault"};
    case SIGFPE: return {"SIGFPE", "Floating Point Exception"};
    case SIGILL: return {"SIGILL", "Illegal Instruction"};
    case SIGBUS: return {"SIGBUS", "Bus Error"};
    default: return {"UNKNOWN", "Unknown Signal"};
  }
}

bool CopyPath(char (&target)[kPathCapacity], const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.size() + 1 > kPathCapacity) return false;
  std::memcpy(target, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

bool ArmCrashEvent(const std::filesystem::path& database, const std::filesystem::path& outbox,
                   const std::string& eventId) {
  DisarmCrashEvent();
  if (eventId.empty() || eventId.size() >= sizeof(g_crash.eventId)) return false;
  if (!CopyPath(g_crash.pendingPath, database / (eventId + ".crash")) ||
      !CopyPath(g_crash.finalPath, outbox / (eventId + ".envelope"))) {
    return false;
  }
  std::memcpy(g_crash.eventId, eventId.c_str(), eventId.size() + 1);
  const int fd = ::open(g_crash.pendingPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  g_crash.writing.store(false);
  g_crash.fd.store(fd, std::memory_order_release);
  return true;
}

void DisarmCrashEvent() {
  const int fd = g_crash.fd.exchange(-1);
  if (fd < 0) return;
  ::unlink(g_crash.pendingPath);
  ::close(fd);
}

bool PublishCrashScope(std::string_view members) {
  if (members.size() > kCrashScopeCapacity) return false;
  if (g_crash.writing.load()) return false;  // a crash is being written: leave its buffer alone
  const int current = g_crash.published.load(std::memory_order_acquire);
  const int next = current == 0 ? 1 : 0;
  std::memcpy(g_crash.scope[next], members.data(), members.size());
  g_crash.scopeSize[next] = members.size();
  g_crash.published.store(next, std::memory_order_release);
  return true;
}

void WriteCrashEvent(int signal, void* const* frames, int count) noexcept {
  if (g_crash.writing.exchange(true)) return;
  const int fd = g_crash.fd.exchange(-1, std::memory_order_acq_rel);
  if (fd < 0) return;
  const int scope = g_crash.published.load(std::memory_order_acquire);

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const SignalText text = DescribeSignal(signal);

  FdWriter out(fd);
  out.Put("{\"event_id\":\"");
  out.Put(g_crash.eventId);
  out.Put("\"}\n{\"type\":\"event\"}\n{\"event_id\":\"");
  out.Put(g_crash.eventId);
  out.Put("\",\"timestamp\":");
  out.Decimal(static_cast<std::uint64_t>(now.tv_sec));
  out.Put(".");
  out.Decimal(static_cast<std::uint64_t>(now.tv_nsec / 1000000), 3);
  out.Put(",\"platform\":\"native\",\"level\":\"fatal\"");
  if (scope >= 0 && g_crash.scopeSize[scope] > 0) {
    out.Put(",");
    out.Put(g_crash.scope[scope], g_crash.scopeSize[scope]);
  }
  out.Put(",\"exception\":{\"values\":[{\"type\":\"");
  out.Put(text.type);
  out.Put("\",\"value\":\"");
  out.Put(text.value);
  out.Put("\",\"mechanism\":{\"type\":\"signalhandler\",\"handled\":false,\"meta\":{\"signal\":{\"number\":");
  out.Decimal(static_cast<std::uint64_t>(signal < 0 ? 0 : signal));
  out.Put(",\"name\":\"");
  out.Put(text.type);
  out.Put("\"}}},\"stacktrace\":{\"frames\":[");
  // The service lists frames outermost first.
  for (int i = count - 1; i >= 0; --i) {
    out.Put("{\"instruction_addr\":\"");
    out.Hex(reinterpret_cast<std::uintptr_t>(frames[i]));
    out.Put(i > 0 ? "\"}," : "\"}");
  }
  out.Put("]}}]}}\n");
  if (out.Flush()) {
    ::fsync(fd);
    ::rename(g_crash.pendingPath, g_crash.finalPath);
  }
  ::close(fd);
}

void RecoverCrashEvents(const std::filesystem::path& database, const std::filesystem::path& outbox) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(database, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path path = it->path();
    if (path.extension() != ".crash") continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // A file still locked belongs to a running process.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0) {
      if (st.st_size > 0) {
        const std::filesystem::path target = outbox / (path.stem().string() + ".envelope");
        ::rename(path.c_str(), target.c_str());
      } else {
        ::unlink(path.c_str());
      }
    }
    ::close(fd);
  }
}

}  // namespace pexon::crash
