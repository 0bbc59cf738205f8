/*
 * Routes a device call, named by export and signature, to the handler that performs it, and
 * repeats it once when the device reports a stale transaction handle. CallAsync checks the bridge
 * and hands the work to invoke(); inside, dispatchWithStaleHandleRetry calls dispatch, which tries
 * the generic table before the signature table. Between two attempts the tracked handle is
 * refreshed from the device, and that handle is the state the attempts share through the bridge.
 */
#include "device/call_path.hpp"

#include "device/payload.hpp"
#include "shapes/shape.hpp"
#include "shapes/signature_table.hpp"
#include "util/strformat.hpp"

namespace tsb::device {
namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// These two report the device's handle as it is; a refresh would only ask the same question again.
bool exemptFromRetry(std::string_view signature) {
  const std::string s = lowered(trimmed(signature));
  return s == "start" || s == "getcurrenthandle";
}

// fp3GetCurrentHandleRaw reads the results by position: outVar(0) is the outU64 slot and text(0)
// the 256-byte buffer. Another output placed ahead of either would shift those indexes.
const shapes::ShapeSpec kGetCurrentHandle{
    .slots = {shapes::iface(), shapes::outU64(), shapes::outBuffer(256), shapes::bufferSize(), shapes::timeout()},
    .fixedExport = "FP3_GetCurrentHandle",
};

}  // namespace

// Trims each part before joining, so " FP3_Start " with "Start" gives "fp3_start|start". Keys in
// the generic table have to be in this lower-case form to be found.
std::string genericLookupKey(std::string_view exportName, std::string_view signature) {
  std::string key(trimmed(exportName));
  key += '|';
  key += trimmed(signature);
  return lowered(key);
}

Result<FunctionResult> DllBridge::CallAsync(std::string_view exportName, std::string_view signature,
                                            std::string_view body, std::string_view requestId) {
  if (disposed_.load()) return fail("bridge is disposed");
  if (hInt_.load() == 0) return fail("no interface handle. Call /api/init first");
  if (!getProc(exportName)) return std::unexpected(Error::entryPointNotFound(std::string(exportName)));

  // The lambda owns copies of all four strings, so it does not depend on the memory behind the
  // caller's views.
  Result<std::any> reply = invoke([this, exp = std::string(exportName), sig = std::string(signature),
                                   b = std::string(body), id = std::string(requestId)]() -> Result<std::any> {
    // Bracket and scope span the first attempt, the handle refresh and the retry, so all three
    // belong to one request.
    NativeBracket bracket(*this);
    RequestScope scope(*this, sig, id);
    Result<FunctionResult> r = dispatchWithStaleHandleRetry(*this, exp, sig, b);
    if (!r) return std::unexpected(r.error());
    return std::any(std::move(*r));
  });
  if (!reply) return std::unexpected(reply.error());
  // The cast must name the type stored in the lambda; any other would throw std::bad_any_cast.
  return std::any_cast<FunctionResult>(std::move(*reply));
}

Result<FunctionResult> dispatchWithStaleHandleRetry(DllBridge& bridge, std::string_view exportName,
                                                    std::string_view signature, std::string_view body) {
  Result<FunctionResult> first = dispatch(bridge, exportName, signature, body);
  // Only a call that went through and returned kStaleHandle is retried; an error from dispatch is
  // passed on as it is.
  if (!first || first->ReturnCode != kStaleHandle || exemptFromRetry(signature)) return first;

  const std::int64_t timeout = pInt(body, "timeout", bridge.defaultTimeout());
  const std::uint32_t refreshCode = refreshTrackedTrxFromOKC(bridge, timeout);
  bridge.logger().Warn(
      "Stale hTrx (APP_ERR_INVALID_HANDLE 0x%08X): GetCurrentHandle rc=0x%08X tracked=0x%016X \u2014 retry once",
      kStaleHandle, refreshCode, bridge.trackedTrx().load());
  // The retry runs even if the refresh failed, and its outcome is final: it calls dispatch
  // directly, so a second stale answer goes back to the caller.
  return dispatch(bridge, exportName, signature, body);
}

std::optional<Result<FunctionResult>> tryGenericDispatch(DllBridge& bridge, std::string_view exportName,
                                                         std::string_view signature, std::string_view body) {
  const shapes::GenericHandler* handler = shapes::findGenericHandler(genericLookupKey(exportName, signature));
  // nullopt means that no generic handler exists. A handler's own error comes back as a result, so
  // dispatch does not try the signature table after it.
  if (handler == nullptr) return std::nullopt;
  return (*handler)(bridge, body);
}

Result<FunctionResult> dispatch(DllBridge& bridge, std::string_view exportName, std::string_view signature,
                                std::string_view body) {
  const std::int64_t timeout = pInt(body, "timeout", bridge.defaultTimeout());
  if (auto generic = tryGenericDispatch(bridge, exportName, signature, body)) return std::move(*generic);
  const shapes::SignatureHandler* handler = shapes::findSignatureHandler(lowered(signature));
  if (handler == nullptr) return std::unexpected(Error::unsupportedSignature(std::string(signature)));
  return (*handler)(bridge, shapes::ShapeCall{.exportName = exportName, .body = body, .timeout = timeout});
}

CurrentHandle fp3GetCurrentHandleRaw(DllBridge& bridge, std::int64_t timeout) {
  Result<shapes::NativeOutcome> outcome = shapes::callShape(bridge, kGetCurrentHandle, {.timeout = timeout});
  // A failed call becomes handle 0 with code 0xFFFFFFFF, which callers see as a non-zero return
  // code.
  if (!outcome) return {0, {}, 0xFFFFFFFFu};
  return {outcome->outVar(0), outcome->text(0), outcome->returnCode()};
}

std::uint32_t refreshTrackedTrxFromOKC(DllBridge& bridge, std::int64_t timeout) {
  const CurrentHandle current = fp3GetCurrentHandleRaw(bridge, timeout);
  // A failure, or success with handle 0, leaves the tracked handle unchanged.
  if (current.returnCode == 0 && current.hTrx != 0) bridge.trackedTrx().store(current.hTrx);
  return current.returnCode;
}

}  // namespace tsb::device
