/*
 * Implements the V4L2 session opener. enumerate walks the system's capture nodes, drops those
 * IsPexonCamera matches and numbers the rest, and both list and open use it. open matches the
 * device by unique id, optionally takes record priority and applies the mode ChooseCaptureMode
 * picks, reads back the active format, starts streaming with four buffers and hands node, format
 * and frame period to a new V4L2Session. Every failure that returns nullptr is first reported to
 * the sink.
 */
#include "device/camera/v4l2/V4L2SessionOpener.h"

#include <linux/videodev2.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "device/CameraSelector.h"
#include "device/camera/v4l2/V4L2Session.h"
#include "logging/Log.h"

namespace pexon::camera {
namespace {

constexpr const char* kLog = "camera";
constexpr std::uint32_t kBufferCount = 4;
constexpr const char* kDeniedMessage =
    "Camera access denied. Grant permission in System Settings > Privacy & Security > Camera.";

// Classifies the transport from the driver name and bus info: loopback driver names give 4, a bus
// info starting "usb-" gives 2, "platform:", "PCI:" or "pci:" give 1, and anything else gives 0.
// The driver test comes first, so a loopback node is 4 whatever its bus info.
std::int32_t TransportOf(const pexon::v4l2::Capabilities& caps) {
  if (caps.driver == "v4l2 loopback" || caps.driver == "v4l2loopback") return 4;
  // rfind with start position 0 can only match at the beginning, so each test here is a prefix
  // check.
  if (caps.busInfo.rfind("usb-", 0) == 0) return 2;
  if (caps.busInfo.rfind("platform:", 0) == 0 || caps.busInfo.rfind("PCI:", 0) == 0 ||
      caps.busInfo.rfind("pci:", 0) == 0) {
    return 1;
  }
  return 0;
}

std::string ErrnoText(int error) { return std::strerror(error); }

}  // namespace

bool ConvertsPixelFormat(std::uint32_t pixelFormat) {
  return pixelFormat == V4L2_PIX_FMT_YUYV || pixelFormat == V4L2_PIX_FMT_NV12 ||
         pixelFormat == V4L2_PIX_FMT_BGR24 || pixelFormat == V4L2_PIX_FMT_MJPEG ||
         pixelFormat == V4L2_PIX_FMT_JPEG;
}

std::optional<pexon::v4l2::Mode> ChooseCaptureMode(const std::vector<pexon::v4l2::Mode>& modes,
                                                   const CaptureRequest& request) {
  const double rate = request.fps;
  std::optional<pexon::v4l2::Mode> best;
  // The value 0 is never compared, because the first fitting mode always replaces an unset best.
  std::int64_t bestScore = 0;
  for (const auto& mode : modes) {
    if (!ConvertsPixelFormat(mode.pixelFormat)) continue;
    // The score is the sum of the absolute width and height differences. For example, a 1280x720
    // mode against a 1920x1080 request scores 640 + 360 = 1000.
    const std::int64_t score = std::llabs(static_cast<std::int64_t>(mode.width) - request.width) +
                               std::llabs(static_cast<std::int64_t>(mode.height) - request.height);
    const double minRate = mode.slowest.Fps();
    const double maxRate = mode.fastest.Fps();
    // The requested rate must fall inside the mode's slowest-to-fastest range widened by 0.5 fps
    // on each side, so 5-30 fps accepts 30.4 but not 30.6. Because the test is negated, a NaN rate
    // or bound also skips the mode.
    if (!(rate >= minRate - 0.5 && maxRate + 0.5 >= rate)) continue;
    // Only a strictly lower score replaces the best, so among equal scores the earliest mode in
    // `modes` wins.
    if (!best || score < bestScore) {
      best = mode;
      bestScore = score;
    }
  }
  return best;
}

V4L2SessionOpener::V4L2SessionOpener() : system(pexon::v4l2::OpenSystem()) {}

V4L2SessionOpener::V4L2SessionOpener(std::shared_ptr<pexon::v4l2::System> system)
    : system(std::move(system)) {}

// Denied only when accessGranted finds a permission refusal on every node; the message then points
// to the system's camera privacy settings.
CameraPermission V4L2SessionOpener::permission(std::string& message) {
  if (accessGranted()) return CameraPermission::Granted;
  message = kDeniedMessage;
  return CameraPermission::Denied;
}

// Access counts as granted when there are no nodes, when any node opens, or when an open fails for
// a reason other than EACCES or EPERM. Only a permission error on every node gives false.
bool V4L2SessionOpener::accessGranted() {
  const auto nodes = system->Nodes();
  if (nodes.empty()) return true;
  for (const auto& node : nodes) {
    int error = 0;
    if (system->Open(node, error)) return true;
    if (error != EACCES && error != EPERM) return true;
  }
  return false;
}

std::vector<V4L2SessionOpener::Listed> V4L2SessionOpener::enumerate(
    std::vector<std::string>* filtered) {
  std::vector<Listed> listed;
  pexon::v4l2::ForEachCaptureNode(*system, [&](const std::string& node, const pexon::v4l2::Capabilities& caps) {
    if (pexon::device::IsPexonCamera(caps.card)) {
      if (filtered) filtered->push_back(caps.card);
      return;
    }
    Listed entry;
    entry.node = node;
    // Indices are taken after filtering, so they count only listed cameras and have no gaps.
    // Filtered card names go to `filtered` only when it is non-null.
    entry.device.index = static_cast<std::int32_t>(listed.size());
    entry.device.name = caps.card;
    entry.device.unique_id = pexon::v4l2::UniqueIdOf(*system, node, caps);
    entry.device.transport = TransportOf(caps);
    entry.device.suspended = false;
    listed.push_back(std::move(entry));
  });
  return listed;
}

std::vector<MacCameraDevice> V4L2SessionOpener::list() {
  std::vector<std::string> filtered;
  const auto listed = enumerate(&filtered);
  std::vector<MacCameraDevice> devices;
  PEXON_INFO(kLog, "  Available cameras:");
  for (const auto& entry : listed) {
    const auto& d = entry.device;
    PEXON_INFO(kLog, "    [{}] {} ({}) [{}]{}", d.index, d.name, d.unique_id,
               CameraTransportName(d.transport), d.suspended ? " [suspended]" : "");
    devices.push_back(d);
  }
  if (!filtered.empty()) {
    std::string names;
    // Joins the names with ", " between them, so "A" and "B" become "A, B".
    for (const auto& n : filtered) names += (names.empty() ? "" : ", ") + n;
    PEXON_INFO(kLog, "  Filtered (virtual): {}", names);
  }
  return devices;
}

std::unique_ptr<MacCaptureSession> V4L2SessionOpener::open(const MacCameraDevice& device,
                                                           const CaptureRequest& request,
                                                           MacCaptureSink& sink) {
  std::string nodePath;
  // The node is looked up anew by unique id, so an index from an earlier list does not matter. A
  // camera unplugged since then ends in the not-found error.
  for (const auto& entry : enumerate(nullptr)) {
    if (entry.device.unique_id == device.unique_id) {
      nodePath = entry.node;
      break;
    }
  }
  if (nodePath.empty()) {
    PEXON_ERROR(kLog, "Camera device not found: {} ({})", device.name, device.unique_id);
    sink.reportError(kCameraErrorNotFound, "Camera \"" + device.name + "\" not found");
    return nullptr;
  }
  // EBUSY becomes the in-use error; every other errno is reported as a session configuration
  // error.
  auto failInput = [&](int error) {
    const std::string message = "Failed to create device input: " + ErrnoText(error);
    PEXON_ERROR(kLog, "{}", message);
    sink.reportError(error == EBUSY ? kCameraErrorInUse : kCameraErrorSessionConfig, message);
  };
  int error = 0;
  auto node = system->Open(nodePath, error);
  if (!node) {
    failInput(error);
    return nullptr;
  }

  // Mode selection runs only for a request of at least 1 fps; otherwise, or if priority cannot be
  // taken, the node keeps its current format.
  if (request.fps >= 1) {
    if (int e = node->SetRecordPriority()) {
      PEXON_WARN(kLog, "Could not lock device for configuration: {}", ErrnoText(e));
    } else {
      const auto modes = node->Modes();
      PEXON_INFO(kLog, "Device formats for '{}':", device.name);
      for (const auto& m : modes) {
        PEXON_INFO(kLog, "  {}x{} [{:.2f}-{:.2f} fps] codec={} AF=none", m.width, m.height,
                   m.slowest.Fps(), m.fastest.Fps(), pexon::v4l2::FourCCName(m.pixelFormat));
      }
      const auto chosen = ChooseCaptureMode(modes, request);
      if (!chosen) {
        PEXON_WARN(kLog, "No device format matching {}x{} @ {} fps, using session preset",
                   request.width, request.height, request.fps);
      } else {
        pexon::v4l2::ActiveFormat applied;
        // Of SetFormat's failures only EBUSY aborts opening; other errors are logged, and the node
        // keeps whatever format it had.
        if (int e = node->SetFormat(chosen->pixelFormat, chosen->width, chosen->height, applied)) {
          if (e == EBUSY) {
            failInput(e);
            return nullptr;
          }
          PEXON_WARN(kLog, "Could not set the camera format: {}", ErrnoText(e));
        } else {
          if (applied.Srgb()) PEXON_INFO(kLog, "Color space set to sRGB");
          // The interval is only set when the chosen mode's fastest interval has a nonzero
          // numerator. It asks for that fastest interval, not for the requested fps.
          if (chosen->fastest.numerator != 0) {
            if (int e2 = node->SetFrameInterval(chosen->fastest)) {
              PEXON_WARN(kLog, "Could not set the camera frame interval: {}", ErrnoText(e2));
            }
          }
          PEXON_INFO(kLog, "Selected format: {}x{} @ {} fps (AF=none)", chosen->width,
                     chosen->height, request.fps);
        }
      }
    }
  }

  // The format is read back after any change, so the session converts what the driver applied
  // rather than what was asked.
  pexon::v4l2::ActiveFormat format;
  if (int e = node->GetFormat(format)) {
    failInput(e);
    return nullptr;
  }
  if (int e = node->StartStreaming(kBufferCount)) {
    failInput(e);
    return nullptr;
  }
  std::int64_t periodUs = 0;
  pexon::v4l2::Fraction interval;
  if (node->GetFrameInterval(interval) == 0 && interval.numerator != 0 && interval.denominator != 0) {
    // The period comes from the interval fraction in double arithmetic: 1/30 s gives llround(1e6 *
    // 1 / 30) = 33333 µs. It stays 0 when the interval cannot be read or either part is zero.
    periodUs = std::llround(1e6 * interval.numerator / interval.denominator);
  }
  return std::make_unique<V4L2Session>(std::move(node), format, periodUs, sink);
}

}  // namespace pexon::camera
