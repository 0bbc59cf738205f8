#pragma once
// The JSON readers: one strict RFC 8259 grammar behind every entry point, for request bodies and for the
// settings file alike.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "util/error.hpp"

namespace tsb::json {

// ---- Readers ---------------------------------------------------------------------------------------
// All readers follow RFC 8259 strictly (no comments, no byte order mark, no trailing commas) and refuse
// arrays and objects nested deeper than 512 levels, so untrusted bodies cannot exhaust the stack.
// Bytes that are not valid UTF-8 are accepted inside strings; decoding turns each into U+FFFD.

// The members of one JSON object, each as its raw JSON text (the value's exact bytes in the input).
// A name that occurs twice keeps its last occurrence.
using RawMembers = std::map<std::string, std::string_view, std::less<>>;

// The names that occur more than once in one object, each once, in the order their second occurrences were
// read. Empty for nearly every object, so keeping it costs nothing on the way.
using RepeatedNames = std::vector<std::string>;

// Reads `text` as one JSON object and yields its members as raw JSON text; the views point into `text`.
// A top-level null is an object without members. Anything else that is not one whole JSON object
// (empty text, malformed JSON, an array or a scalar, trailing text) fails with a short reason.
Result<RawMembers> parseObjectRaw(std::string_view text);

// An object's members as raw JSON text, and for each member whose value is an array, the members of each
// of its elements, as parseObjectRaw would give them for each element's text: an element that is no object
// has none. A body whose array of commands is read member by member needs no second reading of it.
struct RawElements : std::vector<RawMembers> {
  // By element index, the names repeated in that element; only elements that repeat a name are here.
  std::map<std::size_t, RepeatedNames> repeated;
};
using RawArrays = std::map<std::string, RawElements, std::less<>>;
struct RawObject : RawMembers {
  RawArrays arrays;
  RepeatedNames repeated;  // the names repeated among the object's own members
};

// parseObjectRaw, with the members of each array member's elements read in the same pass, and the names
// repeated in the object and in those elements.
Result<RawObject> parseRawObject(std::string_view text);

// One JSON object read once, for a body that is read member by member and also written out again.
struct ObjectRead {
  RawObject members;           // as parseRawObject gives them; the views point into the text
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

// Reads `text` as one whole JSON document (see Document) for a file a person edits, such as the
// settings. Stricter than the readers above: a string must be valid UTF-8 with paired surrogate escapes.
// A failure names where the fault is, as "line %d, column %d: syntax error while parsing %s - %s", with
// the text read of the faulty token and what was expected there; a number beyond the float range fails
// with "number overflow parsing '%s'".
Result<Document> parseDocument(std::string_view text);

}  // namespace tsb::json
