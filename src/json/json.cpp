/*
 * Reads JSON text strictly and writes values back as compact JSON. Each read puts a fresh parser
 * at the start of the text; it moves one cursor forward, keeps the first error, and must end with
 * finish(), or text after the value would go unnoticed. The same grammar code serves three
 * purposes: checking only, building a value, and recording where each top-level member or element
 * lies, so that a caller can interpret a piece later. Exact integers are read from such raw
 * pieces, because built values hold numbers as doubles. On the way out, values are appended
 * recursively to one string, into which already written fragments are copied unchanged.
 */
#include "json/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "util/strformat.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tsb::json {
namespace {

// Hostile input must not be able to exhaust the stack of the thread that reads it.
constexpr int kMaxDepth = 512;

// Binary subtype that marks an already written JSON fragment (see raw()).
constexpr std::uint64_t kRawFragmentSubtype = 0x7A;

// Only these four bytes are white space in JSON. A form feed or a non-breaking space is refused as
// an invalid character.
bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  const std::optional<unsigned> v = text::hexDigit(c);
  return v ? static_cast<int>(*v) : -1;
}

std::string_view trimWs(std::string_view s) {
  while (!s.empty() && isWs(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWs(s.back())) s.remove_suffix(1);
  return s;
}

// Makes one byte readable in an error message: a printable one stands in quotes, another is shown
// by its code, so a raw line feed appears as '\x0A' and cannot break the message's line.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  return format("'\\x%02X'", static_cast<unsigned>(u));
}

// Reads four hexadecimal digits at s[i]; -1 when they are not all there.
long hex4(std::string_view s, std::size_t i) {
  // The subtraction is unsigned, so i must not be past the end of s.
  if (s.size() - i < 4) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Resolves the escapes of a string literal that the parser has already checked (quotes included).
// Lone surrogate escapes and bytes that are not valid UTF-8 become U+FFFD.
std::string decodeChecked(std::string_view lit) {
  std::string out;
  const std::string_view s = lit.substr(1, lit.size() - 2);
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c != '\\') {
      const utf8::Decoded d = utf8::decode(s, i);
      if (d.valid) {
        out.append(s.substr(i, d.size));
      } else {
        utf8::append(out, utf8::kReplacement);
      }
      i += d.size;
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto cp = static_cast<char32_t>(hex4(s, i));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && s.size() - i >= 6 && s[i] == '\\' && s[i + 1] == 'u') {
          const long lo = hex4(s, i + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(lo - 0xDC00);
            i += 6;
          }
        }
        utf8::append(out, cp);  // a surrogate left alone here is written as U+FFFD
        break;
      }
      default: break;  // unreachable: the parser accepted only the escapes above
    }
  }
  return out;
}

// Reads a JSON number literal the parser has checked, the way a JavaScript or Go reader would: as the
// nearest 64-bit float. A magnitude beyond the float range is not a number the front end could have
// meant, so it fails; one too small to represent reads as zero.
std::optional<double> numberValue(std::string_view lit) {
  double v = 0;
  const auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (res.ec == std::errc() && res.ptr == lit.data() + lit.size()) return v;
  // Any other error, or a number that ends before the literal does, gives no value. Only out of
  // range needs the work below, since from_chars reports too large and too small with the same
  // code.
  if (res.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range either way: tell overflow from underflow by the decimal exponent of the first
  // significant digit.
  const std::size_t ePos = std::min(lit.find_first_of("eE"), lit.size());
  const std::string_view mantissa = lit.substr(lit[0] == '-' ? 1 : 0, ePos - (lit[0] == '-' ? 1 : 0));
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  // A mantissa of zeros is zero whatever its exponent says, and the lookup below needs a
  // significant digit to start from.
  if (first == std::string_view::npos) return lit[0] == '-' ? -0.0 : 0.0;
  // The power of ten of the first significant digit, before the written exponent is added. In
  // "123.4" point is 3 and first is 0, giving 2; in "0.001" point is 1 and first is 4, giving -3.
  // So "1e400" ends at 400 and fails, while "0.001e-400" ends at -403 and reads as zero.
  long magnitude = first < point ? static_cast<long>(point - first) - 1
                                 : -static_cast<long>(first - point);
  if (ePos < lit.size()) {
    std::string_view e = lit.substr(ePos + 1);
    const bool negative = e.front() == '-';
    if (e.front() == '-' || e.front() == '+') e.remove_prefix(1);
    long exp10 = 0;
    // The cap keeps an exponent of arbitrarily many digits from overflowing the long; it is far
    // beyond the range of a double, so the sign of the result is still decided correctly for
    // ordinary mantissas.
    for (char c : e) exp10 = std::min(exp10 * 10 + (c - '0'), 1000000L);
    magnitude += negative ? -exp10 : exp10;
  }
  if (magnitude > 0) return std::nullopt;
  return lit[0] == '-' ? -0.0 : 0.0;
}

// One strict RFC 8259 reader. It checks the grammar, reports each value's exact span and, when asked,
// builds the value; objects and arrays count against kMaxDepth.
class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text) {}

  // Reads one value at the current position (after white space). `out` may be null (only check).
  bool value(int depth, Value* out);
  // The top-level object's members, as raw spans; used by parseObjectRaw. With `out`, also its value.
  bool objectMembers(RawMembers& members, Value* out = nullptr);
  // The top-level array's elements, as raw spans; used by parseArrayRaw.
  bool arrayElements(std::vector<std::string_view>& elements);

  void skipWs() {
    while (pos_ < t_.size() && isWs(t_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= t_.size(); }
  // Does not check the bounds: callers test atEnd() first or already know that a byte is there.
  char peek() const { return t_[pos_]; }
  std::size_t pos() const { return pos_; }

  // Reports the byte at the cursor, or the end of the input when nothing is left, so a caller need
  // not tell the two apart. The cursor must still stand on the offending byte when this is called.
  bool failAt(std::string_view context) {
    if (atEnd()) return fail("unexpected end of JSON input");
    return fail(format("invalid character %s %s", quoteChar(peek()), context));
  }
  // The first message wins, since the innermost failure is the most exact. It returns false so
  // that a caller can report and give up in one statement.
  bool fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }
  const std::string& error() const { return error_; }

  // After the top-level value: only white space may follow.
  bool finish() {
    skipWs();
    if (!atEnd()) return failAt("after top-level value");
    return true;
  }

 private:
  bool string(std::string_view* lit);
  bool number(std::string_view* lit);
  bool literal(std::string_view word);
  bool object(int depth, Value* out, RawMembers* members);
  bool array(int depth, Value* out, std::vector<std::string_view>* elements);

  // A view, not a copy: the spans handed out point into the caller's text, which must outlive
  // them.
  std::string_view t_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Expects the cursor on the opening quote. The span it yields keeps both quotes and leaves escapes
// unresolved; decodeChecked() does that later, and only where the text is needed.
bool Parser::string(std::string_view* lit) {
  const std::size_t start = pos_;
  ++pos_;  // opening quote
  while (true) {
    if (atEnd()) return fail("unexpected end of JSON input");
    const auto c = static_cast<unsigned char>(peek());
    if (c == '"') {
      ++pos_;
      break;
    }
    // A control character must be escaped inside a string, so a raw line feed or tab ends the read
    // here.
    if (c < 0x20) return failAt("in string literal");
    if (c != '\\') {
      ++pos_;  // any other byte, valid UTF-8 or not: decoding replaces what is invalid
      continue;
    }
    ++pos_;
    if (atEnd()) return fail("unexpected end of JSON input");
    switch (peek()) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++pos_;
        break;
      case 'u':
        ++pos_;
        // All four digits are checked here, which is why hex4() cannot fail when the literal is
        // decoded.
        for (int k = 0; k < 4; ++k) {
          if (atEnd()) return fail("unexpected end of JSON input");
          if (hexValue(peek()) < 0) return failAt("in \\u hexadecimal character escape");
          ++pos_;
        }
        break;
      default:
        return failAt("in string escape code");
    }
  }
  if (lit) *lit = t_.substr(start, pos_ - start);
  return true;
}

// Expects a minus sign or a digit at the cursor. It stops at the first byte that cannot continue
// the number and leaves judging that byte to the caller.
bool Parser::number(std::string_view* lit) {
  const std::size_t start = pos_;
  if (peek() == '-') {
    ++pos_;
    if (atEnd() || !isDigit(peek())) return failAt("in numeric literal");
  }
  // After a leading zero no further integer digit is taken. "012" is thus read as "0", and the '1'
  // is then refused by whoever reads on, for instance by finish() as a character after the
  // top-level value.
  if (peek() == '0') {
    ++pos_;
  } else {
    while (!atEnd() && isDigit(peek())) ++pos_;
  }
  if (!atEnd() && peek() == '.') {
    ++pos_;
    if (atEnd() || !isDigit(peek())) return failAt("after decimal point in numeric literal");
    while (!atEnd() && isDigit(peek())) ++pos_;
  }
  if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
    ++pos_;
    if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
    if (atEnd() || !isDigit(peek())) return failAt("in exponent of numeric literal");
    while (!atEnd() && isDigit(peek())) ++pos_;
  }
  *lit = t_.substr(start, pos_ - start);
  return true;
}

bool Parser::literal(std::string_view word) {
  for (char c : word) {
    if (atEnd()) return fail("unexpected end of JSON input");
    if (peek() != c) return failAt(format("in literal %s (expecting %s)", word, quoteChar(c)));
    ++pos_;
  }
  return true;
}

// Chooses the reader by the first byte. Only objects and arrays recurse, each passing depth + 1 to
// what it holds; a scalar needs no depth check of its own.
bool Parser::value(int depth, Value* out) {
  skipWs();
  if (atEnd()) return fail("unexpected end of JSON input");
  switch (peek()) {
    case '{':
      return object(depth, out, nullptr);
    case '[':
      return array(depth, out, nullptr);
    case '"': {
      std::string_view lit;
      if (!string(&lit)) return false;
      if (out) *out = decodeChecked(lit);
      return true;
    }
    case 't':
      if (!literal("true")) return false;
      if (out) *out = true;
      return true;
    case 'f':
      if (!literal("false")) return false;
      if (out) *out = false;
      return true;
    case 'n':
      if (!literal("null")) return false;
      if (out) *out = nullptr;
      return true;
    default:
      break;
  }
  if (peek() == '-' || isDigit(peek())) {
    std::string_view lit;
    if (!number(&lit)) return false;
    // The range is tested only when a value is built. "1e999" therefore passes a check-only read
    // and fails here, a difference parseObjectWithValue() relies on.
    if (out) {
      // Integers become doubles too: 9007199254740993 is stored as 9007199254740992. Where the
      // exact integer matters, rawInt64() or rawUint64() must read the raw span.
      const auto d = numberValue(lit);
      if (!d) return fail(format("number %s out of range", lit));
      *out = *d;
    }
    return true;
  }
  return failAt("looking for beginning of value");
}

bool Parser::object(int depth, Value* out, RawMembers* members) {
  // The top level has depth 0, so 512 nested containers are accepted and the 513th is refused.
  if (depth >= kMaxDepth) return fail("exceeded max depth");
  ++pos_;  // '{'
  // Set before any member is read, so that "{}" gives an empty object and not null. After a
  // failure the value may be half filled, and callers drop it.
  if (out) *out = Value::object();
  skipWs();
  if (!atEnd() && peek() == '}') {
    ++pos_;
    return true;
  }
  while (true) {
    skipWs();
    if (atEnd() || peek() != '"') return failAt("looking for beginning of object key string");
    std::string_view keyLit;
    if (!string(&keyLit)) return false;
    skipWs();
    if (atEnd() || peek() != ':') return failAt("after object key");
    ++pos_;
    skipWs();
    // Taken after the white space, so the raw span begins with the value's first byte and ends
    // with its last.
    const std::size_t start = pos_;
    if (out) {
      Value member;
      if (!value(depth + 1, &member)) return false;
      (*out)[decodeChecked(keyLit)] = std::move(member);  // the last occurrence wins
    } else if (!value(depth + 1, nullptr)) {
      return false;
    }
    if (members) (*members)[decodeChecked(keyLit)] = t_.substr(start, pos_ - start);
    skipWs();
    if (atEnd()) return fail("unexpected end of JSON input");
    if (peek() == ',') {
      // The loop now demands another key, which is what refuses a trailing comma as in {"a":1,}.
      ++pos_;
      continue;
    }
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    return failAt("after object key:value pair");
  }
}

bool Parser::array(int depth, Value* out, std::vector<std::string_view>* elements) {
  if (depth >= kMaxDepth) return fail("exceeded max depth");
  ++pos_;  // '['
  if (out) *out = Value::array();
  skipWs();
  if (!atEnd() && peek() == ']') {
    ++pos_;
    return true;
  }
  while (true) {
    skipWs();
    const std::size_t start = pos_;
    if (out) {
      Value element;
      if (!value(depth + 1, &element)) return false;
      out->push_back(std::move(element));
    } else if (!value(depth + 1, nullptr)) {
      return false;
    }
    if (elements) elements->push_back(t_.substr(start, pos_ - start));
    skipWs();
    if (atEnd()) return fail("unexpected end of JSON input");
    if (peek() == ',') {
      // Another element must follow: in "[1,]" the next round finds ']' where a value should begin
      // and fails.
      ++pos_;
      continue;
    }
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    return failAt("after array element");
  }
}

bool Parser::objectMembers(RawMembers& members, Value* out) { return object(0, out, &members); }
bool Parser::arrayElements(std::vector<std::string_view>& elements) {
  return array(0, nullptr, &elements);
}

// Called only for a value that has passed the parser and is not null, so whatever is left for the
// default case is a number.
const char* kindName(char first) {
  switch (first) {
    case '{': return "an object";
    case '[': return "an array";
    case '"': return "a string";
    case 't': case 'f': return "a boolean";
    default: return "a number";
  }
}

// ---- Writer ----------------------------------------------------------------------------------------

// Shortest round-trip digits, laid out as JavaScript and Go do: plain notation from 1e-6 up to 1e21
// (padding with zeros rather than printing the float's exact binary expansion), an unpadded exponent
// outside it.
void writeNumber(std::string& out, double d) {
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. That
  // form takes at most 24 characters, so the buffer cannot run out.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-d.ddde+XX"
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // The digits without their point, to be placed anew: 1234.5 arrives as "1.2345e+03" and becomes
  // "12345" with exp10 = 3.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus sign, so the plus is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);

  const double a = std::fabs(d);
  // Zero is kept out of the exponent form, which its size would otherwise select. Outside the
  // plain range, 1.5e-7 is written from "15" and -7 as "1.5e-7".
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
    // Digits before the point. For 1234.5 that is 4 of 5, giving "1234.5"; for 1500 the digits
    // "15" are fewer than 4, so two zeros are added and no point is written.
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
  // Zeros between the point and the first digit: 0.00015 has the digits "15" and exp10 = -4, hence
  // three zeros.
  out.append(static_cast<std::size_t>(-exp10 - 1), '0');
  out += digits;
}

void writeValue(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        writeString(out, key);
        out += ':';
        writeValue(out, member);
      }
      out += '}';
      return;
    }
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        writeValue(out, element);
      }
      out += ']';
      return;
    }
    case Value::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      writeNumber(out, v.get<double>());
      return;
    case Value::value_t::binary: {
      const auto& bin = v.get_binary();
      // A fragment from raw() is copied as it stands, neither checked nor escaped. It must already
      // be one complete JSON value, or the whole output stops being JSON.
      if (bin.has_subtype() && bin.subtype() == kRawFragmentSubtype) {
        out.append(bin.begin(), bin.end());
        return;
      }
      out += "null";  // no other binary data is ever put into an answer
      return;
    }
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
  }
  out += "null";
}

}  // namespace

// ---- Readers ---------------------------------------------------------------------------------------

Result<RawMembers> parseObjectRaw(std::string_view text) {
  Parser p(text);
  p.skipWs();
  RawMembers members;
  if (!p.atEnd() && p.peek() == '{') {
    if (!p.objectMembers(members) || !p.finish()) return fail(p.error());
    return members;
  }
  // Anything but an object is still read to its end, so malformed text gets its syntax error and
  // only valid JSON of another kind gets the "expected" message. Null counts as an object without
  // members. Empty text fails in value(), before text[start] could be read.
  const std::size_t start = p.pos();
  if (!p.value(0, nullptr) || !p.finish()) return fail(p.error());
  if (text.substr(start, 4) == "null") return members;
  return fail(format("expected a JSON object, found %s", kindName(text[start])));
}

Result<ObjectRead> parseObjectWithValue(std::string_view text) {
  Parser p(text);
  p.skipWs();
  if (!p.atEnd() && p.peek() == '{') {
    // The usual case fills the spans and the value in one pass.
    ObjectRead read;
    Value v;
    if (p.objectMembers(read.members, &v) && p.finish()) {
      read.value = std::move(v);
      return read;
    }
  }
  // Not an object, or one the value reader refuses (a number beyond a 64-bit float) that may still be
  // read member by member: the two readers each on their own, as they would have been.
  Result<RawMembers> members = parseObjectRaw(text);
  // For {"a":1e999} the pass above fails, but this one does not build numbers and succeeds;
  // parseValue() then gives nothing, so the caller gets the members with an empty value. Text that
  // breaks the grammar fails here with its message.
  if (!members) return std::unexpected(members.error());
  return ObjectRead{std::move(*members), parseValue(text)};
}

Result<std::vector<std::string_view>> parseArrayRaw(std::string_view text) {
  Parser p(text);
  p.skipWs();
  std::vector<std::string_view> elements;
  if (!p.atEnd() && p.peek() == '[') {
    if (!p.arrayElements(elements) || !p.finish()) return fail(p.error());
    return elements;
  }
  const std::size_t start = p.pos();
  if (!p.value(0, nullptr) || !p.finish()) return fail(p.error());
  if (text.substr(start, 4) == "null") return elements;
  return fail(format("expected a JSON array, found %s", kindName(text[start])));
}

// For callers that need no reason: a syntax error, excess depth and a number out of range all give
// nullopt.
std::optional<Value> parseValue(std::string_view text) {
  Parser p(text);
  Value v;
  if (!p.value(0, &v) || !p.finish()) return std::nullopt;
  return v;
}

std::optional<std::string> decodeString(std::string_view raw) {
  raw = trimWs(raw);
  // With a quote in front, a successful read can only have produced a string, so the get below
  // cannot meet another type. Text after the closing quote is refused by finish().
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  Parser p(raw);
  Value v;
  if (!p.value(0, &v) || !p.finish()) return std::nullopt;
  return v.get<std::string>();
}

namespace {

// Plain integer syntax only: -?(0|[1-9][0-9]*). Yields the sign and the digits.
std::optional<std::pair<bool, std::string_view>> integerDigits(std::string_view raw) {
  raw = trimWs(raw);
  bool negative = false;
  if (!raw.empty() && raw.front() == '-') {
    negative = true;
    raw.remove_prefix(1);
  }
  // A minus sign on its own ends here.
  if (raw.empty()) return std::nullopt;
  for (char c : raw) {
    if (!isDigit(c)) return std::nullopt;
  }
  // "0" is an integer but "007" is not, as in JSON itself. The digit test above has also refused
  // "1.0" and "1e3", although their values are whole.
  if (raw.size() > 1 && raw.front() == '0') return std::nullopt;
  return std::pair{negative, raw};
}

}  // namespace

std::optional<std::int64_t> rawInt64(std::string_view raw) {
  const auto parts = integerDigits(raw);
  if (!parts) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] =
      std::from_chars(parts->second.data(), parts->second.data() + parts->second.size(), magnitude);
  // Digits beyond 64 bits are reported as out of range by from_chars and never wrap around.
  if (ec != std::errc()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!parts->first) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // The negative side reaches one further than the positive: 9223372036854775808 is allowed only
  // with a minus sign. Its magnitude does not fit an int64, so the minimum is returned directly
  // instead of being negated.
  if (magnitude > kMax + 1) return std::nullopt;
  if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> rawUint64(std::string_view raw) {
  const auto parts = integerDigits(raw);
  if (!parts) return std::nullopt;
  std::uint64_t value = 0;
  const auto [ptr, ec] =
      std::from_chars(parts->second.data(), parts->second.data() + parts->second.size(), value);
  if (ec != std::errc()) return std::nullopt;
  // "-0" is the integer 0; any other negative number is outside the unsigned range.
  if (parts->first && value != 0) return std::nullopt;
  return value;
}

bool isRawNull(std::string_view raw) { return trimWs(raw) == "null"; }

// ---- Writer ----------------------------------------------------------------------------------------

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Single-byte characters are handled here; longer sequences go to the UTF-8 decoder below,
    // which consumes a whole character at a time so that none is split.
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
        case '<': case '>': case '&':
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
      // Written as an escape, so invalid bytes never reach the output and the text stays valid
      // UTF-8.
      out += "\\ufffd";
    } else if (d.cp == 0x2028 || d.cp == 0x2029) {
      // Line separators end a JavaScript string literal in older engines.
      out += d.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out += '"';
}

std::string write(const Value& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

// Hides finished JSON in a binary value whose subtype writeValue() recognises, so it can sit
// inside a larger value without being parsed and written again.
Value raw(std::string jsonText) {
  return Value::binary(std::vector<std::uint8_t>(jsonText.begin(), jsonText.end()),
                       kRawFragmentSubtype);
}

RecordWriter& RecordWriter::add(std::string_view key, const Value& v) {
  // The value is turned into text at once, so later changes to it have no effect. Keys are not
  // compared: adding one twice writes it twice.
  members_.emplace_back(std::string(key), write(v));
  return *this;
}

RecordWriter& RecordWriter::addIfNotEmpty(std::string_view key, const std::string& text) {
  if (!text.empty()) add(key, Value(text));
  return *this;
}

// Joins the members in the order they were added. The stored values are already JSON, so only the
// keys are escaped here; with no members the result is "{}".
std::string RecordWriter::text() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, json] : members_) {
    if (!first) out += ',';
    first = false;
    writeString(out, key);
    out += ':';
    out += json;
  }
  out += '}';
  return out;
}

}  // namespace tsb::json
