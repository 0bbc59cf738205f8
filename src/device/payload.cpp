#include "device/payload.hpp"

#include <charconv>
#include <optional>

#include "util/text.hpp"

namespace tsb::device {
namespace {

// The member's raw value; nullopt when it is missing.
std::optional<std::string_view> member(const Payload& members, std::string_view name) {
  const auto it = members.find(name);
  if (it == members.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int64_t> signedMember(const Payload& members, std::string_view name) {
  const auto raw = member(members, name);
  if (!raw) return std::nullopt;
  if (json::isRawNull(*raw)) return 0;
  return json::rawInt64(*raw);
}

std::optional<std::uint64_t> unsignedMember(const Payload& members, std::string_view name, std::uint64_t max) {
  const auto raw = member(members, name);
  if (!raw) return std::nullopt;
  if (json::isRawNull(*raw)) return 0;
  const auto v = json::rawUint64(*raw);
  if (!v || *v > max) return std::nullopt;
  return v;
}

}  // namespace

Payload readPayload(std::string_view body) { return json::parseObjectRaw(body).value_or(Payload{}); }

std::int64_t pInt(const Payload& members, std::string_view name, std::int64_t def) {
  return signedMember(members, name).value_or(def);
}

std::int64_t pInt64(const Payload& members, std::string_view name, std::int64_t def) {
  return signedMember(members, name).value_or(def);
}

std::uint32_t pUint32(const Payload& members, std::string_view name, std::uint32_t def) {
  const auto v = unsignedMember(members, name, 0xFFFFFFFFu);
  return v ? static_cast<std::uint32_t>(*v) : def;
}

std::uint64_t pUint64(const Payload& members, std::string_view name, std::uint64_t def) {
  return unsignedMember(members, name, ~std::uint64_t{0}).value_or(def);
}

std::uint16_t pUint16(const Payload& members, std::string_view name, std::uint16_t def) {
  const auto v = unsignedMember(members, name, 0xFFFFu);
  return v ? static_cast<std::uint16_t>(*v) : def;
}

Bytes pStringBytes(const Payload& members, std::string_view name) {
  const auto raw = member(members, name);
  if (!raw) return Bytes{0};
  const auto text = json::decodeString(*raw);
  if (!text) return Bytes{0};
  return toBytes(*text);
}

Bytes pJSONBytes(const Payload& members, std::string_view name) {
  const auto raw = member(members, name);
  return toBytes(raw ? *raw : std::string_view("{}"));
}

std::int64_t pInt(std::string_view body, std::string_view name, std::int64_t def) {
  return pInt(readPayload(body), name, def);
}
std::int64_t pInt64(std::string_view body, std::string_view name, std::int64_t def) {
  return pInt64(readPayload(body), name, def);
}
std::uint32_t pUint32(std::string_view body, std::string_view name, std::uint32_t def) {
  return pUint32(readPayload(body), name, def);
}
std::uint64_t pUint64(std::string_view body, std::string_view name, std::uint64_t def) {
  return pUint64(readPayload(body), name, def);
}
std::uint16_t pUint16(std::string_view body, std::string_view name, std::uint16_t def) {
  return pUint16(readPayload(body), name, def);
}
Bytes pStringBytes(std::string_view body, std::string_view name) { return pStringBytes(readPayload(body), name); }
Bytes pJSONBytes(std::string_view body, std::string_view name) { return pJSONBytes(readPayload(body), name); }

std::pair<std::uint64_t, bool> parseUint64HexString(std::string_view text) {
  text = text::trimSpace(text);
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text = text::trimSpace(text.substr(2));
  }
  if (text.empty()) return {0, false};
  for (char c : text) {
    if (!text::hexDigit(c)) return {0, false};
  }
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || ptr != text.data() + text.size() || v == 0) return {0, false};
  return {v, true};
}

std::uint64_t trxHandleFromPayload(const Payload& members, std::uint64_t fallback) {
  if (const auto it = members.find("hTrxHex"); it != members.end()) {
    if (const auto text = json::decodeString(it->second)) {
      if (const auto [v, found] = parseUint64HexString(*text); found) return v;
    }
  }
  if (const auto it = members.find("hTrx"); it != members.end()) {
    if (const auto v = json::rawUint64(it->second); v && *v != 0) return *v;
  }
  return fallback;
}

std::uint64_t trxHandleFromPayload(std::string_view body, std::uint64_t fallback) {
  return trxHandleFromPayload(readPayload(body), fallback);
}

}  // namespace tsb::device
