#pragma once
// Small text helpers for names that are matched rather than shown: export names, signatures, member names,
// header words. Trimming takes Unicode white space; lower-casing follows Unicode as far as it can matter for
// an ASCII name, so a name spelled with a letter whose lower case is ASCII finds the same entry.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace tsb::text {

// ASCII letters, plus the two non-ASCII letters whose lower case is ASCII (U+0130 and the Kelvin sign
// U+212A). Everything else is kept as it is, so it can never match an ASCII name.
inline std::string lowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded r = utf8::decode(s, i);
    if (r.valid && r.cp == 0x130) {
      out += 'i';
    } else if (r.valid && r.cp == 0x212A) {
      out += 'k';
    } else if (r.size == 1 && s[i] >= 'A' && s[i] <= 'Z') {
      out += static_cast<char>(s[i] - 'A' + 'a');
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

// Only the ASCII letters lower-cased, for texts whose grammar is ASCII (HTTP tokens, file extensions,
// hexadecimal digits).
inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The white space of Unicode (property White_Space).
inline bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The text without leading and trailing Unicode white space, for texts that operators write by hand (the
// vendor's connection file, member names in request bodies); an invalid byte is never white space.
inline std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const utf8::Decoded d = utf8::decode(s, begin);
    if (!d.valid || !isUnicodeSpace(d.cp)) break;
    begin += d.size;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the lead byte of the last sequence (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const utf8::Decoded d = utf8::decode(s, start);
    if (!d.valid || start + d.size != end || !isUnicodeSpace(d.cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Whether the name, lower-cased for matching, contains the already lower-case word.
inline bool lowerContains(std::string_view name, std::string_view loweredWord) {
  return lowerForMatch(name).find(loweredWord) != std::string::npos;
}

// Each byte as two lower-case hex digits.
inline std::string lowerHex(std::string_view bytes) {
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

// The value of one hexadecimal digit; nullopt for any other character.
inline std::optional<unsigned> hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// A character of a URL scheme: a letter first, then letters, digits, "+", "-" and ".".
inline bool isSchemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace tsb::text
