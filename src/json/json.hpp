#pragma once
// The bridge's one JSON module: readers for request bodies and one writer for every JSON text the
// bridge produces (HTTP answers, log summaries, call outputs).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace tsb::json {

// A JSON value. Objects keep their members sorted by name in ascending byte order, which is the order
// the writer emits them in ("map-like" objects).
using Value = nlohmann::json;

// ---- Readers ---------------------------------------------------------------------------------------
// All readers follow RFC 8259 strictly (no comments, no byte order mark, no trailing commas) and refuse
// arrays and objects nested deeper than 512 levels, so untrusted bodies cannot exhaust the stack.
// Bytes that are not valid UTF-8 are accepted inside strings; decoding turns each into U+FFFD.

// The members of one JSON object, each as its raw JSON text (the value's exact bytes in the input).
// A name that occurs twice keeps its last occurrence.
using RawMembers = std::map<std::string, std::string_view, std::less<>>;

// Reads `text` as one JSON object and yields its members as raw JSON text; the views point into `text`.
// A top-level null is an object without members. Anything else that is not one whole JSON object
// (empty text, malformed JSON, an array or a scalar, trailing text) fails with a short reason.
Result<RawMembers> parseObjectRaw(std::string_view text);

// One JSON object read once, for a body that is read member by member and also written out again.
struct ObjectRead {
  RawMembers members;          // as parseObjectRaw gives them; the views point into the text
  std::optional<Value> value;  // the whole as parseValue gives it; nullopt where parseValue would fail
};
// parseObjectRaw and parseValue of the same text in one pass over it.
Result<ObjectRead> parseObjectWithValue(std::string_view text);

// Reads `text` as one JSON array and yields each element's raw JSON text. A top-level null is an empty
// array. Anything else fails with a short reason naming what was found instead of an array.
Result<std::vector<std::string_view>> parseArrayRaw(std::string_view text);

// Reads one whole JSON value (white space around it allowed, nothing else). Every number comes back as
// a 64-bit float, as any JSON reader of the front end would see it, so the writer prints it in shortest
// form. Strings holding bytes that are not valid UTF-8 are read with U+FFFD in their place.
// Never throws.
std::optional<Value> parseValue(std::string_view text);

// Decodes a raw JSON text that must be a JSON string (escapes resolved). nullopt when it is not a string.
std::optional<std::string> decodeString(std::string_view raw);

// Reads a raw JSON text that must be a plain JSON integer: no fraction, no exponent, no quotes.
// nullopt when it is anything else or does not fit the type.
std::optional<std::int64_t> rawInt64(std::string_view raw);
std::optional<std::uint64_t> rawUint64(std::string_view raw);
// True when the raw text is the literal null.
bool isRawNull(std::string_view raw);

// ---- Writer ----------------------------------------------------------------------------------------

// Writes `v` as compact JSON:
//  - object members in ascending byte order of their names;
//  - "<", ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029; bytes that
//    are not valid UTF-8 written as U+FFFD;
//  - floating-point numbers (every number read by parseValue) as the shortest text that reads back to
//    the same 64-bit float, plain from 1e-6 up to 1e21 and as 1e+21 / 1e-7 outside that range;
//  - integers put in by the bridge itself in plain decimal;
//  - raw fragments (see raw()) verbatim.
std::string write(const Value& v);

// A fragment of already written JSON, embedded verbatim by write(). Records with a declared member order
// are written by RecordWriter and travel inside map-like values this way.
Value raw(std::string jsonText);

// Builds one JSON object whose members keep the order in which they are added (a record).
class RecordWriter {
 public:
  RecordWriter& add(std::string_view key, const Value& v);
  // Adds a text member only when it is not empty (an optional field).
  RecordWriter& addIfNotEmpty(std::string_view key, const std::string& text);
  std::string text() const;  // the record's JSON text
  Value value() const { return raw(text()); }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// Appends the JSON string literal for `s` (with the escaping rules above) to `out`.
void writeString(std::string& out, std::string_view s);

}  // namespace tsb::json
