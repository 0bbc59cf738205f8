#pragma once
// The batch signature: every command of "commands" is encoded by its prepare export, the encodings are
// joined back to back, and Json_FP3_MultipleCommand runs them all in one native call.
#include <string_view>
#include <vector>

#include "device/dll_bridge.hpp"

namespace tsb::shapes {

using device::DllBridge;
using device::FunctionResult;
using device::ShapeCall;

// Runs on the worker thread. Fails before the native call when "commands" is missing or not an array
// (InvalidParameter); when it holds more commands than one batch can carry (more than 512, whose return
// codes the library could not report, or more than the command buffer's bytes: InvalidParameter, before
// any prepare call); when a command gives a member name twice, names no prepare export the library has,
// no known prepare signature, or a member that cannot reach its slot as sent (InvalidParameter, before any
// prepare call); when the library refuses to prepare a command (CommandRefused); or when a prepared
// command does not fit the scratch area or the commands together the command buffer (InvalidParameter:
// too many commands). The result names the first command that answered a non-zero code, and is safe to
// retry after a stale handle only when its first command was the one refused and nothing was printed.
Result<FunctionResult> sigBatch(DllBridge& bridge, const ShapeCall& call);

// Whether a batch body opens a transaction: its first command's prepare signature ("sig", else the one
// its export infers) is the start command's. A body that sigBatch refuses before any call (its commands
// or handle members not as they must be) opens none. Runs on the worker thread; calls nothing.
bool batchOpensTransaction(DllBridge& bridge, const device::Body& body);

}  // namespace tsb::shapes
