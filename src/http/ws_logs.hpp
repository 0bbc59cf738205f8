#pragma once
// "GET /ws/logs": the live log stream. The request is upgraded to a WebSocket and every log entry is pushed
// to it, first the recent ones the logger holds, then each new one, until the client goes away.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"
#include "logging/logger.hpp"

namespace tsb::http {

inline constexpr std::size_t kDefaultLiveQueueBytes = 1024 * 1024;
// The page sends nothing; a client's message longer than this closes its connection (1009).
inline constexpr std::size_t kLiveIncomingMax = 4096;

struct LiveLogOptions {
  // A client that has sent nothing for this long is pinged, and closed when it stays silent as long again.
  std::chrono::milliseconds ping{30000};
  // Each message, the handshake's answer and the closing message must be taken within this.
  std::chrono::milliseconds write{30000};
  // Live entries waiting for one client beyond this close it (1013, "try again later"), so a client that
  // reads slowly or not at all cannot hold an ever growing queue. The replay of recent entries on
  // connecting is bounded by the same number of bytes, its newest entries kept.
  std::size_t maxQueueBytes = kDefaultLiveQueueBytes;
};

inline constexpr std::string_view kLiveLogPath = "/ws/logs";

void serveLiveLog(Exchange& ex, logging::Logger& logger, const LiveLogOptions& options = {});

// The handshake's refusal, whichever layer refuses the upgrade: `status`, "Sec-WebSocket-Version: 13" and
// the status's reason phrase as plain text.
void refuseUpgrade(Response& res, unsigned status);

// The status that refuses this upgrade request (400, 403 or 405), or 0 when it may be upgraded.
unsigned checkUpgrade(const Request& req);
// The host[:port] of an Origin header value read as a URL; nullopt when it is not a readable URL.
std::optional<std::string> originHost(std::string_view origin);

}  // namespace tsb::http
