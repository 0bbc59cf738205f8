#include "http/write_json.hpp"

namespace tsb::http {

void writeJSON(Response& res, unsigned status, const json::Value& value) {
  res.result(status);
  res.set(bhttp::field::content_type, "application/json");
  res.body() = json::write(value);
  res.body() += '\n';
  res.prepare_payload();
}

}  // namespace tsb::http
