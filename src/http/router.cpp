/*
 * Turns a raw request target into a decoded path, picks the route with the closest pattern and
 * calls its handler, or answers with a redirect, a 404 or a 405. The target is split and
 * percent-decoded once by parseRequestTarget; the router then works on that decoded path, and
 * escapes it again wherever it writes a path into a redirect. Routes are kept in registration
 * order and checked as they are added, so lookups can rely on unique method and path pairs.
 * Lookups hand out pointers into that list, which a later registration may invalidate.
 */
#include "http/router.hpp"

#include <set>
#include <stdexcept>

#include "util/text.hpp"

namespace tsb::http {
namespace {

// Decodes in a single pass, so "%2541" gives "%41" and not "A". A "+" stays a plus sign, and an
// escape that is cut short or not hexadecimal fails the whole text.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const std::optional<unsigned> hi = text::hexDigit(s[i + 1]);
    const std::optional<unsigned> lo = text::hexDigit(s[i + 2]);
    if (!hi || !lo) return std::nullopt;
    out += static_cast<char>(*hi * 16 + *lo);
    i += 2;
  }
  return out;
}

// The "scheme://authority" prefix of an absolute-form target, or 0 when there is none.
std::size_t absolutePrefix(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && text::isSchemeChar(t[i], i == 0)) ++i;
  // Without at least one scheme character followed by "://" this is no absolute form. Since a real
  // prefix is longer than zero, 0 can stand for "none".
  if (i == 0 || t.substr(i, 3) != "://") return 0;
  std::size_t end = t.find_first_of("/?", i + 3);
  return end == std::string_view::npos ? t.size() : end;
}

// Characters a path keeps unescaped in a URL we write ourselves.
bool keepInPath(unsigned char c) {
  // "%" and "?" are not in the kept set: a decoded path holding "?" must go out as "%3F", or the
  // client would read the rest as a query.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
    default: return false;
  }
}

constexpr char kHex[] = "0123456789ABCDEF";

std::string escapePath(std::string_view p) {
  std::string out;
  // The bytes are taken as unsigned, since a negative char would index outside kHex. Byte 0xC3
  // gives "%C3".
  for (unsigned char c : p) {
    if (keepInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Leaves ASCII alone, "%" included, so a URL that is already escaped is not escaped twice.
std::string hexEscapeNonASCII(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string withQuery(std::string url, const std::string& rawQuery) {
  if (!rawQuery.empty()) url += "?" + rawQuery;
  return url;
}

// A subtree path ends in "/", so "/web/" covers "/web/x" but neither "/web" nor "/webx".
bool pathMatches(std::string_view routePath, bool subtree, std::string_view path) {
  return subtree ? path.starts_with(routePath) : path == routePath;
}

}  // namespace

std::optional<RequestTarget> parseRequestTarget(std::string_view method, std::string_view target) {
  RequestTarget t;
  std::string_view rawPath;
  if (target == "*") {
    rawPath = target;
  } else if (method == "CONNECT" && !target.starts_with('/')) {
    // host:port names a tunnel, not a resource: there is no path.
  } else if (target.starts_with('/')) {
    // The query is cut off before decoding, so an escaped "%3F" stays part of the path.
    std::size_t q = target.find('?');
    rawPath = target.substr(0, q);
    if (q != std::string_view::npos) t.rawQuery = std::string(target.substr(q + 1));
  } else if (std::size_t n = absolutePrefix(target); n != 0) {
    std::string_view rest = target.substr(n);
    std::size_t q = rest.find('?');
    rawPath = rest.substr(0, q);
    if (q != std::string_view::npos) t.rawQuery = std::string(rest.substr(q + 1));
  } else {
    return std::nullopt;
  }
  auto decoded = percentDecode(rawPath);
  if (!decoded) return std::nullopt;
  t.path = std::move(*decoded);
  t.rawPath = std::string(rawPath);
  return t;
}

std::optional<std::string_view> absoluteFormAuthority(std::string_view target) {
  const std::size_t end = absolutePrefix(target);
  if (end == 0) return std::nullopt;
  // The search cannot fail here, because a non-zero prefix has already shown that "://" follows
  // the scheme.
  const std::size_t start = target.find("://") + 3;
  return target.substr(start, end - start);
}

// Reads p once and builds the result element by element: "/a//b/../c" grows to "/a/b", falls back
// to "/a" and ends as "/a/c". A trailing slash is lost, so callers that need it put it back.
std::string pathClean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const std::size_t n = p.size();
  std::string out;
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // The test above may read p[r + 1], since a dot at the very end was taken by the branch
      // before it.
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element and the slash before it, but nothing below dotdot: "/a/b" becomes
        // "/a", and "/a" becomes "/".
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        // A relative path keeps a ".." it cannot resolve, and dotdot moves past it so that the
        // next ".." does not remove it. In a rooted path such a ".." simply vanishes.
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string cleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = pathClean(rooted);
  // The root already ends in its slash; adding another would give "//".
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

void plainError(Response& res, unsigned status, std::string_view text) {
  // A length set earlier for another body would not fit this text.
  res.erase(bhttp::field::content_length);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.result(status);
  res.body() = std::string(text) + "\n";
}

void redirect(Exchange& ex, std::string_view url, unsigned status) {
  std::string u(url);
  if (u.empty() || u[0] != '/') {
    // Relative to the request's folder.
    const std::string& old = ex.target.path.empty() ? std::string("/") : ex.target.path;
    // From "/a/b" the URL "c" becomes "/a/c".
    u = old.substr(0, old.rfind('/') + 1) + u;
  }
  std::string query;
  // The query is set aside so that cleaning cannot alter it: "/a/../b?x=c//d" becomes "/b?x=c//d".
  if (std::size_t q = u.find('?'); q != std::string::npos) {
    query = u.substr(q);
    u.resize(q);
  }
  const bool trailing = u.ends_with('/');
  u = pathClean(u);
  if (trailing && !u.ends_with('/')) u += '/';
  u += query;

  const bool get = ex.method() == "GET";
  // Read before the type is set below. An answer that already has a Content-Type keeps it and gets
  // no HTML body; HEAD gets the type without the body.
  const bool hadType = ex.res.count(bhttp::field::content_type) != 0;
  ex.res.set(bhttp::field::location, hexEscapeNonASCII(u));
  if (!hadType && (get || ex.method() == "HEAD")) {
    ex.res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  }
  ex.res.result(status);
  ex.res.body().clear();
  if (!hadType && get) {
    ex.res.body() =
        "<a href=\"" + htmlEscape(u) + "\">" + std::string(bhttp::obsolete_reason(ex.res.result())) + "</a>.\n\n";
  }
}

void Router::handle(std::string_view pattern, Handler handler, Below below) {
  Route r;
  std::size_t sp = pattern.find_first_of(" \t");
  std::string_view path = pattern;
  if (sp != std::string_view::npos) {
    // Without a blank in the pattern the method stays empty, which stands for any method.
    r.method = std::string(pattern.substr(0, sp));
    std::size_t start = pattern.find_first_not_of(" \t", sp);
    path = start == std::string_view::npos ? std::string_view() : pattern.substr(start);
  }
  if (!path.starts_with('/') || !handler) throw std::invalid_argument("bad route pattern: " + std::string(pattern));
  r.path = std::string(path);
  r.subtree = path.ends_with('/');
  r.below = below;
  if (below == Below::AsSent && !r.subtree) {
    throw std::invalid_argument("an as-sent route must cover a subtree: " + std::string(pattern));
  }
  // The same path may be registered under several methods, and once more without one. Every check
  // comes before the push, so a refused pattern leaves the list unchanged.
  for (const Route& other : routes_) {
    if (other.method == r.method && other.path == r.path) {
      throw std::invalid_argument("route registered twice: " + std::string(pattern));
    }
  }
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

const Router::Route* Router::matchPath(std::string_view method, std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (r.method != method || !pathMatches(r.path, r.subtree, path)) continue;
    if (!r.subtree) return &r;  // an exact path beats every subtree
    // The longest prefix wins. Two different prefixes of one path cannot have the same length, so
    // there are no ties.
    if (!best || r.path.size() > best->path.size()) best = &r;
  }
  return best;
}

// The method counts before the path: for a GET of "/web/x", a "GET /" route is taken ahead of a
// "/web/" route registered without a method.
const Router::Route* Router::match(std::string_view method, std::string_view path) const {
  if (const Route* r = matchPath(method, path)) return r;
  if (method == "HEAD") {
    if (const Route* r = matchPath("GET", path)) return r;
  }
  return matchPath("", path);
}

const Router::Route* Router::matchAsSent(std::string_view method, std::string_view path) const {
  // The first registered route that fits is taken, whatever the length of its prefix.
  for (const Route& r : routes_) {
    if (r.below != Below::AsSent || !path.starts_with(r.path)) continue;
    if (r.method == method || (method == "HEAD" && r.method == "GET")) return &r;
  }
  return nullptr;
}

std::vector<std::string> Router::allowedMethods(std::string_view path) const {
  std::set<std::string> methods;
  // The path is also tried with a slash added, so a POST to "/web" where only "GET /web/" exists
  // gets 405 rather than 404.
  std::string withSlash = path.ends_with('/') ? std::string() : std::string(path) + "/";
  for (const Route& r : routes_) {
    if (r.method.empty()) continue;
    if (pathMatches(r.path, r.subtree, path) || (!withSlash.empty() && pathMatches(r.path, r.subtree, withSlash))) {
      methods.insert(r.method);
    }
  }
  if (methods.contains("GET")) methods.insert("HEAD");
  return {methods.begin(), methods.end()};
}

void Router::operator()(Exchange& ex) const {
  const std::string_view method = ex.method();
  const std::string& path = ex.target.path;
  std::string clean = path;
  const Route* route = nullptr;
  if (method == "CONNECT") {
    // A CONNECT target is matched as it stands, with no cleaning and no redirect.
    route = match(method, path);
  } else if (const Route* asSent = matchAsSent(method, path)) {
    // Cleaning would take "x/../v" below it for "v": another name.
    asSent->handler(ex);
    return;
  } else {
    clean = cleanRequestPath(path);
    route = match(method, clean);
    // A subtree that merely covers the path from above is not exact: with "GET /" and "GET /web/"
    // registered, "/web" matches the first, yet belongs to the second.
    const bool exact = route && (!route->subtree || route->path == clean);
    if (!exact && !clean.ends_with('/')) {
      // "/web" is served by "/web/": send the client there.
      std::string withSlash = clean + "/";
      const Route* r2 = match(method, withSlash);
      // The slash form must itself be a route. If "/" alone covers it, no redirect is sent.
      if (r2 && (!r2->subtree || r2->path == withSlash)) {
        redirect(ex, withQuery(escapePath(withSlash), ex.target.rawQuery), 301);
        return;
      }
    }
    // This comes after the slash check so that "//web" reaches "/web/" in one redirect, and before
    // the 404 so that unclean paths are redirected even when no route matches.
    if (clean != path) {
      redirect(ex, withQuery(escapePath(clean), ex.target.rawQuery), 301);
      return;
    }
  }
  if (!route) {
    std::vector<std::string> allowed = allowedMethods(clean);
    if (allowed.empty()) {
      plainError(ex.res, 404, "404 page not found");
      return;
    }
    std::string allow;
    for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    ex.res.set(bhttp::field::allow, allow);
    plainError(ex.res, 405, "Method Not Allowed");
    return;
  }
  route->handler(ex);
}

}  // namespace tsb::http
