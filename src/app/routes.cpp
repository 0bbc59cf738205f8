/*
 * Registers the API's paths on the router, each with a lambda that takes what its handler needs
 * from the shared state when a request arrives. The lambdas hold the state and its logger by
 * reference, so both must outlive the router.
 */
#include "app/routes.hpp"

#include "api/handlers.hpp"
#include "http/middleware.hpp"
#include "http/ws_logs.hpp"

namespace tsb::app {

void SetupRoutes(http::Router& router, AppState& state) {
  using http::Exchange;
  // Dereferenced while registering, so the logger must exist before this call.
  logging::Logger& logger = *state.Logger;
  router.handle("GET /api/status", [&state](Exchange& ex) { api::handleStatus(ex.req, ex.res, state.statusView()); });
  router.handle("GET /api/diagnose",
                [&state](Exchange& ex) { api::handleDiagnose(ex.req, ex.res, state.statusView()); });
  // The two routes that drive the register.
  router.handle("POST /api/init", http::refuseCrossSiteForms(logger, [&state](Exchange& ex) {
                  api::handleInit(ex.req, ex.res, state.initContext());
                }));
  router.handle("POST /api/device/request", http::refuseCrossSiteForms(logger, [&state](Exchange& ex) {
                  api::handleKeyedDeviceRequest(ex.req, ex.res, state.deviceRequestContext(), ex.afterWrite);
                }));
  // A key may hold "/" and "." like any visible character: it is looked up exactly as sent.
  router.handle(
      "GET /api/calls/",
      [&state](Exchange& ex) {
        // The prefix is 11 characters, so "/api/calls/a/b" yields the key "a/b". Keys is read per
        // request, so a store set after registration is still found.
        constexpr std::string_view prefix = "/api/calls/";
        api::handleCallState(ex.req, ex.res, state.Keys.get(), std::string_view(ex.target.path).substr(prefix.size()));
      },
      http::Below::AsSent);
  const ServerConfig& server = state.Config.Server;
  // Captured by value below, since this local ends with the function; later changes to the
  // settings do not reach the live log.
  const http::LiveLogOptions live{.ping = std::chrono::milliseconds(server.LiveLogPingMs),
                                  .write = std::chrono::milliseconds(server.WriteTimeoutMs),
                                  .maxQueueBytes = static_cast<std::size_t>(server.LiveLogQueueBytes)};
  router.handle("GET /ws/logs", [&logger, live](Exchange& ex) { http::serveLiveLog(ex, logger, live); });
  // The pointer is null when the device library failed to load.
  router.handle("GET /api/queue", [&state](Exchange& ex) { api::handleQueue(ex.req, ex.res, state.Bridge.get()); });
  router.handle("GET /metrics",
                [&state](Exchange& ex) { api::handleMetrics(ex.req, ex.res, state.Metrics, state.metricsGauges()); });
}

}  // namespace tsb::app
