#include "platform/console.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/paths.hpp"
#endif

namespace tsb::platform {

#ifdef _WIN32

void setConsoleTitle(const std::string& title) {
  // Fails quietly without a console. The path conversion is the one UTF-8 to UTF-16 helper there is.
  SetConsoleTitleW(toPath(title).c_str());
}

bool aloneOnConsole() {
  // Room for two is enough: only "one" or "more than one" matters.
  DWORD ids[2] = {};
  return GetConsoleProcessList(ids, 2) == 1;
}

void hideConsole() {
  if (HWND console = GetConsoleWindow(); console != nullptr) ShowWindow(console, SW_HIDE);
}

#else

void setConsoleTitle(const std::string&) {}
bool aloneOnConsole() { return false; }
void hideConsole() {}

#endif

}  // namespace tsb::platform
