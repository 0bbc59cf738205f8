#pragma once
// A stand-in for Microsoft's WebView2Loader.dll, for tests of the dashboard window under Wine: its
// environment, controller, web view and settings implement the base interfaces of WebView2.h, answer the
// calls the window makes, and write every call to a journal the tests read back.
//
// The pieces shared by the objects: the journal, failures chosen by the environment, completion handlers
// run later from the caller's message loop, and a reference-counted object base.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <windows.h>
#include <WebView2.h>

namespace tsb::webview2_double {

// Appends one line to the file TSB_WEBVIEW2_JOURNAL names (nothing when it is unset or empty), opened and
// closed for each line so a reader sees every line the moment the call returns.
void journal(std::string_view line);

// Writes `line` with " failed" appended and returns hr: the journal's form of a call that did not succeed.
HRESULT journalFailure(const std::string& line, HRESULT hr);

// Writes "notimpl <Interface>::<Method>" and answers E_NOTIMPL.
HRESULT notImplemented(const char* method);

// UTF-16 text as UTF-8 for the journal, control characters written as \xNN so a line stays one line;
// null pointers as "null".
std::string journalText(const wchar_t* text);

// The failure TSB_WEBVIEW2_FAIL asks for: "environment", "environment-async", "controller" or empty.
std::string failureMode();

// S_OK on a single-threaded apartment; what the runtime answers elsewhere: CO_E_NOTINITIALIZED without
// COM, RPC_E_CHANGED_MODE on the multithreaded apartment.
HRESULT singleThreadedApartment();

// Runs `call` from the calling thread's message loop once it next has nothing else to do, through a
// thread timer, as the runtime runs its completion handlers. False (with the thread's last error) when no
// timer could be made.
bool defer(std::function<void()> call);

// The window class of the controller's window, registered on first use, unregistered when the library is
// unloaded.
const wchar_t* viewWindowClass();
void unregisterViewWindowClass();

// Holds one reference to a COM object.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  // Takes a reference the caller already holds.
  static ComRef adopt(T* object) {
    ComRef ref;
    ref.object_ = object;
    return ref;
  }
  // Adds a reference of its own.
  static ComRef share(T* object) {
    if (object != nullptr) object->AddRef();
    return adopt(object);
  }
  ComRef(const ComRef& other) : object_(other.object_) {
    if (object_ != nullptr) object_->AddRef();
  }
  ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComRef& operator=(ComRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ComRef() {
    if (object_ != nullptr) object_->Release();
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  // A new reference for an out parameter.
  T* share() const {
    if (object_ != nullptr) object_->AddRef();
    return object_;
  }

 private:
  T* object_ = nullptr;
};

// IUnknown for an object with one interface: it answers IUnknown and that interface, and deletes itself
// when the last reference goes. Objects start with one reference, owned by whoever made them.
template <class Derived, class Interface, const IID& InterfaceId>
class ComObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, InterfaceId)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 protected:
  ComObject() = default;
  ~ComObject() = default;

 private:
  std::atomic<ULONG> references_{1};
};

// The runtime's objects may be used only on the thread that made them; elsewhere every call fails with
// RPC_E_WRONG_THREAD.
class ThreadBound {
 public:
  HRESULT check() const { return GetCurrentThreadId() == owner_ ? S_OK : RPC_E_WRONG_THREAD; }

 private:
  DWORD owner_ = GetCurrentThreadId();
};

// What the controller and its web view share: the window standing in for the page, and whether the
// controller was closed (after which both refuse every call, as the runtime does).
struct View {
  HWND window = nullptr;
  std::atomic<bool> closed{false};  // a controller released on another thread closes it from there
  ThreadBound thread;

  // S_OK, or why a call on a part of this view must fail.
  HRESULT usable() const {
    if (const HRESULT hr = thread.check(); FAILED(hr)) return hr;
    return closed ? HRESULT_FROM_WIN32(ERROR_INVALID_STATE) : S_OK;
  }
};

// A new environment (one reference, the caller's).
ICoreWebView2Environment* newEnvironment();
// Starts making a controller with its window in `parent`; the handler gets it later.
HRESULT createController(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler);
// A new web view and settings of the given view (one reference, the caller's).
ICoreWebView2* newWebView(const std::shared_ptr<View>& view);

}  // namespace tsb::webview2_double

// A method the window does not use: it is journalled and answers E_NOTIMPL. The parameters stay unnamed.
#define TSB_NOT_IMPLEMENTED(Interface, Method, ...)                                                                    \
  HRESULT STDMETHODCALLTYPE Method(__VA_ARGS__) override { return notImplemented(#Interface "::" #Method); }
