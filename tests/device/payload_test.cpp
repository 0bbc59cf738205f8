/*
 * Checks how members of a JSON request body turn into native call arguments: integers within a
 * range, zero-ended Latin-5 text, raw JSON and a 64-bit handle. Nearly all tests run a table of
 * bodies through readPayload, hand the result to one or more readers and compare the value, or the
 * exact text of the refusal, with the row. The refusal texts are compared whole, so a change of
 * wording in the readers has to be made in these tables too. The tests share no state, and their
 * order does not matter.
 */
#include "device/payload.hpp"

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "device/request_error.hpp"

namespace tsb::device {
namespace {

// What a reader gives, as one text: the value as a signed or unsigned decimal, or the refusal's text.
template <class T>
std::string shown(const Result<T>& r) {
  // A value and a refusal come out as the same type, so one column of a table can expect either.
  // The two cannot be confused, since a refusal is never just a number. std::to_string picks its
  // overload by T, which keeps 18446744073709551615 unsigned.
  if (!r) return r.error().message();
  return std::to_string(*r);
}

// An absent member gives the default 7, but a null one gives 0. Names are case-sensitive, so "V"
// counts as absent. Of two members with the same name the last counts, even if the first has a
// wrong type. Only plain digits with an optional minus are taken: 5000.0 and 5e3 are refused
// although their values are whole.
TEST(PayloadNumbers, TakePlainIntegersInRangeAndRefuseTheRest) {
  // Every reader gets the default 7 (as its own type), so one table covers all of them.
  using Reader = std::function<std::string(std::string_view body)>;
  // Five readers take their limits from themselves, while "byte" passes 0 and 255 to pIntWithin,
  // so the explicit bounds must appear in its refusal as well.
  const std::map<std::string, Reader> readers = {
      {"pInt", [](std::string_view b) { return shown(pInt(readPayload(b), "v", 7)); }},
      {"pInt64", [](std::string_view b) { return shown(pInt64(readPayload(b), "v", 7)); }},
      {"pUint32", [](std::string_view b) { return shown(pUint32(readPayload(b), "v", 7)); }},
      {"pUint64", [](std::string_view b) { return shown(pUint64(readPayload(b), "v", 7)); }},
      {"pUint16", [](std::string_view b) { return shown(pUint16(readPayload(b), "v", 7)); }},
      {"byte", [](std::string_view b) { return shown(pIntWithin(readPayload(b), "v", 7, 0, 255)); }},
  };
  // pInt shares this text with pInt64: its refusals state the full signed 64-bit range.
  const std::string int64 = R"(invalid parameter "v": an integer from -9223372036854775808 to 9223372036854775807)";
  const std::string uint16 = R"(invalid parameter "v": an integer from 0 to 65535)";
  const std::string uint32 = R"(invalid parameter "v": an integer from 0 to 4294967295)";
  const std::string uint64 = R"(invalid parameter "v": an integer from 0 to 18446744073709551615)";
  const std::string byte = R"(invalid parameter "v": an integer from 0 to 255)";
  struct Case {
    std::string body;
    std::string reader;
    std::string expected;
  };
  // The limits are tested in pairs, the last value taken and the first refused, such as 65535 and
  // 65536 for pUint16. Minus zero is still zero and passes even an unsigned reader, while -1 does
  // not.
  const Case cases[] = {
      {R"({"v":5000})", "pInt", "5000"},
      {R"({"v":"5000"})", "pInt", int64},
      {R"({"v":5000.5})", "pInt", int64},
      {R"({"v":5000.0})", "pInt", int64},
      {R"({"v":5e3})", "pInt", int64},
      {R"({"v":1E2})", "pInt", int64},
      {R"({"v":null})", "pInt", "0"},
      {R"({"v": null })", "pInt", "0"},
      {R"({"v":true})", "pInt", int64},
      {R"({"v":{}})", "pInt", int64},
      {R"({"v":[1]})", "pInt", int64},
      {R"({"V":5})", "pInt", "7"},
      {R"({"v":1,"v":2})", "pInt", "2"},
      {R"({"v":"x","v":2})", "pInt", "2"},
      {R"({"v":-0})", "pInt", "0"},
      {R"({"v":-9223372036854775808})", "pInt64", "-9223372036854775808"},
      {R"({"v":9223372036854775808})", "pInt64", int64},
      {R"({"v":65535})", "pUint16", "65535"},
      {R"({"v":65536})", "pUint16", uint16},
      {R"({"v":70000})", "pUint16", uint16},
      {R"({"v":-1})", "pUint16", uint16},
      {R"({"v":"1"})", "pUint16", uint16},
      {R"({"v":null})", "pUint16", "0"},
      {R"({"v":-0})", "pUint16", "0"},
      {R"({"v":4294967295})", "pUint32", "4294967295"},
      {R"({"v":4294967296})", "pUint32", uint32},
      {R"({"v":12.5})", "pUint32", uint32},
      {R"({"v":18446744073709551615})", "pUint64", "18446744073709551615"},
      {R"({"v":18446744073709551616})", "pUint64", uint64},
      {R"({"v":-1})", "pUint64", uint64},
      {R"({"v":255})", "byte", "255"},
      {R"({"v":256})", "byte", byte},
      {R"({"v":300})", "byte", byte},
      {R"({"v":-1})", "byte", byte},
      {R"({"v":null})", "byte", "0"},
  };
  // at() throws for a reader name that the map does not hold, so a mistyped row fails the test
  // instead of being skipped.
  for (const auto& c : cases) EXPECT_EQ(c.expected, readers.at(c.reader)(c.body)) << c.reader << " " << c.body;

  // A body that is not a JSON object gives every reader its default.
  for (const std::string body : {R"([{"v":1}])", "not json", "", R"({"v":1} x)", "null"}) {
    // Text after a complete object spoils the whole body: {"v":1} x gives 7, not 1. A body that is
    // just null also gives 7, unlike a null member, which gives 0.
    for (const auto& [name, read] : readers) EXPECT_EQ("7", read(body)) << name << " " << body;
  }
}

TEST(PayloadNumbers, ARefusalNamesTheMember) {
  const auto r = pUint16(readPayload(R"({"index":"1"})"), "index", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(device::failureOf(r.error()), device::RequestFailure::InvalidParameter);
  EXPECT_EQ(r.error().field(), "index");
  EXPECT_EQ(r.error().message(), R"(invalid parameter "index": an integer from 0 to 65535)");
}

TEST(PayloadText, StringAndRawJsonMembers) {
  const std::string refused = R"(invalid parameter "t": a string)";
  struct Case {
    std::string body;
    std::optional<Bytes> stringBytes;  // none: refused
    Bytes jsonBytes;
  };
  // For pStringBytes a null, an absent member and a body that is not an object are all empty text,
  // a lone zero byte. pJSONBytes tells them apart: null stays "null", while the other two become
  // "{}". Spaces around the value are dropped, those inside it kept.
  const Case cases[] = {
      {R"({"t":"\u0130\u015f"})",
       Bytes{0xDD, 0xFE, 0x00},
       {'"', '\\', 'u', '0', '1', '3', '0', '\\', 'u', '0', '1', '5', 'f', '"', 0x00}},
      {"{\"t\":\"\xC4\xB0\xC5\x9F\"}", Bytes{0xDD, 0xFE, 0x00}, {'"', 0xDD, 0xFE, '"', 0x00}},
      {R"({"t":{"a": 1}})", std::nullopt, {'{', '"', 'a', '"', ':', ' ', '1', '}', 0x00}},
      {R"({"t": [ 1 ,2 ] })", std::nullopt, {'[', ' ', '1', ' ', ',', '2', ' ', ']', 0x00}},
      {R"({"t":null})", Bytes{0x00}, {'n', 'u', 'l', 'l', 0x00}},
      {R"({"t":12})", std::nullopt, {'1', '2', 0x00}},
      {R"({"t":5})", std::nullopt, {'5', 0x00}},
      {R"({"t":false})", std::nullopt, {'f', 'a', 'l', 's', 'e', 0x00}},
      {R"({"t":""})", Bytes{0x00}, {'"', '"', 0x00}},
      {R"({"x":"y"})", Bytes{0x00}, {'{', '}', 0x00}},
      {R"(["t"])", Bytes{0x00}, {'{', '}', 0x00}},
  };
  for (const auto& c : cases) {
    const Result<Bytes> text = pStringBytes(readPayload(c.body), "t");
    // On an unexpected refusal value_or gives a vector without any byte, which differs from the
    // single zero of empty text, so the comparison fails even in the rows that expect empty text.
    if (c.stringBytes) {
      EXPECT_EQ(text.value_or(Bytes{}), *c.stringBytes) << c.body;
    } else {
      ASSERT_FALSE(text) << c.body;
      EXPECT_EQ(text.error().message(), refused) << c.body;
    }
    // This stands outside the branch because raw JSON has no wrong type: the 12 that is refused as
    // a string passes here as '1', '2' and a zero.
    EXPECT_EQ(c.jsonBytes, pJSONBytes(readPayload(c.body), "t")) << c.body;
  }
}

// Text the register cannot print as sent is refused, by pStringBytes and pJSONBytes alike, naming the
// first such character and, inside JSON, the path where it stands; what it can print passes converted.
TEST(PayloadText, TextTheRegisterCannotPrintIsRefused) {
  // A NUL has a wording of its own because it does convert to a byte, unlike the characters that
  // Latin-5 lacks.
  const std::string cannot = " cannot be printed by the register";
  const std::string nul = " cannot be passed to the register";
  struct Case {
    const char* name;
    std::string value;  // the raw JSON of the member "t"
    std::string error;  // empty: taken
  };
  const Case strings[] = {
      {"a character outside Latin-5", "\"caf\xC3\xA9 \xE2\x98\x95\"",
       R"(invalid parameter "t": "☕" (U+2615))" + cannot},
      {"the euro sign", "\"\xE2\x82\xAC\"", R"(invalid parameter "t": "€" (U+20AC))" + cannot},
      {"the first of two", "\"\xC4\x80\xE2\x82\xAC\"", R"(invalid parameter "t": "Ā" (U+0100))" + cannot},
      {"beyond the basic plane", "\"\xF0\x9F\x98\x80\"", R"(invalid parameter "t": "😀" (U+1F600))" + cannot},
      {"an escaped pair", R"("\ud83d\uDE00")", R"(invalid parameter "t": "😀" (U+1F600))" + cannot},
      {"an escaped character", R"("a\u2615")", R"(invalid parameter "t": "☕" (U+2615))" + cannot},
      {"an Icelandic letter Latin-5 replaced", "\"\xC3\x90\"", R"(invalid parameter "t": "Ð" (U+00D0))" + cannot},
      {"a lone high surrogate", R"("a\uD800b")", R"(invalid parameter "t": "\ud800" (U+D800))" + cannot},
      {"a lone low surrogate", R"("\udc00")", R"(invalid parameter "t": "\udc00" (U+DC00))" + cannot},
      {"a byte that is not UTF-8", "\"ab\xFF\"", R"(invalid parameter "t": byte 0xFF is not UTF-8 and)" + cannot},
      {"a sequence cut short", "\"\xE2\x82\"", R"(invalid parameter "t": byte 0xE2 is not UTF-8 and)" + cannot},
      {"Turkish letters, escaped or not",
       "\"\xC5\x9E"
       "eker \\u0130\\u015f\\n\"",
       ""},
      {"the replacement character itself", "\"\xEF\xBF\xBD\"", R"(invalid parameter "t": "�" (U+FFFD))" + cannot},
      // The library would read the text only up to it.
      {"a NUL", R"("ab\u0000cd")", R"(invalid parameter "t": a NUL character (U+0000))" + nul},
      {"a NUL alone", R"("\u0000")", R"(invalid parameter "t": a NUL character (U+0000))" + nul},
  };
  for (const auto& c : strings) {
    SCOPED_TRACE(c.name);
    // The value is spliced in raw, so broken bytes and escapes reach readPayload exactly as the
    // row has them.
    const std::string body = R"({"t":)" + c.value + "}";
    // The member is itself a string, so there is no inner path to add, and both readers must give
    // the same refusal naming just "t".
    for (const Result<Bytes>& read : {pStringBytes(readPayload(body), "t"), pJSONBytes(readPayload(body), "t")}) {
      if (c.error.empty()) {
        // The streamed message is evaluated only when the expectation fails, so a result that
        // holds a value is not asked for its error.
        EXPECT_TRUE(read) << read.error().message();
        continue;
      }
      ASSERT_FALSE(read);
      EXPECT_EQ(failureOf(read.error()), RequestFailure::InvalidParameter);
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
  EXPECT_EQ(pStringBytes(readPayload("{\"t\":\"\xC5\x9E"
                                     "eker \\u0130\"}"),
                         "t")
                .value_or(Bytes{}),
            (Bytes{0xDE, 'e', 'k', 'e', 'r', ' ', 0xDD, 0x00}));

  const Case paths[] = {
      {"a member", R"({"name":"\u2615","price":1})", R"(invalid parameter "t.name": "☕" (U+2615))" + cannot},
      {"an element's member", R"({"items":[{"name":"a"},{"name":"b\u20ac"}]})",
       R"(invalid parameter "t.items[1].name": "€" (U+20AC))" + cannot},
      {"an element", R"({"lines":["a", "b", "\u0100"]})", R"(invalid parameter "t.lines[2]": "Ā" (U+0100))" + cannot},
      {"arrays in arrays", R"([[1,2],[3,{"x":"\ud800"}]])",
       R"(invalid parameter "t[1][1].x": "\ud800" (U+D800))" + cannot},
      {"a member's own name", R"({"a":{"b":1,"\u2615":2}})", R"(invalid parameter "t.a": "☕" (U+2615))" + cannot},
      {"after a nested object", R"({"a":{"b":"x"},"c":"\u2615"})", R"(invalid parameter "t.c": "☕" (U+2615))" + cannot},
      {"a name with escapes", R"({"n\u0061me":"\u2615"})", R"(invalid parameter "t.name": "☕" (U+2615))" + cannot},
      {"a secret member", R"({"cashier":{"pin":"\u2615"}})",
       R"(invalid parameter "t.cashier.pin": a character in it)" + cannot},
      {"brackets and quotes in strings", R"({"a":"[{\",:","b":"\u2615"})",
       R"(invalid parameter "t.b": "☕" (U+2615))" + cannot},
      {"a NUL in a member", R"({"items":[{"name":"a\u0000b"}]})",
       R"(invalid parameter "t.items[0].name": a NUL character (U+0000))" + nul},
      {"a NUL in a member's own name", R"({"a":{"x\u0000":1}})",
       R"(invalid parameter "t.a": a NUL character (U+0000))" + nul},
      {"a NUL in a secret member, which tells nothing of it", R"({"cashier":{"pin":"12\u0000"}})",
       R"(invalid parameter "t.cashier.pin": a NUL character (U+0000))" + nul},
      {"nothing but printable text", R"({"name":"\u015eEKER","q":[1,"\u00e9"],"\u0130":null})", ""},
  };
  for (const auto& c : paths) {
    SCOPED_TRACE(c.name);
    const Result<Bytes> read = pJSONBytes(readPayload(R"({"t":)" + c.value + "}"), "t");
    if (c.error.empty()) {
      // Passed as written, escapes and all.
      Bytes written(c.value.begin(), c.value.end());
      // The expected bytes are the row's own characters plus the closing zero. That holds because
      // the accepted row is pure ASCII, its Turkish letters being escaped, so conversion changes
      // nothing.
      written.push_back(0);
      EXPECT_EQ(read.value_or(Bytes{}), written);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
  }

  // A secret member's own text stays out of the refusal too.
  const Result<Bytes> password = pStringBytes(readPayload(R"({"supervisorPassword":"\u2615"})"), "supervisorPassword");
  // Here the secret name is the member being read, not one nested inside it, and it is
  // pStringBytes that must withhold the character and its code point.
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error().message(), R"(invalid parameter "supervisorPassword": a character in it)" + cannot);
}

// Zero is reported like a failure, {0, false}, so this function alone cannot tell "0x0" from "g".
// One prefix in either case is taken, with spaces around it and after it but not between digits.
// Sixteen digits fit; the seventeen of 10000000000000000 are 2^64 and are refused rather than
// wrapped to 0.
TEST(PayloadHandle, ParseUint64HexString) {
  const std::pair<std::string, std::pair<std::uint64_t, bool>> cases[] = {
      {"1A", {26, true}},
      {" 0X1a\t", {26, true}},
      {"0x001a", {26, true}},
      {"0x 1a", {26, true}},
      {"\xC2\xA0"
       "1a\xE3\x80\x80",
       {26, true}},  // no-break and ideographic spaces trimmed too
      {"ffffffffffffffff", {~std::uint64_t{0}, true}},
      {"", {0, false}},
      {"  ", {0, false}},
      {"0x", {0, false}},
      {"0x0", {0, false}},
      {"0", {0, false}},
      {"0x0x1A", {0, false}},
      {"-1", {0, false}},
      {"+1", {0, false}},
      {"1_0", {0, false}},
      {"1 0", {0, false}},
      {"g", {0, false}},
      {"10000000000000000", {0, false}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(expected, parseUint64HexString(text)) << text;
}

// A nonzero hTrxHex wins, then a nonzero hTrx, then the fallback. Zero, blank or null in either
// place where it is accepted means "not given", but malformed text such as "zz" or a bare "0x" is
// refused instead of falling through to hTrx. Both members are checked even when the first one
// settles the handle: "0x10" beside -5 is refused.
TEST(PayloadHandle, TrxHandleFromPayload) {
  // This differs from zero and from every handle in the rows, so a 99 in the result can only have
  // come from the fallback.
  constexpr std::uint64_t kFallback = 99;
  const std::string hexRefused = R"(invalid parameter "hTrxHex": a hexadecimal string up to 0xFFFFFFFFFFFFFFFF)";
  const std::string numberRefused = R"(invalid parameter "hTrx": an integer from 0 to 18446744073709551615)";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"hTrxHex":"0x10","hTrx":32})", "16"},
      {R"({"hTrxHex":" 0X1a ","hTrx":32})", "26"},
      {R"({"hTrxHex":"0x0","hTrx":32})", "32"},
      {R"({"hTrxHex":"0","hTrx":32})", "32"},
      {R"({"hTrxHex":" ","hTrx":32})", "32"},
      {R"({"hTrxHex":"","hTrx":32})", "32"},
      {R"({"hTrxHex":null,"hTrx":32})", "32"},
      {R"({"hTrx":0})", "99"},
      {R"({"hTrx":null})", "99"},
      {R"({"hTrx":18446744073709551615})", "18446744073709551615"},
      {R"({"hTrxHex":"0XFFFFFFFFFFFFFFFF"})", "18446744073709551615"},
      {R"({})", "99"},
      {R"([{"hTrx":32}])", "99"},
      {"garbage", "99"},
      // Named wrongly: refused, also where the other member would have named the handle.
      {R"({"hTrxHex":"zz","hTrx":32})", hexRefused},
      {R"({"hTrxHex":"0x","hTrx":32})", hexRefused},
      {R"({"hTrxHex":"0x0x1A"})", hexRefused},
      {R"({"hTrxHex":"-1"})", hexRefused},
      {R"({"hTrxHex":"10000000000000000"})", hexRefused},
      {R"({"hTrxHex":16,"hTrx":32})", hexRefused},
      {R"({"hTrxHex":["0x10"]})", hexRefused},
      {R"({"hTrx":"32"})", numberRefused},
      {R"({"hTrx":-1})", numberRefused},
      {R"({"hTrx":1.5})", numberRefused},
      {R"({"hTrx":18446744073709551616})", numberRefused},
      {R"({"hTrxHex":"0x10","hTrx":-5})", numberRefused},
  };
  for (const auto& [body, expected] : cases)
    EXPECT_EQ(expected, shown(trxHandleFromPayload(readPayload(body), kFallback))) << body;
}

}  // namespace
}  // namespace tsb::device
