// Device requests under an Idempotency-Key header, and the state of a key. A till whose answer was lost
// sends the same request again under the same key: the bridge answers with the first answer, byte for
// byte, instead of printing a second receipt. The record of keyed calls survives restarts, and a call
// that was under way when the bridge or the device library's process stopped is reported as of unknown
// outcome rather than run again. A request refused because the device library was down leaves no record.
#include <chrono>
#include <exception>

#include "api/handlers.hpp"
#include "idempotency/key_store.hpp"
#include "logging/journal.hpp"
#include "util/strformat.hpp"

namespace tsb::api {
namespace {

using idempotency::Claim;
using idempotency::KeyState;
using idempotency::UnknownCause;

constexpr std::string_view kKeyHeader = "Idempotency-Key";

void answerError(Response& res, unsigned status, const std::string& error) {
  json::Value v = json::Value::object();
  v["success"] = false;
  v["error"] = error;
  writeJSON(res, status, v);
}

constexpr std::string_view kUnavailable = "call record unavailable";

// 503 for a call record that cannot be used, with the reason when it is known.
void answerUnavailable(Response& res) { answerError(res, 503, std::string(kUnavailable)); }
void answerUnavailable(Response& res, std::string_view reason) {
  answerError(res, 503, format("%s: %s", kUnavailable, reason));
}

// Export and signature of a body, for the record; empty when the body does not name them (the device
// request handler gives its own answer to such a body).
std::pair<std::string, std::string> callOf(const Result<json::ObjectRead>& read) {
  if (!read) return {};
  auto text = [&](std::string_view name) {
    const auto it = read->members.find(name);
    return it == read->members.end() ? std::string() : json::decodeString(it->second).value_or(std::string());
  };
  return {text("export"), text("signature")};
}

std::string_view stateName(KeyState state) {
  switch (state) {
    case KeyState::Running: return "running";
    case KeyState::Finished: return "finished";
    case KeyState::Unknown: return "unknown";
  }
  return "unknown";
}

// The 409 of a key whose outcome is unknown, naming what stopped during its call.
std::string unknownOutcomeText(UnknownCause cause) {
  const std::string_view stopped =
      cause == UnknownCause::DeviceLibraryStopped ? "the device library's process" : "the bridge";
  return format("outcome unknown: %s stopped during the call under this idempotency key; check the register's own "
                "records before sending it again",
                stopped);
}

}  // namespace

void handleKeyedDeviceRequest(const Request& req, Response& res, const DeviceRequestContext& context,
                              AfterWrite& afterWrite) {
  const auto [first, last] = req.equal_range(kKeyHeader);
  if (first == last) {
    handleDeviceRequest(req, res, context, afterWrite);
    return;
  }
  const std::string key(first->value());
  if (std::next(first) != last || !idempotency::isValidKey(key)) {
    answerError(res, 400, "invalid Idempotency-Key header: one key of 1 to 255 visible ASCII characters");
    return;
  }
  // Without the library nothing reaches the device; a later request under the key must be free to try.
  if (context.bridge == nullptr) {
    handleDeviceRequest(req, res, context, afterWrite);
    return;
  }
  // Run without its key, a request sent again after a lost answer would print a second receipt.
  if (context.keys == nullptr) {
    answerUnavailable(res);
    return;
  }

  const std::string requestId = logging::newRequestID();
  const std::string& body = req.body();
  // Read once: the record takes the call's names from it, and the device request the rest.
  Result<json::ObjectRead> read = json::parseObjectWithValue(body);
  const auto [exportName, signature] = callOf(read);
  const Claim claim =
      context.keys->claim(key, idempotency::fingerprintOf(body), requestId, exportName, signature, body.size());
  logging::Logger& log = *context.logger;
  switch (claim.kind) {
    case Claim::Kind::Replay:
      res.result(static_cast<unsigned>(claim.answer.status));
      res.set(bhttp::field::content_type, "application/json");
      res.set("Idempotent-Replayed", "true");
      // A front end on another origin may read the mark too.
      res.set(bhttp::field::access_control_expose_headers, "Idempotent-Replayed");
      res.body() = claim.answer.body;
      res.prepare_payload();
      log.Info("[req=%s] Idempotency-Key %s: replayed the answer of [req=%s]", requestId, key, claim.requestId);
      return;
    case Claim::Kind::Mismatch:
      log.Warn("[req=%s] Idempotency-Key %s: refused, the key was used for another request [req=%s]", requestId, key,
               claim.requestId);
      answerError(res, 422, "idempotency key reused with a different request");
      return;
    case Claim::Kind::Unknown:
      log.Warn("[req=%s] Idempotency-Key %s: refused, the outcome of [req=%s] is unknown", requestId, key,
               claim.requestId);
      answerError(res, 409, unknownOutcomeText(claim.cause));
      return;
    case Claim::Kind::Failed:
      log.Error("[req=%s] Idempotency-Key %s: %s: %s", requestId, key, kUnavailable, claim.failure);
      answerUnavailable(res, claim.failure);
      return;
    case Claim::Kind::TooLarge:
      log.Warn("[req=%s] Idempotency-Key %s: refused, a request of %d bytes is larger than the call record keeps",
               requestId, key, body.size());
      answerError(res, 413,
                  format("request too large for an idempotency key: at most %d bytes", context.keys->answerCap()));
      return;
    case Claim::Kind::Full:
      log.Warn("[req=%s] Idempotency-Key %s: refused, the call record is full", requestId, key);
      answerError(res, 503, "call record full: every kept key is still live; try again later");
      return;
    case Claim::Kind::Run: break;
  }

  CallOutcome outcome = CallOutcome::Answered;
  try {
    outcome = handleDeviceRequest(req, res, context, afterWrite, requestId, std::move(read));
  } catch (...) {
    (void)context.keys->abandon(key);
    throw;
  }
  // Nothing reached the register and the refusal passes once the library is back: the key is free again.
  if (outcome == CallOutcome::NotCalled) {
    if (auto released = context.keys->release(key); released) {
      log.Info("[req=%s] Idempotency-Key %s: released, nothing was sent to the register", requestId, key);
    } else {
      log.Warn("[req=%s] Idempotency-Key %s: nothing was sent to the register, but the key's release could not be "
               "recorded (after a restart its outcome reads as unknown): %v",
               requestId, key, released.error());
    }
    return;
  }
  // The register may or may not have printed: the key stays unknown, and says that the library stopped.
  if (outcome == CallOutcome::Unknown) {
    if (auto abandoned = context.keys->abandon(key, UnknownCause::DeviceLibraryStopped); !abandoned) {
      log.Warn("[req=%s] Idempotency-Key %s: why the outcome is unknown could not be recorded: %v", requestId, key,
               abandoned.error());
    }
    return;
  }
  // The call has happened: its answer goes to the till whatever becomes of the record. A key whose answer
  // is not on disk reads as of unknown outcome after a restart, so it is still never run again.
  if (auto recorded = context.keys->finish(key, {static_cast<int>(res.result_int()), res.body()}); !recorded) {
    log.Warn("[req=%s] Idempotency-Key %s: the answer was sent but could not be recorded: %v", requestId, key,
             recorded.error());
  }
}

void handleCallState(const Request&, Response& res, const idempotency::KeyStore* keys, std::string_view key) {
  if (keys == nullptr) {
    answerUnavailable(res);
    return;
  }
  if (const std::optional<std::string> reason = keys->unavailable()) {
    answerUnavailable(res, *reason);
    return;
  }
  std::optional<idempotency::KeyEntry> entry;
  if (idempotency::isValidKey(key)) entry = keys->find(std::string(key));
  if (!entry) {
    answerError(res, 404, "unknown idempotency key");
    return;
  }
  const std::chrono::system_clock::time_point started(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(entry->startedMs)));
  json::ObjectWriter v;
  v.add("key", std::string(key));
  v.add("state", std::string(stateName(entry->state)));
  v.add("requestId", entry->requestId);
  v.add("export", entry->exportName);
  v.add("signature", entry->signature);
  v.add("startedAt", logging::rfc3339Utc(started));
  if (entry->state == KeyState::Finished) {
    v.add("status", entry->answer.status);
    // The answer as it was sent: JSON when it is JSON, else its text.
    std::string_view answer = entry->answer.body;
    while (!answer.empty() && answer.back() == '\n') answer.remove_suffix(1);
    if (auto written = json::Fragment::fromText(std::string(answer))) {
      v.add("answer", *written);
    } else {
      v.add("answer", std::string(answer));
    }
  }
  writeJSON(res, 200, v.fragment());
}

}  // namespace tsb::api
