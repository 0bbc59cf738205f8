/*
 * Both overloads reduce their argument to JSON text and hand it to one helper that fills the
 * response.
 */
#include "http/write_json.hpp"

#include <string>
#include <utility>

namespace tsb::http {

namespace {

void writeAnswer(Response& res, unsigned status, std::string text) {
  res.result(status);
  res.set(bhttp::field::content_type, "application/json");
  res.body() = std::move(text);
  res.body() += '\n';
  // Sets Content-Length from the finished body, so it must follow the line feed: "{}" counts 3
  // bytes.
  res.prepare_payload();
}

}  // namespace

void writeJSON(Response& res, unsigned status, const json::Value& value) {
  writeAnswer(res, status, json::write(value));
}

void writeJSON(Response& res, unsigned status, const json::Fragment& answer) {
  writeAnswer(res, status, answer.text());
}

}  // namespace tsb::http
