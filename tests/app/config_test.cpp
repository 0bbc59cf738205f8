#include "app/config.hpp"

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using tsb::app::Config;
using tsb::app::parseConfig;

namespace {

// The values a case expects, preset to the parser's defaults so that a case names only what it
// changes. It is filled by position: {8080, "x/y.dll", 1024} sets port, path and buffer size and
// leaves 256 and 24 alone. To change a later field, the ones before it must be written out too, as
// the max_connections and key_lifetime rows do. Reordering these fields would shift the meaning of
// the rows in the table.
struct Expect {
  std::int64_t port = 5150;
  std::string path = "dlls/Windows/x64/GMPSmartDLL.dll";
  std::int64_t bufferSize = 50000;
  std::int64_t maxConnections = 256;
  std::int64_t keyLifetimeHours = 24;
};

// An accepted text and its outcome. An empty `want`, written {}, means the text must leave the
// five checked settings at their defaults.
struct GoodCase {
  const char* name;
  std::string text;
  Expect want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GoodCase. Without it a failing case would be shown as a dump of the struct's bytes instead of
// its name.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class ConfigAccepts : public testing::TestWithParam<GoodCase> {};

// The five settings are compared for every row, not just the one it sets, so a key that leaked
// into a neighbouring setting would show up as well.
TEST_P(ConfigAccepts, Decodes) {
  const GoodCase& c = GetParam();
  auto cfg = parseConfig(c.text);
  // Must be an ASSERT: it leaves the test on failure, and the lines below dereference cfg, which
  // is undefined when it holds an error.
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Server.Port, c.want.port);
  EXPECT_EQ(cfg->Dll.Path, c.want.path);
  EXPECT_EQ(cfg->Dll.BufferSize, c.want.bufferSize);
  EXPECT_EQ(cfg->Server.MaxConnections, c.want.maxConnections);
  EXPECT_EQ(cfg->Idempotency.KeyLifetimeHours, c.want.keyLifetimeHours);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigAccepts,
    testing::Values(
        GoodCase{"empty_object", "{}", {}},
        GoodCase{
            "full", R"({"Server":{"Port":8080},"Dll":{"Path":"x/y.dll","BufferSize":1024}})", {8080, "x/y.dll", 1024}},
        GoodCase{
            "lower_case_keys", R"({"server":{"port":6000},"dll":{"path":"a.dll","buffersize":7}})", {6000, "a.dll", 7}},
        GoodCase{"exact_wins_before", R"({"Server":{"Port":1,"port":2}})", {1}},
        GoodCase{"exact_wins_after", R"({"Server":{"port":2,"Port":1}})", {1}},
        GoodCase{"exact_section_wins", R"({"SERVER":{"Port":9},"Server":{"Port":1}})", {1}},
        GoodCase{"later_spelling_wins", R"({"Server":{"PORT":3,"port":4}})", {4}},
        GoodCase{"null_keeps_defaults", R"({"Server":null,"Dll":{"Path":null,"BufferSize":null}})", {}},
        GoodCase{"missing_section", R"({"Dll":{"BufferSize":12}})", {5150, "dlls/Windows/x64/GMPSmartDLL.dll", 12}},
        GoodCase{"unknown_keys_ignored", R"({"Extra":[1,{"a":true}],"Server":{"Port":1,"Host":"x"}})", {1}},
        GoodCase{"whitespace_around", "\r\n\t {\"Server\" : {\"Port\" : 2}} \n", {2}},
        GoodCase{"duplicate_key_last_wins", R"({"Server":{"Port":1,"Port":2}})", {2}},
        GoodCase{"int64_limits",
                 R"({"Server":{"Port":-9223372036854775808,"MaxConnections":9223372036854775807}})",
                 {INT64_MIN, "dlls/Windows/x64/GMPSmartDLL.dll", 50000, INT64_MAX}},
        GoodCase{"largest_buffer",
                 R"({"Dll":{"BufferSize":67108864}})",
                 {5150, "dlls/Windows/x64/GMPSmartDLL.dll", 67108864}},
        // Values out of any sensible range are still settings; binding or the buffer floor deals with them.
        GoodCase{"odd_values", R"({"Server":{"Port":0},"Dll":{"BufferSize":-5,"Path":""}})", {0, "", -5}},
        GoodCase{"max_connections",
                 R"({"Server":{"MaxConnections":3}})",
                 {5150, "dlls/Windows/x64/GMPSmartDLL.dll", 50000, 3}},
        GoodCase{"max_connections_any_case",
                 R"({"server":{"maxconnections":0,"Port":1}})",
                 {1, "dlls/Windows/x64/GMPSmartDLL.dll", 50000, 0}},
        GoodCase{"key_lifetime",
                 R"({"idempotency":{"keylifetimehours":72}})",
                 {5150, "dlls/Windows/x64/GMPSmartDLL.dll", 50000, 256, 72}},
        GoodCase{"utf8_path",
                 R"({"Dll":{"Path":"c:\\Program Files\\Kasa\\ü.dll"}})",
                 {5150, "c:\\Program Files\\Kasa\\\xC3\xBC.dll"}}));

// A refused text and part of the message it must produce. The fragment is searched for anywhere in
// the message, so a row can pin as much or as little of the wording as matters to it.
struct BadCase {
  const char* name;
  std::string text;
  const char* messageHas;  // a fragment of the reason after "parse config: "
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class ConfigRejects : public testing::TestWithParam<BadCase> {};

// Two checks together: the common prefix that marks a parse failure, and the row's own fragment,
// which shows that the text was refused for the intended reason and not for some other one.
TEST_P(ConfigRejects, WithParseConfigFailure) {
  const BadCase& c = GetParam();
  auto cfg = parseConfig(c.text);
  // Stops here if the text was accepted, because error() may only be called on a result that holds
  // no value.
  ASSERT_FALSE(cfg.has_value());
  const std::string& msg = cfg.error().message();
  EXPECT_TRUE(msg.starts_with("parse config: ")) << msg;
  EXPECT_NE(msg.find(c.messageHas), std::string::npos) << msg;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigRejects,
    testing::Values(
        BadCase{"bom", "\xEF\xBB\xBF{}", "byte-order mark"}, BadCase{"line_comment", "{// note\n}", "line 1, column 2"},
        BadCase{"block_comment", "{/* c */\"Server\":{}}", "syntax error"},
        BadCase{"trailing_text", "{} x", "end of input"}, BadCase{"second_object", "{}{}", "end of input"},
        BadCase{"trailing_comma", R"({"Server":{"Port":1,}})", "syntax error"},
        BadCase{"empty_file", "", "syntax error"},
        BadCase{"port_as_string", R"({"Server":{"Port":"5150"}})", "Server.Port: expected an integer, got string"},
        BadCase{"port_with_fraction", R"({"Server":{"Port":5150.5}})", "Server.Port: expected an integer"},
        BadCase{"port_whole_float", R"({"Server":{"Port":5150.0}})", "got number 5150.0"},
        BadCase{"port_exponent", R"({"Server":{"Port":5e3}})", "Server.Port: expected an integer"},
        BadCase{"port_bool", R"({"Server":{"Port":true}})", "got boolean"},
        BadCase{"port_too_large", R"({"Server":{"Port":9223372036854775808}})", "does not fit"},
        BadCase{"max_connections_as_string", R"({"Server":{"MaxConnections":"9"}})",
                "Server.MaxConnections: expected an integer, got string"},
        BadCase{"key_lifetime_fraction", R"({"Idempotency":{"KeyLifetimeHours":1.5}})",
                "Idempotency.KeyLifetimeHours: expected an integer, got number 1.5"},
        BadCase{"idempotency_as_number", R"({"Idempotency":24})", "Idempotency: expected an object, got number 24"},
        BadCase{"max_keys_zero", R"({"Idempotency":{"MaxKeys":0}})", "Idempotency.MaxKeys: 0 is below 1"},
        BadCase{"max_keys_as_string", R"({"Idempotency":{"MaxKeys":"10"}})",
                "Idempotency.MaxKeys: expected an integer, got string"},
        BadCase{"max_stored_bytes_small", R"({"Idempotency":{"MaxStoredBytes":65535}})",
                "Idempotency.MaxStoredBytes: 65535 is below 65536"},
        BadCase{"max_stored_bytes_exponent", R"({"Idempotency":{"MaxStoredBytes":6.4e7}})",
                "Idempotency.MaxStoredBytes: expected an integer, got number"},
        BadCase{"hang_grace_as_string", R"({"Device":{"HangGraceMs":"60000"}})",
                "Device.HangGraceMs: expected an integer, got string"},
        BadCase{"hang_grace_negative", R"({"Device":{"HangGraceMs":-1}})", "Device.HangGraceMs: -1 is below 0"},
        BadCase{"buffer_as_string", R"({"Dll":{"BufferSize":"1"}})", "Dll.BufferSize: expected an integer"},
        BadCase{"buffer_above_64_mib", R"({"Dll":{"BufferSize":67108865}})",
                "Dll.BufferSize: 67108865 is above 67108864"},
        BadCase{"buffer_int64_max", R"({"dll":{"buffersize":9223372036854775807}})",
                "Dll.BufferSize: 9223372036854775807 is above 67108864"},
        BadCase{"path_as_number", R"({"Dll":{"Path":5}})", "Dll.Path: expected a string, got number 5"},
        BadCase{"path_as_array", R"({"dll":{"path":["a"]}})", "Dll.Path: expected a string, got array"},
        BadCase{"section_as_array", R"({"Server":[]})", "Server: expected an object, got array"},
        BadCase{"section_as_string", R"({"Dll":"x"})", "Dll: expected an object, got string"},
        BadCase{"top_array", "[]", "expected a JSON object, got array"},
        BadCase{"top_number", "5150", "expected a JSON object, got number"},
        BadCase{"top_null", " null ", "expected a JSON object, got null"},
        BadCase{"invalid_utf8", "{\"Dll\":{\"Path\":\"\xFF\"}}", "line 1"},
        BadCase{"single_quotes", "{'Server':{}}", "syntax error"},
        BadCase{"bind_host_name", R"({"Server":{"BindAddress":"localhost"}})",
                "Server.BindAddress: \"localhost\" is not an IPv4 or IPv6 address"},
        BadCase{"bind_with_port", R"({"Server":{"BindAddress":"127.0.0.1:5150"}})", "is not an IPv4 or IPv6"},
        BadCase{"bind_bracketed", R"({"Server":{"BindAddress":"[::1]"}})", "is not an IPv4 or IPv6"},
        BadCase{"bind_v6_with_port", R"({"Server":{"BindAddress":"::1:5150:x"}})", "is not an IPv4 or IPv6"},
        BadCase{"bind_short_quad", R"({"Server":{"BindAddress":"127.1"}})", "is not an IPv4 or IPv6"},
        BadCase{"bind_quad_with_space", R"({"Server":{"BindAddress":"127.0.0.1 "}})", "is not an IPv4 or IPv6"},
        BadCase{"bind_as_number", R"({"Server":{"BindAddress":127}})",
                "Server.BindAddress: expected a string, got number 127"},
        BadCase{"origins_as_string", R"({"Server":{"AllowedOrigins":"*"}})",
                "Server.AllowedOrigins: expected an array of strings, got string"},
        BadCase{"origins_with_number", R"({"Server":{"AllowedOrigins":["http://a",1]}})",
                "Server.AllowedOrigins: expected an array of strings, got an element of number 1"},
        BadCase{"origin_with_path", R"({"Server":{"AllowedOrigins":["https://pos.example/till"]}})",
                "Server.AllowedOrigins: \"https://pos.example/till\" is not an origin"},
        BadCase{"origin_without_scheme", R"({"Server":{"AllowedOrigins":["pos.example"]}})", "is not an origin"},
        BadCase{"origin_bad_port", R"({"Server":{"AllowedOrigins":["http://pos:99999"]}})", "is not an origin"},
        BadCase{"star_beside_origins", R"({"Server":{"AllowedOrigins":["*","http://pos"]}})",
                "Server.AllowedOrigins: \"*\" cannot stand beside named origins"},
        BadCase{"host_with_a_port", R"({"Server":{"AllowedHosts":["pos.example:5150"]}})",
                "Server.AllowedHosts: \"pos.example:5150\" is not a host name"},
        BadCase{"host_as_an_origin", R"({"Server":{"AllowedHosts":["http://pos.example"]}})", "is not a host name"},
        BadCase{"empty_host", R"({"Server":{"AllowedHosts":[""]}})", "is not a host name"},
        BadCase{"head_timeout_zero", R"({"Server":{"HeadTimeoutMs":0}})",
                "Server.HeadTimeoutMs: expected an integer from 1 to 86400000, got 0"},
        BadCase{"body_timeout_negative", R"({"Server":{"BodyTimeoutMs":-5}})",
                "Server.BodyTimeoutMs: expected an integer from 1 to 86400000, got -5"},
        BadCase{"write_timeout_over_a_day", R"({"Server":{"WriteTimeoutMs":86400001}})",
                "Server.WriteTimeoutMs: expected an integer from 1 to 86400000, got 86400001"},
        BadCase{"idle_timeout_as_string", R"({"Server":{"IdleTimeoutMs":"60000"}})",
                "Server.IdleTimeoutMs: expected an integer, got string"},
        BadCase{"ping_fraction", R"({"Server":{"LiveLogPingMs":1.5}})",
                "Server.LiveLogPingMs: expected an integer, got number 1.5"},
        BadCase{"per_address_zero", R"({"Server":{"MaxConnectionsPerAddress":0}})",
                "Server.MaxConnectionsPerAddress: expected an integer from 1 to"},
        BadCase{"live_queue_too_small", R"({"Server":{"LiveLogQueueBytes":1024}})",
                "Server.LiveLogQueueBytes: expected an integer from 16384 to 1073741824, got 1024"}));

// Covers the limits on clients twice: as they stand when the file says nothing, and as read from a
// file that mixes letter cases.
TEST(ConfigClientLimits, DefaultsAndValues) {
  auto absent = parseConfig("{}");
  ASSERT_TRUE(absent.has_value());
  const tsb::app::ServerConfig& d = absent->Server;
  EXPECT_EQ(d.MaxConnectionsPerAddress, 32);
  EXPECT_EQ(d.HeadTimeoutMs, 10000);
  EXPECT_EQ(d.BodyTimeoutMs, 30000);
  EXPECT_EQ(d.WriteTimeoutMs, 30000);
  EXPECT_EQ(d.IdleTimeoutMs, 60000);
  EXPECT_EQ(d.LiveLogPingMs, 30000);
  EXPECT_EQ(d.LiveLogQueueBytes, 1048576);

  // The adjacent literals join into one JSON text. HeadTimeoutMs occurs in it twice: as
  // "headtimeoutms" with 1 and in the exact spelling with null. The exact key wins even though it
  // is null, and null means the default, so 10000 is expected and the 1 is not used as a fallback.
  // IdleTimeoutMs at 86400000 and LiveLogQueueBytes at 16384 are the very ends of their ranges and
  // must still be accepted.
  auto set = parseConfig(R"({"server":{"maxconnectionsperaddress":4,"headtimeoutms":1,"BodyTimeoutMs":2,)"
                         R"("WriteTimeoutMs":3,"IdleTimeoutMs":86400000,"LiveLogPingMs":5,"LiveLogQueueBytes":16384,)"
                         R"("HeadTimeoutMs":null}})");
  ASSERT_TRUE(set.has_value()) << set.error().message();
  const tsb::app::ServerConfig& v = set->Server;
  EXPECT_EQ(v.MaxConnectionsPerAddress, 4);
  EXPECT_EQ(v.HeadTimeoutMs, 10000) << "null keeps the default";
  EXPECT_EQ(v.BodyTimeoutMs, 2);
  EXPECT_EQ(v.WriteTimeoutMs, 3);
  EXPECT_EQ(v.IdleTimeoutMs, 86400000);
  EXPECT_EQ(v.LiveLogPingMs, 5);
  EXPECT_EQ(v.LiveLogQueueBytes, 16384);
}

// The new server settings: absent they keep the old behaviour, present they are kept as written.
TEST(ConfigServerLimits, DefaultsAndValues) {
  auto absent = parseConfig("{}");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->Server.BindAddress, "");
  EXPECT_EQ(absent->Server.AllowedOrigins, std::vector<std::string>{"*"});

  // Origins are validated but not normalised: the capitals and the explicit :443 must come back
  // unchanged. The "null" here is a JSON string, accepted as an origin, unlike a bare null, which
  // would mean the default.
  auto set = parseConfig(R"({"server":{"bindaddress":"::1","allowedorigins":["https://POS.example:443","null"]}})");
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(set->Server.BindAddress, "::1");
  EXPECT_EQ(set->Server.AllowedOrigins, (std::vector<std::string>{"https://POS.example:443", "null"}));
  EXPECT_TRUE(absent->Server.AllowedHosts.empty());
  // Host names likewise keep their capitals, and a trailing dot is allowed and kept.
  auto hosts = parseConfig(R"({"Server":{"AllowedHosts":["Till-Bridge.shop.lan","pos."]}})");
  ASSERT_TRUE(hosts.has_value()) << hosts.error().message();
  EXPECT_EQ(hosts->Server.AllowedHosts, (std::vector<std::string>{"Till-Bridge.shop.lan", "pos."}));

  for (const std::string address : {"127.0.0.1", "0.0.0.0", "::", "2001:db8::7", "::ffff:192.168.1.5"}) {
    // The raw pieces close around the address so that it lands between JSON quotes: for "::" the
    // text is {"Server":{"BindAddress":"::"}}. The addresses hold no character that JSON would
    // need escaped.
    auto bound = parseConfig(R"({"Server":{"BindAddress":")" + address + R"("}})");
    ASSERT_TRUE(bound.has_value()) << address << ": " << bound.error().message();
    EXPECT_EQ(bound->Server.BindAddress, address);
  }

  // Present but empty is not the same as absent: an empty list stays empty and does not turn into
  // the default "*". An empty BindAddress is accepted, although other text that is not an address
  // is refused.
  auto empty = parseConfig(R"({"Server":{"BindAddress":"","AllowedOrigins":[]}})");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->Server.AllowedOrigins.empty());
}

// The defaults are 100000 keys and 64 << 20, that is 67108864 bytes. The second text uses the
// least values allowed, 1 and 65536; the rejection table holds their neighbours 0 and 65535.
TEST(ConfigIdempotency, StoreBoundsDefaultsAndValues) {
  EXPECT_EQ(parseConfig("{}")->Idempotency.MaxKeys, 100000);
  EXPECT_EQ(parseConfig("{}")->Idempotency.MaxStoredBytes, 64 << 20);
  auto set = parseConfig(R"({"idempotency":{"maxkeys":1,"maxstoredbytes":65536}})");
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(set->Idempotency.MaxKeys, 1);
  EXPECT_EQ(set->Idempotency.MaxStoredBytes, 65536);
}

TEST(ConfigDevice, HangGraceDefaultsAndValues) {
  EXPECT_EQ(parseConfig("{}")->Device.HangGraceMs, 60000);
  // Zero is a valid setting here and must not be replaced by the default; the first refused value
  // is -1, in the rejection table.
  EXPECT_EQ(parseConfig(R"({"Device":{"HangGraceMs":0}})")->Device.HangGraceMs, 0);
  EXPECT_EQ(parseConfig(R"({"device":{"hanggracems":1500}})")->Device.HangGraceMs, 1500);
}

// The whole reason, byte for byte: it is what an operator reads on the console to find the fault in the
// file, so its wording, line and column and the text read so far must not drift.
TEST(ConfigErrorTexts, NameTheLineColumnAndWhatWasExpected) {
  // Input beside the reason that must follow "parse config: ". Columns count bytes from 1 and
  // point at the last byte read: in {"Server":{"Port":1,}} the brace after the comma is the 21st.
  // Control bytes are shown as <U+0009>, while the ill-formed UTF-8 byte appears as it came. A
  // number overflow carries no position. The pairs hold std::string and not C strings, since one
  // input contains a zero byte and needs its length of 3 given.
  const std::pair<std::string, std::string> cases[] = {
      {"", "line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
           "literal"},
      {"{// note\n}",
       "line 1, column 2: syntax error while parsing object key - invalid literal; last read: '{/'; expected string "
       "literal"},
      {"{} x", "line 1, column 4: syntax error while parsing value - invalid literal; last read: '{} x'; expected end "
               "of input"},
      {"{}{}", "line 1, column 3: syntax error while parsing value - unexpected '{'; expected end of input"},
      {R"({"Server":{"Port":1,}})",
       "line 1, column 21: syntax error while parsing object key - unexpected '}'; expected string literal"},
      // A number is only known to end at the byte after it: a line feed there leaves column 0.
      {"{\n  \"Server\": {\n    \"Port\" 5150\n  }\n}",
       "line 3, column 0: syntax error while parsing object separator - unexpected number literal; expected ':'"},
      {R"({"Dll":{"Path":"C:\Kasa"}})",
       "line 1, column 20: syntax error while parsing value - invalid string: forbidden character after backslash; "
       "last read: '\"C:\\K'"},
      {R"({"Server":{"Port":-x}})", "line 1, column 20: syntax error while parsing value - invalid number; expected "
                                    "digit after '-'; last read: '-x'"},
      {R"({"Server":{"Port":1.}})", "line 1, column 21: syntax error while parsing value - invalid number; expected "
                                    "digit after '.'; last read: '1.}'"},
      {R"({"Server":{"Port":01}})",
       "line 1, column 20: syntax error while parsing object - unexpected number literal; expected '}'"},
      {"{\"Dll\":{\"Path\":\"a\tb\"}}",
       "line 1, column 18: syntax error while parsing value - invalid string: control character U+0009 (HT) must be "
       "escaped to \\u0009 or \\t; last read: '\"a<U+0009>'"},
      {R"({"Dll":{"Path":"\uD800"}})",
       "line 1, column 23: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be "
       "followed by U+DC00..U+DFFF; last read: '\"\\uD800\"'"},
      {"{\"Dll\":{\"Path\":\"\xC3(\"}}", "line 1, column 18: syntax error while parsing value - invalid string: "
                                         "ill-formed UTF-8 byte; last read: '\"\xC3('"},
      {R"({"Server":{"Port":tru}})", "line 1, column 22: syntax error while parsing value - invalid literal; last "
                                     "read: '\"Port\":tru}'"},
      {R"({"Server":{"Port":1e999}})", "number overflow parsing '1e999'"},
      {"[1,2", "line 1, column 5: syntax error while parsing array - unexpected end of input; expected ']'"},
      {R"({"Server" {}})", "line 1, column 11: syntax error while parsing object separator - unexpected '{'; "
                           "expected ':'"},
      {"\xEF\xBB", "line 1, column 3: syntax error while parsing value - invalid BOM; must be 0xEF 0xBB 0xBF if "
                   "given; last read: '\xEF\xBB'"},
      // A zero byte is not the end of the file: text after the object is refused, whatever it is.
      {std::string("{}\0", 3), "line 1, column 3: syntax error while parsing value - invalid literal; last read: "
                               "'{}<U+0000>'; expected end of input"},
  };
  for (const auto& [text, reason] : cases) {
    auto cfg = parseConfig(text);
    ASSERT_FALSE(cfg.has_value()) << text;
    // Equality on the whole message, where the rejection table only looks for a fragment; a
    // reworded reason therefore has to be changed here too.
    EXPECT_EQ(cfg.error().message(), "parse config: " + reason) << text;
  }
}

// Damages three seed texts at random and requires that parseConfig always returns, with either a
// value or a properly prefixed error.
TEST(ConfigFuzz, AnyBytesNeverCrash) {
  // A fixed seed makes a failing round repeatable. The generator's output is laid down by the C++
  // standard and is used directly with %, without the library's distributions, whose results may
  // differ between implementations.
  std::mt19937 rng(20260509);
  const std::string seeds[] = {R"({"Server":{"Port":5150},"Dll":{"Path":"a\\b.dll","BufferSize":50000}})",
                               "[[[[{\"a\":[1,2,{}]}]]]]", "\xEF\xBB\xBF{}"};
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[static_cast<std::size_t>(round) % 3];
    const int edits = 1 + static_cast<int>(rng() % 6);
    // Deletions can use the text up: the third seed has 5 bytes, and up to 6 edits are made. The
    // check for empty ends the loop then, because the modulo below would divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      // Falls on an existing byte, from 0 to size - 1, so an insertion goes in front of some byte
      // and never at the very end.
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = static_cast<char>(rng() & 0xFF); break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, static_cast<char>(rng() & 0xFF)); break;
      }
    }
    auto cfg = parseConfig(text);
    // Success is no failure of the test: an edit inside the path, for example, can leave a valid
    // file. Only the shape of an error is checked.
    if (!cfg) {
      EXPECT_TRUE(cfg.error().message().starts_with("parse config: ")) << cfg.error().message();
    }
  }
  // Deep nesting is read without recursion and still rejected for its shape.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The brackets balance, so this is well-formed JSON of 400000 bytes, refused because its top
  // level is an array. A parser that recursed per level could run out of stack here and take the
  // test program down.
  EXPECT_FALSE(parseConfig(deep).has_value());
}

// The parser accepts a buffer size of -5 as written; this later step corrects it in place. It
// returns true exactly when it changed the value: -1 becomes 50000 and gives true, 1 stays and
// gives false. A caller can tell from the result whether the configured size was replaced.
TEST(ConfigBufferFloor, BelowOneBecomesTheDefault) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {1, 1}, {50000, 50000}, {0, 50000}, {-1, 50000}, {INT64_MIN, 50000}};
  for (auto [in, want] : cases) {
    Config cfg;
    cfg.Dll.BufferSize = in;
    // Has to come before the comparison below, since this call is what changes cfg.
    EXPECT_EQ(tsb::app::applyBufferSizeFloor(cfg), in != want) << in;
    EXPECT_EQ(cfg.Dll.BufferSize, want) << in;
  }
}

// The same rule for the total number of connections, with 256 as the replacement. Zero gets this
// far because the parser lets it through, whereas a MaxConnectionsPerAddress of zero is already a
// parse failure.
TEST(ConfigMaxConnectionsFloor, BelowOneBecomesTheDefault) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{1, 1},   {256, 256}, {100000, 100000},
                                                         {0, 256}, {-3, 256},  {INT64_MIN, 256}};
  for (auto [in, want] : cases) {
    Config cfg;
    cfg.Server.MaxConnections = in;
    EXPECT_EQ(tsb::app::applyMaxConnectionsFloor(cfg), in != want) << in;
    EXPECT_EQ(cfg.Server.MaxConnections, want) << in;
  }
}

// Again only values below one are replaced, here by 24 hours. A long lifetime is left alone: 8760
// hours, 365 days, comes back unchanged.
TEST(ConfigKeyLifetimeFloor, BelowOneBecomesTheDefault) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{1, 1}, {24, 24}, {8760, 8760}, {0, 24}, {INT64_MIN, 24}};
  for (auto [in, want] : cases) {
    Config cfg;
    cfg.Idempotency.KeyLifetimeHours = in;
    EXPECT_EQ(tsb::app::applyKeyLifetimeFloor(cfg), in != want) << in;
    EXPECT_EQ(cfg.Idempotency.KeyLifetimeHours, want) << in;
  }
}

// GoogleTest builds a new fixture object for each test, so the tests do not share a folder object
// and can each set up their own appsettings.json.
class LoadConfigFile : public testing::Test {
 protected:
  // Declared before dir_, which is initialised from it; members are initialised in the order of
  // declaration.
  tsb::testsupport::TempDir folder_{"tsb-config"};
  const fs::path& dir_ = folder_.path();
};

TEST_F(LoadConfigFile, ReadsTheFileBesideTheExecutable) {
  ASSERT_TRUE(tsb::platform::appendFile(dir_ / "appsettings.json", R"({"Server":{"Port":7001}})"));
  auto cfg = tsb::app::LoadConfig(dir_);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Server.Port, 7001);
}

// An absent file is an error and not a reason to run on defaults, unlike an empty object in the
// file. The message must name the file as well.
TEST_F(LoadConfigFile, MissingFileIsAReadFailure) {
  auto cfg = tsb::app::LoadConfig(dir_);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(cfg.error().message().starts_with("read config: open ")) << cfg.error().message();
  EXPECT_NE(cfg.error().message().find("appsettings.json"), std::string::npos);
}

// The expected prefix stops short of "open ", because on some systems a folder can be opened and
// only reading from it fails.
TEST_F(LoadConfigFile, FolderInPlaceOfTheFileIsAReadFailure) {
  fs::create_directories(dir_ / "appsettings.json");
  auto cfg = tsb::app::LoadConfig(dir_);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(cfg.error().message().starts_with("read config: ")) << cfg.error().message();
}

// The file can be read, so the error must carry the parser's prefix: LoadConfig passes on the
// parse failure without relabelling it as a read failure.
TEST_F(LoadConfigFile, UndecodableFileIsAParseFailure) {
  ASSERT_TRUE(tsb::platform::appendFile(dir_ / "appsettings.json", "\xEF\xBB\xBF{}"));
  auto cfg = tsb::app::LoadConfig(dir_);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(cfg.error().message().starts_with("parse config: ")) << cfg.error().message();
}

}  // namespace
