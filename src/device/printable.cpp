#include "device/printable.hpp"

#include "device/device_text.hpp"
#include "json/json.hpp"
#include "util/strformat.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tsb::device {
namespace {

bool isSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// Four hexadecimal digits at s[i]; nullopt when they are not all there.
std::optional<char32_t> hex4(std::string_view s, std::size_t i) {
  if (i > s.size() || s.size() - i < 4) return std::nullopt;
  char32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::optional<unsigned> h = text::hexDigit(s[i + k]);
    if (!h) return std::nullopt;
    v = v * 16 + *h;
  }
  return v;
}

std::string shown(char32_t cp) {
  std::string c;
  utf8::append(c, cp);
  return format("\"%s\" (U+%04X) %s", c, static_cast<std::uint32_t>(cp), kCannotPrint);
}

// The first thing in the contents of a string literal (between its quotation marks) that the register
// cannot print; nullopt when it can print all of it.
std::optional<std::string> firstInString(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      if (s[i + 1] != 'u') {
        i += 2;  // \" \\ \/ \b \f \n \r \t: ASCII
        continue;
      }
      const std::optional<char32_t> first = hex4(s, i + 2);
      if (!first) return std::nullopt;
      char32_t cp = *first;
      i += 6;
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
        if (const std::optional<char32_t> low = hex4(s, i + 2); low && *low >= 0xDC00 && *low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          i += 6;
        }
      }
      // A surrogate left alone names no character: a JSON reader makes U+FFFD of it.
      if (isSurrogate(cp)) {
        return format("\"\\u%04x\" (U+%04X) %s", static_cast<std::uint32_t>(cp), static_cast<std::uint32_t>(cp),
                      kCannotPrint);
      }
      if (cp == 0) return std::string(kNulCharacter);
      if (!inLatin5(cp)) return shown(cp);
      continue;
    }
    const utf8::Decoded d = utf8::decode(s, i);
    if (!d.valid) {
      return format("byte 0x%02X is not UTF-8 and %s", static_cast<unsigned>(static_cast<unsigned char>(s[i])),
                    kCannotPrint);
    }
    if (!inLatin5(d.cp)) return shown(d.cp);
    i += d.size;
  }
  return std::nullopt;
}

// Where the walk stands in one object or array.
struct Frame {
  bool object;
  bool atName = true;     // object: the next string is a member's name
  std::string name;       // object: the member whose value is being read
  std::size_t index = 0;  // array: the element being read
};

Unprintable at(const std::vector<Frame>& frames, bool inName, std::string why) {
  Unprintable u;
  u.why = std::move(why);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const Frame& f = frames[k];
    if (!f.object) {
      u.path += format("[%d]", f.index);
    } else if (!(inName && k + 1 == frames.size())) {
      u.path += "." + f.name;
      u.names.push_back(f.name);
    }
  }
  return u;
}

}  // namespace

std::optional<Unprintable> firstUnprintable(std::string_view raw) {
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (c == '{' || c == '[') {
      frames.push_back(Frame{.object = c == '{'});
      ++i;
    } else if (c == '}' || c == ']') {
      if (!frames.empty()) frames.pop_back();
      ++i;
    } else if (c == ',' && !frames.empty()) {
      Frame& f = frames.back();
      if (f.object) {
        f.atName = true;
      } else {
        ++f.index;
      }
      ++i;
    } else if (c == ':' && !frames.empty()) {
      frames.back().atName = false;
      ++i;
    } else if (c == '"') {
      std::size_t end = i + 1;
      while (end < raw.size() && raw[end] != '"') end += raw[end] == '\\' ? 2 : 1;
      if (end >= raw.size()) end = raw.size();
      const std::string_view contents = raw.substr(i + 1, end - i - 1);
      const bool inName = !frames.empty() && frames.back().object && frames.back().atName;
      if (std::optional<std::string> why = firstInString(contents)) return at(frames, inName, std::move(*why));
      if (inName) frames.back().name = json::decodeString(raw.substr(i, end + 1 - i)).value_or(std::string());
      i = end + 1;
    } else {
      ++i;  // white space, numbers, true, false, null
    }
  }
  return std::nullopt;
}

}  // namespace tsb::device
