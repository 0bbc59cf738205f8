#pragma once
// The API handlers. Each takes the whole request (body read) and the process state and fills the answer;
// the router adds the cross-origin headers and fault recovery around them.
#include <functional>

#include "app/app_state.hpp"
#include "http/http_types.hpp"
#include "json/json.hpp"

namespace tsb::http {

// Writes one JSON answer: Content-Type application/json, the status, compact JSON and a line feed.
void writeJSON(Response& res, unsigned status, const json::Value& value);

void handleStatus(const Request& req, Response& res, app::AppState& state);
void handleDiagnose(const Request& req, Response& res, app::AppState& state);
void handleInit(const Request& req, Response& res, app::AppState& state);
// Work to do once the answer has been sent (the device request's closing log line). The server runs it
// after writing the answer, also when the handler failed abnormally after setting it.
using AfterWrite = std::function<void()>;
void handleDeviceRequest(const Request& req, Response& res, app::AppState& state, AfterWrite& afterWrite);

}  // namespace tsb::http
