#include "http/middleware.hpp"

#include <exception>
#include <string>

#include "logging/logger.hpp"

namespace tsb::http {
namespace {

void answerPanic(Exchange& ex, const std::string& baseDir, const std::string& what) {
  logging::WriteCrashLog(baseDir, "HTTP panic", what);
  // Whatever the handler had put in the body is half an answer; headers it set stay, as they would had
  // they already been sent.
  ex.res.body().clear();
  json::Value answer = json::Value::object();
  answer["error"] = what;
  answer["type"] = "panic";
  writeJSON(ex.res, 500, answer);
}

}  // namespace

void setCorsHeaders(Response& res) {
  res.set(bhttp::field::access_control_allow_origin, "*");
  res.set(bhttp::field::access_control_allow_methods, "*");
  res.set(bhttp::field::access_control_allow_headers, "*");
}

Handler corsMiddleware(Handler next) {
  return [next = std::move(next)](Exchange& ex) {
    setCorsHeaders(ex.res);
    if (ex.method() == "OPTIONS") {
      ex.res.result(bhttp::status::no_content);
      ex.res.body().clear();
      return;
    }
    next(ex);
  };
}

Handler recoveryMiddleware(app::AppState& state, Handler next) {
  return [&state, next = std::move(next)](Exchange& ex) {
    try {
      next(ex);
    } catch (const std::exception& e) {
      answerPanic(ex, state.BaseDir, e.what());
    } catch (...) {
      answerPanic(ex, state.BaseDir, "unknown exception");
    }
  };
}

}  // namespace tsb::http
