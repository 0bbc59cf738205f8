#pragma once
// Prepare shapes: how a batch command reaches its prepare export, which encodes the command into the
// batch's scratch area and returns the number of bytes it wrote. Members are read from the command
// object alone; no interface handle, transaction handle or time-out is passed.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "device/dll_bridge.hpp"

namespace tsb::shapes {

using device::DllBridge;
using device::ShapeSpec;

inline constexpr std::size_t kScratchSize = 4096;

extern const ShapeSpec prepSimple;
extern const ShapeSpec prepParam;
extern const ShapeSpec prepStart;
extern const ShapeSpec prepJSON;
extern const ShapeSpec prepJSONIn;
extern const ShapeSpec prepJSONNum;
extern const ShapeSpec prepAmountIndex;
extern const ShapeSpec prepAmountTextIndex;
extern const ShapeSpec prepRateIndex;
extern const ShapeSpec prepIndex;
extern const ShapeSpec prepVoidItem;

// The prepare signature a command without "sig" gets from its export name ("PrepStart", "PrepJson", ...).
std::string inferPrepSig(std::string_view exportName);

// The prepare shape named by `signature` (lower-cased, not trimmed); none when the signature is unknown.
const ShapeSpec* prepareShape(std::string_view signature);

// Runs the prepare shape named by `signature` (lower-cased, not trimmed) for one command and returns the
// export's return value as a signed byte count. An unknown signature, a missing export or a member that
// cannot reach its slot as sent gives 0 and calls nothing. Runs on the worker thread.
std::int64_t dispatchPrepare(DllBridge& bridge, std::string_view exportName, std::string_view signature,
                             const device::Payload& command, std::span<std::uint8_t> scratch);

}  // namespace tsb::shapes
