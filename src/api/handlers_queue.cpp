// GET /api/queue: what the device worker is doing and what waits behind it, read without waiting for it.
#include <chrono>

#include "api/handlers.hpp"
#include "logging/journal.hpp"

namespace tsb::api {

void handleQueue(const Request&, Response& res, const device::DllBridge* bridge) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // With no bridge a default snapshot stands in, so the answer keeps its members and its status
  // 200.
  const device::DllBridge::QueueSnapshot queue = bridge ? bridge->queueSnapshot() : device::DllBridge::QueueSnapshot{};
  // Read once and after the snapshot, so both durations below refer to one moment that does not
  // lie before the times they subtract.
  const auto now = std::chrono::steady_clock::now();
  json::Value v = json::Value::object();
  v["busy"] = queue.busy;
  v["waiting"] = static_cast<std::int64_t>(queue.waiting);
  // Null keeps "no waiting call" apart from 0, a wait of under a millisecond.
  v["oldestWaitingMs"] =
      queue.oldestWaitingSince
          ? json::Value(static_cast<std::int64_t>(duration_cast<milliseconds>(now - *queue.oldestWaitingSince).count()))
          : json::Value(nullptr);
  if (queue.running) {
    const device::DllBridge::RunningCall& call = *queue.running;
    json::Value running = json::Value::object();
    running["export"] = call.exportName;
    running["signature"] = call.signature;
    running["requestId"] = call.requestId;
    running["startedAt"] = logging::rfc3339Utc(call.startedAt);
    // Measured on the steady clock, so setting the wall clock shifts startedAt but not this.
    running["elapsedMs"] = static_cast<std::int64_t>(duration_cast<milliseconds>(now - call.started).count());
    v["running"] = std::move(running);
  } else {
    v["running"] = json::Value(nullptr);
  }
  writeJSON(res, 200, v);
}

}  // namespace tsb::api
