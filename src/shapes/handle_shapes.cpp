#include "shapes/handle_shapes.hpp"

#include "util/strformat.hpp"

namespace tsb::shapes {
namespace {

// 2080 means a transaction was already open: the device still names it, and that is the one to follow.
void trackStarted(DllBridge& bridge, const NativeOutcome& outcome) {
  const std::uint64_t handle = outcome.outVar(0);
  const std::uint32_t rc = outcome.returnCode();
  if (handle != 0 && (rc == 0 || rc == device::kAlreadyStarted)) bridge.trackedTrx().exchange(handle);
}

const ShapeSpec kGetCurrentHandle{
    .slots = {iface(), outU64(), outBuffer(256), bufferSize(), timeout()},
    .fixedExport = "FP3_GetCurrentHandle",
};

}  // namespace

// Slots 6 to 9 are two empty inputs with their lengths; the 16-byte area is the library's own.
const ShapeSpec sigStart{
    .slots = {iface(), outU64(), byte8("isBackground"), inputText("uniqueId"), textLength(), zeroByte(), constant(0),
              zeroByte(), constant(0), area(16), timeout()},
    .output = object({{"hTrx", outVar(0)}, {"hTrxHex", outVar(0), Rule::Hex16}}),
    .effect = trackStarted,
    .fixedExport = "FP3_StartEx",
};

Result<FunctionResult> sigGetCurrentHandle(DllBridge& bridge, const ShapeCall& call) {
  const CurrentHandle current = fp3GetCurrentHandleRaw(bridge, call.timeout);
  // A device without a transaction answers handle 0; that says nothing about the one we follow.
  if (current.returnCode == 0 && current.hTrx != 0) bridge.trackedTrx().exchange(current.hTrx);
  json::Value answer = json::Value::object();
  answer["hTrx"] = current.hTrx;
  answer["hTrxHex"] = hex16(current.hTrx);
  answer["uniqueId"] = current.uniqueId;
  return objectResult(current.returnCode, std::move(answer));
}

CurrentHandle fp3GetCurrentHandleRaw(DllBridge& bridge, std::int64_t timeout) {
  Result<NativeOutcome> outcome = callShape(bridge, kGetCurrentHandle, {.timeout = timeout});
  if (!outcome) return {0, {}, 0xFFFFFFFFu};
  return {outcome->outVar(0), outcome->text(0), outcome->returnCode()};
}

std::uint32_t refreshTrackedTrxFromOKC(DllBridge& bridge, std::int64_t timeout) {
  const CurrentHandle current = fp3GetCurrentHandleRaw(bridge, timeout);
  if (current.returnCode == 0 && current.hTrx != 0) bridge.trackedTrx().store(current.hTrx);
  return current.returnCode;
}

}  // namespace tsb::shapes
