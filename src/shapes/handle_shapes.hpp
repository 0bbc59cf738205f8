#pragma once
// The two shapes that set the tracked transaction handle from the device. Both call a fixed export,
// whatever the request names, and answer with the handle as {"hTrx", "hTrxHex"}.
#include <cstdint>

#include "device/dll_bridge.hpp"

namespace tsb::shapes {

using device::DllBridge;
using device::FunctionResult;
using device::ShapeCall;
using device::ShapeSpec;

// FP3_StartEx: opens a transaction (or finds one open, 2080) and tracks its handle.
extern const ShapeSpec sigStart;

// FP3_GetCurrentHandle: tracks the handle the device names and answers it with the transaction's unique id.
// Never fails: a call that cannot be made (the export missing, the device host lost) answers 0xFFFFFFFF
// with handle 0 and an empty id.
Result<FunctionResult> sigGetCurrentHandle(DllBridge& bridge, const ShapeCall& call);

// Asks the device for its current transaction and tracks it when it names one; returns
// FP3_GetCurrentHandle's code, 0xFFFFFFFF when the call could not be made.
std::uint32_t refreshTrackedTrxFromDevice(DllBridge& bridge, std::int64_t timeout);

// What the device names as its current transaction: FP3_GetCurrentHandle's code (0xFFFFFFFF when the call
// could not be made) and the handle it wrote (0: none open).
struct CurrentTransaction {
  std::uint32_t returnCode = 0xFFFFFFFFu;
  std::uint64_t handle = 0;
};
// Asks the device for its current transaction and, when it answers 0, tracks exactly what it names: its
// handle, or none when it has no transaction open. Any other answer leaves the tracked handle as it is.
CurrentTransaction syncTrackedTrxFromDevice(DllBridge& bridge, std::int64_t timeout);

}  // namespace tsb::shapes
