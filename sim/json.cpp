/*
 * Wraps the JSON library so that malformed text and unsuitable numbers come back as an empty
 * optional instead of an exception or a wrapped value.
 */
#include "json.hpp"

#include <cerrno>
#include <cstdlib>

namespace sim {

std::optional<Json> parseJson(std::string_view utf8) {
  Json value = Json::parse(utf8.begin(), utf8.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
std::string dumpJson(const Json& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::optional<std::int64_t> intMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Comes first because is_number_integer() is true for unsigned values too, and reading 2^63 as
  // signed would give a negative number.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> u64Value(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // strtoull accepts a sign and would turn "-1" into 18446744073709551615, so signs are refused
    // before the call.
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') return std::nullopt;
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char* digits = s.c_str() + (hex ? 2 : 0);
    if (*digits == ' ' || *digits == '-' || *digits == '+') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(digits, &end, hex ? 16 : 10);
    // errno reports a value above 64 bits; the end check refuses "12a", and also "0x", which is
    // too short to count as hexadecimal and stops at the x.
    if (errno != 0 || end != s.c_str() + s.size()) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

}  // namespace sim
