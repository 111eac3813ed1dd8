#include "platform/screen/x11/X11Connection.h"

#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <signal.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "logging/Log.h"

namespace pexon::screen::x11 {

namespace {

thread_local int t_lastError = 0;

int RecordError(::Display*, XErrorEvent* event) {
  if (t_lastError == 0) t_lastError = event->error_code;
  return 0;
}

// The connection is gone: returning lets Xlib mark it dead instead of ending the process.
int IgnoreIoError(::Display*) { return 0; }

void MarkLost(::Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

// Opening and closing a display set up and tear down records libX11 shares across the process,
// and a close on one thread races an open on another: the heap ends up corrupted within a few
// hundred connections opened and closed on eight threads. One thread at a time opens or closes;
// the connections' own requests still run side by side.
std::mutex& OpenCloseMutex() {
  static std::mutex mutex;
  return mutex;
}

// libX11 writes to the server's socket without sparing the process SIGPIPE: a request or a
// connection set-up written to a server that has gone (or that hangs up on a new client) would
// end the process, where the I/O error handler is meant to see the loss. A process that left
// SIGPIPE at its default has it ignored, so such a write fails with EPIPE; a handler someone
// installed stays.
void IgnoreBrokenPipesUnlessHandled() {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
}

void InitializeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    IgnoreBrokenPipesUnlessHandled();
    XInitThreads();
    XSetErrorHandler(&RecordError);
    XSetIOErrorHandler(&IgnoreIoError);
  });
}

// The server leaves the fourth byte of a 24-bit pixel undefined; pictures are opaque.
void CopyOpaque(const cv::Mat& from, cv::Mat& to) {
  to.create(from.rows, from.cols, CV_8UC4);
  for (int y = 0; y < from.rows; ++y) {
    const auto* in = from.ptr<std::uint32_t>(y);
    auto* out = to.ptr<std::uint32_t>(y);
    for (int x = 0; x < from.cols; ++x) out[x] = in[x] | 0xFF000000u;
  }
}

}  // namespace

int TakeLastError() {
  const int error = t_lastError;
  t_lastError = 0;
  return error;
}

Connection::Connection() {
  InitializeOnce();
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    error_ = "DISPLAY is not set";
    return;
  }
  std::lock_guard lock(OpenCloseMutex());
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) {
    error_ = std::string("cannot open the X display '") + name + "'";
    return;
  }
  XSetIOErrorExitHandler(display_, &MarkLost, &lost_);
  root_ = DefaultRootWindow(display_);
  int major = 0, minor = 0;
  Bool pixmaps = False;
  shmAvailable_ = XShmQueryVersion(display_, &major, &minor, &pixmaps) == True;
  int eventBase = 0, errorBase = 0;
  fixesAvailable_ = XFixesQueryExtension(display_, &eventBase, &errorBase) == True;
  TakeLastError();
}

Connection::~Connection() {
  if (display_ == nullptr) return;
  std::lock_guard lock(OpenCloseMutex());
  releaseShm();
  XCloseDisplay(display_);
}

void Connection::releaseShm() {
  if (shmImage_ == nullptr) return;
  if (!lost_.load()) {
    XShmDetach(display_, &shm_);
    XSync(display_, False);
  }
  XDestroyImage(shmImage_);
  shmdt(shm_.shmaddr);
  shmImage_ = nullptr;
  shm_ = {};
}

Atom Connection::atom(const char* name, bool onlyIfExists) {
  return XInternAtom(display_, name, onlyIfExists ? True : False);
}

bool Connection::sync() {
  if (!ok()) return false;
  XSync(display_, False);
  return TakeLastError() == 0 && !lost_.load();
}

template <typename Read>
bool Connection::readProperty(::Window window, const char* property, Atom type, int format,
                              Read read) {
  if (!ok()) return false;
  const Atom name = atom(property, true);
  if (name == None) return false;
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // At most 4096 items: properties are written by other programs.
  const int status = XGetWindowProperty(display_, window, name, 0, 4096, False, type, &actualType,
                                        &actualFormat, &count, &after, &data);
  TakeLastError();
  const bool fits = status == Success && data != nullptr && actualType != None &&
                    (type == AnyPropertyType || actualType == type) && actualFormat == format;
  if (fits) read(data, count);
  if (data != nullptr) XFree(data);
  return fits;
}

std::optional<std::vector<unsigned long>> Connection::cardinals(::Window window,
                                                                const char* property, Atom type) {
  std::vector<unsigned long> values;
  const bool found = readProperty(window, property, type, 32, [&](unsigned char* data, unsigned long count) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    values.assign(items, items + count);
  });
  if (!found) return std::nullopt;
  return values;
}

std::optional<std::string> Connection::text(::Window window, const char* property) {
  std::string value;
  const bool found = readProperty(window, property, AnyPropertyType, 8,
                                  [&](unsigned char* data, unsigned long count) {
                                    value.assign(reinterpret_cast<const char*>(data), count);
                                  });
  if (!found) return std::nullopt;
  return value;
}

std::vector<std::string> Connection::classHint(::Window window) {
  auto raw = text(window, "WM_CLASS");
  if (!raw) return {};
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < raw->size() && parts.size() < 2) {
    const std::size_t end = raw->find('\0', start);
    parts.push_back(raw->substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (parts.size() < 2) return {};
  return parts;
}

bool Connection::grab(Drawable drawable, int x, int y, int width, int height, cv::Mat& out) {
  if (!ok() || width <= 0 || height <= 0) return false;
  if (shmAvailable_ && !shmBroken_) {
    if (shmImage_ != nullptr && (shmImage_->width != width || shmImage_->height != height)) {
      releaseShm();
    }
    if (shmImage_ == nullptr) {
      ::Visual* visual = DefaultVisual(display_, DefaultScreen(display_));
      const int depth = DefaultDepth(display_, DefaultScreen(display_));
      shmImage_ = XShmCreateImage(display_, visual, depth, ZPixmap, nullptr, &shm_, width, height);
      if (shmImage_ != nullptr) {
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(shmImage_->bytes_per_line) * height,
                            IPC_CREAT | 0600);
        if (shm_.shmid >= 0) {
          shm_.shmaddr = shmImage_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
          shm_.readOnly = False;
          const bool attached = shm_.shmaddr != reinterpret_cast<char*>(-1) &&
                                XShmAttach(display_, &shm_) == True && sync();
          shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
          if (!attached) {
            if (shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
            shmImage_->data = nullptr;
            XDestroyImage(shmImage_);
            shmImage_ = nullptr;
            shm_ = {};
            shmBroken_ = true;  // a remote server: plain grabs from now on
          }
        } else {
          XDestroyImage(shmImage_);
          shmImage_ = nullptr;
          shmBroken_ = true;
        }
      } else {
        shmBroken_ = true;
      }
    }
    if (shmImage_ != nullptr) {
      const bool got = XShmGetImage(display_, drawable, shmImage_, x, y, AllPlanes) == True;
      if (!sync() || !got || shmImage_->bits_per_pixel != 32) return false;
      cv::Mat view(height, width, CV_8UC4, shmImage_->data, shmImage_->bytes_per_line);
      CopyOpaque(view, out);
      return true;
    }
  }
  XImage* image = XGetImage(display_, drawable, x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  const bool fine = sync() && image != nullptr && image->bits_per_pixel == 32;
  if (fine) {
    cv::Mat view(height, width, CV_8UC4, image->data, image->bytes_per_line);
    CopyOpaque(view, out);
  }
  if (image != nullptr) XDestroyImage(image);
  return fine;
}

void Connection::drawPointer(cv::Mat& picture, int originX, int originY) {
  if (!ok() || !fixesAvailable_ || picture.empty()) return;
  XFixesCursorImage* cursor = XFixesGetCursorImage(display_);
  if (cursor == nullptr) {
    TakeLastError();
    return;
  }
  const int left = cursor->x - cursor->xhot - originX;
  const int top = cursor->y - cursor->yhot - originY;
  for (int row = 0; row < cursor->height; ++row) {
    const int y = top + row;
    if (y < 0 || y >= picture.rows) continue;
    auto* line = picture.ptr<std::uint8_t>(y);
    for (int col = 0; col < cursor->width; ++col) {
      const int x = left + col;
      if (x < 0 || x >= picture.cols) continue;
      // Premultiplied ARGB, one pixel per unsigned long.
      const auto argb = static_cast<std::uint32_t>(cursor->pixels[row * cursor->width + col]);
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* px = line + 4 * x;
      const std::uint32_t keep = 255 - alpha;
      px[0] = static_cast<std::uint8_t>((argb & 0xFF) + (px[0] * keep + 127) / 255);
      px[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xFF) + (px[1] * keep + 127) / 255);
      px[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xFF) + (px[2] * keep + 127) / 255);
    }
  }
  XFree(cursor);
}

}  // namespace pexon::screen::x11
