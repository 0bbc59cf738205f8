#pragma once
// Shapes that call the requested export without starting, closing or tracking a transaction.
#include "shapes/shape.hpp"

namespace tsb::shapes {

extern const ShapeSpec sigNoArgs;
extern const ShapeSpec sigSimple;
extern const ShapeSpec sigQuery;
extern const ShapeSpec sigSimpleQuery;
extern const ShapeSpec sigQueryJson;
extern const ShapeSpec sigIntQueryJson;
extern const ShapeSpec sigPairing;
extern const ShapeSpec sigOptionFlags;

}  // namespace tsb::shapes
