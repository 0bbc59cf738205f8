/* Drives the bridge's window from inside Wine as the operator and the system would, through the window
 * manager's own messages. Built with MinGW-w64 by tests/window/run-wine.
 *
 *   win_control <title> close            ask the window to close (WM_CLOSE), as its close box does
 *   win_control <title> resize <w> <h>   give the window's client area this size; prints the new size
 *   win_control <title> activate         activate another window, then the bridge's one again
 *   win_control <title> iconic           exit code 0 when the window is minimized, 1 when not
 *   win_control <title> client           prints the client area's size
 *   win_control <title> rect             prints the window's rectangle on the screen: left top right bottom
 *
 * Exit code 2 when no top-level window has the title. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

struct search {
  wchar_t title[256];
  HWND found;
};

static BOOL CALLBACK visit(HWND hwnd, LPARAM lp) {
  struct search* s = (struct search*)lp;
  wchar_t text[256];
  if (IsWindowVisible(hwnd) && GetWindowTextW(hwnd, text, 256) > 0 && wcscmp(text, s->title) == 0) {
    s->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

/* The visible top-level window with the title (minimized counts as visible); the bridge's hidden helper
 * windows may carry the same title. */
static HWND find(const char* title) {
  struct search s;
  s.found = NULL;
  if (MultiByteToWideChar(CP_UTF8, 0, title, -1, s.title, 256) == 0) return NULL;
  EnumWindows(visit, (LPARAM)&s);
  return s.found;
}

static void print_client(HWND hwnd) {
  RECT r;
  GetClientRect(hwnd, &r);
  printf("%ld %ld\n", r.right - r.left, r.bottom - r.top);
}

static LRESULT CALLBACK other_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return DefWindowProcW(hwnd, msg, wp, lp);
}

/* Lets the window's messages go through before the program ends. */
static void pump(DWORD ms) {
  DWORD end = GetTickCount() + ms;
  MSG msg;
  while (GetTickCount() < end) {
    while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(20);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: win_control <title> close|resize W H|activate|iconic|client|rect\n");
    return 64;
  }
  HWND hwnd = find(argv[1]);
  if (hwnd == NULL) {
    fprintf(stderr, "no window titled \"%s\"\n", argv[1]);
    return 2;
  }
  const char* what = argv[2];
  if (strcmp(what, "close") == 0) {
    return PostMessageW(hwnd, WM_CLOSE, 0, 0) ? 0 : 1;
  }
  if (strcmp(what, "resize") == 0 && argc == 5) {
    RECT r = {0, 0, atoi(argv[3]), atoi(argv[4])};
    AdjustWindowRectEx(&r, (DWORD)GetWindowLongW(hwnd, GWL_STYLE), FALSE, (DWORD)GetWindowLongW(hwnd, GWL_EXSTYLE));
    if (!SetWindowPos(hwnd, NULL, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER)) return 1;
    pump(300);
    print_client(hwnd);
    return 0;
  }
  if (strcmp(what, "activate") == 0) {
    WNDCLASSW wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = other_proc;
    wc.hInstance = GetModuleHandleW(NULL);
    wc.lpszClassName = L"WinControlOther";
    RegisterClassW(&wc);
    HWND other = CreateWindowExW(0, L"WinControlOther", L"another window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                                 100, NULL, NULL, wc.hInstance, NULL);
    SetForegroundWindow(other);
    pump(500);
    SetForegroundWindow(hwnd);
    pump(500);
    DestroyWindow(other);
    return GetForegroundWindow() == hwnd ? 0 : 1;
  }
  if (strcmp(what, "iconic") == 0) return IsIconic(hwnd) ? 0 : 1;
  if (strcmp(what, "rect") == 0) {
    RECT r;
    GetWindowRect(hwnd, &r);
    printf("%ld %ld %ld %ld\n", r.left, r.top, r.right, r.bottom);
    return 0;
  }
  if (strcmp(what, "client") == 0) {
    print_client(hwnd);
    return 0;
  }
  fprintf(stderr, "unknown request: %s\n", what);
  return 64;
}
