#pragma once
// The screen server on X11: RandR monitors as displays, the window manager's client list (or the
// root's top-level windows) as windows, EWMH desktops, MIT-SHM grabs for streams and screenshots
// and the XFixes pointer. Every call and every stream uses its own connection to the display
// named by DISPLAY, so threads never share one; X errors are ordinary failures, and a lost server
// ends the streams of its connections without ending the process.
#include <memory>

#include "platform/screen/ScreenServer.h"

namespace pexon::screen {

class X11ScreenServer final : public ScreenServer {
 public:
  static std::shared_ptr<X11ScreenServer> Create();

  std::string unavailable() override;
  void shareableContent(std::function<void(std::optional<Content>, std::string)> done) override;
  std::vector<Display> displays() override;
  std::vector<Window> windows(bool onScreenOnly) override;
  std::optional<Window> window(std::uint32_t number) override;
  bool displayOnline(std::uint32_t id) override;
  std::optional<Desktops> desktops() override;
  std::unique_ptr<Stream> createStream(const Target& target, const StreamConfig& config,
                                       StreamSink sink, std::string& error) override;
  void screenshot(const Target& target, int width, int height,
                  std::function<void(cv::Mat, std::string)> done) override;

 private:
  X11ScreenServer() = default;
};

}  // namespace pexon::screen
