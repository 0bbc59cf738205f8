// The window takes the executable's own application icon, so the title bar, the taskbar and Alt+Tab show
// the same artwork as Explorer. The window is created without one, so until this runs it has the
// platform's default icon, and it keeps that one when the executable carries none.
#include <climits>
#include <string>

#include <windows.h>
#include <shellapi.h>

#include "platform/exe_dir.hpp"
#include "platform/paths.hpp"
#include "window/window.hpp"

namespace tsb::window {

void setWindowIcon(void* nativeHandle) {
  const std::string exe = platform::exePath();
  if (exe.empty()) return;
  const std::wstring path = platform::toPath(exe).wstring();

  HICON largeIcon = nullptr;
  HICON smallIcon = nullptr;
  const UINT extracted = ExtractIconExW(path.c_str(), 0, &largeIcon, &smallIcon, 1);
  // Only the count says whether the handles are icons: with nothing extracted they may hold junk. Zero: the
  // file holds no icon; UINT_MAX: it could not be read (Wine answers so for a path longer than MAX_PATH).
  if (extracted == 0 || extracted == UINT_MAX) return;

  // The window holds on to the icons it is given but does not own them: they stay alive as long as the
  // window does (and with it the process), so they are never destroyed here.
  const auto hwnd = static_cast<HWND>(nativeHandle);
  if (largeIcon != nullptr) SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(largeIcon));
  if (smallIcon != nullptr) SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon));
}

}  // namespace tsb::window
