#pragma once
// Shapes that act inside a device transaction: the interface handle and a transaction handle ("hTrxHex",
// else "hTrx", else the tracked one) come first. Only sigTrxTicket changes the tracked handle.
#include "device/dll_bridge.hpp"

namespace tsb::shapes {

using device::ShapeSpec;

extern const ShapeSpec sigTrxSimple;
extern const ShapeSpec sigTrxParam;
extern const ShapeSpec sigTrxTicket;
extern const ShapeSpec sigTrxAmount;
extern const ShapeSpec sigTrxIndexTicket;
extern const ShapeSpec sigTrxJsonOut;
extern const ShapeSpec sigTrxVoidItem;
extern const ShapeSpec sigTrxAmountText;
extern const ShapeSpec sigTrxJson;
extern const ShapeSpec sigTrxRateText;
extern const ShapeSpec sigReversePayment;

}  // namespace tsb::shapes
