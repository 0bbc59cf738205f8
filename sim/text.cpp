/*
 * Copies text and fixed-size values between std::string and memory addressed by 64-bit integers,
 * and converts between Latin-5 and UTF-8. Copying and converting are separate steps: the pointer
 * functions move raw bytes, while toLatin5 and fromDeviceText both convert through the one table
 * of Turkish letters. No state is kept between calls.
 */
#include "text.hpp"

#include <cstring>

#include "util/utf8.hpp"

namespace sim {
namespace {

namespace utf8 = tsb::utf8;

// The six places where Latin-5 differs from Latin-1: the Turkish letters.
struct Turkish {
  unsigned char byte;
  char32_t codePoint;
};
constexpr Turkish kTurkish[] = {
    {0xD0, U'\u011E'}, {0xDD, U'\u0130'}, {0xDE, U'\u015E'},  // Ğ İ Ş
    {0xF0, U'\u011F'}, {0xFD, U'\u0131'}, {0xFE, U'\u015F'},  // ğ ı ş
};

char32_t latin5ToCodePoint(unsigned char b) {
  for (const auto& t : kTurkish) {
    if (t.byte == b) return t.codePoint;
  }
  // Outside the table a Latin-5 byte equals its code point.
  return b;
}

int codePointToLatin5(char32_t cp) {
  for (const auto& t : kTurkish) {
    if (t.codePoint == cp) return t.byte;
  }
  if (cp < 0x100) {
    // The six byte values in the table stand for Turkish letters, so U+00D0 must not pass through
    // as 0xD0, which would read back as U+011E.
    for (const auto& t : kTurkish) {
      if (t.byte == cp) return -1;  // Ð Ý Þ ð ý þ have no place in Latin-5
    }
    return static_cast<int>(cp);
  }
  return -1;
}

bool isUtf8WithMultiByte(std::string_view s) {
  bool multi = false;
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::decode(s, i);
    if (!d.valid) return false;
    multi = multi || d.cp >= 0x80;
    i += d.size;
  }
  // Pure ASCII gives false, which costs nothing: those bytes convert to themselves.
  return multi;
}

}  // namespace

std::string toLatin5(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    const int b = d.valid ? codePointToLatin5(d.cp) : -1;
    out += b < 0 ? '?' : static_cast<char>(b);
    // A broken sequence also advances by the decoder's size, giving one '?' per step.
    i += d.size;
  }
  return out;
}

std::string fromDeviceText(std::string_view bytes) {
  if (isUtf8WithMultiByte(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (const char c : bytes) utf8::append(out, latin5ToCodePoint(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> readInputText(std::uint64_t pointer, std::size_t limit) {
  if (pointer == 0) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(pointer));
  // The zero must lie within the first `limit` bytes, so the longest accepted text has limit - 1.
  for (std::size_t n = 0; n < limit; ++n) {
    if (p[n] == 0) return std::string(p, n);
  }
  return std::nullopt;
}

std::string peekInputText(std::uint64_t pointer, std::size_t limit) {
  if (pointer == 0) return {};
  const auto* p = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(pointer));
  std::size_t n = 0;
  while (n < limit && p[n] != 0) ++n;
  // n stops on the zero when one was found, so n + 1 keeps it; at the limit there is none to
  // include.
  return std::string(p, n < limit ? n + 1 : n);
}

bool writeText(std::uint64_t pointer, std::uint64_t size, std::string_view bytes) {
  if (pointer == 0) return false;
  auto* p = reinterpret_cast<char*>(static_cast<std::uintptr_t>(pointer));
  const std::size_t n = bytes.size() < size ? bytes.size() : static_cast<std::size_t>(size);
  std::memcpy(p, bytes.data(), n);
  // A text that fills the buffer exactly, or is cut to it, gets no closing zero: "ABCD" in 4 bytes
  // leaves none.
  if (n < size) p[n] = 0;
  return true;
}

template <class T>
bool writeValue(std::uint64_t pointer, T value) {
  if (pointer == 0) return false;
  // memcpy lets the target address be unaligned.
  std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(pointer)), &value, sizeof value);
  return true;
}
// The template's body is visible only here, so a further type needs its own instantiation to link.
template bool writeValue<std::uint64_t>(std::uint64_t, std::uint64_t);
template bool writeValue<std::uint32_t>(std::uint64_t, std::uint32_t);
template bool writeValue<std::int32_t>(std::uint64_t, std::int32_t);
template bool writeValue<std::uint16_t>(std::uint64_t, std::uint16_t);

std::string slotHex(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "0x0000000000000000";
  // Fills from the last digit backwards, one nibble at a time, leaving the "0x" at positions 0 and
  // 1.
  for (int i = 17; i >= 2; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kDigits[value & 0x0F];
  return out;
}

std::size_t displayWidth(std::string_view utf8) {
  std::size_t n = 0;
  for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string takeChars(std::string_view utf8, std::size_t width) {
  std::size_t chars = 0;
  std::size_t i = 0;
  for (; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      // Stops at the next character's lead byte, so the last character kept has all its bytes:
      // "ğa" at width 1 gives two bytes.
      if (chars == width) break;
      ++chars;
    }
  }
  return std::string(utf8.substr(0, i));
}

}  // namespace sim
