#include "http/origins.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/host_name.hpp>

#include "http/middleware.hpp"
#include "http/write_json.hpp"
#include "http/ws_logs.hpp"
#include "logging/log_text.hpp"
#include "util/strformat.hpp"
#include "util/text.hpp"

namespace tsb::http {
namespace {

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '%';
}

// Expects the scheme in lower case. An unknown scheme gives an empty text, which no written port
// equals, so its port is kept.
std::string_view defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return {};
}

// The host part of a normalised origin ("http://[::1]:5150" gives "[::1]").
std::string_view hostOf(std::string_view origin) {
  std::string_view rest = origin.substr(origin.find("://") + 3);
  // Brackets come first, since an IPv6 address has colons of its own and would be cut at the first
  // one.
  if (rest.starts_with('[')) return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

// A host a rebinding name server cannot stand in for: the browser names the host it was sent to, so a page
// reached under a borrowed name never shows up as "localhost" or as an address.
bool isAddressOrLocalhost(std::string_view host) {
  if (host == "localhost") return true;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// The dashboard calls its own server; its origin is the one the Host header names over plain HTTP.
bool isOwnPage(const Request& req, const std::string& origin) {
  const auto host = req.find(bhttp::field::host);
  if (host == req.end()) return false;
  const auto own = normalizeOrigin("http://" + std::string(trimOws(host->value())));
  return own && *own == origin && isAddressOrLocalhost(hostOf(origin));
}

// True for an empty text, so hostOfHeader takes "localhost:" as "localhost".
bool isDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host a Host header names, lower-cased, without its port and closing dot; nullopt when the value is
// not "host[:port]".
std::optional<std::string> hostOfHeader(std::string_view value) {
  value = trimOws(value);
  std::string_view host = value;
  std::string_view port;
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(0, close + 1);
    port = value.substr(close + 1);
    if (!port.empty() && port.front() != ':') return std::nullopt;
  } else if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    // The port keeps its colon in both branches, which is what substr(1) below drops: "till:5150"
    // gives "till" and ":5150".
    port = value.substr(colon);
  }
  if (!port.empty() && !isDigits(port.substr(1))) return std::nullopt;
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  return text::asciiLower(host);
}

// An IPv4 address in dotted form or a bracketed IPv6 address, spelled out in full before the system's reader
// sees it, since some readers stop at the first character they do not expect.
bool isAddressLiteral(std::string_view host) {
  boost::system::error_code ec;
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    // '%' is not among the characters, so an address with a zone, such as "[fe80::1%eth0]", is no
    // literal here.
    const bool spelled = !host.empty() && std::all_of(host.begin(), host.end(),
                                                      [](char c) { return text::hexDigit(c) || c == ':' || c == '.'; });
    if (!spelled) return false;
    (void)boost::asio::ip::make_address_v6(std::string(host), ec);
    return !ec;
  }
  const bool spelled =
      !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  if (!spelled) return false;
  (void)boost::asio::ip::make_address_v4(std::string(host), ec);
  return !ec;
}

bool isDashboardPath(std::string_view path) { return path == "/" || path.starts_with("/web/") || path == kLiveLogPath; }

// The request's one Origin header as it was sent, when it is an origin ("null" included); nullopt when it
// has none, two, or one that is not an origin, which no browser sends and which is not echoed.
std::optional<std::string_view> singleOrigin(const Request& req) {
  auto [first, last] = req.equal_range(bhttp::field::origin);
  if (first == last || std::next(first) != last) return std::nullopt;
  const std::string_view sent = trimOws(first->value());
  if (!normalizeOrigin(sent)) return std::nullopt;
  return sent;
}

// 403 {"error":…,"success":false}. A page is refused for where it comes from or the name it called, and
// may read why: the answer names its origin and grants nothing else. The live log is refused as its
// handshake refuses, and a WebSocket is not read through the cross-origin rules.
void refuse(Exchange& ex, std::string_view error) {
  if (ex.target.path == kLiveLogPath) {
    refuseUpgrade(ex.res, 403);
    return;
  }
  ex.res.set(bhttp::field::vary, "Origin");
  if (const auto origin = singleOrigin(ex.req)) ex.res.set(bhttp::field::access_control_allow_origin, *origin);
  json::Value answer = json::Value::object();
  answer["error"] = std::string(error);
  answer["success"] = false;
  writeJSON(ex.res, 403, answer);
}

}  // namespace

void refuseOrigin(Exchange& ex, logging::Logger& logger, std::string_view origin, std::string_view reason) {
  // The path is percent-decoded and the origin is the caller's own text: neither may break the line apart.
  logger.Warn("Refused %s %s from origin %s: %s", ex.method(), logging::escapeControls(ex.target.path),
              logging::escapeControls(origin), reason);
  refuse(ex, "origin not allowed");
}

std::optional<std::string> normalizeOrigin(std::string_view text) {
  if (text == "null") return std::string(text);
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, sep);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (!text::isSchemeChar(scheme[i], i == 0)) return std::nullopt;
  }
  std::string_view rest = text.substr(sep + 3);
  std::string_view host;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The address is checked but not rewritten: "[::1]" and "[0:0:0:0:0:0:0:1]" stay two different
    // origins.
    host = rest.substr(0, close + 1);
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
  } else {
    host = rest.substr(0, rest.find(':'));
    if (host.empty()) return std::nullopt;
    for (const char c : host) {
      if (!isHostChar(c)) return std::nullopt;
    }
  }
  rest.remove_prefix(host.size());
  std::string_view port;
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
    port = rest.substr(1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end test catches text after the number: "80/x" parses as 80 but stops at the slash. A
    // value of at least 1 also means that stripping zeros leaves a real digit.
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) return std::nullopt;
    // "080" and "80" are one port.
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  }
  const std::string lowerScheme = text::asciiLower(scheme);
  std::string out = lowerScheme + "://" + text::asciiLower(host);
  if (!port.empty() && port != defaultPort(lowerScheme)) out += ":" + std::string(port);
  return out;
}

Result<OriginPolicy> makeOriginPolicy(const std::vector<std::string>& origins) {
  OriginPolicy policy;
  // An empty list names no other origin: only the bridge's own page and callers without an Origin pass.
  if (origins.size() == 1 && origins.front() == "*") return policy;
  policy.any = false;
  for (const std::string& origin : origins) {
    // A lone "*" has returned above, so one met here has company, even if only a second "*".
    if (origin == "*") return fail("\"*\" cannot stand beside named origins");
    auto normal = normalizeOrigin(origin);
    if (!normal) return fail(format("\"%s\" is not an origin (scheme://host[:port], or null)", origin));
    policy.allowed.insert(std::move(*normal));
  }
  return policy;
}

Handler restrictOrigins(OriginPolicy policy, logging::Logger& logger, Handler next) {
  return [policy = std::move(policy), &logger, next = std::move(next)](Exchange& ex) {
    ex.res.set(bhttp::field::vary, "Origin");
    auto [first, last] = ex.req.equal_range(bhttp::field::origin);
    if (first != last) {
      const std::string_view sent = first->value();
      // Two Origin lines come from no browser; neither can be trusted to be the page's.
      const bool single = std::next(first) == last;
      const auto normal = normalizeOrigin(trimOws(sent));
      const bool preflight = ex.method() == "OPTIONS";
      const bool allowed = single && normal && (policy.allowed.contains(*normal) || isOwnPage(ex.req, *normal));
      // A page's preflight is granted whatever its origin, so that the browser sends the request itself and
      // the page can read why that is refused; nothing reaches a handler on the grant. Private network
      // access stays for the origins that may call: a page on the internet learns nothing of the shop's
      // network from an origin it was not given.
      if (!allowed && !(preflight && single && normal)) {
        refuseOrigin(ex, logger, sent, "not in Server.AllowedOrigins");
        return;
      }
      setCorsHeaders(ex.res);
      ex.res.set(bhttp::field::access_control_allow_origin, trimOws(sent));
      if (preflight && !allowed) {
        ex.res.result(bhttp::status::no_content);
        ex.res.body().clear();
        return;
      }
    }
    if (ex.method() == "OPTIONS") {
      answerPreflight(ex.req, ex.res);
      return;
    }
    next(ex);
  };
}

bool HostPolicy::accepts(const Request& req) const {
  auto [first, last] = req.equal_range(bhttp::field::host);
  if (first == last) return true;
  if (std::next(first) != last) return false;
  const auto host = hostOfHeader(first->value());
  if (!host) return false;
  // For "TILL-1.:5150" the name looked up is "till-1", the form makeHostPolicy stores.
  return *host == "localhost" || names.contains(*host) || isAddressLiteral(*host);
}

bool isHostName(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  // 253 characters is the longest a DNS name can be without its closing dot, so the dot is taken
  // off before measuring.
  if (text.empty() || text.size() > 253 || text.starts_with('.') || text.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

Result<HostPolicy> makeHostPolicy(const std::vector<std::string>& allowedHosts) {
  HostPolicy policy;
  for (std::string_view name : allowedHosts) {
    if (!isHostName(name)) return fail(format("\"%s\" is not a host name (letters, digits, \"-\" and \".\")", name));
    if (name.ends_with('.')) name.remove_suffix(1);
    policy.names.insert(text::asciiLower(name));
  }
  boost::system::error_code ec;
  std::string own = boost::asio::ip::host_name(ec);
  // Failing to learn the machine's own name is no error: the policy then holds just the listed
  // names.
  if (!ec && isHostName(own)) {
    if (own.ends_with('.')) own.pop_back();
    policy.names.insert(text::asciiLower(own));
  }
  return policy;
}

Handler checkHost(HostPolicy policy, HostScope scope, logging::Logger& logger, Handler next) {
  return [policy = std::move(policy), scope, &logger, next = std::move(next)](Exchange& ex) {
    const bool inScope = scope == HostScope::EveryRoute || isDashboardPath(ex.target.path);
    // A preflight goes on to the origin layer, which answers every one without a handler: a page that
    // called the bridge under a name it does not answer to then reads the refusal of its request.
    if (!inScope || ex.method() == "OPTIONS" || policy.accepts(ex.req)) {
      next(ex);
      return;
    }
    const auto host = ex.req.find(bhttp::field::host);
    logger.Warn("Refused %s %s for host %s: not a name of this machine nor in Server.AllowedHosts", ex.method(),
                logging::escapeControls(ex.target.path), logging::escapeControls(host->value()));
    refuse(ex, "host not allowed");
  };
}

}  // namespace tsb::http
