#pragma once
// The dashboard window: an embedded browser, created and pumped on the process's main thread, that shows
// the bridge's own page over HTTP. Each platform's browser is one implementation file behind this
// interface (GTK with WebKitGTK on Linux, Edge WebView2 on Windows); where none is built, createWindow fails and the
// bridge runs headless.
#include <memory>
#include <string>

#include "util/error.hpp"

namespace tsb::window {

struct WindowSettings {
  std::string title = "Tembrix x Sarvelion Bridge";
  int width = 1200;
  int height = 800;
  // Opens minimized (a start with the system, which must not cover the point-of-sale screen).
  bool minimized = false;
};

class Window {
 public:
  virtual ~Window() = default;
  // The platform's handle of the top-level window (an HWND on Windows, a GtkWindow* with GTK).
  virtual void* nativeHandle() const = 0;
  virtual void navigate(const std::string& url) = 0;
  // Runs the message loop on the calling thread until the operator closes the window.
  virtual void run() = 0;
};

// Creates the window, centred, with the settings above, developer tools and the default context menu
// off, and keyboard focus moving into the page whenever the window is activated. Fails when no embedded
// browser can be had (no runtime, no display). On Linux the calling thread stops taking the console stop
// signals (SIGINT, SIGTERM, SIGHUP), so the browser's child processes do not die of a terminal's Ctrl+C;
// the process's other threads still take them.
Result<std::unique_ptr<Window>> createWindow(const WindowSettings& settings);

// Sets the window's large and small icons from the executable's own application icon; leaves the
// platform's default icon when there is none.
void setWindowIcon(void* nativeHandle);

}  // namespace tsb::window
