#include "http/middleware.hpp"

#include <exception>
#include <string>

#include <boost/beast/core/string.hpp>

#include "http/write_json.hpp"
#include "logging/log_text.hpp"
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

// True when a line of the header holds exactly `value` (in any letter case).
bool headerIs(const Request& req, std::string_view name, std::string_view value) {
  auto [first, last] = req.equal_range(name);
  for (auto it = first; it != last; ++it) {
    if (boost::beast::iequals(trimOws(it->value()), value)) return true;
  }
  return false;
}

// A header's value for a log line: "(none)" when absent; it came with the request, so it cannot bring a
// line break into the log.
std::string headerForLog(const Request& req, std::string_view name) {
  auto it = req.find(name);
  return it == req.end() ? std::string("(none)") : logging::escapeControls(it->value());
}

}  // namespace

void setCorsHeaders(Response& res) {
  res.set(bhttp::field::access_control_allow_origin, "*");
  res.set(bhttp::field::access_control_allow_methods, "*");
  res.set(bhttp::field::access_control_allow_headers, "*");
}

void answerPreflight(const Request& req, Response& res) {
  // A page on the public internet may ask to reach an address of the local network; the browser asks the
  // bridge first, and only a page whose origin is allowed is told yes.
  if (headerIs(req, "Access-Control-Request-Private-Network", "true")) {
    res.set("Access-Control-Allow-Private-Network", "true");
  }
  res.result(bhttp::status::no_content);
  res.body().clear();
}

Handler corsMiddleware(Handler next) {
  return [next = std::move(next)](Exchange& ex) {
    setCorsHeaders(ex.res);
    if (ex.method() == "OPTIONS") {
      answerPreflight(ex.req, ex.res);
      return;
    }
    next(ex);
  };
}

Handler recoveryMiddleware(std::string crashLogDir, Handler next) {
  return [dir = std::move(crashLogDir), next = std::move(next)](Exchange& ex) {
    try {
      next(ex);
    } catch (const std::exception& e) {
      answerPanic(ex, dir, e.what());
    } catch (...) {
      answerPanic(ex, dir, "unknown exception");
    }
  };
}

Handler refuseCrossSiteForms(logging::Logger& logger, Handler next) {
  return [&logger, next = std::move(next)](Exchange& ex) {
    const bool navigation = headerIs(ex.req, "Sec-Fetch-Mode", "navigate");
    const bool blindCrossSite =
        headerIs(ex.req, "Sec-Fetch-Mode", "no-cors") && headerIs(ex.req, "Sec-Fetch-Site", "cross-site");
    if (!navigation && !blindCrossSite) {
      next(ex);
      return;
    }
    logger.Warn("Refused %s %s from origin %s: a cross-site form or navigation (Sec-Fetch-Mode: %s, "
                "Sec-Fetch-Site: %s)",
                ex.method(), logging::escapeControls(ex.target.path), headerForLog(ex.req, "Origin"),
                headerForLog(ex.req, "Sec-Fetch-Mode"), headerForLog(ex.req, "Sec-Fetch-Site"));
    json::Value answer = json::Value::object();
    answer["error"] = "cross-site form request refused";
    answer["success"] = false;
    writeJSON(ex.res, 403, answer);
  };
}

}  // namespace tsb::http
