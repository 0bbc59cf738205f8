// The loader's exports and the environment they hand out.
#include <string>

#include "double.hpp"

namespace tsb::webview2_double {
namespace {

// Checks a request for a controller in a fixed order: thread, apartment, handler, the chosen
// failure, then the parent window. The first that fails decides the result, and the request is
// journalled once whatever the outcome.
class Environment final : public ComObject<Environment, ICoreWebView2Environment, IID_ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    // The parent is written as 1 or 0 because a handle's value differs from run to run.
    const std::string line = std::string("controller parent=") + (IsWindow(parentWindow) ? "1" : "0");
    if (const HRESULT hr = thread_.check(); FAILED(hr)) return journalFailure(line, hr);
    if (const HRESULT hr = singleThreadedApartment(); FAILED(hr)) return journalFailure(line, hr);
    if (handler == nullptr) return journalFailure(line, E_POINTER);
    // The chosen failure is journalled at once but reaches the handler later with E_FAIL, while
    // this call returns S_OK. It comes before the parent check, so a bad parent does not hide it.
    if (failureMode() == "controller") {
      journal(line + " failed");
      // The caller may release its handler once this returns, so the deferred call holds a
      // reference of its own.
      const auto pending = ComRef<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(handler);
      if (!defer([pending] { pending->Invoke(E_FAIL, nullptr); })) return HRESULT_FROM_WIN32(GetLastError());
      return S_OK;
    }
    if (!IsWindow(parentWindow)) return journalFailure(line, E_INVALIDARG);
    journal(line);
    return createController(parentWindow, handler);
  }

  TSB_NOT_IMPLEMENTED(ICoreWebView2Environment, CreateWebResourceResponse, IStream*, int, LPCWSTR, LPCWSTR,
                      ICoreWebView2WebResourceResponse**)
  TSB_NOT_IMPLEMENTED(ICoreWebView2Environment, get_BrowserVersionString, LPWSTR*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2Environment, add_NewBrowserVersionAvailable,
                      ICoreWebView2NewBrowserVersionAvailableEventHandler*, EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2Environment, remove_NewBrowserVersionAvailable, EventRegistrationToken)

 private:
  // Lets the base's Release run the private destructor.
  friend ComObject;
  ~Environment() = default;

  // Takes the constructing thread as owner, so the environment must be made on the thread that
  // will use it.
  ThreadBound thread_;
};

}  // namespace

// The count starts at one, so the new object already carries the caller's reference.
ICoreWebView2Environment* newEnvironment() { return new Environment(); }

}  // namespace tsb::webview2_double

using namespace tsb::webview2_double;

// The loader's entry point. Without an installed runtime the real one fails at once with
// ERROR_FILE_NOT_FOUND; otherwise its handler runs later from this thread's message loop.
STDAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler) {
  // Built before any check, so refused and accepted calls show the same arguments.
  const std::string line = "environment browserFolder=" + journalText(browserExecutableFolder) +
                           " userDataFolder=" + journalText(userDataFolder) +
                           " options=" + (environmentOptions != nullptr ? "given" : "null");
  const std::string failure = failureMode();
  // Fails before the handler is looked at, and the handler is never invoked.
  if (failure == "environment") return journalFailure(line, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  if (const HRESULT hr = singleThreadedApartment(); FAILED(hr)) return journalFailure(line, hr);
  if (environmentCreatedHandler == nullptr) return journalFailure(line, E_POINTER);

  const auto handler =
      ComRef<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(environmentCreatedHandler);
  if (failure == "environment-async") {
    journal(line + " failed");
    if (!defer([handler] { handler->Invoke(E_FAIL, nullptr); })) return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
  }
  // Made here rather than in the deferred call; both run on this thread, which becomes its owner.
  // The lambda's copy keeps it alive until the handler has run, after which only references the
  // handler added remain.
  const auto environment = ComRef<ICoreWebView2Environment>::adopt(newEnvironment());
  // Deferred before journalling, so a timer that cannot be made leaves one failed line and no line
  // of success.
  if (!defer([handler, environment] { handler->Invoke(S_OK, environment.get()); })) {
    return journalFailure(line, HRESULT_FROM_WIN32(GetLastError()));
  }
  journal(line);
  return S_OK;
}

STDAPI CreateCoreWebView2Environment(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // With no failure chosen, this journals "environment browserFolder=null userDataFolder=null
  // options=null".
  return CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, handler);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  // On FreeLibrary (not at process exit, where the class goes with the process), so a later load at
  // another address registers the class again with its own window procedure.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) unregisterViewWindowClass();
  // The system looks at this result only when a process attaches.
  return TRUE;
}
