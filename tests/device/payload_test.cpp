#include "device/payload.hpp"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace tsb::device {
namespace {

TEST(PayloadNumbers, TakeOnlyPlainIntegersInRange) {
  // Every reader gets the default 7 (as its own type); the expected value is printed as a signed or
  // unsigned decimal so one table covers all five readers.
  using Reader = std::function<std::string(std::string_view body)>;
  const std::map<std::string, Reader> readers = {
      {"pInt", [](std::string_view b) { return std::to_string(pInt(b, "v", 7)); }},
      {"pInt64", [](std::string_view b) { return std::to_string(pInt64(b, "v", 7)); }},
      {"pUint32", [](std::string_view b) { return std::to_string(pUint32(b, "v", 7)); }},
      {"pUint64", [](std::string_view b) { return std::to_string(pUint64(b, "v", 7)); }},
      {"pUint16", [](std::string_view b) { return std::to_string(pUint16(b, "v", 7)); }},
  };
  struct Case {
    std::string body;
    std::string reader;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"v":5000})", "pInt", "5000"},
      {R"({"v":"5000"})", "pInt", "7"},
      {R"({"v":5000.5})", "pInt", "7"},
      {R"({"v":5e3})", "pInt", "7"},
      {R"({"v":null})", "pInt", "0"},
      {R"({"v":true})", "pInt", "7"},
      {R"({"v":{}})", "pInt", "7"},
      {R"({"v":[1]})", "pInt", "7"},
      {R"({"V":5})", "pInt", "7"},
      {R"({"v":1,"v":2})", "pInt", "2"},
      {R"({"v":-0})", "pInt", "0"},
      {R"({"v":-9223372036854775808})", "pInt64", "-9223372036854775808"},
      {R"({"v":9223372036854775808})", "pInt64", "7"},
      {R"({"v":65535})", "pUint16", "65535"},
      {R"({"v":65536})", "pUint16", "7"},
      {R"({"v":-1})", "pUint16", "7"},
      {R"({"v":null})", "pUint16", "0"},
      {R"({"v":4294967295})", "pUint32", "4294967295"},
      {R"({"v":4294967296})", "pUint32", "7"},
      {R"({"v":18446744073709551615})", "pUint64", "18446744073709551615"},
      {R"({"v":18446744073709551616})", "pUint64", "7"},
      {R"({"v":-1})", "pUint64", "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, readers.at(c.reader)(c.body)) << c.reader << " " << c.body;

  // A body that is not a JSON object gives every reader its default.
  for (const std::string body : {R"([{"v":1}])", "not json", "", R"({"v":1} x)", "null"}) {
    for (const auto& [name, read] : readers) EXPECT_EQ("7", read(body)) << name << " " << body;
  }
}

TEST(PayloadText, StringAndRawJsonMembers) {
  struct Case {
    std::string body;
    Bytes stringBytes;
    Bytes jsonBytes;
  };
  const Case cases[] = {
      {R"({"t":"\u0130\u015f"})",
       {0xDD, 0xFE, 0x00},
       {'"', '\\', 'u', '0', '1', '3', '0', '\\', 'u', '0', '1', '5', 'f', '"', 0x00}},
      {"{\"t\":\"\xC4\xB0\xC5\x9F\"}", {0xDD, 0xFE, 0x00}, {'"', 0xDD, 0xFE, '"', 0x00}},
      {"{\"t\":\"\xE2\x82\xAC\"}", {0xE2, 0x82, 0xAC, 0x00}, {'"', 0xE2, 0x82, 0xAC, '"', 0x00}},
      {R"({"t":{"a": 1}})", {0x00}, {'{', '"', 'a', '"', ':', ' ', '1', '}', 0x00}},
      {R"({"t": [ 1 ,2 ] })", {0x00}, {'[', ' ', '1', ' ', ',', '2', ' ', ']', 0x00}},
      {R"({"t":null})", {0x00}, {'n', 'u', 'l', 'l', 0x00}},
      {R"({"t":12})", {0x00}, {'1', '2', 0x00}},
      {R"({"t":""})", {0x00}, {'"', '"', 0x00}},
      {R"({"x":"y"})", {0x00}, {'{', '}', 0x00}},
      {R"(["t"])", {0x00}, {'{', '}', 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.stringBytes, pStringBytes(c.body, "t")) << c.body;
    EXPECT_EQ(c.jsonBytes, pJSONBytes(c.body, "t")) << c.body;
  }
}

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

TEST(PayloadHandle, TrxHandleFromPayload) {
  constexpr std::uint64_t kFallback = 99;
  const std::pair<std::string, std::uint64_t> cases[] = {
      {R"({"hTrxHex":"0x10","hTrx":32})", 16},
      {R"({"hTrxHex":"zz","hTrx":32})", 32},
      {R"({"hTrxHex":" ","hTrx":32})", 32},
      {R"({"hTrxHex":"0x0","hTrx":32})", 32},
      {R"({"hTrxHex":16,"hTrx":32})", 32},
      {R"({"hTrx":0})", kFallback},
      {R"({"hTrx":null})", kFallback},
      {R"({"hTrx":"32"})", kFallback},
      {R"({"hTrx":-5})", kFallback},
      {R"({"hTrx":18446744073709551615})", 18446744073709551615u},
      {R"({"hTrxHex":"0XFFFFFFFFFFFFFFFF"})", 18446744073709551615u},
      {R"({})", kFallback},
      {R"([{"hTrx":32}])", kFallback},
      {"garbage", kFallback},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(expected, trxHandleFromPayload(body, kFallback)) << body;
}

}  // namespace
}  // namespace tsb::device
