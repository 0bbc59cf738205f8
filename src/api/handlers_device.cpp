// POST /api/device/request: checks the envelope, hands the body to the bridge, answers with the device's
// return code and output, and records the call in the journal.
#include <chrono>
#include <optional>
#include <string>

#include "api/handlers.hpp"
#include "devcfg/gmp_xml.hpp"
#include "devcfg/probe.hpp"
#include "dispatch/call_path.hpp"
#include "logging/journal.hpp"
#include "logging/log_text.hpp"
#include "logging/redaction.hpp"
#include "util/strformat.hpp"

namespace tsb::api {
namespace {

void answerBadRequest(Response& res, const std::string& requestId, const char* reason) {
  json::Value v = json::Value::object();
  v["success"] = false;
  v["requestId"] = requestId;
  v["error"] = reason;
  writeJSON(res, 400, v);
}

// A missing member, or one that is not a JSON string, gives an empty name; the call path then refuses it.
std::string memberText(const json::RawMembers& members, std::string_view name) {
  auto it = members.find(name);
  if (it == members.end()) return {};
  return json::decodeString(it->second).value_or(std::string());
}

// The device's output as the answer's "result": parsed JSON when it is JSON, else the text itself,
// and null when the device wrote nothing. The flag tells whether it was read as JSON.
std::pair<std::optional<json::Value>, bool> resultValue(const std::string& output) {
  if (output.empty()) return {std::nullopt, false};
  if (auto parsed = json::parseValue(output)) return {std::move(*parsed), true};
  return {json::Value(output), false};
}

// Codes with which the device library reports that it could not talk to the register at all.
bool isConnectionClass(std::uint32_t code) {
  return code == 0xF000 || code == 0xF003 || code == 0xF007 || code == 0xF01B;
}

constexpr std::chrono::milliseconds kResultProbeTimeout{500};

}  // namespace

void logDeviceResult(logging::Logger& logger, std::string_view dllPath, const std::string& label,
                     const std::string& codeText, std::uint32_t code, std::int64_t elapsedMs) {
  if (!isConnectionClass(code)) {
    logger.Info("<< %s = %s (%dms)", label, codeText, elapsedMs);
    return;
  }
  // Probing the register's own port tells a network fault from a device fault; it runs on the caller's
  // thread and so holds the answer back by up to the probe's time-out.
  const auto [host, port] = devcfg::probeTargetFromGmp(devcfg::ReadGmpXmlConfig(std::string(dllPath)));
  const devcfg::TcpProbe probe = devcfg::probeTCP(host, port, kResultProbeTimeout);
  const std::string probeText = !probe.Reachable && !probe.Error.empty() ? format("tcp=false (%s)", probe.Error)
                                                                         : format("tcp=%t", probe.Reachable);
  logger.Warn("<< %s = %s (%dms) \u2014 connection-class error; target=%s:%d %s", label, codeText, elapsedMs, host,
              port, probeText);
}

void handleDeviceRequest(const Request& req, Response& res, const DeviceRequestContext& context,
                         AfterWrite& afterWrite) {
  handleDeviceRequest(req, res, context, afterWrite, logging::newRequestID());
}

bool handleDeviceRequest(const Request& req, Response& res, const DeviceRequestContext& context, AfterWrite& afterWrite,
                         const std::string& requestId) {
  // The server has read the whole body before the handler runs, so there is no read failure left to
  // report here. Read once, here: the envelope, the log summary and every slot of the call take what they
  // need from it.
  return handleDeviceRequest(req, res, context, afterWrite, requestId, json::parseObjectWithValue(req.body()));
}

bool handleDeviceRequest(const Request& req, Response& res, const DeviceRequestContext& context, AfterWrite& afterWrite,
                         const std::string& requestId, Result<json::ObjectRead>&& read) {
  device::DllBridge* bridge = context.bridge;
  if (bridge == nullptr) {
    json::Value v = json::Value::object();
    v["success"] = false;
    v["error"] = "DLL not loaded";
    v["detail"] = context.dllError;
    writeJSON(res, 503, v);
    return true;
  }

  const std::string& body = req.body();
  if (!read) {
    answerBadRequest(res, requestId, "Invalid JSON");
    return true;
  }
  const device::Payload& members = read->members;
  if (!members.contains("export") || !members.contains("signature")) {
    answerBadRequest(res, requestId, "Missing 'export' and/or 'signature' field");
    return true;
  }

  const std::string exportName = memberText(members, "export");
  const std::string signature = memberText(members, "signature");
  // Every text of the request enters the log with its control characters escaped; the answer and the
  // journal keep it as sent.
  const std::string label =
      tsb::format("%s [%s]", logging::escapeControls(exportName), logging::escapeControls(signature));
  logging::Logger& log = *context.logger;

  const std::uint64_t before = bridge->TrackedHTrx();
  log.Info("[req=%s] >> %s (%d bytes) hTrxBefore=0x%016X payload=%s", requestId, label, body.size(), before,
           logging::escapeControls(logging::SummarizeRequestBodyForLog(body, read->value)));

  const auto start = std::chrono::steady_clock::now();
  auto outcome = dispatch::CallAsync(*bridge, exportName, signature, members, requestId);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::int64_t elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const std::uint64_t after = bridge->TrackedHTrx();
  // The export name comes from the caller: only the library's own exports become label values.
  const auto countCall = [&](std::string_view code) {
    if (context.metrics == nullptr) return;
    const std::string exportLabel = bridge->HasExport(exportName) ? exportName : std::string("(unknown)");
    context.metrics->countDeviceCall(exportLabel, code, std::chrono::duration<double>(elapsed).count());
  };

  // Set before anything else can fail, so the closing line is written whatever happens next.
  afterWrite = [logger = context.logger, after, label, requestId] {
    logger->Info("bridge TrackedHTrx = 0x%016X (after %s) [req=%s]", after, label, requestId);
  };

  logging::RequestEntry entry;
  entry.RequestID = requestId;
  entry.Export = exportName;
  entry.Signature = signature;
  entry.ElapsedMs = elapsedMs;
  entry.HTrxBefore = hex16(before);
  entry.HTrxAfter = hex16(after);

  json::Value v = json::Value::object();
  v["elapsed_ms"] = elapsedMs;
  v["export"] = exportName;
  v["signature"] = signature;
  v["requestId"] = requestId;
  v["hTrxBefore"] = entry.HTrxBefore;
  v["hTrxAfter"] = entry.HTrxAfter;

  if (!outcome) {
    const Error& err = outcome.error();
    // Only the failure's own kind counts: a failure that merely wraps one of these is a 500.
    std::optional<std::string> notFound;
    if (err.kind() == Error::Kind::EntryPointNotFound || err.kind() == Error::Kind::UnsupportedSignature) {
      notFound = err.message();
    }
    v["success"] = false;
    countCall(err.kind() == Error::Kind::EntryPointNotFound     ? "not_found"
              : err.kind() == Error::Kind::UnsupportedSignature ? "unsupported_signature"
              : err.kind() == Error::Kind::InvalidParameter     ? "invalid_parameter"
              : err.kind() == Error::Kind::CommandRefused       ? "command_refused"
                                                                : "error");
    // Refused for what it asks: nothing reached the register, and the text says what to send instead.
    const bool refused = err.kind() == Error::Kind::InvalidParameter || err.kind() == Error::Kind::CommandRefused;
    const bool lost = err.kind() == Error::Kind::DeviceLost || err.kind() == Error::Kind::DeviceHung;
    if (lost || err.kind() == Error::Kind::DeviceUnavailable) {
      log.Error("[req=%s] << %s: %s (elapsed %dms) hTrxAfter=0x%016X", requestId, label,
                logging::escapeControls(err.message()), elapsedMs, after);
      // Whether the register printed is unknown: the till must look before it sends anything again.
      v["error"] = lost ? "outcome unknown: the device library stopped during the call; check the register before "
                          "sending anything again"
                        : "device library unavailable: it is being started again; nothing was sent to the register";
      v["message"] = err.message();
      writeJSON(res,
                err.kind() == Error::Kind::DeviceLost   ? 502
                : err.kind() == Error::Kind::DeviceHung ? 504
                                                        : 503,
                v);
    } else if (notFound || refused) {
      const std::string& reason = notFound ? *notFound : err.message();
      log.Warn("[req=%s] << %s: %s (elapsed %dms) hTrxAfter=0x%016X", requestId, label, logging::escapeControls(reason),
               elapsedMs, after);
      v["error"] = reason;
      // The library refusing a batch command as prepared is told apart from a request the bridge refuses.
      writeJSON(res, notFound ? 404 : err.kind() == Error::Kind::CommandRefused ? 422 : 400, v);
    } else {
      log.Error("[req=%s] << %s: %s (elapsed %dms) hTrxAfter=0x%016X", requestId, label,
                logging::escapeControls(err.message()), elapsedMs, after);
      v["error"] = err.typeName();
      v["message"] = err.message();
      writeJSON(res, 500, v);
    }
    entry.At = logging::rfc3339Utc(std::chrono::system_clock::now());
    entry.Success = false;
    entry.ErrorBrief = err.message();
    const bool outcomeKnown = err.kind() != Error::Kind::DeviceLost && err.kind() != Error::Kind::DeviceHung;
    context.journal.recordRequest(std::move(entry));
    return outcomeKnown;
  }

  device::FunctionResult& fr = *outcome;
  const std::string codeText = hex8(fr.ReturnCode);
  const bool success = fr.ReturnCode == 0;
  auto [result, parsed] = fr.Value ? std::pair(std::move(fr.Value), true) : resultValue(fr.Output);
  countCall(codeText);

  log.Info("[req=%s] << %s = %s (%dms) success=%t parseJSON=%t hTrxAfter=0x%016X result=%s", requestId, label, codeText,
           elapsedMs, success, parsed, after, logging::escapeControls(logging::SummarizeResultForLog(result)));

  entry.At = logging::rfc3339Utc(std::chrono::system_clock::now());
  entry.ReturnCode = codeText;
  entry.Success = success;
  context.journal.recordRequest(std::move(entry));

  logDeviceResult(log, context.dllPath, label, codeText, fr.ReturnCode, elapsedMs);

  v["success"] = success;
  v["returnCode"] = codeText;
  v["result"] = result ? std::move(*result) : json::Value(nullptr);
  writeJSON(res, 200, v);
  return true;
}

}  // namespace tsb::api
