#pragma once
// The machine's V4L2 video nodes, reached through a narrow interface so that callers can be
// driven by fake devices: listing nodes, capabilities, the format/size/interval table, format
// and frame-interval setting, record priority, memory-mapped streaming and waiting for buffers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pexon::v4l2 {

// Seconds per frame as a fraction.
struct Fraction {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
  // Frames per second; 0 for an empty fraction.
  double Fps() const {
    return numerator == 0 ? 0.0 : static_cast<double>(denominator) / numerator;
  }
};

// One (pixel format, size, interval range) the driver offers. A discrete interval is a range
// whose two ends are the same.
struct Mode {
  std::uint32_t pixelFormat = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  Fraction fastest;  // the shortest interval (highest rate)
  Fraction slowest;  // the longest interval (lowest rate)
};

struct Capabilities {
  std::string driver;
  std::string card;
  std::string busInfo;
  std::uint32_t deviceCaps = 0;
  bool Capture() const;
};

// The format the driver settled on.
struct ActiveFormat {
  std::uint32_t pixelFormat = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t bytesPerLine = 0;
  std::uint32_t colorspace = 0;
  bool Srgb() const;
};

// A dequeued buffer, valid only during the callback that receives it.
struct Sample {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::uint32_t sequence = 0;
  std::int64_t timeUs = 0;  // monotonic
  bool hasTime = false;
  bool error = false;
};

// Errors are errno values; 0 is success.
class Node {
 public:
  virtual ~Node() = default;
  virtual int QueryCapabilities(Capabilities& out) = 0;
  virtual std::vector<Mode> Modes() = 0;
  virtual int GetFormat(ActiveFormat& out) = 0;
  virtual int SetFormat(std::uint32_t pixelFormat, std::int32_t width, std::int32_t height,
                        ActiveFormat& out) = 0;
  virtual int GetFrameInterval(Fraction& out) = 0;
  virtual int SetFrameInterval(const Fraction& interval) = 0;
  virtual int SetRecordPriority() = 0;
  virtual int StartStreaming(std::uint32_t bufferCount) = 0;
  // Waits up to the time-out for one buffer; with one, calls `use` and requeues it at once.
  // ETIMEDOUT when none came.
  virtual int NextSample(int timeoutMs, const std::function<void(const Sample&)>& use) = 0;
  virtual void StopStreaming() = 0;
};

class System {
 public:
  virtual ~System() = default;
  // Capture-capable and other video nodes ("/dev/video0", ...) in node-number order.
  virtual std::vector<std::string> Nodes() = 0;
  // The node's link name in /dev/v4l/by-id, empty when it has none.
  virtual std::string ByIdName(const std::string& node) = 0;
  // Opens the node read-write; null with `error` set on failure.
  virtual std::unique_ptr<Node> Open(const std::string& node, int& error) = 0;
};

// The machine's own nodes.
std::unique_ptr<System> OpenSystem();

// Calls `visit` with every node that opens and can capture, and its capabilities, in node order.
void ForEachCaptureNode(System& system,
                        const std::function<void(const std::string& node, const Capabilities& caps)>& visit);

// The unique id a capture node is known by: its /dev/v4l/by-id name, else its bus info.
std::string UniqueIdOf(System& system, const std::string& node, const Capabilities& caps);

// The four characters of a pixel format, least significant byte first ("YUYV", "MJPG").
std::string FourCCName(std::uint32_t pixelFormat);

}  // namespace pexon::v4l2
