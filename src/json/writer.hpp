#pragma once
// The one JSON writer: every JSON text the bridge produces (HTTP answers, log summaries, call outputs).
#include <functional>
#include <map>
#include <optional>
#include <span>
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
//  - binary data, which has no JSON form, as null.
std::string write(const Value& v);

// write() of `v` with the value of every object member whose name `hide` accepts written as the string
// `replacement`, at any depth, without a masked copy being made. Once the text holds more than
// `stopAfter` bytes no further member or element is begun: the text is then a prefix of the whole.
std::string writeMasked(const Value& v, bool (*hide)(std::string_view name), std::string_view replacement,
                        std::size_t stopAfter);

// Already written JSON: one whole JSON value, embedded verbatim wherever it is added. It is made only by
// the writers below or from a text that reads as JSON, so it always holds valid JSON. A Fragment is not
// a Value and cannot be put into one: a Value holds plain JSON only, and any writer of it (nlohmann's
// own dump() included) prints it correctly.
class Fragment {
 public:
  // The text as a fragment when it reads as one JSON value (white space around it allowed), else nullopt.
  static std::optional<Fragment> fromText(std::string text);

  const std::string& text() const { return text_; }

 private:
  friend class RecordWriter;
  friend class ObjectWriter;
  friend Fragment writeArray(std::span<const Fragment> elements);
  explicit Fragment(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// Builds one JSON object whose members keep the order in which they are added (a record).
class RecordWriter {
 public:
  RecordWriter& add(std::string_view key, const Value& v);
  // Adds a text member only when it is not empty (an optional field).
  RecordWriter& addIfNotEmpty(std::string_view key, const std::string& text);
  std::string text() const;  // the record's JSON text
  Fragment fragment() const { return Fragment(text()); }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// Builds one map-like JSON object from values and fragments: its members are written in ascending byte
// order of their names, as write() orders the members of a Value object, whatever order they are added
// in. Adding a name again replaces its member.
class ObjectWriter {
 public:
  ObjectWriter& add(std::string_view key, const Value& v);
  ObjectWriter& add(std::string_view key, const Fragment& f);
  std::string text() const;  // the object's JSON text
  Fragment fragment() const { return Fragment(text()); }

 private:
  std::map<std::string, std::string, std::less<>> members_;  // name -> the member's JSON text
};

// The JSON array of `elements`, in their order.
Fragment writeArray(std::span<const Fragment> elements);

// Appends the JSON string literal for `s` (with the escaping rules above) to `out`.
void writeString(std::string& out, std::string_view s);

}  // namespace tsb::json
