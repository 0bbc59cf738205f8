// The controller and the child window that stands in for the page: filled in the dashboard's background
// colour with a short text and the last navigated address, so a screenshot shows where the page would be.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "double.hpp"

// The linker places this symbol at the start of the module's image, so its address is the module's
// handle.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace tsb::webview2_double {
namespace {

constexpr wchar_t kViewWindowClass[] = L"TsbWebView2TestDouble";
constexpr COLORREF kBackground = RGB(0x0F, 0x11, 0x17);
constexpr COLORREF kText = RGB(0xE6, 0xE8, 0xEE);

// GetModuleHandle(nullptr) would give the executable instead; the window class must belong to the
// library that holds its window procedure.
HINSTANCE thisLibrary() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

// Draws from the window's own size and text alone, so WM_PAINT and WM_PRINTCLIENT give the same
// picture.
void paint(HWND window, HDC dc) {
  RECT area;
  GetClientRect(window, &area);
  const HBRUSH background = CreateSolidBrush(kBackground);
  FillRect(dc, &area, background);
  DeleteObject(background);

  // The window's text is the navigated address.
  std::wstring address(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  // The buffer has one place more than the text for the terminator; the returned count leaves it
  // out, so resizing drops it. An untitled window ends with an empty string here.
  address.resize(static_cast<std::size_t>(GetWindowTextW(window, address.data(), static_cast<int>(address.size()))));
  const std::wstring text = L"WebView2 test double\n" + (address.empty() ? L"(nothing navigated)" : address);

  // A negative height asks for a character height of 18 rather than a cell height.
  const HFONT font = CreateFontW(-18, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                 CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Segoe UI");
  const HGDIOBJ previousFont = SelectObject(dc, font != nullptr ? font : GetStockObject(DEFAULT_GUI_FONT));
  SetTextColor(dc, kText);
  SetBkMode(dc, TRANSPARENT);
  // The right edge never falls left of the text's start: in an area 20 wide, max(16, 4) gives 16,
  // an empty rectangle rather than an inverted one.
  RECT textArea{area.left + 16, area.top + 16, std::max(area.left + 16, area.right - 16), area.bottom};
  // DT_NOPREFIX keeps an ampersand in an address as it is, instead of underlining the next
  // character.
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &textArea, DT_LEFT | DT_TOP | DT_WORDBREAK | DT_NOPREFIX);
  // A font must not be deleted while selected, so the earlier one goes back first. The stock font
  // used as a fallback is not ours to delete.
  SelectObject(dc, previousFont);
  if (font != nullptr) DeleteObject(font);
}

LRESULT CALLBACK viewWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_ERASEBKGND: return 1;  // WM_PAINT fills all of it
    case WM_PAINT: {
      PAINTSTRUCT ps;
      const HDC dc = BeginPaint(window, &ps);
      paint(window, dc);
      EndPaint(window, &ps);
      return 0;
    }
    // Also drawn into a caller's device context, which is how a test without a display looks at it.
    case WM_PRINTCLIENT: paint(window, reinterpret_cast<HDC>(wparam)); return 0;
    // The default procedure has to store the new text before the repaint reads it. No erase is
    // asked for, since painting covers the whole area.
    case WM_SETTEXT: {
      const LRESULT result = DefWindowProcW(window, message, wparam, lparam);
      InvalidateRect(window, nullptr, FALSE);
      return result;
    }
    default: return DefWindowProcW(window, message, wparam, lparam);
  }
}

// Guards classRegistered, which both registering and unregistering read and change.
std::mutex classMutex;
bool classRegistered = false;

// Joins one child window and one web view through a shared View. The setters, MoveFocus and Close
// journal an accepted call before acting on it, and a refused one with the failure suffix; the
// three implemented getters leave no line.
class Controller final : public ComObject<Controller, ICoreWebView2Controller, IID_ICoreWebView2Controller> {
 public:
  // Members are initialised in declaration order, so view_ is filled before newWebView(view_)
  // reads it; the parameter itself has been moved from by then. The web view arrives with one
  // reference, which adopt takes over without adding another.
  explicit Controller(std::shared_ptr<View> view)
      : view_(std::move(view)),
        webView_(ComRef<ICoreWebView2>::adopt(newWebView(view_))) {}

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* isVisible) override {
    // Thread and closed state are tested before the pointer, so a closed controller reports its
    // state even when given a null pointer.
    if (const HRESULT hr = view_->usable(); FAILED(hr)) return hr;
    if (isVisible == nullptr) return E_POINTER;
    *isVisible = visible_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) override {
    const std::string line = std::string("visible ") + (isVisible ? "1" : "0");
    if (const HRESULT hr = view_->usable(); FAILED(hr)) return journalFailure(line, hr);
    journal(line);
    visible_ = isVisible != FALSE;
    // SW_SHOWNA shows the window without activating it, so becoming visible does not take the
    // focus.
    ShowWindow(view_->window, visible_ ? SW_SHOWNA : SW_HIDE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
    if (const HRESULT hr = view_->usable(); FAILED(hr)) return hr;
    if (bounds == nullptr) return E_POINTER;
    *bounds = bounds_;
    return S_OK;
  }
  // Keeps the rectangle exactly as given for get_Bounds and clamps only the window's size. For
  // left 10, top 10, right 5, bottom 50 the window is max(0, -5) = 0 wide and 40 high, while
  // get_Bounds still returns right as 5.
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    const std::string line = "bounds " + std::to_string(bounds.left) + " " + std::to_string(bounds.top) + " " +
                             std::to_string(bounds.right) + " " + std::to_string(bounds.bottom);
    if (const HRESULT hr = view_->usable(); FAILED(hr)) return journalFailure(line, hr);
    journal(line);
    bounds_ = bounds;
    MoveWindow(view_->window, bounds.left, bounds.top, std::max(0L, bounds.right - bounds.left),
               std::max(0L, bounds.bottom - bounds.top), TRUE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    std::string line = "focus ";
    switch (reason) {
      case COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC: line += "programmatic"; break;
      case COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT: line += "next"; break;
      case COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS: line += "previous"; break;
      // An unknown reason is refused before the view is checked, so it gives E_INVALIDARG even
      // after closing; the journal then shows its number.
      default: return journalFailure(line + std::to_string(static_cast<int>(reason)), E_INVALIDARG);
    }
    if (const HRESULT hr = view_->usable(); FAILED(hr)) return journalFailure(line, hr);
    journal(line);
    SetFocus(view_->window);
    return S_OK;
  }
  // Only the thread is checked, not the closed state, so a second Close succeeds and is journalled
  // again; destroyWindow then finds no window left.
  HRESULT STDMETHODCALLTYPE Close() override {
    if (const HRESULT hr = view_->thread.check(); FAILED(hr)) return journalFailure("close", hr);
    journal("close");
    destroyWindow();
    return S_OK;
  }
  // The out pointer is cleared before the view is checked, so a refused caller never keeps a stale
  // value. On success the caller owns a new reference and must release it.
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** coreWebView2) override {
    if (coreWebView2 == nullptr) return E_POINTER;
    *coreWebView2 = nullptr;
    if (const HRESULT hr = view_->usable(); FAILED(hr)) return hr;
    *coreWebView2 = webView_.share();
    return S_OK;
  }

  // These overrides are needed even though they only refuse: with any pure virtual method left,
  // the class could not be instantiated.
  TSB_NOT_IMPLEMENTED(ICoreWebView2Controller, get_ZoomFactor, double*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2Controller, put_ZoomFactor, double)
  TSB_NOT_IMPLEMENTED(ICoreWebView2Controller, add_ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler*,
                      EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2Controller, remove_ZoomFactorChanged, EventRegistrationToken)
  TSB_NOT_IMPLEMENTED(ICoreWebView2Controller, SetBoundsAndZoomFactor, RECT, double)
  TSB_NOT_IMPLEMENTED(ICoreWebView2Controller, add_MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler*,
                      EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2Controller, remove_MoveFocusRequested, EventRegistrationToken)
  TSB_NOT_IMPLEMENTED(ICoreWebView2Controller, add_GotFocus, ICoreWebView2FocusChangedEventHandler*,
                      EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2Controller, remove_GotFocus, EventRegistrationToken)
  TSB_NOT_IMPLEMENTED(ICoreWebView2Controller, add_LostFocus, ICoreWebView2FocusChangedEventHandler*,
                      EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2Controller, remove_LostFocus, EventRegistrationToken)
  TSB_NOT_IMPLEMENTED(ICoreWebView2Controller, add_AcceleratorKeyPressed,
                      ICoreWebView2AcceleratorKeyPressedEventHandler*, EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2Controller, remove_AcceleratorKeyPressed, EventRegistrationToken)
  TSB_NOT_IMPLEMENTED(ICoreWebView2Controller, get_ParentWindow, HWND*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2Controller, put_ParentWindow, HWND)
  TSB_NOT_IMPLEMENTED(ICoreWebView2Controller, NotifyParentWindowPositionChanged)

 private:
  // Release in the base deletes the derived object, and needs this to reach the private
  // destructor. Other code cannot delete a controller past its reference count.
  friend ComObject;
  // Released without Close, the runtime closes the controller itself.
  ~Controller() { destroyWindow(); }

  // Serves both Close and the destructor. The flag is set first so the web view refuses calls from
  // then on, and the exchange leaves null behind, so the second run does nothing. The window may
  // already be gone, since destroying a parent destroys its children.
  void destroyWindow() {
    view_->closed = true;
    const HWND window = std::exchange(view_->window, nullptr);
    if (window == nullptr || !IsWindow(window)) return;
    // Only the thread that made a window may destroy it; from elsewhere it is asked to close itself.
    if (view_->thread.check() == S_OK) {
      DestroyWindow(window);
    } else {
      // The window procedure leaves WM_CLOSE to DefWindowProcW, which destroys the window on the
      // thread that owns it.
      PostMessageW(window, WM_CLOSE, 0, 0);
    }
  }

  std::shared_ptr<View> view_;
  ComRef<ICoreWebView2> webView_;
  RECT bounds_{};
  // Starts true to match WS_VISIBLE in createController.
  bool visible_ = true;
};

}  // namespace

// Returns the name even when registration failed; window creation then reports the error, and the
// flag stays false so the next call tries again.
const wchar_t* viewWindowClass() {
  std::lock_guard lock(classMutex);
  if (!classRegistered) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = viewWindowProc;
    wc.hInstance = thisLibrary();
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kViewWindowClass;
    // A class that already exists under this name and module counts as registered.
    classRegistered = RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }
  return kViewWindowClass;
}

void unregisterViewWindowClass() {
  std::lock_guard lock(classMutex);
  if (classRegistered) UnregisterClassW(kViewWindowClass, thisLibrary());
  // Cleared so that a later viewWindowClass() registers anew.
  classRegistered = false;
}

// The returned value tells only whether the work was scheduled; a failure to make the window
// reaches the caller through the handler.
HRESULT createController(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  // The window is made when the handler runs, on this thread, as the runtime makes its own after the
  // browser process has answered; a parent gone by then fails the creation.
  const auto pending = ComRef<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(handler);
  const bool scheduled = defer([pending, parent] {
    auto view = std::make_shared<View>();
    // The window starts with no size and shows nothing until put_Bounds gives it one.
    view->window = CreateWindowExW(0, viewWindowClass(), L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0,
                                   parent, nullptr, thisLibrary(), nullptr);
    if (view->window == nullptr) {
      const DWORD error = GetLastError();
      // HRESULT_FROM_WIN32(0) is S_OK, so a failure that left no error code is reported as E_FAIL
      // instead.
      pending->Invoke(error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL, nullptr);
      return;
    }
    // Holds the controller's first reference only until this call ends. A handler that wants to
    // keep the controller must add its own, or the controller and its window go as soon as Invoke
    // returns.
    const auto controller = ComRef<ICoreWebView2Controller>::adopt(new Controller(std::move(view)));
    pending->Invoke(S_OK, controller.get());
  });
  return scheduled ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}

}  // namespace tsb::webview2_double
