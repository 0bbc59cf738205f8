// The dashboard window on Windows: a top-level window whose client area is one Edge WebView2 browser.
// The WebView2 loader is loaded from the executable's own folder when a window is first asked for; the
// browser runtime it finds does the rest. Everything here runs on the main thread, which start-up keeps
// for the window: the browser's completion handlers arrive through this thread's message loop.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include "WebView2.h"
#include "platform/exe_dir.hpp"
#include "platform/last_error.hpp"
#include "platform/paths.hpp"
#include "window/window.hpp"

namespace tsb::window {

namespace {

constexpr wchar_t kWindowClass[] = L"TembrixSarvelionDashboard";
constexpr wchar_t kLoaderFileName[] = L"WebView2Loader.dll";
// How long the browser may take to come up before the bridge gives up on it and serves headless.
constexpr DWORD kCreateTimeoutMs = 60000;

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

std::string hresultText(const char* what, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return std::string(what) + " failed (HRESULT " + code + ")";
}

// A COM reference that is released when it goes.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* p) : p_(p) {}  // takes over a reference
  ~ComRef() { reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComRef& operator=(ComRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  // Keeps a reference of its own to `p`.
  static ComRef share(T* p) {
    if (p != nullptr) p->AddRef();
    return ComRef(p);
  }
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// One completion handler: IUnknown plus Invoke(result, object), handing both to a function. The browser
// keeps its own reference until it has called it.
template <typename Handler, typename Object>
class Completion final : public Handler {
 public:
  using Fn = void (*)(void* context, HRESULT result, Object* object);
  Completion(const IID& iid, Fn fn, void* context) : iid_(iid), fn_(fn), context_(context) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Handler*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Object* object) override {
    if (fn_ != nullptr) fn_(context_, result, object);
    return S_OK;
  }
  // After this the handler does nothing when called (the window that asked is gone).
  void forget() { fn_ = nullptr; }

 private:
  ~Completion() = default;
  const IID& iid_;
  LONG refs_ = 1;
  Fn fn_;
  void* context_;
};

using EnvironmentCompletion =
    Completion<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, ICoreWebView2Environment>;
using ControllerCompletion =
    Completion<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, ICoreWebView2Controller>;

// The window's size on the screen: the client area the settings give, at the system's scale, grown by
// the frame and title bar.
SIZE outerSize(const WindowSettings& settings, DWORD style) {
  const UINT dpi = GetDpiForSystem();
  RECT r{0, 0, MulDiv(settings.width, static_cast<int>(dpi), 96), MulDiv(settings.height, static_cast<int>(dpi), 96)};
  AdjustWindowRectEx(&r, style, FALSE, 0);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// Centred on the primary screen's work area (the screen less the taskbar). Asked once a window exists,
// when the display's real size is known.
POINT centredOrigin(SIZE size) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info)) work = info.rcWork;
  return POINT{work.left + ((work.right - work.left) - size.cx) / 2,
               work.top + ((work.bottom - work.top) - size.cy) / 2};
}

// The browser's profile: a folder named after the executable's file name in the user's roaming
// application data.
Result<std::wstring> profileFolder() {
  PWSTR roaming = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &roaming);
  if (FAILED(hr)) {
    CoTaskMemFree(roaming);
    return fail(hresultText("finding the roaming application data folder", hr));
  }
  std::wstring folder = roaming;
  CoTaskMemFree(roaming);
  std::wstring name = platform::toPath(platform::exePath()).filename().wstring();
  if (name.empty()) name = L"TembrixSarvelion.exe";
  return folder + L"\\" + name;
}

// The loader, from the executable's folder by its full path: never from the search path, where a file
// of the same name planted in the current folder or on PATH would be run instead.
Result<CreateEnvironmentFn> loadLoader() {
  static HMODULE module = nullptr;  // stays loaded: the browser's objects live in it
  if (module == nullptr) {
    const std::wstring path = platform::toPath(platform::exeDir()).wstring() + L"\\" + kLoaderFileName;
    module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr)
      return fail("cannot load " + platform::exeDir() + "\\WebView2Loader.dll: " + platform::lastErrorText());
  }
  auto fn = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  if (fn == nullptr) return fail("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");
  return fn;
}

class WebView2Window final : public Window {
 public:
  WebView2Window() = default;
  ~WebView2Window() override;
  WebView2Window(const WebView2Window&) = delete;
  WebView2Window& operator=(const WebView2Window&) = delete;

  // Creates the window (hidden), the browser environment and its controller, pumping this thread's
  // messages until the browser is there or has failed; shows the window on success.
  Result<void> create(const WindowSettings& settings);

  void* nativeHandle() const override { return hwnd_; }
  void navigate(const std::string& url) override;
  void run() override;

 private:
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT onMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static void onEnvironment(void* self, HRESULT result, ICoreWebView2Environment* environment);
  static void onController(void* self, HRESULT result, ICoreWebView2Controller* controller);
  Result<void> configure();
  void fitToClientArea();
  void giveUp(std::string why);

  HWND hwnd_ = nullptr;
  bool comStarted_ = false;
  ComRef<ICoreWebView2Environment> environment_;
  ComRef<ICoreWebView2Controller> controller_;
  ComRef<ICoreWebView2> webview_;
  EnvironmentCompletion* environmentHandler_ = nullptr;
  ControllerCompletion* controllerHandler_ = nullptr;
  // While creating: done once the controller is there or a step failed (then with the reason).
  bool creating_ = false;
  bool created_ = false;
  std::string failure_;
};

WebView2Window::~WebView2Window() {
  // A handler the browser has not called yet must not reach this object any more.
  if (environmentHandler_ != nullptr) {
    environmentHandler_->forget();
    environmentHandler_->Release();
  }
  if (controllerHandler_ != nullptr) {
    controllerHandler_->forget();
    controllerHandler_->Release();
  }
  if (controller_) controller_->Close();
  webview_.reset();
  controller_.reset();
  environment_.reset();
  if (hwnd_ != nullptr) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
  if (comStarted_) CoUninitialize();
}

Result<void> WebView2Window::create(const WindowSettings& settings) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return fail(hresultText("starting COM on the window's thread", com));
  comStarted_ = true;

  auto createEnvironment = loadLoader();
  if (!createEnvironment) return std::unexpected(createEnvironment.error());
  auto profile = profileFolder();
  if (!profile) return std::unexpected(profile.error());

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &WebView2Window::windowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // The page's own background, so a resize never flashes white before the browser repaints.
  wc.hbrBackground = CreateSolidBrush(RGB(0x0f, 0x11, 0x17));
  wc.lpszClassName = kWindowClass;
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return fail("cannot register the window class: " + platform::lastErrorText());
  }
  constexpr DWORD style = WS_OVERLAPPEDWINDOW;
  const SIZE size = outerSize(settings, style);
  hwnd_ = CreateWindowExW(0, kWindowClass, platform::widen(settings.title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                          size.cx, size.cy, nullptr, nullptr, instance, this);
  if (hwnd_ == nullptr) return fail("cannot create the window: " + platform::lastErrorText());
  const POINT at = centredOrigin(size);
  SetWindowPos(hwnd_, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);

  creating_ = true;
  environmentHandler_ = new EnvironmentCompletion(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                                  &WebView2Window::onEnvironment, this);
  const HRESULT hr = (*createEnvironment)(nullptr, profile->c_str(), nullptr, environmentHandler_);
  if (FAILED(hr)) return fail(hresultText("CreateCoreWebView2EnvironmentWithOptions", hr));

  // The handlers come through this thread's messages. WM_QUIT is not expected before the window shows;
  // one that comes is put back for run() to see.
  const ULONGLONG deadline = GetTickCount64() + kCreateTimeoutMs;
  while (creating_) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) {
      giveUp("the browser did not come up within " + std::to_string(kCreateTimeoutMs / 1000) + " s");
      break;
    }
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    while (creating_ && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        giveUp("the window was asked to quit before it showed");
        PostQuitMessage(static_cast<int>(msg.wParam));
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  if (!created_) return fail(failure_);

  ShowWindow(hwnd_, settings.minimized ? SW_SHOWMINNOACTIVE : SW_SHOWNORMAL);
  UpdateWindow(hwnd_);
  return {};
}

void WebView2Window::giveUp(std::string why) {
  if (!creating_) return;
  failure_ = std::move(why);
  creating_ = false;
}

void WebView2Window::onEnvironment(void* self, HRESULT result, ICoreWebView2Environment* environment) {
  auto* w = static_cast<WebView2Window*>(self);
  if (FAILED(result) || environment == nullptr) {
    w->giveUp(hresultText("creating the WebView2 environment", FAILED(result) ? result : E_POINTER));
    return;
  }
  w->environment_ = ComRef<ICoreWebView2Environment>::share(environment);
  w->controllerHandler_ = new ControllerCompletion(IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                                   &WebView2Window::onController, w);
  const HRESULT hr = environment->CreateCoreWebView2Controller(w->hwnd_, w->controllerHandler_);
  if (FAILED(hr)) w->giveUp(hresultText("CreateCoreWebView2Controller", hr));
}

void WebView2Window::onController(void* self, HRESULT result, ICoreWebView2Controller* controller) {
  auto* w = static_cast<WebView2Window*>(self);
  if (FAILED(result) || controller == nullptr) {
    w->giveUp(hresultText("creating the WebView2 controller", FAILED(result) ? result : E_POINTER));
    return;
  }
  w->controller_ = ComRef<ICoreWebView2Controller>::share(controller);
  if (auto configured = w->configure(); !configured) {
    w->giveUp(configured.error().message());
    return;
  }
  w->created_ = true;
  w->creating_ = false;
}

// The browser fills the client area; developer tools and the browser's own context menus are off.
Result<void> WebView2Window::configure() {
  fitToClientArea();
  HRESULT hr = controller_->get_CoreWebView2(webview_.put());
  if (FAILED(hr) || !webview_) return fail(hresultText("ICoreWebView2Controller::get_CoreWebView2", hr));
  ComRef<ICoreWebView2Settings> settings;
  hr = webview_->get_Settings(settings.put());
  if (FAILED(hr) || !settings) return fail(hresultText("ICoreWebView2::get_Settings", hr));
  hr = settings->put_AreDevToolsEnabled(FALSE);
  if (FAILED(hr)) return fail(hresultText("turning the developer tools off", hr));
  hr = settings->put_AreDefaultContextMenusEnabled(FALSE);
  if (FAILED(hr)) return fail(hresultText("turning the default context menus off", hr));
  return {};
}

void WebView2Window::fitToClientArea() {
  if (!controller_ || hwnd_ == nullptr) return;
  RECT client{};
  GetClientRect(hwnd_, &client);
  controller_->put_Bounds(client);
}

void WebView2Window::navigate(const std::string& url) {
  if (webview_) webview_->Navigate(platform::widen(url).c_str());
}

void WebView2Window::run() {
  MSG msg;
  while (hwnd_ != nullptr && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

LRESULT CALLBACK WebView2Window::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    // The window's first message: from here on its messages reach the object that created it.
    auto* self = static_cast<WebView2Window*>(reinterpret_cast<const CREATESTRUCTW*>(lp)->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* w = reinterpret_cast<WebView2Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (w == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  return w->onMessage(hwnd, msg, wp, lp);
}

LRESULT WebView2Window::onMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SIZE: fitToClientArea(); break;
    case WM_ACTIVATE:
      // The page is the only thing in the window: it takes the keys whenever the window is active.
      if (LOWORD(wp) != WA_INACTIVE && controller_) {
        controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      }
      break;
    case WM_DESTROY:
      // Closing the window ends run(); the browser goes with the window.
      if (controller_) controller_->Close();
      webview_.reset();
      controller_.reset();
      hwnd_ = nullptr;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      PostQuitMessage(0);
      return 0;
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

Result<std::unique_ptr<Window>> createWindow(const WindowSettings& settings) {
  auto window = std::make_unique<WebView2Window>();
  if (auto created = window->create(settings); !created) return std::unexpected(created.error());
  return std::unique_ptr<Window>(std::move(window));
}

}  // namespace tsb::window
