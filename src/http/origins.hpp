#pragma once
// Which web pages may call the bridge. Open by default (the point-of-sale front end is served from another
// origin); a shop can name the origins it trusts, and then a request from any other page is refused before
// a handler runs: a browser sends a plain cross-origin POST without asking first, so answering without the
// cross-origin headers would not stop it from reaching the register.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"
#include "logging/logger.hpp"
#include "util/error.hpp"

namespace tsb::http {

// An origin in the form it is compared in: "scheme://host[:port]" with scheme and host lower-cased and the
// scheme's default port left out, or "null" (a sandboxed frame, a local file). nullopt when the text is not
// an origin (a path, a query, user information, a bad port).
std::optional<std::string> normalizeOrigin(std::string_view text);

struct OriginPolicy {
  // Every origin may call, and every answer carries "Access-Control-Allow-Origin: *".
  bool any = true;
  std::set<std::string> allowed;  // normalised
};

// The policy for the configured list: ["*"] allows every origin; otherwise (an empty list too) each entry must be
// an origin. "*" beside named origins is refused, since it is unclear which was meant.
Result<OriginPolicy> makeOriginPolicy(const std::vector<std::string>& origins);

// The cross-origin layer for a restricted policy (an open one is corsMiddleware). A request without an
// Origin header (a native till, curl) passes. One whose origin is listed, or is the bridge's own page,
// gets its origin named in "Access-Control-Allow-Origin"; any other is refused by refuseOrigin. A
// preflight from an origin that is not listed is answered 204 as a listed one's, without the grant of
// private network access, so that the page reads the refusal of its request. Every answer carries
// "Vary: Origin".
Handler restrictOrigins(OriginPolicy policy, logging::Logger& logger, Handler next);

// The refusal of a page from another origin: 403 {"error":"origin not allowed","success":false} with the
// page's origin in "Access-Control-Allow-Origin" (when it is one: "null" too) and "Vary: Origin", and one
// WRN line naming the request, the origin and `reason`. The live log's upgrade is refused as its handshake
// refuses one (refuseUpgrade).
void refuseOrigin(Exchange& ex, logging::Logger& logger, std::string_view origin, std::string_view reason);

// The names the bridge answers under. A page that a rebinding name server has pointed at this machine still
// names its own host in the Host header; only names that cannot be borrowed that way are taken: "localhost",
// an address, this machine's own host name, and the ones the shop lists in Server.AllowedHosts.
struct HostPolicy {
  std::set<std::string> names;  // lower-case, without a closing dot

  // The Host header's host (its port set aside) is one of the above. A request without a Host header comes
  // from no browser and passes; one with two Host lines does not.
  bool accepts(const Request& req) const;
};

// A host name as Server.AllowedHosts takes it: letters, digits, "-" and ".", without a port.
bool isHostName(std::string_view text);
// The policy for the listed names (each checked by isHostName) and this machine's own host name.
Result<HostPolicy> makeHostPolicy(const std::vector<std::string>& allowedHosts);

// Which requests the host layer looks at: every one (where the shop has named its origins), or only the
// dashboard's own page, its files and the live log (where every origin may call the API).
enum class HostScope : std::uint8_t { EveryRoute, DashboardOnly };

// Refuses a request in scope whose Host the policy does not accept with 403 {"error":"host not allowed",…},
// answered as refuseOrigin answers, and one WRN line. Preflights pass on to the origin layer.
Handler checkHost(HostPolicy policy, HostScope scope, logging::Logger& logger, Handler next);

}  // namespace tsb::http
