/*
 * Ends a process whose shutdown is held up by a native call that does not return. arm() starts one
 * thread that polls runningCall_ until a call is overdue or the destructor sets stopping_, while
 * waitForNativeCalls() polls the same callback on the caller's thread. Both sleep on cv_ under
 * mu_, so setting the flag and notifying cuts the sleep short.
 */
#include "app/stop_watchdog.hpp"

#include <algorithm>
#include <string>

#include "logging/log_text.hpp"
#include "util/strformat.hpp"

namespace tsb::app {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Often enough that the process ends within a fraction of a second of its due time.
constexpr milliseconds kLookEvery{100};

}  // namespace

StopWatchdog::StopWatchdog(RunningCallFn runningCall, std::shared_ptr<logging::Logger> logger,
                           std::filesystem::path baseDir, EndProcessFn endProcess, milliseconds grace)
    : runningCall_(std::move(runningCall)),
      logger_(std::move(logger)),
      baseDir_(std::move(baseDir)),
      endProcess_(std::move(endProcess)),
      grace_(grace) {}

StopWatchdog::~StopWatchdog() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StopWatchdog::arm() {
  std::lock_guard lock(mu_);
  // The new thread first blocks on mu_ in watch(), so it starts looking only after thread_ has
  // been assigned.
  if (armed_ || stopping_) return;
  armed_ = true;
  thread_ = std::thread([this] { watch(); });
}

void StopWatchdog::waitForNativeCalls() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // The callback runs without mu_, so a slow answer does not keep arm() or the setting of
    // stopping_ waiting.
    lock.unlock();
    const bool idle = !runningCall_();
    lock.lock();
    if (idle) return;
    cv_.wait_for(lock, kLookEvery, [this] { return stopping_; });
  }
}

void StopWatchdog::watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    const std::optional<device::DllBridge::RunningCall> call = runningCall_();
    if (call && overdue(*call)) return;
    lock.lock();
    cv_.wait_for(lock, kLookEvery, [this] { return stopping_; });
  }
}

bool StopWatchdog::overdue(const device::DllBridge::RunningCall& call) {
  // A negative time-out gives the call no time of its own; the sum stays far from overflow either way.
  const std::int64_t timeoutMs = std::max<std::int64_t>(call.timeoutMs, 0);
  const std::int64_t runningMs = std::chrono::duration_cast<milliseconds>(Clock::now() - call.started).count();
  // With a time-out of 5000 and a grace of 30000, 34999 ms leaves 4999 and passes, while 35000 ms
  // is overdue.
  if (runningMs - grace_.count() < timeoutMs) return false;

  const std::string message =
      format("%s still running %dms after its time-out of %dms: ending the process without freeing the library",
             device::callLabel(call), runningMs - timeoutMs, timeoutMs);
  // Both records are written first, because nothing after endProcess_ runs when it does not
  // return.
  logger_->Error("%s", message);
  logging::WriteCrashLog(baseDir_, "Shutdown", message);
  endProcess_(kExitCode);
  return true;
}

}  // namespace tsb::app
