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

// Runs on the worker thread. Fails before the native call when "commands" is missing or not an array;
// when a command names no prepare export the library has, no known prepare signature, or a member that
// cannot reach its slot as sent (InvalidParameter, before any prepare call); when the library refuses to
// prepare a command (CommandRefused); or when a prepared command does not fit the scratch area or the
// commands together the command buffer.
Result<FunctionResult> sigBatch(DllBridge& bridge, const ShapeCall& call);

}  // namespace tsb::shapes
