#include "api/routes.hpp"

#include <chrono>
#include <string>

#include "api/static_files.hpp"
#include "http/middleware.hpp"

namespace tsb::api {
namespace {

// How the paths of a route are counted: the route's own path only, or every path below it as well.
enum class Counted { Path, Below };

struct Route {
  std::string_view method;
  std::string_view path;
  std::string_view label;  // what its requests are counted under
  Counted counted = Counted::Path;
  http::Below below = http::Below::Cleaned;
  Handler (*bind)(RouteContext&) = nullptr;
};

// "GET /" covers every path for the router (it answers 404 below "/"), but only "/" itself is counted
// under it.
const Route kRoutes[] = {
    {.method = "GET",
     .path = "/api/status",
     .label = "/api/status",
     .bind = [](RouteContext& c) -> Handler {
       return [&c](Exchange& ex) { handleStatus(ex.req, ex.res, c.statusView()); };
     }},
    {.method = "GET",
     .path = "/api/diagnose",
     .label = "/api/diagnose",
     .bind = [](RouteContext& c) -> Handler {
       return [&c](Exchange& ex) { handleDiagnose(ex.req, ex.res, c.statusView()); };
     }},
    // The two routes that drive the register.
    {.method = "POST",
     .path = "/api/init",
     .label = "/api/init",
     .bind = [](RouteContext& c) -> Handler {
       return http::refuseCrossSiteForms(c.logger(),
                                         [&c](Exchange& ex) { handleInit(ex.req, ex.res, c.initContext()); });
     }},
    {.method = "POST",
     .path = "/api/device/request",
     .label = "/api/device/request",
     .bind = [](RouteContext& c) -> Handler {
       return http::refuseCrossSiteForms(c.logger(), [&c](Exchange& ex) {
         handleKeyedDeviceRequest(ex.req, ex.res, c.deviceRequestContext(), ex.afterWrite);
       });
     }},
    // A key may hold "/" and "." like any visible character: it is looked up exactly as sent.
    {.method = "GET",
     .path = "/api/calls/",
     .label = "/api/calls/{key}",
     .counted = Counted::Below,
     .below = http::Below::AsSent,
     .bind = [](RouteContext& c) -> Handler {
       return [&c](Exchange& ex) {
         constexpr std::string_view prefix = "/api/calls/";
         handleCallState(ex.req, ex.res, c.keys(), std::string_view(ex.target.path).substr(prefix.size()));
       };
     }},
    {.method = "GET",
     .path = "/ws/logs",
     .label = "/ws/logs",
     .bind = [](RouteContext& c) -> Handler {
       return [&logger = c.logger(), live = c.liveLogOptions()](Exchange& ex) { http::serveLiveLog(ex, logger, live); };
     }},
    {.method = "GET",
     .path = "/api/queue",
     .label = "/api/queue",
     .bind = [](RouteContext& c) -> Handler {
       return [&c](Exchange& ex) { handleQueue(ex.req, ex.res, c.bridge()); };
     }},
    {.method = "GET",
     .path = "/metrics",
     .label = "/metrics",
     .bind = [](RouteContext& c) -> Handler {
       return [&c](Exchange& ex) { handleMetrics(ex.req, ex.res, c.metrics(), c.metricsGauges()); };
     }},
    // The API's description and client, then the dashboard.
    {.method = "GET",
     .path = "/api/openapi.json",
     .label = "/api/openapi.json",
     .bind = [](RouteContext&) -> Handler { return handleOpenApi; }},
    {.method = "GET",
     .path = "/sdk/bridge.mjs",
     .label = "/sdk/bridge.mjs",
     .bind = [](RouteContext&) -> Handler { return handleClientModule; }},
    {.method = "GET",
     .path = "/web/",
     .label = "/web/",
     .counted = Counted::Below,
     .bind = [](RouteContext&) -> Handler { return handleWebFiles; }},
    {.method = "GET", .path = "/", .label = "/", .bind = [](RouteContext&) -> Handler { return handleRoot; }},
};

}  // namespace

void SetupRoutes(http::Router& router, RouteContext& context) {
  for (const Route& route : kRoutes) {
    router.handle(std::string(route.method) + " " + std::string(route.path), route.bind(context), route.below);
  }
}

std::string_view routeLabel(std::string_view path) {
  for (const Route& route : kRoutes) {
    if (path == route.path || (route.counted == Counted::Below && path.starts_with(route.path))) return route.label;
  }
  return "other";
}

}  // namespace tsb::api
