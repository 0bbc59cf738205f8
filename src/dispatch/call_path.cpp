#include "dispatch/call_path.hpp"

#include "device/request_error.hpp"
#include "dispatch/signature_table.hpp"
#include "logging/log_text.hpp"
#include "shapes/batch.hpp"
#include "shapes/handle_shapes.hpp"
#include "util/text.hpp"

namespace tsb::dispatch {
namespace {

// These two report the device's handle as it is; a refresh would only ask the same question again.
bool exemptFromRetry(std::string_view signature) {
  const std::string s = text::lowerForMatch(text::trimSpace(signature));
  return s == "start" || s == "getcurrenthandle";
}

// A request that opens a transaction, "start" or a batch whose first command is a start, and that its shape
// takes as sent: one refused for its members is refused before anything reaches the register.
bool opensTransaction(DllBridge& bridge, std::string_view signature, const Body& body, std::int64_t timeout) {
  const std::string s = text::lowerForMatch(signature);
  if (s == "start")
    return bridge.describe(shapes::sigStart, ShapeCall{.payload = &body, .timeout = timeout}).has_value();
  return s == "batch" && shapes::batchOpensTransaction(bridge, body);
}

// Before a request opens a transaction while one is tracked, the register is asked whether it still has
// one open: a sale sent on top of an open transaction would be booked into the last customer's receipt.
// A request that names a handle goes ahead: it says which transaction it means. The refusal comes before
// anything else reaches the register.
std::optional<Error> refuseOverOpenTransaction(DllBridge& bridge, std::string_view exportName,
                                               std::string_view signature, const Body& body,
                                               std::string_view requestId) {
  if (bridge.TrackedHTrx() == 0) return std::nullopt;
  if (Result<std::uint64_t> named = device::trxHandleFromPayload(body, 0); named && *named != 0) return std::nullopt;
  // A time-out the request cannot have is refused by the dispatch, before anything is called.
  const Result<std::int64_t> timeout = device::pInt(body, "timeout", bridge.defaultTimeout());
  if (!timeout || !opensTransaction(bridge, signature, body, *timeout)) return std::nullopt;

  const std::string label = logging::callLabel(exportName, signature);
  const shapes::CurrentTransaction current = shapes::syncTrackedTrxFromDevice(bridge, *timeout);
  if (current.returnCode != 0) {
    bridge.logger().Warn(
        "[req=%s] %s: the open transaction could not be checked (GetCurrentHandle rc=0x%08X); going ahead", requestId,
        label, current.returnCode);
    return std::nullopt;
  }
  if (current.handle == 0) return std::nullopt;
  bridge.logger().Warn("[req=%s] %s: refused, a transaction is open on the register (hTrx 0x%016X)", requestId, label,
                       current.handle);
  return device::transactionOpen(current.handle);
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
  // A parameter given twice ({"itemCount":1,"itemCount":0}) is refused before anything is called. The
  // envelope's own names keep their last occurrence, as the endpoint reads them.
  if (std::optional<Error> repeated = device::repeatedMember(body.repeated, {"export", "signature"})) {
    return std::unexpected(std::move(*repeated));
  }

  return bridge.invokeRequest(signature, requestId, [&]() -> Result<FunctionResult> {
    if (std::optional<Error> refused = refuseOverOpenTransaction(bridge, exportName, signature, body, requestId)) {
      return std::unexpected(std::move(*refused));
    }
    return dispatchWithStaleHandleRetry(bridge, exportName, signature, body);
  });
}

Result<FunctionResult> dispatchWithStaleHandleRetry(DllBridge& bridge, std::string_view exportName,
                                                    std::string_view signature, const Body& body) {
  Result<FunctionResult> first = dispatch(bridge, exportName, signature, body);
  if (!first || first->ReturnCode != device::kStaleHandle || exemptFromRetry(signature)) return first;
  // A call of several commands that may already have printed is answered as it came: sent again, it
  // would print twice.
  if (!first->RetrySafe) {
    bridge.logger().Warn(
        "Stale hTrx (APP_ERR_INVALID_HANDLE 0x%08X) after the register may have run commands of the call: not "
        "retried",
        device::kStaleHandle);
    return first;
  }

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
