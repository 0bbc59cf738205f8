#include "text.hpp"

#include <cstring>

namespace sim {
namespace {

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
  return b;
}

int codePointToLatin5(char32_t cp) {
  for (const auto& t : kTurkish) {
    if (t.codePoint == cp) return t.byte;
  }
  if (cp < 0x100) {
    for (const auto& t : kTurkish) {
      if (t.byte == cp) return -1;  // Ð Ý Þ ð ý þ have no place in Latin-5
    }
    return static_cast<int>(cp);
  }
  return -1;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 sequence at `i`; advances `i`. Returns false for a broken sequence (i moves by one).
bool nextCodePoint(std::string_view s, std::size_t& i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  std::size_t len = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    ++i;
    return false;
  }
  if (i + len > s.size()) {
    ++i;
    return false;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return false;
  }
  i += len;
  return true;
}

bool isUtf8WithMultiByte(std::string_view s) {
  bool multi = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    if (!nextCodePoint(s, i, cp)) return false;
    multi = multi || cp >= 0x80;
  }
  return multi;
}

}  // namespace

std::string toLatin5(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    const int b = nextCodePoint(utf8, i, cp) ? codePointToLatin5(cp) : -1;
    out += b < 0 ? '?' : static_cast<char>(b);
  }
  return out;
}

std::string fromDeviceText(std::string_view bytes) {
  if (isUtf8WithMultiByte(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (const char c : bytes) appendUtf8(out, latin5ToCodePoint(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> readInputText(std::uint64_t pointer, std::size_t limit) {
  if (pointer == 0) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(pointer));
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
  return std::string(p, n < limit ? n + 1 : n);
}

bool writeText(std::uint64_t pointer, std::uint64_t size, std::string_view bytes) {
  if (pointer == 0) return false;
  auto* p = reinterpret_cast<char*>(static_cast<std::uintptr_t>(pointer));
  const std::size_t n = bytes.size() < size ? bytes.size() : static_cast<std::size_t>(size);
  std::memcpy(p, bytes.data(), n);
  if (n < size) p[n] = 0;
  return true;
}

template <class T>
bool writeValue(std::uint64_t pointer, T value) {
  if (pointer == 0) return false;
  std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(pointer)), &value, sizeof value);
  return true;
}
template bool writeValue<std::uint64_t>(std::uint64_t, std::uint64_t);
template bool writeValue<std::uint32_t>(std::uint64_t, std::uint32_t);
template bool writeValue<std::int32_t>(std::uint64_t, std::int32_t);
template bool writeValue<std::uint16_t>(std::uint64_t, std::uint16_t);

std::string lowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string slotHex(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "0x0000000000000000";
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
      if (chars == width) break;
      ++chars;
    }
  }
  return std::string(utf8.substr(0, i));
}

}  // namespace sim
