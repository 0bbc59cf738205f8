#include "device/device_text.hpp"

#include <cstring>
#include <optional>

#include "util/utf8.hpp"

namespace tsb::device {
namespace {

// ISO-8859-9 is ISO-8859-1 with six Turkish letters in place of Icelandic ones.
struct TurkishLetter {
  std::uint8_t byte;
  char32_t cp;
};
constexpr TurkishLetter kTurkish[] = {
    {0xD0, 0x011E},  // Ğ
    {0xDD, 0x0130},  // İ
    {0xDE, 0x015E},  // Ş
    {0xF0, 0x011F},  // ğ
    {0xFD, 0x0131},  // ı
    {0xFE, 0x015F},  // ş
};

char32_t toCodePoint(std::uint8_t b) {
  for (const auto& t : kTurkish) {
    if (t.byte == b) return t.cp;
  }
  return b;
}

std::optional<std::uint8_t> toLatin5(char32_t cp) {
  for (const auto& t : kTurkish) {
    if (t.cp == cp) return t.byte;
    if (t.byte == cp) return std::nullopt;  // the Icelandic letter that Ğ İ Ş ğ ı ş replaced
  }
  if (cp <= 0xFF) return static_cast<std::uint8_t>(cp);
  return std::nullopt;
}

}  // namespace

bool inLatin5(char32_t cp) { return toLatin5(cp).has_value(); }

Bytes toBytes(std::string_view utf8Text) {
  Bytes out;
  out.reserve(utf8Text.size() + 1);
  for (std::size_t i = 0; i < utf8Text.size();) {
    if (static_cast<unsigned char>(utf8Text[i]) < 0x80) {
      out.push_back(static_cast<std::uint8_t>(utf8Text[i++]));
      continue;
    }
    const utf8::Decoded d = utf8::decode(utf8Text, i);
    const auto b = d.valid ? toLatin5(d.cp) : std::nullopt;
    if (!b) {
      // The device gets the text as it came rather than a half-converted one.
      out.assign(utf8Text.begin(), utf8Text.end());
      break;
    }
    out.push_back(*b);
    i += d.size;
  }
  out.push_back(0);
  return out;
}

std::string fromBytes(std::span<const std::uint8_t> area) {
  if (area.empty()) return {};
  // The text ends at the first zero byte.
  const void* const zero = std::memchr(area.data(), 0, area.size());
  const std::size_t length =
      zero == nullptr ? area.size() : static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - area.data());
  std::string out;
  out.reserve(length);
  for (const std::uint8_t b : area.first(length)) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      utf8::append(out, toCodePoint(b));
    }
  }
  return out;
}

}  // namespace tsb::device
