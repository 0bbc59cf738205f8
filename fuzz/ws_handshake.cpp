// The live log's upgrade checks on any request head, and the origin reader on any text.
#include <cstdint>
#include <string>

#include <boost/beast/core/string.hpp>

#include "fuzz_support.hpp"
#include "http/ws_logs.hpp"
#include "http_input.hpp"

using namespace tsb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::asText(data, size);
  (void)http::originHost(text);

  const auto req = fuzz::readRequest(text);
  if (!req) return 0;
  const unsigned status = http::checkUpgrade(*req);
  // Zero stands for an accepted upgrade; the other three are the HTTP statuses a refusal may
  // carry.
  fuzz::check(status == 0 || status == 400 || status == 403 || status == 405, "an upgrade refused with another status");
  if (status == 0) {
    fuzz::check(req->method_string() == "GET", "an upgrade accepted for another method");
    // A request without an Origin header may be accepted with no host comparison.
    if (req->count(http::bhttp::field::origin) != 0) {
      const auto host = http::originHost((*req)[http::bhttp::field::origin]);
      // host is tested first because originHost may give nothing; the comparison ignores letter
      // case, so Example.com matches example.com.
      fuzz::check(host && boost::beast::iequals(*host, (*req)[http::bhttp::field::host]),
                  "an upgrade accepted from another origin");
    }
  }
  return 0;
}
