#pragma once
// "GET /ws/logs": the live log stream. The request is upgraded to a WebSocket and every log entry is pushed
// to it, first the recent ones the logger holds, then each new one, until the client goes away.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"
#include "logging/logger.hpp"

namespace tsb::http {

// Messages queued for one client beyond this are dropped until it reads again, so a stalled client cannot
// hold on to an ever growing queue.
inline constexpr std::size_t kLiveQueueMax = 10000;

void serveLiveLog(Exchange& ex, logging::Logger& logger);

// The status that refuses this upgrade request (400, 403 or 405), or 0 when it may be upgraded.
unsigned checkUpgrade(const Request& req);
// The host[:port] of an Origin header value read as a URL; nullopt when it is not a readable URL.
std::optional<std::string> originHost(std::string_view origin);

}  // namespace tsb::http
