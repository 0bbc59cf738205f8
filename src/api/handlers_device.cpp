// POST /api/device/request: reads the envelope, hands the body to the bridge, makes the answer from what
// the call came to, and records the call (log, metrics, journal).
#include <chrono>
#include <optional>
#include <string>

#include "api/handlers.hpp"
#include "device/request_error.hpp"
#include "dispatch/call_path.hpp"
#include "logging/device_result.hpp"
#include "logging/journal.hpp"
#include "logging/log_text.hpp"
#include "logging/redaction.hpp"
#include "util/strformat.hpp"

namespace tsb::api {
namespace {

using device::RequestFailure;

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

// The call a request's envelope names.
struct DeviceCall {
  std::string exportName;
  std::string signature;
  // "export [signature]" for the log: every text of the request enters the log with its control
  // characters escaped; the answer and the journal keep it as sent.
  std::string label;
};

// The envelope of a body read as an object, or why it is refused (400).
std::expected<DeviceCall, const char*> readDeviceCall(const Result<json::ObjectRead>& read) {
  if (!read) return std::unexpected("Invalid JSON");
  const device::Payload& members = read->members;
  if (!members.contains("export") || !members.contains("signature")) {
    return std::unexpected("Missing 'export' and/or 'signature' field");
  }
  DeviceCall call{.exportName = memberText(members, "export"), .signature = memberText(members, "signature")};
  call.label = logging::callLabel(call.exportName, call.signature);
  return call;
}

// What a call came to, as the bridge reported it.
struct CallReport {
  Result<device::FunctionResult> outcome;
  std::chrono::steady_clock::duration elapsed{};
  std::uint64_t hTrxBefore = 0;
  std::uint64_t hTrxAfter = 0;

  std::int64_t elapsedMs() const { return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(); }
};

// The answer to a call and what its record takes, made from the call alone.
struct DeviceAnswer {
  unsigned status = 200;
  json::Value body;
  logging::LogLevel level = logging::kInfo;
  std::string logLine;                      // the line that closes the call in the log
  std::string metricsCode;                  // the return code, or what kept the call from the library
  logging::RequestEntry entry;              // the journal's entry, but for its time
  std::optional<std::uint32_t> returnCode;  // the library's, when it was called
  CallOutcome outcome = CallOutcome::Answered;
};

// The device's output as the answer's "result": parsed JSON when it is JSON, else the text itself,
// and null when the device wrote nothing. The flag tells whether it was read as JSON.
std::pair<std::optional<json::Value>, bool> resultValue(const std::string& output) {
  if (output.empty()) return {std::nullopt, false};
  if (auto parsed = json::parseValue(output)) return {std::move(*parsed), true};
  return {json::Value(output), false};
}

std::string_view metricsCodeOf(std::optional<RequestFailure> failure) {
  if (!failure) return "error";
  switch (*failure) {
    case RequestFailure::EntryPointNotFound: return "not_found";
    case RequestFailure::UnsupportedSignature: return "unsupported_signature";
    case RequestFailure::InvalidParameter: return "invalid_parameter";
    case RequestFailure::CommandRefused: return "command_refused";
    case RequestFailure::TransactionOpen: return "transaction_open";
    default: return "error";
  }
}

DeviceAnswer failedCall(const DeviceCall& call, const std::string& requestId, const CallReport& report, json::Value v,
                        logging::RequestEntry entry) {
  const Error& err = report.outcome.error();
  // Only the failure's own kind counts: a failure that merely wraps one of these is a 500.
  const std::optional<RequestFailure> failure = device::failureOf(err);
  const auto is = [&](RequestFailure kind) { return failure == kind; };
  DeviceAnswer a;
  a.metricsCode = metricsCodeOf(failure);
  const bool notFound = is(RequestFailure::EntryPointNotFound) || is(RequestFailure::UnsupportedSignature);
  // Refused for what it asks: nothing reached the register, and the text says what to send instead.
  const bool refused = is(RequestFailure::InvalidParameter) || is(RequestFailure::CommandRefused);
  const bool lost = is(RequestFailure::DeviceLost) || is(RequestFailure::DeviceHung);
  const bool transactionOpen = is(RequestFailure::TransactionOpen);
  v["success"] = false;
  if (device::isDeviceProcessFailure(err)) {
    a.level = logging::kError;
    // Whether the register printed is unknown: the till must look before it sends anything again.
    v["error"] =
        lost ? "outcome unknown: the device library stopped during the call; check the register before "
               "sending anything again"
             : format("%s: it is being started again; nothing was sent to the register", device::kDeviceUnavailable);
    v["message"] = err.message();
    a.status = is(RequestFailure::DeviceLost) ? 502 : is(RequestFailure::DeviceHung) ? 504 : 503;
  } else if (transactionOpen) {
    // Nothing was sent: the till closes or voids the open transaction, or names it to go on with it.
    a.level = logging::kWarn;
    v["error"] = err.message();
    v["hTrxOpen"] = err.field();
    a.status = 409;
  } else if (notFound || refused) {
    a.level = logging::kWarn;
    v["error"] = err.message();
    // The library refusing a batch command as prepared is told apart from a request the bridge refuses.
    a.status = notFound ? 404 : is(RequestFailure::CommandRefused) ? 422 : 400;
  } else {
    a.level = logging::kError;
    v["error"] = std::string(device::failureTypeName(err));
    v["message"] = err.message();
    a.status = 500;
  }
  a.logLine = format("[req=%s] << %s: %s (elapsed %dms) hTrxAfter=0x%016X", requestId, call.label,
                     logging::escapeControls(err.message()), report.elapsedMs(), report.hTrxAfter);
  a.body = std::move(v);
  entry.Success = false;
  entry.ErrorBrief = err.message();
  a.entry = std::move(entry);
  a.outcome = lost                                    ? CallOutcome::Unknown
              : is(RequestFailure::DeviceUnavailable) ? CallOutcome::NotCalled
                                                      : CallOutcome::Answered;
  return a;
}

// The answer to a call: its status and body, the closing log line, and the journal's entry.
DeviceAnswer answerDeviceCall(const DeviceCall& call, const std::string& requestId, CallReport& report) {
  const std::int64_t elapsedMs = report.elapsedMs();
  logging::RequestEntry entry;
  entry.RequestID = requestId;
  entry.Export = call.exportName;
  entry.Signature = call.signature;
  entry.ElapsedMs = elapsedMs;
  entry.HTrxBefore = hex16(report.hTrxBefore);
  entry.HTrxAfter = hex16(report.hTrxAfter);

  json::Value v = json::Value::object();
  v["elapsed_ms"] = elapsedMs;
  v["export"] = call.exportName;
  v["signature"] = call.signature;
  v["requestId"] = requestId;
  v["hTrxBefore"] = entry.HTrxBefore;
  v["hTrxAfter"] = entry.HTrxAfter;

  if (!report.outcome) return failedCall(call, requestId, report, std::move(v), std::move(entry));

  device::FunctionResult& fr = *report.outcome;
  DeviceAnswer a;
  const std::string codeText = hex8(fr.ReturnCode);
  // A call of several commands of which one failed has failed, whatever its own code.
  const bool success = fr.ReturnCode == 0 && fr.FailedCommand.empty();
  auto [result, parsed] = fr.Value ? std::pair(std::move(fr.Value), true) : resultValue(fr.Output);
  a.metricsCode = codeText;
  a.logLine = format("[req=%s] << %s = %s (%dms) success=%t parseJSON=%t hTrxAfter=0x%016X result=%s", requestId,
                     call.label, codeText, elapsedMs, success, parsed, report.hTrxAfter,
                     logging::escapeControls(logging::SummarizeResultForLog(result)));
  entry.ReturnCode = codeText;
  entry.Success = success;
  entry.ErrorBrief = fr.FailedCommand;
  a.entry = std::move(entry);
  a.returnCode = fr.ReturnCode;

  if (!fr.FailedCommand.empty()) v["error"] = fr.FailedCommand;
  v["success"] = success;
  v["returnCode"] = codeText;
  v["result"] = result ? std::move(*result) : json::Value(nullptr);
  a.body = std::move(v);
  return a;
}

}  // namespace

void handleDeviceRequest(const Request& req, Response& res, const DeviceRequestContext& context,
                         AfterWrite& afterWrite) {
  handleDeviceRequest(req, res, context, afterWrite, logging::newRequestID());
}

CallOutcome handleDeviceRequest(const Request& req, Response& res, const DeviceRequestContext& context,
                                AfterWrite& afterWrite, const std::string& requestId) {
  // The server has read the whole body before the handler runs, so there is no read failure left to
  // report here. Read once, here: the envelope, the log summary and every slot of the call take what they
  // need from it.
  return handleDeviceRequest(req, res, context, afterWrite, requestId, json::parseObjectWithValue(req.body()));
}

CallOutcome handleDeviceRequest(const Request& req, Response& res, const DeviceRequestContext& context,
                                AfterWrite& afterWrite, const std::string& requestId, Result<json::ObjectRead>&& read) {
  device::DllBridge* bridge = context.bridge;
  if (bridge == nullptr) {
    json::Value v = json::Value::object();
    v["success"] = false;
    v["error"] = "DLL not loaded";
    v["detail"] = context.dllError;
    writeJSON(res, 503, v);
    return CallOutcome::NotCalled;
  }

  // Parse.
  const std::string& body = req.body();
  const auto call = readDeviceCall(read);
  if (!call) {
    answerBadRequest(res, requestId, call.error());
    return CallOutcome::Answered;
  }
  logging::Logger& log = *context.logger;

  // Call.
  CallReport report{.outcome = std::unexpected(Error::plain("")), .hTrxBefore = bridge->TrackedHTrx()};
  log.Info("[req=%s] >> %s (%d bytes) hTrxBefore=0x%016X payload=%s", requestId, call->label, body.size(),
           report.hTrxBefore, logging::escapeControls(logging::SummarizeRequestBodyForLog(body, read->value)));
  const auto start = std::chrono::steady_clock::now();
  report.outcome = dispatch::CallAsync(*bridge, call->exportName, call->signature, read->members, requestId);
  report.elapsed = std::chrono::steady_clock::now() - start;
  report.hTrxAfter = bridge->TrackedHTrx();

  // Set before anything else can fail, so the closing line is written whatever happens next.
  afterWrite = [logger = context.logger, after = report.hTrxAfter, label = call->label, requestId] {
    logger->Info("bridge TrackedHTrx = 0x%016X (after %s) [req=%s]", after, label, requestId);
  };

  // The answer.
  DeviceAnswer answer = answerDeviceCall(*call, requestId, report);

  // Record.
  if (context.metrics != nullptr) {
    // The export name comes from the caller: only the library's own exports become label values.
    const std::string exportLabel = bridge->HasExport(call->exportName) ? call->exportName : std::string("(unknown)");
    context.metrics->countDeviceCall(exportLabel, answer.metricsCode,
                                     std::chrono::duration<double>(report.elapsed).count());
  }
  log.write(answer.level, answer.logLine);
  answer.entry.At = logging::rfc3339Utc(std::chrono::system_clock::now());
  context.journal.recordRequest(std::move(answer.entry));
  if (answer.returnCode) {
    logging::logDeviceResult(log, context.dllPath, call->label, answer.metricsCode, *answer.returnCode,
                             report.elapsedMs());
  }

  writeJSON(res, answer.status, answer.body);
  return answer.outcome;
}

}  // namespace tsb::api
