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

  // The output as text, an object's written out.
  std::string text() const { return Value ? json::write(*Value) : Output; }
};

inline constexpr std::uint32_t kStaleHandle = 2317;     // 0x90D
inline constexpr std::uint32_t kAlreadyStarted = 2080;  // 0x820

}  // namespace tsb::device
