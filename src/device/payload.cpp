#include "device/payload.hpp"

#include <charconv>
#include <optional>

#include "json/json.hpp"
#include "util/whitespace.hpp"

namespace tsb::device {
namespace {

// The member's raw value; nullopt when the body is not an object or the member is missing.
// The body is read afresh on every call: handlers read a handful of members from small bodies.
std::optional<std::string> member(std::string_view body, std::string_view name) {
  const auto members = json::parseObjectRaw(body);
  if (!members) return std::nullopt;
  const auto it = members->find(name);
  if (it == members->end()) return std::nullopt;
  return std::string(it->second);
}

std::optional<std::int64_t> signedMember(std::string_view body, std::string_view name) {
  const auto raw = member(body, name);
  if (!raw) return std::nullopt;
  if (json::isRawNull(*raw)) return 0;
  return json::rawInt64(*raw);
}

std::optional<std::uint64_t> unsignedMember(std::string_view body, std::string_view name,
                                            std::uint64_t max) {
  const auto raw = member(body, name);
  if (!raw) return std::nullopt;
  if (json::isRawNull(*raw)) return 0;
  const auto v = json::rawUint64(*raw);
  if (!v || *v > max) return std::nullopt;
  return v;
}

}  // namespace

std::int64_t pInt(std::string_view body, std::string_view name, std::int64_t def) {
  return signedMember(body, name).value_or(def);
}

std::int64_t pInt64(std::string_view body, std::string_view name, std::int64_t def) {
  return signedMember(body, name).value_or(def);
}

std::uint32_t pUint32(std::string_view body, std::string_view name, std::uint32_t def) {
  const auto v = unsignedMember(body, name, 0xFFFFFFFFu);
  return v ? static_cast<std::uint32_t>(*v) : def;
}

std::uint64_t pUint64(std::string_view body, std::string_view name, std::uint64_t def) {
  return unsignedMember(body, name, ~std::uint64_t{0}).value_or(def);
}

std::uint16_t pUint16(std::string_view body, std::string_view name, std::uint16_t def) {
  const auto v = unsignedMember(body, name, 0xFFFFu);
  return v ? static_cast<std::uint16_t>(*v) : def;
}

Bytes pStringBytes(std::string_view body, std::string_view name) {
  const auto raw = member(body, name);
  if (!raw) return Bytes{0};
  const auto text = json::decodeString(*raw);
  if (!text) return Bytes{0};
  return toBytes(*text);
}

Bytes pJSONBytes(std::string_view body, std::string_view name) {
  const auto raw = member(body, name);
  return toBytes(raw ? std::string_view(*raw) : std::string_view("{}"));
}

std::pair<std::uint64_t, bool> parseUint64HexString(std::string_view text) {
  text = utf8::trimSpace(text);
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text = utf8::trimSpace(text.substr(2));
  }
  if (text.empty()) return {0, false};
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return {0, false};
  }
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || ptr != text.data() + text.size() || v == 0) return {0, false};
  return {v, true};
}

std::uint64_t trxHandleFromPayload(std::string_view body, std::uint64_t fallback) {
  const auto members = json::parseObjectRaw(body);
  if (!members) return fallback;
  if (const auto it = members->find("hTrxHex"); it != members->end()) {
    if (const auto text = json::decodeString(it->second)) {
      if (const auto [v, found] = parseUint64HexString(*text); found) return v;
    }
  }
  if (const auto it = members->find("hTrx"); it != members->end()) {
    if (const auto v = json::rawUint64(it->second); v && *v != 0) return *v;
  }
  return fallback;
}

}  // namespace tsb::device
