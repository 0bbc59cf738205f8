#pragma once
// The one JSON writer: every JSON text the bridge produces (HTTP answers, log summaries, call outputs).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace tsb::json {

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
