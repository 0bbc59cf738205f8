#pragma once
// The method-and-path router and the per-request exchange every handler works on. The routing rules reach
// clients (redirects, 404 and 405 answers), and the front end was written against them: a "GET" pattern
// also answers HEAD, a pattern ending in "/" covers everything below it, the most specific pattern wins,
// unclean paths are redirected to their clean form.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/http_types.hpp"

namespace tsb::http {

// A connection that a handler may take over after the request (the live log's WebSocket upgrade). All of it
// is used on the connection's own thread only.
class ConnectionTakeover {
 public:
  virtual ~ConnectionTakeover() = default;
  // The connection's own I/O context: the handler runs it for as long as it keeps the connection.
  virtual boost::asio::io_context& ioContext() = 0;
  virtual boost::asio::ip::tcp::socket& socket() = 0;
  // Bytes the client sent after the request that the server has already read.
  virtual std::size_t bufferedBytes() const = 0;
  // The client's address as the server counts it (an IPv4 client in IPv4 form, also on a dual-stack socket).
  virtual const std::string& clientAddress() const = 0;
  // From here on the server writes no answer for this request and does not wait for the connection when it
  // shuts down. `stop` is run on the connection's thread (from inside ioContext()) when the server is
  // destroyed while the handler still holds the connection; it must make the handler return soon.
  virtual void takeOver(std::function<void()> stop) = 0;
};

// The request target split the way the router needs it.
struct RequestTarget {
  std::string path;      // percent-decoded; what routes match
  std::string rawPath;   // as sent
  std::string rawQuery;  // after the "?", without it
};

// Reads an origin-form ("/a/b?q"), absolute-form ("http://host/a") or asterisk-form target, and the
// authority-form of CONNECT. nullopt for anything else or for a malformed percent escape.
std::optional<RequestTarget> parseRequestTarget(std::string_view method, std::string_view target);
// The authority of an absolute-form target ("http://host:5150/a" gives "host:5150", "http:///a" gives ""),
// which names the host the request is for in place of its Host header; nullopt for every other form.
std::optional<std::string_view> absoluteFormAuthority(std::string_view target);

// Work to do once the answer has been sent (the device request's closing log line). The server runs it
// after writing the answer, also when the handler failed abnormally after setting it.
using AfterWrite = std::function<void()>;

// One request and its answer as they pass the middleware and the router.
struct Exchange {
  Exchange(const Request& request, Response& response, RequestTarget t)
      : req(request),
        res(response),
        target(std::move(t)) {}

  const Request& req;
  Response& res;
  RequestTarget target;
  // Run by the server once the answer has been written.
  AfterWrite afterWrite;
  // Set by the server; null when a handler runs without a network connection.
  ConnectionTakeover* connection = nullptr;

  std::string_view method() const { return req.method_string(); }
};

using Handler = std::function<void(Exchange&)>;

// What a subtree route gets below its prefix: the path cleaned like every other (redirected to its clean
// form), or the rest as sent, percent-decoded once, where it is a name rather than a path.
enum class Below { Cleaned, AsSent };

class Router {
 public:
  // Registers `handler` for a pattern "[METHOD ]/path"; a path ending in "/" covers everything below it.
  // A malformed or duplicate pattern, or AsSent on a pattern that covers no subtree, is a programming error
  // and throws std::invalid_argument.
  void handle(std::string_view pattern, Handler handler, Below below = Below::Cleaned);

  void operator()(Exchange& ex) const;

 private:
  struct Route {
    std::string method;  // empty: any method
    std::string path;
    bool subtree = false;
    Below below = Below::Cleaned;
    Handler handler;
  };

  const Route* matchAsSent(std::string_view method, std::string_view path) const;

  const Route* match(std::string_view method, std::string_view path) const;
  const Route* matchPath(std::string_view method, std::string_view path) const;
  std::vector<std::string> allowedMethods(std::string_view path) const;

  std::vector<Route> routes_;
};

// The router's path normal form: rooted, no repeated slashes, no "." or ".." elements, a trailing slash
// kept ("/a//b/../c/" gives "/a/c/").
std::string cleanRequestPath(std::string_view p);
// Lexical clean of a slash-separated path ("" gives ".").
std::string pathClean(std::string_view p);

// The plain-text error answer: text/plain, nosniff, no stale Content-Length, the text and a line feed.
void plainError(Response& res, unsigned status, std::string_view text);
// A redirect to a rooted URL (path and optional query), with the short HTML body GET requests get.
void redirect(Exchange& ex, std::string_view url, unsigned status);

}  // namespace tsb::http
