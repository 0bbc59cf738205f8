#pragma once
// The simulator writes its JSON answers with members in the order it builds them, so that they read
// like a register's own documents ("ok" first, "index" first).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sim {

using Json = nlohmann::ordered_json;

// Parses UTF-8 JSON text without throwing; empty for text that is not one JSON value.
std::optional<Json> parseJson(std::string_view utf8);

// Compact UTF-8 text of a value (non-ASCII characters kept as they are).
std::string dumpJson(const Json& value);

// A member read as an integer that fits a signed 64-bit number; empty when absent or of another type.
std::optional<std::int64_t> intMember(const Json& object, std::string_view key);

// An unsigned 64-bit number given as a JSON integer or as a decimal or "0x" hexadecimal string.
std::optional<std::uint64_t> u64Value(const Json& value);

}  // namespace sim
