#pragma once
// On Linux the dashboard window lives in a shared object of its own beside the executable, loaded only when
// there is a display to show it on. A bridge that runs headless then never maps the browser's libraries
// (WebKitGTK, GTK and what they pull in), which would otherwise be most of its resident memory.
#include <memory>
#include <string>

#include "util/error.hpp"
#include "window/window.hpp"

namespace tsb::window {

// What the window module offers the executable. Both come from one build with one compiler and one
// standard library, so C++ types cross between them.
struct ModuleApi {
  // As createWindow; `appName` (the executable's file name) names the browser's profile folders and the
  // window's class.
  Result<std::unique_ptr<Window>> (*create)(const WindowSettings& settings, const std::string& appName);
  // As setWindowIcon.
  void (*setIcon)(void* nativeHandle);
};

// The module's file name in the executable's folder, and the one symbol it exports.
inline constexpr const char* kModuleFileName = "TembrixSarvelion-window.so";
inline constexpr const char* kModuleEntryName = "tsb_window_module";
using ModuleEntry = const ModuleApi* (*)();

}  // namespace tsb::window
