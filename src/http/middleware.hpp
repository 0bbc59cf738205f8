#pragma once
// The layers every request passes before the router: cross-origin headers (and the preflight answer), then
// recovery from handler faults.
#include <string>
#include <string_view>

#include "http/router.hpp"
#include "logging/logger.hpp"

namespace tsb::http {

// The three cross-origin headers, each "*".
void setCorsHeaders(Response& res);

// Ends a preflight (OPTIONS) with 204, granting "Access-Control-Allow-Private-Network: true" when it asks
// for it. Only for an origin that may call.
void answerPreflight(const Request& req, Response& res);

// Puts the cross-origin headers on every answer and ends every OPTIONS request with 204.
Handler corsMiddleware(Handler next);

// A fault escaping `next` is answered with 500 {"error":…,"type":"panic"} and written to the crash log;
// the connection and the server carry on. The crash log is written in `crashLogDir`.
Handler recoveryMiddleware(std::string crashLogDir, Handler next);

// Refuses, with 403 and a JSON error, a request that a browser sent as a navigation (a submitted form, a
// followed link: "Sec-Fetch-Mode: navigate") or as a cross-site request whose answer the page may not read
// ("Sec-Fetch-Mode: no-cors" with "Sec-Fetch-Site: cross-site"). A page on any web site open in the
// cashier's browser can send those, and cross-origin rules stop neither from reaching the register. A
// front end reads its answers (fetch in cors mode) and a native till sends no such headers: both pass. One
// WRN line names the refused request's origin.
Handler refuseCrossSiteForms(logging::Logger& logger, Handler next);

}  // namespace tsb::http
