// The window where no embedded browser is built in: creation fails, so the bridge serves headless and
// logs the dashboard's address instead.
#include "window/window.hpp"

namespace tsb::window {

Result<std::unique_ptr<Window>> createWindow(const WindowSettings&) {
  return fail("no embedded browser in this build");
}

#ifdef TSB_WINDOW_HEADLESS_ICON
// Without a window there is nothing to put an icon on. On Windows the icon comes from window_icon_win.cpp
// once it is built in, so this one is left out there.
void setWindowIcon(void*) {}
#endif

}  // namespace tsb::window
