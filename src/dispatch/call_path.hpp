#pragma once
// The way of a device request from the HTTP handler to the call shapes: the refusals, one work item on the
// bridge's worker, dispatch by export and signature, and the one refresh and retry after a stale
// transaction handle.
#include <optional>
#include <string_view>

#include "device/dll_bridge.hpp"
#include "device/payload.hpp"

namespace tsb::dispatch {

using device::Body;
using device::DllBridge;
using device::FunctionResult;

// The one entry of device requests: refusals (a name given twice among the body's own members, but
// "export" and "signature", is InvalidParameter), then one work item running the dispatch with the
// stale-handle retry. In the work item, before anything else, a request that opens a transaction (a "start", or a
// batch whose first command is a start) while a transaction is tracked, and that names no handle of its
// own, asks the register for its current transaction and is refused (TransactionOpen) when one is open.
// Blocks until the call is done, so the work item reads the caller's members where they are. The request
// id names the call while it runs.
Result<FunctionResult> CallAsync(DllBridge& bridge, std::string_view exportName, std::string_view signature,
                                 const Body& body, std::string_view requestId = {});

// dispatch, and after 2317 (except for "start" and "getcurrenthandle") one refresh of the tracked
// handle, one WRN line and one retry; a result that may already have had an effect (RetrySafe false) is
// returned as it came.
Result<FunctionResult> dispatchWithStaleHandleRetry(DllBridge& bridge, std::string_view exportName,
                                                    std::string_view signature, const Body& body);
// The registered generic handler for the pair, else the signature's handler, else
// UnsupportedSignatureError.
Result<FunctionResult> dispatch(DllBridge& bridge, std::string_view exportName, std::string_view signature,
                                const Body& body);
// nullopt when no generic handler is registered for the pair.
std::optional<Result<FunctionResult>> tryGenericDispatch(DllBridge& bridge, std::string_view exportName,
                                                         std::string_view signature, const Body& body);

}  // namespace tsb::dispatch
