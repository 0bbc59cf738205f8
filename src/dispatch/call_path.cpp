#include "dispatch/call_path.hpp"

#include "device/request_error.hpp"
#include "dispatch/signature_table.hpp"
#include "shapes/handle_shapes.hpp"
#include "util/text.hpp"

namespace tsb::dispatch {
namespace {

// These two report the device's handle as it is; a refresh would only ask the same question again.
bool exemptFromRetry(std::string_view signature) {
  const std::string s = text::lowerForMatch(text::trimSpace(signature));
  return s == "start" || s == "getcurrenthandle";
}

}  // namespace

Result<FunctionResult> CallAsync(DllBridge& bridge, std::string_view exportName, std::string_view signature,
                                 const Body& body, std::string_view requestId) {
  if (bridge.IsDisposed()) return fail("bridge is disposed");
  // The device host is being started again: nothing can reach the register until it is back.
  if (bridge.IsDown()) {
    return std::unexpected(device::deviceUnavailable(bridge.DownReason()));
  }
  if (!bridge.HasHandle()) return fail("no interface handle. Call /api/init first");
  if (!bridge.HasExport(exportName)) return std::unexpected(device::entryPointNotFound(std::string(exportName)));

  return bridge.invokeRequest(signature, requestId, [&]() -> Result<FunctionResult> {
    return dispatchWithStaleHandleRetry(bridge, exportName, signature, body);
  });
}

Result<FunctionResult> dispatchWithStaleHandleRetry(DllBridge& bridge, std::string_view exportName,
                                                    std::string_view signature, const Body& body) {
  Result<FunctionResult> first = dispatch(bridge, exportName, signature, body);
  if (!first || first->ReturnCode != device::kStaleHandle || exemptFromRetry(signature)) return first;

  // The first attempt has read the time-out already; only a valid one comes this far.
  const std::int64_t timeout = device::pInt(body, "timeout", bridge.defaultTimeout()).value_or(bridge.defaultTimeout());
  const std::uint32_t refreshCode = shapes::refreshTrackedTrxFromDevice(bridge, timeout);
  bridge.logger().Warn(
      "Stale hTrx (APP_ERR_INVALID_HANDLE 0x%08X): GetCurrentHandle rc=0x%08X tracked=0x%016X \u2014 retry once",
      device::kStaleHandle, refreshCode, bridge.TrackedHTrx());
  return dispatch(bridge, exportName, signature, body);
}

std::optional<Result<FunctionResult>> tryGenericDispatch(DllBridge& bridge, std::string_view exportName,
                                                         std::string_view signature, const Body& body) {
  const GenericHandler* handler = findGenericHandler(genericLookupKey(exportName, signature));
  if (handler == nullptr) return std::nullopt;
  return (*handler)(bridge, body);
}

Result<FunctionResult> dispatch(DllBridge& bridge, std::string_view exportName, std::string_view signature,
                                const Body& body) {
  // Every request's time-out is read, also where its shape passes none: the stale-handle refresh uses it.
  const Result<std::int64_t> timeout = device::pInt(body, "timeout", bridge.defaultTimeout());
  if (!timeout) return std::unexpected(timeout.error());
  if (auto generic = tryGenericDispatch(bridge, exportName, signature, body)) return std::move(*generic);
  const SignatureHandler* handler = findSignatureHandler(text::lowerForMatch(signature));
  if (handler == nullptr) return std::unexpected(device::unsupportedSignature(std::string(signature)));
  return (*handler)(bridge,
                    ShapeCall{.exportName = exportName, .payload = &body, .arrays = &body.arrays, .timeout = *timeout});
}

}  // namespace tsb::dispatch
