#include "shapes/plain_shapes.hpp"

namespace tsb::shapes {

// The slot and output vocabulary the shapes are written in.
using namespace device;

const ShapeSpec sigNoArgs{.slots = {iface()}};

const ShapeSpec sigSimple{.slots = {iface(), timeout()}};

const ShapeSpec sigQuery{
    .slots = {iface(), outBuffer(), bufferSize()},
    .output = textOf(0),
};

const ShapeSpec sigSimpleQuery{
    .slots = {iface(), outBuffer(), bufferSize(), timeout()},
    .output = textOf(0),
};

const ShapeSpec sigQueryJson{
    .slots = {iface(), inputJson("json"), outBuffer(), bufferSize(), timeout()},
    .output = textOf(0),
};

const ShapeSpec sigIntQueryJson{
    .slots = {iface(), integer("param"), inputJson("json"), outBuffer(), bufferSize(), timeout()},
    .output = textOf(0),
};

const ShapeSpec sigPairing{
    .slots = {iface(), inputJson("json"), outBuffer(), bufferSize()},
    .output = textOf(0),
};

// The out variable holds the flags active after the call.
const ShapeSpec sigOptionFlags{
    .slots = {iface(), trx(), outU64(), uint64("flagsToBeSet"), uint64("flagsToBeClear"), timeout()},
    .output = object({{"flagsActive", outVar(0)}}),
};

}  // namespace tsb::shapes
