#pragma once
// Text that came with a request, made safe for one log line.
#include <string>
#include <string_view>

namespace tsb {

// The text with every control character (below U+0020, and U+007F) written as \xNN in two lower-case hex
// digits: a line feed in a header or a name would otherwise start a forged log line of its own, and an
// escape byte would reach the operator's terminal.
inline std::string escapeControlChars(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
      continue;
    }
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace tsb
