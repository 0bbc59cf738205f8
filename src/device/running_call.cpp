// What the worker is running: written around every call into the library, read by a stop that has to
// decide whether that call will ever return.
#include "device/dll_bridge.hpp"

namespace tsb::device {

std::optional<DllBridge::RunningCall> DllBridge::runningCall() const {
  std::lock_guard lock(runningMu_);
  return running_;
}

DllBridge::RequestScope::RequestScope(DllBridge& b, std::string_view signature, std::string_view requestId) : b_(b) {
  b_.scopeSignature_ = signature;
  b_.scopeRequestId_ = requestId;
}

DllBridge::RequestScope::~RequestScope() {
  b_.scopeSignature_.clear();
  b_.scopeRequestId_.clear();
}

DllBridge::NativeCall::NativeCall(DllBridge& b, std::string_view exportName, std::int64_t timeoutMs) : b_(b) {
  RunningCall call{std::string(exportName), b_.scopeSignature_, b_.scopeRequestId_, timeoutMs,
                   std::chrono::steady_clock::now()};
  std::lock_guard lock(b_.runningMu_);
  b_.running_ = std::move(call);
}

DllBridge::NativeCall::~NativeCall() {
  std::lock_guard lock(b_.runningMu_);
  b_.running_.reset();
}

}  // namespace tsb::device
