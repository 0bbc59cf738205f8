#include "http/routes.hpp"

#include "http/handlers.hpp"
#include "http/ws_logs.hpp"

namespace tsb::http {

void SetupRoutes(Router& router, app::AppState& state) {
  router.handle("GET /api/status", [&state](Exchange& ex) { handleStatus(ex.req, ex.res, state); });
  router.handle("GET /api/diagnose", [&state](Exchange& ex) { handleDiagnose(ex.req, ex.res, state); });
  router.handle("POST /api/init", [&state](Exchange& ex) { handleInit(ex.req, ex.res, state); });
  router.handle("POST /api/device/request",
                [&state](Exchange& ex) { handleDeviceRequest(ex.req, ex.res, state, ex.afterWrite); });
  router.handle("GET /ws/logs", [&state](Exchange& ex) { handleWSLogs(ex, state); });
}

}  // namespace tsb::http
