#pragma once
// A stop must end the process even when the device library never returns from a call: the shutdown waits
// for the request in progress, and that request waits for its native call.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "device/dll_bridge.hpp"
#include "logging/logger.hpp"

namespace tsb::app {

// From the stop request on, looks at the native call in progress. Once a call has outlived its own time-out
// by the grace, it logs an ERR line naming the call, writes the crash log ("Shutdown") and ends the process
// with exit code 2 at once: no destructor runs, so the library is never freed under the running call.
class StopWatchdog {
 public:
  using RunningCallFn = std::function<std::optional<device::DllBridge::RunningCall>()>;
  using EndProcessFn = std::function<void(int exitCode)>;

  static constexpr std::chrono::milliseconds kGrace{30000};
  static constexpr int kExitCode = 2;

  // `endProcess` must not return in the product; a test's may, and the watchdog then stops watching.
  StopWatchdog(RunningCallFn runningCall, std::shared_ptr<logging::Logger> logger, std::filesystem::path baseDir,
               EndProcessFn endProcess, std::chrono::milliseconds grace = kGrace);
  // Stops watching (a call still running is no longer looked at).
  ~StopWatchdog();
  StopWatchdog(const StopWatchdog&) = delete;
  StopWatchdog& operator=(const StopWatchdog&) = delete;

  // Starts watching; later calls do nothing.
  void arm();
  // Returns once no native call is running. Meanwhile the watch goes on (once armed), so a call that never
  // returns ends the process instead of holding this caller forever.
  void waitForNativeCalls();

 private:
  void watch();
  // True when the call was past its time and the process was ended (or a test's endProcess returned).
  bool overdue(const device::DllBridge::RunningCall& call);

  const RunningCallFn runningCall_;
  const std::shared_ptr<logging::Logger> logger_;
  const std::filesystem::path baseDir_;
  const EndProcessFn endProcess_;
  const std::chrono::milliseconds grace_;

  std::mutex mu_;  // guards the two flags
  std::condition_variable cv_;
  bool armed_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tsb::app
