#pragma once
// Call parameters, read by member name from a request body's members. Reading never fails: every reader
// falls back to its default (a JSON null gives 0 to the number readers). The body is read once, by
// readPayload, and every reader takes its members; the forms that take a body's text read it first, for
// callers that hold nothing else.
#include <cstdint>
#include <string_view>
#include <utility>

#include "device/device_text.hpp"
#include "json/json.hpp"

namespace tsb::device {

// A body's members as raw JSON text. The views point into the body, which outlives every call that reads
// them.
using Payload = json::RawMembers;

// The body's members; a body that is no JSON object has none, so every reader gives its default.
Payload readPayload(std::string_view body);

std::int64_t pInt(const Payload& members, std::string_view name, std::int64_t def);
std::int64_t pInt64(const Payload& members, std::string_view name, std::int64_t def);
std::uint32_t pUint32(const Payload& members, std::string_view name, std::uint32_t def);
std::uint64_t pUint64(const Payload& members, std::string_view name, std::uint64_t def);
std::uint16_t pUint16(const Payload& members, std::string_view name, std::uint16_t def);
// The member's text (a JSON string) as device text bytes; a lone zero byte otherwise.
Bytes pStringBytes(const Payload& members, std::string_view name);
// The member's raw JSON text exactly as written, as device text bytes; "{}" when absent.
Bytes pJSONBytes(const Payload& members, std::string_view name);

std::int64_t pInt(std::string_view body, std::string_view name, std::int64_t def);
std::int64_t pInt64(std::string_view body, std::string_view name, std::int64_t def);
std::uint32_t pUint32(std::string_view body, std::string_view name, std::uint32_t def);
std::uint64_t pUint64(std::string_view body, std::string_view name, std::uint64_t def);
std::uint16_t pUint16(std::string_view body, std::string_view name, std::uint16_t def);
Bytes pStringBytes(std::string_view body, std::string_view name);
Bytes pJSONBytes(std::string_view body, std::string_view name);

// "1A", " 0X1a ", "0x001a" → (26, true); empty, "0x", "0x0", "0x0x1A", "-1", overflow → (0, false).
std::pair<std::uint64_t, bool> parseUint64HexString(std::string_view text);

// "hTrxHex" (a hex string), else "hTrx" (an unsigned 64-bit integer), else the fallback; a zero handle
// from the body is never taken.
std::uint64_t trxHandleFromPayload(const Payload& members, std::uint64_t fallback);
std::uint64_t trxHandleFromPayload(std::string_view body, std::uint64_t fallback);

}  // namespace tsb::device
