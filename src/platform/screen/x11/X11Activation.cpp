/*
 * Each function opens its own Connection for one call and clears the thread's recorded X error
 * after requests that can fail on a vanished window. Activation raises the window, sends the
 * window manager a client message, sets focus, then syncs and reads the focus back.
 */
#include "platform/screen/x11/X11Activation.h"

#include "platform/screen/x11/X11Connection.h"

namespace pexon::screen::x11 {

std::optional<std::uint32_t> ActiveWindowPid() {
  Connection c;
  if (!c.ok()) return std::nullopt;
  const auto active = c.cardinals(c.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active || active->empty() || (*active)[0] == 0) return std::nullopt;
  const auto pid = c.cardinals(static_cast<::Window>((*active)[0]), "_NET_WM_PID");
  TakeLastError();
  // Zero and values past the largest positive 32-bit number are refused rather than cast.
  if (!pid || pid->empty() || (*pid)[0] == 0 || (*pid)[0] > 0x7FFFFFFFul) return std::nullopt;
  return static_cast<std::uint32_t>((*pid)[0]);
}

bool ActivateWindow(std::uint32_t number) {
  Connection c;
  if (!c.ok() || number == 0) return false;
  const ::Window window = number;
  XWindowAttributes attributes{};
  const Status got = XGetWindowAttributes(c.display(), window, &attributes);
  // A vanished or unmapped window cannot take the focus, so nothing is sent to it.
  if (TakeLastError() != 0 || got == 0 || attributes.map_state != IsViewable) return false;

  XRaiseWindow(c.display(), window);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = c.atom("_NET_ACTIVE_WINDOW");
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;  // the request comes from an application
  event.xclient.data.l[1] = CurrentTime;
  event.xclient.data.l[2] = 0;
  XSendEvent(c.display(), c.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSetInputFocus(c.display(), window, RevertToParent, CurrentTime);
  // XSync flushes the requests and waits; an X error or a lost connection means failure.
  if (!c.sync()) return false;

  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(c.display(), &focus, &revert);
  TakeLastError();
  return focus == window;
}

}  // namespace pexon::screen::x11
