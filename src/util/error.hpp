#pragma once
// Failures travel as values: a short lower-case text, optionally wrapping an underlying failure, and the
// typed kinds that the device request endpoint tells apart from the rest.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tsb {

class Error {
 public:
  enum class Kind {
    Plain,
    Wrapped,
    EntryPointNotFound,
    UnsupportedSignature,
    DeviceLost,         // the device library's process ended during the call: its outcome is unknown
    DeviceHung,         // the call outlived its time-out and the grace: its process was ended, outcome unknown
    DeviceUnavailable,  // the device library's process is down and being started again: nothing was called
    InvalidParameter,   // the request cannot be carried out as sent: nothing was sent to the register
    CommandRefused      // the library refused to prepare a batch command: nothing was sent to the register
  };

  // A plain failure text.
  static Error plain(std::string text) { return Error(Kind::Plain, std::move(text), {}); }
  // "prefix: inner" where prefix ends before the ": %w" of its format, keeping the inner failure.
  static Error wrap(std::string prefix, Error inner) {
    Error e(Kind::Wrapped, prefix + ": " + inner.message_, {});
    e.inner_ = std::make_shared<Error>(std::move(inner));
    return e;
  }
  // "export not found in DLL: %s"
  static Error entryPointNotFound(std::string exportName) {
    std::string msg = "export not found in DLL: " + exportName;
    return Error(Kind::EntryPointNotFound, std::move(msg), std::move(exportName));
  }
  // "unknown signature: %s"
  static Error unsupportedSignature(std::string signature) {
    std::string msg = "unknown signature: " + signature;
    return Error(Kind::UnsupportedSignature, std::move(msg), std::move(signature));
  }

  // 'invalid parameter "name": what it takes'; the member's name is the field.
  static Error invalidParameter(std::string name, std::string_view takes) {
    std::string msg = "invalid parameter \"" + name + "\": ";
    msg += takes;
    return Error(Kind::InvalidParameter, std::move(msg), std::move(name));
  }
  // A request refused for what it asks, with its text: InvalidParameter or CommandRefused.
  static Error refused(Kind kind, std::string text) { return Error(kind, std::move(text), {}); }
  // The same failure with its text behind a prefix ("prefix: text"), keeping its kind and field.
  Error prefixed(std::string_view prefix) const {
    Error e = *this;
    e.message_ = std::string(prefix) + ": " + message_;
    return e;
  }

  // One of the three device process failures, with its text.
  static Error device(Kind kind, std::string text) { return Error(kind, std::move(text), {}); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // Export of an EntryPointNotFound failure, Signature of an UnsupportedSignature failure, the member of an
  // InvalidParameter failure about one member.
  const std::string& field() const { return field_; }
  const Error* inner() const { return inner_.get(); }
  // The fixed type name a 500 answer reports for this kind of failure.
  std::string typeName() const {
    switch (kind_) {
      case Kind::Plain: return "Error";
      case Kind::Wrapped: return "WrappedError";
      case Kind::EntryPointNotFound: return "EntryPointNotFoundError";
      case Kind::UnsupportedSignature: return "UnsupportedSignatureError";
      case Kind::DeviceLost: return "DeviceLostError";
      case Kind::DeviceHung: return "DeviceHungError";
      case Kind::DeviceUnavailable: return "DeviceUnavailableError";
      case Kind::InvalidParameter: return "InvalidParameterError";
      case Kind::CommandRefused: return "CommandRefusedError";
    }
    return "Error";
  }

 private:
  Error(Kind k, std::string msg, std::string field) : kind_(k), message_(std::move(msg)), field_(std::move(field)) {}
  Kind kind_;
  std::string message_;
  std::string field_;
  std::shared_ptr<Error> inner_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::plain(std::move(text))); }

}  // namespace tsb
