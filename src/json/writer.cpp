/*
 * Turns JSON values into compact text by appending to one growing string. writeValue walks a value
 * recursively and hands strings to writeString and floats to writeNumber; write and writeMasked
 * differ only in whether they pass a Masking down that walk. The builders turn each value into
 * text as soon as it is added and keep just that text, which writeMembers later joins with the
 * names. Text that is already JSON is copied in unescaped, so a Fragment must hold a valid value
 * before it gets there.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "json/reader.hpp"
#include "util/utf8.hpp"

namespace tsb::json {
namespace {

// Shortest round-trip digits, laid out as JavaScript and Go do: plain notation from 1e-6 up to 1e21
// (padding with zeros rather than printing the float's exact binary expansion), an unpadded exponent
// outside it.
void writeNumber(std::string& out, double d) {
  // JSON has no form for NaN or the infinities, and the digit handling below needs a real
  // exponent.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-d.ddde+XX"
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // from_chars accepts a minus sign but no plus, so a plus is skipped along with the "e" while a
  // minus is left in place.
  int exp10 = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);

  const double a = std::fabs(d);
  // Zero is kept out of this branch, as it is below 1e-6 but must print as 0. For 1e-7, to_chars
  // gives "1e-07", and going through an int drops the padding to give "1e-7".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp10 < 0 ? "e-" : "e+";
    out += std::to_string(exp10 < 0 ? -exp10 : exp10);
    return;
  }
  if (exp10 >= 0) {
    // intLen is the number of digits before the decimal point. 1500 has digits "15" and exponent
    // 3, so intLen is 4 and two zeros are appended; 12.5 has "125" and exponent 1, so the point
    // goes after "12".
    const auto intLen = static_cast<std::size_t>(exp10) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out += '.';
      out.append(digits, intLen);
    }
    return;
  }
  out += "0.";
  // 0.00125 has digits "125" and exponent -3, so two zeros follow the point.
  out.append(static_cast<std::size_t>(-exp10 - 1), '0');
  out += digits;
}

// What writeMasked hides and where it stops; none for write().
struct Masking {
  bool (*hide)(std::string_view name);
  std::string_view replacement;
  // Compared with the output length only before a member or element begins, so one long string can
  // run past it.
  std::size_t stopAfter;
};

// Recurses once per nesting level, so stack use grows with the depth of the value.
void writeValue(std::string& out, const Value& v, const Masking* mask = nullptr) {
  switch (v.type()) {
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (mask != nullptr && out.size() > mask->stopAfter) return;
        if (!first) out += ',';
        first = false;
        writeString(out, key);
        out += ':';
        // A hidden member's value is never visited, so nothing nested in it reaches the output.
        if (mask != nullptr && mask->hide(key)) {
          writeString(out, mask->replacement);
        } else {
          writeValue(out, member, mask);
        }
      }
      out += '}';
      return;
    }
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (mask != nullptr && out.size() > mask->stopAfter) return;
        if (!first) out += ',';
        first = false;
        // Elements have no name to test, but the mask is passed on for objects inside the array.
        writeValue(out, element, mask);
      }
      out += ']';
      return;
    }
    case Value::value_t::string: writeString(out, v.get_ref<const std::string&>()); return;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Value::value_t::number_float: writeNumber(out, v.get<double>()); return;
    case Value::value_t::binary:  // never put into an answer; written as null rather than as invalid text
    case Value::value_t::null:
    case Value::value_t::discarded: out += "null"; return;
  }
  out += "null";
}

// An object from its members' names and written values, in the order the range holds them.
template <typename Members>
std::string writeMembers(const Members& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, json] : members) {
    if (!first) out += ',';
    first = false;
    writeString(out, key);
    out += ':';
    out += json;
  }
  out += '}';
  return out;
}

}  // namespace

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Characters that stand for themselves are copied a run at a time.
  const auto plain = [](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  };
  // The header has no increment: each path through the body must advance i itself.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain(c)) {
      std::size_t end = i + 1;
      while (end < s.size() && plain(static_cast<unsigned char>(s[end]))) ++end;
      out.append(s, i, end - i);
      i = end;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        // Escaped so an answer can never be read as markup when embedded in a page.
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decode(s, i);
    if (!d.valid) {
      out += "\\ufffd";
    } else if (d.cp == 0x2028 || d.cp == 0x2029) {
      // Line separators end a JavaScript string literal in older engines.
      out += d.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    // Invalid input advances by d.size too, so decode must report at least one byte there or the
    // loop would never end.
    i += d.size;
  }
  out += '"';
}

std::string write(const Value& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

std::string writeMasked(const Value& v, bool (*hide)(std::string_view name), std::string_view replacement,
                        std::size_t stopAfter) {
  const Masking mask{hide, replacement, stopAfter};
  std::string out;
  writeValue(out, v, &mask);
  return out;
}

std::optional<Fragment> Fragment::fromText(std::string text) {
  // The parsed value serves only as a check and is dropped; the text is kept as given, including
  // white space and number spelling.
  if (!parseValue(text)) return std::nullopt;
  return Fragment(std::move(text));
}

// Names are not compared, so adding one twice writes it twice.
RecordWriter& RecordWriter::add(std::string_view key, const Value& v) {
  members_.emplace_back(std::string(key), write(v));
  return *this;
}

RecordWriter& RecordWriter::addIfNotEmpty(std::string_view key, const std::string& text) {
  if (!text.empty()) add(key, Value(text));
  return *this;
}

std::string RecordWriter::text() const { return writeMembers(members_); }

ObjectWriter& ObjectWriter::add(std::string_view key, const Value& v) {
  // The map's string comparison orders bytes as unsigned, which gives the ascending byte order
  // when the members are written.
  members_.insert_or_assign(std::string(key), write(v));
  return *this;
}

ObjectWriter& ObjectWriter::add(std::string_view key, const Fragment& f) {
  members_.insert_or_assign(std::string(key), f.text());
  return *this;
}

std::string ObjectWriter::text() const { return writeMembers(members_); }

// An empty span gives "[]".
Fragment writeArray(std::span<const Fragment> elements) {
  std::string out = "[";
  bool first = true;
  for (const Fragment& element : elements) {
    if (!first) out += ',';
    first = false;
    out += element.text();
  }
  out += ']';
  return Fragment(std::move(out));
}

}  // namespace tsb::json
