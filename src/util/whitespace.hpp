#pragma once
// Unicode white space, for texts that operators write by hand (the vendor's connection file, member
// names in request bodies) and that are trimmed before use.
#include <cstddef>
#include <string_view>

#include "util/utf8.hpp"

namespace tsb::utf8 {

// The white space of Unicode (property White_Space).
inline bool isSpace(char32_t cp) {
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

// The text without leading and trailing Unicode white space; an invalid byte is never white space.
inline std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decode(s, begin);
    if (!d.valid || !isSpace(d.cp)) break;
    begin += d.size;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the lead byte of the last sequence (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decode(s, start);
    if (!d.valid || start + d.size != end || !isSpace(d.cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace tsb::utf8
