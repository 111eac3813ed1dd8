/*
 * Wraps the V4L2 capture API behind the Node and System interfaces. System finds /dev/videoN
 * nodes, names them through /dev/v4l/by-id and opens them non-blocking; Node queries capabilities,
 * enumerates formats, sizes and frame intervals, sets format and rate, and streams through
 * memory-mapped buffers. Streaming runs REQBUFS, then QUERYBUF, mmap and QBUF for each buffer,
 * then STREAMON; NextSample dequeues one buffer, hands it to a callback and queues it back. Node
 * methods return 0 or an errno value. ForEachCaptureNode opens every node in numeric order and
 * visits only those that report video capture.
 */
#include "platform/v4l2/V4L2.h"

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace pexon::v4l2 {
namespace {

// Retries ioctls interrupted by signals and returns errno on failure, so callers treat the result
// as an error code with 0 meaning success.
int Xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r == -1 ? errno : 0;
}

// Fixed-size V4L2 string fields lack a terminating NUL when full, so the length is bounded by the
// array size.
std::string Text(const std::uint8_t* bytes, std::size_t size) {
  std::size_t n = 0;
  while (n < size && bytes[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

class RealNode : public Node {
 public:
  explicit RealNode(int fd) : fd(fd) {}
  ~RealNode() override {
    StopStreaming();
    ::close(fd);
  }

  int QueryCapabilities(Capabilities& out) override {
    v4l2_capability cap{};
    if (int e = Xioctl(fd, VIDIOC_QUERYCAP, &cap)) return e;
    out.driver = Text(cap.driver, sizeof cap.driver);
    out.card = Text(cap.card, sizeof cap.card);
    out.busInfo = Text(cap.bus_info, sizeof cap.bus_info);
    // device_caps describes this node alone; when the driver does not fill it in, the capabilities
    // of the whole device are used.
    out.deviceCaps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    return 0;
  }

  // Each enumeration stops at the first failing index, which ends a normal list, and is capped at
  // 256 entries. A format whose sizes cannot be enumerated contributes no modes.
  std::vector<Mode> Modes() override {
    std::vector<Mode> modes;
    for (std::uint32_t f = 0; f < 256; ++f) {
      v4l2_fmtdesc desc{};
      desc.index = f;
      desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (Xioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0) break;
      for (std::uint32_t s = 0; s < 256; ++s) {
        v4l2_frmsizeenum size{};
        size.index = s;
        size.pixel_format = desc.pixelformat;
        if (Xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
          AddIntervals(modes, desc.pixelformat, static_cast<std::int32_t>(size.discrete.width),
                       static_cast<std::int32_t>(size.discrete.height));
        } else {
          // Stepwise sizes: offer the largest, which is what a camera usually means.
          AddIntervals(modes, desc.pixelformat, static_cast<std::int32_t>(size.stepwise.max_width),
                       static_cast<std::int32_t>(size.stepwise.max_height));
          // A stepwise or continuous answer comes at index 0 and is the only entry, so size
          // enumeration stops here.
          break;
        }
      }
    }
    return modes;
  }

  int GetFormat(ActiveFormat& out) override {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (int e = Xioctl(fd, VIDIOC_G_FMT, &fmt)) return e;
    Fill(fmt, out);
    return 0;
  }

  // The driver may adjust the request, so `out` holds the format it settled on, which can differ
  // from the arguments.
  int SetFormat(std::uint32_t pixelFormat, std::int32_t width, std::int32_t height,
                ActiveFormat& out) override {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.pixelformat = pixelFormat;
    fmt.fmt.pix.width = static_cast<std::uint32_t>(width);
    fmt.fmt.pix.height = static_cast<std::uint32_t>(height);
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    if (int e = Xioctl(fd, VIDIOC_S_FMT, &fmt)) return e;
    Fill(fmt, out);
    return 0;
  }

  int GetFrameInterval(Fraction& out) override {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (int e = Xioctl(fd, VIDIOC_G_PARM, &parm)) return e;
    out.numerator = parm.parm.capture.timeperframe.numerator;
    out.denominator = parm.parm.capture.timeperframe.denominator;
    return 0;
  }

  // Reads the current parameters first so the other fields are kept, and answers ENOTSUP when the
  // driver takes no per-frame time. Example: an interval of 1/30 asks for 30 frames per second.
  int SetFrameInterval(const Fraction& interval) override {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (int e = Xioctl(fd, VIDIOC_G_PARM, &parm)) return e;
    if ((parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) == 0) return ENOTSUP;
    parm.parm.capture.timeperframe.numerator = interval.numerator;
    parm.parm.capture.timeperframe.denominator = interval.denominator;
    return Xioctl(fd, VIDIOC_S_PARM, &parm);
  }

  // Record priority keeps other handles on the device from changing its settings while this one
  // holds it.
  int SetRecordPriority() override {
    enum v4l2_priority prio = V4L2_PRIORITY_RECORD;
    return Xioctl(fd, VIDIOC_S_PRIORITY, &prio);
  }

  // The driver may grant fewer buffers than asked, and every granted one is mapped and queued;
  // zero granted is ENOMEM. Any failure after REQBUFS goes through Fail, which unmaps what was
  // mapped and frees the driver's buffers so a later attempt starts clean.
  int StartStreaming(std::uint32_t bufferCount) override {
    v4l2_requestbuffers req{};
    req.count = bufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (int e = Xioctl(fd, VIDIOC_REQBUFS, &req)) return e;
    if (req.count == 0) return ENOMEM;
    requested = true;
    for (std::uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      if (int e = Xioctl(fd, VIDIOC_QUERYBUF, &buf)) return Fail(e);
      void* p = ::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf.m.offset);
      if (p == MAP_FAILED) return Fail(errno);
      maps.push_back({static_cast<std::uint8_t*>(p), buf.length});
      if (int e = Xioctl(fd, VIDIOC_QBUF, &buf)) return Fail(e);
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (int e = Xioctl(fd, VIDIOC_STREAMON, &type)) return Fail(e);
    streaming = true;
    return 0;
  }

  // Waits up to timeoutMs for a filled buffer. ETIMEDOUT comes on timeout or an EAGAIN dequeue,
  // and ENODEV when poll reports an error or a hangup. Sample data points into the mapped buffer
  // and is valid only inside `use`, since the buffer is queued back right after. A buffer index
  // outside the maps is requeued without a callback.
  int NextSample(int timeoutMs, const std::function<void(const Sample&)>& use) override {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeoutMs);
    } while (r == -1 && errno == EINTR);
    if (r < 0) return errno;
    if (r == 0) return ETIMEDOUT;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return ENODEV;
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (int e = Xioctl(fd, VIDIOC_DQBUF, &buf)) return e == EAGAIN ? ETIMEDOUT : e;
    if (buf.index < maps.size()) {
      Sample s;
      s.data = maps[buf.index].data;
      s.size = std::min<std::size_t>(buf.bytesused, maps[buf.index].size);
      s.sequence = buf.sequence;
      s.hasTime = (buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
      s.timeUs = static_cast<std::int64_t>(buf.timestamp.tv_sec) * 1000000 + buf.timestamp.tv_usec;
      s.error = (buf.flags & V4L2_BUF_FLAG_ERROR) != 0;
      use(s);
    }
    return Xioctl(fd, VIDIOC_QBUF, &buf);
  }

  // Can be called more than once, and the destructor calls it before closing the descriptor.
  void StopStreaming() override {
    if (streaming) {
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      Xioctl(fd, VIDIOC_STREAMOFF, &type);
      streaming = false;
    }
    Unmap();
  }

 private:
  struct Map {
    std::uint8_t* data;
    std::size_t size;
  };

  // Adds one Mode per discrete interval, or a single Mode spanning the stepwise range. When the
  // driver lists no intervals, a Mode with empty fractions still records the size.
  void AddIntervals(std::vector<Mode>& modes, std::uint32_t pixelFormat, std::int32_t width,
                    std::int32_t height) {
    bool any = false;
    for (std::uint32_t i = 0; i < 256; ++i) {
      v4l2_frmivalenum iv{};
      iv.index = i;
      iv.pixel_format = pixelFormat;
      iv.width = static_cast<std::uint32_t>(width);
      iv.height = static_cast<std::uint32_t>(height);
      if (Xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) != 0) break;
      Mode m{pixelFormat, width, height, {}, {}};
      if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
        m.fastest = m.slowest = Fraction{iv.discrete.numerator, iv.discrete.denominator};
        modes.push_back(m);
        any = true;
      } else {
        m.fastest = Fraction{iv.stepwise.min.numerator, iv.stepwise.min.denominator};
        m.slowest = Fraction{iv.stepwise.max.numerator, iv.stepwise.max.denominator};
        modes.push_back(m);
        any = true;
        break;
      }
    }
    if (!any) modes.push_back(Mode{pixelFormat, width, height, {}, {}});
  }

  static void Fill(const v4l2_format& fmt, ActiveFormat& out) {
    out.pixelFormat = fmt.fmt.pix.pixelformat;
    out.width = static_cast<std::int32_t>(fmt.fmt.pix.width);
    out.height = static_cast<std::int32_t>(fmt.fmt.pix.height);
    out.bytesPerLine = fmt.fmt.pix.bytesperline;
    out.colorspace = fmt.fmt.pix.colorspace;
  }

  int Fail(int e) {
    Unmap();
    return e;
  }

  // REQBUFS with count 0 releases the driver's buffers. It is sent only after an earlier request
  // succeeded, and only once the mappings are gone.
  void Unmap() {
    for (auto& m : maps) ::munmap(m.data, m.size);
    maps.clear();
    if (requested) {
      v4l2_requestbuffers req{};
      req.count = 0;
      req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      req.memory = V4L2_MEMORY_MMAP;
      Xioctl(fd, VIDIOC_REQBUFS, &req);
      requested = false;
    }
  }

  int fd;
  bool streaming = false;
  bool requested = false;
  std::vector<Map> maps;
};

class RealSystem : public System {
 public:
  // Accepts names made of "video" and 1 to 6 digits and sorts them by number, so video10 comes
  // after video2. The digit cap keeps stol in range. An unreadable /dev yields an empty list.
  std::vector<std::string> Nodes() override {
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
      const std::string digits = name.substr(5);
      if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          digits.size() > 6)
        continue;
      found.emplace_back(std::stol(digits), entry.path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> nodes;
    for (auto& f : found) nodes.push_back(f.second);
    return nodes;
  }

  // Compares resolved paths, so a by-id symlink matches the node it points to. When several match,
  // the alphabetically first is returned so the choice is stable; the result is empty when none
  // match or the directory is missing.
  std::string ByIdName(const std::string& node) override {
    std::error_code ec;
    const auto target = std::filesystem::canonical(node, ec);
    if (ec) return {};
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/v4l/by-id", ec)) {
      std::error_code e2;
      if (std::filesystem::canonical(entry.path(), e2) == target && !e2) {
        names.push_back(entry.path().filename().string());
      }
    }
    if (names.empty()) return {};
    std::sort(names.begin(), names.end());
    return names.front();
  }

  // With O_NONBLOCK, DQBUF returns EAGAIN instead of blocking, and NextSample pairs it with poll.
  std::unique_ptr<Node> Open(const std::string& node, int& error) override {
    const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      error = errno;
      return nullptr;
    }
    error = 0;
    return std::make_unique<RealNode>(fd);
  }
};

}  // namespace

bool Capabilities::Capture() const { return (deviceCaps & V4L2_CAP_VIDEO_CAPTURE) != 0; }

bool ActiveFormat::Srgb() const { return colorspace == V4L2_COLORSPACE_SRGB; }

std::unique_ptr<System> OpenSystem() { return std::make_unique<RealSystem>(); }

// Nodes that fail to open or to answer QUERYCAP are skipped without a message. Each handle closes
// at the end of its iteration, before the next node is opened, and stays open during visit.
void ForEachCaptureNode(System& system,
                        const std::function<void(const std::string& node, const Capabilities& caps)>& visit) {
  for (const auto& node : system.Nodes()) {
    int error = 0;
    auto handle = system.Open(node, error);
    if (!handle) continue;
    Capabilities caps;
    if (handle->QueryCapabilities(caps) != 0 || !caps.Capture()) continue;
    visit(node, caps);
  }
}

// Prefers the by-id name, which stays the same for a camera across reboots, and falls back to the
// bus info.
std::string UniqueIdOf(System& system, const std::string& node, const Capabilities& caps) {
  std::string id = system.ByIdName(node);
  return id.empty() ? caps.busInfo : id;
}

// Unpacks the four characters least significant byte first, the order in which V4L2 packs its
// fourcc codes.
std::string FourCCName(std::uint32_t pixelFormat) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((pixelFormat >> (8 * i)) & 0xff);
  return s;
}

}  // namespace pexon::v4l2
