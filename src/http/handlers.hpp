#pragma once
// The API handlers. Each takes the whole request (body read) and the process state and fills the answer;
// the router adds the cross-origin headers and fault recovery around them.
#include <functional>
#include <string>
#include <string_view>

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
// `requestId` names the request in the log, the journal and the answer.
void handleDeviceRequest(const Request& req, Response& res, app::AppState& state, AfterWrite& afterWrite,
                         const std::string& requestId);
void handleDeviceRequest(const Request& req, Response& res, app::AppState& state, AfterWrite& afterWrite);

// A device request that may carry an Idempotency-Key header: without one it is handleDeviceRequest; with
// one, a repeat of a request under the same key gets the first answer again instead of a second call.
void handleKeyedDeviceRequest(const Request& req, Response& res, app::AppState& state, AfterWrite& afterWrite);
// "GET /api/calls/{key}": what became of the request sent under a key.
void handleCallState(const Request& req, Response& res, app::AppState& state, std::string_view key);

}  // namespace tsb::http
