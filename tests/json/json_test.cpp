/*
 * Exercises the JSON readers and writers: raw readers that return members and elements as the text
 * they were given, full values, documents that keep file order, and the writers for values,
 * records, objects and ready-made fragments. Many of the tests walk a table of inputs and expected
 * results, streaming the input into the failure message so that the failing row can be told apart.
 * Full values are often compared as rewritten text, so those rows depend on reader and writer at
 * once. The closing tests feed written text back into the parser and require that a second pass
 * changes nothing.
 */
#include "json/json.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tsb::json {
namespace {

using Members = std::map<std::string, std::string>;

// Copies the values into owned strings, so the result no longer depends on the text that was
// parsed. The sorted map makes comparisons independent of the order in which the reader lists
// members.
Members toMap(const RawMembers& raw) {
  Members m;
  for (const auto& [k, v] : raw) m[k] = std::string(v);
  return m;
}

// parse → write, or "FAIL" when the text is not read.
std::string rewrite(std::string_view text) {
  // The bare word FAIL cannot be mistaken for written output, because a JSON string would carry
  // its quotes.
  const auto v = parseValue(text);
  return v ? write(*v) : "FAIL";
}

// ---- Raw member reader -----------------------------------------------------------------------------

TEST(ParseObjectRaw, YieldsEachMembersExactText) {
  struct Case {
    std::string input;
    Members expected;
  };
  // Whitespace around a value is dropped but kept inside it, so {"o" : { "x": [1, 2] } } yields {
  // "x": [1, 2] } for o. Names are decoded while values stay raw: in the last row the name byte C0
  // becomes U+FFFD, yet the string value keeps its bytes FF FE and its quotes. A null body reads
  // as an object without members, and of two equal names the later one wins.
  const Case cases[] = {
      {R"({"a":1,"b":"x"})", {{"a", "1"}, {"b", R"("x")"}}},
      {R"({"a":1,"a":2})", {{"a", "2"}}},
      {R"({"a":{"x":1},"b":0,"a":[true]})", {{"a", "[true]"}, {"b", "0"}}},
      {"null", {}},
      {" \t\r\nnull\n", {}},
      {"{}", {}},
      {" { } ", {}},
      {"\t\n {\"a\" :\r 1 } \r\n", {{"a", "1"}}},
      {R"({"o" : { "x": [1, 2] } , "s":"a\"b\\c\u00e9"})", {{"o", R"({ "x": [1, 2] })"}, {"s", R"("a\"b\\c\u00e9")"}}},
      // Names are matched decoded; case counts.
      {R"({"\u0061b":1,"AB":2})", {{"ab", "1"}, {"AB", "2"}}},
      {R"({"n":null,"t":true,"f":false,"x":-1.5e-3,"e":[],"E":{}})",
       {{"n", "null"}, {"t", "true"}, {"f", "false"}, {"x", "-1.5e-3"}, {"e", "[]"}, {"E", "{}"}}},
      // Bytes that are not valid UTF-8 are accepted inside strings.
      {"{\"s\":\"\xff\xfe\",\"\xc0\":1}", {{"s", "\"\xff\xfe\""}, {"\xEF\xBF\xBD", "1"}}},
  };
  for (const auto& c : cases) {
    const auto r = parseObjectRaw(c.input);
    // ASSERT rather than EXPECT, because the next line dereferences the result; a row that fails
    // to read ends the test with the reader's message.
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().message();
    EXPECT_EQ(c.expected, toMap(*r)) << c.input;
  }
}

TEST(ParseObjectRaw, RefusesWhatIsNotOneWholeObject) {
  struct Case {
    std::string input;
    std::string error;
  };
  // The messages name the first character that cannot continue the text and what was being read at
  // that point. In {"a":01} the 0 is already a complete number, so the 1 is reported as following
  // a key:value pair. In {"a":tru} the closing brace is what breaks the literal. Text that merely
  // stops gives the same "unexpected end" message wherever it stops.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[1]", "expected a JSON object, found an array"},
      {R"("x")", "expected a JSON object, found a string"},
      {"12", "expected a JSON object, found a number"},
      {"false", "expected a JSON object, found a boolean"},
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {R"({"a":1}{"b":2})", "invalid character '{' after top-level value"},
      {"\xEF\xBB\xBF{}", "invalid character '\\xEF' looking for beginning of value"},
      {R"({/*c*/"a":1})", "invalid character '/' looking for beginning of object key string"},
      {"{\"a\":1 // c\n}", "invalid character '/' after object key:value pair"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a":"x)", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({'a':1})", "invalid character '\\'' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":01})", "invalid character '1' after object key:value pair"},
      {"{\"a\":\"\x01\"}", "invalid character '\\x01' in string literal"},
      {R"({"a":"\q"})", "invalid character 'q' in string escape code"},
      {R"({"a":"\u12G4"})", "invalid character 'G' in \\u hexadecimal character escape"},
      {R"({"a":NaN})", "invalid character 'N' looking for beginning of value"},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"a":-})", "invalid character '}' in numeric literal"},
      {R"({"a":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"a":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"a":.5})", "invalid character '.' looking for beginning of value"},
      {R"({"a":+1})", "invalid character '+' looking for beginning of value"},
      {R"({"a":[1,]})", "invalid character ']' looking for beginning of value"},
      {R"({"a":[1 2]})", "invalid character '2' after array element"},
      // A syntax error anywhere is reported before the type of the top-level value.
      {"[1,", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    const auto r = parseObjectRaw(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(c.error, r.error().message()) << c.input;
  }
}

TEST(ParseObjectRaw, BoundsNestingDepth) {
  // Hostile nesting fails instead of exhausting the stack.
  for (const std::string& open : {std::string("["), std::string("{\"a\":")}) {
    // The text opens 100000 levels and closes none. Getting the depth message instead of
    // "unexpected end of JSON input" shows that the limit is applied on the way down, before the
    // end of the text is reached.
    std::string deep = "{\"x\":";
    for (int i = 0; i < 100000; ++i) deep += open;
    const auto r = parseObjectRaw(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ("exceeded max depth", r.error().message());
    EXPECT_FALSE(parseValue(deep).has_value());
    EXPECT_FALSE(parseArrayRaw(deep).has_value());
  }
  // 512 levels are fine, 513 are not.
  const std::string ok = std::string(512, '[') + std::string(512, ']');
  // One level past the limit and correctly closed, so nesting is the sole reason left for refusing
  // it.
  const std::string tooDeep = std::string(513, '[') + std::string(513, ']');
  EXPECT_TRUE(parseValue(ok).has_value());
  EXPECT_TRUE(parseArrayRaw(ok).has_value());
  EXPECT_FALSE(parseValue(tooDeep).has_value());
  EXPECT_EQ("exceeded max depth", parseArrayRaw(tooDeep).error().message());
}

TEST(ParseArrayRaw, ElementsAndWhatIsFoundInstead) {
  const auto r = parseArrayRaw(R"( [ {"a" : 1}, "x\"", -0.5e+2, null, [ ] ] )");
  ASSERT_TRUE(r.has_value());
  // The elements come back as string views, so the parsed text has to outlive them; here it is a
  // literal. Each keeps its spelling: -0.5e+2 is not normalised and [ ] keeps its inner space.
  const std::vector<std::string_view> expected{R"({"a" : 1})", R"("x\"")", "-0.5e+2", "null", "[ ]"};
  EXPECT_EQ(expected, *r);
  EXPECT_TRUE(parseArrayRaw("null")->empty());
  EXPECT_TRUE(parseArrayRaw("[]")->empty());

  const std::pair<std::string, std::string> failures[] = {
      {R"({"a":1})", "expected a JSON array, found an object"},
      {R"("[]")", "expected a JSON array, found a string"},
      {"3", "expected a JSON array, found a number"},
      {"true", "expected a JSON array, found a boolean"},
      {"", "unexpected end of JSON input"},
      {"[1] [2]", "invalid character '[' after top-level value"},
  };
  for (const auto& [input, error] : failures) {
    const auto f = parseArrayRaw(input);
    ASSERT_FALSE(f.has_value()) << input;
    EXPECT_EQ(error, f.error().message()) << input;
  }
}

// The elements' members read with the body are what reading each element's own text would give, for
// array members only, the last occurrence of a name winning.
TEST(ParseRawObject, ReadsTheMembersOfEachArrayMembersElementsInTheSamePass) {
  struct Case {
    std::string input;
    std::map<std::string, std::vector<Members>> arrays;
  };
  // Elements that are not objects still take a place in the list, with no members. In the first
  // row 5, null, "s" and the inner array fill positions 1 to 4 as empty entries, so {"k":1,"k":2}
  // stays at position 5 and reads as k = 2. Positions can therefore be matched with those from
  // parseArrayRaw.
  const Case cases[] = {
      {R"({"commands":[{"export":"a","json":{"x":[1]}}, 5, null, "s", [{"a":1}], {"k":1,"k":2}, {}]})",
       {{"commands", {{{"export", R"("a")"}, {"json", R"({"x":[1]})"}}, {}, {}, {}, {}, {{"k", "2"}}, {}}}}},
      {R"( { "a" : [ ] , "b" : [ { "x" : 1 } ] } )", {{"a", {}}, {"b", {{{"x", "1"}}}}}},
      {R"({"c":[{"e":1}]})", {{"c", {{{"e", "1"}}}}}},
      // A later member of the same name that is no array takes the elements away, and the other way round.
      {R"({"c":[{"a":1}],"c":5})", {}},
      {R"({"c":5,"c":[{"a":1}]})", {{"c", {{{"a", "1"}}}}}},
      // Only the body's own members: an array inside a member or an element is not read apart.
      {R"({"o":{"c":[{"a":1}]}})", {}},
      {R"({"s":"[{}]","n":1})", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    const auto r = parseRawObject(c.input);
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().message();
    const auto read = parseObjectWithValue(c.input);
    ASSERT_TRUE(read.has_value()) << c.input;
    // The same expectations run over both ways of getting a RawObject: parseRawObject, and the
    // members that parseObjectWithValue returns beside the value. The two must not drift apart.
    for (const RawObject* object : {&*r, &read->members}) {
      EXPECT_EQ(toMap(*parseObjectRaw(c.input)), toMap(*object)) << c.input;
      std::map<std::string, std::vector<Members>> got;
      for (const auto& [name, elements] : object->arrays) {
        // Taking the reference creates the entry even when the array is empty, which keeps "a" : [
        // ] distinct from a member that is no array and so has no entry.
        auto& list = got[name];
        for (const RawMembers& members : elements) list.push_back(toMap(members));
        // The same as each element's own text read on its own.
        const auto texts = parseArrayRaw(object->at(name));
        ASSERT_TRUE(texts.has_value()) << c.input;
        // The sizes must agree before the loop below uses one index for both lists.
        ASSERT_EQ(texts->size(), elements.size()) << c.input;
        for (std::size_t i = 0; i < elements.size(); ++i) {
          // Reading 5 or "s" as an object fails, and value_or turns that failure into an empty
          // member list, which is what the one-pass reader gives for such an element.
          EXPECT_EQ(toMap(parseObjectRaw((*texts)[i]).value_or(RawMembers{})), toMap(elements[i])) << c.input;
        }
      }
      EXPECT_EQ(c.arrays, got) << c.input;
    }
  }
  // What is no object fails as parseObjectRaw fails.
  for (std::string bad : {"[]", "", R"({"c":[{"a":1},]})", R"({"c":[{"a":}]})"}) {
    const auto r = parseRawObject(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // The syntax error may lie deep inside an element, as in {"c":[{"a":}]}, and must still carry
    // the same message as the plain reader's.
    EXPECT_EQ(parseObjectRaw(bad).error().message(), r.error().message()) << bad;
  }
}

// The names given more than once are kept aside, each once, in the order their second occurrences were read:
// for the object's own members and for each element of its array members, nothing for objects deeper in.
TEST(ParseRawObject, KeepsTheNamesGivenMoreThanOnce) {
  using Repeated = std::vector<std::string>;
  struct Case {
    std::string input;
    Repeated repeated;
    std::map<std::string, std::map<std::size_t, Repeated>> inElements;
  };
  // In {"b":1,"a":1,"a":2,"b":2,"a":3} the second a is read before the second b, hence the order
  // a, b; the third a adds nothing. For array members the names are filed under the element's
  // index: in the row with k and e they belong to element 2, and elements without repeats get no
  // entry.
  const Case cases[] = {
      {R"({"a":1,"b":2})", {}, {}},
      {R"({"itemCount":1,"itemCount":0})", {"itemCount"}, {}},
      {R"({"b":1,"a":1,"a":2,"b":2,"a":3})", {"a", "b"}, {}},
      // Names are compared decoded.
      {R"({"index":1,"ind\u0065x":2})", {"index"}, {}},
      {R"({"o":{"x":1,"x":2},"s":[[{"y":1,"y":1}]]})", {}, {{"s", {}}}},
      {R"({"c":[{"k":1},5,{"k":1,"e":1,"k":2,"e":2},{"o":{"z":1,"z":2}}]})", {}, {{"c", {{2, {"k", "e"}}}}}},
      // The last occurrence of an array member is the one whose elements count.
      {R"({"c":[{"k":1,"k":2}],"c":[{"k":1}]})", {"c"}, {{"c", {}}}},
      {R"({"c":[{"k":1,"k":2}],"c":1})", {"c"}, {}},
  };
  for (const auto& c : cases) {
    const auto r = parseRawObject(c.input);
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().message();
    const auto read = parseObjectWithValue(c.input);
    ASSERT_TRUE(read.has_value()) << c.input;
    for (const RawObject* object : {&*r, &read->members}) {
      EXPECT_EQ(c.repeated, object->repeated) << c.input;
      std::map<std::string, std::map<std::size_t, Repeated>> got;
      // An array without repeated names is still recorded with an empty map, so the expected {"s",
      // {}} checks that s was read as an array and that nothing was reported from the object
      // nested deeper.
      for (const auto& [name, elements] : object->arrays) got[name] = elements.repeated;
      EXPECT_EQ(c.inElements, got) << c.input;
    }
  }
}

TEST(DecodeString, ResolvesEscapesAndReplacesWhatIsInvalid) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"("abc")", "abc"},
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00C9")", "\xC3\xA9\xC3\x89"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD"
                            "A"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {"\"\xff\"", "\xEF\xBF\xBD"},
      {"\"\xe2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xc5\x9f\"", "\xc5\x9f"},
      {R"( "x" )", "x"},
      {"1", std::nullopt},
      {"null", std::nullopt},
      {R"("abc)", std::nullopt},
      {R"("a" "b")", std::nullopt},
      {"'a'", std::nullopt},
      {"", std::nullopt},
  };
  // The results are optionals, so an empty JSON string, which decodes to empty text, stays
  // distinct from input that is no string at all.
  for (const auto& [raw, expected] : cases) EXPECT_EQ(expected, decodeString(raw)) << raw;
}

TEST(RawIntegers, PlainIntegerSyntaxInRange) {
  struct Case {
    std::string raw;
    std::optional<std::int64_t> asInt;
    std::optional<std::uint64_t> asUint;
  };
  // The lowest value needs a name because C++ has no direct literal for it: 9223372036854775808
  // exceeds the signed range before the minus sign applies.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kUMax = std::numeric_limits<std::uint64_t>::max();
  // Spelling decides, not the numeric value: 5000.0 and 5e3 are whole numbers but are refused. The
  // two readers differ where the ranges do: 9223372036854775808 is one past the signed maximum and
  // fits only the unsigned reader, while -1 fits only the signed one. -0 is accepted by both as 0.
  const Case cases[] = {
      {"0", 0, 0u},
      {"-0", 0, 0u},
      {"5000", 5000, 5000u},
      {"-1", -1, std::nullopt},
      {"9223372036854775807", kMax, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"-9223372036854775808", kMin, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, kUMax},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
      {"5000.5", std::nullopt, std::nullopt},
      {"5000.0", std::nullopt, std::nullopt},
      {"5e3", std::nullopt, std::nullopt},
      {R"("5")", std::nullopt, std::nullopt},
      {"01", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.asInt, rawInt64(c.raw)) << c.raw;
    EXPECT_EQ(c.asUint, rawUint64(c.raw)) << c.raw;
  }
  // The check looks at the raw text, so a quoted "null" is a string and not a null.
  EXPECT_TRUE(isRawNull("null"));
  EXPECT_FALSE(isRawNull("\"null\""));
  EXPECT_FALSE(isRawNull("nul"));
}

// ---- Full values -----------------------------------------------------------------------------------

TEST(ParseValue, EveryNumberIsADouble) {
  const auto v = parseValue(R"({"i":5,"big":12345678901234567890,"neg":-7,"a":[0]})");
  ASSERT_TRUE(v.has_value());
  // The value in "big" would fit an unsigned 64-bit integer and "neg" a signed one, so these
  // checks fail if the parser's usual choice of integer types comes through.
  EXPECT_TRUE(v->at("i").is_number_float());
  EXPECT_TRUE(v->at("big").is_number_float());
  EXPECT_TRUE(v->at("neg").is_number_float());
  EXPECT_TRUE(v->at("a").at(0).is_number_float());
  EXPECT_EQ(1.2345678901234567e19, v->at("big").get<double>());
  // The sign bit is tested because -0.0 == 0.0 holds; comparing the values would not notice a lost
  // sign.
  EXPECT_TRUE(std::signbit(parseValue("-0")->get<double>()));
}

TEST(ParseValue, ReadsOneWholeValueOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {" 1 ", "1"},
      {"\"x\"", "\"x\""},
      {"null", "null"},
      {"true", "true"},
      {"[]", "[]"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"\"\xff\"", R"("�")"},
      {R"(["\ud800"])", R"(["�"])"},
      // Beyond the float range is not a number anyone meant; below it reads as zero.
      {"1e400", "FAIL"},
      {"-1e309", "FAIL"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"4.9e-324", "5e-324"},
      {"", "FAIL"},
      {" ", "FAIL"},
      {"1 2", "FAIL"},
      {"\xEF\xBB\xBF"
       "1",
       "FAIL"},
      {"/*x*/1", "FAIL"},
      {"[1,]", "FAIL"},
      {"nul", "FAIL"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(expected, rewrite(input)) << input;
}

// ---- Writer ----------------------------------------------------------------------------------------

TEST(ParseDocument, KeepsFileOrderAndTheKindOfEachNumber) {
  auto doc = tsb::json::parseDocument(R"({"b":1,"A":-2,"a":18446744073709551615,"b":3,"f":5.0,"big":1e400000})");
  EXPECT_FALSE(doc.has_value());  // beyond the float range: no number the file could have meant
  doc = tsb::json::parseDocument(
      R"({"b":1,"A":-2,"a":18446744073709551615,"b":3,"f":5.0,"e":1e2,"h":18446744073709551616,"s":"\u00fc"})");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  std::vector<std::string> names;
  for (const auto& [name, member] : doc->items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "A", "a", "f", "e", "h", "s"}));  // "b" keeps its first place
  EXPECT_EQ((*doc)["b"], 3);                                                        // and its last value
  // is_number_integer also holds for unsigned numbers, so the second half is needed to show that
  // -2 was stored as signed.
  EXPECT_TRUE((*doc)["A"].is_number_integer() && !(*doc)["A"].is_number_unsigned());
  EXPECT_EQ((*doc)["a"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE((*doc)["f"].is_number_float());
  EXPECT_TRUE((*doc)["e"].is_number_float());
  // 18446744073709551616 is one more than the unsigned maximum held by "a", so it falls back to a
  // float instead of failing. 5.0 and 1e2 are floats because of how they are written.
  EXPECT_TRUE((*doc)["h"].is_number_float());
  EXPECT_EQ((*doc)["s"], "\xC3\xBC");
}

TEST(ParseDocument, RefusesWhatARequestBodyMayHold) {
  // Request bodies take these bytes as they come and let decoding replace them; a file is fixed at its source.
  const std::string texts[] = {"\"\xFF\"",    "\"\xC3\"",     "\"\xED\xA0\x80\"",
                               R"("\uDC00")", R"("\uD800x")", std::string("{}\0", 3)};
  // ED A0 80 is a surrogate encoded as UTF-8, which is not valid there. The last text has a zero
  // byte after a complete object; its explicit length of 3 keeps that byte in the string.
  for (const std::string& text : texts) {
    EXPECT_FALSE(tsb::json::parseDocument(text).has_value()) << text;
  }
  EXPECT_TRUE(tsb::json::parseValue("\"\xFF\"").has_value());
  EXPECT_TRUE(tsb::json::parseValue(R"("\uDC00")").has_value());
  const auto deep = tsb::json::parseDocument(std::string(600, '[') + std::string(600, ']'));
  // With one bracket per column counted from 1, the bracket in column 513 is the first beyond 512
  // levels.
  EXPECT_EQ(deep.error().message(), "line 1, column 513: nesting deeper than 512 levels");
}

TEST(Write, MapMembersInByteOrder) {
  Value v = Value::object();
  v["success"] = false;
  v["requestId"] = "r1";
  v["error"] = "Invalid JSON";
  EXPECT_EQ(R"({"error":"Invalid JSON","requestId":"r1","success":false})", write(v));

  Value keys = Value::object();
  for (const char* k : {"\xC3\xA9", "b", "_", "a", "B", "1", ""}) keys[k] = 0;
  // Order follows the byte values: the empty name, 1 (31), B (42), _ (5F), a (61), b (62), then
  // the two-byte character starting with C3.
  EXPECT_EQ("{\"\":0,\"1\":0,\"B\":0,\"_\":0,\"a\":0,\"b\":0,\"\xC3\xA9\":0}", write(keys));

  EXPECT_EQ(R"({"result":{"a":1,"b":2}})", rewrite(R"({"result": {"b": 2, "a": 1}})"));
  EXPECT_EQ(R"([{},[],null,true,false,"",[[1]]])", rewrite(R"([ {} , [ ] , null , true , false , "" , [[1]] ])"));
}

TEST(Write, StringEscapes) {
  // The control-character row gives its length because its first byte is zero. ED A0 80 encodes a
  // surrogate, C0 AF is an overlong form and F4 90 80 80 lies beyond U+10FFFF; each counts as
  // invalid byte by byte, giving three, two and four replacements. Byte 7F and the slash are
  // written as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xC3\xA9\xC4\x9F\xF0\x9F\x98\x80", "\"\xC3\xA9\xC4\x9F\xF0\x9F\x98\x80\""},
      // Each byte that is not part of a valid sequence becomes one U+FFFD.
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82"
       "b",
       R"("a\ufffd\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& [input, expected] : cases) {
    // A string must be escaped the same way whether it is written as a Value or straight through
    // writeString.
    EXPECT_EQ(expected, write(Value(input))) << expected;
    std::string out;
    writeString(out, input);
    EXPECT_EQ(expected, out);
  }
  // Names are escaped like values.
  EXPECT_EQ(R"({"\u003ck\u003e":1})", write(Value{{"<k>", 1}}));
}

TEST(Write, NumbersInShortestForm) {
  // Plain digits are used up to 1e20 and down to 0.000001; 1e21 and 1e-7 switch to an exponent.
  // Only the digits needed to read back the same double are kept and the rest is filled with
  // zeros, so 12345678901234567890 becomes 12345678901234567000. 9007199254740993 is 2^53 + 1,
  // which no double can hold, so it comes out as 9007199254740992.
  const std::pair<std::string, std::string> parsed[] = {
      {"1.50", "1.5"},
      {"5", "5"},
      {"5.0", "5"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"0", "0"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"999999999999999999999", "1e+21"},
      {"123456789012345678901", "123456789012345680000"},
      {"12345678901234567890", "12345678901234567000"},
      {"9007199254740993", "9007199254740992"},
      {"1e-7", "1e-7"},
      {"1.5e-7", "1.5e-7"},
      {"0.000001", "0.000001"},
      {"0.0000012345", "0.0000012345"},
      {"1.5e300", "1.5e+300"},
      {"-1.5e300", "-1.5e+300"},
      {"2.5e-300", "2.5e-300"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"0.1", "0.1"},
      {"123.456", "123.456"},
      {"-42", "-42"},
      {"1E2", "100"},
  };
  for (const auto& [input, expected] : parsed) EXPECT_EQ(expected, rewrite(input)) << input;

  EXPECT_EQ("0.30000000000000004", write(Value(0.1 + 0.2)));
  // Integers the bridge puts in itself stay exact.
  EXPECT_EQ("18446744073709551615", write(Value(std::numeric_limits<std::uint64_t>::max())));
  EXPECT_EQ("-9223372036854775808", write(Value(std::numeric_limits<std::int64_t>::min())));
  EXPECT_EQ("512", write(Value(std::uint16_t{512})));
  // Not representable in JSON: written as null rather than as invalid text.
  EXPECT_EQ("[null,null]", write(Value{std::nan(""), std::numeric_limits<double>::infinity()}));
}

TEST(Write, FragmentsAndRecords) {
  const std::string record = RecordWriter()
                                 .add("z", 1)
                                 .addIfNotEmpty("skipped", "")
                                 .addIfNotEmpty("b", "<x>")
                                 .add("a", nullptr)
                                 .add("o", Value{{"y", 2}, {"x", 1}})
                                 .text();
  // The record keeps the order of the add calls, but the Value under "o" is sorted on its own: y
  // was given first and x is written first. The empty "skipped" leaves no member behind.
  EXPECT_EQ(R"({"z":1,"b":"\u003cx\u003e","a":null,"o":{"x":1,"y":2}})", record);
  EXPECT_EQ("{}", RecordWriter().text());

  // A record keeps its own order inside a map-like answer.
  const Fragment entries[] = {RecordWriter().add("b", true).fragment()};
  const std::string answer = ObjectWriter()
                                 .add("lastError", RecordWriter().add("z", 1).add("a", 2).fragment())
                                 .add("entries", writeArray(entries))
                                 .add("nothing", nullptr)
                                 .text();
  // The writer sorts its own members, moving entries ahead of lastError, but leaves the inside of
  // a fragment alone, so z still precedes a.
  EXPECT_EQ(R"({"entries":[{"b":true}],"lastError":{"z":1,"a":2},"nothing":null})", answer);
  EXPECT_EQ("[]", writeArray({}).text());
  EXPECT_EQ("{}", ObjectWriter().text());
  // Binary data is not JSON and never written as such.
  EXPECT_EQ("null", write(Value::binary({1, 2, 3})));

  // Written JSON never travels inside a Value, so every Value is plain JSON for any writer.
  static_assert(!std::is_constructible_v<Value, Fragment>);
  // Checked at compile time, so a conversion added later stops the build instead of waiting for a
  // test run.
  static_assert(!std::is_convertible_v<Fragment, Value>);
}

TEST(Write, ObjectWriterOrdersMembersAsAValueObject) {
  // Names that sort differently by byte than by letter: upper before lower case, multi-byte UTF-8 last, a
  // prefix before its longer names; a name added twice keeps its last member.
  const std::vector<std::pair<std::string, Value>> members = {
      {"b", 1},
      {"a", Value{{"y", 2}, {"x", 1}}},
      {"\xC3\xA9", "\xC3\xA9"},
      {"B", "<"},
      {"_", nullptr},
      {"aa", 0.1},
      {"", true},
      {"a\x7F", false},
      {"b", 2},
      {"Z", Value::array()},
  };
  // Both targets take the same members in the same order, which lets the plain Value object serve
  // as the reference for the writer's sorting and for the repeated "b".
  ObjectWriter writer;
  Value object = Value::object();
  for (const auto& [name, value] : members) {
    writer.add(name, value);
    object[name] = value;
  }
  EXPECT_EQ(write(object), writer.text());
  // The shared prefix stops before the name with byte 7F, since a raw string literal cannot spell
  // that byte as an escape. "aa" comes before it because 61 is lower than 7F at the second byte.
  const std::string sorted = R"({"":true,"B":"\u003c","Z":[],"_":null,"a":{"x":1,"y":2},"aa":0.1,)";
  EXPECT_EQ(sorted + "\"a\x7F\":false,\"b\":2,\"\xC3\xA9\":\"\xC3\xA9\"}", writer.text());

  // A fragment member sits where a Value member of that name would.
  const auto inner = Fragment::fromText(R"({"z":1,"a":2})");
  ASSERT_TRUE(inner);
  // Calling text() does not close the writer: "b" is added once more afterwards, replaces the 2
  // and keeps its sorted place.
  EXPECT_EQ(sorted + "\"a\x7F\":false,\"b\":{\"z\":1,\"a\":2},\"\xC3\xA9\":\"\xC3\xA9\"}",
            writer.add("b", *inner).text());
}

TEST(Write, FragmentFromTextTakesOnlyOneWholeJSONValue) {
  // [1E2, 0.10] would be written as [100,0.1] had it passed through a Value, and the spaces around
  // "x" would be gone, so these rows show that the text is checked but not rewritten.
  const std::string verbatim[] = {R"({"z":1,"a":2})", "[1E2, 0.10]", " \"x\" ", "null", "-0"};
  for (const auto& text : verbatim) {
    const auto fragment = Fragment::fromText(text);
    ASSERT_TRUE(fragment) << text;
    EXPECT_EQ(text, fragment->text()) << "kept byte for byte";
  }
  const std::string refused[] = {"", " ", "{", R"({"a":1}x)", "1 2", "[1,]", "'x'", "NaN", "Infinity", "{\"a\"}"};
  for (const auto& text : refused) EXPECT_FALSE(Fragment::fromText(text)) << text;
}

// ---- Properties ------------------------------------------------------------------------------------

TEST(RoundTrip, ParseWriteParseWriteIsStable) {
  const std::string inputs[] = {
      R"({"b":[1,2,{"d":null,"c":true}],"a":"x"})",
      R"(["\u2028\u2029","<>&","\"\\","\u0000\u001f\u007f"])",
      R"("\ud83d\ude00 \ud800 \udfff")",
      "\"\xff\xfe\xc3\x28\xe2\x28\xa1\"",
      "\"\xc4\x9f\xc4\xb1\xc5\x9f \xe2\x82\xac\"",
      R"([0,-0,1.5,1e21,1e-7,1e-6,123456789012345678901,12345678901234567890,5e-324,1.7976931348623157e308])",
      R"([0.1,0.2,0.30000000000000004,100,1e2,1E+2,-1.25e-10,9007199254740993])",
      R"({"":{"":{"":[]}}," ":"\t"})",
      R"({"a":1,"a":{"b":2},"A":3})",
      R"(  { "spaced" : [ 1 , 2 ] }  )",
  };
  for (const auto& input : inputs) {
    // The first pass may change the text, for it drops duplicate names, replaces invalid bytes and
    // shortens numbers. The comparison is therefore between the first and the second output, never
    // with the input.
    const std::string once = rewrite(input);
    ASSERT_NE("FAIL", once) << input;
    EXPECT_EQ(once, rewrite(once)) << input;
  }
}

TEST(RoundTrip, AnyBytesNeverCrashTheReaders) {
  // A bounded, deterministic mutation loop: random bytes and mutated JSON seeds must only ever yield
  // a value or a failure, and whatever reads must write back stably.
  const std::string seeds[] = {
      R"({"export":"FP3_Start","signature":"trx","hTrxHex":"0x10","items":[{"a":1.5},null,"x\u00e9"]})",
      R"([[[[{"a":[true,false,null,-0.0,1e308]}]]]])",
      R"({"s":"\ud83d\ude00\\\"\/\b\f\n\r\t","n":-12.5e-3})",
  };
  // The seed is fixed and the raw output of mt19937 is laid down by the C++ standard, so a failing
  // input comes up again on the next run. Taking remainders avoids the library distributions,
  // whose results may differ between implementations.
  std::mt19937 rng(20240611);
  const auto byte = [&] { return static_cast<char>(rng() & 0xFF); };
  const char alphabet[] = "{}[]\":,.-+eE0123456789tfnul\\ \x80\xff";
  for (int i = 0; i < 8000; ++i) {
    std::string input;
    // Each fourth round uses 0 to 63 random bytes; the others apply one to four edits to a seed,
    // which keeps the text close enough to JSON to get past the first characters.
    if (i % 4 == 0) {
      const auto len = rng() % 64;
      for (std::uint32_t k = 0; k < len; ++k) input += byte();
    } else {
      input = seeds[rng() % std::size(seeds)];
      const auto edits = 1 + rng() % 4;
      // Erasing can leave the text empty, and the remainder by its size below would then divide by
      // zero. While it is not empty, the position stays below the size, so erase, insert and
      // substr do not throw.
      for (std::uint32_t k = 0; k < edits && !input.empty(); ++k) {
        const auto at = rng() % input.size();
        switch (rng() % 4) {
          // The size of the array includes its terminating zero, which the subtraction keeps out
          // of the choice.
          case 0: input[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
          case 1: input.erase(at, 1 + rng() % 3); break;
          case 2: input.insert(at, 1, byte()); break;
          default: input.insert(at, input.substr(at, rng() % 16)); break;
        }
      }
    }
    (void)parseObjectRaw(input);
    (void)parseArrayRaw(input);
    (void)decodeString(input);
    (void)rawInt64(input);
    if (const auto v = parseValue(input)) {
      const std::string once = write(*v);
      // If the written text could not be read back, rewrite would return FAIL and the comparison
      // would catch that as well.
      ASSERT_EQ(once, rewrite(once)) << input;
    }
  }
}

}  // namespace
}  // namespace tsb::json
