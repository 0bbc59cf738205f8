#pragma once
// The API handlers. Each takes the whole request (body read) and the process state and fills the answer;
// the router adds the cross-origin headers and fault recovery around them.
#include "app/app_state.hpp"
#include "http/http_types.hpp"
#include "json/json.hpp"

namespace tsb::http {

// Writes one JSON answer: Content-Type application/json, the status, compact JSON and a line feed.
void writeJSON(Response& res, unsigned status, const json::Value& value);

void handleStatus(const Request& req, Response& res, app::AppState& state);
void handleDiagnose(const Request& req, Response& res, app::AppState& state);
void handleInit(const Request& req, Response& res, app::AppState& state);
void handleDeviceRequest(const Request& req, Response& res, app::AppState& state);

}  // namespace tsb::http
