/*
 * Answers requests for the dashboard's files, the API description and the client module from bytes
 * held in memory. The handlers pick the bytes, and all but handleRoot pass them to serveContent,
 * which sets the type and lets parseRange decide between the whole file, one part and a 416.
 * handleWebFiles first turns the path into a file name and redirects the spellings that are not a
 * file's own address.
 */
#include "api/static_files.hpp"

#include <charconv>
#include <cstddef>
#include <string>

#include "api/web_files.hpp"

namespace tsb::api {

// Defined by the sources the build generates from the two files.
extern const unsigned char kOpenApiJson[];
// A const at namespace scope is private to its source file unless declared extern, so the
// generated definitions need extern too, and this same namespace. The size is a separate symbol
// because the array is declared without a bound.
extern const std::size_t kOpenApiJsonSize;
extern const unsigned char kBridgeMjs[];
extern const std::size_t kBridgeMjsSize;

// The view covers the array itself without a copy, and its length comes from the size symbol, so
// no closing zero byte is needed.
std::string_view openApiDescription() { return {reinterpret_cast<const char*>(kOpenApiJson), kOpenApiJsonSize}; }
std::string_view clientModule() { return {reinterpret_cast<const char*>(kBridgeMjs), kBridgeMjsSize}; }

namespace {

using http::pathClean;
using http::plainError;
using http::redirect;
using http::trimOws;

// Names must match exactly, case included. Null means there is no such file, and callers check for
// it before use.
const WebFile* findWebFile(std::string_view name) {
  for (const WebFile& f : webFiles()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Accepts digits only and must use up the whole text: "12x", "+5", an empty string and a number
// beyond 64 bits all give none.
std::optional<std::uint64_t> parseDecimal(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A redirect relative to the request, as written: under a stripped prefix an absolute target would be wrong.
void localRedirect(Exchange& ex, std::string location) {
  // The query goes along, so "./" for a request with "?a=1" becomes "./?a=1".
  if (!ex.target.rawQuery.empty()) location += "?" + ex.target.rawQuery;
  ex.res.set(bhttp::field::location, location);
  ex.res.result(bhttp::status::moved_permanently);
  ex.res.body().clear();
}

// The name serves only to choose the content type; the bytes are what is sent.
void serveContent(Exchange& ex, std::string_view name, std::string_view bytes) {
  ex.res.set(bhttp::field::content_type, contentTypeFor(name));
  ex.res.set(bhttp::field::accept_ranges, "bytes");
  const std::uint64_t size = bytes.size();

  std::string_view rangeHeader = ex.req[bhttp::field::range];
  // The files carry neither a validator nor a time, so no If-Range condition can hold: send it all.
  if (ex.req.count(bhttp::field::if_range) != 0) rangeHeader = {};

  // Meaningful only when parseRange returns none: it can read Invalid after a successful parse as
  // well.
  RangeError error{};
  auto ranges = parseRange(rangeHeader, size, error);
  if (!ranges) {
    if (error == RangeError::NoOverlap) {
      ex.res.set(bhttp::field::content_range, "bytes */" + std::to_string(size));
      plainError(ex.res, 416, "invalid range: failed to overlap");
    } else {
      plainError(ex.res, 416, "invalid range");
    }
    return;
  }
  std::uint64_t total = 0;
  for (const ByteRange& r : *ranges) total += r.length;
  // For a 1000-byte file, "bytes=0-99" answers 206 with "bytes 0-99/1000" and 100 bytes. Ranges
  // from parseRange hold at least one byte, so the end position below cannot wrap.
  if (ranges->size() == 1 && total <= size) {
    const ByteRange& r = ranges->front();
    ex.res.set(bhttp::field::content_range, "bytes " + std::to_string(r.start) + "-" +
                                                std::to_string(r.start + r.length - 1) + "/" + std::to_string(size));
    ex.res.result(bhttp::status::partial_content);
    ex.res.body() = std::string(bytes.substr(r.start, r.length));
    return;
  }
  // No range, or several: the whole file answers them all.
  ex.res.result(bhttp::status::ok);
  ex.res.body() = std::string(bytes);
}

}  // namespace

std::string_view contentTypeFor(std::string_view name) {
  // Only the text from the last dot counts, and case matters: "app.min.js" is looked up as ".js".
  // A name without a dot falls through to the general binary type.
  std::size_t dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// An empty list means no range applies, as for a missing header or "bytes=,", and the caller sends
// everything. None means the header is refused, with the reason in error. One malformed item
// refuses the whole header, even after good ones.
std::optional<std::vector<ByteRange>> parseRange(std::string_view header, std::uint64_t size, RangeError& error) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  error = RangeError::Invalid;
  if (!header.starts_with(kPrefix)) return std::nullopt;
  bool noOverlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view item = trimOws(rest.substr(0, comma));
    if (!item.empty()) {
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view first = trimOws(item.substr(0, dash));
      std::string_view last = trimOws(item.substr(dash + 1));
      ByteRange r;
      bool keep = true;
      if (first.empty()) {
        // "-n": the last n bytes.
        auto n = parseDecimal(last);
        if (!n) return std::nullopt;
        // With a size of 1000, "-200" starts at 800, and "-5000" is cut to 1000 and so starts at
        // 0. The cut also keeps size - count from wrapping.
        std::uint64_t count = *n > size ? size : *n;
        if (count == 0) {
          // An empty suffix selects nothing.
          noOverlap = true;
          keep = false;
        }
        r.start = size - count;
        r.length = count;
      } else {
        auto start = parseDecimal(first);
        if (!start) return std::nullopt;
        // A start past the end only drops this range; others in the header may still apply. It
        // also means size is at least 1 in the branch below, so size - 1 cannot wrap.
        if (*start >= size) {
          noOverlap = true;
          keep = false;
        } else {
          r.start = *start;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto end = parseDecimal(last);
            if (!end || *start > *end) return std::nullopt;
            // Both ends are inclusive, hence the + 1. With a size of 1000, "900-5000" ends at 999
            // and has a length of 100.
            std::uint64_t e = *end >= size ? size - 1 : *end;
            r.length = e - r.start + 1;
          }
        }
      }
      if (keep) ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // Reported only when no range is left: for 1000 bytes, "bytes=0-9,5000-" still yields the first
  // one.
  if (noOverlap && ranges.empty()) {
    error = RangeError::NoOverlap;
    return std::nullopt;
  }
  return ranges;
}

void handleWebFiles(Exchange& ex) {
  constexpr std::string_view kPrefix = "/web/";
  // The prefix must stand in the path as sent too: "/web%2Fapp.js" is not under /web/.
  if (!ex.target.path.starts_with(kPrefix) || !ex.target.rawPath.starts_with(kPrefix)) {
    plainError(ex.res, 404, "404 page not found");
    return;
  }
  // Keeps any trailing slash from the request, which the check after the lookup needs. The leading
  // slash gives pathClean a rooted path and is cut off again for the name.
  const std::string upath = "/" + ex.target.path.substr(kPrefix.size());
  // Leads "/web/index.html" to "/web/", so the page has one address. It has to come before the
  // lookup, which would find the file and serve it here.
  if (upath.ends_with("/index.html")) {
    localRedirect(ex, "./");
    return;
  }
  const std::string name = pathClean(upath).substr(1);
  if (name.empty()) {
    // The folder itself: its index page.
    if (const WebFile* index = findWebFile("index.html")) {
      serveContent(ex, index->name, index->bytes);
    } else {
      plainError(ex.res, 404, "404 page not found");
    }
    return;
  }
  // Looked up before the trailing slash is examined, so an unknown name gets a 404 and not a
  // redirect to nothing.
  const WebFile* file = findWebFile(name);
  if (!file) {
    plainError(ex.res, 404, "404 page not found");
    return;
  }
  // "/web/app.js/" is sent to "../app.js", which the browser resolves to "/web/app.js".
  if (upath.ends_with('/')) {
    // A file named like a folder: point at the file.
    localRedirect(ex, "../" + name.substr(name.rfind('/') + 1));
    return;
  }
  serveContent(ex, file->name, file->bytes);
}

void handleOpenApi(Exchange& ex) { serveContent(ex, "openapi.json", openApiDescription()); }

void handleClientModule(Exchange& ex) { serveContent(ex, "bridge.mjs", clientModule()); }

// Sends the whole index page whatever Range header came, unlike the same page under /web/. Any
// other path that reaches this handler gets a 404.
void handleRoot(Exchange& ex) {
  const WebFile* index = findWebFile("index.html");
  if (ex.target.path != "/" || !index) {
    plainError(ex.res, 404, "404 page not found");
    return;
  }
  ex.res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  ex.res.result(bhttp::status::ok);
  ex.res.body() = std::string(index->bytes);
}

}  // namespace tsb::api
