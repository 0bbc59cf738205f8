// GET /api/status, GET /api/diagnose and POST /api/init: the bridge's state for the front end and the
// dashboard, and re-acquiring the interface handle without a restart.
#include <chrono>
#include <string>
#include <vector>

#include "api/handlers.hpp"
#include "devcfg/gmp_xml.hpp"
#include "devcfg/probe.hpp"
#include "logging/journal.hpp"
#include "util/strformat.hpp"

namespace tsb::api {
namespace {

constexpr std::chrono::seconds kDiagnoseProbeTimeout{2};

json::Value textOrNull(const std::string& text) { return text.empty() ? json::Value(nullptr) : json::Value(text); }

// The members status and diagnose share. The connection file is read afresh on every call, so an edited
// file shows at the next poll. Diagnose probes the device before the handle, the uptime
// and the time stamp are taken, so those reflect the moment of answering. The journal's entries, the probe
// and the connection file come as records with their own member order.
json::Fragment stateAnswer(const StatusView& state, bool diagnose) {
  const device::DllBridge* bridge = state.bridge;

  json::ObjectWriter v;
  v.add("healthy", bridge != nullptr && bridge->HasHandle());
  v.add("dllLoaded", bridge != nullptr && bridge->IsLoaded());
  v.add("deviceHandle", bridge != nullptr ? json::Value(bridge->HandleInfo()) : json::Value(nullptr));

  const devcfg::GmpXmlConfig cfg = devcfg::ReadGmpXmlConfig(std::string(state.dllPath));
  const auto [host, port] = devcfg::probeTargetFromGmp(cfg);

  if (diagnose) {
    v.add("tcpProbe", devcfg::probeTCP(host, port, kDiagnoseProbeTimeout).toJson());
    v.add("gmpXml", cfg.toJson());
    v.add("interfacePayload", cfg.toCreateInterfacePayload());
    std::vector<json::Fragment> recent;
    for (const auto& entry : state.journal.snapshotRecent()) recent.push_back(entry.toJson());
    v.add("recentRequests", json::writeArray(recent));
    // Shown once the device library's process has ended at least once: how often, why and when last.
    if (bridge != nullptr) {
      const device::HostRestarts restarts = bridge->Restarts();
      if (restarts.lastAt) {
        json::ObjectWriter r;
        r.add("count", restarts.count);
        r.add("lastReason", restarts.lastReason);
        r.add("lastAt", logging::rfc3339Utc(*restarts.lastAt));
        v.add("deviceHostRestarts", r.fragment());
      }
    }
  }

  v.add("hTrx", bridge != nullptr ? hex16(bridge->TrackedHTrx()) : std::string());
  // While the device library's process is being started again, the reason stands where a load failure would.
  const std::string downReason = bridge != nullptr ? bridge->DownReason() : std::string();
  v.add("dllError", textOrNull(downReason.empty() ? std::string(state.dllError) : downReason));
  v.add("initError", textOrNull(state.initError));

  const auto now = std::chrono::system_clock::now();
  v.add("uptime", std::chrono::duration_cast<std::chrono::seconds>(now - state.startTime).count());
  v.add("timestamp", logging::rfc3339Utc(now));

  json::Value device = json::Value::object();
  device["ip"] = host;
  device["port"] = port;
  device["isTcpConnection"] = devcfg::tcpBoolToInt(cfg.IsTcpConnection, 1) == 1;
  device["source"] = "gmpxml";
  v.add("device", device);

  if (const auto lastError = state.journal.snapshotLastError()) {
    v.add("lastError", lastError->toJson());
  } else {
    v.add("lastError", nullptr);
  }
  return v.fragment();
}

}  // namespace

void handleStatus(const Request&, Response& res, const StatusView& view) {
  writeJSON(res, 200, stateAnswer(view, false));
}

void handleDiagnose(const Request&, Response& res, const StatusView& view) {
  writeJSON(res, 200, stateAnswer(view, true));
}

void handleInit(const Request& req, Response& res, const InitContext& context) {
  device::DllBridge* bridge = context.bridge;
  if (bridge == nullptr) {
    json::Value v = json::Value::object();
    v["success"] = false;
    v["error"] = "DLL not loaded";
    writeJSON(res, 503, v);
    return;
  }

  std::string interfaceId = "COM1";
  std::string payload = devcfg::CreateInterfaceJSONFromGmpDllPath(std::string(context.dllPath));

  // The body is optional and forgiving: anything that is not a JSON object, and members of the wrong
  // type, leave the defaults in place. The dashboard's reconnect button sends no body at all.
  const std::string& body = req.body();
  if (!body.empty()) {
    if (auto members = json::parseObjectRaw(body)) {
      if (auto it = members->find("interfaceId"); it != members->end()) {
        std::string id = json::decodeString(it->second).value_or(std::string());
        if (!id.empty()) interfaceId = std::move(id);
      }
      // The caller's payload goes to the device exactly as written, a JSON string with its quotes.
      if (auto it = members->find("xmlData"); it != members->end()) payload = std::string(it->second);
    }
  }

  const std::uint32_t rc = bridge->InitializeInterface(interfaceId, payload);
  const bool success = rc == 0 && bridge->HasHandle();
  context.setInitError(success ? std::string() : hex8(rc));

  json::Value v = json::Value::object();
  v["success"] = success;
  v["returnCode"] = hex8(rc);
  v["handle"] = bridge->HandleInfo();
  writeJSON(res, 200, v);
}

}  // namespace tsb::api
