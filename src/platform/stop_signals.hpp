#pragma once
// Console stop notifications: the interrupt (Ctrl+C, Ctrl+Break; SIGINT on Linux) and the termination
// notifications (console closed, log-off, system shutdown; SIGTERM and SIGHUP on Linux). On Windows the end
// of the session also arrives as window messages (WM_ENDSESSION), which a hidden window takes.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace tsb::platform {

// A one-way switch any number of threads can wait for.
class StopEvent {
 public:
  void set();
  bool isSet() const;
  void wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Watches for the stop notifications on a thread of its own. `onFirst` runs on that thread for the first
// notification, after which the thread ends; later notifications are absorbed, also once the listener is
// gone, so a second Ctrl+C cannot cut a running shutdown short. One listener at a time per process.
class StopSignalListener {
 public:
  explicit StopSignalListener(std::function<void()> onFirst);
  // Stops watching without calling onFirst (unless it already runs) and joins the thread.
  ~StopSignalListener();
  StopSignalListener(const StopSignalListener&) = delete;
  StopSignalListener& operator=(const StopSignalListener&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tsb::platform
