#pragma once
// The failures that a device request's answer tells apart from the rest, and their texts: made where the
// request is refused or lost (the payload readers, the call path, the batch, the bridge), told apart where
// it is answered.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/strformat.hpp"

namespace tsb::device {

enum class RequestFailure {
  EntryPointNotFound,    // the library has no such export: nothing was called
  UnsupportedSignature,  // no call shape has that name: nothing was called
  DeviceLost,            // the device library's process ended during the call: its outcome is unknown
  DeviceHung,            // the call outlived its time-out and the grace: its process was ended, outcome unknown
  DeviceUnavailable,     // the device library's process is down and being started again: nothing was called
  InvalidParameter,      // the request cannot be carried out as sent: nothing was sent to the register
  CommandRefused,        // the library refused to prepare a batch command: nothing was sent to the register
  TransactionOpen        // a new transaction was asked for while the register has one open: nothing was sent
};

// The texts the failures begin with.
inline constexpr std::string_view kExportNotFound = "export not found in DLL";
inline constexpr std::string_view kUnknownSignature = "unknown signature";
inline constexpr std::string_view kDeviceUnavailable = "device library unavailable";

// "export not found in DLL: <export>"; the export is the field.
inline Error entryPointNotFound(std::string exportName) {
  std::string text = std::string(kExportNotFound) + ": " + exportName;
  return Error::typed(RequestFailure::EntryPointNotFound, std::move(text), std::move(exportName));
}
// "unknown signature: <signature>"; the signature is the field.
inline Error unsupportedSignature(std::string signature) {
  std::string text = std::string(kUnknownSignature) + ": " + signature;
  return Error::typed(RequestFailure::UnsupportedSignature, std::move(text), std::move(signature));
}
// 'invalid parameter "name": what it takes'; the member's name is the field.
inline Error invalidParameter(std::string name, std::string_view takes) {
  std::string text = "invalid parameter \"" + name + "\": ";
  text += takes;
  return Error::typed(RequestFailure::InvalidParameter, std::move(text), std::move(name));
}
// A request refused for what it asks, with its text: InvalidParameter or CommandRefused.
inline Error refused(RequestFailure kind, std::string text) { return Error::typed(kind, std::move(text)); }
// A request that opens a transaction while the register has one open; the field is the open handle as
// "0x%016X".
inline Error transactionOpen(std::uint64_t handle) {
  std::string hex = hex16(handle);
  std::string text =
      format("a transaction is open (hTrx %s): close or void it, or name it with hTrxHex to continue it", hex);
  return Error::typed(RequestFailure::TransactionOpen, std::move(text), std::move(hex));
}
// "device library unavailable: <why>": the device host is down, nothing was called.
inline Error deviceUnavailable(std::string_view reason) {
  return Error::typed(RequestFailure::DeviceUnavailable, std::string(kDeviceUnavailable) + ": " + std::string(reason));
}
// The device host ended during the call (DeviceLost) or was ended for outliving it (DeviceHung), with its text.
inline Error deviceFailure(RequestFailure kind, std::string text) { return Error::typed(kind, std::move(text)); }

// The failure's own kind; a failure that merely wraps one of these has none.
inline std::optional<RequestFailure> failureOf(const Error& error) { return error.kindAs<RequestFailure>(); }

// Whether the failure is the device library's process: lost or ended during the call (the outcome is
// unknown), or down (nothing was called).
inline bool isDeviceProcessFailure(const Error& error) {
  const auto failure = failureOf(error);
  return failure == RequestFailure::DeviceLost || failure == RequestFailure::DeviceHung ||
         failure == RequestFailure::DeviceUnavailable;
}

// The fixed type name a 500 answer reports for a failure.
inline std::string_view failureTypeName(const Error& error) {
  if (const auto failure = failureOf(error)) {
    switch (*failure) {
      case RequestFailure::EntryPointNotFound: return "EntryPointNotFoundError";
      case RequestFailure::UnsupportedSignature: return "UnsupportedSignatureError";
      case RequestFailure::DeviceLost: return "DeviceLostError";
      case RequestFailure::DeviceHung: return "DeviceHungError";
      case RequestFailure::DeviceUnavailable: return "DeviceUnavailableError";
      case RequestFailure::InvalidParameter: return "InvalidParameterError";
      case RequestFailure::CommandRefused: return "CommandRefusedError";
      case RequestFailure::TransactionOpen: return "TransactionOpenError";
    }
  }
  return error.kind() == Error::Kind::Wrapped ? "WrappedError" : "Error";
}

}  // namespace tsb::device
