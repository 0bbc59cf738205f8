#pragma once
// What one device call gives back to the call path, and the return codes the bridge itself acts on.
#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"

namespace tsb::device {

// The result of one device call. A non-zero ReturnCode is a result, not a failure.
struct FunctionResult {
  std::uint32_t ReturnCode = 0;
  // The device's output as text; empty when the output is Value.
  std::string Output;
  // An output the bridge composed as a JSON object: kept as the value, so that the answer, which embeds
  // it, neither reads it back nor writes it twice.
  std::optional<json::Value> Value;
  // Of a call that ran several device commands: the first command that answered a non-zero code, as the
  // answer names it ("batch command 2 (prepare_Payment) answered 0x00000A01"). Such a call failed even when
  // its own code is 0. Empty when every command answered 0, or when the codes cannot be read.
  std::string FailedCommand;
  // Whether a stale-handle answer can be refreshed and retried: false when something may already have run
  // at the register (a command before the stale one, a printed ticket), so that a retry could print twice.
  bool RetrySafe = true;

  // The output as text, an object's written out.
  std::string text() const { return Value ? json::write(*Value) : Output; }
};

inline constexpr std::uint32_t kStaleHandle = 2317;     // 0x90D
inline constexpr std::uint32_t kAlreadyStarted = 2080;  // 0x820

}  // namespace tsb::device
