#include "device/payload.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "device/printable.hpp"
#include "device/request_error.hpp"
#include "logging/redaction.hpp"
#include "util/strformat.hpp"
#include "util/text.hpp"

namespace tsb::device {
namespace {

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// The member's raw value; nullopt when it is missing.
std::optional<std::string_view> member(const Payload& members, std::string_view name) {
  const auto it = members.find(name);
  if (it == members.end()) return std::nullopt;
  return it->second;
}

Error notAnInteger(std::string_view name, std::string_view min, std::string_view max) {
  return device::invalidParameter(std::string(name), format("an integer from %s to %s", min, max));
}

// A signed member from min to max: the default when missing, 0 when null.
Result<std::int64_t> signedMember(const Payload& members, std::string_view name, std::int64_t def, std::int64_t min,
                                  std::int64_t max) {
  const auto raw = member(members, name);
  if (!raw) return def;
  if (json::isRawNull(*raw)) return 0;
  const auto v = json::rawInt64(*raw);
  if (!v || *v < min || *v > max) return std::unexpected(notAnInteger(name, format("%d", min), format("%d", max)));
  return *v;
}

// An unsigned member up to max: the default when missing, 0 when null.
Result<std::uint64_t> unsignedMember(const Payload& members, std::string_view name, std::uint64_t def,
                                     std::uint64_t max) {
  const auto raw = member(members, name);
  if (!raw) return def;
  if (json::isRawNull(*raw)) return 0;
  const auto v = json::rawUint64(*raw);
  if (!v || *v > max) return std::unexpected(notAnInteger(name, "0", format("%d", max)));
  return *v;
}

// A value read within the range of T, as a T.
template <class T>
Result<T> narrowed(Result<std::uint64_t> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  return static_cast<T>(*read);
}

// The value of a hexadecimal text, zero included; nullopt when the text is not one or does not fit in
// 64 bits. One "0x" prefix may stand before the digits, and white space around either.
std::optional<std::uint64_t> hexValue(std::string_view text) {
  text = text::trimSpace(text);
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text = text::trimSpace(text.substr(2));
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!text::hexDigit(c)) return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// The refusal of a member holding text the register cannot print, named by the member and the path where
// the text stands. What a secret or personal member holds stays out of the answer, and so out of the
// request log and the journal.
Error unprintable(std::string_view name, const Unprintable& u) {
  bool secret = logging::isSensitiveJSONKey(name);
  for (const std::string& n : u.names) secret = secret || logging::isSensitiveJSONKey(n);
  // A NUL tells nothing of what the member holds.
  if (u.why == kNulCharacter) secret = false;
  return device::invalidParameter(std::string(name) + u.path,
                                  secret ? format("a character in it %s", kCannotPrint) : u.why);
}

}  // namespace

Body readPayload(std::string_view body) { return json::parseRawObject(body).value_or(Body{}); }

Result<std::int64_t> pInt(const Payload& members, std::string_view name, std::int64_t def) {
  return signedMember(members, name, def, kInt64Min, kInt64Max);
}

Result<std::int64_t> pInt64(const Payload& members, std::string_view name, std::int64_t def) {
  return signedMember(members, name, def, kInt64Min, kInt64Max);
}

Result<std::int64_t> pIntWithin(const Payload& members, std::string_view name, std::int64_t def, std::int64_t min,
                                std::int64_t max) {
  return signedMember(members, name, def, min, max);
}

Result<std::uint32_t> pUint32(const Payload& members, std::string_view name, std::uint32_t def) {
  return narrowed<std::uint32_t>(unsignedMember(members, name, def, std::numeric_limits<std::uint32_t>::max()));
}

Result<std::uint64_t> pUint64(const Payload& members, std::string_view name, std::uint64_t def) {
  return unsignedMember(members, name, def, std::numeric_limits<std::uint64_t>::max());
}

Result<std::uint16_t> pUint16(const Payload& members, std::string_view name, std::uint16_t def) {
  return narrowed<std::uint16_t>(unsignedMember(members, name, def, std::numeric_limits<std::uint16_t>::max()));
}

Result<Bytes> pStringBytes(const Payload& members, std::string_view name) {
  const auto raw = member(members, name);
  if (!raw || json::isRawNull(*raw)) return Bytes{0};
  const auto text = json::decodeString(*raw);
  if (!text) return std::unexpected(device::invalidParameter(std::string(name), "a string"));
  if (const auto u = firstUnprintable(*raw)) return std::unexpected(unprintable(name, *u));
  return toBytes(*text);
}

Result<Bytes> pJSONBytes(const Payload& members, std::string_view name) {
  const auto raw = member(members, name);
  if (!raw) return toBytes("{}");
  if (const auto u = firstUnprintable(*raw)) return std::unexpected(unprintable(name, *u));
  return toBytes(*raw);
}

std::optional<Error> repeatedMember(const json::RepeatedNames& repeated, std::initializer_list<std::string_view> kept) {
  for (const std::string& name : repeated) {
    if (std::find(kept.begin(), kept.end(), name) == kept.end()) {
      return device::invalidParameter(name, "given more than once");
    }
  }
  return std::nullopt;
}

std::pair<std::uint64_t, bool> parseUint64HexString(std::string_view text) {
  const auto v = hexValue(text);
  if (!v || *v == 0) return {0, false};
  return {*v, true};
}

Result<std::uint64_t> trxHandleFromPayload(const Payload& members, std::uint64_t fallback) {
  // Both members are checked before either is used: a malformed one is a fault of the caller's even when
  // the other would have named the handle.
  std::uint64_t fromHex = 0;
  if (const auto raw = member(members, "hTrxHex"); raw && !json::isRawNull(*raw)) {
    const auto text = json::decodeString(*raw);
    const auto v =
        text ? (text::trimSpace(*text).empty() ? std::optional<std::uint64_t>(0) : hexValue(*text)) : std::nullopt;
    if (!v) {
      return std::unexpected(device::invalidParameter("hTrxHex", "a hexadecimal string up to 0xFFFFFFFFFFFFFFFF"));
    }
    fromHex = *v;
  }
  Result<std::uint64_t> fromNumber = pUint64(members, "hTrx", 0);
  if (!fromNumber) return fromNumber;
  if (fromHex != 0) return fromHex;
  if (*fromNumber != 0) return *fromNumber;
  return fallback;
}

}  // namespace tsb::device
