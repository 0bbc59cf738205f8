// The route table as clients see it, the path normal form, the request target reader, and the two layers
// in front of the router (cross-origin headers, fault recovery).
#include "http/router.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/middleware.hpp"
#include "server_support.hpp"

namespace tsb::http {
namespace {

// Runs a handler in memory, without a socket, and returns the answer it filled in. The target goes
// through parseRequestTarget first, so each test that uses this also depends on that reader. A
// target that does not parse records a test failure, but the handler still runs, with an empty
// RequestTarget.
Response dispatch(const Handler& handler, std::string_view method, std::string_view target,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  // Setting a field replaces an earlier one of the same name, so a list that repeats a header
  // sends only its last value.
  for (auto& [k, v] : headers) req.set(k, v);
  // The answer starts as 200, so a handler that writes only a body, like those of markedRouter,
  // counts as a success.
  Response res{bhttp::status::ok, 11};
  auto t = parseRequestTarget(method, target);
  EXPECT_TRUE(t.has_value()) << target;
  Exchange ex(req, res, t.value_or(RequestTarget{}));
  handler(ex);
  return res;
}

// The table start-up builds, with each handler answering its own name.
Router markedRouter() {
  Router r;
  for (const char* pattern : {"GET /api/status", "GET /api/diagnose", "POST /api/init", "POST /api/device/request",
                              "GET /ws/logs", "GET /web/", "GET /"}) {
    // The capture makes a string of its own from the pattern. The body then tells a test which
    // route answered, which the status alone could not.
    r.handle(pattern, [name = std::string(pattern)](Exchange& ex) { ex.res.body() = name; });
  }
  return r;
}

// One request and the answer expected for it. Empty allow and location are checked too: they mean
// that the header must be absent or empty.
struct RouteCase {
  std::string method;
  std::string target;
  unsigned status;
  std::string handledBy;  // for 200: the pattern that answered
  std::string allow;      // for 405
  std::string location;   // for 301
};

class RouteTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTable, AnswersAsTheClientExpects) {
  const RouteCase& c = GetParam();
  Router router = markedRouter();
  Response res = dispatch(router, c.method, c.target);
  EXPECT_EQ(res.result_int(), c.status);
  // The body names a pattern only when a marked handler ran. The texts of redirects are checked in
  // a test of their own.
  if (c.status == 200) {
    EXPECT_EQ(res.body(), c.handledBy);
  }
  // Reading a field that is not set gives an empty string, so this one comparison also catches an
  // Allow header on a 200 or a 301.
  EXPECT_EQ(std::string(res[bhttp::field::allow]), c.allow);
  EXPECT_EQ(std::string(res[bhttp::field::location]), c.location);
  if (c.status == 405) {
    EXPECT_EQ(res.body(), "Method Not Allowed\n");
    EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  }
}

// The root pattern "GET /" matches every clean path, which explains the less obvious rows. PUT
// /api/init lists GET and HEAD from the root beside its own POST, and GET /api/init is answered by
// the root with 200. Cleaning comes before the method check, so DELETE //api/status is redirected,
// not refused. POST /web gets 405 because the folder pattern takes only GET and HEAD. In the last
// row %3F is part of a name and starts no query, so the ".." removes the whole segment and leaves
// "/".
INSTANTIATE_TEST_SUITE_P(
    Router, RouteTable,
    ::testing::Values(
        RouteCase{"GET", "/api/status", 200, "GET /api/status", "", ""},
        RouteCase{"HEAD", "/api/status", 200, "GET /api/status", "", ""},
        RouteCase{"GET", "/api/diagnose?x=1", 200, "GET /api/diagnose", "", ""},
        RouteCase{"POST", "/api/init", 200, "POST /api/init", "", ""},
        RouteCase{"POST", "/api/device/request", 200, "POST /api/device/request", "", ""},
        RouteCase{"GET", "/ws/logs", 200, "GET /ws/logs", "", ""},
        RouteCase{"GET", "/web/app.js", 200, "GET /web/", "", ""}, RouteCase{"GET", "/web/", 200, "GET /web/", "", ""},
        RouteCase{"HEAD", "/web/x", 200, "GET /web/", "", ""},
        // Every other GET falls to the root handler, which alone decides on 404.
        RouteCase{"GET", "/", 200, "GET /", "", ""}, RouteCase{"GET", "/api/device/request", 200, "GET /", "", ""},
        RouteCase{"GET", "/api/status/", 200, "GET /", "", ""}, RouteCase{"GET", "/api", 200, "GET /", "", ""},
        // Known path, other method.
        RouteCase{"PUT", "/api/status", 405, "", "GET, HEAD", ""},
        RouteCase{"POST", "/api/status", 405, "", "GET, HEAD", ""},
        RouteCase{"PUT", "/api/init", 405, "", "GET, HEAD, POST", ""},
        RouteCase{"GET", "/api/init", 200, "GET /", "", ""}, RouteCase{"DELETE", "/", 405, "", "GET, HEAD", ""},
        RouteCase{"TRACE", "/anything", 405, "", "GET, HEAD", ""}, RouteCase{"POST", "/web", 405, "", "GET, HEAD", ""},
        RouteCase{"POST", "/api/device", 405, "", "GET, HEAD", ""},
        // Unclean paths, whatever the method, and the folder without its slash.
        RouteCase{"GET", "/web", 301, "", "", "/web/"}, RouteCase{"GET", "/web?a=1&b=2", 301, "", "", "/web/?a=1&b=2"},
        RouteCase{"GET", "//api//status", 301, "", "", "/api/status"},
        RouteCase{"GET", "/web/./app.js", 301, "", "", "/web/app.js"},
        RouteCase{"GET", "/web/../api/status?q=1", 301, "", "", "/api/status?q=1"},
        RouteCase{"GET", "/a/./b/../c/", 301, "", "", "/a/c/"},
        RouteCase{"DELETE", "//api/status", 301, "", "", "/api/status"},
        RouteCase{"POST", "/api//init", 301, "", "", "/api/init"},
        RouteCase{"GET", "/%C3%A9//", 301, "", "", "/%C3%A9/"}, RouteCase{"GET", "/a%3Fb/..", 301, "", "", "/"}));

// The query is carried into the new location and lands in HTML here, so its angle brackets must be
// escaped: "<1>" becomes "&lt;1&gt;". A redirected POST gets neither a body nor a content type.
TEST(Router, RedirectBodyIsShortHtmlForGetAndEmptyOtherwise) {
  Router router = markedRouter();
  Response get = dispatch(router, "GET", "/web?x=<1>");
  EXPECT_EQ(get[bhttp::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(get.body(), "<a href=\"/web/?x=&lt;1&gt;\">Moved Permanently</a>.\n\n");

  Response post = dispatch(router, "POST", "//api/init");
  EXPECT_EQ(post.result_int(), 301u);
  EXPECT_EQ(post.count(bhttp::field::content_type), 0u);
  EXPECT_EQ(post.body(), "");
}

// Without a root pattern nothing catches the unknown path, so the router itself has to answer.
TEST(Router, NoMatchingPatternIsPlain404) {
  Router router;
  router.handle("GET /api/status", [](Exchange& ex) { ex.res.body() = "status"; });
  Response res = dispatch(router, "GET", "/nothing");
  EXPECT_EQ(res.result_int(), 404u);
  EXPECT_EQ(res.body(), "404 page not found\n");
  EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
}

// Below an as-sent prefix the rest is a name: decoded once, never cleaned or redirected. Everything else,
// the prefix spelt uncleanly included, is routed as before.
TEST(Router, AnAsSentSubtreeTakesTheRestAsSent) {
  // The subtree is added to the full table, so the longer prefix must win over "GET /" while the
  // other routes keep their cleaning.
  Router router = markedRouter();
  router.handle(
      "GET /api/calls/",
      [](Exchange& ex) { ex.res.body() = "key " + ex.target.path.substr(std::string_view("/api/calls/").size()); },
      Below::AsSent);
  // Decoding happens once and after the split from the query: "x%2F..%2Fv" gives "x/../v" with its
  // dots kept, and "k?q=1" gives "k". An empty rest is a valid name and still reaches the handler.
  const std::pair<std::string, std::string> names[] = {
      {"/api/calls/x%2F..%2Fv", "key x/../v"}, {"/api/calls/a/../b", "key a/../b"}, {"/api/calls//k/.", "key /k/."},
      {"/api/calls/%2e%2e", "key .."},         {"/api/calls/k?q=1", "key k"},       {"/api/calls/", "key "}};
  for (const auto& [target, body] : names) {
    // HEAD runs the GET handler and fills the same body here, because dispatch has no server
    // behind it to leave the body out.
    for (const char* method : {"GET", "HEAD"}) {
      Response res = dispatch(router, method, target);
      EXPECT_EQ(res.result_int(), 200u) << method << " " << target;
      EXPECT_EQ(res.body(), body) << method << " " << target;
    }
  }
  // The prefix must match as sent. A doubled slash before it makes the path an ordinary one, so it
  // is cleaned and redirected.
  EXPECT_EQ(dispatch(router, "GET", "//api/calls/k")[bhttp::field::location], "/api/calls/k");
  EXPECT_EQ(dispatch(router, "GET", "/api/calls")[bhttp::field::location], "/api/calls/");
  // The patterns that match this path, the subtree and the root, both take GET only, so a POST is
  // refused.
  EXPECT_EQ(dispatch(router, "POST", "/api/calls/k").result_int(), 405u);
  EXPECT_EQ(dispatch(router, "GET", "/api/x/../status").result_int(), 301u);
  // AsSent speaks of what lies below a prefix, so a pattern without a closing slash is rejected
  // when it is registered.
  EXPECT_THROW(router.handle(
                   "GET /exact", [](Exchange&) {}, Below::AsSent),
               std::invalid_argument);
}

// A duplicate is the same method with the same path: "GET /a" twice throws, while "POST /a" beside
// it is accepted. A path without its leading slash and a pattern without a path throw as well.
TEST(Router, RejectsMalformedAndDuplicatePatterns) {
  Router router;
  auto noop = [](Exchange&) {};
  router.handle("GET /a", noop);
  EXPECT_THROW(router.handle("GET /a", noop), std::invalid_argument);
  EXPECT_THROW(router.handle("GET a", noop), std::invalid_argument);
  EXPECT_THROW(router.handle("GET", noop), std::invalid_argument);
  EXPECT_NO_THROW(router.handle("POST /a", noop));
}

// The result starts with a slash and never climbs above the root. A closing slash survives only
// where the input had one: "/a/b/../" gives "/a/", but "/a/b/.." gives "/a". Three dots are an
// ordinary name.
TEST(CleanPath, NormalForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"a", "/a"},
      {"/", "/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/../../b", "/b"},
      {"/..", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/./", "/"},
      {"/a/...", "/a/..."},
      {"/a/b/c/../../d", "/a/d"},
      {"/web/", "/web/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanRequestPath(in), want) << in;
  // A relative path has no root to stop at: the first ".." cancels "a" and the second stays, which
  // gives "../b".
  EXPECT_EQ(pathClean("a/../../b"), "../b");
  EXPECT_EQ(pathClean("./"), ".");
}

TEST(RequestTarget, FormsAndEscapes) {
  // The query is kept undecoded, so "%zz" is accepted there, while the same escape in a path makes
  // the whole target unreadable below.
  auto t = parseRequestTarget("GET", "/a%2Fb%20c?x=%zz");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/a/b c");
  EXPECT_EQ(t->rawPath, "/a%2Fb%20c");
  EXPECT_EQ(t->rawQuery, "x=%zz");

  auto absolute = parseRequestTarget("GET", "http://localhost:5150/api/status?q");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->path, "/api/status");
  EXPECT_EQ(absolute->rawQuery, "q");

  // CONNECT names a host and port instead of a path, so success with an empty path is the right
  // reading.
  auto tunnel = parseRequestTarget("CONNECT", "localhost:443");
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->path, "");

  EXPECT_FALSE(parseRequestTarget("GET", "/bad%zzescape"));
  EXPECT_FALSE(parseRequestTarget("GET", "/cut%4"));
  EXPECT_FALSE(parseRequestTarget("GET", "relative/path"));

  // Only the absolute form names a host of its own.
  EXPECT_EQ(absoluteFormAuthority("http://other-name:5150/api/status?q"), "other-name:5150");
  EXPECT_EQ(absoluteFormAuthority("http://[::1]:5150?q"), "[::1]:5150");
  // An empty authority differs from none: the target is in absolute form and names no host, so the
  // result is an empty string and not nullopt.
  EXPECT_EQ(absoluteFormAuthority("http:///api/status"), "");
  EXPECT_EQ(absoluteFormAuthority("/api/status"), std::nullopt);
  EXPECT_EQ(absoluteFormAuthority("localhost:443"), std::nullopt);
  EXPECT_EQ(absoluteFormAuthority("*"), std::nullopt);
}

// ---- Middleware ----------------------------------------------------------------------------------------

void expectCors(const Response& res) {
  EXPECT_EQ(res[bhttp::field::access_control_allow_origin], "*");
  EXPECT_EQ(res[bhttp::field::access_control_allow_methods], "*");
  EXPECT_EQ(res[bhttp::field::access_control_allow_headers], "*");
}

// The targets include an unrouted path and "*", since a preflight must be answered without asking
// whether a route exists.
TEST(Cors, PreflightEndsWith204AndNeverReachesTheRouter) {
  int reached = 0;
  Handler chain = corsMiddleware([&](Exchange&) { ++reached; });
  for (const char* target : {"/api/device/request", "/nowhere", "*"}) {
    Response res = dispatch(chain, "OPTIONS", target, {{"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(res.result_int(), 204u) << target;
    EXPECT_EQ(res.body(), "");
    expectCors(res);
  }
  EXPECT_EQ(reached, 0);
}

TEST(Cors, EveryRouterAnswerCarriesTheHeaders) {
  Router router = markedRouter();
  // The reference wrapper keeps the chain on this very router instead of a copy, so the router
  // must outlive the chain.
  Handler chain = corsMiddleware(std::ref(router));
  // One answer comes from a handler, one is a redirect and one a refusal made by the router, so
  // the headers cannot depend on a handler having run.
  for (auto [method, target, status] : std::vector<std::tuple<std::string, std::string, unsigned>>{
           {"GET", "/api/status", 200}, {"GET", "/web", 301}, {"PUT", "/api/status", 405}}) {
    Response res = dispatch(chain, method, target);
    EXPECT_EQ(res.result_int(), status) << target;
    expectCors(res);
  }
}

TEST(Recovery, HandlerFaultAnswers500AndWritesTheCrashLog) {
  testsupport::ScratchDir dir;
  const std::string crashLogDir = dir.path().string();
  Router router;
  router.handle("GET /boom", [](Exchange& ex) {
    // The body is written before the throw to show that the recovery layer replaces a half-made
    // answer instead of adding to it.
    ex.res.body() = "half an answer";
    throw std::runtime_error("index out of range <3>");
  });
  router.handle("GET /ok", [](Exchange& ex) { ex.res.body() = "fine"; });
  // Recovery sits inside the cross-origin layer, so the 500 it builds still passes through that
  // layer and gets the headers checked below.
  Handler chain = corsMiddleware(recoveryMiddleware(crashLogDir, std::ref(router)));

  Response res = dispatch(chain, "GET", "/boom");
  EXPECT_EQ(res.result_int(), 500u);
  EXPECT_EQ(res[bhttp::field::content_type], "application/json");
  EXPECT_EQ(res.body(), "{\"error\":\"index out of range \\u003c3\\u003e\",\"type\":\"panic\"}\n");
  expectCors(res);

  std::ifstream crash(dir.path() / "crash-log.txt");
  std::stringstream text;
  text << crash.rdbuf();
  // The search starts at the closing bracket, because the text before it is not compared. The log
  // holds the message as thrown, while the JSON body escapes its angle brackets.
  EXPECT_NE(text.str().find("] HTTP panic\n  index out of range <3>\n---\n"), std::string::npos) << text.str();

  // The same chain serves another request, which shows that a fault leaves nothing behind in the
  // layers.
  Response next = dispatch(chain, "GET", "/ok");
  EXPECT_EQ(next.result_int(), 200u);
  EXPECT_EQ(next.body(), "fine");
}

}  // namespace
}  // namespace tsb::http
