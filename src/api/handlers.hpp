#pragma once
// The API handlers. Each takes the whole request (body read) and what it uses of the process, and fills the
// answer; the router adds the cross-origin headers and fault recovery around them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/api_types.hpp"
#include "api/metrics.hpp"
#include "device/dll_bridge.hpp"
#include "idempotency/key_store.hpp"
#include "json/reader.hpp"
#include "logging/journal.hpp"
#include "logging/logger.hpp"

namespace tsb::api {

// What status and diagnose show: read-only views of the process, taken when the request came.
struct StatusView {
  const device::DllBridge* bridge = nullptr;  // none when the library failed to load
  std::string_view dllError;
  std::string initError;
  std::chrono::system_clock::time_point startTime;
  std::string_view dllPath;  // its folder holds the connection file, read afresh on every call
  const logging::RequestJournal& journal;
};

// What re-acquiring the interface handle uses.
struct InitContext {
  device::DllBridge* bridge = nullptr;
  std::string_view dllPath;
  std::function<void(std::string)> setInitError;
};

// What the device request handler uses.
struct DeviceRequestContext {
  device::DllBridge* bridge = nullptr;      // none when the library failed to load
  std::string_view dllError;                // why, for the 503 answer
  std::shared_ptr<logging::Logger> logger;  // shared: the closing line is written after the answer
  logging::RequestJournal& journal;
  std::string_view dllPath;               // its connection file names the register a connection-class result probes
  idempotency::KeyStore* keys = nullptr;  // none when the record of keyed requests could not be read
  Metrics* metrics = nullptr;             // where each call is counted; none in tests that do not look
};

void handleStatus(const Request& req, Response& res, const StatusView& view);
void handleDiagnose(const Request& req, Response& res, const StatusView& view);
void handleInit(const Request& req, Response& res, const InitContext& context);
void handleDeviceRequest(const Request& req, Response& res, const DeviceRequestContext& context,
                         AfterWrite& afterWrite);
// What became of a device request, for the record of its key.
enum class CallOutcome {
  Answered,   // the answer says what happened, a refusal included
  Unknown,    // the device library's process ended during the call: the register may or may not have acted
  NotCalled,  // the device library was down: nothing was sent to the register, the answer does not last
};
// `requestId` names the request in the log, the journal and the answer.
CallOutcome handleDeviceRequest(const Request& req, Response& res, const DeviceRequestContext& context,
                                AfterWrite& afterWrite, const std::string& requestId);
// The same for a body the caller has read already with json::parseObjectWithValue.
CallOutcome handleDeviceRequest(const Request& req, Response& res, const DeviceRequestContext& context,
                                AfterWrite& afterWrite, const std::string& requestId, Result<json::ObjectRead>&& read);

// A device request that may carry an Idempotency-Key header: without one it is handleDeviceRequest; with
// one, a repeat of a request under the same key gets the first answer again instead of a second call.
void handleKeyedDeviceRequest(const Request& req, Response& res, const DeviceRequestContext& context,
                              AfterWrite& afterWrite);
// "GET /api/calls/{key}": what became of the request sent under a key.
void handleCallState(const Request& req, Response& res, const idempotency::KeyStore* keys, std::string_view key);

// "GET /api/queue": whether the worker is busy, the native call it runs (or null), how many calls wait and
// since how long the oldest has. Never waits for the worker. `bridge` is null when the library failed to load.
void handleQueue(const Request& req, Response& res, const device::DllBridge* bridge);

}  // namespace tsb::api
