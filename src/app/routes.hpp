#pragma once
// The API routes, wired to the process state. Start-up adds the dashboard routes ("GET /web/", "GET /")
// after these.
#include "app/app_state.hpp"
#include "http/router.hpp"

namespace tsb::app {

// "GET /api/status", "GET /api/diagnose", "POST /api/init", "POST /api/device/request",
// "GET /api/calls/{key}", "GET /ws/logs", "GET /api/queue", "GET /metrics".
void SetupRoutes(http::Router& router, AppState& state);

}  // namespace tsb::app
