#pragma once
// The layers every request passes before the router: cross-origin headers (and the preflight answer), then
// recovery from handler faults.
#include <string_view>

#include "app/app_state.hpp"
#include "http/router.hpp"

namespace tsb::http {

// The three cross-origin headers, each "*".
void setCorsHeaders(Response& res);

// Puts the cross-origin headers on every answer and ends every OPTIONS request with 204.
Handler corsMiddleware(Handler next);

// A fault escaping `next` is answered with 500 {"error":…,"type":"panic"} and written to the crash log;
// the connection and the server carry on.
Handler recoveryMiddleware(app::AppState& state, Handler next);

}  // namespace tsb::http
