// The web view, which records where it was sent and shows it in the controller's window, and its settings.
#include <array>
#include <memory>
#include <string>

#include "double.hpp"

namespace tsb::webview2_double {
namespace {

// Plays the page side of a WebView2 host without a browser: calls to ICoreWebView2 and its
// settings object become journal lines, stored flags and the text of a child window. newWebView
// makes a WebView, which makes one Settings, and both share the same View. The settings
// properties, get_Settings and Navigate ask that View's usable() before they act, so a closed view
// or a foreign thread gets a failure instead of an effect. Calls that change something build their
// journal line first, so a refused one is journalled too; reads leave no line.
class Settings final : public ComObject<Settings, ICoreWebView2Settings, IID_ICoreWebView2Settings> {
 public:
  explicit Settings(std::shared_ptr<View> view) : view_(std::move(view)) {}

// Each property keeps what was put, starting as the runtime's does: all of them on.
#define TSB_SETTING(Name)                                                                                              \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override { return get(Property::Name, value); }                    \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override { return put(Property::Name, #Name, value); }

  // One token serves three ends: the COM method names, the Property enumerator and, through #Name,
  // the journal text. put_AreDevToolsEnabled(FALSE) thus becomes put(Property::AreDevToolsEnabled,
  // "AreDevToolsEnabled", FALSE) and journals "settings AreDevToolsEnabled=0". A name without an
  // enumerator does not compile.
  TSB_SETTING(IsScriptEnabled)
  TSB_SETTING(IsWebMessageEnabled)
  TSB_SETTING(AreDefaultScriptDialogsEnabled)
  TSB_SETTING(IsStatusBarEnabled)
  TSB_SETTING(AreDevToolsEnabled)
  TSB_SETTING(AreDefaultContextMenusEnabled)
  TSB_SETTING(AreHostObjectsAllowed)
  TSB_SETTING(IsZoomControlEnabled)
  TSB_SETTING(IsBuiltInErrorPageEnabled)
#undef TSB_SETTING

 private:
  // The destructor is private, so code outside cannot delete the object past its reference count
  // or put it on the stack; the base class needs this friendship to reach it.
  friend ComObject;
  ~Settings() = default;

  // The enumerators are the indexes into values_, and Count gives that array its size. Count has
  // to stay last: a property added after it would index past the end.
  enum class Property {
    IsScriptEnabled,
    IsWebMessageEnabled,
    AreDefaultScriptDialogsEnabled,
    IsStatusBarEnabled,
    AreDevToolsEnabled,
    AreDefaultContextMenusEnabled,
    AreHostObjectsAllowed,
    IsZoomControlEnabled,
    IsBuiltInErrorPageEnabled,
    Count,
  };

  // The view is asked before the pointer is checked, so a null pointer on a closed view reports
  // the view's failure, not E_POINTER. On either failure *value is left as it was.
  HRESULT get(Property property, BOOL* value) const {
    if (const HRESULT hr = view_->usable(); FAILED(hr)) return hr;
    if (value == nullptr) return E_POINTER;
    *value = values_[static_cast<std::size_t>(property)] ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT put(Property property, const char* name, BOOL value) {
    // Any nonzero BOOL is written as 1, the way it is stored below: a put of 2 journals "=1" and
    // reads back as TRUE.
    const std::string line = std::string("settings ") + name + "=" + (value ? "1" : "0");
    // A refused put returns here, before values_ changes, and leaves only its failure line.
    if (const HRESULT hr = view_->usable(); FAILED(hr)) return journalFailure(line, hr);
    journal(line);
    values_[static_cast<std::size_t>(property)] = value != FALSE;
    return S_OK;
  }

  std::shared_ptr<View> view_;
  // Value initialisation alone would leave every flag false, so the lambda fills the array with
  // true before it becomes the member's starting value.
  std::array<bool, static_cast<std::size_t>(Property::Count)> values_ = [] {
    std::array<bool, static_cast<std::size_t>(Property::Count)> all{};
    all.fill(true);
    return all;
  }();
};

class WebView final : public ComObject<WebView, ICoreWebView2, IID_ICoreWebView2> {
 public:
  // settings_ is built from the member view_, because the parameter has been moved from by then.
  // adopt takes over the reference the new Settings starts with, so the web view holds exactly
  // one.
  explicit WebView(std::shared_ptr<View> view)
      : view_(std::move(view)),
        settings_(ComRef<ICoreWebView2Settings>::adopt(new Settings(view_))) {}

  // Hands out the same Settings object at each call, with a reference for the caller to release,
  // so a value put through one pointer is read back through another.
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    if (settings == nullptr) return E_POINTER;
    *settings = nullptr;
    // The out pointer is already null here, so a caller refused by the view is not left with a
    // stale pointer.
    if (const HRESULT hr = view_->usable(); FAILED(hr)) return hr;
    *settings = settings_.share();
    return S_OK;
  }
  // Nothing is loaded and no navigation event follows: the call is complete once the line is
  // journalled and the window text is set.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    // The line is built before uri is checked, so that a null uri is journalled as a failure too.
    // journalText therefore has to accept null.
    const std::string line = "navigate " + journalText(uri);
    // The view's state outranks the argument: with a null uri on a closed view the caller gets the
    // view's error, not E_INVALIDARG.
    if (const HRESULT hr = view_->usable(); FAILED(hr)) return journalFailure(line, hr);
    if (uri == nullptr) return journalFailure(line, E_INVALIDARG);
    journal(line);
    // The window text is the only place where the current address is kept, and a test can read it
    // back from there. This has to follow the usable() check, since closing the view destroys the
    // window.
    SetWindowTextW(view_->window, uri);
    return S_OK;
  }

  TSB_NOT_IMPLEMENTED(ICoreWebView2, get_Source, LPWSTR*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, NavigateToString, LPCWSTR)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, add_NavigationStarting, ICoreWebView2NavigationStartingEventHandler*,
                      EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, remove_NavigationStarting, EventRegistrationToken)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, add_ContentLoading, ICoreWebView2ContentLoadingEventHandler*,
                      EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, remove_ContentLoading, EventRegistrationToken)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, add_SourceChanged, ICoreWebView2SourceChangedEventHandler*,
                      EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, remove_SourceChanged, EventRegistrationToken)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, add_HistoryChanged, ICoreWebView2HistoryChangedEventHandler*,
                      EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, remove_HistoryChanged, EventRegistrationToken)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, add_NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*,
                      EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, remove_NavigationCompleted, EventRegistrationToken)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, add_FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler*,
                      EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, remove_FrameNavigationStarting, EventRegistrationToken)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, add_FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*,
                      EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, remove_FrameNavigationCompleted, EventRegistrationToken)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, add_ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler*,
                      EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, remove_ScriptDialogOpening, EventRegistrationToken)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, add_PermissionRequested, ICoreWebView2PermissionRequestedEventHandler*,
                      EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, remove_PermissionRequested, EventRegistrationToken)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, add_ProcessFailed, ICoreWebView2ProcessFailedEventHandler*,
                      EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, remove_ProcessFailed, EventRegistrationToken)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, AddScriptToExecuteOnDocumentCreated, LPCWSTR,
                      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, ExecuteScript, LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, CapturePreview, COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                      ICoreWebView2CapturePreviewCompletedHandler*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, Reload)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, PostWebMessageAsJson, LPCWSTR)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, PostWebMessageAsString, LPCWSTR)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, add_WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler*,
                      EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, remove_WebMessageReceived, EventRegistrationToken)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR,
                      ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, get_BrowserProcessId, UINT32*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, get_CanGoBack, BOOL*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, get_CanGoForward, BOOL*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, GoBack)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, GoForward)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, GetDevToolsProtocolEventReceiver, LPCWSTR,
                      ICoreWebView2DevToolsProtocolEventReceiver**)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, Stop)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, add_NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler*,
                      EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, remove_NewWindowRequested, EventRegistrationToken)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, add_DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler*,
                      EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, remove_DocumentTitleChanged, EventRegistrationToken)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, get_DocumentTitle, LPWSTR*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, AddHostObjectToScript, LPCWSTR, VARIANT*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, RemoveHostObjectFromScript, LPCWSTR)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, OpenDevToolsWindow)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, add_ContainsFullScreenElementChanged,
                      ICoreWebView2ContainsFullScreenElementChangedEventHandler*, EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, remove_ContainsFullScreenElementChanged, EventRegistrationToken)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, get_ContainsFullScreenElement, BOOL*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, add_WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler*,
                      EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, remove_WebResourceRequested, EventRegistrationToken)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, AddWebResourceRequestedFilter, const LPCWSTR,
                      const COREWEBVIEW2_WEB_RESOURCE_CONTEXT)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, RemoveWebResourceRequestedFilter, const LPCWSTR,
                      const COREWEBVIEW2_WEB_RESOURCE_CONTEXT)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, add_WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler*,
                      EventRegistrationToken*)
  TSB_NOT_IMPLEMENTED(ICoreWebView2, remove_WindowCloseRequested, EventRegistrationToken)

 private:
  friend ComObject;
  ~WebView() = default;

  // Must stay declared above settings_: members are initialised in declaration order, and the
  // constructor makes the Settings from view_.
  std::shared_ptr<View> view_;
  ComRef<ICoreWebView2Settings> settings_;
};

}  // namespace

// The object starts with one reference, which passes to the caller along with the raw pointer; the
// caller has to adopt or release it. The View is shared, not copied, so closing it through the
// controller also shuts this web view and its settings.
ICoreWebView2* newWebView(const std::shared_ptr<View>& view) { return new WebView(view); }

}  // namespace tsb::webview2_double
