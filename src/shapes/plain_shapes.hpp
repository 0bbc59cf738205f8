#pragma once
// Shapes that call the requested export without starting, closing or tracking a transaction.
#include "device/dll_bridge.hpp"

namespace tsb::shapes {

using device::ShapeSpec;

extern const ShapeSpec sigNoArgs;
extern const ShapeSpec sigSimple;
extern const ShapeSpec sigQuery;
extern const ShapeSpec sigSimpleQuery;
extern const ShapeSpec sigQueryJson;
extern const ShapeSpec sigIntQueryJson;
extern const ShapeSpec sigPairing;
extern const ShapeSpec sigOptionFlags;

}  // namespace tsb::shapes
