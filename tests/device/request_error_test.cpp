// The failures a device request's answer tells apart: their texts, and that a kind is the failure's own.
#include "device/request_error.hpp"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace tsb::device {
namespace {

TEST(RequestError, TextsAndFields) {
  EXPECT_EQ("export not found in DLL: X", entryPointNotFound("X").message());
  EXPECT_EQ("X", entryPointNotFound("X").field());
  EXPECT_EQ("unknown signature:  batch", unsupportedSignature(" batch").message());
  EXPECT_EQ("invalid parameter \"amount\": a string", invalidParameter("amount", "a string").message());
  EXPECT_EQ("amount", invalidParameter("amount", "a string").field());
  EXPECT_EQ("device library unavailable: restarting", deviceUnavailable("restarting").message());
}

TEST(RequestError, OnlyTheFailureItselfHasItsKind) {
  const Error notFound = entryPointNotFound("X");
  EXPECT_EQ(failureOf(notFound), RequestFailure::EntryPointNotFound);
  // A prefix keeps the kind and the field (a batch command's refusal names its command first).
  const Error prefixed = invalidParameter("index", "an integer").prefixed("batch command 2");
  EXPECT_EQ(failureOf(prefixed), RequestFailure::InvalidParameter);
  EXPECT_EQ(prefixed.field(), "index");
  EXPECT_EQ(prefixed.message(), "batch command 2: invalid parameter \"index\": an integer");
  // A failure that merely wraps one of these is of no kind: it is answered as any other failure.
  const Error wrapped = Error::wrap("call", notFound);
  EXPECT_EQ(failureOf(wrapped), std::nullopt);
  EXPECT_EQ(failureOf(Error::plain("x")), std::nullopt);
  // A kind of another layer's enumeration is not read as one of these, whatever its value.
  enum class Other { First };
  EXPECT_EQ(failureOf(Error::typed(Other::First, "x")), std::nullopt);
  EXPECT_EQ(Error::typed(Other::First, "x").kindAs<Other>(), Other::First);
}

TEST(RequestError, TypeNamesOfA500Answer) {
  const std::pair<Error, std::string_view> cases[] = {
      {Error::plain("x"), "Error"},
      {Error::wrap("call", Error::plain("x")), "WrappedError"},
      {Error::wrap("call", entryPointNotFound("X")), "WrappedError"},
      {entryPointNotFound("X"), "EntryPointNotFoundError"},
      {unsupportedSignature("s"), "UnsupportedSignatureError"},
      {deviceFailure(RequestFailure::DeviceLost, "x"), "DeviceLostError"},
      {deviceFailure(RequestFailure::DeviceHung, "x"), "DeviceHungError"},
      {deviceUnavailable("x"), "DeviceUnavailableError"},
      {invalidParameter("a", "b"), "InvalidParameterError"},
      {refused(RequestFailure::CommandRefused, "x"), "CommandRefusedError"},
  };
  for (const auto& [error, name] : cases) EXPECT_EQ(failureTypeName(error), name) << error.message();
}

}  // namespace
}  // namespace tsb::device
