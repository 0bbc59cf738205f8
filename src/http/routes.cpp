/*
 * Binds the API's methods and paths to their handlers, through lambdas that pass on the parts of
 * the Exchange a handler takes along with the shared state.
 */
#include "http/routes.hpp"

#include "http/handlers.hpp"
#include "http/middleware.hpp"
#include "http/ws_logs.hpp"

namespace tsb::http {

// The lambdas hold state by reference, so it must outlive the router; state.Logger must be set
// before this call.
void SetupRoutes(Router& router, app::AppState& state) {
  logging::Logger& logger = *state.Logger;
  router.handle("GET /api/status", [&state](Exchange& ex) { handleStatus(ex.req, ex.res, state); });
  router.handle("GET /api/diagnose", [&state](Exchange& ex) { handleDiagnose(ex.req, ex.res, state); });
  // The two routes that drive the register.
  router.handle("POST /api/init",
                refuseCrossSiteForms(logger, [&state](Exchange& ex) { handleInit(ex.req, ex.res, state); }));
  router.handle("POST /api/device/request", refuseCrossSiteForms(logger, [&state](Exchange& ex) {
                  handleKeyedDeviceRequest(ex.req, ex.res, state, ex.afterWrite);
                }));
  router.handle("GET /api/calls/", [&state](Exchange& ex) {
    constexpr std::string_view prefix = "/api/calls/";
    // The matched route guarantees the prefix: "/api/calls/42" gives "42", and "/api/calls/" gives
    // an empty key.
    handleCallState(ex.req, ex.res, state, std::string_view(ex.target.path).substr(prefix.size()));
  });
  router.handle("GET /ws/logs", [&state](Exchange& ex) { handleWSLogs(ex, state); });
}

}  // namespace tsb::http
