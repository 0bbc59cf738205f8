#pragma once
// The API's one route table: every route the bridge answers, the handler behind it, and the label its
// requests are counted under. Start-up registers the table on the router; the metrics take their labels
// from it, so a route added here is counted under its own name.
#include <string_view>

#include "api/api_types.hpp"
#include "api/handlers.hpp"
#include "api/metrics.hpp"
#include "http/ws_logs.hpp"
#include "idempotency/key_store.hpp"
#include "logging/logger.hpp"

namespace tsb::api {

// What the routes read from the process. The views are taken afresh for every request; the rest once,
// when the routes are registered.
class RouteContext {
 public:
  virtual ~RouteContext() = default;
  virtual StatusView statusView() const = 0;
  virtual InitContext initContext() = 0;
  virtual DeviceRequestContext deviceRequestContext() = 0;
  virtual Metrics& metrics() = 0;
  virtual Metrics::Gauges metricsGauges() const = 0;
  // None when the library failed to load.
  virtual const device::DllBridge* bridge() const = 0;
  // None when the record of keyed requests could not be read.
  virtual const idempotency::KeyStore* keys() const = 0;
  virtual logging::Logger& logger() = 0;
  virtual http::LiveLogOptions liveLogOptions() const = 0;
};

// "GET /api/status", "GET /api/diagnose", "POST /api/init", "POST /api/device/request",
// "GET /api/calls/{key}", "GET /ws/logs", "GET /api/queue", "GET /metrics", "GET /api/openapi.json",
// "GET /sdk/bridge.mjs", and the dashboard's "GET /web/" and "GET /".
void SetupRoutes(http::Router& router, RouteContext& context);

// The route a path is counted under, whatever its method and whether or not a handler ran (a preflight,
// a refused origin): the route's own path, "/api/calls/{key}" below "/api/calls/", "/web/" below "/web/",
// and "other" for every path no route names.
std::string_view routeLabel(std::string_view path);

}  // namespace tsb::api
