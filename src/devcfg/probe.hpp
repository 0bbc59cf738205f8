#pragma once
// TCP reachability probe of the device's network target.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "devcfg/gmp_xml.hpp"
#include "json/json.hpp"

namespace tsb::devcfg {

struct TcpProbe {
  bool Reachable = false;
  std::int64_t ElapsedMs = 0;
  std::string Target;
  std::string Error;

  json::Fragment toJson() const;  // reachable, elapsedMs, target, error (only when set)
};

// (trimmed IP, Port by the number rule with default 0)
std::pair<std::string, std::int64_t> probeTargetFromGmp(const GmpXmlConfig& cfg);

// Connects and closes at once; never fails. "ip/port not configured" without an attempt when the host is
// empty or the port is 0.
TcpProbe probeTCP(const std::string& host, std::int64_t port, std::chrono::milliseconds timeout);

}  // namespace tsb::devcfg
