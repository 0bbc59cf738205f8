// The bridge's side of the device host: starting it, losing it during a call, and its state as diagnose shows it.
#include <algorithm>
#include <chrono>

#include "device/device_host.hpp"
#include "device/dll_bridge.hpp"
#include "device/request_error.hpp"
#include "logging/log_text.hpp"
#include "platform/paths.hpp"
#include "util/strformat.hpp"

namespace tsb::device {

Result<std::shared_ptr<DeviceHost>> DllBridge::startHost(const std::string& absolutePath) {
  // The callback holds its own reference to the logger instead of capturing `this`, so logging a
  // host line never depends on the bridge still existing.
  std::shared_ptr<logging::Logger> logger = logger_;
  auto started = DeviceHost::start(
      absolutePath,
      [logger](const std::string& line) {
        if (logger) logger->Info("Device host: %s", logging::escapeControls(line));
      },
      turnProcessor_);
  if (!started) return std::unexpected(started.error());
  return std::shared_ptr<DeviceHost>(std::move(*started));
}

// Hands out a shared copy: a caller keeps its host object alive even if markDown drops host_ a
// moment later. Null when there is no host.
std::shared_ptr<DeviceHost> DllBridge::currentHost() const {
  std::lock_guard lock(hostMu_);
  return host_;
}

// Needs hostOptions_ to be set, and runs on the worker thread because it reads the scope labels
// and sets lostInItem_.
Error DllBridge::hostLost(const std::string& exportName, bool overdue, const std::string& description,
                          std::int64_t timeoutMs) {
  const std::string call = callLabel(RunningCall{exportName, scopeSignature_, scopeRequestId_});
  std::string message;
  Error error = Error::plain("");
  if (overdue) {
    // A negative time-out counts as 0 in the sum but is printed as passed: with 60000 of grace,
    // 5000 gives 65000ms and -1 gives 60000ms.
    message = format("%s did not return within %dms (its time-out of %dms and %dms of grace): the device library's "
                     "process was ended (%s)",
                     call, std::max<std::int64_t>(timeoutMs, 0) + hostOptions_->hangGraceMs, timeoutMs,
                     hostOptions_->hangGraceMs, description);
    error = deviceFailure(RequestFailure::DeviceHung, message + "; the outcome is unknown");
  } else {
    message = format("the device library's process ended during %s: %s", call, description);
    error = deviceFailure(RequestFailure::DeviceLost, message + "; the outcome is unknown");
  }
  if (logger_) logger_->Error("Device host: %s", message);
  if (!hostOptions_->crashLogDir.empty()) {
    logging::WriteCrashLog(platform::toPath(hostOptions_->crashLogDir), "DeviceHost", message);
  }
  // The bare export name has not been through callLabel, so it is escaped here.
  markDown(overdue ? format("%s did not return in time", logging::escapeControls(exportName))
                   : format("ended during %s (%s)", logging::escapeControls(exportName), description));
  lostInItem_ = error;
  return error;
}

void DllBridge::markDown(const std::string& reason) {
  // Declared outside the locked block so that, if this is the last reference, the host is
  // destroyed after hostMu_ is released.
  std::shared_ptr<DeviceHost> ended;
  {
    std::lock_guard lock(hostMu_);
    ended = std::move(host_);
    host_.reset();
    downReason_ = "device host " + reason;
    restarts_.lastReason = downReason_;
    restarts_.lastAt = std::chrono::system_clock::now();
  }
  // The handle belonged to the library in the ended process.
  hInt_.store(0);
}

bool DllBridge::IsDown() const {
  if (!hostOptions_) return false;
  std::lock_guard lock(hostMu_);
  // A null host alone is not enough: before any host has been lost or marked down, the reason is
  // still empty and the bridge does not count as down.
  return host_ == nullptr && !downReason_.empty();
}

std::string DllBridge::DownReason() const {
  std::lock_guard lock(hostMu_);
  return downReason_;
}

// Copied under the lock, so the reason and time belong to the same ending.
HostRestarts DllBridge::Restarts() const {
  std::lock_guard lock(hostMu_);
  return restarts_;
}

}  // namespace tsb::device
