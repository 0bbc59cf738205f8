#pragma once
// The two shapes that set the tracked transaction handle from the device. Both call a fixed export,
// whatever the request names, and answer with the handle as {"hTrx", "hTrxHex"}.
#include "shapes/shape.hpp"

namespace tsb::shapes {

// FP3_StartEx: opens a transaction (or finds one open, 2080) and tracks its handle.
extern const ShapeSpec sigStart;

// FP3_GetCurrentHandle through fp3GetCurrentHandleRaw: never fails; 0xFFFFFFFF when the export is missing.
Result<FunctionResult> sigGetCurrentHandle(DllBridge& bridge, const ShapeCall& call);

}  // namespace tsb::shapes
