#pragma once
// The worker-thread half of a device request: dispatch by export and signature, and the one refresh and
// retry after a stale transaction handle. CallAsync (DllBridge) queues it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device/dll_bridge.hpp"

namespace tsb::device {

// Trimmed export, "|", trimmed signature, the whole lower-cased: the key of the generic registry.
std::string genericLookupKey(std::string_view exportName, std::string_view signature);

// dispatch, and after 2317 (except for "start" and "getcurrenthandle") one refresh of the tracked
// handle, one WRN line and one retry.
Result<FunctionResult> dispatchWithStaleHandleRetry(DllBridge& bridge, std::string_view exportName,
                                                    std::string_view signature, std::string_view body);
// The registered generic handler for the pair, else the signature's handler, else
// UnsupportedSignatureError.
Result<FunctionResult> dispatch(DllBridge& bridge, std::string_view exportName, std::string_view signature,
                                std::string_view body);
// nullopt when no generic handler is registered for the pair.
std::optional<Result<FunctionResult>> tryGenericDispatch(DllBridge& bridge, std::string_view exportName,
                                                         std::string_view signature, std::string_view body);

struct CurrentHandle {
  std::uint64_t hTrx = 0;
  std::string uniqueId;
  std::uint32_t returnCode = 0;
};
// FP3_GetCurrentHandle; without that export: handle 0, empty id, 0xFFFFFFFF, and no call.
CurrentHandle fp3GetCurrentHandleRaw(DllBridge& bridge, std::int64_t timeout);
// Tracks the device's current handle when it names one; returns FP3_GetCurrentHandle's code.
std::uint32_t refreshTrackedTrxFromOKC(DllBridge& bridge, std::int64_t timeout);

}  // namespace tsb::device
