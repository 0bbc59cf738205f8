#pragma once
// The API routes. Start-up adds the dashboard routes ("GET /web/", "GET /") after these.
#include "app/app_state.hpp"
#include "http/router.hpp"

namespace tsb::http {

// "GET /api/status", "GET /api/diagnose", "POST /api/init", "POST /api/device/request",
// "GET /api/calls/{key}", "GET /ws/logs".
void SetupRoutes(Router& router, app::AppState& state);

}  // namespace tsb::http
