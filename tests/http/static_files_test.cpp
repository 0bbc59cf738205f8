// The dashboard files under /web/ and the page at /, through the router as start-up registers them.
#include "api/static_files.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/web_files.hpp"
#include "http/router.hpp"

namespace tsb::api {
namespace {

using http::parseRequestTarget;
using http::Router;

// Expected bodies are read from webFiles() itself, so a change to a page needs no change here. An
// unknown name records a failure without ending the test and yields an empty string.
std::string embedded(std::string_view name) {
  for (const WebFile& f : webFiles()) {
    if (f.name == name) return std::string(f.bytes);
  }
  ADD_FAILURE() << "not embedded: " << name;
  return {};
}

// Runs one GET through a new router in this process, without a socket, so no call sees anything
// left by another. The target must be one that parseRequestTarget accepts, because its result is
// dereferenced for the Exchange.
Response get(std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Router router;
  router.handle("GET /web/", handleWebFiles);
  router.handle("GET /", handleRoot);
  // Beast writes the HTTP version as ten times the major number plus the minor, so 11 means
  // HTTP/1.1.
  Request req{bhttp::verb::get, target, 11};
  for (auto& [k, v] : headers) req.set(k, v);
  Response res{bhttp::status::ok, 11};
  auto t = parseRequestTarget("GET", target);
  EXPECT_TRUE(t.has_value());
  Exchange ex(req, res, *t);
  router(ex);
  return res;
}

TEST(WebFiles, ServesEachFileWithItsTypeAndNoModificationTime) {
  struct Case {
    std::string target, file, type;
  };
  for (const Case& c : std::vector<Case>{{"/web/", "index.html", "text/html; charset=utf-8"},
                                         {"/web/app.js", "app.js", "text/javascript; charset=utf-8"},
                                         {"/web/style.css", "style.css", "text/css; charset=utf-8"},
                                         {"/", "index.html", "text/html; charset=utf-8"}}) {
    Response res = get(c.target);
    EXPECT_EQ(res.result_int(), 200u) << c.target;
    EXPECT_EQ(res[bhttp::field::content_type], c.type) << c.target;
    EXPECT_EQ(res.body(), embedded(c.file)) << c.target;
    // With no Last-Modified, a client has no date to send back in a conditional request.
    EXPECT_EQ(res.count(bhttp::field::last_modified), 0u) << c.target;
  }
}

TEST(WebFiles, RedirectsAndMissingNames) {
  struct Case {
    std::string target;
    unsigned status;
    std::string location;
  };
  // Locations are relative to the requested path: "./" from /web/index.html leads to /web/, and
  // "../app.js" from /web/app.js/ leads to /web/app.js. The query survives the redirect. An
  // escaped slash does not count as a separator, so /web%2Fapp.js is not found.
  for (const Case& c : std::vector<Case>{{"/web/index.html", 301, "./"},
                                         {"/web/index.html?v=2", 301, "./?v=2"},
                                         {"/web/app.js/", 301, "../app.js"},
                                         {"/web/nope.js", 404, ""},
                                         {"/web/sub/", 404, ""},
                                         {"/web%2Fapp.js", 404, ""},
                                         {"/favicon.ico", 404, ""},
                                         {"/index.html", 404, ""}}) {
    Response res = get(c.target);
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    // Beast gives an empty value for a header that is absent, so "" in a case means no Location.
    EXPECT_EQ(std::string(res[bhttp::field::location]), c.location) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(res.body(), "404 page not found\n") << c.target;
      EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
    }
  }
}

TEST(WebFiles, ByteRanges) {
  const std::string js = embedded("app.js");
  const std::size_t n = js.size();
  // Must stop the test: with fewer than three bytes, n - 3 would wrap around and the substr calls
  // below would throw.
  ASSERT_GT(n, 10u);
  const std::string size = std::to_string(n);
  struct Case {
    std::string range;
    unsigned status;
    std::string contentRange;
    std::string body;
  };
  // For a file of 1000 bytes, "-3" selects 997-999/1000. An end past the file is cut to n - 1,
  // which in the 3-100000 case needs app.js to hold at most 100001 bytes. Two ranges in one header
  // give the whole file. A well-formed range that selects nothing gets 416 with the size, and a
  // malformed one gets 416 without it.
  const std::vector<Case> cases = {
      {"bytes=0-4", 206, "bytes 0-4/" + size, js.substr(0, 5)},
      {"bytes=-3", 206, "bytes " + std::to_string(n - 3) + "-" + std::to_string(n - 1) + "/" + size, js.substr(n - 3)},
      {"bytes=5-", 206, "bytes 5-" + std::to_string(n - 1) + "/" + size, js.substr(5)},
      {"bytes=3-100000", 206, "bytes 3-" + std::to_string(n - 1) + "/" + size, js.substr(3)},
      {"bytes=0-0,2-3", 200, "", js},
      {"bytes=" + size + "-", 416, "bytes */" + size, "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */" + size, "invalid range: failed to overlap\n"},
      {"bytes=4-2", 416, "", "invalid range\n"},
      {"bytes=x", 416, "", "invalid range\n"},
      {"items=0-1", 416, "", "invalid range\n"},
  };
  for (const Case& c : cases) {
    Response res = get("/web/app.js", {{"Range", c.range}});
    EXPECT_EQ(res.result_int(), c.status) << c.range;
    EXPECT_EQ(std::string(res[bhttp::field::content_range]), c.contentRange) << c.range;
    EXPECT_EQ(res.body(), c.body) << c.range;
  }
  // The files carry no validator, so an If-Range condition never holds: the whole file.
  Response conditional = get("/web/app.js", {{"Range", "bytes=0-4"}, {"If-Range", "\"abc\""}});
  EXPECT_EQ(conditional.result_int(), 200u);
  EXPECT_EQ(conditional.body(), js);
}

}  // namespace
}  // namespace tsb::api
