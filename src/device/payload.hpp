#pragma once
// Call parameters, read by member name from a request body's members. A member that is missing gives the
// reader's default and a JSON null gives 0 (an empty text to the text reader); any other value is taken
// only as it stands. A value the slot cannot take unchanged (a string where a number is read, digits too; a
// number with a fraction or an exponent; a number outside the reader's range; a non-string where a text is
// read) refuses the request with an InvalidParameter failure that names the member and what it takes:
// the register prints what it is told, so a value quietly replaced would print a wrong receipt.
// The body is read once, by readPayload, and every reader takes its members.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "device/device_text.hpp"
#include "json/json.hpp"
#include "util/error.hpp"

namespace tsb::device {

// A body's members as raw JSON text. The views point into the body, which outlives every call that reads
// them.
using Payload = json::RawMembers;

// A body read once: its members, and the members of the elements of each member that is an array.
using Body = json::RawObject;

// The body's members; a body that is no JSON object has none, so every reader gives its default.
Body readPayload(std::string_view body);

Result<std::int64_t> pInt(const Payload& members, std::string_view name, std::int64_t def);
Result<std::int64_t> pInt64(const Payload& members, std::string_view name, std::int64_t def);
Result<std::uint32_t> pUint32(const Payload& members, std::string_view name, std::uint32_t def);
Result<std::uint64_t> pUint64(const Payload& members, std::string_view name, std::uint64_t def);
Result<std::uint16_t> pUint16(const Payload& members, std::string_view name, std::uint16_t def);
// An integer from `min` to `max`, for slots narrower than the readers above.
Result<std::int64_t> pIntWithin(const Payload& members, std::string_view name, std::int64_t def, std::int64_t min,
                                std::int64_t max);
// The member's text (a JSON string) as device text bytes; a lone zero byte when it is missing or null.
// A text the register cannot print as sent (a character ISO-8859-9 does not hold, a byte that is not UTF-8,
// the escape of a lone surrogate) refuses the request:
//   invalid parameter "name": "☕" (U+2615) cannot be printed by the register
//   invalid parameter "name": "\ud800" (U+D800) cannot be printed by the register
//   invalid parameter "name": byte 0xFF is not UTF-8 and cannot be printed by the register
//   invalid parameter "name": a NUL character (U+0000) cannot be passed to the register
// For a secret or personal member (as the request log masks them) the refusal says "a character in it"
// and leaves out which one; a NUL, which tells nothing of it, is named as such.
Result<Bytes> pStringBytes(const Payload& members, std::string_view name);
// The member's raw JSON text exactly as written (escapes kept), as device text bytes; "{}" when absent.
// Any JSON value is taken, but every string in it (member names too, escapes resolved) must be one the
// register can print, refused as pStringBytes refuses with the path where it stands after the member's
// name: "json.items[0].name"; a character in a member's own name names the object that holds it.
Result<Bytes> pJSONBytes(const Payload& members, std::string_view name);

// The refusal of an object whose member names repeat (`repeated` as the JSON reader gives it), naming the
// first repeated name that is not one of `kept`:
//   invalid parameter "itemCount": given more than once
// nullopt when no other name repeats. Which of two values was meant cannot be told, and taking the last
// one silently would have the register do what the caller may not have asked for.
std::optional<Error> repeatedMember(const json::RepeatedNames& repeated,
                                    std::initializer_list<std::string_view> kept = {});

// "1A", " 0X1a ", "0x001a" → (26, true); empty, "0x", "0x0", "0x0x1A", "-1", overflow → (0, false).
std::pair<std::uint64_t, bool> parseUint64HexString(std::string_view text);

// "hTrxHex" (a hexadecimal string), else "hTrx" (an unsigned 64-bit integer), else the fallback. A zero
// handle names none and is never taken, nor is an empty or blank "hTrxHex"; a null member names none
// either. Any other value of either member that is not a handle refuses the request, whichever member
// would have been used.
Result<std::uint64_t> trxHandleFromPayload(const Payload& members, std::uint64_t fallback);

}  // namespace tsb::device
