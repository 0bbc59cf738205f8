#include "platform/stop_signals.hpp"

#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace tsb::platform {

void StopEvent::set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool StopEvent::isSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

void StopEvent::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return set_; });
}

#ifdef _WIN32

namespace {

// Notifications arrive on threads the system creates; they only count and wake the listener.
struct CtrlState {
  std::mutex mu;
  std::condition_variable cv;
  unsigned long long count = 0;
};

// Never destroyed: a notification may still arrive while the process exits.
CtrlState& ctrlState() {
  static CtrlState* state = new CtrlState;
  return *state;
}

void notifyStop() {
  CtrlState& s = ctrlState();
  {
    std::lock_guard lock(s.mu);
    ++s.count;
  }
  s.cv.notify_all();
}

BOOL WINAPI onConsoleCtrl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: break;
    default: return FALSE;
  }
  notifyStop();
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) {
    // The system ends the process as soon as this returns; holding on gives the shutdown its time (the
    // system still ends the process after its own grace period, or when the shutdown has returned).
    Sleep(INFINITE);
  }
  return TRUE;
}

// A process that has loaded the window library (the bridge has, for its window and icon) no longer gets
// the log-off and shutdown notifications through its console handler: the end of the session comes as
// messages to its top-level windows instead. This hidden window takes them, with or without a console
// and with or without the dashboard window. A message-only window would not do: broadcasts skip those.
LRESULT CALLBACK onSessionMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_QUERYENDSESSION: return TRUE;  // the bridge never holds a session open
    case WM_ENDSESSION:
      if (wParam != FALSE) {
        notifyStop();
        // The session may end the process as soon as this returns; the shutdown ends it first.
        Sleep(INFINITE);
      }
      return 0;
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

void runSessionWindow() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = onSessionMessage;
  wc.hInstance = instance;
  wc.lpszClassName = L"TembrixSarvelionSession";
  if (RegisterClassW(&wc) == 0) return;
  // Never shown. Without a desktop to create it on (a service, Wine without a display) there is no
  // session to end either, and the console handler still serves.
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"Tembrix x Sarvelion Bridge", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                              nullptr, instance, nullptr);
  if (hwnd == nullptr) return;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

struct StopSignalListener::Impl {
  std::function<void()> onFirst;
  bool cancelled = false;  // guarded by ctrlState().mu
  std::thread thread;

  void run(unsigned long long seen) {
    CtrlState& s = ctrlState();
    {
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [this, seen] { return cancelled || ctrlState().count > seen; });
      if (cancelled) return;
    }
    onFirst();
  }
};

StopSignalListener::StopSignalListener(std::function<void()> onFirst) : impl_(std::make_unique<Impl>()) {
  impl_->onFirst = std::move(onFirst);
  static std::once_flag installed;
  std::call_once(installed, [] {
    SetConsoleCtrlHandler(onConsoleCtrl, TRUE);
    // Lives as long as the process, like the console handler.
    std::thread(runSessionWindow).detach();
  });
  unsigned long long seen;
  {
    std::lock_guard lock(ctrlState().mu);
    seen = ctrlState().count;
  }
  impl_->thread = std::thread([impl = impl_.get(), seen] { impl->run(seen); });
}

StopSignalListener::~StopSignalListener() {
  {
    std::lock_guard lock(ctrlState().mu);
    impl_->cancelled = true;
  }
  ctrlState().cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

#else

namespace {

// The self-pipe: the handler only writes the signal number, the listener thread does the rest.
int g_signalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  // A full pipe drops the byte: the listener needs only one.
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &b, 1);
  errno = saved;
}

bool installHandlers() {
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  return true;
}

// Reads what is in the pipe now; true when it held at least one notification.
bool drain(int fd) {
  bool any = false;
  unsigned char buf[64];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

}  // namespace

struct StopSignalListener::Impl {
  std::function<void()> onFirst;
  int cancelPipe[2] = {-1, -1};
  std::thread thread;

  void run() {
    pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {cancelPipe[0], POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return;
      if (fds[0].revents != 0 && drain(g_signalPipe[0])) break;
    }
    onFirst();
  }
};

StopSignalListener::StopSignalListener(std::function<void()> onFirst) : impl_(std::make_unique<Impl>()) {
  impl_->onFirst = std::move(onFirst);
  static const bool installed = installHandlers();
  if (!installed || ::pipe2(impl_->cancelPipe, O_CLOEXEC) != 0) return;  // the defaults stay in force
  // Notifications absorbed while nobody listened are not this listener's.
  drain(g_signalPipe[0]);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

StopSignalListener::~StopSignalListener() {
  if (impl_->cancelPipe[1] >= 0) {
    const unsigned char b = 0;
    [[maybe_unused]] const ssize_t n = ::write(impl_->cancelPipe[1], &b, 1);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  for (int fd : impl_->cancelPipe) {
    if (fd >= 0) ::close(fd);
  }
}

#endif

}  // namespace tsb::platform
