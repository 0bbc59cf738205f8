#pragma once
// The two shapes that set the tracked transaction handle from the device. Both call a fixed export,
// whatever the request names, and answer with the handle as {"hTrx", "hTrxHex"}.
#include <cstdint>
#include <string>

#include "shapes/shape.hpp"

namespace tsb::shapes {

// FP3_StartEx: opens a transaction (or finds one open, 2080) and tracks its handle.
extern const ShapeSpec sigStart;

// FP3_GetCurrentHandle through fp3GetCurrentHandleRaw: never fails; 0xFFFFFFFF when the export is missing.
Result<FunctionResult> sigGetCurrentHandle(DllBridge& bridge, const ShapeCall& call);

struct CurrentHandle {
  std::uint64_t hTrx = 0;
  std::string uniqueId;
  std::uint32_t returnCode = 0;
};
// FP3_GetCurrentHandle; without that export: handle 0, empty id, 0xFFFFFFFF, and no call.
CurrentHandle fp3GetCurrentHandleRaw(DllBridge& bridge, std::int64_t timeout);
// Tracks the device's current handle when it names one; returns FP3_GetCurrentHandle's code.
std::uint32_t refreshTrackedTrxFromOKC(DllBridge& bridge, std::int64_t timeout);

}  // namespace tsb::shapes
