#include "shapes/handle_shapes.hpp"

#include "device/request_error.hpp"
#include "util/strformat.hpp"

namespace tsb::shapes {

// The slot and output vocabulary the shapes are written in.
using namespace device;

namespace {

// 2080 means a transaction was already open: the device still names it, and that is the one to follow.
std::optional<std::uint64_t> followStarted(const NativeOutcome& outcome) {
  const std::uint64_t handle = outcome.outVar(0);
  const std::uint32_t rc = outcome.returnCode();
  if (handle != 0 && (rc == 0 || rc == kAlreadyStarted)) return handle;
  return std::nullopt;
}

// A device without a transaction answers handle 0; that says nothing about the one we follow.
std::optional<std::uint64_t> followCurrent(const NativeOutcome& outcome) {
  const std::uint64_t handle = outcome.outVar(0);
  if (outcome.returnCode() == 0 && handle != 0) return handle;
  return std::nullopt;
}

const ShapeSpec kGetCurrentHandle{
    .slots = {iface(), outU64(), outBuffer(256), bufferSize(), timeout()},
    .output = object({{"hTrx", outVar(0)}, {"hTrxHex", outVar(0), Rule::Hex16}, {"uniqueId", buffer(0), Rule::Text}}),
    .effect = followCurrent,
    .fixedExport = "FP3_GetCurrentHandle",
};

// The register's answer taken as it is: no transaction open clears the tracked handle too.
std::optional<std::uint64_t> followAnswered(const NativeOutcome& outcome) {
  if (outcome.returnCode() == 0) return outcome.outVar(0);
  return std::nullopt;
}

const ShapeSpec kSyncCurrentHandle = [] {
  ShapeSpec spec = kGetCurrentHandle;
  spec.effect = followAnswered;
  return spec;
}();

constexpr std::uint32_t kNotCalled = 0xFFFFFFFFu;

}  // namespace

// Slots 6 to 9 are two empty inputs with their lengths; the 16-byte area is the library's own.
const ShapeSpec sigStart{
    .slots = {iface(), outU64(), byte8("isBackground"), inputText("uniqueId"), textLength(), zeroByte(), constant(0),
              zeroByte(), constant(0), outBuffer(16), timeout()},
    .output = object({{"hTrx", outVar(0)}, {"hTrxHex", outVar(0), Rule::Hex16}}),
    .effect = followStarted,
    .fixedExport = "FP3_StartEx",
};

Result<FunctionResult> sigGetCurrentHandle(DllBridge& bridge, const ShapeCall& call) {
  Result<NativeOutcome> outcome = bridge.run(kGetCurrentHandle, {.timeout = call.timeout});
  if (outcome) return composeResult(kGetCurrentHandle, *outcome);
  // The library's process lost during the call (or down): the register may have done anything, which an
  // empty handle would hide.
  if (isDeviceProcessFailure(outcome.error())) return std::unexpected(outcome.error());
  json::Value answer = json::Value::object();
  answer["hTrx"] = std::uint64_t{0};
  answer["hTrxHex"] = hex16(0);
  answer["uniqueId"] = std::string();
  return objectResult(kNotCalled, std::move(answer));
}

std::uint32_t refreshTrackedTrxFromDevice(DllBridge& bridge, std::int64_t timeout) {
  Result<NativeOutcome> outcome = bridge.run(kGetCurrentHandle, {.timeout = timeout});
  return outcome ? outcome->returnCode() : kNotCalled;
}

CurrentTransaction syncTrackedTrxFromDevice(DllBridge& bridge, std::int64_t timeout) {
  Result<NativeOutcome> outcome = bridge.run(kSyncCurrentHandle, {.timeout = timeout});
  if (!outcome) return {};
  return {.returnCode = outcome->returnCode(), .handle = outcome->outVar(0)};
}

}  // namespace tsb::shapes
