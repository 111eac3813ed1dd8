// pexon-x11-test-window NAME: a mapped top-level window for the shell module tests, with
// WM_CLASS and _NET_WM_NAME NAME and its _NET_WM_PID. Prints "ready <window id>" once mapped and
// "focus" whenever it gets the input focus; runs until killed or the display goes away.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pexon-x11-test-window NAME\n");
    return 2;
  }
  std::string name = argv[1];
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "pexon-x11-test-window: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 10, 10, 200, 120, 0,
                                            BlackPixel(display, screen), WhitePixel(display, screen));
  XClassHint hint;
  hint.res_name = name.data();
  hint.res_class = name.data();
  XSetClassHint(display, window, &hint);
  XStoreName(display, window, name.c_str());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
  const long pid = static_cast<long>(getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XSelectInput(display, window, StructureNotifyMask | FocusChangeMask);
  XMapRaised(display, window);

  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify && event.xmap.window == window) {
      std::printf("ready %lu\n", static_cast<unsigned long>(window));
      std::fflush(stdout);
    } else if (event.type == FocusIn && event.xfocus.window == window) {
      std::printf("focus\n");
      std::fflush(stdout);
    }
  }
}
