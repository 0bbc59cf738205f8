#pragma once
// The two dispatch tables of the call path: handlers by signature, and generic handlers registered for
// one export and signature pair. Both are filled once, on first use, and never change.
#include <functional>
#include <string>
#include <string_view>

#include "device/dll_bridge.hpp"

namespace tsb::dispatch {

using device::DllBridge;
using device::FunctionResult;
using device::ShapeCall;

// A signature handler gets the export, the body's members and the time-out, and uses what its slots need.
using SignatureHandler = std::function<Result<FunctionResult>(DllBridge&, const ShapeCall&)>;
// A generic handler gets the body's members only: its export is fixed.
using GenericHandler = std::function<Result<FunctionResult>(DllBridge&, const device::Payload&)>;

// Trimmed export, "|", trimmed signature, the whole lower-cased: the key of the generic registry. Trimming
// takes Unicode white space and lower-casing the Unicode rules, as a hand-written request may carry either.
std::string genericLookupKey(std::string_view exportName, std::string_view signature);

// The handler of a signature as lower-cased by the caller (not trimmed); nullptr when there is none.
const SignatureHandler* findSignatureHandler(std::string_view loweredSignature);
// The generic handler for a key made by genericLookupKey; nullptr when none is registered.
const GenericHandler* findGenericHandler(std::string_view key);

}  // namespace tsb::dispatch
