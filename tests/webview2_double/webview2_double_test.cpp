// The WebView2 loader's test double, loaded by full path as the bridge loads the real loader and driven
// through the interfaces of WebView2.h with completion handlers of the test's own: what it journals, the
// child window it shows, the failures it is asked for, and the references it takes and gives back.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include <WebView2.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using ::testing::Test;

// The loader's exports, from WebView2Loader.dll beside this executable.
struct Loader {
  // decltype takes the signatures from WebView2.h without calling or linking to the functions.
  // Both pointers stay null when the DLL or an export is not found, which SetUp turns into a
  // failed assertion.
  decltype(&CreateCoreWebView2EnvironmentWithOptions) createWithOptions = nullptr;
  decltype(&CreateCoreWebView2Environment) create = nullptr;
};

// The library is loaded once, at the first call, and is not freed, so the function pointers stay
// valid for every test in the process.
const Loader& loader() {
  static const Loader loaded = [] {
    std::wstring path(MAX_PATH, L'\0');
    // GetModuleFileNameW returns the length without the terminator, so the resize cuts the
    // MAX_PATH buffer down to the path itself. Swapping the file name then gives a full path,
    // which keeps the DLL search order from choosing another loader.
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    path = std::filesystem::path(path).replace_filename(L"WebView2Loader.dll").wstring();
    Loader exports;
    if (const HMODULE module = LoadLibraryW(path.c_str()); module != nullptr) {
      // The step through void* avoids the warning some compilers give for a direct cast between
      // unlike function pointer types.
      exports.createWithOptions = reinterpret_cast<decltype(exports.createWithOptions)>(
          reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
      exports.create = reinterpret_cast<decltype(exports.create)>(
          reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2Environment")));
    }
    return exports;
  }();
  return loaded;
}

// The object's reference count, read without changing it.
ULONG references(IUnknown* object) {
  // Release returns the count that is left, so a count of 1 goes to 2 and comes back as 1. AddRef
  // has to come first: the other order could destroy the object.
  object->AddRef();
  return object->Release();
}

// A completion handler on the test's stack: it counts its own references (it is never deleted through
// them) and keeps one reference to what it was handed.
template <class Interface, const IID& InterfaceId, class Result>
class Handler final : public Interface {
 public:
  // Gives back the reference Invoke took. A test that releases result itself has to set it to
  // null, or it would be released twice.
  ~Handler() {
    if (result != nullptr) result->Release();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, InterfaceId)) {
      *object = this;
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The count is a plain integer, so only one thread at a time may use the handler. It starts at 1
  // for the test itself: 2 means a pending call holds the handler, and 1 again means that call let
  // go.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override { return --references; }
  // Records the outcome for the test to look at after pumping. created may be null, as it is when
  // creation failed.
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, Result* created) override {
    ++calls;
    // Kept so a test can check that the callback came on the thread that made the request.
    thread = GetCurrentThreadId();
    error = errorCode;
    // The new object gains its reference before the old one loses its own, so being handed the
    // same object twice cannot destroy it in between.
    if (created != nullptr) created->AddRef();
    if (result != nullptr) result->Release();
    result = created;
    return S_OK;
  }

  ULONG references = 1;
  int calls = 0;
  DWORD thread = 0;
  // Stands for "not called yet": a handler that never ran still shows E_UNEXPECTED, which differs
  // from both S_OK and the E_FAIL of an asked-for failure.
  HRESULT error = E_UNEXPECTED;
  Result* result = nullptr;
};

using EnvironmentHandler =
    Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, ICoreWebView2Environment>;
using ControllerHandler =
    Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, ICoreWebView2Controller>;

// Empties this thread's queue without waiting. The null window filter also lets through messages
// that belong to no window, such as those of timers set without one.
void dispatchWaiting() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// Runs this thread's message loop until `done`; false if it is not done within a generous bound.
bool pumpUntil(const std::function<bool()>& done) {
  // The bound is 20 seconds, counted on the 64-bit tick count, which does not wrap in practice.
  const ULONGLONG giveUp = GetTickCount64() + 20'000;
  while (!done()) {
    if (GetTickCount64() > giveUp) return false;
    dispatchWaiting();
    // done is asked again because the dispatch may just have finished the work, and then no wait
    // is needed. The wait ends at any new message or after 20 ms, so the deadline is checked even
    // when the queue stays silent.
    if (!done()) MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}

// Runs the message loop until a timer of the test's own, set after the double's (which are due at once),
// has fired: what the double deferred has run by then.
void pumpPastDeferredCalls() {
  // With no window, Windows picks the timer's identifier and returns it. That value comes back as
  // wParam of a WM_TIMER message with a null hwnd, by which the loop below knows its own timer.
  const UINT_PTR timer = SetTimer(nullptr, 0, 100, nullptr);
  bool fired = false;
  // The predicate runs its own message loop because dispatchWaiting would dispatch the WM_TIMER
  // without noting it. If pumpUntil's own dispatch does take a tick, nothing is lost: the timer
  // repeats every 100 ms until it is killed.
  pumpUntil([&] {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_TIMER && message.hwnd == nullptr && message.wParam == timer) fired = true;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    return fired;
  });
  KillTimer(nullptr, timer);
}

// Gives null both for no child and for more than one, so a non-null result proves there is exactly
// one.
HWND onlyChild(HWND parent) {
  const HWND child = GetWindow(parent, GW_CHILD);
  return child != nullptr && GetWindow(child, GW_HWNDNEXT) == nullptr ? child : nullptr;
}

// The window's rectangle in its parent's client coordinates.
RECT placeInParent(HWND window) {
  RECT rect;
  GetWindowRect(window, &rect);
  // A RECT is laid out as two POINTs, hence the cast and the count of 2. If the parent's client
  // area starts at screen position (4, 30), a window at {14, 50, 314, 250} comes out as {10, 20,
  // 310, 220}.
  MapWindowPoints(HWND_DESKTOP, GetParent(window), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

std::wstring windowText(HWND window) {
  // The extra character is room for the terminator, which GetWindowTextW writes but does not
  // count. A window without text gives a one-character buffer that is then cut to an empty string.
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

// What the window draws into a device context of the test's, as 0xRRGGBB pixels row by row.
std::vector<std::uint32_t> drawnPixels(HWND window, int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  // A negative height makes the bitmap top-down, so the first pixel is the top left one and the
  // last the bottom right one.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  // At 32 bits a pixel the rows need no padding, so width * height consecutive values cover the
  // whole picture.
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const HDC dc = CreateCompatibleDC(nullptr);
  const HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  const HGDIOBJ previous = SelectObject(dc, bitmap);
  // SendMessageW returns only after the window procedure has handled the message, so the drawing
  // is done by the next line, whether or not the window is exposed on the screen.
  SendMessageW(window, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
  // GDI may batch its drawing, so it has to be flushed before the bitmap's memory is read
  // directly.
  GdiFlush();
  const auto* first = static_cast<const std::uint32_t*>(bits);
  // The pixels are copied out because the memory behind bits goes away with the bitmap.
  std::vector<std::uint32_t> pixels(first, first + width * height);
  // The top byte of a 32-bit BI_RGB pixel carries no colour and may hold anything; clearing it
  // lets a pixel be compared with 0xRRGGBB.
  for (auto& pixel : pixels) pixel &= 0xFFFFFF;
  // A bitmap must not be deleted while it is selected into a device context, so the previous one
  // goes back first.
  SelectObject(dc, previous);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return pixels;
}

constexpr wchar_t kParentClass[] = L"TsbWebView2DoubleTestParent";

// Gives each test a single-threaded apartment, a hidden parent window and a journal in a temporary
// directory of its own. The double learns the journal's path and the failure to play through two
// environment variables of this process, so both have to be set before the call they are meant
// for.
class WebView2Double : public Test {
 protected:
  void SetUp() override {
    ASSERT_NE(loader().createWithOptions, nullptr) << "WebView2Loader.dll or its export is missing";
    ASSERT_NE(loader().create, nullptr);
    // S_OK exactly: S_FALSE would mean that this thread was already in an apartment, for instance
    // because an earlier test did not leave its own.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    SetEnvironmentVariableW(L"TSB_WEBVIEW2_JOURNAL", journalPath().c_str());
    // A null value removes the variable, so a test starts with no failure asked for.
    SetEnvironmentVariableW(L"TSB_WEBVIEW2_FAIL", nullptr);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kParentClass;
    RegisterClassExW(&wc);  // later tests find it registered
    // Wine makes no window but message-only ones without a display: ctest runs this under xvfb-run.
    parent_ = CreateWindowExW(0, kParentClass, L"parent", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, 0, 640, 480,
                              nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(parent_, nullptr) << "no window could be made: is there a display?";
  }
  // GoogleTest runs this after a failed SetUp too, so parent_ may still be null. Destroying the
  // parent takes any child window left in it along, and the queue is emptied so that no message of
  // this test reaches the next.
  void TearDown() override {
    if (parent_ != nullptr) DestroyWindow(parent_);
    dispatchWaiting();
    SetEnvironmentVariableW(L"TSB_WEBVIEW2_JOURNAL", nullptr);
    SetEnvironmentVariableW(L"TSB_WEBVIEW2_FAIL", nullptr);
    CoUninitialize();
  }

  std::filesystem::path journalPath() const { return dir_.path() / "journal.txt"; }
  // Read in binary so that lines compare byte for byte: a stray carriage return would show, and
  // UTF-8 stays as written. A journal that does not exist gives no lines.
  std::vector<std::string> journal() const {
    std::vector<std::string> lines;
    std::ifstream in(journalPath(), std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Removing a file that is not there is no error, so this also works before anything has been
  // journalled. The next call to the double starts the file anew.
  void clearJournal() const { std::filesystem::remove(journalPath()); }

  // An environment and controller made the way the bridge makes them.
  ICoreWebView2Environment* makeEnvironment(EnvironmentHandler& handler) {
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
    // result. A failure therefore comes back as null, which the tests check.
    EXPECT_EQ(loader().createWithOptions(nullptr, nullptr, nullptr, &handler), S_OK);
    EXPECT_TRUE(pumpUntil([&] { return handler.calls > 0; }));
    // The pointer is borrowed: the only reference is the handler's, so it must not be used after
    // the handler is gone.
    return handler.result;
  }
  ICoreWebView2Controller* makeController(ICoreWebView2Environment* environment, ControllerHandler& handler) {
    // The child window will be made in the fixture's parent_. As with the environment, the result
    // belongs to the handler.
    EXPECT_EQ(environment->CreateCoreWebView2Controller(parent_, &handler), S_OK);
    EXPECT_TRUE(pumpUntil([&] { return handler.calls > 0; }));
    return handler.result;
  }

  tsb::testsupport::TempDir dir_{"tsb-webview2-double"};
  HWND parent_ = nullptr;
};

// Walks one session from the environment to Close. The order of the calls matters, since the last
// check compares the whole journal line by line.
TEST_F(WebView2Double, AnswersTheBridgesCallsWithAWindowAndAJournal) {
  // Shown, so the view's own visibility shows (the other cases keep it hidden: under Wine without a
  // window manager, hiding a shown window takes seconds).
  ShowWindow(parent_, SW_SHOW);
  // The environment's handler runs later, from this thread's message loop, never inside the call.
  EnvironmentHandler environmentHandler;
  // The non-ASCII letter U+00EB is there to check the journal's encoding: it must come out as the
  // two UTF-8 bytes C3 AB.
  const wchar_t* userData = L"C:\\Users\\Zo\u00EB\\AppData\\Local\\Tembrix x Sarvelion Bridge\\WebView2";
  ASSERT_EQ(loader().createWithOptions(nullptr, userData, nullptr, &environmentHandler), S_OK);
  EXPECT_EQ(environmentHandler.calls, 0);
  EXPECT_EQ(environmentHandler.references, 2u) << "the pending call holds the handler";
  ASSERT_TRUE(pumpUntil([&] { return environmentHandler.calls > 0; }));
  EXPECT_EQ(environmentHandler.calls, 1);
  EXPECT_EQ(environmentHandler.thread, GetCurrentThreadId());
  ASSERT_EQ(environmentHandler.error, S_OK);
  ICoreWebView2Environment* environment = environmentHandler.result;
  ASSERT_NE(environment, nullptr);
  EXPECT_EQ(environmentHandler.references, 1u) << "the handler is released once it has run";
  EXPECT_EQ(references(environment), 1u) << "only the handler's own reference is left";

  ControllerHandler controllerHandler;
  ASSERT_EQ(environment->CreateCoreWebView2Controller(parent_, &controllerHandler), S_OK);
  EXPECT_EQ(controllerHandler.calls, 0);
  EXPECT_EQ(GetWindow(parent_, GW_CHILD), nullptr) << "the window comes with the handler";
  ASSERT_TRUE(pumpUntil([&] { return controllerHandler.calls > 0; }));
  ASSERT_EQ(controllerHandler.error, S_OK);
  ICoreWebView2Controller* controller = controllerHandler.result;
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controllerHandler.references, 1u);
  EXPECT_EQ(references(controller), 1u);

  const HWND view = onlyChild(parent_);
  ASSERT_NE(view, nullptr) << "one child window in the parent";
  EXPECT_TRUE(IsWindowVisible(view));
  // 300 wide and 200 high, the size drawnPixels is given further down.
  const RECT bounds{10, 20, 310, 220};
  EXPECT_EQ(controller->put_Bounds(bounds), S_OK);
  RECT placed = placeInParent(view);
  EXPECT_EQ((std::vector<LONG>{placed.left, placed.top, placed.right, placed.bottom}),
            (std::vector<LONG>{10, 20, 310, 220}));
  RECT reported{};
  EXPECT_EQ(controller->get_Bounds(&reported), S_OK);
  EXPECT_TRUE(EqualRect(&reported, &bounds));

  EXPECT_EQ(controller->put_IsVisible(FALSE), S_OK);
  EXPECT_FALSE(IsWindowVisible(view));
  BOOL visible = TRUE;
  EXPECT_EQ(controller->get_IsVisible(&visible), S_OK);
  EXPECT_FALSE(visible);
  EXPECT_EQ(controller->put_IsVisible(TRUE), S_OK);
  EXPECT_TRUE(IsWindowVisible(view));

  ICoreWebView2* webView = nullptr;
  ASSERT_EQ(controller->get_CoreWebView2(&webView), S_OK);
  ASSERT_NE(webView, nullptr);
  // references gives the count as it stands, so 2 shows that get_CoreWebView2 added one reference
  // for the caller to the one the controller keeps.
  EXPECT_EQ(references(webView), 2u) << "the controller's and ours";
  ICoreWebView2Settings* settings = nullptr;
  ASSERT_EQ(webView->get_Settings(&settings), S_OK);
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(references(settings), 2u) << "the web view's and ours";

  // Every setting starts on, as in the runtime; a put one reads back.
  using Getter = HRESULT (STDMETHODCALLTYPE ICoreWebView2Settings::*)(BOOL*);
  for (const Getter getter :
       {&ICoreWebView2Settings::get_IsScriptEnabled, &ICoreWebView2Settings::get_IsWebMessageEnabled,
        &ICoreWebView2Settings::get_AreDefaultScriptDialogsEnabled, &ICoreWebView2Settings::get_IsStatusBarEnabled,
        &ICoreWebView2Settings::get_AreDevToolsEnabled, &ICoreWebView2Settings::get_AreDefaultContextMenusEnabled,
        &ICoreWebView2Settings::get_AreHostObjectsAllowed, &ICoreWebView2Settings::get_IsZoomControlEnabled,
        &ICoreWebView2Settings::get_IsBuiltInErrorPageEnabled}) {
    // Starts as the opposite of the expected answer, so a getter that returns S_OK without writing
    // fails the test. The variables below are set up the same way.
    BOOL value = FALSE;
    EXPECT_EQ((settings->*getter)(&value), S_OK);
    EXPECT_TRUE(value);
  }
  EXPECT_EQ(settings->put_AreDevToolsEnabled(FALSE), S_OK);
  EXPECT_EQ(settings->put_AreDefaultContextMenusEnabled(FALSE), S_OK);
  BOOL devTools = TRUE, contextMenus = TRUE, script = FALSE;
  settings->get_AreDevToolsEnabled(&devTools);
  settings->get_AreDefaultContextMenusEnabled(&contextMenus);
  settings->get_IsScriptEnabled(&script);
  EXPECT_FALSE(devTools);
  EXPECT_FALSE(contextMenus);
  EXPECT_TRUE(script);

  EXPECT_EQ(webView->Navigate(L"http://127.0.0.1:5150/"), S_OK);
  EXPECT_EQ(windowText(view), L"http://127.0.0.1:5150/");
  // The window is filled in the page's background colour, with light text on it.
  const auto pixels = drawnPixels(view, 300, 200);
  EXPECT_EQ(pixels.front(), 0x0F1117u);
  EXPECT_EQ(pixels.back(), 0x0F1117u);
  // The background's blue part is 0x17, so a pixel whose blue is above 0x80 can only come from the
  // text.
  EXPECT_TRUE(std::ranges::any_of(pixels, [](std::uint32_t pixel) { return (pixel & 0xFF) > 0x80; }))
      << "no text drawn";

  EXPECT_EQ(controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC), S_OK);
  EXPECT_EQ(GetFocus(), view);
  EXPECT_EQ(controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT), S_OK);

  // What the bridge does not need is refused and journalled, and each object answers only IUnknown and
  // its own interface.
  EXPECT_EQ(webView->Reload(), E_NOTIMPL);
  EXPECT_EQ(controller->put_ZoomFactor(2.0), E_NOTIMPL);
  EXPECT_EQ(environment->get_BrowserVersionString(nullptr), E_NOTIMPL);
  const std::vector<std::pair<IUnknown*, const IID*>> objects{{environment, &IID_ICoreWebView2Environment},
                                                              {controller, &IID_ICoreWebView2Controller},
                                                              {webView, &IID_ICoreWebView2},
                                                              {settings, &IID_ICoreWebView2Settings}};
  // Each successful query has to return the very same pointer and add one reference, which is
  // released at once; the last check of the loop shows that the refused query added none.
  for (const auto& [object, iid] : objects) {
    const ULONG before = references(object);
    void* answer = nullptr;
    EXPECT_EQ(object->QueryInterface(*iid, &answer), S_OK);
    EXPECT_EQ(answer, object);
    EXPECT_EQ(references(object), before + 1);
    static_cast<IUnknown*>(answer)->Release();
    IUnknown* unknown = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(unknown, object);
    unknown->Release();
    // Any non-null value serves here: it shows that a refused query sets the out pointer to null
    // rather than leaving it alone.
    answer = &answer;
    EXPECT_EQ(object->QueryInterface(IID_ICoreWebView2Controller2, &answer), E_NOINTERFACE);
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(references(object), before);
  }

  // Closed, the window goes and every further call fails as the runtime's do.
  EXPECT_EQ(controller->Close(), S_OK);
  // The controller is still referenced at this point, so it is Close itself that destroys the
  // window, not the last Release.
  EXPECT_FALSE(IsWindow(view));
  EXPECT_EQ(controller->put_Bounds(bounds), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  EXPECT_EQ(webView->Navigate(L"http://127.0.0.1:5150/other"), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));

  // Closing does not upset the counts: the web view still holds its settings, and the controller
  // its web view, so 1 is left after each of these.
  EXPECT_EQ(settings->Release(), 1u);
  EXPECT_EQ(webView->Release(), 1u);

  // The reads, such as get_Bounds and the settings' getters, appear nowhere in the list. Calls
  // after Close appear with " failed" at the end. In the first entry the hex escape \xAB ends at
  // the backslash that follows, so the path needs no split there.
  EXPECT_EQ(journal(), (std::vector<std::string>{
                           "environment browserFolder=null userDataFolder=C:\\Users\\Zo\xC3\xAB\\AppData\\Local\\"
                           "Tembrix x Sarvelion Bridge\\WebView2 options=null",
                           "controller parent=1",
                           "bounds 10 20 310 220",
                           "visible 0",
                           "visible 1",
                           "settings AreDevToolsEnabled=0",
                           "settings AreDefaultContextMenusEnabled=0",
                           "navigate http://127.0.0.1:5150/",
                           "focus programmatic",
                           "focus next",
                           "notimpl ICoreWebView2::Reload",
                           "notimpl ICoreWebView2Controller::put_ZoomFactor",
                           "notimpl ICoreWebView2Environment::get_BrowserVersionString",
                           "close",
                           "bounds 10 20 310 220 failed",
                           "navigate http://127.0.0.1:5150/other failed",
                       }));
}

// The controller has one reference, the handler's, so a single Release destroys it without Close
// having been called.
TEST_F(WebView2Double, ControllerReleasedWithoutCloseTakesItsWindowAlong) {
  EnvironmentHandler environmentHandler;
  ICoreWebView2Environment* environment = makeEnvironment(environmentHandler);
  ASSERT_NE(environment, nullptr);
  ControllerHandler controllerHandler;
  ASSERT_NE(makeController(environment, controllerHandler), nullptr);
  const HWND view = onlyChild(parent_);
  ASSERT_NE(view, nullptr);

  ICoreWebView2* webView = nullptr;
  ASSERT_EQ(controllerHandler.result->get_CoreWebView2(&webView), S_OK);
  controllerHandler.result->Release();
  // Cleared so that the handler's destructor does not release the destroyed controller again.
  controllerHandler.result = nullptr;
  EXPECT_FALSE(IsWindow(view));
  EXPECT_EQ(webView->Navigate(L"http://127.0.0.1:5150/"), HRESULT_FROM_WIN32(ERROR_INVALID_STATE))
      << "the web view outlives its controller, closed";
  // The controller's reference went with it, so this one was the last.
  EXPECT_EQ(webView->Release(), 0u);

  // The environment without options forwards to the same entry point.
  clearJournal();
  EnvironmentHandler plainHandler;
  ASSERT_EQ(loader().create(&plainHandler), S_OK);
  ASSERT_TRUE(pumpUntil([&] { return plainHandler.calls > 0; }));
  EXPECT_EQ(plainHandler.error, S_OK);
  EXPECT_NE(plainHandler.result, nullptr);
  EXPECT_EQ(journal(), (std::vector<std::string>{
                           "environment browserFolder=null userDataFolder=null options=null",
                       }));
}

TEST_F(WebView2Double, FailsOnDemandAsTheRuntimeDoes) {
  // One row for each value of TSB_WEBVIEW2_FAIL. The failure can come from the export itself,
  // through the environment's handler, or only from the controller made afterwards, and
  // controllerAsked says whether the test gets that far.
  struct Case {
    const wchar_t* mode;
    HRESULT exportResult;
    int environmentHandlerCalls;
    HRESULT environmentError;
    bool controllerAsked;
    std::vector<std::string> journal;
  };
  const std::vector<Case> cases{
      // The loader finds no runtime: it fails at once and never calls the handler.
      {L"environment",
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
       0,
       E_UNEXPECTED,
       false,
       {"environment browserFolder=C:\\Edge userDataFolder=C:\\data options=null failed"}},
      {L"environment-async",
       S_OK,
       1,
       E_FAIL,
       false,
       {"environment browserFolder=C:\\Edge userDataFolder=C:\\data options=null failed"}},
      {L"controller",
       S_OK,
       1,
       S_OK,
       true,
       {"environment browserFolder=C:\\Edge userDataFolder=C:\\data options=null", "controller parent=1 failed"}},
  };
  for (const Case& c : cases) {
    // The path conversion only turns the wide mode into a narrow string that the trace message can
    // print.
    SCOPED_TRACE(testing::Message() << "TSB_WEBVIEW2_FAIL=" << std::filesystem::path(c.mode).string());
    clearJournal();
    // Set while the DLL is already loaded: the double has to look at the variable as it works, not
    // once at load time.
    SetEnvironmentVariableW(L"TSB_WEBVIEW2_FAIL", c.mode);
    EnvironmentHandler environmentHandler;
    EXPECT_EQ(loader().createWithOptions(L"C:\\Edge", L"C:\\data", nullptr, &environmentHandler), c.exportResult);
    // Waiting for the handler would not do here, because in the first case it must not be called
    // at all. Pumping past the deferred calls shows both a call that came and one that did not.
    pumpPastDeferredCalls();
    EXPECT_EQ(environmentHandler.calls, c.environmentHandlerCalls);
    EXPECT_EQ(environmentHandler.error, c.environmentError);
    // Back to 1 in all three cases: a refused or failed call may not keep the handler.
    EXPECT_EQ(environmentHandler.references, 1u);
    if (c.controllerAsked) {
      ASSERT_NE(environmentHandler.result, nullptr);
      ControllerHandler controllerHandler;
      // The request itself is accepted; the failure arrives later through the handler, as E_FAIL
      // with a null controller.
      EXPECT_EQ(environmentHandler.result->CreateCoreWebView2Controller(parent_, &controllerHandler), S_OK);
      EXPECT_EQ(controllerHandler.calls, 0);
      pumpPastDeferredCalls();
      EXPECT_EQ(controllerHandler.calls, 1);
      EXPECT_EQ(controllerHandler.error, E_FAIL);
      EXPECT_EQ(controllerHandler.result, nullptr);
      EXPECT_EQ(controllerHandler.references, 1u);
      // A failed creation may not leave a window behind in the parent, which the next test step
      // would find.
      EXPECT_EQ(GetWindow(parent_, GW_CHILD), nullptr);
    } else {
      EXPECT_EQ(environmentHandler.result, nullptr);
    }
    EXPECT_EQ(journal(), c.journal);
  }
}

TEST_F(WebView2Double, KeepsToItsThreadAndApartment) {
  // Created off a single-threaded apartment, the environment is refused as the runtime refuses it.
  struct Case {
    const char* name;
    // Runs on the new thread before the export is called and decides which apartment, if any, that
    // thread is in.
    std::function<void()> enter;
    HRESULT expected;
  };
  const std::vector<Case> cases{
      {"no COM", [] {}, CO_E_NOTINITIALIZED},
      {"multithreaded apartment", [] { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }, RPC_E_CHANGED_MODE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HRESULT result = S_OK;
    EnvironmentHandler handler;
    // Apartments belong to threads, so a new thread does not share the one SetUp entered. It is
    // joined before result and the handler are read, so the two threads do not touch them at once.
    std::thread([&] {
      c.enter();
      result = loader().createWithOptions(nullptr, nullptr, nullptr, &handler);
      CoUninitialize();
    }).join();
    EXPECT_EQ(result, c.expected);
    // The refusal is immediate, with no pending call left to hold the handler.
    EXPECT_EQ(handler.references, 1u);
  }

  // Its objects answer only on the thread that made them.
  EnvironmentHandler environmentHandler;
  ICoreWebView2Environment* environment = makeEnvironment(environmentHandler);
  ASSERT_NE(environment, nullptr);
  ControllerHandler controllerHandler;
  ICoreWebView2Controller* controller = makeController(environment, controllerHandler);
  ASSERT_NE(controller, nullptr);
  clearJournal();
  HRESULT fromElsewhere = S_OK;
  std::thread([&] {
    // This thread enters a single-threaded apartment of its own, so the refusal that follows is
    // due to the thread not being the controller's, not to missing COM.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    fromElsewhere = controller->put_Bounds(RECT{0, 0, 100, 100});
    CoUninitialize();
  }).join();
  EXPECT_EQ(fromElsewhere, RPC_E_WRONG_THREAD);
  // The refused call is journalled too, with the bounds that were asked for.
  EXPECT_EQ(journal(), (std::vector<std::string>{"bounds 0 0 100 100 failed"}));
}

}  // namespace
