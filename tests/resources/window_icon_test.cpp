// setWindowIcon on a plain hidden Win32 window. The same file is built twice: once linked with the
// executable's resources (TSB_EXPECT_APP_ICON=1), where the window must end up with our icon, and once
// without any (TSB_EXPECT_APP_ICON=0), where the window must keep having none of its own. The second
// matters: Wine's ExtractIconExW fills its out handles with junk when it extracts nothing, so only the count
// it returns says whether there is an icon.
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <vector>

#include <windows.h>
#include <gtest/gtest.h>

#include "window/window.hpp"

#ifndef TSB_EXPECT_APP_ICON
#error "TSB_EXPECT_APP_ICON must be 0 or 1"
#endif

namespace {

constexpr bool kExpectAppIcon = TSB_EXPECT_APP_ICON != 0;
constexpr wchar_t kClassName[] = L"TsbWindowIconTest";

enum class WindowKind {
  TopLevel,
  // Needs no display, so the case also runs under Wine without an X server; DefWindowProc keeps the icons
  // of every window the same way.
  MessageOnly,
};

void PrintTo(WindowKind kind, std::ostream* out) {
  *out << (kind == WindowKind::TopLevel ? "top-level window" : "message-only window");
}

// A hidden window of a registered class without a class icon, so every icon WM_GETICON reports was set on
// the window itself.
class HiddenWindow {
 public:
  explicit HiddenWindow(WindowKind kind) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);  // the second case finds the class already there
    hwnd_ = CreateWindowExW(0, kClassName, L"icon test", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 320, 200,
                            kind == WindowKind::MessageOnly ? HWND_MESSAGE : nullptr, nullptr, wc.hInstance, nullptr);
  }
  ~HiddenWindow() {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  }
  HiddenWindow(const HiddenWindow&) = delete;
  HiddenWindow& operator=(const HiddenWindow&) = delete;

  HWND get() const { return hwnd_; }
  HICON icon(WPARAM which) const { return reinterpret_cast<HICON>(SendMessageW(hwnd_, WM_GETICON, which, 0)); }

 private:
  HWND hwnd_ = nullptr;
};

struct Rgba {
  int r, g, b, a;
};

// The icon's colour image as top-down rows of pixels, read through GetIconInfo: it also proves the handle
// is still a live icon.
struct IconPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> bgra;
  Rgba at(int x, int y) const {
    const std::uint32_t p = bgra[static_cast<std::size_t>(y * width + x)];
    return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF),
            static_cast<int>(p >> 24)};
  }
};

bool readIcon(HICON icon, IconPixels& out) {
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return false;
  bool ok = false;
  BITMAP bm{};
  if (info.hbmColor != nullptr && GetObjectW(info.hbmColor, sizeof(bm), &bm) == sizeof(bm)) {
    out.width = bm.bmWidth;
    out.height = bm.bmHeight;
    out.bgra.assign(static_cast<std::size_t>(out.width * out.height), 0);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = out.width;
    bi.bmiHeader.biHeight = -out.height;  // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    HDC dc = GetDC(nullptr);
    ok = GetDIBits(dc, info.hbmColor, 0, static_cast<UINT>(out.height), out.bgra.data(), &bi, DIB_RGB_COLORS) ==
         out.height;
    ReleaseDC(nullptr, dc);
  }
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  return ok;
}

bool closeTo(const Rgba& got, const Rgba& want, int tolerance) {
  return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
         std::abs(got.b - want.b) <= tolerance && std::abs(got.a - want.a) <= tolerance;
}

class SetWindowIcon : public ::testing::TestWithParam<WindowKind> {};

TEST_P(SetWindowIcon, TakesTheExecutablesOwnIconOrLeavesTheWindowWithout) {
  HiddenWindow window(GetParam());
  if (window.get() == nullptr && GetParam() == WindowKind::TopLevel) {
    GTEST_SKIP() << "no top-level window can be created here (Wine without a display)";
  }
  ASSERT_NE(window.get(), nullptr) << "CreateWindowExW failed: " << GetLastError();
  ASSERT_EQ(window.icon(ICON_BIG), nullptr);
  ASSERT_EQ(window.icon(ICON_SMALL), nullptr);

  tsb::window::setWindowIcon(window.get());

  const HICON bigIcon = window.icon(ICON_BIG);
  const HICON smallIcon = window.icon(ICON_SMALL);
  if constexpr (!kExpectAppIcon) {
    EXPECT_EQ(bigIcon, nullptr);
    EXPECT_EQ(smallIcon, nullptr);
    return;
  }
  ASSERT_NE(bigIcon, nullptr);
  ASSERT_NE(smallIcon, nullptr);

  // Each handle is a live icon of the system's size for its role.
  IconPixels bigPixels;
  IconPixels smallPixels;
  ASSERT_TRUE(readIcon(bigIcon, bigPixels));
  ASSERT_TRUE(readIcon(smallIcon, smallPixels));
  EXPECT_EQ(bigPixels.width, GetSystemMetrics(SM_CXICON));
  EXPECT_EQ(bigPixels.height, GetSystemMetrics(SM_CYICON));
  EXPECT_EQ(smallPixels.width, GetSystemMetrics(SM_CXSMICON));
  EXPECT_EQ(smallPixels.height, GetSystemMetrics(SM_CYSMICON));

  // And it is our artwork scaled down, not some stock icon: transparent rounded corners, and the blue
  // bridge deck (rows 146-162 of the 256 of res/app-icon.png) a quarter of the way in.
  const int w = bigPixels.width;
  const int h = bigPixels.height;
  EXPECT_EQ(bigPixels.at(0, 0).a, 0);
  EXPECT_EQ(bigPixels.at(w - 1, h - 1).a, 0);
  const Rgba deck = bigPixels.at(w * 64 / 256, h * 154 / 256);
  EXPECT_TRUE(closeTo(deck, {0x4C, 0x9A, 0xFF, 0xFF}, 48))
      << "deck pixel r=" << deck.r << " g=" << deck.g << " b=" << deck.b << " a=" << deck.a;
}

INSTANTIATE_TEST_SUITE_P(Windows, SetWindowIcon, ::testing::Values(WindowKind::TopLevel, WindowKind::MessageOnly),
                         [](const ::testing::TestParamInfo<WindowKind>& kind) {
                           return kind.param == WindowKind::TopLevel ? "TopLevel" : "MessageOnly";
                         });

}  // namespace
