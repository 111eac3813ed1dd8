#pragma once
// One connection to the X server, owned by one thread: opening with the process-wide error
// handlers in place, property reading, and image grabs through MIT-SHM (plain GetImage where the
// server has no shared memory for us).
// OpenCV comes before the X headers, whose macros (None, Status, Bool) would break it.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/imgproc.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace pexon::screen::x11 {

class Connection {
 public:
  // Opens the display named by DISPLAY; check ok() and error().
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return display_ != nullptr && !lost_.load(); }
  bool lost() const { return lost_.load(); }
  const std::string& error() const { return error_; }
  ::Display* display() const { return display_; }
  ::Window root() const { return root_; }

  Atom atom(const char* name, bool onlyIfExists = false);
  // Sends what is queued and waits for the server; false when a request since the last sync
  // failed (a window destroyed meanwhile, say) or the connection is gone.
  bool sync();

  std::optional<std::vector<unsigned long>> cardinals(::Window window, const char* property,
                                                      Atom type = XA_CARDINAL);
  std::optional<std::string> text(::Window window, const char* property);
  std::vector<std::string> classHint(::Window window);  // {instance, class} or empty

  // Grabs `width` x `height` at (x, y) of the drawable into `out` (BGRA, alpha 255); false when
  // the grab failed or the server's pixels are not 32-bit.
  bool grab(Drawable drawable, int x, int y, int width, int height, cv::Mat& out);

  // Draws the pointer over `picture`, whose top-left corner is (originX, originY) of the screen.
  void drawPointer(cv::Mat& picture, int originX, int originY);

 private:
  void releaseShm();
  // Reads a property of the given type and format (8 or 32) into `read` (data, item count);
  // false when it is missing or has another type or format.
  template <typename Read>
  bool readProperty(::Window window, const char* property, Atom type, int format, Read read);

  ::Display* display_ = nullptr;
  ::Window root_ = 0;
  std::string error_;
  std::atomic<bool> lost_{false};
  bool shmAvailable_ = false;
  bool shmBroken_ = false;
  bool fixesAvailable_ = false;
  XShmSegmentInfo shm_{};
  XImage* shmImage_ = nullptr;
};

// The first X error code seen on this thread since the last call, 0 for none; clears it.
int TakeLastError();

}  // namespace pexon::screen::x11
