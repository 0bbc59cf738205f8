#pragma once
// Counters for a Prometheus scrape ("GET /metrics", text exposition format 0.0.4), all named with the prefix
// "tsb_". Label values that come from callers are bounded: requests are counted by route pattern, never by
// the path sent, and device calls by the export only when the library has it (any other name is counted as
// "(unknown)"), with a cap on distinct export and code pairs beyond which calls count as "(other)".
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/api_types.hpp"
#include "device/dll_bridge.hpp"

namespace tsb::api {

inline constexpr std::size_t kMaxDeviceCallSeries = 500;
inline constexpr std::array<double, 13> kDurationBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                            1,     2.5,  5,     10,   30,  60};

class Metrics {
 public:
  void countRequest(std::string_view route, unsigned status);
  // `code` is the return code as "0x%08X", or what kept the call from the library ("not_found",
  // "unsupported_signature", "error"). `seconds` is the time from handing the call to the bridge to its
  // result, a wait in the queue included.
  void countDeviceCall(std::string_view exportLabel, std::string_view code, double seconds);

  // What is read afresh for every scrape.
  struct Gauges {
    double uptimeSeconds = 0;
    std::optional<device::DllBridge::QueueSnapshot> queue;  // none without a loaded library
    std::size_t liveLogClients = 0;
    std::string version;
  };
  std::string render(const Gauges& gauges) const;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::map<std::pair<std::string, unsigned>, std::uint64_t> requests_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> deviceCalls_;
  std::array<std::uint64_t, kDurationBuckets.size()> bucketCounts_{};  // not cumulative; summed when written
  std::uint64_t durationCount_ = 0;
  double durationSum_ = 0;
};

// Counts every answer by route and status; outside every other layer, so refusals are counted too. The
// route is the one the route table names for the path (routeLabel).
Handler countRequests(Metrics& metrics, Handler next);

// "GET /metrics".
void handleMetrics(const Request& req, Response& res, const Metrics& metrics, const Metrics::Gauges& gauges);

// A label value in the exposition format's escapes: backslash, double quote and line feed.
std::string escapeLabelValue(std::string_view value);

}  // namespace tsb::api
