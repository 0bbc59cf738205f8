#pragma once
// Shared by the handler tests: a process state in a temporary folder, a bridge on the device simulator,
// direct control of the simulator, and answers with their changing values masked.
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/handlers.hpp"
#include "app/app_state.hpp"
#include "devcfg/gmp_xml.hpp"
#include "platform/native_library.hpp"
#include "support/bridge_access.hpp"
#include "support/temp_dir.hpp"

namespace tsb::api::testing {

namespace fs = std::filesystem;

using ::tsb::testsupport::TempDir;

inline void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A state as start-up leaves it, without a bridge. The device library "lives" in dev/ of the folder, so
// a test controls the connection file the handlers read by writing dev/GMP.XML.
inline std::unique_ptr<app::AppState> makeState(const fs::path& dir) {
  auto state = std::make_unique<app::AppState>();
  state->Logger = logging::Logger::NewLogger(dir);
  state->StartTime = std::chrono::system_clock::now();
  state->BaseDir = dir.string();
  state->DllPath = (dir / "dev" / "device.dll").string();
  return state;
}

using ::tsb::testsupport::simPath;

// The device simulator behind a real bridge, loaded once per test suite (loading takes 1.5 s).
inline std::unique_ptr<device::DllBridge> openSimBridge(const std::shared_ptr<logging::Logger>& logger) {
  auto bridge = device::DllBridge::NewDllBridge(simPath(), 50000, logger, 90000);
  if (!bridge) {
    ADD_FAILURE() << "simulator did not load: " << bridge.error().message();
    return nullptr;
  }
  return std::move(*bridge);
}

// Drives the simulator's control export on the bridge's worker, where every native call belongs. Works
// without an interface handle, unlike a device request.
inline std::string simControl(device::DllBridge& bridge, const std::string& json) {
  auto proc = getProc(bridge, "Sim_Control");
  if (!proc) {
    ADD_FAILURE() << proc.error().message();
    return {};
  }
  auto out = bridge.invoke([p = *proc, json]() -> Result<std::any> {
    std::string in = json;
    in.push_back('\0');
    std::vector<char> buf(65536, '\0');
    const std::uint64_t slots[] = {0, reinterpret_cast<std::uint64_t>(in.data()),
                                   reinterpret_cast<std::uint64_t>(buf.data()), buf.size(), 5000};
    platform::callNative(p, slots);
    return std::any(std::string(buf.data()));
  });
  if (!out) {
    ADD_FAILURE() << out.error().message();
    return {};
  }
  return std::any_cast<std::string>(*out);
}

inline Request postRequest(std::string target, std::string body) {
  Request req{bhttp::verb::post, target, 11};
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

// The answer's body with the values that change from run to run replaced by markers. Each pattern also
// pins the value's form, so a wrong form stays visible in the comparison.
inline std::string masked(std::string body) {
  static const std::vector<std::pair<std::regex, std::string>> rules = {
      {std::regex(R"re("(timestamp|at)":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z")re"), R"("$1":"<time>")"},
      {std::regex(R"re("(elapsed_ms|elapsedMs|uptime)":\d+)re"), R"("$1":<n>)"},
      {std::regex(R"re("requestId":"[0-9a-f]{16}")re"), R"("requestId":"<id>")"},
  };
  for (const auto& [re, with] : rules) body = std::regex_replace(body, re, with);
  return body;
}

// Log messages written since `mark` entries.
inline std::vector<std::string> messagesSince(const logging::Logger& logger, std::size_t mark) {
  std::vector<std::string> out;
  auto entries = logger.recentEntries();
  for (std::size_t i = mark; i < entries.size(); ++i) out.push_back(entries[i].Message);
  return out;
}

}  // namespace tsb::api::testing
