// The dashboard window on Linux as the executable sees it: the GTK window itself is in the window module,
// loaded the first time a window is asked for, and only when there is a display to put it on.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <dlfcn.h>

#include "platform/exe_dir.hpp"
#include "window/window.hpp"
#include "window/window_module.hpp"

namespace tsb::window {

namespace {

// Set once the module is loaded; it stays loaded for the life of the process, as GTK does not unload.
const ModuleApi* loaded = nullptr;

// GTK opens an X11 or a Wayland display and nothing else; with neither named it would fail anyway.
bool displayNamed() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

Result<const ModuleApi*> loadModule() {
  if (loaded != nullptr) return loaded;
  // By full path from the executable's own folder, never through the library search path.
  const std::filesystem::path path = std::filesystem::path(platform::exeDir()) / kModuleFileName;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail("cannot load the window module: " + std::string(why != nullptr ? why : path.string()));
  }
  auto entry = reinterpret_cast<ModuleEntry>(::dlsym(handle, kModuleEntryName));
  const ModuleApi* api = entry != nullptr ? entry() : nullptr;
  if (api == nullptr) {
    ::dlclose(handle);
    return fail("not a window module: " + path.string());
  }
  loaded = api;
  return loaded;
}

// The executable's file name names the browser profile folders and the window's class.
std::string appName() {
  std::string name = std::filesystem::path(platform::exePath()).filename().string();
  return name.empty() ? std::string("TembrixSarvelion") : name;
}

}  // namespace

Result<std::unique_ptr<Window>> createWindow(const WindowSettings& settings) {
  if (!displayNamed()) return fail("cannot open display");
  auto module = loadModule();
  if (!module) return std::unexpected(module.error());
  return (*module)->create(settings, appName());
}

void setWindowIcon(void* nativeHandle) {
  if (loaded != nullptr) loaded->setIcon(nativeHandle);
}

}  // namespace tsb::window
