#include "logging/log_text.hpp"

#include "util/utf8.hpp"

namespace tsb::logging {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A byte that can start neither a control nor one of the line breaks below.
bool isPlain(unsigned char c) { return !isControl(c) && c != 0xC2 && c != 0xE2; }

}  // namespace

std::string escapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Plain bytes are copied a run at a time.
    if (isPlain(c)) {
      std::size_t end = i + 1;
      while (end < text.size() && isPlain(static_cast<unsigned char>(text[end]))) ++end;
      out.append(text, i, end - i);
      i = end - 1;
      continue;
    }
    // The three line breaks of Unicode beyond ASCII: NEL (C2 85), LINE SEPARATOR (E2 80 A8) and PARAGRAPH
    // SEPARATOR (E2 80 A9). Some viewers start a new line at each.
    if (c == 0xC2 && text.substr(i + 1, 1) == "\x85") {
      out += "\\u0085";
      i += 1;
      continue;
    }
    if (c == 0xE2 && (text.substr(i + 1, 2) == "\x80\xA8" || text.substr(i + 1, 2) == "\x80\xA9")) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    if (!isControl(c)) {
      out += text[i];
      continue;
    }
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string callLabel(std::string_view exportName, std::string_view signature) {
  return escapeControls(exportName) + " [" + escapeControls(signature) + "]";
}

std::string cutToChars(std::string_view text, std::size_t limit) {
  // Find where the first character past the limit begins; a text that has none is short enough.
  std::size_t cutAt = text.size();
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += utf8::decode(text, i).size, ++count) {
    if (count == limit) {
      cutAt = i;
      break;
    }
  }
  if (cutAt == text.size()) return std::string(text);

  std::string out;
  out.reserve(cutAt + kEllipsis.size() + 64);
  for (std::size_t i = 0; i < cutAt;) {
    const utf8::Decoded r = utf8::decode(text, i);
    if (r.valid) {
      out.append(text.substr(i, r.size));
    } else {
      utf8::append(out, utf8::kReplacement);
    }
    i += r.size;
  }
  out.append(kEllipsis);
  return out;
}

std::string cutToBytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Whole sequences only: an invalid byte stands alone, so stepping by what decode takes never splits a
  // valid character.
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + utf8::decode(text, end).size;
    if (next > limit) break;
    end = next;
  }
  std::string out;
  out.reserve(end + kEllipsis.size());
  out.append(text.substr(0, end));
  out.append(kEllipsis);
  return out;
}

}  // namespace tsb::logging
