#pragma once
// The one way an API answer is written.
#include "http/http_types.hpp"
#include "json/json.hpp"

namespace tsb::http {

// Writes one JSON answer: Content-Type application/json, the status, compact JSON and a line feed.
void writeJSON(Response& res, unsigned status, const json::Value& value);
// The same for an answer that is already written JSON.
void writeJSON(Response& res, unsigned status, const json::Fragment& answer);

}  // namespace tsb::http
