// One parser template reads both grammars (request bodies and documents), so that the two cannot drift
// apart; with the readers built on it, the file runs past the usual length.
#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "util/strformat.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tsb::json {
namespace {

// Hostile input must not be able to exhaust the stack of the thread that reads it.
constexpr int kMaxDepth = 512;

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimWs(std::string_view s) {
  while (!s.empty() && isWs(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWs(s.back())) s.remove_suffix(1);
  return s;
}

std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  return format("'\\x%02X'", static_cast<unsigned>(u));
}

// Reads four hexadecimal digits at s[i]; -1 when they are not all there.
long hex4(std::string_view s, std::size_t i) {
  if (s.size() - i < 4) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::optional<unsigned> h = text::hexDigit(s[i + k]);
    if (!h) return -1;
    v = v * 16 + static_cast<long>(*h);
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
  if (res.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range either way: tell overflow from underflow by the decimal exponent of the first
  // significant digit.
  const std::size_t ePos = std::min(lit.find_first_of("eE"), lit.size());
  const std::string_view mantissa = lit.substr(lit[0] == '-' ? 1 : 0, ePos - (lit[0] == '-' ? 1 : 0));
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return lit[0] == '-' ? -0.0 : 0.0;
  long magnitude = first < point ? static_cast<long>(point - first) - 1 : -static_cast<long>(first - point);
  if (ePos < lit.size()) {
    std::string_view e = lit.substr(ePos + 1);
    const bool negative = e.front() == '-';
    if (e.front() == '-' || e.front() == '+') e.remove_prefix(1);
    long exp10 = 0;
    for (char c : e) exp10 = std::min(exp10 * 10 + (c - '0'), 1000000L);
    magnitude += negative ? -exp10 : exp10;
  }
  if (magnitude > 0) return std::nullopt;
  return lit[0] == '-' ? -0.0 : 0.0;
}

// Where in the grammar a document reader was when it met a fault, and what it expected there.
enum class Where { Value, ObjectKey, ObjectSeparator, Object, Array, End };

const char* whereName(Where w) {
  switch (w) {
    case Where::ObjectKey: return "object key";
    case Where::ObjectSeparator: return "object separator";
    case Where::Object: return "object";
    case Where::Array: return "array";
    case Where::Value:
    case Where::End: break;
  }
  return "value";
}

const char* expectedName(Where w) {
  switch (w) {
    case Where::Value: return "'[', '{', or a literal";
    case Where::ObjectKey: return "string literal";
    case Where::ObjectSeparator: return "':'";
    case Where::Object: return "'}'";
    case Where::Array: return "']'";
    case Where::End: break;
  }
  return "end of input";
}

// How a document reader names a control character that stands unescaped in a string.
std::string controlCharacterMessage(unsigned char c) {
  static constexpr const char* kNames[32] = {
      "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT", "LF",  "VT",  "FF", "CR", "SO", "SI",
      "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"};
  std::string msg = format("invalid string: control character U+%04X (%s) must be escaped to \\u%04X", c, kNames[c], c);
  switch (c) {
    case '\b': msg += " or \\b"; break;
    case '\t': msg += " or \\t"; break;
    case '\n': msg += " or \\n"; break;
    case '\f': msg += " or \\f"; break;
    case '\r': msg += " or \\r"; break;
    default: break;
  }
  return msg;
}

// One strict RFC 8259 reader. It checks the grammar, reports each value's exact span and, when asked,
// builds the value; objects and arrays count against kMaxDepth.
//
// Request bodies are read into Value with short reasons ("invalid character 'x' after top-level value").
// A document (V = Document) is read more strictly, for a person who must find the fault in a file: strings
// must be valid UTF-8 with paired surrogates, numbers keep their integer kind, and a failure names its line
// and column, where it was in the grammar, the text read since the start of the last string or number token
// (or of the input) through the faulty byte, and what was expected.
template <class V>
class Parser {
 public:
  static constexpr bool kDocument = std::is_same_v<V, Document>;

  explicit Parser(std::string_view text) : t_(text) {}

  // Reads one value at the current position (after white space). `out` may be null (only check).
  bool value(int depth, V* out);
  // The top-level object's members, as raw spans; used by parseObjectRaw. With `out`, also its value; with
  // `arrays`, also the members of each array member's elements.
  bool objectMembers(RawMembers& members, V* out = nullptr, RawArrays* arrays = nullptr,
                     RepeatedNames* repeated = nullptr);
  // The top-level array's elements, as raw spans; used by parseArrayRaw.
  bool arrayElements(std::vector<std::string_view>& elements);

  void skipWs() {
    while (pos_ < t_.size() && isWs(t_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= t_.size(); }
  char peek() const { return t_[pos_]; }
  std::size_t pos() const { return pos_; }

  bool failAt(std::string_view context) {
    if (atEnd()) return fail("unexpected end of JSON input");
    return fail(format("invalid character %s %s", quoteChar(peek()), context));
  }
  bool fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }
  const std::string& error() const { return error_; }

  // After the top-level value: only white space may follow.
  bool finish() {
    skipWs();
    if (!atEnd()) return unexpected(Where::End, "after top-level value");
    return true;
  }

 private:
  bool string(std::string_view* lit);
  bool number(std::string_view* lit);
  bool literal(std::string_view word);
  bool object(int depth, V* out, RawMembers* members, RawArrays* arrays = nullptr, RepeatedNames* repeated = nullptr);
  bool array(int depth, V* out, std::vector<std::string_view>* elements, RawElements* elementMembers = nullptr);
  bool number(std::string_view lit, V* out);
  bool utf8Sequence();
  bool surrogateEscape(char32_t first);

  // A fault inside one token at byte `at` (t_.size() for the end of the input). Request bodies fail
  // with `brief`; a document keeps `detail` until located() knows where in the grammar it happened.
  bool lexFail(std::size_t at, std::string_view brief, std::string detail) {
    if constexpr (kDocument) {
      lexAt_ = at;
      lexDetail_ = std::move(detail);
      return false;
    } else {
      pos_ = at;
      return failAt(brief);
    }
  }
  // The document text of the fault kept by lexFail, met at grammar position `w`.
  bool located(Where w);
  // A token at the current position that does not belong there (request bodies: `context` of the
  // brief text).
  bool unexpected(Where w, std::string_view context);
  std::string position(std::size_t consumed, bool endRead, bool numberBeforeNewline = false) const;

  std::string_view t_;
  std::size_t pos_ = 0;
  std::string error_;
  std::size_t tokenStart_ = 0;  // where the last string or number token began
  std::size_t lexAt_ = 0;
  std::string lexDetail_;
};

template <class V>
std::string Parser<V>::position(std::size_t consumed, bool endRead, bool numberBeforeNewline) const {
  const std::string_view read = t_.substr(0, consumed);
  const auto line = static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n')) + 1;
  const std::size_t lineStart = read.rfind('\n') == std::string_view::npos ? 0 : read.rfind('\n') + 1;
  // A number is only known to end when the byte after it has been looked at; a line feed looked at and
  // given back leaves the column at 0.
  const std::size_t column = numberBeforeNewline ? 0 : consumed - lineStart + (endRead ? 1 : 0);
  return format("line %d, column %d: ", line, column);
}

template <class V>
bool Parser<V>::located(Where w) {
  if constexpr (kDocument) {
    const bool endRead = lexAt_ >= t_.size();
    const std::size_t consumed = endRead ? t_.size() : lexAt_ + 1;
    std::string lastRead;
    for (char c : t_.substr(tokenStart_, consumed - tokenStart_)) {
      if (static_cast<unsigned char>(c) <= 0x1F) {
        lastRead += format("<U+%04X>", static_cast<unsigned>(c));
      } else {
        lastRead += c;
      }
    }
    std::string msg = position(consumed, endRead) + "syntax error while parsing " + whereName(w) + " - " + lexDetail_ +
                      "; last read: '" + lastRead + "'";
    if (w != Where::Value) msg += std::string("; expected ") + expectedName(w);
    return fail(std::move(msg));
  } else {
    (void)w;
    return false;
  }
}

template <class V>
bool Parser<V>::unexpected(Where w, std::string_view context) {
  if constexpr (!kDocument) {
    (void)w;
    return failAt(context);
  } else {
    std::string token;
    std::size_t consumed = pos_ + 1;
    bool endRead = false;
    bool numberBeforeNewline = false;
    if (atEnd()) {
      token = "end of input";
      consumed = t_.size();
      endRead = true;
    } else {
      switch (peek()) {
        case '\0':
          // The byte that ends a C string reads as the end of the input, but is not one: it is refused
          // even where the input may end.
          if (w == Where::End) {
            lexFail(pos_, "", "invalid literal");
            return located(w);
          }
          token = "end of input";
          break;
        case '{':
        case '}':
        case '[':
        case ']':
        case ':':
        case ',': token = std::string("'") + peek() + "'"; break;
        case '"':
          if (!string(nullptr)) return located(w);
          token = "string literal";
          consumed = pos_;
          break;
        case 't':
        case 'f':
        case 'n': {
          const std::string_view word = peek() == 't' ? "true" : peek() == 'f' ? "false" : "null";
          if (!literal(word)) return located(w);
          token = std::string(word) + " literal";
          consumed = pos_;
          break;
        }
        default:
          if (peek() == '-' || isDigit(peek())) {
            std::string_view lit;
            if (!number(&lit)) return located(w);
            token = "number literal";
            consumed = pos_;
            numberBeforeNewline = !atEnd() && peek() == '\n';
            break;
          }
          lexFail(pos_, "", "invalid literal");
          return located(w);
      }
    }
    return fail(position(consumed, endRead, numberBeforeNewline) + "syntax error while parsing " + whereName(w) +
                " - unexpected " + token + "; expected " + expectedName(w));
  }
}

// Checks one UTF-8 sequence at pos_ (a byte of 0x80 or above) and steps over it.
template <class V>
bool Parser<V>::utf8Sequence() {
  const auto b0 = static_cast<unsigned char>(peek());
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return lexFail(pos_, "", "invalid string: ill-formed UTF-8 byte");
  }
  ++pos_;
  for (std::size_t k = 1; k < len; ++k, ++pos_) {
    const auto b = atEnd() ? 0 : static_cast<unsigned char>(peek());
    if (atEnd() || b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      return lexFail(pos_, "", "invalid string: ill-formed UTF-8 byte");
    }
  }
  return true;
}

// After a \u escape of `first` at pos_: a high surrogate must be followed by the escape of a low one, and a
// low one may not stand alone.
template <class V>
bool Parser<V>::surrogateEscape(char32_t first) {
  static constexpr const char* kUnpairedHigh =
      "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
  if (first >= 0xDC00 && first <= 0xDFFF) {
    return lexFail(pos_ - 1, "", "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
  }
  if (first < 0xD800 || first > 0xDBFF) return true;
  for (char c : {'\\', 'u'}) {
    if (atEnd() || peek() != c) return lexFail(pos_, "", kUnpairedHigh);
    ++pos_;
  }
  for (int k = 0; k < 4; ++k, ++pos_) {
    if (atEnd() || !text::hexDigit(peek())) {
      return lexFail(pos_, "", "invalid string: '\\u' must be followed by 4 hex digits");
    }
  }
  const long second = hex4(t_, pos_ - 4);
  if (second < 0xDC00 || second > 0xDFFF) return lexFail(pos_ - 1, "", kUnpairedHigh);
  return true;
}

template <class V>
bool Parser<V>::string(std::string_view* lit) {
  const std::size_t start = pos_;
  tokenStart_ = pos_;
  ++pos_;  // opening quote
  while (true) {
    if (atEnd()) return lexFail(pos_, "", "invalid string: missing closing quote");
    const auto c = static_cast<unsigned char>(peek());
    if (c == '"') {
      ++pos_;
      break;
    }
    if (c < 0x20) return lexFail(pos_, "in string literal", controlCharacterMessage(c));
    if (c != '\\') {
      if constexpr (kDocument) {
        if (c >= 0x80) {
          if (!utf8Sequence()) return false;
          continue;
        }
      }
      ++pos_;  // any other byte, valid UTF-8 or not: decoding replaces what is invalid
      continue;
    }
    ++pos_;
    if (atEnd()) return lexFail(pos_, "", "invalid string: forbidden character after backslash");
    switch (peek()) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': ++pos_; break;
      case 'u':
        ++pos_;
        for (int k = 0; k < 4; ++k) {
          if (atEnd()) return lexFail(pos_, "", "invalid string: '\\u' must be followed by 4 hex digits");
          if (!text::hexDigit(peek())) {
            return lexFail(pos_, "in \\u hexadecimal character escape",
                           "invalid string: '\\u' must be followed by 4 hex digits");
          }
          ++pos_;
        }
        if constexpr (kDocument) {
          if (!surrogateEscape(static_cast<char32_t>(hex4(t_, pos_ - 4)))) return false;
        }
        break;
      default: return lexFail(pos_, "in string escape code", "invalid string: forbidden character after backslash");
    }
  }
  if (lit) *lit = t_.substr(start, pos_ - start);
  return true;
}

template <class V>
bool Parser<V>::number(std::string_view* lit) {
  const std::size_t start = pos_;
  tokenStart_ = pos_;
  if (peek() == '-') {
    ++pos_;
    if (atEnd() || !isDigit(peek())) {
      return lexFail(pos_, "in numeric literal", "invalid number; expected digit after '-'");
    }
  }
  if (peek() == '0') {
    ++pos_;
  } else {
    while (!atEnd() && isDigit(peek())) ++pos_;
  }
  if (!atEnd() && peek() == '.') {
    ++pos_;
    if (atEnd() || !isDigit(peek())) {
      return lexFail(pos_, "after decimal point in numeric literal", "invalid number; expected digit after '.'");
    }
    while (!atEnd() && isDigit(peek())) ++pos_;
  }
  if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
    ++pos_;
    bool sign = false;
    if (!atEnd() && (peek() == '+' || peek() == '-')) {
      ++pos_;
      sign = true;
    }
    if (atEnd() || !isDigit(peek())) {
      return lexFail(pos_, "in exponent of numeric literal",
                     sign ? "invalid number; expected digit after exponent sign"
                          : "invalid number; expected '+', '-', or digit after exponent");
    }
    while (!atEnd() && isDigit(peek())) ++pos_;
  }
  *lit = t_.substr(start, pos_ - start);
  return true;
}

template <class V>
bool Parser<V>::literal(std::string_view word) {
  for (char c : word) {
    if (atEnd()) return lexFail(pos_, "", "invalid literal");
    if (peek() != c)
      return lexFail(pos_, format("in literal %s (expecting %s)", word, quoteChar(c)), "invalid literal");
    ++pos_;
  }
  return true;
}

// The value of a checked number literal. Request bodies read every number as a 64-bit float, as the front
// end's own JSON reader would; a document keeps an integer literal an integer where it fits.
template <class V>
bool Parser<V>::number(std::string_view lit, V* out) {
  if constexpr (kDocument) {
    if (lit.find_first_of(".eE") == std::string_view::npos) {
      if (lit.front() == '-') {
        if (const auto i = rawInt64(lit)) {
          *out = *i;
          return true;
        }
      } else if (const auto u = rawUint64(lit)) {
        *out = *u;
        return true;
      }
    }
    const auto d = numberValue(lit);
    if (!d) return fail(format("number overflow parsing '%s'", lit));
    *out = *d;
    return true;
  } else {
    const auto d = numberValue(lit);
    if (!d) return fail(format("number %s out of range", lit));
    *out = *d;
    return true;
  }
}

template <class V>
bool Parser<V>::value(int depth, V* out) {
  skipWs();
  if constexpr (kDocument) {
    // A document may not begin with a byte-order mark, nor with the first bytes of one.
    if (pos_ == 0 && !atEnd() && static_cast<unsigned char>(peek()) == 0xEF) {
      const std::size_t mismatch = t_.substr(0, 3) == "\xEF\xBB\xBF" ? 0 : (t_.substr(0, 2) == "\xEF\xBB" ? 2 : 1);
      lexFail(mismatch, "", mismatch == 0 ? "invalid literal" : "invalid BOM; must be 0xEF 0xBB 0xBF if given");
      return located(Where::Value);
    }
  }
  if (atEnd()) return unexpected(Where::Value, "");
  switch (peek()) {
    case '{': return object(depth, out, nullptr);
    case '[': return array(depth, out, nullptr);
    case '"': {
      std::string_view lit;
      if (!string(&lit)) return located(Where::Value);
      if (out) *out = decodeChecked(lit);
      return true;
    }
    case 't':
      if (!literal("true")) return located(Where::Value);
      if (out) *out = true;
      return true;
    case 'f':
      if (!literal("false")) return located(Where::Value);
      if (out) *out = false;
      return true;
    case 'n':
      if (!literal("null")) return located(Where::Value);
      if (out) *out = nullptr;
      return true;
    case '}':
    case ']':
    case ':':
    case ',':
    case '\0':
      if constexpr (kDocument) return unexpected(Where::Value, "");
      break;
    default: break;
  }
  if (peek() == '-' || isDigit(peek())) {
    std::string_view lit;
    if (!number(&lit)) return located(Where::Value);
    if (out) return number(lit, out);
    if constexpr (kDocument) {
      V ignored;
      return number(lit, &ignored);
    }
    return true;
  }
  if constexpr (kDocument) {
    lexFail(pos_, "", "invalid literal");
    return located(Where::Value);
  }
  return failAt("looking for beginning of value");
}

template <class V>
bool Parser<V>::object(int depth, V* out, RawMembers* members, RawArrays* arrays, RepeatedNames* repeated) {
  if (depth >= kMaxDepth) {
    if constexpr (kDocument)
      return fail(position(pos_ + 1, false) + format("nesting deeper than %d levels", kMaxDepth));
    return fail("exceeded max depth");
  }
  ++pos_;  // '{'
  if (out) *out = V::object();
  skipWs();
  if (!atEnd() && peek() == '}') {
    ++pos_;
    return true;
  }
  while (true) {
    skipWs();
    if (atEnd() || peek() != '"') return unexpected(Where::ObjectKey, "looking for beginning of object key string");
    std::string_view keyLit;
    if (!string(&keyLit)) return located(Where::ObjectKey);
    skipWs();
    if (atEnd() || peek() != ':') return unexpected(Where::ObjectSeparator, "after object key");
    ++pos_;
    skipWs();
    const std::size_t start = pos_;
    // An array member's elements are read member by member on the way, for `arrays`.
    const bool elementsToo = arrays != nullptr && !atEnd() && peek() == '[';
    RawElements elementMembers;
    const auto memberValue = [&](V* into) {
      return elementsToo ? array(depth + 1, into, nullptr, &elementMembers) : value(depth + 1, into);
    };
    V member;
    if (!memberValue(out ? &member : nullptr)) return false;
    if (out || members || arrays) {
      std::string key = decodeChecked(keyLit);
      if (members) {
        const std::string_view raw = t_.substr(start, pos_ - start);
        if (const auto [it, added] = members->try_emplace(key, raw); !added) {
          it->second = raw;
          if (repeated && std::find(repeated->begin(), repeated->end(), key) == repeated->end()) {
            repeated->push_back(key);
          }
        }
      }
      if (arrays) {
        // Here too the last occurrence wins, also over an earlier one that was an array.
        if (elementsToo) {
          (*arrays)[key] = std::move(elementMembers);
        } else {
          arrays->erase(key);
        }
      }
      if (out) (*out)[std::move(key)] = std::move(member);  // the last occurrence wins
    }
    skipWs();
    if (atEnd()) {
      if constexpr (kDocument) return unexpected(Where::Object, "");
      return fail("unexpected end of JSON input");
    }
    if (peek() == ',') {
      ++pos_;
      continue;
    }
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    return unexpected(Where::Object, "after object key:value pair");
  }
}

template <class V>
bool Parser<V>::array(int depth, V* out, std::vector<std::string_view>* elements, RawElements* elementMembers) {
  if (depth >= kMaxDepth) {
    if constexpr (kDocument)
      return fail(position(pos_ + 1, false) + format("nesting deeper than %d levels", kMaxDepth));
    return fail("exceeded max depth");
  }
  ++pos_;  // '['
  if (out) *out = V::array();
  skipWs();
  if (!atEnd() && peek() == ']') {
    ++pos_;
    return true;
  }
  while (true) {
    skipWs();
    const std::size_t start = pos_;
    RawMembers members;
    RepeatedNames repeated;
    const auto elementValue = [&](V* into) {
      if (elementMembers != nullptr && !atEnd() && peek() == '{') {
        return object(depth + 1, into, &members, nullptr, &repeated);
      }
      return value(depth + 1, into);
    };
    if (out) {
      V element;
      if (!elementValue(&element)) return false;
      out->push_back(std::move(element));
    } else if (!elementValue(nullptr)) {
      return false;
    }
    if (elements) elements->push_back(t_.substr(start, pos_ - start));
    if (elementMembers) {
      if (!repeated.empty()) elementMembers->repeated[elementMembers->size()] = std::move(repeated);
      elementMembers->push_back(std::move(members));
    }
    skipWs();
    if (atEnd()) {
      if constexpr (kDocument) return unexpected(Where::Array, "");
      return fail("unexpected end of JSON input");
    }
    if (peek() == ',') {
      ++pos_;
      continue;
    }
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    return unexpected(Where::Array, "after array element");
  }
}

template <class V>
bool Parser<V>::objectMembers(RawMembers& members, V* out, RawArrays* arrays, RepeatedNames* repeated) {
  return object(0, out, &members, arrays, repeated);
}
template <class V>
bool Parser<V>::arrayElements(std::vector<std::string_view>& elements) {
  return array(0, nullptr, &elements);
}

const char* kindName(char first) {
  switch (first) {
    case '{': return "an object";
    case '[': return "an array";
    case '"': return "a string";
    case 't':
    case 'f': return "a boolean";
    default: return "a number";
  }
}

}  // namespace

// ---- Readers ---------------------------------------------------------------------------------------

Result<RawMembers> parseObjectRaw(std::string_view text) {
  Parser<Value> p(text);
  p.skipWs();
  RawMembers members;
  if (!p.atEnd() && p.peek() == '{') {
    if (!p.objectMembers(members) || !p.finish()) return fail(p.error());
    return members;
  }
  const std::size_t start = p.pos();
  if (!p.value(0, nullptr) || !p.finish()) return fail(p.error());
  if (text.substr(start, 4) == "null") return members;
  return fail(format("expected a JSON object, found %s", kindName(text[start])));
}

Result<RawObject> parseRawObject(std::string_view text) {
  Parser<Value> p(text);
  p.skipWs();
  if (!p.atEnd() && p.peek() == '{') {
    RawObject object;
    if (!p.objectMembers(object, nullptr, &object.arrays, &object.repeated) || !p.finish()) return fail(p.error());
    return object;
  }
  // A top-level null, or the reason why this is no object.
  Result<RawMembers> members = parseObjectRaw(text);
  if (!members) return std::unexpected(members.error());
  return RawObject{};
}

Result<ObjectRead> parseObjectWithValue(std::string_view text) {
  Parser<Value> p(text);
  p.skipWs();
  if (!p.atEnd() && p.peek() == '{') {
    ObjectRead read;
    Value v;
    if (p.objectMembers(read.members, &v, &read.members.arrays, &read.members.repeated) && p.finish()) {
      read.value = std::move(v);
      return read;
    }
  }
  // Not an object, or one the value reader refuses (a number beyond a 64-bit float) that may still be
  // read member by member: the two readers each on their own, as they would have been.
  Result<RawObject> members = parseRawObject(text);
  if (!members) return std::unexpected(members.error());
  return ObjectRead{std::move(*members), parseValue(text)};
}

Result<std::vector<std::string_view>> parseArrayRaw(std::string_view text) {
  Parser<Value> p(text);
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

std::optional<Value> parseValue(std::string_view text) {
  Parser<Value> p(text);
  Value v;
  if (!p.value(0, &v) || !p.finish()) return std::nullopt;
  return v;
}

std::optional<std::string> decodeString(std::string_view raw) {
  raw = trimWs(raw);
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  Parser<Value> p(raw);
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
  if (raw.empty()) return std::nullopt;
  for (char c : raw) {
    if (!isDigit(c)) return std::nullopt;
  }
  if (raw.size() > 1 && raw.front() == '0') return std::nullopt;
  return std::pair{negative, raw};
}

}  // namespace

std::optional<std::int64_t> rawInt64(std::string_view raw) {
  const auto parts = integerDigits(raw);
  if (!parts) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(parts->second.data(), parts->second.data() + parts->second.size(), magnitude);
  if (ec != std::errc()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!parts->first) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> rawUint64(std::string_view raw) {
  const auto parts = integerDigits(raw);
  if (!parts) return std::nullopt;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(parts->second.data(), parts->second.data() + parts->second.size(), value);
  if (ec != std::errc()) return std::nullopt;
  // "-0" is the integer 0; any other negative number is outside the unsigned range.
  if (parts->first && value != 0) return std::nullopt;
  return value;
}

bool isRawNull(std::string_view raw) { return trimWs(raw) == "null"; }

Result<Document> parseDocument(std::string_view text) {
  Parser<Document> p(text);
  Document v;
  if (!p.value(0, &v) || !p.finish()) return fail(p.error());
  return v;
}

}  // namespace tsb::json
