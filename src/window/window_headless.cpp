// The window where no embedded browser is built in: creation fails, so the bridge serves headless and
// logs the dashboard's address instead.
#include "window/window.hpp"

namespace tsb::window {

Result<std::unique_ptr<Window>> createWindow(const WindowSettings&) {
  return fail("no embedded browser in this build");
}

// Without a window there is nothing to put an icon on.
void setWindowIcon(void*) {}

}  // namespace tsb::window
