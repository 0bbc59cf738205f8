// The router's reading of request targets and its two path cleaners.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "http/router.hpp"

using namespace tsb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::asText(data, size);

  const std::string clean = http::cleanRequestPath(text);
  fuzz::check(clean.starts_with("/"), "a clean request path is not rooted", clean);
  fuzz::check(http::cleanRequestPath(clean) == clean, "cleaning a clean request path changes it", clean);
  fuzz::check(clean.find("//") == std::string::npos, "a clean request path has an empty element", clean);
  // The search finds a parent step inside the path, as in /a/../b; the suffix test finds one at
  // the end, as in /a/.., where no closing slash follows.
  fuzz::check(clean.find("/../") == std::string::npos && !clean.ends_with("/.."), "a clean request path climbs", clean);
  fuzz::check(clean.find("/./") == std::string::npos && !clean.ends_with("/."), "a clean request path has a dot",
              clean);

  const std::string lexical = http::pathClean(text);
  fuzz::check(!lexical.empty(), "a lexical clean gave nothing");
  fuzz::check(http::pathClean(lexical) == lexical, "a lexical clean is not stable", lexical);

  // The first line of the input is the method, the rest the target.
  const auto cut = text.find('\n');
  // Without a line feed the whole input is a GET target. POST, a line feed and /a?b=1 give the
  // method POST and the target /a?b=1; the line feed belongs to neither.
  const auto method = cut == std::string_view::npos ? std::string_view("GET") : text.substr(0, cut);
  const auto target = cut == std::string_view::npos ? text : text.substr(cut + 1);
  if (const auto read = http::parseRequestTarget(method, target)) {
    // An upper bound, not an equality, since a separator such as the question mark may belong to
    // neither part.
    fuzz::check(read->rawPath.size() + read->rawQuery.size() <= target.size(), "a target grew when read");
  }
  return 0;
}
