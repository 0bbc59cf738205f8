// One whole HTTP request through the bridge's handler chain (cross-origin and recovery layers, router, every
// route) against the device simulator, as the server hands it over after reading it from a connection.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "api/routes.hpp"
#include "app/app_state.hpp"
#include "devcfg/gmp_xml.hpp"
#include "device/dll_bridge.hpp"
#include "fuzz_support.hpp"
#include "http/middleware.hpp"
#include "http_input.hpp"
#include "idempotency/key_store.hpp"
#include "json/json.hpp"
#include "logging/logger.hpp"
#include "util/text.hpp"

using namespace tsb;

namespace {

struct Bridge {
  app::AppState state;
  http::Router router;
  http::Handler chain;
  std::size_t requests = 0;

  Bridge() {
    const auto& folder = fuzz::scratchFolder();
    state.BaseDir = folder.string();
    state.DllPath = TSB_SIM_PATH;
    state.StartTime = std::chrono::system_clock::now();
    state.Logger = logging::Logger::NewLogger(folder);
    auto bridge = device::DllBridge::NewDllBridge(state.DllPath, 50000, state.Logger, 5000);
    if (!bridge) fuzz::fail("the simulator did not load", bridge.error().message());
    state.Bridge = std::move(*bridge);
    state.Bridge->InitializeInterface("COM1", devcfg::CreateInterfaceJSONFromGmpDllPath(state.DllPath));
    state.Keys = std::make_unique<idempotency::KeyStore>(folder / "calls.log", idempotency::StoreLimits{});
    if (!state.Keys->open()) fuzz::fail("the call record did not open");
    api::SetupRoutes(router, state);
    chain = http::corsMiddleware(http::recoveryMiddleware(state.BaseDir, std::ref(router)));
  }

  void serve(const http::Request& req) {
    auto target = http::parseRequestTarget(req.method_string(), req.target());
    if (!target) return;
    http::Response res{http::bhttp::status::ok, req.version()};
    http::Exchange ex(req, res, std::move(*target));
    chain(ex);
    if (ex.afterWrite) ex.afterWrite();
    const unsigned status = res.result_int();
    fuzz::check(status >= 200 && status <= 599, "an answer with an impossible status");
    if (res[http::bhttp::field::content_type].starts_with("application/json")) {
      fuzz::check(json::parseValue(res.body()).has_value(), "a JSON answer that is no JSON", res.body());
    }
  }

  // The simulator keeps a journal of every call and state between calls: start afresh now and then, so a
  // long run neither grows without bound nor depends on the order of its inputs more than it must.
  void resetNowAndThen() {
    if (++requests % 1000 != 0) return;
    http::Request req{http::bhttp::verb::post, "/api/device/request", 11};
    req.set(http::bhttp::field::host, "localhost");
    req.body() = R"({"export":"Sim_Control","signature":"queryjson","json":{"op":"reset"}})";
    req.prepare_payload();
    serve(req);
  }
};

// The simulator's control export changes the device itself (delays, faults); the fuzz run leaves it alone.
bool namesTheControlExport(const http::Request& req) {
  const auto members = json::parseObjectRaw(req.body());
  if (!members) return false;
  const auto it = members->find("export");
  if (it == members->end()) return false;
  const auto name = json::decodeString(it->second);
  return name && text::lowerForMatch(text::trimSpace(*name)).find("sim_control") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The log's standard output copy would drown the fuzzer's own report lines.
  const int devNull = ::open("/dev/null", O_WRONLY);
  if (devNull >= 0) ::dup2(devNull, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Bridge* bridge = new Bridge;  // lives until the process ends; the worker thread must not be joined at exit
  const auto req = fuzz::readRequest(fuzz::asText(data, size));
  if (!req || namesTheControlExport(*req)) return 0;
  bridge->serve(*req);
  bridge->resetNowAndThen();
  return 0;
}
