/*
 * Expands printf-like templates from a list of typed arguments. formatv scans the template once,
 * takes the next argument for each verb except %%, turns it into text through hexOf or plain, and
 * pads that to the width. The argument's stored type decides how it is read, so %d with a text
 * argument prints the text.
 */
#include "util/strformat.hpp"

#include <charconv>
#include <cstdio>

namespace tsb {
namespace {

std::string toHex(std::uint64_t v, bool upper) {
  // A 64-bit value needs at most 16 hex digits; to_chars adds no terminator, so res.ptr marks the
  // end.
  char buf[17];
  auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
  std::string out(buf, res.ptr);
  if (upper) {
    for (char& c : out) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

std::string plain(const FmtArg& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          auto res = std::to_chars(buf, buf + sizeof buf, v);
          return std::string(buf, res.ptr);
        } else {
          return std::to_string(v);
        }
      },
      a.value);
}

std::string hexOf(const FmtArg& a, bool upper) {
  if (const auto* u = std::get_if<std::uint64_t>(&a.value)) return toHex(*u, upper);
  if (const auto* i = std::get_if<std::int64_t>(&a.value)) {
    // Subtracting in unsigned arithmetic also covers the smallest int64, whose magnitude has no
    // signed form; -255 gives "-ff".
    if (*i < 0) return "-" + toHex(0 - static_cast<std::uint64_t>(*i), upper);
    return toHex(static_cast<std::uint64_t>(*i), upper);
  }
  if (const auto* s = std::get_if<std::string>(&a.value)) {
    std::string out;
    for (unsigned char c : *s) {
      std::string h = toHex(c, upper);
      // toHex drops leading zeros, so bytes below 0x10 get one back: a line feed followed by "A"
      // gives "0a41".
      if (h.size() < 2) out += '0';
      out += h;
    }
    return out;
  }
  return plain(a);
}

}  // namespace

std::string formatv(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    std::size_t j = i + 1;
    if (fmt[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    bool zero = false;
    if (fmt[j] == '0') {
      zero = true;
      ++j;
    }
    std::size_t width = 0;
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
      width = width * 10 + static_cast<std::size_t>(fmt[j] - '0');
      ++j;
    }
    // A template ending before its verb, such as "%08", is copied as it stands and takes no
    // argument.
    if (j >= fmt.size()) {
      out.append(fmt.substr(i));
      break;
    }
    char verb = fmt[j];
    i = j;
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& arg = args[next++];
    std::string text;
    switch (verb) {
      case 'x': text = hexOf(arg, false); break;
      case 'X': text = hexOf(arg, true); break;
      default: text = plain(arg); break;  // s, d, t, v and anything else
    }
    if (text.size() < width) {
      std::size_t pad = width - text.size();
      // Zeros go behind the sign: -255 under "%06x" becomes "-000ff".
      if (zero && !text.empty() && text[0] == '-') {
        text.insert(1, pad, '0');
      } else {
        text.insert(0, pad, zero ? '0' : ' ');
      }
    }
    out += text;
  }
  return out;
}

// The width covers the digits only, not the literal 0x: 31 gives "0x0000001F".
std::string hex8(std::uint32_t v) { return format("0x%08X", v); }
std::string hex16(std::uint64_t v) { return format("0x%016X", v); }

}  // namespace tsb
