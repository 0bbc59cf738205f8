#pragma once
// What tests reach past the bridge's own interface: an export's address, to call the simulator's control
// export while the worker is busy or outside any device request, and the tracked transaction handle, to
// set up a case. Found by argument-dependent lookup: getProc(bridge, "Sim_Control"), trackedTrx(bridge).
#include <atomic>
#include <cstdint>
#include <string_view>

#include "device/dll_bridge.hpp"
#include "platform/native_library.hpp"

namespace tsb::device {

struct DllBridgeTestAccess {
  static Result<platform::NativeProc> getProc(const DllBridge& bridge, std::string_view name) {
    return bridge.getProc(name);
  }
  static std::atomic<std::uint64_t>& trackedTrx(DllBridge& bridge) { return bridge.hTrx_; }
};

inline Result<platform::NativeProc> getProc(const DllBridge& bridge, std::string_view name) {
  return DllBridgeTestAccess::getProc(bridge, name);
}
inline std::atomic<std::uint64_t>& trackedTrx(DllBridge& bridge) { return DllBridgeTestAccess::trackedTrx(bridge); }

}  // namespace tsb::device
