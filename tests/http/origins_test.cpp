// Which pages may call the bridge when a shop names its origins: the comparison form of an origin, and the
// layer that refuses every other page before a handler runs.
#include "http/origins.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "logging/logger.hpp"
#include "support/temp_dir.hpp"

namespace tsb::http {
namespace {

// An empty want means that the text is refused as an origin, which is distinct from "null", a
// valid value that browsers do send.
struct NormalCase {
  const char* text;
  std::optional<std::string> want;
};

// Two spellings of one origin must give the same text, because origins are later compared as plain
// strings. The port is read as a number, so 080 equals 80 and is dropped for http, whereas 443 is
// the default for https only and stays on an http origin. Ports run from 1 to 65535, and "null"
// counts only in lower case.
TEST(NormalizeOrigin, ComparesSchemeAndHostInAnyCaseAndDropsTheDefaultPort) {
  const NormalCase cases[] = {
      {"https://pos.example", "https://pos.example"},
      {"HTTPS://POS.Example", "https://pos.example"},
      {"https://pos.example:443", "https://pos.example"},
      {"http://pos.example:80", "http://pos.example"},
      {"http://pos.example:080", "http://pos.example"},
      {"http://pos.example:443", "http://pos.example:443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:5150", "http://[::1]:5150"},
      {"http://[::1]", "http://[::1]"},
      {"null", "null"},
      // Not origins: a path, a query, user information, no scheme, bad ports, an empty host.
      {"NULL", std::nullopt},
      {"https://pos.example/", std::nullopt},
      {"https://pos.example?x", std::nullopt},
      {"https://user@pos.example", std::nullopt},
      {"pos.example", std::nullopt},
      {"://pos.example", std::nullopt},
      {"http://pos.example:", std::nullopt},
      {"http://pos.example:0", std::nullopt},
      {"http://pos.example:65536", std::nullopt},
      {"http://pos.example:8a", std::nullopt},
      {"http://", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[zz]", std::nullopt},
      {"*", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeOrigin(c.text), c.want) << c.text;
  }
}

// Entries are brought to normal form when the policy is made, so a request's origin needs
// normalizing just once before the lookup. An empty list is valid and lists nobody; it doesn't
// mean open.
TEST(MakeOriginPolicy, StarAloneIsOpenAndAnyListIsRestricted) {
  auto open = makeOriginPolicy({"*"});
  ASSERT_TRUE(open.has_value());
  EXPECT_TRUE(open->any);

  auto listed = makeOriginPolicy({"HTTPS://Till.Example:443", "null"});
  ASSERT_TRUE(listed.has_value());
  EXPECT_FALSE(listed->any);
  EXPECT_EQ(listed->allowed, (std::set<std::string>{"https://till.example", "null"}));

  auto none = makeOriginPolicy({});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->any);
  EXPECT_TRUE(none->allowed.empty());

  // One bad entry rejects the whole list, and "*" can't be mixed with names: a mistyped setting
  // surfaces as an error instead of quietly changing who may call.
  EXPECT_FALSE(makeOriginPolicy({"*", "https://till.example"}).has_value());
  EXPECT_FALSE(makeOriginPolicy({"https://till.example/"}).has_value());
}

// The host is the request's Host header. The layer weighs it against the origin to recognise the
// bridge's own page, so each row has to give both.
struct LayerCase {
  const char* name;
  const char* method;
  std::optional<std::string> origin;
  std::string host;
  unsigned status;                         // 0: the handler ran (it answers 200)
  std::optional<std::string> allowOrigin;  // the Access-Control-Allow-Origin answered, if any
};

TEST(RestrictOrigins, RefusesEveryPageNotListedBeforeTheHandlerRuns) {
  ::tsb::testsupport::TempDir dir;
  auto logger = logging::Logger::NewLogger(dir.path());
  auto policy = makeOriginPolicy({"https://till.example"});
  ASSERT_TRUE(policy.has_value());
  int handled = 0;
  Handler chain = restrictOrigins(*policy, *logger, [&handled](Exchange& ex) {
    ++handled;
    ex.res.result(bhttp::status::ok);
  });

  const LayerCase cases[] = {
      {"listed origin", "POST", "https://till.example", "127.0.0.1:5150", 0, "https://till.example"},
      {"listed origin, other spelling", "POST", "HTTPS://TILL.example:443", "127.0.0.1:5150", 0,
       "HTTPS://TILL.example:443"},
      {"listed origin, preflight", "OPTIONS", "https://till.example", "127.0.0.1:5150", 204, "https://till.example"},
      {"no origin (a native till)", "POST", std::nullopt, "127.0.0.1:5150", 0, std::nullopt},
      {"no origin, preflight", "OPTIONS", std::nullopt, "127.0.0.1:5150", 204, std::nullopt},
      // A refused page is told so in an answer it can read: its own origin is named, nothing else granted.
      {"unlisted origin", "POST", "https://evil.example", "127.0.0.1:5150", 403, "https://evil.example"},
      {"unlisted origin, GET", "GET", "http://127.0.0.1:8081", "127.0.0.1:5150", 403, "http://127.0.0.1:8081"},
      // Its preflight passes, so that the browser sends the request and the page reads its refusal.
      {"unlisted origin, preflight", "OPTIONS", "https://evil.example", "127.0.0.1:5150", 204, "https://evil.example"},
      {"null origin", "POST", "null", "127.0.0.1:5150", 403, "null"},
      // Text that is not an origin is never written back into a header.
      {"garbage origin", "POST", "not an origin", "127.0.0.1:5150", 403, std::nullopt},
      {"garbage origin, preflight", "OPTIONS", "not an origin", "127.0.0.1:5150", 403, std::nullopt},
      {"scheme differs", "POST", "http://till.example", "127.0.0.1:5150", 403, "http://till.example"},
      {"port differs", "POST", "https://till.example:8443", "127.0.0.1:5150", 403, "https://till.example:8443"},
      // The dashboard calls its own server.
      {"own page on loopback", "POST", "http://127.0.0.1:5150", "127.0.0.1:5150", 0, "http://127.0.0.1:5150"},
      {"own page as localhost", "GET", "http://localhost:5150", "LOCALHOST:5150", 0, "http://localhost:5150"},
      {"own page on a LAN address", "GET", "http://192.168.1.20:5150", "192.168.1.20:5150", 0,
       "http://192.168.1.20:5150"},
      // A borrowed name that resolves to this machine (DNS rebinding) is not the bridge's own page.
      {"rebound host name", "POST", "http://evil.example:5150", "evil.example:5150", 403, "http://evil.example:5150"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method_string(c.method);
    req.target("/api/device/request");
    req.set(bhttp::field::host, c.host);
    if (c.origin) req.set(bhttp::field::origin, *c.origin);
    Response res;
    Exchange ex(req, res, RequestTarget{"/api/device/request", "/api/device/request", ""});
    const int before = handled;
    chain(ex);
    const unsigned want = c.status == 0 ? 200 : c.status;
    EXPECT_EQ(res.result_int(), want);
    EXPECT_EQ(handled - before, c.status == 0 ? 1 : 0);
    EXPECT_EQ(res[bhttp::field::vary], "Origin");
    if (c.allowOrigin) {
      EXPECT_EQ(res[bhttp::field::access_control_allow_origin], *c.allowOrigin);
    } else {
      EXPECT_EQ(res.count(bhttp::field::access_control_allow_origin), 0u);
    }
    if (c.status == 403) {
      EXPECT_EQ(res[bhttp::field::content_type], "application/json");
      EXPECT_EQ(res.body(), "{\"error\":\"origin not allowed\",\"success\":false}\n");
      EXPECT_EQ(res.count(bhttp::field::access_control_allow_methods), 0u);
      EXPECT_EQ(res.count(bhttp::field::access_control_allow_headers), 0u);
    }
  }

  // Two Origin lines come from no browser: refused even when one is listed.
  Request twice;
  twice.method_string("POST");
  twice.insert(bhttp::field::origin, "https://till.example");
  twice.insert(bhttp::field::origin, "https://evil.example");
  Response res;
  Exchange ex(twice, res, RequestTarget{"/api/init", "/api/init", ""});
  chain(ex);
  EXPECT_EQ(res.result_int(), 403u);
  EXPECT_EQ(res.count(bhttp::field::access_control_allow_origin), 0u);
}

TEST(RestrictOrigins, LogsOneWarningPerRefusal) {
  ::tsb::testsupport::TempDir dir;
  auto logger = logging::Logger::NewLogger(dir.path());
  Handler chain = restrictOrigins(*makeOriginPolicy({"https://till.example"}), *logger, [](Exchange&) {});
  Request req;
  req.method_string("POST");
  // The escape byte in the origin must reach the log as the four visible characters \x1b, or a
  // terminal showing the log would obey it as a colour command.
  req.set(bhttp::field::origin, "https://evil.example\x1b[31m");
  Response res;
  // The path arrives percent-decoded: a line feed in it must not start a log line of its own.
  Exchange ex(req, res, RequestTarget{"/api/device/request\n[INF] forged", "/api/device/request%0A[INF]%20forged", ""});
  chain(ex);
  std::size_t warnings = 0;
  for (const auto& entry : logger->recentEntries()) {
    // The logger may hold entries of other levels, so only warnings are counted.
    if (entry.Level != "WRN") continue;
    ++warnings;
    // The message names the decoded path, so %0A in the raw target appears as \x0a and %20 as a
    // plain space.
    EXPECT_EQ(entry.Message, "Refused POST /api/device/request\\x0a[INF] forged from origin "
                             "https://evil.example\\x1b[31m: not in Server.AllowedOrigins");
  }
  // The count stands outside the loop because the message check inside it would pass unnoticed if
  // no warning had been written.
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace tsb::http
